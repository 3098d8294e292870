#pragma once
// The walk of one directory of the working-tree scan (inner to the scan).
#include "drav_base/runtime/join_set.h"
#include "drav_revision/state/scan/scan.h"
#include "drav_revision/util/fs/scan_listing.h"

namespace drav_revision::state {

using ScanTasks = drav_base::runtime::JoinSet<StateResult<SubtreeScanResult>>;

// The position in `nodes` (sorted by name hash) of the last pair with `hash`.
std::optional<std::size_t> find_hash(const std::vector<NamedNode>& nodes, std::uint64_t hash);

// The blocks of one state that a walk has found in memory, by block index: it meets the same
// few blocks for thousands of entries, and each look at the state's table of blocks would
// take its lock and a reference to the block.
class BlockCache {
public:
    // The block when it is in memory; nothing when it is not (yet).
    const node::NodeBlock* get(const State& state, std::uint32_t block_index);

private:
    std::vector<BlockRef> blocks_;
};

// Whether the file `entry`, paired with the scanned side's child at position `i`, is settled
// without suspending: a regular file with its node's name, mode and size, the reference state
// holding the same content, and the recorded time equal to the file's. `lower_path` is the
// entry's path in lower case; the caches are those of the scanned and the reference side.
// Whatever this cannot settle from blocks already in memory goes the long way, which reaches
// the same verdict.
bool passes_by_time(const DiffFilesystemContext& context, const StateChildrenNodes& state_nodes,
                    const StateChildrenNodes& base_nodes, std::size_t i, const util::fs::DirectoryEntry& entry,
                    std::string_view lower_path, BlockCache& state_blocks, BlockCache& base_blocks);

// No position: an entry not settled by its time.
constexpr std::uint32_t kNotPassed = 0xFFFFFFFF;

struct DirectoryWalk {
    std::vector<std::uint8_t>& seen;
    const DiffFilesystemContext& context;
    const StateChildrenNodes& state_nodes;
    const StateChildrenNodes& base_nodes;
    ScanTasks& tasks;
    std::vector<NodeChange>& changes;
    FilesystemDiffStats& stats;
    std::vector<std::uint32_t>& pending_discards;
    BlockCache& state_blocks;
    BlockCache& base_blocks;
    // For a listing whose entries were examined in parts: for each entry, the position of the
    // scanned child it pairs with when `passes_by_time` settled it there, else kNotPassed.
    const std::vector<std::uint32_t>* passed = nullptr;

    // Pairs the entries as they arrive, then reports nodes missing from disk, then entries
    // missing from the states, then merges the tasks it started.
    StateTask<void> run(util::fs::DirectoryListing listing);

private:
    bool unchanged_by_time(std::size_t i, const util::fs::DirectoryEntry& entry, std::string_view lower_path);
    StateTask<void> pair_entry(std::size_t i, const util::fs::DirectoryEntry& entry, const RelativePath& entry_path);
    StateTask<void> missing_node(std::uint32_t index);
    // Whether the reference state holds the file `record` (at `index`) itself, wherever it
    // stands there: a file moved into this folder, or into a folder moved here, is still that
    // file.
    StateTask<bool> base_holds(std::uint32_t index, const Node& record) const;
    StateTask<void> unpaired_entry(const util::fs::DirectoryEntry& entry, const RelativePath& entry_path);
    // The reference state's folder of the entry's name, when the scanned state holds that same
    // folder only as deleted: the folder deleted and made again.
    StateTask<std::optional<std::uint32_t>> deleted_folder_made_again(const util::fs::DirectoryEntry& entry) const;
    // That folder's node, deleted in the scanned state, is the revision's folder again.
    StateTask<void> restore_deleted_folder(std::uint32_t index) const;
    void start_task(DiffFilesystemContext child);
    DiffFilesystemContext child_context(RelativePath path, const util::fs::DirectoryEntry& entry) const;
};

}  // namespace drav_revision::state
