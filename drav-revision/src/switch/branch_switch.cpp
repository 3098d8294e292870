// The branch switch: choosing the branch, the head it follows and the revision to realize;
// refusing a staged state; moving the working directory; recording the head and the anchors.
//
// Crash safety: the anchors move only once the working directory has reached the target and is
// durable, so a switch stopped part way leaves the working copy on its old branch and revision,
// with some files already at the target (whole, empty or written in part). The switch record,
// durable before the first file is written, says so (status reports it, a stage and a commit
// are refused) until a switch settles the tree: running the switch again, or switching back,
// moves the tree from the other revision, taking the files the interrupted switch left as its
// own and keeping any the user changed since. The new anchors are written together and flushed
// durably before the record is cleared and the switch reports success; they reach the disk one
// bucket at a time, and while the record lasts a pair of them that names neither standing reads
// as the old one.
#include "drav_revision/switch/branch_switch.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <set>
#include <unordered_set>

#include "drav_base/log/log.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/branch/create.h"
#include "drav_revision/branch/metadata.h"
#include "drav_revision/branch/records.h"
#include "drav_revision/branch/remote.h"
#include "drav_revision/branch/resolve.h"
#include "drav_revision/file/dirty.h"
#include "drav_revision/instance/instances.h"
#include "drav_revision/interface/event.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/layer/config.h"
#include "drav_revision/realize/durable_tree.h"
#include "drav_revision/realize/realize.h"
#include "drav_revision/state/diff/diff.h"
#include "drav_revision/state/diff/empty_folder_marks.h"
#include "drav_revision/repository/events.h"
#include "drav_revision/repository/metadata.h"
#include "drav_revision/state/delta.h"
#include "drav_revision/state/scan/scan.h"
#include "drav_revision/state/state.h"
#include "drav_revision/switch/find.h"
#include "drav_revision/switch/switch_record.h"
#include "drav_revision/util/path/relative_path.h"
#include "drav_storage/content_hash/hash.h"
#include "working_directory.h"

