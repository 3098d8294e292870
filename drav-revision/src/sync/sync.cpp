// Workspace sync: choosing the target, writing it into the working directory, and recording it.
//
// Nothing is rolled back: a sync stopped after the working directory reached the target leaves
// the anchors at the old revision, and the next sync starts again from them; files already at
// the target are found equal and left alone. A sync that writes the tree records itself,
// durably, before its first write, and removes the record once the anchors name the target:
// while the record stands, status tells the files it wrote from the user's edits, a stage and a
// commit are refused, and the next sync goes to the same target to finish it.
#include "drav_revision/layer/operations.h"
#include "drav_revision/sync/sync.h"

#include <cstring>

#include "drav_base/log/log.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/branch/metadata.h"
#include "drav_revision/branch/records.h"
#include "drav_revision/branch/remote.h"
#include "drav_revision/file/dirty.h"
#include "drav_revision/history/branch_point.h"
#include "drav_revision/instance/instances.h"
#include "drav_revision/interface/event.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/merge/merge.h"
#include "drav_revision/realize/filesystem_provider.h"
#include "drav_revision/repository/events.h"
#include "drav_revision/repository/metadata.h"
#include "drav_revision/revision/resolve.h"
#include "drav_revision/state/delta.h"
#include "drav_revision/state/state.h"
#include "drav_revision/switch/find.h"
#include "drav_revision/switch/switch_record.h"
#include "drav_transport/connection.h"

template <>
struct drav_revision::interface::RecordFields<DravRevisionSyncStartEventData> {
    static constexpr std::string_view name = "DravRevisionSyncStartEventData";
    static constexpr auto fields =
        std::make_tuple(field("remote_url", &DravRevisionSyncStartEventData::remote_url),
                        field("branch_name", &DravRevisionSyncStartEventData::branch_name));
};

