// The status run: the revision record, then the count, the staged and working-tree change
// reports and their summary, then the write-back of what the scan marked.
#include "drav_revision/repository/status.h"

#include <chrono>
#include <cstdio>

#include "drav_base/log/log.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/state/state.h"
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

// What status knows of the branch and its remote counterpart.
struct BranchStanding {
    drav_base::Context branch;
    std::string name;
    Hash local;
    std::uint64_t local_number = 0;
    Hash remote;
    std::uint64_t remote_number = 0;
    bool has_remote_state = false;
    bool remote_available = false;
    bool remote_authorized = false;
    bool remote_branch_exist = false;
    bool head_flag = true;
    Hash last_sync;
};

// The ahead flags of the branch's local and remote heads.
std::pair<bool, bool> ahead_flags(const BranchStanding& b) {
    if (b.local == b.remote || !b.has_remote_state) return {false, false};
    if (!b.head_flag) return {false, b.local_number < b.remote_number};
    if (b.local_number <= b.remote_number) return {true, true};
    return {true, b.last_sync != b.remote};
}

const char* standing_text(bool local_ahead, bool remote_ahead) {
    if (local_ahead && remote_ahead) return "divergent";
    if (local_ahead) return "local ahead";
    if (remote_ahead) return "remote ahead";
    return "synchronized";
}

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
    const bool has_staged = states.staged != nullptr;
    std::shared_ptr<state::State> current = states.current;
    std::shared_ptr<state::State> staged = has_staged ? states.staged : states.current;
    DRAV_LOG_DEBUG(kTarget, "Repository status, current signature " + current->revision().to_string() +
                                ", staged signature " + staged->revision().to_string());

    // 4-6. Layers: this working copy lists none (its layer list is empty), so no mounts.
    auto mounts = std::make_shared<const std::vector<state::ScanLayer>>();

    // 7-13. The branch and its remote counterpart. Records that cannot be read leave the
    // neutral values: no local head, no remote record, the head flag set.
    BranchStanding branch;
    branch.branch = states.branch;
    if (!branch.branch.is_zero() && wc->branch_name) branch.name = wc->branch_name(branch.branch).value_or("");
    {
        auto connecting = repository->remote_connection();
        auto connection = co_await std::move(connecting);
        branch.remote_available = static_cast<bool>(connection);
    }
    const auto [local_ahead, remote_ahead] = ahead_flags(branch);
    DRAV_LOG_DEBUG(kTarget, std::string("Branch is ") + standing_text(local_ahead, remote_ahead) + ", remote LATEST " +
                                branch.remote.to_string() + ", local LATEST " + branch.local.to_string() +
                                ", last sync " + branch.last_sync.to_string());

    // 14. The revision record.
    DravRepositoryStatusRevisionEventData record{};
    copy_bytes(record.repository, repository->id());
    copy_bytes(record.branch, branch.branch);
    record.branch_name = interface::string_from(branch.name);
    copy_bytes(record.revision, current->revision());
    record.revision_number = current->revision_number();
    copy_bytes(record.revision_staged, has_staged ? staged->revision() : Hash());
    copy_bytes(record.revision_merged, staged->parent_other());
    copy_bytes(record.revision_local, branch.local);
    record.revision_local_number = branch.local_number;
    copy_bytes(record.revision_remote, branch.remote);
    record.revision_remote_number = branch.remote_number;
    record.is_local_ahead = local_ahead ? 1 : 0;
    record.is_remote_ahead = remote_ahead ? 1 : 0;
    record.remote_available = branch.remote_available ? 1 : 0;
    record.remote_authorized = branch.remote_authorized ? 1 : 0;
    record.remote_branch_exist = branch.remote_branch_exist ? 1 : 0;
    DRAV_LOG_DEBUG(kTarget, "Repository status: " + record_debug(record));
    interface::send_event(interface::Event::make(DRAV_EVENT_STATUS_REVISION, record));
    // A switch stopped part way left files of both revisions in the tree.
    auto recalling = load_switch_record(repository);
    if (const auto interrupted = co_await std::move(recalling)) {
        const std::uint64_t now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                    std::chrono::system_clock::now().time_since_epoch())
                                                                    .count());
        interface::send_event(interface::log_event(DRAV_LOG_LEVEL_WARN, now_ms, kTarget,
                                                   interrupted_switch_text(repository, *interrupted)));
    }

    // 15. The paths: nested ones dropped; none means the root.
    std::vector<RelativePath> list;
    if (paths && !paths->empty()) list = RelativePath::dedup_to_supersets(std::move(*paths));
    if (list.empty()) list.push_back(RelativePath());

    // 16-17. The count, then stop when only the revision was asked for.
    if (flags.count) {
        auto counting = count_phase(repository, staged, list);
        auto counted = co_await std::move(counting);
        if (!counted) co_return Out(Err(std::move(counted).error()));
    }
    if (flags.revision_only) co_return Out();

    auto summary = std::make_shared<StatusSummaryStats>();
    // 18. The staged changes.
    if (flags.staged && has_staged) {
        auto reporting = staged_phase(repository, current, staged, list, summary, flags);
        auto reported = co_await std::move(reporting);
        if (!reported) co_return Out(Err(std::move(reported).error()));
    }
    // 19. The working tree.
    if (flags.scan) {
        auto scanning = filesystem_phase(repository, staged, current, mounts, list, summary);
        auto scanned = co_await std::move(scanning);
        if (!scanned) co_return Out(Err(std::move(scanned).error()));
    }
    // 20. The summary.
    if (flags.scan || flags.check_dirty) {
        const DravRepositoryStatusSummaryEventData data = summary->event_data();
        DRAV_LOG_DEBUG(kTarget, "Status summary: " + std::to_string(data.added) + " added, " +
                                    std::to_string(data.modified) + " modified, " + std::to_string(data.deleted) +
                                    " deleted, " + std::to_string(data.moved) + " moved, " +
                                    std::to_string(data.copied) + " copied");
        interface::send_event(interface::Event::make(DRAV_EVENT_STATUS_SUMMARY, data));
    }

    // 21. Keep what the scan marked (or stale marks cleared) as the staged state.
    if ((has_staged || flags.scan) && staged->is_dirty() && repository->has_write_token()) {
        if (!has_staged) {
            staged->set_revision_number(0);
            staged->set_parent_self(current->revision());
            staged->set_parent_other(Hash());
            staged->set_metadata_hash(Hash());
        }
        auto writing = staged->serialize(repository);
        auto written = co_await std::move(writing);
        if (!written) co_return Out(Err(drav_error_set::forward_error<StatusError>(std::move(written).error(), "serializing staged revision state")));
        auto storing = anchor::store_staged_anchor(*wc, written.value());
        auto stored = co_await std::move(storing);
        if (!stored) co_return Out(Err(drav_error_set::forward_error<StatusError>(std::move(stored).error(), "serializing staged revision anchor")));
    }
    co_return Out();
}

}  // namespace drav_revision::repository::status