namespace drav_revision::repository {

using drav_base::Context;
using drav_base::Err;
using drav_base::Hash;
using drav_base::Result;
using drav_error_set::Location;
using drav_error_set::StringError;
namespace rt = drav_base::runtime;

namespace {

constexpr const char* kTarget = "drav_revision::repository";
template <class T>
using Task = rt::Task<Result<T, RepositoryError>>;

template <class E>
RepositoryError forwarded(E&& error, std::string_view text) {
    return drav_error_set::forward_error<RepositoryError>(std::forward<E>(error), text);
}
template <class E>
RepositoryError forwarded(E&& error) {
    return drav_error_set::forward_error<RepositoryError>(std::forward<E>(error),
                                                          Location::at(std::source_location::current()));
}

// ---- the branch ------------------------------------------------------------------------------

struct BranchFacts {
    Context id;
    std::string name;
    Hash branch_point;  // the revision the branch grew from on its parent; zero for a root branch
    branch::Stack stack;
};

Task<Context> resolve_branch(RepositoryRef repository, std::string text) {
    auto resolving = branch::resolve(repository, text);
    auto resolved = co_await std::move(resolving);
    if (!resolved) {
        RepositoryError error = forwarded(std::move(resolved).error());
        // Without a server, a name this repository does not know names no branch.
        if (error.get<kinds::NoRemote>()) co_return Err(RepositoryError(kinds::BranchNotFound{text}));
        co_return Err(std::move(error));
    }
    co_return resolved.value();
}

Result<BranchFacts, RepositoryError> facts_of(Context id, const metadata::Metadata& record) {
    auto name = branch::name(record);
    if (!name) return Err(forwarded(std::move(name).error()));
    BranchFacts facts{id, std::move(name).value(), Hash(), branch::stack(record)};
    if (!facts.stack.empty()) facts.branch_point = facts.stack.front().branch_point;
    return facts;
}

Task<BranchFacts> load_branch_facts(RepositoryRef repository, Context id) {
    auto describing = branch::metadata_of(repository, id);
    auto described = co_await std::move(describing);
    if (!described) co_return Err(forwarded(std::move(described).error()));
    co_return facts_of(id, described.value());
}

// The branch a revision was committed on, from its revision metadata; zero when it has none.
Task<Context> branch_of_state(const RepositoryRef& repository, const state::State& state) {
    auto reading = find::load_revision_metadata(repository, state.metadata_hash());
    auto read = co_await std::move(reading);
    if (!read) co_return Err(forwarded(std::move(read).error()));
    auto branch = read.value().get_branch();
    co_return branch ? branch.value() : Context();
}

// A revision of the branch: its full hash, its revision number, or a prefix of its hash.
Task<Hash> resolve_revision(const RepositoryRef& repository, const std::string& text, Context branch,
                            std::optional<std::uint64_t> limit) {
    if (text.size() == 64) {
        if (auto hash = Hash::from_str(text); hash && !hash.value().is_zero()) co_return hash.value();
    }
    std::uint64_t number = 0;
    const auto [end, parsed] = std::from_chars(text.data(), text.data() + text.size(), number);
    find::FindTask<Hash> searching = (parsed == std::errc() && end == text.data() + text.size() && number != 0)
                                         ? find::revision_by_number(repository, branch, number)
                                         : find::revision_by_string_in_branch(limit, repository, text, branch);
    auto found = co_await std::move(searching);
    if (!found) co_return Err(forwarded(std::move(found).error()));
    co_return found.value();
}

// ---- the decision ----------------------------------------------------------------------------

struct Decision {
    Hash latest;
    Hash remote_latest;
    Hash target;
    bool remote_sync = false;
};

DravBranchSwitchData switch_data(const BranchFacts& facts, const Decision& decision) {
    DravBranchSwitchData data{};
    std::memcpy(data.branch, facts.id.bytes.data(), 16);
    data.branch_name = interface::string_from(facts.name);
    std::memcpy(data.latest, decision.latest.bytes.data(), 32);
    std::memcpy(data.remote_latest, decision.remote_latest.bytes.data(), 32);
    std::memcpy(data.target, decision.target.bytes.data(), 32);
    data.remote_sync = decision.remote_sync ? 1 : 0;
    return data;
}

// Whether the local head lies on the server's history from its head: reached through first
// parents, or merged in as a second parent, before the revision numbers drop below it.
rt::Task<bool> remote_contains(const RepositoryRef& repository, Hash remote_head, Hash local_head,
                               std::uint64_t local_number) {
    auto searching = find::find_revision_from(
        repository, remote_head, std::nullopt, false,
        [local_head, local_number](const state::State& s, const metadata::Metadata*) {
            if (s.revision() == local_head || s.parent_other() == local_head) return find::Verdict::match;
            if (s.revision_number() < local_number) return find::Verdict::abort;
            return find::Verdict::keep_going;
        });
    auto found = co_await std::move(searching);
    co_return static_cast<bool>(found);
}

Task<Decision> decide_with_both(const RepositoryRef& repository, Hash local_head, Hash remote_head) {
    Decision remote{remote_head, remote_head, {}, true};
    Decision local{local_head, remote_head, {}, false};
    DRAV_LOG_DEBUG(kTarget, "Check if remote revision " + remote_head.to_string() + " is ahead of local revision " +
                                local_head.to_string());
    auto loading_remote = state::State::deserialize(repository, remote_head);
    auto remote_state = co_await std::move(loading_remote);
    if (!remote_state) {
        DRAV_LOG_DEBUG(kTarget, "Failed to load remote latest revision state, sync to local latest");
        co_return local;
    }
    auto loading_local = state::State::deserialize(repository, local_head);
    auto local_state = co_await std::move(loading_local);
    if (!local_state) {
        DRAV_LOG_DEBUG(kTarget, "Failed to load local latest revision state, sync to remote latest");
        co_return remote;
    }
    const std::uint64_t remote_number = remote_state.value()->revision_number();
    const std::uint64_t local_number = local_state.value()->revision_number();
    if (remote_number <= local_number) {
        if (remote_state.value()->revision() == local_state.value()->revision()) {
            DRAV_LOG_DEBUG(kTarget, "Remote and local revision are equal, treat as remote sync");
            co_return remote;
        }
        DRAV_LOG_DEBUG(kTarget, "Local revision is ahead, sync to local latest");
        co_return local;
    }
    DRAV_LOG_DEBUG(kTarget, "Remote revision " + std::to_string(remote_number) + " is ahead of local revision " +
                                std::to_string(local_number) + ", check for divergence");
    if (co_await remote_contains(repository, remote_head, local_head, local_number)) {
        DRAV_LOG_DEBUG(kTarget, "Branch is coherent, sync to remote LATEST");
        co_return remote;
    }
    DRAV_LOG_DEBUG(kTarget, "Branch is divergent, sync to local LATEST");
    co_return local;
}

// The server's record of the branch: its head, or nothing when the server has no such branch
// or cannot be asked while a local head exists.
Task<std::optional<branch::BranchStatus>> remote_head_of(const RepositoryRef& repository, Context branch,
                                                         bool has_local) {
    auto connecting = repository->remote_connection();
    auto connection = co_await std::move(connecting);
    if (!connection) {
        if (!has_local) co_return Err(forwarded(std::move(connection).error()));
        DRAV_LOG_DEBUG(kTarget, "Remote unavailable, switching using local branch state: " +
                                    connection.error().message());
        co_return std::optional<branch::BranchStatus>();
    }
    DRAV_LOG_DEBUG(kTarget, "Loading remote latest revision");
    auto loading = branch::load_remote(connection.value(), repository->id(), branch);
    auto loaded = co_await std::move(loading);
    if (!loaded) {
        RepositoryError error = forwarded(std::move(loaded).error());
        if (error.get<kinds::BranchNotFound>()) co_return std::optional<branch::BranchStatus>();
        if (!has_local) co_return Err(std::move(error));
        DRAV_LOG_DEBUG(kTarget, "Failed to load remote branch latest revision, falling back to local: " +
                                    error.message());
        co_return std::optional<branch::BranchStatus>();
    }
    co_return std::optional<branch::BranchStatus>(loaded.value());
}

// ---- a branch known only to the server -------------------------------------------------------

// Creates the branch from the server's records, its missing parents first (root-most first).
// `creating` holds the branches this chain is creating, so that a cycle in the server's parents
// ends instead of recursing without bound.
Task<void> branch_switch_create(RepositoryRef repository, Context id, Hash remote_head, Hash metadata_hash,
                                bool no_write, std::vector<Context> creating) {
    creating.push_back(id);
    auto loading = branch::load_metadata(repository, metadata_hash);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Err(forwarded(std::move(loaded).error(), "Failed to load branch metadata"));
    auto described = facts_of(id, loaded.value());
    if (!described) co_return Err(forwarded(std::move(described).error(), "Failed to load branch metadata"));
    const BranchFacts facts = std::move(described).value();
    const Context parent = facts.stack.empty() ? Context() : facts.stack.front().parent;
    auto looking = branch::exist_local(repository, parent);
    if (!parent.is_zero() && !(co_await std::move(looking))) {
        if (std::find(creating.begin(), creating.end(), parent) != creating.end()) {
            co_return Err(forwarded(RepositoryError::internal("Branch parent cycle"), "Branch not found"));
        }
        auto connecting = repository->remote_connection();
        auto connection = co_await std::move(connecting);
        if (!connection) co_return Err(forwarded(std::move(connection).error(), "Branch not found"));
        auto asking = branch::load_remote(connection.value(), repository->id(), parent);
        auto asked = co_await std::move(asking);
        if (!asked) co_return Err(forwarded(std::move(asked).error(), "Branch not found"));
        // Each level's state lives in its own coroutine frame on the heap, so a chain of any
        // length only costs memory.
        auto recursing = branch_switch_create(repository, parent, asked.value().latest, asked.value().metadata,
                                              no_write, creating);
        auto recursed = co_await std::move(recursing);
        if (!recursed) co_return Err(std::move(recursed).error());
    }
    const std::string creator(interface::string_view(interface::execution_context()->options().identity));
    const auto created_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    auto making = branch::create(facts.stack, repository, facts.name, "", creator, id, created_ms, no_write, true);
    auto made = co_await std::move(making);
    if (!made) {
        // Resolving the branch by its name, and the creation's own name check, ask the server
        // and keep its answer as this branch's local name and metadata records. A name taken
        // by this very id is therefore the branch being created, not a second one: its records
        // are the server's, and only its head is still missing.
        if (!made.error().template get<kinds::BranchAlreadyExists>()) co_return Err(forwarded(std::move(made).error()));
        auto naming = branch::load_name_to_id_local(repository, facts.name);
        auto named = co_await std::move(naming);
        if (!named || named.value() != id) co_return Err(forwarded(std::move(made).error()));
        if (!no_write) {
            auto describing = branch::mutable_store(repository, "branch-metadata", id, metadata_hash);
            if (auto described = co_await std::move(describing); !described) {
                co_return Err(forwarded(std::move(described).error(), "Failed to create branch"));
            }
        }
    }
    // Under no_write the creation wrote no records, so no head is written for it either.
    if (!no_write) {
        auto heading = branch::store_latest(repository, id, remote_head, false);
        auto headed = co_await std::move(heading);
        if (!headed) co_return Err(forwarded(std::move(headed).error(), "Failed to create branch"));
    }
    DRAV_LOG_DEBUG(kTarget, "Created branch " + facts.name + " at revision " + remote_head.to_string());
    co_return Result<void, RepositoryError>();
}

// ---- the staged state ------------------------------------------------------------------------

Task<void> refuse_staged_state(const RepositoryRef& repository) {
    instance::WorkingCopy* wc = repository->working_copy();
    if (!wc) co_return Result<void, RepositoryError>();
    auto loading = anchor::load_staged_revision(*wc);
    auto loaded = co_await std::move(loading);
    if (!loaded || !loaded.value() || loaded.value()->is_zero()) co_return Result<void, RepositoryError>();
    auto reading = state::State::deserialize(repository, *loaded.value());
    auto staged = co_await std::move(reading);
    if (!staged) co_return Err(forwarded(std::move(staged).error(), "Failed to deserialize staged state"));
    auto asking = staged.value()->node_has_staged_children(repository, 0);
    auto asked = co_await std::move(asking);
    if (!asked) co_return Err(forwarded(std::move(asked).error(), "Failed to check staged nodes"));
    if (!asked.value()) co_return Result<void, RepositoryError>();
    // Marks can outlive what they staged: a file moved with the move call and moved back to its
    // place holds nothing the commit would record, which says "Nothing staged" then. A staged
    // state that differs from the current revision in nothing stops no switch; the switch
    // leaves it behind as it does a state of dirty marks. A merge in progress always stops it.
    if (!staged.value()->is_merge_or_cherry_pick_or_revert()) {
        auto opening = anchor::load_current_anchor(*wc);
        auto opened = co_await std::move(opening);
        if (opened) {
            auto reading_current = state::State::deserialize(repository, opened.value().state);
            auto current = co_await std::move(reading_current);
            if (current) {
                // A folder the move call made for its target, left empty by the move back, is
                // all such marks hold besides: it stays on disk as the user's, as an untracked
                // folder does.
                auto asking_marks = state::stages_only_empty_folders(repository, current.value(), staged.value(),
                                                                           fs::SyncOptions{}.diff_flags);
                auto marks = co_await std::move(asking_marks);
                const bool only_empty_folders = marks && marks.value();
                if (only_empty_folders) {
                    DRAV_LOG_DEBUG(kTarget, "The staged state holds no change against the current revision");
                    co_return Result<void, RepositoryError>();
                }
            }
        }
    }
    co_return Err(RepositoryError(kinds::InvalidArguments{"Unable to switch branch when there is a staged state"}));
}

// `settled`: the paths the move brought to the target's content; a mark on one of them (a scan
// of a tree an interrupted switch left half written marks them) no longer says anything. A name
// is one node whatever its case, so a mark on another spelling of a settled path is settled too
// (an empty folder of the user's that the move gave the target's spelling).
state::StagedRebaseServices rebase_services(std::shared_ptr<const std::set<std::string>> settled_paths) {
    auto settled = std::make_shared<std::unordered_set<std::string>>();
    for (const std::string& path : *settled_paths) settled->insert(util::path::to_lowercase(path));
    state::StagedRebaseServices services;
    services.collect_dirty_paths = [settled](std::shared_ptr<state::State> state, state::RepositoryRef repository,
                                             std::uint32_t node, util::path::RelativePathBuf path,
                                             std::vector<util::path::RelativePath>& out) -> state::StateTask<void> {
        auto collecting = state::collect_dirty_paths(std::move(state), std::move(repository), node,
                                                     util::path::RelativePath::parse(path.as_str()), out);
        auto collected = co_await std::move(collecting);
        if (!collected) co_return collected;
        std::erase_if(out, [&](const util::path::RelativePath& p) { return settled->contains(std::string(p.lowercase())); });
        co_return collected;
    };
    services.dirty_relative_paths = [](state::RepositoryRef repository,
                                       std::vector<util::path::RelativePath> paths) -> state::StateTask<void> {
        auto context = std::dynamic_pointer_cast<RepositoryContext>(repository);
        if (!context) co_return Err(state::StateErrors::internal("marking dirty paths needs a working copy"));
        auto marking = file::dirty::dirty_relative_paths(std::move(context), std::move(paths));
        auto marked = co_await std::move(marking);
        if (!marked) co_return Err(drav_error_set::forward_error<state::StateErrors>(std::move(marked).error(),
                                                                                    "marking dirty paths"));
        co_return Result<void, state::StateErrors>();
    };
    return services;
}

// ---- recording -------------------------------------------------------------------------------

void send_multiple_instance(const instance::BranchMultipleInstance& warning) {
    interface::send_event(branch_multiple_instance_event(warning));
}

// `search`: the look for other working copies on the branch, when it was started earlier.
Task<void> record_switch(const RepositoryRef& repository, const BranchFacts& facts, const Decision& decision,
                         bool force, std::shared_ptr<const std::set<std::string>> settled,
                         std::optional<instance::InstanceSearch> search) {
    instance::WorkingCopy* wc = repository->working_copy();
    if (!wc) co_return Err(RepositoryError(kinds::InvalidArguments{"repository context has no working-tree path"}));
    auto heading = branch::store_latest(repository, facts.id, decision.latest, decision.remote_sync);
    auto headed = co_await std::move(heading);
    if (!headed) co_return Err(forwarded(std::move(headed).error(), "Failed to store the new latest revision for branch"));
    auto warning = search ? instance::warn_branch_multiple_instance(std::move(*search), facts.id, send_multiple_instance)
                          : instance::warn_branch_multiple_instance(*wc, facts.id, send_multiple_instance);
    co_await std::move(warning);
    // A switch that fails here stands where it came from, its record in force: the anchors go
    // back in memory, so that no later flush of this process lands them after all. The branch
    // head stays: it is the head the switch found, whichever way the switch goes.
    const anchor::StoredAnchors before = anchor::stored_anchors_now(*wc);
    std::optional<Hash> record_before;
    auto failed = [&](RepositoryError error) -> Result<void, RepositoryError> {
        if (auto put = anchor::put_back_anchors_now(*wc, before); !put.ok()) {
            DRAV_LOG_WARN(kTarget, "Failed to put back the anchors of the failed switch: " + put.error().message());
        }
        if (record_before) {
            if (auto put = put_back_switch_record_now(*wc, *record_before); !put) {
                DRAV_LOG_WARN(kTarget, "Failed to put back the switch record: " + put.error().message());
            }
        }
        return Err(std::move(error));
    };
    auto branching = anchor::store_current_anchor_branch(*wc, facts.id);
    auto branched = co_await std::move(branching);
    if (!branched) co_return failed(forwarded(std::move(branched).error()));
    auto anchoring = anchor::store_current_anchor(*wc, decision.target);
    auto anchored = co_await std::move(anchoring);
    if (!anchored) co_return failed(forwarded(std::move(anchored).error()));
    if (force) {
        auto clearing = anchor::store_staged_anchor(*wc, Hash());
        (void)co_await std::move(clearing);
    } else {
        // The rebase keeps a reference to its services while it runs.
        const state::StagedRebaseServices services = rebase_services(std::move(settled));
        auto rebasing = state::rebase_staged_anchor(repository, decision.target, services);
        auto rebased = co_await std::move(rebasing);
        if (!rebased) co_return failed(forwarded(std::move(rebased).error(), "Failed to rebase staged anchor"));
    }
    if (decision.remote_sync) co_await branch::store_last_sync(repository, facts.id, decision.latest);
    // The record lands with the anchors: should its removal fail after them, a later reading
    // finds it matching the anchors on disk and passes it over.
    auto marked = mark_switch_landing_now(*wc);
    if (!marked) co_return failed(std::move(marked).error());
    if (!marked.value().is_zero()) record_before = marked.value();
    // The working copy reports its new branch only once both anchors are on disk together.
    auto flushing = repository->flush(true);
    auto flushed = co_await std::move(flushing);
    if (!flushed) co_return failed(forwarded(std::move(flushed).error(), "Failed to store the switched branch"));
    co_return Result<void, RepositoryError>();
}

// Stores, durably, the record that the switch from `source` on `source_branch` is under way.
Task<void> record_under_way(const RepositoryRef& repository, const BranchFacts& facts, const Decision& decision,
                            Hash source, Context source_branch, bool bare) {
    auto naming = load_branch_facts(repository, source_branch);
    auto named = co_await std::move(naming);
    SwitchRecord record{facts.id, decision.target, facts.name, source, source_branch,
                        named ? named.value().name : std::string(), bare, false, Hash()};
    auto recording = store_switch_record(repository, std::move(record));
    co_return co_await std::move(recording);
}

// `recorded` is set once the record that the switch is under way is written to the store.
SwitchTask switch_steps(BranchSwitchOptions options, RepositoryRef repository, std::shared_ptr<bool> recorded) {
    auto call = interface::execution_context();
    const drav_globals_t& globals = call->options();
    const bool force = globals.force != 0;
    const bool no_write = globals.realize_flag != 0;

    // The look for other working copies on the branch lists every instance, reading the whole
    // mutable store: the listing runs while the switch decides and moves the tree, and is
    // awaited when the records are written.
    std::optional<instance::InstanceSearch> search;
    if (!no_write) {
        if (const instance::WorkingCopy* wc = repository->working_copy()) search = instance::start_instance_search(*wc);
    }

    // 1-2. The branch.
    auto resolving = resolve_branch(repository, options.branch);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return Err(forwarded(std::move(resolved).error(), "Invalid branch"));
    auto describing = load_branch_facts(repository, resolved.value());
    auto described = co_await std::move(describing);
    if (!described) co_return Err(forwarded(std::move(described).error(), "Invalid branch"));
    const BranchFacts facts = std::move(described).value();

    // 3-4. The revision asked for.
    Hash revision_hash;
    if (options.revision) {
        std::optional<std::uint64_t> limit;
        if (globals.search_limit != 0) limit = globals.search_limit;
        auto looking = resolve_revision(repository, *options.revision, facts.id, limit);
        auto looked = co_await std::move(looking);
        if (!looked) co_return Err(forwarded(std::move(looked).error(), "Invalid revision"));
        auto loading = state::State::deserialize(repository, looked.value());
        auto loaded = co_await std::move(loading);
        if (!loaded) co_return Err(forwarded(std::move(loaded).error(), "Invalid revision"));
        auto owning = branch_of_state(repository, *loaded.value());
        auto owner = co_await std::move(owning);
        if (!owner) co_return Err(forwarded(std::move(owner).error(), "Invalid revision"));
        if (owner.value() != facts.id && looked.value() != facts.branch_point) {
            co_return Err(RepositoryError::internal("Given revision is not on the target branch"));
        }
        revision_hash = looked.value();
    }
    DRAV_LOG_DEBUG(kTarget, "Resolved signature " + (options.revision ? "Some(\"" + *options.revision + "\")" : "None") +
                                " to " + revision_hash.to_string());

    // 5-7. The head to follow.
    std::optional<Hash> local_head;
    {
        auto loading = branch::load_latest(repository, facts.id);
        if (auto loaded = co_await std::move(loading); loaded && !loaded.value().is_zero()) local_head = loaded.value();
    }
    std::optional<branch::BranchStatus> remote;
    if (options.local_only) {
        DRAV_LOG_DEBUG(kTarget, "Using local latest revision");
    } else {
        auto asking = remote_head_of(repository, facts.id, local_head.has_value());
        auto asked = co_await std::move(asking);
        if (!asked) co_return Err(std::move(asked).error());
        remote = asked.value();
    }
    const std::optional<Hash> remote_head = remote ? std::optional<Hash>(remote->latest) : std::nullopt;
    Decision decision;
    if (local_head && !remote_head) {
        DRAV_LOG_DEBUG(kTarget, "No remote branch available, sync to local latest");
        decision = Decision{*local_head, Hash(), Hash(), false};
    } else if (local_head && remote_head) {
        auto deciding = decide_with_both(repository, *local_head, *remote_head);
        auto decided = co_await std::move(deciding);
        if (!decided) co_return Err(std::move(decided).error());
        decision = decided.value();
    } else if (!local_head && !remote_head) {
        co_return Err(RepositoryError(kinds::BranchNotFound{facts.name}));
    } else {
        decision = Decision{*remote_head, *remote_head, Hash(), true};
    }
    decision.target = options.revision ? revision_hash : decision.latest;

    // 8. The decision is reported before anything changes.
    interface::send_event(interface::Event::make(DRAV_EVENT_BRANCH_SWITCH_DECIDED, switch_data(facts, decision)));
    if (!local_head) {
        // A branch known only to the server gets its local records, and those of its missing
        // parents, first.
        auto creating = branch_switch_create(repository, facts.id, remote->latest, remote->metadata, no_write, {});
        auto created = co_await std::move(creating);
        if (!created) co_return Err(std::move(created).error());
    }

    // 9. A staged state stops the switch.
    if (!force && !options.reset) {
        auto refusing = refuse_staged_state(repository);
        auto refused = co_await std::move(refusing);
        if (!refused) co_return Err(std::move(refused).error());
    }

    // 10. The working directory.
    std::vector<fs::WrittenFile> written;
    auto settled = std::make_shared<std::set<std::string>>();
    // A bare switch moves no file, but changes both anchors all the same when it goes to
    // another branch at another revision: it records itself, so that a kill between their
    // writes reads as the old standing. Once its anchors are durable the files stand as they
    // are against the new standing, so it clears any record, an interrupted switch's too (which
    // would otherwise read its anchors as that switch's source); it takes that record's place
    // while it runs, from the standing the record gave.
    bool bare_recorded = false;
    if (options.bare && !no_write) {
        auto recalling = load_switch_record(repository);
        const bool interrupted = (co_await std::move(recalling)).has_value();
        instance::WorkingCopy* wc = repository->working_copy();
        if (!wc) co_return Err(RepositoryError(kinds::InvalidArguments{"repository context has no working-tree path"}));
        auto opening = anchor::load_current_anchor(*wc);
        auto opened = co_await std::move(opening);
        if (!opened) co_return Err(forwarded(std::move(opened).error(), "Failed to load the current anchor"));
        const anchor::Anchor from = opened.value();
        // A working file's recorded time vouches for the bytes of the revision it was last
        // written or compared as. Where the target differs, the files keep the old revision's
        // bytes, and a record left in place would have them compared as the target's unchanged
        // (a file of the same size): those records go, durably before the anchors move.
        bool forgotten = false;
        if (from.state != decision.target) {
            auto loading_from = state::State::deserialize(repository, from.state);
            auto from_state = co_await std::move(loading_from);
            if (!from_state) co_return Err(forwarded(std::move(from_state).error(), "Failed to load the current revision"));
            auto loading_target = state::State::deserialize(repository, decision.target);
            auto target_state = co_await std::move(loading_target);
            if (!target_state) co_return Err(forwarded(std::move(target_state).error(), "Invalid revision"));
            auto listing = switching::working_directory_changes(repository, from_state.value(), target_state.value());
            auto listed = co_await std::move(listing);
            if (!listed) co_return Err(forwarded(std::move(listed).error(), "Failed to list the revisions' differences"));
            for (const fs::NodeChange& change : *listed.value()) {
                co_await state::file_modified_time_store(repository, change.path, {});
                if (change.from_path) co_await state::file_modified_time_store(repository, *change.from_path, {});
                forgotten = true;
            }
        }
        if (interrupted || (from.state != decision.target && from.branch != facts.id)) {
            // A record whose flush fails may have reached the disk all the same.
            *recorded = true;
            auto recording = record_under_way(repository, facts, decision, from.state, from.branch, true);
            if (auto stored = co_await std::move(recording); !stored) co_return Err(std::move(stored).error());
            bare_recorded = true;
        } else if (forgotten) {
            auto flushing = repository->flush(true);
            if (auto flushed = co_await std::move(flushing); !flushed) {
                co_return Err(forwarded(std::move(flushed).error(), "Failed to store the switched branch"));
            }
        }
    }
    if (!options.bare) {
        auto opening = state::State::deserialize_current_and_staged(repository);
        auto opened = co_await std::move(opening);
        if (!opened) {
            co_return Err(forwarded(std::move(opened).error(), "Failed to synchronize state during branch switch"));
        }
        auto loading = state::State::deserialize(repository, decision.target);
        auto target = co_await std::move(loading);
        if (!target) {
            co_return Err(forwarded(std::move(target).error(), "Failed to synchronize state during branch switch"));
        }
        std::shared_ptr<state::State> from = opened.value().current;
        Context from_branch = opened.value().branch;
        bool way_out = false;
        if (!no_write) {
            // A switch stopped part way is settled by going to either revision it moved between:
            // the tree then moves from the other one, whose files it may hold too.
            auto recalling = load_switch_record(repository);
            const std::optional<SwitchRecord> interrupted = co_await std::move(recalling);
            if (interrupted && !interrupted->target.is_zero()) {
                const Hash source = interrupted->source.is_zero() ? from->revision() : interrupted->source;
                const Context source_branch = interrupted->source.is_zero() ? from_branch : interrupted->source_branch;
                if (decision.target == interrupted->target || decision.target == source) {
                    way_out = true;
                    const bool finishing = decision.target == interrupted->target;
                    const Hash other = finishing ? source : interrupted->target;
                    from_branch = finishing ? source_branch : interrupted->branch;
                    if (other != from->revision()) {
                        auto reading = state::State::deserialize(repository, other);
                        auto read = co_await std::move(reading);
                        if (!read) {
                            co_return Err(forwarded(std::move(read).error(), "Failed to synchronize state during branch switch"));
                        }
                        from = read.value();
                    }
                    DRAV_LOG_INFO(kTarget, std::string(finishing ? "Finishing" : "Taking back") +
                                               " the interrupted switch to " + interrupted->target.to_string());
                }
            }
        }
        auto listing = switching::working_directory_changes(repository, from, target.value());
        auto listed = co_await std::move(listing);
        if (!listed) co_return Err(forwarded(std::move(listed).error(), "Failed to synchronize state during branch switch"));
        switching::WorkingDirectoryMove how{force, options.reset, no_write};
        // The way out of an interrupted switch takes what that switch left as its own, and keeps
        // whatever else the user put there since; one that overwrites the user's work takes all
        // of it, and leaves alone what the switch had already put in place.
        auto checking = !way_out         ? switching::check_working_directory(repository, from, listed.value(), how)
                        : !options.reset ? switching::check_leftovers_of_interrupted_move(repository, listed.value())
                                         : switching::check_overwriting_way_out(repository, from, listed.value(), how);
        auto checked = co_await std::move(checking);
        if (!checked) co_return Err(forwarded(std::move(checked).error(), "Failed to synchronize state during branch switch"));
        // Only a move that writes files can leave the tree between two revisions; one refused
        // by its checks needs no record that it is under way, nor does one with nothing to move
        // unless it changes both the branch and the revision (another branch's head of the same
        // tree): those two anchors reach the disk one at a time, and the record lets a kill
        // between them read as the old standing.
        const bool writes = !no_write && !checked.value()->empty();
        const bool both_anchors = !no_write && from->revision() != decision.target && from_branch != facts.id;
        if (writes || both_anchors) {
            *recorded = true;
            auto recording = record_under_way(repository, facts, decision, from->revision(), from_branch, false);
            if (auto stored = co_await std::move(recording); !stored) co_return Err(std::move(stored).error());
        }
        auto moving = switching::move_working_directory(repository, std::move(listed).value(),
                                                        std::move(checked).value(), how);
        auto moved = co_await std::move(moving);
        if (!moved) co_return Err(forwarded(std::move(moved).error(), "Failed to synchronize state during branch switch"));
        // The tree is durable before the anchors name its revision.
        if (writes) {
            auto keeping = fs::make_working_tree_durable(repository);
            auto kept = co_await std::move(keeping);
            if (!kept) co_return Err(forwarded(std::move(kept).error(), "Failed to synchronize state during branch switch"));
        }
        written = std::move(moved.value().written);
        // Local changes kept by a forced move are not at the target: their marks stay.
        if (!force) {
            for (const auto& path : moved.value().changed) settled->insert(std::string(path.as_str()));
        }
    }

    // 11. The records.
    if (!no_write) {
        auto recording = record_switch(repository, facts, decision, force, settled, std::move(search));
        auto recorded = co_await std::move(recording);
        if (!recorded) co_return Err(std::move(recorded).error());
        // The anchors are on disk: the written files now stand for the current state.
        fs::record_written_times(repository, written);
        if (!options.bare || bare_recorded) {
            // The switch has landed: the anchors are durable beside a record marked as landing
            // with them, which readings pass over while the anchors stand, and which the next
            // writing call removes.
            auto clearing = clear_switch_record(repository);
            if (auto cleared = co_await std::move(clearing); !cleared) {
                DRAV_LOG_WARN(kTarget, "The switch to branch " + facts.name +
                                           " is done, but its record could not be removed (the next call removes "
                                           "it): " + cleared.error().message());
            }
        }
        // The switch stands on disk: a failed write of what is left (the cache of file
        // times) does not report it failed. A layer's move is recorded only by that write.
        if (auto layers = layer::list(*repository); layers && layers.value().empty()) call->mark_changes_recorded();
        if (!options.bare) {
            auto layering = layer_branch_switch(decision.target, facts.id, facts.name, repository, options.reset);
            auto layered = co_await std::move(layering);
            if (!layered) co_return Err(std::move(layered).error());
        }
    }

    // 12.
    interface::send_event(interface::Event::make(DRAV_EVENT_BRANCH_SWITCHED, switch_data(facts, decision)));
    co_return decision.latest;
}

}  // namespace

SwitchTask branch_switch(BranchSwitchOptions options, RepositoryRef repository) {
    auto recorded = std::make_shared<bool>(false);
    auto running = switch_steps(std::move(options), repository, recorded);
    auto ran = co_await std::move(running);
    if (ran || !*recorded) co_return ran;
    // A switch that fails once its record is stored leaves that record in force (on disk, or
    // perhaps so when its own flush failed): its error says what status will then say of the
    // working copy, the files the tree holds included (a switch failing as it records its
    // landing has written every file), and how to settle it.
    auto recalling = load_switch_record(repository);
    const std::optional<SwitchRecord> record = co_await std::move(recalling);
    if (!record) co_return ran;
    auto telling = interrupted_switch_report(repository, *record);
    const std::string told = co_await std::move(telling);
    co_return Err(forwarded(std::move(ran).error(), told));
}

}  // namespace drav_revision::repository
