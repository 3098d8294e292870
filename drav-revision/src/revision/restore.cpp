// Restore: the current revision's content made a new revision on top of the branch's server
// head and pushed there. The change from the head to the current revision is applied to a copy
// of the head's state without touching the working directory, the copy takes the current
// revision's file and revision metadata, and it is stored with the head as its parent. Only
// after the server has moved its branch do the working copy and the branch's latest name it.
#include "drav_revision/revision/restore.h"

#include <cstring>

#include "drav_base/log/log.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/branch/records.h"
#include "drav_revision/branch/remote.h"
#include "drav_revision/commit/steps.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/merge/merge_metadata.h"
#include "drav_revision/metadata/metadata.h"
#include "drav_revision/push/head_upload.h"
#include "drav_revision/realize/realize.h"
#include "drav_revision/state/collect_fragments.h"
#include "drav_revision/state/diff/diff.h"
#include "drav_revision/state/fragment_services.h"
#include "drav_revision/state/state.h"
#include "drav_revision/switch/find.h"
#include "drav_storage/write/write_tracker.h"
#include "drav_transport/connection.h"

namespace drav_revision::revision {

namespace rt = drav_base::runtime;
using change::FileAction;
using change::NodeChange;
using drav_base::Address;
using drav_base::Context;
using drav_base::Err;
using drav_base::Hash;
using state::State;
using Out = drav_base::Result<void, RestoreError>;
using StateRef = std::shared_ptr<State>;

namespace {

constexpr const char* kTarget = "drav_revision::revision::restore";

template <class T, class E>
drav_base::Result<T, RestoreError> step(drav_base::Result<T, E>&& result, std::string_view context) {
    return drav_error_set::forward<RestoreError>(std::move(result), context);
}

void send_count(std::uint32_t kind, std::uint64_t count) {
    interface::send_event(interface::Event::make(kind, DravRevisionRestoreCountEventData{count}));
}

// Whether the branch's first-parent history from `head` holds `wanted`; missing history is
// fetched in batches by the walk. Any failure counts as not found.
rt::Task<bool> history_holds(repository::RepositoryRef repository, Hash head, Hash wanted, std::uint64_t wanted_number) {
    DRAV_LOG_DEBUG("drav_revision::find", "Find start revision " + head.to_string());
    auto searching = find::find_revision_from(
        repository, head, std::nullopt, false, [wanted, wanted_number](const State& s, const metadata::Metadata*) {
            if (s.revision() == wanted) return find::Verdict::match;
            if (s.revision_number() < wanted_number) return find::Verdict::abort;
            return find::Verdict::keep_going;
        });
    auto found = co_await std::move(searching);
    const bool matched = found && found.value().state == wanted;
    if (matched) {
        DRAV_LOG_DEBUG("drav_revision::find", "Found matching revision " + wanted.to_string());
    } else {
        DRAV_LOG_DEBUG("drav_revision::find", "Found NO matching revision");
    }
    co_return matched;
}

// Event 167 for one change: the node the change brings in, or for a deletion the one removed.
rt::Task<drav_base::Result<void, RestoreError>> send_change(const repository::RepositoryRef& repository,
                                                            const NodeChange& change, const StateRef& head,
                                                            const StateRef& current) {
    const bool deleted = change.action == FileAction::Delete;
    const StateRef& side = deleted ? head : current;
    const std::uint32_t index = deleted ? change.from.node : change.to.node;
    DravRevisionRestoreFileEventData data{};
    const std::string path(change.path.as_str());
    data.path = interface::string_from(path);
    data.action = static_cast<std::uint32_t>(change.action);
    if (index != node::INVALID) {
        auto reading = side->node(repository, index);
        auto read = step(co_await std::move(reading), "deserializing state node block");
        if (!read) co_return drav_base::Result<void, RestoreError>(Err(std::move(read).error()));
        data.size = read.value().size;
        data.is_file = read.value().is_file() ? 1 : 0;
        data.is_link = read.value().is_link() ? 1 : 0;
        data.is_directory = read.value().is_directory() ? 1 : 0;
    }
    interface::send_event(interface::Event::make(DRAV_EVENT_RESTORE_FILE, data));
    co_return drav_base::Result<void, RestoreError>();
}

struct Pushed {
    Hash revision;
    std::uint64_t number = 0;
};

// Uploads what the server lacks of the new revision and moves the server's branch to it; the
// server's answer names the revision as it recorded it.
rt::Task<drav_base::Result<Pushed, RestoreError>> push_revision(repository::RepositoryRef repository,
                                                                repository::ConnectionRef remote, Context branch,
                                                                std::vector<Address> fragments, Pushed made) {
    using R = drav_base::Result<Pushed, RestoreError>;
    auto pushing = branch::push::upload_and_push_head(
        repository, std::move(remote), branch, made.revision, std::move(fragments),
        {DRAV_EVENT_RESTORE_PUSH_START, DRAV_EVENT_RESTORE_PUSH_PROGRESS, DRAV_EVENT_RESTORE_PUSH_DONE});
    auto answer = co_await std::move(pushing);
    if (!answer) co_return R(Err(drav_error_set::forward_error<RestoreError>(std::move(answer).error(), "pushing restored revision")));
    const auto& result = answer.value();
    if (result.fast_forward_merged) {
        co_return R(Err(RestoreError::internal("Branch was rebased before being pushed " +
                                               result.revision_signature.to_string())));
    }
    if (result.revision_number == 0) {
        co_return R(Err(RestoreError::internal("Branch was moved before being pushed " +
                                               result.revision_signature.to_string())));
    }
    co_return R(Pushed{result.revision_signature, result.revision_number});
}

}  // namespace

rt::Task<Out> restore(repository::RepositoryRef repository, std::optional<std::string> message) {
    auto* working_copy = repository->working_copy();
    if (!working_copy) {
        co_return Out(Err(RestoreError(drav_base::error::InvalidArguments{"repository context has no working-tree path"})));
    }
    const bool force = interface::execution_context()->options().force != 0;
    const bool dry_run = interface::execution_context()->options().realize_flag != 0;

    auto anchoring = anchor::load_current_anchor(*working_copy);
    auto anchored = step(co_await std::move(anchoring), "loading current anchor");
    if (!anchored) co_return Out(Err(std::move(anchored).error()));
    const Hash current_revision = anchored.value().state;
    const Context branch = anchored.value().branch;

    // The head is the server's: a restore needs the server to take the new revision.
    Hash head;
    {
        auto connecting = repository->remote_connection();
        auto connection = co_await std::move(connecting);
        if (connection) {
            auto loading = branch::load_remote(connection.value(), repository->id(), branch);
            auto record = step(co_await std::move(loading), "loading remote head");
            if (!record) co_return Out(Err(std::move(record).error()));
            head = record.value().latest;
        }
    }
    if (head.is_zero()) co_return Out(Err(RestoreError::internal("Invalid head")));
    auto loading_local = branch::load_latest(repository, branch);
    auto local = step(co_await std::move(loading_local), "loading local head");
    if (!local) co_return Out(Err(std::move(local).error()));
    if (local.value() != head && !force) co_return Out(Err(RestoreError::internal("Branch behind latest revision")));

    auto loading_current = State::deserialize(repository, current_revision);
    auto current = step(co_await std::move(loading_current), "deserializing current state");
    if (!current) co_return Out(Err(std::move(current).error()));
    DRAV_LOG_DEBUG(kTarget, "Restoring " + current_revision.to_string());
    if (!force) {
        auto searching = history_holds(repository, head, current_revision, current.value()->revision_number());
        if (!co_await std::move(searching)) co_return Out(Err(RestoreError::internal("Branch divergent from remote")));
    }
    auto loading_head = State::deserialize(repository, head);
    auto head_state = step(co_await std::move(loading_head), "deserializing head state");
    if (!head_state) co_return Out(Err(std::move(head_state).error()));

    auto diffing = state::diff_collect(repository, head_state.value(), repository, current.value(), std::nullopt, 2);
    auto diffed = step(co_await std::move(diffing), "diffing states");
    if (!diffed) co_return Out(Err(std::move(diffed).error()));
    std::vector<NodeChange> changes = std::move(diffed).value();
    DRAV_LOG_DEBUG(kTarget, "Found " + std::to_string(changes.size()) + " change(s) to make on current head " +
                                head.to_string());
    change::sort_by_path(changes);
    const std::uint64_t count = changes.size();
    send_count(DRAV_EVENT_RESTORE_CHANGES, count);
    for (const NodeChange& change : changes) {
        auto sending = send_change(repository, change, head_state.value(), current.value());
        if (auto sent = co_await std::move(sending); !sent) co_return sent;
    }
    send_count(DRAV_EVENT_RESTORE_FILES_DONE, count);
    if (dry_run) co_return Out();

    // The new revision's files are stored from the working tree (the commit step reads every
    // staged file from disk), so each carried path must hold exactly the restored content: an
    // unstaged edit there would otherwise be pushed as part of the "restored" revision and
    // silently count as committed. Such a restore is refused before anything is written.
    {
        // Seen from the working tree, each change leads away from the current revision, which
        // is what the disk must still hold at that path.
        std::vector<NodeChange> away = changes;
        for (NodeChange& change : away) change.reverse();
        auto operation = fs::begin_working_copy_operation(repository);
        auto verifying = fs::verify_filesystem_for_changes(std::make_shared<const std::vector<NodeChange>>(std::move(away)),
                                                           repository, operation, current.value(),
                                                           std::make_shared<fs::SyncOptions>());
        auto verified = step(co_await std::move(verifying), "verifying working directory");
        if (!verified) co_return Out(Err(std::move(verified).error()));
    }

    auto copying = State::deserialize(repository, head);
    auto staged_loaded = step(co_await std::move(copying), "deserializing head state for staging");
    if (!staged_loaded) co_return Out(Err(std::move(staged_loaded).error()));
    const StateRef staged = staged_loaded.value();
    send_count(DRAV_EVENT_RESTORE_STAGED, count);
    {
        // State only: the working directory already holds the restored content, and whatever
        // the user changed in it since stays there, unstaged.
        auto operation = fs::begin_working_copy_operation(repository);
        auto realizing = fs::realize_changes(staged, repository, operation,
                                             std::make_shared<const std::vector<NodeChange>>(changes),
                                             std::make_shared<fs::SyncProgress>(), true, false);
        auto realized = step(co_await std::move(realizing), "realizing changes on state");
        if (!realized) co_return Out(Err(std::move(realized).error()));
    }
    DRAV_LOG_DEBUG(kTarget, "Realized changes on state");
    send_count(DRAV_EVENT_RESTORE_APPLIED, count);
    auto merging = merge::merge_metadata(repository, changes, current.value(), staged);
    auto merged = step(co_await std::move(merging), "merging metadata on state");
    if (!merged) co_return Out(Err(std::move(merged).error()));
    DRAV_LOG_DEBUG(kTarget, "Merged metadata on state");

    if (staged->metadata_hash().is_zero()) co_return Out(Err(RestoreError::internal("Failed to deserialize metadata")));
    auto reading_metadata = metadata::Metadata::deserialize(repository, staged->metadata_hash());
    auto original = step(co_await std::move(reading_metadata), "deserializing original metadata");
    if (!original) co_return Out(Err(std::move(original).error()));
    auto reading_message = step(original.value().get_string("message"), "reading commit message from metadata");
    if (!reading_message) co_return Out(Err(std::move(reading_message).error()));
    std::string text = message ? *message : std::string(reading_message.value());

    auto preparing = commit::prepare_commit_metadata(std::move(text), {}, {}, {}, repository, original.value(), branch);
    auto prepared = step(co_await std::move(preparing), "preparing commit metadata");
    if (!prepared) co_return Out(Err(std::move(prepared).error()));
    metadata::Metadata revision_metadata = *prepared.value();
    revision_metadata.set_hash("restored-from", current_revision);

    auto root = repository->require_path();
    if (!root) co_return Out(Err(RestoreError(drav_base::error::InvalidArguments{root.error()})));
    {
        auto tracker = std::make_shared<drav_storage::WriteTracker>();
        std::optional<drav_base::Result<void, RestoreError>> filed;
        {
            auto filing = commit::commit_files_and_rehash(std::nullopt, repository, staged, root.value(), tracker);
            auto outcome = co_await std::move(filing);
            if (outcome) {
                filed.emplace();
            } else {
                auto failed = step(std::move(outcome), "rehashing state");
                filed.emplace(Err(std::move(failed).error()));
            }
        }
        // Every background write ends before the revision can be named by anything.
        auto waiting = drav_storage::WriteTracker::await_all(std::move(tracker));
        auto waited = co_await std::move(waiting);
        // A failed background write is the cause of what the rehash met after it (a read of
        // content it did not store finds nothing).
        if (!waited.ok()) {
            co_return Out(Err(drav_error_set::forward_error<RestoreError>(std::move(waited).error(),
                                                                          "draining rehash tracker")));
        }
        if (!*filed) co_return std::move(*filed);
    }
    DRAV_LOG_DEBUG(kTarget, "Rehashed state");
    staged->reset_merge_conflict_flags();
    staged->set_parent_other(Hash());
    staged->set_parent_self(head);

    auto writing_metadata = revision_metadata.serialize(repository);
    auto metadata_written = step(co_await std::move(writing_metadata), "serializing metadata");
    if (!metadata_written) co_return Out(Err(std::move(metadata_written).error()));
    staged->set_metadata_hash(metadata_written.value());
    auto weaving = commit::weave_history(repository, staged);
    auto woven = step(co_await std::move(weaving), "weaving history");
    if (!woven) co_return Out(Err(std::move(woven).error()));
    auto storing = staged->serialize(repository);
    auto stored = step(co_await std::move(storing), "serializing new state");
    if (!stored) co_return Out(Err(std::move(stored).error()));
    Pushed made{stored.value(), staged->revision_number()};
    auto flushing = repository->flush(true);
    auto flushed = step(co_await std::move(flushing), "serializing new state");
    if (!flushed) co_return Out(Err(std::move(flushed).error()));
    DRAV_LOG_DEBUG(kTarget, "Calculating new fragments from " + head.to_string() + " to " + made.revision.to_string());

    // The services outlive the collection, which holds them by reference.
    const auto services = state::repository_fragment_services();
    auto collecting = state::collect_new_fragments(repository, head_state.value(), staged, false, services);
    auto collected = step(co_await std::move(collecting), "collecting new fragments");
    if (!collected) co_return Out(Err(std::move(collected).error()));

    bool pushed = false;
    auto connecting = repository->remote_connection();
    if (auto connection = co_await std::move(connecting)) {
        auto pushing = push_revision(repository, connection.value(), branch, std::move(collected).value(), made);
        auto answer = co_await std::move(pushing);
        if (!answer) co_return Out(Err(std::move(answer).error()));
        made = answer.value();
        pushed = true;
    }

    auto moving = anchor::store_current_anchor(*working_copy, made.revision);
    auto moved = step(co_await std::move(moving), "storing current revision anchor");
    if (!moved) co_return Out(Err(std::move(moved).error()));
    auto clearing = anchor::store_staged_anchor(*working_copy, Hash());
    (void)co_await std::move(clearing);
    auto recording = branch::store_latest(repository, branch, made.revision, pushed);
    auto recorded = step(co_await std::move(recording), "storing branch head");
    if (!recorded) co_return Out(Err(std::move(recorded).error()));
    if (pushed) co_await branch::store_last_sync(repository, branch, made.revision);

    DravRevisionRestoreEventData done{};
    std::memcpy(done.revision, made.revision.bytes.data(), 32);
    done.revision_number = made.number;
    interface::send_event(interface::Event::make(DRAV_EVENT_RESTORE, done));
    co_return Out();
}

}  // namespace drav_revision::revision
