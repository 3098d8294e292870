#pragma once
// The walk of one directory of the working-tree scan (inner to the scan).
#include "drav_base/runtime/join_set.h"
#include "drav_revision/state/scan/scan.h"
#include "drav_revision/util/fs/scan_listing.h"

namespace drav_revision::state {

using ScanTasks = drav_base::runtime::JoinSet<StateResult<SubtreeScanResult>>;

struct DirectoryWalk {
    std::vector<std::uint8_t>& seen;
    const DiffFilesystemContext& context;
    const StateChildrenNodes& state_nodes;
    const StateChildrenNodes& base_nodes;
    ScanTasks& tasks;
    std::vector<NodeChange>& changes;
    FilesystemDiffStats& stats;
    std::vector<std::uint32_t>& pending_discards;

    // Pairs the entries as they arrive, then reports nodes missing from disk, then entries
    // missing from the states, then merges the tasks it started.
    StateTask<void> run(util::fs::DirectoryListing listing);

private:
    bool unchanged_by_time(std::size_t i, const util::fs::DirectoryEntry& entry, std::string_view lower_path);
    StateTask<void> pair_entry(std::size_t i, const util::fs::DirectoryEntry& entry, const RelativePath& entry_path);
    StateTask<void> missing_node(std::uint32_t index);
    StateTask<void> unpaired_entry(const util::fs::DirectoryEntry& entry, const RelativePath& entry_path);
    void start_task(DiffFilesystemContext child);
    DiffFilesystemContext child_context(RelativePath path) const;
};

}  // namespace drav_revision::state