namespace drav_revision::revision::sync {

namespace rt = drav_base::runtime;
using drav_base::Context;
using drav_base::Err;
using drav_base::Hash;
using drav_base::Result;
using repository::RepositoryRef;
using state::State;

namespace {

constexpr const char* kTarget = "drav_revision::revision::sync";
using Out = fs::SyncResult<void>;
namespace kinds = drav_base::error;

template <class E>
SyncError fwd(E&& error, std::string_view text, std::source_location where = std::source_location::current()) {
    return drav_error_set::forward_error<SyncError>(std::forward<E>(error),
                                                    drav_error_set::Location::at(where, std::string(text)));
}
template <class E>
SyncError wrap(E&& error, std::string text, std::source_location where = std::source_location::current()) {
    return SyncError::internal_with_context(std::forward<E>(error), std::move(text), where);
}

enum class Location { Local, Remote };
std::string_view location_text(Location l) { return l == Location::Local ? "local" : "remote"; }

fs::SyncTask<std::shared_ptr<State>> load_state(RepositoryRef repository, Hash hash) {
    using R = fs::SyncResult<std::shared_ptr<State>>;
    auto loading = State::deserialize(repository, hash);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return R(Err(fwd(std::move(loaded).error(), "Failed to deserialize state " + hash.to_string())));
    co_return R(std::move(loaded).value());
}

// Whether the server's history from `start` already holds `current`: reached through first
// parents, or merged in as another parent, before the revision numbers drop below it.
rt::Task<bool> remote_contains(RepositoryRef repository, Hash start, Hash current, std::uint64_t current_number) {
    auto searching = find::find_revision_from(
        repository, start, std::nullopt, false, [current, current_number](const State& s, const metadata::Metadata*) {
            if (s.revision() == current || s.parent_other() == current) return find::Verdict::match;
            if (s.revision_number() < current_number) return find::Verdict::abort;
            return find::Verdict::keep_going;
        });
    auto found = co_await std::move(searching);
    co_return found && found.value().state != Hash();
}

void send_synced(const Context& branch, const Hash& revision, std::uint64_t number, bool merge, bool conflict) {
    DravRevisionSyncedEventData data{};
    std::memcpy(data.branch, branch.bytes.data(), 16);
    std::memcpy(data.revision, revision.bytes.data(), 32);
    data.revision_number = number;
    data.merge = merge ? 1 : 0;
    data.conflict = conflict ? 1 : 0;
    interface::send_event(interface::Event::make(DRAV_EVENT_REVISION_SYNCED, data));
}

}  // namespace

fs::SyncTask<void> sync(SyncOptions options, RepositoryRef repository) {
    auto* wc = repository->working_copy();
    if (!wc) co_return Out(Err(SyncError(kinds::InvalidArguments{"repository context has no working-tree path"})));
    auto call = interface::execution_context();
    const bool force = call->options().force != 0;

    auto loading_anchor = anchor::load_current_anchor(*wc);
    auto current_anchor = co_await std::move(loading_anchor);
    if (!current_anchor) {
        co_return Out(Err(fwd(std::move(current_anchor).error(), "Failed to deserialize current revision anchor")));
    }
    const Hash current_revision = current_anchor.value().state;
    Context branch = current_anchor.value().branch;
    if (branch.is_zero()) {
        auto reading_hash = repository::metadata_hash(repository);
        auto hash = co_await std::move(reading_hash);
        if (!hash) co_return Out(Err(wrap(std::move(hash).error(), "Failed to load repository metadata")));
        auto reading = repository::metadata(repository, hash.value());
        auto record = co_await std::move(reading);
        if (!record) co_return Out(Err(wrap(std::move(record).error(), "Failed to load repository metadata")));
        branch = record.value().default_branch;
        DRAV_LOG_DEBUG(kTarget, "Currently not on a branch, default to " + record.value().default_branch_name + " " +
                                    branch.to_string());
    }
    DRAV_LOG_DEBUG(kTarget, "Current revision is " + current_revision.to_string() + " on branch " + branch.to_string());
    Location location = Location::Local;

    if (!force && !options.reset) {
        auto loading_staged = anchor::load_staged_revision(*wc);
        auto staged = co_await std::move(loading_staged);
        if (staged && staged.value() && !staged.value()->is_zero()) {
            auto loading = State::deserialize(repository, *staged.value());
            auto staged_state = co_await std::move(loading);
            if (!staged_state) co_return Out(Err(fwd(std::move(staged_state).error(), "Failed to deserialize staged state")));
            auto checking = staged_state.value()->node_has_staged_children(repository, 0);
            auto has = co_await std::move(checking);
            if (!has) co_return Out(Err(fwd(std::move(has).error(), "Failed to check staged nodes")));
            if (has.value()) co_return Out(Err(SyncError(kinds::InvalidArguments{"Unable to sync when there is a staged state"})));
        }
    }

    auto loading_latest = branch::load_latest(repository, branch);
    auto latest = co_await std::move(loading_latest);
    const Hash local_latest = latest ? latest.value() : Hash();
    Hash remote_latest;
    auto asking = branch::load_latest_divergent(repository, branch);
    auto divergent_answer = co_await std::move(asking);
    bool divergent = divergent_answer && divergent_answer.value();

    Hash target;
    if (options.revision) {
        auto resolving = revision::resolve_for_call(repository, *options.revision);
        auto resolved = co_await std::move(resolving);
        if (!resolved) co_return Out(Err(fwd(std::move(resolved).error(), "Failed to find revision")));
        target = resolved.value();
        DRAV_LOG_DEBUG(kTarget, "Sync resolved revision target is " + target.to_string());
    } else {
        DRAV_LOG_DEBUG(kTarget, "Local latest revision is " + local_latest.to_string());
        auto connecting = repository->remote_connection();
        if (auto connection = co_await std::move(connecting); connection) {
            auto loading = branch::load_remote(connection.value(), repository->id(), branch);
            auto loaded = co_await std::move(loading);
            if (loaded) {
                remote_latest = loaded.value().latest;
            } else if (loaded.error().get<kinds::Disconnected>()) {
                // The server could not be asked (the connection was lost and did not come back):
                // going to the local head instead would tell the caller it is up to date.
                co_return Out(Err(fwd(std::move(loaded).error(), "Failed to load the remote latest revision")));
            }
            DRAV_LOG_DEBUG(kTarget, "Remote latest revision is " + remote_latest.to_string());
        }
        if (!divergent && !remote_latest.is_zero()) {
            DRAV_LOG_DEBUG(kTarget, "Local latest is synchronized with remote, pick remote latest as target");
            target = remote_latest;
            location = Location::Remote;
        } else if (remote_latest.is_zero() && local_latest.is_zero()) {
            DRAV_LOG_ERROR("drav_revision::error", "No remote configured");
            co_return Out(Err(SyncError(kinds::NoRemote{})));
        } else if (remote_latest.is_zero()) {
            target = local_latest;
        } else if (local_latest.is_zero()) {
            target = remote_latest;
            location = Location::Remote;
        } else {
            auto searching = history::find_branch_point(repository, remote_latest, local_latest);
            auto point = co_await std::move(searching);
            if (!point) {
                co_return Out(Err(fwd(std::move(point).error(), "Unable to resolve history between local and remote branch")));
            }
            const bool remote_ahead = !point.value().a_only.empty();
            const bool local_ahead = !point.value().b_only.empty();
            if (!local_ahead && !remote_ahead) {
                DRAV_LOG_DEBUG(kTarget, "Current revision is at local latest, nothing to sync");
                target = local_latest;
            } else if (!local_ahead) {
                DRAV_LOG_DEBUG(kTarget, "Remote branch is ahead of local and convergent, pick remote latest as target");
                target = remote_latest;
                location = Location::Remote;
            } else if (!remote_ahead && force) {
                DRAV_LOG_DEBUG(kTarget, "Local branch ahead of remote and convergent, but pick remote latest as force flag is set");
                divergent = false;
                target = remote_latest;
                location = Location::Remote;
            } else if (!remote_ahead) {
                DRAV_LOG_DEBUG(kTarget, "Local branch ahead of remote and convergent, pick local latest as target");
                divergent = false;
                target = local_latest;
            } else if (force) {
                DRAV_LOG_DEBUG(kTarget, "Local and remote branch has diverged, pick remote latest as force flag is set");
                target = remote_latest;
                location = Location::Remote;
            } else if (current_revision != local_latest) {
                DRAV_LOG_DEBUG(kTarget, "Local and remote branch has diverged, pick local latest as target as it is ahead of current revision");
                target = local_latest;
            } else {
                DRAV_LOG_DEBUG(kTarget, "Local and remote branch has diverged, pick remote latest as target as current revision is local latest");
                target = remote_latest;
                location = Location::Remote;
            }
        }
    }

    // A sync stopped while it wrote the tree is finished by going to its target, wherever the
    // branch has moved since: the files it wrote are that revision's, not the user's. Any other
    // unfinished call's record refuses the sync, with the way to finish that call.
    {
        auto recalling = repository::load_switch_record(repository);
        if (const auto unfinished = co_await std::move(recalling);
            unfinished && unfinished->call == repository::RecordedCall::Sync && !options.revision &&
            unfinished->branch == branch && !unfinished->target.is_zero()) {
            DRAV_LOG_INFO(kTarget, "Finishing the interrupted sync to " + unfinished->target.to_string());
            target = unfinished->target;
            location = target == remote_latest ? Location::Remote : Location::Local;
        }
        auto refusing = repository::unfinished_other_than(repository, repository::RecordedCall::Sync, target);
        if (const auto refused = co_await std::move(refusing)) {
            co_return Out(Err(SyncError(kinds::InvalidArguments{*refused})));
        }
    }

    auto loading_current = load_state(repository, current_revision);
    auto current_state = co_await std::move(loading_current);
    if (!current_state) co_return Out(Err(std::move(current_state).error()));

    std::string remote_url;
    if (auto connected = repository->connected()) remote_url = connected->remote.as_str();
    std::string branch_name;
    bool target_is_latest = false;
    if (!branch.is_zero()) {
        auto reading = branch::metadata_of(repository, branch);
        auto record = co_await std::move(reading);
        if (!record) {
            DRAV_LOG_DEBUG(kTarget, "Failed to load branch metadata: " + record.error().message());
            branch_name = branch.to_string();
        } else {
            if (auto name = branch::name(record.value())) branch_name = name.value();
            target_is_latest = target == local_latest || target == remote_latest;
        }
    }

    auto loading_target = load_state(repository, target);
    auto target_state = co_await std::move(loading_target);
    if (!target_state) co_return Out(Err(std::move(target_state).error()));
    DRAV_LOG_DEBUG(kTarget, "Target revision is " + std::to_string(target_state.value()->revision_number()) + " -> " +
                                target.to_string() + " (from " + std::string(location_text(location)) + ")");
    {
        DravRevisionSyncStartEventData data{};
        data.remote_url = interface::string_from(remote_url);
        std::memcpy(data.repository, repository->id().bytes.data(), 16);
        std::memcpy(data.branch, branch.bytes.data(), 16);
        data.branch_name = interface::string_from(branch_name);
        std::memcpy(data.current_revision, current_revision.bytes.data(), 32);
        data.current_revision_number = current_state.value()->revision_number();
        std::memcpy(data.target_revision, target.bytes.data(), 32);
        data.target_revision_number = target_state.value()->revision_number();
        data.target_is_latest = target_is_latest ? 1 : 0;
        data.target_is_local = location == Location::Local ? 1 : 0;
        interface::send_event(interface::Event::make(DRAV_EVENT_REVISION_SYNC_START, data));
    }
    if (target_state.value()->revision() == current_revision && !force && !options.reset) co_return Out();

    if (!current_revision.is_zero() && !force && location == Location::Remote && divergent) {
        auto searching = remote_contains(repository, target, current_revision, current_state.value()->revision_number());
        if (!co_await std::move(searching)) {
            DRAV_LOG_INFO(kTarget, "Remote and local branch have diverged, performing merge");
            // The branch is merged into itself: its server head comes in as the other side,
            // and a merge without conflicts is committed at once. The merge sets the anchors.
            auto merging = merge::merge_start(repository, current_anchor.value().branch, merge::MergeStartOptions{});
            auto merged = co_await std::move(merging);
            if (!merged) {
                co_return Out(Err(wrap(std::move(merged).error(),
                                       "Synchronizing with local changes failed to merge with remote revision")));
            }
            auto loading_merged = load_state(repository, merged.value());
            auto merged_state = co_await std::move(loading_merged);
            if (!merged_state) co_return Out(Err(std::move(merged_state).error()));
            send_synced(branch, merged.value(), merged_state.value()->revision_number(),
                        merged_state.value()->is_merge_or_cherry_pick_or_revert(), merged_state.value()->is_conflict());
            co_return Out();
        }
    }

    // The target's content is fetched in the background while the working directory is written.
    auto fetcher = rt::spawn(rt::ObservedTask<state::StateResult<void>>(target_state.value()->cache_fragments(repository)));
    fs::SyncOptions realize;
    realize.root_paths = options.root_files;
    realize.dependency_tags = options.dependency_tags;
    realize.dependency_depth_limit = options.dependency_depth_limit;
    realize.recursive_dependencies = options.dependency_recursive;
    realize.keep_local_changes = options.forward_changes;
    const auto recorded = std::make_shared<bool>(false);
    realize.before_writes = repository::record_before_writes(repository, repository::RecordedCall::Sync, branch,
                                                             branch_name, current_revision, target, recorded);
    auto operation = fs::begin_working_copy_operation(repository);
    auto realizing = fs::realize_state(repository, operation, current_state.value(), target_state.value(), realize);
    auto realized = co_await std::move(realizing);
    try {
        (void)co_await fetcher;
    } catch (...) {
        // The background fetch only warms the store; its end, whatever it is, changes nothing.
    }
    if (!realized && *recorded) {
        // The record stands: the error says what status will say of the tree, and the way on.
        auto recalling = repository::load_switch_record(repository);
        if (const auto unfinished = co_await std::move(recalling)) {
            auto telling = repository::interrupted_switch_report(repository, *unfinished);
            const std::string told = co_await std::move(telling);
            co_return Out(Err(fwd(std::move(realized).error(), told)));
        }
    }
    if (!realized) co_return realized;
    auto layering = layer::sync_all(repository, target_state.value(), branch);
    if (auto layered = co_await std::move(layering); !layered) {
        co_return Out(Err(fwd(std::move(layered).error(), "Failed to synchronize layers")));
    }

    // A target from the remote becomes the branch's latest, on the disk before the anchors name
    // it: the store's buckets reach the disk one at a time, and an anchor landed without the
    // branch's record would stand on a revision the branch's history lacks, which a sync made
    // again takes for up to date. Cut between the two, the anchors still name where the sync came
    // from, its record stands, and the next sync finishes it.
    if (location == Location::Remote) {
        auto storing = branch::store_latest(repository, branch, target, true);
        if (auto stored = co_await std::move(storing); !stored) {
            co_return Out(Err(wrap(std::move(stored).error(), "Failed to store revision as current branch latest")));
        }
        co_await branch::store_last_sync(repository, branch, target);
        auto flushing = repository->flush(true);
        if (auto flushed = co_await std::move(flushing); !flushed) {
            co_return Out(Err(fwd(std::move(flushed).error(), "Failed to flush stores to disk")));
        }
    }

    Context target_branch = branch;
    {
        auto reading = find::load_revision_metadata(repository, target_state.value()->metadata_hash());
        auto read = co_await std::move(reading);
        if (read) {
            if (auto named = read.value().get_branch(); named && !named.value().is_zero()) target_branch = named.value();
        }
    }
    if (target_branch != branch) {
        bool starts_here = false;
        auto reading = branch::metadata_of(repository, target_branch);
        if (auto record = co_await std::move(reading); record) {
            const branch::Stack stack = branch::stack(record.value());
            starts_here = !stack.empty() && stack.front().branch_point == target;
        }
        if (!starts_here) {
            co_await instance::warn_branch_multiple_instance(*wc, target_branch, [](const instance::BranchMultipleInstance& w) {
                interface::send_event(repository::branch_multiple_instance_event(w));
            });
            auto storing = anchor::store_current_anchor_branch(*wc, target_branch);
            if (auto stored = co_await std::move(storing); !stored) {
                co_return Out(Err(fwd(std::move(stored).error(), "Failed to serialize current revision anchor")));
            }
        }
    }
    auto anchoring = anchor::store_current_anchor(*wc, target);
    if (auto anchored = co_await std::move(anchoring); !anchored) {
        co_return Out(Err(fwd(std::move(anchored).error(), "Failed to serialize current revision anchor")));
    }
    {
        const state::StagedRebaseServices services = file::dirty::staged_rebase_services();
        auto rebasing = state::rebase_staged_anchor(repository, target, services);
        if (auto rebased = co_await std::move(rebasing); !rebased) {
            co_return Out(Err(fwd(std::move(rebased).error(), "Failed to rebase staged anchor")));
        }
    }
    // The anchors reach the disk before the sync reports its end.
    auto flushing = repository->flush(true);
    if (auto flushed = co_await std::move(flushing); !flushed) {
        co_return Out(Err(fwd(std::move(flushed).error(), "Failed to flush stores to disk")));
    }
    {
        // This sync's record, or that of the sync it finished (which may have found nothing left
        // to write). Left in place, a record is out of force while the anchor names its target,
        // and the next writing opening removes it.
        auto clearing = repository::clear_switch_record(repository);
        if (auto cleared = co_await std::move(clearing); !cleared) {
            DRAV_LOG_WARN(kTarget, "The sync is done, but its record could not be removed: " + cleared.error().message());
        }
    }
    send_synced(branch, target, target_state.value()->revision_number(), false, false);
    co_return Out();
}

}  // namespace drav_revision::revision::sync
