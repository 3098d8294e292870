#pragma once
// Name-case verification: children of one directory whose names are equal when letter case is
// ignored share their name hash and clash. The walk keeps one node of each clashing pair and
// stages the deletion of the other: by itself when the names are identical, by asking the
// person at the console when they differ in case. Then it goes on into the child directories.
#include <functional>
#include <string>

#include "drav_revision/stage/stage.h"

namespace drav_revision::state {

// Where the clash question goes: `ask` shows the question and returns the answer line (empty
// when none could be read), `tell` shows a notice. The default uses standard output and
// standard input, on the blocking pool; an embedding program or a test may install its own.
struct NameCasePrompt {
    std::function<std::string(const std::string& question)> ask;
    std::function<void(const std::string& notice)> tell;
};
// Installs a prompt; one without `ask` restores the console. Returns the previous one.
NameCasePrompt set_name_case_prompt(NameCasePrompt prompt);

StateTask<void> verify_node_name_case_impl(RepositoryRef repository, std::shared_ptr<State> state, std::uint32_t node);
StateTask<void> verify_node_name_case_recurse(RepositoryRef repository, std::shared_ptr<State> state,
                                              std::uint32_t node);

}  // namespace drav_revision::state
