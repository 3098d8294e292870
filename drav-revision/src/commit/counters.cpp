// Commit counters, delta entries and the committed-revision event.
#include <algorithm>
#include <mutex>

#include "drav_revision/commit/steps.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/state/delta.h"

namespace drav_revision::commit {

// Counters are loaded one by one with relaxed order while file tasks still raise them, so one
// snapshot can mix values from slightly different moments.
DravRevisionCommitCountData count_data(const CommitCounters& counters) {
    auto at = [&](std::size_t i) { return counters.c[i].load(std::memory_order_relaxed); };
    DravRevisionCommitCountData data{};
    data.directories_finished = at(0);
    data.directories_total = at(1);
    data.files_finished = at(2);
    data.files_total = at(3);
    data.directories_removed = at(4);
    // Slots 5 and 6 are crossed against the field order: commit_file raises 6 for a changed file,
    // the discard steps raise 5 for a removed one.
    data.files_changed = at(6);
    data.files_removed = at(5);
    data.bytes_written = at(7);
    data.bytes_queued = at(9);
    // root_walk sets this flag even when its walk failed, so 1 means ended, not succeeded.
    data.walk_finished = counters.walk_finished.load(std::memory_order_relaxed) ? 1 : 0;
    return data;
}

// `flags` must be the node's flags as read before its staging bits are cleared, since the record's
// action comes from them. Concurrent tasks append here, so records follow completion order, not
// tree order.
void delta_add(DeltaBuffer& buffer, std::uint32_t node, std::uint16_t flags) {
    const state::DeltaRecord record = state::delta_record_for(node, node::NodeFlags(flags));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
    std::unique_lock lock(buffer.mu);
    // One insert under the lock keeps records whole; generate_delta_block later divides the byte
    // count by the record size.
    buffer.bytes.insert(buffer.bytes.end(), bytes, bytes + sizeof record);
}

// Both contexts share a type, as do the three hashes, so swapped arguments still compile.
// commit_link_node calls this only after flushing the linked repository.
void send_commit_event(const drav_base::Context& repository, const drav_base::Context& branch,
                       const drav_base::Hash& revision, std::uint64_t number, const drav_base::Hash& parent_self,
                       const drav_base::Hash& parent_other) {
    DravRevisionCommitEventData data{};
    std::copy(repository.bytes.begin(), repository.bytes.end(), data.repository_id);
    std::copy(branch.bytes.begin(), branch.bytes.end(), data.branch_id);
    std::copy(revision.bytes.begin(), revision.bytes.end(), data.revision);
    data.revision_number = number;
    std::copy(parent_self.bytes.begin(), parent_self.bytes.end(), data.parent_self);
    std::copy(parent_other.bytes.begin(), parent_other.bytes.end(), data.parent_other);
    interface::send_event(interface::Event::make(DRAV_EVENT_COMMIT, data));
}

}  // namespace drav_revision::commit
