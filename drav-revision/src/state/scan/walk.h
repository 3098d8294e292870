#pragma once
// The walk of one directory of the working-tree scan (inner to the scan).
#include <array>
#include <span>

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
// `key`, when given, is the key of the entry's "file-mtime" record, made ahead.
bool passes_by_time(const DiffFilesystemContext& context, const StateChildrenNodes& state_nodes,
                    const StateChildrenNodes& base_nodes, std::size_t i, const util::fs::DirectoryEntry& entry,
                    std::string_view lower_path, BlockCache& state_blocks, BlockCache& base_blocks,
                    const drav_base::Hash* key = nullptr);

// Asks, for the entries of a folder settled by their times one after the other, for the memory
// each settling reads that nothing else of a scan has touched: the entry's node record and
// stored name, and its "file-mtime" record, whose key is made here once. An entry is asked for
// a few entries before its turn, in two steps: its node record first, then the stored name the
// record points to and the time record, so that the waits for the memory of several entries
// overlap instead of following one another. Only asks: what the settling reads is read by it
// as before, under its own locks.
class TimePrefetch {
public:
    // What is made ahead for an entry: the position of the scanned child of its name hash (as
    // `find_hash` finds it), and for a regular file the key of its record.
    struct Made {
        std::size_t k = SIZE_MAX;
        std::optional<std::size_t> child;
        bool keyed = false;
        drav_base::Hash key;
        const node::NodeBlock* block = nullptr;
        std::uint32_t slot = 0;
        const drav_base::Hash* record_key() const { return keyed ? &key : nullptr; }
    };

    // `directory` holds the folder's path; `entries` stay in place while the walk runs.
    TimePrefetch(const StateChildrenNodes& state_nodes, std::span<const util::fs::DirectoryEntry> entries,
                 const util::path::RelativePathBuf& directory, BlockCache& state_blocks);
    // Called before entry k is settled, k ascending: what was made ahead for it.
    const Made& before(std::size_t k);

private:
    // Entries between an entry's two steps, and between the second and its turn.
    static constexpr std::size_t kSpacing = 4;
    void first_step(std::size_t k);
    void second_step(std::size_t k);

    const StateChildrenNodes& state_nodes_;
    std::span<const util::fs::DirectoryEntry> entries_;
    util::path::RelativePathBuf scratch_;
    BlockCache& blocks_;
    std::array<Made, 16> ring_{};
    std::size_t first_next_ = 0, second_next_ = 0;
};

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
    bool unchanged_by_time(std::size_t i, const util::fs::DirectoryEntry& entry, std::string_view lower_path,
                           const drav_base::Hash* key);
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
