// Name-case verification: clashing children of a directory unified by staging the deletion of
// one of each pair, then the child directories one after another, depth first.
#include "drav_revision/state/name_case.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "drav_base/log/log.h"
#include "drav_revision/state/children.h"
#include "drav_revision/util/fs/blocking.h"

namespace drav_revision::state {

namespace rt = drav_base::runtime;
using drav_base::Err;

namespace {

// Strips whitespace from both ends, so a typed " 1\r" becomes "1". Text made of nothing but
// whitespace gives an empty string, and past that test the second search must find a character.
std::string trim(std::string text) {
    const char* space = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return std::string();
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

NameCasePrompt console_prompt() {
    NameCasePrompt prompt;
    prompt.ask = [](const std::string& question) {
        std::fwrite(question.data(), 1, question.size(), stdout);
        std::fflush(stdout);
        // Read through stdio, not the C++ streams: including those sets them up in every
        // process that loads the library, before its first call, for this rarely asked question.
        char* read = nullptr;
        std::size_t capacity = 0;
        // Given a null pointer and zero capacity, getline allocates the buffer itself, so the free
        // below is needed even when it returns -1. End of input or a read error gives an empty
        // line, which is neither "1" nor "2" and so ends the verification.
        const ssize_t length = ::getline(&read, &capacity, stdin);
        std::string line = length > 0 ? std::string(read, static_cast<std::size_t>(length)) : std::string();
        std::free(read);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    };
    prompt.tell = [](const std::string& notice) {
        std::fwrite(notice.data(), 1, notice.size(), stdout);
        std::fflush(stdout);
    };
    return prompt;
}

// Guards the prompt kept by installed_prompt, whose callers must hold this lock. Both objects are
// allocated once and not deleted, so they stay usable while static objects are destroyed at exit.
std::mutex& prompt_mutex() {
    static auto* mu = new std::mutex;
    return *mu;
}
NameCasePrompt& installed_prompt() {
    static auto* prompt = new NameCasePrompt(console_prompt());
    return *prompt;
}
// Copies the prompt under the lock and lets go of it before a callback runs. A question can wait
// on the user for a long time, and set_name_case_prompt must not wait with it.
NameCasePrompt current_prompt() {
    std::lock_guard guard(prompt_mutex());
    return installed_prompt();
}

// The answer to a case-only clash, read on the blocking pool; empty when none came.
rt::Task<std::string> ask_clash(std::string question) {
    NameCasePrompt prompt = current_prompt();
    auto asking = util::fs::on_blocking_pool([prompt, question] { return prompt.ask(question); }, std::string());
    co_return trim(co_await std::move(asking));
}

rt::Task<void> tell(std::string notice) {
    NameCasePrompt prompt = current_prompt();
    auto telling = util::fs::on_blocking_pool(
        [prompt, notice] {
            prompt.tell(notice);
            return true;
        },
        false);
    co_await std::move(telling);
}

bool removed(const Node& record) {
    return record.node_flags().contains(NodeFlags::Discarded) || record.node_flags().contains(NodeFlags::StagedDelete);
}

}  // namespace

// Hands back the former prompt so that the caller can restore it. A prompt without ask brings back
// the whole console prompt, dropping its own tell as well; one with ask but no tell gets a silent
// tell, since calling an empty std::function throws.
NameCasePrompt set_name_case_prompt(NameCasePrompt prompt) {
    std::lock_guard guard(prompt_mutex());
    NameCasePrompt previous = installed_prompt();
    installed_prompt() = prompt.ask ? std::move(prompt) : console_prompt();
    if (!installed_prompt().tell) installed_prompt().tell = [](const std::string&) {};
    return previous;
}

StateTask<void> verify_node_name_case_recurse(RepositoryRef repository, std::shared_ptr<State> state,
                                              std::uint32_t node) {
    return verify_node_name_case_impl(std::move(repository), std::move(state), node);
}

// Settles the clashes among the children of one directory first and descends afterwards. The first
// error from a read, a deletion or a deeper directory ends the whole walk.
StateTask<void> verify_node_name_case_impl(RepositoryRef repository, std::shared_ptr<State> state, std::uint32_t node) {
    using Out = StateResult<void>;
    auto listing = state->collect_children_unsorted(repository, node, false, true);
    auto listed = co_await std::move(listing);
    if (!listed) co_return Out(Err(std::move(listed).error()));
    const StateChildrenNodes children = std::move(listed).value();
    if (children.children.empty()) co_return Out();
    // The indices in the listing are used with the repository and state it returned, here and in
    // the recursion, not with the ones passed in.
    const RepositoryRef& repo = children.repository;
    const std::shared_ptr<State>& holder = children.state;
    const std::size_t n = children.children.size();
    // The listing is unsorted, so clashing names need not be neighbours and the pairs are compared
    // in full: three children give (0,1), (0,2) and (1,2).
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const std::uint32_t n1 = children.children[i].index;
        auto reading = holder->node(repo, n1);
        auto first = co_await std::move(reading);
        if (!first) co_return Out(Err(std::move(first).error()));
        if (removed(first.value())) continue;
        auto pathing = holder->node_path(repo, n1);
        auto p1 = co_await std::move(pathing);
        if (!p1) co_return Out(Err(std::move(p1).error()));
        for (std::size_t j = i + 1; j < n; ++j) {
            const std::uint32_t n2 = children.children[j].index;
            auto reading_second = holder->node(repo, n2);
            auto second = co_await std::move(reading_second);
            if (!second) co_return Out(Err(std::move(second).error()));
            // The second record is read anew for each pair, so a child whose deletion an earlier
            // pair staged drops out here. Paths and names are fetched only after the hashes agree,
            // which spares those reads for children that do not clash.
            if (removed(second.value()) || second.value().name_hash != first.value().name_hash) continue;
            auto pathing_second = holder->node_path(repo, n2);
            auto p2 = co_await std::move(pathing_second);
            if (!p2) co_return Out(Err(std::move(p2).error()));
            auto naming_first = holder->node_name_clone(repo, n1);
            auto name1 = co_await std::move(naming_first);
            if (!name1) co_return Out(Err(std::move(name1).error()));
            auto naming_second = holder->node_name_clone(repo, n2);
            auto name2 = co_await std::move(naming_second);
            if (!name2) co_return Out(Err(std::move(name2).error()));
            std::string choice;
            const std::string listing_text = "1) " + p1.value() + " (node " + std::to_string(n1) + ")\n2) " +
                                             p2.value() + " (node " + std::to_string(n2) + ")";
            if (name1.value() == name2.value()) {
                // Identical names need no question: the lower node index stays. With n1 = 12 and
                // n2 = 7 the choice is "2", which makes node 12 the loser whichever way round the
                // pair was listed.
                choice = n1 < n2 ? "1" : "2";
                DRAV_LOG_WARN("drav_revision::state",
                              "Multiple nodes have identical name, unifying by selecting option " + choice + ":\n" +
                                  listing_text);
            } else {
                auto asking = ask_clash("Node differ only by case:\n" + listing_text +
                                        "\nSelect which name to use (1 or 2, or anything else to abort)> ");
                choice = co_await std::move(asking);
            }
            // An empty answer lands here too. Deletions staged for earlier pairs are not undone
            // before the error is returned.
            if (choice != "1" && choice != "2") {
                auto telling = tell("No option selected, aborting\n");
                co_await std::move(telling);
                co_return Out(Err(StateErrors::internal("Name case clash")));
            }
            const std::uint32_t loser = choice == "1" ? n2 : n1;
            auto deleting = stage::stage_delete(repo, holder, std::make_shared<stage::StageCounts>(), loser,
                                                NodeFlags::NoFlags);
            auto deleted = co_await std::move(deleting);
            if (!deleted) {
                co_return Out(Err(StateErrors::internal_with_context(std::move(deleted).error(), "Verify delete")));
            }
            // Once n1 has lost, it must not be compared again, or it could cost another child its
            // place. The surviving n2 meets the remaining children when the outer loop reaches it.
            if (loser == n1) break;
        }
    }
    // Runs after the pairs are settled and reads each record again, so a directory that just lost
    // a clash is seen as staged for deletion and not entered. Waiting for each child before the
    // next also keeps two questions from being open at once.
    for (const NamedNode& child : children.children) {
        auto reading = holder->node(repo, child.index);
        auto record = co_await std::move(reading);
        if (!record) co_return Out(Err(std::move(record).error()));
        if (!record.value().is_directory() || record.value().node_flags().contains(NodeFlags::StagedDelete)) continue;
        auto recursing = verify_node_name_case_recurse(repo, holder, child.index);
        auto recursed = co_await std::move(recursing);
        if (!recursed) co_return Out(Err(std::move(recursed).error()));
    }
    co_return Out();
}

}  // namespace drav_revision::state
