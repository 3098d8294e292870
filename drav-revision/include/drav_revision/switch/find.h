#pragma once
// Finding a revision on a branch: a walk from the branch's head towards the root, through each
// state's first parent, until a predicate matches, the root is passed or a search limit is
// reached. History missing from the local store is gathered in batches before it is read.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drav_base/error/result.h"
#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_error_set/error_set.h"
#include "drav_revision/metadata/metadata.h"
#include "drav_revision/repository/context.h"
#include "drav_revision/state/state.h"

namespace drav_revision::find {

// Only the internal error: its text is the last context message, ": " and the cause.
using FindError = drav_error_set::ErrorSet<>;
template <class T>
using FindTask = drav_base::runtime::Task<drav_base::Result<T, FindError>>;

enum class Verdict { match, keep_going, abort };

using Predicate = std::function<Verdict(const state::State&, const metadata::Metadata*)>;

struct SearchResult {
    drav_base::Hash state;
    std::optional<metadata::Metadata> metadata;  // when the search loaded it
};

// Walks `branch` from its head (the server's head when connected, else the local one).
FindTask<SearchResult> find_revision(repository::RepositoryRef context, drav_base::Context branch,
                                     std::optional<std::uint64_t> limit, bool with_metadata, Predicate predicate);
// The same walk from a given state.
FindTask<SearchResult> find_revision_from(repository::RepositoryRef context, drav_base::Hash start,
                                          std::optional<std::uint64_t> limit, bool with_metadata,
                                          Predicate predicate);

FindTask<drav_base::Hash> revision_by_number(repository::RepositoryRef context, drav_base::Context branch,
                                             std::uint64_t number);
// A revision's metadata blob; empty for the zero hash.
FindTask<metadata::Metadata> load_revision_metadata(repository::RepositoryRef context, drav_base::Hash hash);

// A prefix of the state's hash as hexadecimal digits, of any case, up to 64 bytes.
FindTask<drav_base::Hash> revision_by_string_in_branch(std::optional<std::uint64_t> limit,
                                                       repository::RepositoryRef context, std::string text,
                                                       drav_base::Context branch);
// The given branch first (zero for none), then the working copy's other branches, then the
// server's branches when connected; each branch's walk has the whole limit. The first match
// is the answer: a prefix that two revisions share is not refused.
FindTask<drav_base::Hash> revision_by_string(std::optional<std::uint64_t> limit, repository::RepositoryRef context,
                                             std::string text, drav_base::Context branch);

// Up to 100 states of the history from `start` that are stored locally, newest first; never
// fails.
drav_base::runtime::Task<std::vector<drav_base::Hash>> batch_load_history(repository::RepositoryRef context,
                                                                          drav_base::Hash start);

}  // namespace drav_revision::find
