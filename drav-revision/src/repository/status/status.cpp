// The status run: the revision record, then the count, the staged and working-tree change
// reports and their summary, then the write-back of what the scan marked.
#include "drav_revision/repository/status.h"

#include <chrono>
#include <cstdio>

#include "drav_base/log/log.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/layer/config.h"
#include "drav_revision/layer/operations.h"
#include "drav_revision/state/state.h"
#include "drav_storage/local/mutable_read_ahead.h"
#include "drav_revision/merge/linked.h"
#include "drav_revision/merge/realization_record.h"
#include "drav_revision/switch/switch_record.h"
#include "status_phases.h"

namespace drav_revision::repository::status {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;
using util::path::RelativePath;

namespace {

constexpr const char* kTarget = "drav_revision::repository::status";

void copy_bytes(std::uint8_t* out, const Hash& hash) { std::copy(hash.bytes.begin(), hash.bytes.end(), out); }
void copy_bytes(std::uint8_t* out, const drav_base::Context& id) { std::copy(id.bytes.begin(), id.bytes.end(), out); }

std::string record_debug(const DravRepositoryStatusRevisionEventData& r) {
    auto hex = [](const std::uint8_t* bytes, std::size_t n) {
        std::string out;
        char two[3];
        for (std::size_t i = 0; i < n; ++i) {
            std::snprintf(two, sizeof two, "%02x", bytes[i]);
            out += two;
        }
        return out;
    };
    auto flag = [](std::uint8_t v) { return v ? "true" : "false"; };
    return std::string("DravRepositoryStatusRevisionEventData { repository: ") + hex(r.repository, 16) +
           ", branch: " + hex(r.branch, 16) + ", branch_name: \"" +
           std::string(interface::string_view(r.branch_name)) + "\", revision: " + hex(r.revision, 32) +
           ", revision_number: " + std::to_string(r.revision_number) + ", revision_staged: " +
           hex(r.revision_staged, 32) + ", revision_merged: " + hex(r.revision_merged, 32) +
           ", revision_merged_parent_branch: " + hex(r.revision_merged_parent_branch, 32) +
           ", revision_local: " + hex(r.revision_local, 32) +
           ", revision_local_number: " + std::to_string(r.revision_local_number) +
           ", revision_remote: " + hex(r.revision_remote, 32) +
           ", revision_remote_number: " + std::to_string(r.revision_remote_number) +
           ", is_local_ahead: " + flag(r.is_local_ahead) + ", is_remote_ahead: " + flag(r.is_remote_ahead) +
           ", remote_available: " + flag(r.remote_available) + ", remote_authorized: " + flag(r.remote_authorized) +
           ", remote_branch_exist: " + flag(r.remote_branch_exist) + " }";
}

}  // namespace

StatusTask<void> status(std::shared_ptr<RepositoryContext> repository, std::optional<std::vector<RelativePath>> paths,
                        StatusFlags flags) {
    using Out = StatusResult<void>;
    instance::WorkingCopy* wc = repository->working_copy();
    if (!wc) co_return Out(Err(StatusError(kinds::InvalidArguments{"repository context has no working-tree path"})));

    // A scan of the whole tree looks up the record of every file it finds. The read-ahead ends
    // with this body, while the repository still holds the store.
    drav_storage::local::MutableReadAhead read_ahead;
    if (flags.scan && (!paths || paths->empty())) {
        if (const auto& store = repository->mutable_store()) read_ahead = drav_storage::local::MutableReadAhead(*store);
    }

    // 1. Drop the staged state.
    if (flags.reset) {
        auto dropping = anchor::store_staged_anchor(*wc, Hash());
        auto dropped = co_await std::move(dropping);
        if (!dropped) co_return Out(Err(drav_error_set::forward_error<StatusError>(std::move(dropped).error(), "dropping staged anchor for status reset")));
    }

    // 2. The current and staged states.
    auto loading = state::State::deserialize_current_and_staged(repository);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Out(Err(drav_error_set::forward_error<StatusError>(std::move(loaded).error(), "deserializing current and staged state")));
    state::CurrentAndStaged states = std::move(loaded).value();
    // A switch writes its anchors and the staged state it carries over one store bucket at a
    // time: one stopped between them leaves the staged state made on one side of the switch
    // beside the other side's revision, and its changes against that revision are not the
    // user's. Until a switch settles the tree (and carries the staged state's marks over to
    // where it ends), the tree is reported against the revision alone, and the staged state is
    // left as it is for that switch.
    auto recalling = load_switch_record(repository);
    const std::optional<SwitchRecord> interrupted_switch = co_await std::move(recalling);
    bool other_sides_staged = false;
    if (interrupted_switch && states.staged && !interrupted_switch->source.is_zero()) {
        const Hash standing = states.current->revision(), made_on = states.staged->parent_self();
        other_sides_staged = (standing == interrupted_switch->target && made_on == interrupted_switch->source) ||
                             (standing == interrupted_switch->source && made_on == interrupted_switch->target);
        if (other_sides_staged) {
            DRAV_LOG_INFO(kTarget, "The staged state " + states.staged->revision().to_string() + " was made on " +
                                       made_on.to_string() + ", the other side of the interrupted switch: not reported");
            states.staged = nullptr;
        }
    }
    // Whether the working copy has a staged state of its own; without one the staged state is
    // the current state object itself.
    const bool own_staged = states.staged != nullptr;
    std::shared_ptr<state::State> current = states.current;
    std::shared_ptr<state::State> staged = own_staged ? states.staged : states.current;
    DRAV_LOG_DEBUG(kTarget, "Repository status, current signature " + current->revision().to_string() +
                                ", staged signature " + staged->revision().to_string());

    // 4-6. The layers: their states, a staged one among them, and where each shows its source
    // directory. Layers that cannot be listed count as none; a listed layer whose states cannot
    // be read ends the run.
    bool layer_staged = false;
    StatusLayers layers;
    auto layer_mounts = std::make_shared<std::vector<state::ScanLayer>>();
    if (auto listed = layer::list(*repository)) {
        for (const layer::Layer& entry : listed.value()) {
            auto layer_loading = layer::deserialize_current_and_staged(entry, repository);
            auto layer_loaded = co_await std::move(layer_loading);
            if (!layer_loaded) {
                co_return Out(Err(drav_error_set::forward_error<StatusError>(std::move(layer_loaded).error(),
                                                                             "deserializing layer state")));
            }
            if (!entry.staged.is_zero() && entry.staged != entry.current) layer_staged = true;
            const layer::LayerStates& states = layer_loaded.value();
            auto mount = RelativePath::new_from_initial_path(entry.target_path);
            layers.push_back(StatusLayer{mount ? std::move(mount).value() : RelativePath(), entry.source_path,
                                         states.context, states.current, states.staged});
            auto finding = states.staged->find_node_link(states.context, entry.source_path);
            auto found = co_await std::move(finding);
            if (!found) {
                DRAV_LOG_DEBUG(kTarget, "Skipping layer mount " + entry.target_path + " \u2014 source path " +
                                            entry.source_path + " not found in layer state");
                continue;
            }
            layer_mounts->push_back(state::ScanLayer{entry.target_path, states.context, states.staged, found.value().node});
        }
    }
    const state::ScanLayers mounts = layer_mounts;
    // Something is staged when the working copy or one of its layers has it.
    const bool has_staged = own_staged || layer_staged;

    // 7-13. The branch and its remote counterpart.
    auto standing = branch_standing(repository, states.branch, current, flags.sync_point);
    auto stood = co_await std::move(standing);
    if (!stood) co_return Out(Err(std::move(stood).error()));
    const BranchStanding& branch = stood.value();

    // 14. The revision record.
    DravRepositoryStatusRevisionEventData record{};
    copy_bytes(record.repository, repository->id());
    copy_bytes(record.branch, branch.branch);
    record.branch_name = interface::string_from(branch.name);
    copy_bytes(record.revision, current->revision());
    record.revision_number = current->revision_number();
    copy_bytes(record.revision_staged, has_staged ? staged->revision() : Hash());
    copy_bytes(record.revision_merged, staged->parent_other());
    copy_bytes(record.revision_merged_parent_branch, branch.merged_from_parent);
    copy_bytes(record.revision_local, branch.local);
    record.revision_local_number = branch.local_number;
    copy_bytes(record.revision_remote, branch.remote);
    record.revision_remote_number = branch.remote_number;
    record.is_local_ahead = branch.local_ahead ? 1 : 0;
    record.is_remote_ahead = branch.remote_ahead ? 1 : 0;
    // Asked again: the connection may have settled while the branch was read.
    {
        auto connecting = repository->remote_connection();
        auto connection = co_await std::move(connecting);
        record.remote_available = connection ? 1 : 0;
    }
    record.remote_authorized = branch.remote_authorized ? 1 : 0;
    record.remote_branch_exist = branch.remote_branch_exist ? 1 : 0;
    DRAV_LOG_DEBUG(kTarget, "Repository status: " + record_debug(record));
    interface::send_event(interface::Event::make(DRAV_EVENT_STATUS_REVISION, record));
    // A switch stopped part way may have left files of both revisions in the tree: the caller
    // is told in a record of its own, so that the changes a scan finds are not taken for local
    // edits, and in a warning that says what the tree holds.
    if (const auto& interrupted = interrupted_switch) {
        DravRepositoryStatusSwitchEventData unfinished{};
        copy_bytes(unfinished.branch, interrupted->branch);
        unfinished.branch_name = interface::string_from(interrupted->branch_name);
        copy_bytes(unfinished.target, interrupted->target);
        interface::send_event(interface::Event::make(DRAV_EVENT_STATUS_SWITCH_INTERRUPTED, unfinished));
        auto telling = interrupted_switch_report(repository, *interrupted);
        const std::string told = co_await std::move(telling);
        const std::uint64_t now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                    std::chrono::system_clock::now().time_since_epoch())
                                                                    .count());
        interface::send_event(interface::log_event(DRAV_LOG_LEVEL_WARN, now_ms, kTarget, told));
    }
    auto recalling_merge = merge::load_merge_realization(repository);
    const std::optional<merge::MergeRealization> merge_interrupted = co_await std::move(recalling_merge);
    if (const auto& interrupted = merge_interrupted) {
        DravRepositoryStatusMergeEventData unfinished{};
        copy_bytes(unfinished.branch, interrupted->branch);
        unfinished.branch_name = interface::string_from(interrupted->branch_name);
        copy_bytes(unfinished.staged, interrupted->staged);
        unfinished.kind = static_cast<std::uint8_t>(interrupted->type);
        interface::send_event(interface::Event::make(DRAV_EVENT_STATUS_MERGE_INTERRUPTED, unfinished));
        const std::uint64_t now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                    std::chrono::system_clock::now().time_since_epoch())
                                                                    .count());
        interface::send_event(interface::log_event(DRAV_LOG_LEVEL_WARN, now_ms, kTarget,
                                                   merge::interrupted_merge_text(*interrupted)));
    } else {
        // A merge of one link alone cut off before it was done is reported the same way: the
        // link's directory may hold part of it, or all of it without its commit.
        auto recalling_link = merge::load_unfinished_link_merge(repository);
        auto link_unfinished = co_await std::move(recalling_link);
        if (!link_unfinished)
            co_return Out(Err(drav_error_set::forward_error<StatusError>(std::move(link_unfinished).error(),
                                                                         "reading the staged link merge")));
        if (const auto& unfinished = link_unfinished.value()) {
            DravRepositoryStatusMergeEventData told{};
            copy_bytes(told.staged, unfinished->staged);
            told.kind = static_cast<std::uint8_t>(merge::MergeType::Merge);
            interface::send_event(interface::Event::make(DRAV_EVENT_STATUS_MERGE_INTERRUPTED, told));
            const std::uint64_t now_ms = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count());
            interface::send_event(interface::log_event(DRAV_LOG_LEVEL_WARN, now_ms, kTarget,
                                                       merge::unfinished_link_merge_text(*unfinished)));
        }
    }

    // 15. The paths: nested ones dropped; none means the root.
    std::vector<RelativePath> list;
    if (paths && !paths->empty()) list = RelativePath::dedup_to_supersets(std::move(*paths));
    if (list.empty()) list.push_back(RelativePath());

    // 16-17. The count, then stop when only the revision was asked for.
    if (flags.count) {
        auto counting = count_phase(repository, staged, list, layers);
        auto counted = co_await std::move(counting);
        if (!counted) co_return Out(Err(std::move(counted).error()));
    }
    if (flags.revision_only) co_return Out();

    auto summary = std::make_shared<StatusSummaryStats>();
    // 18-19. The staged changes, then the working tree's. With both asked for, the scan runs
    // first and its lines wait: a staged file the user has since deleted or changed is then
    // reported as the scan marked it, not as it stood before, and the two reports agree.
    const bool staged_report = flags.staged && has_staged;
    std::shared_ptr<ScanLines> held = staged_report && flags.scan ? std::make_shared<ScanLines>() : nullptr;
    if (flags.scan) {
        auto scanning = filesystem_phase(repository, staged, current, mounts, list, summary, held);
        auto scanned = co_await std::move(scanning);
        if (!scanned) co_return Out(Err(std::move(scanned).error()));
    }
    if (staged_report) {
        auto reporting = staged_phase(repository, current, staged, list, summary, flags, own_staged, layers, held);
        auto reported = co_await std::move(reporting);
        if (!reported) co_return Out(Err(std::move(reported).error()));
    }
    if (held) send_scan_lines(*held);
    // 20. The summary.
    if (flags.scan || flags.check_dirty) {
        const DravRepositoryStatusSummaryEventData data = summary->event_data();
        DRAV_LOG_DEBUG(kTarget, "Status summary: " + std::to_string(data.added) + " added, " +
                                    std::to_string(data.modified) + " modified, " + std::to_string(data.deleted) +
                                    " deleted, " + std::to_string(data.moved) + " moved, " +
                                    std::to_string(data.copied) + " copied");
        interface::send_event(interface::Event::make(DRAV_EVENT_STATUS_SUMMARY, data));
    }

    // 21. Keep what the scan marked (or stale marks cleared) as the staged state. When only a
    // layer has staged changes, what is kept is still the current state object, which becomes
    // a new staged state made on the current revision: its own header names the current
    // revision's parents and number, which a staged state must not carry.
    // Not while a merge's writes stand cut short: what the scan found there is the merge's own
    // unfinished work, which its way out settles, not the user's edits. Nor in place of a staged
    // state an interrupted switch has yet to carry over.
    if ((has_staged || flags.scan) && staged->is_dirty() && repository->has_write_token() && !merge_interrupted &&
        !other_sides_staged) {
        if (!own_staged) {
            staged->set_revision_number(0);
            staged->set_parent_self(current->revision());
            staged->set_parent_other(Hash());
            staged->set_metadata_hash(Hash());
        }
        // What is kept only saves the next call the scan's work: a status that could not keep
        // it (a full disk) has still answered, and says so in a log line rather than failing.
        auto writing = staged->serialize(repository);
        auto written = co_await std::move(writing);
        if (!written) {
            DRAV_LOG_WARN(kTarget, "Not keeping what the scan found: serializing staged revision state: " +
                                       written.error().message());
            co_return Out();
        }
        auto storing = anchor::store_staged_anchor(*wc, written.value());
        auto stored = co_await std::move(storing);
        if (!stored) {
            DRAV_LOG_WARN(kTarget, "Not keeping what the scan found: serializing staged revision anchor: " +
                                       stored.error().message());
        }
    }
    co_return Out();
}

}  // namespace drav_revision::repository::status
