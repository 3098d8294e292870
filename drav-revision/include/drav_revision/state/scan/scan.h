#pragma once
// The working-tree scan: comparing the working directory, or one path of it, with a state.
// Each directory is listed while its entries are paired with the children of its node by name
// hash, and each subdirectory is scanned by a task of its own. With `mark_dirty` the scan also
// brings the scanned state up to date: Dirty marks, new directory and file nodes, discarded
// nodes of files that vanished before they were ever committed.
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drav_revision/state/diff/diff.h"

namespace drav_revision::state {

// A working-tree directory whose contents belong to another repository state.
struct ScanLayer {
    std::string path;
    RepositoryRef repository;
    std::shared_ptr<State> state;
    std::uint32_t node = node::INVALID;
};
using ScanLayers = std::shared_ptr<const std::vector<ScanLayer>>;

struct FilesystemDiffStats {
    std::atomic<std::uint64_t> added{0};
    std::atomic<std::uint64_t> unchanged{0};
    std::atomic<std::uint64_t> modified{0};

    FilesystemDiffStats() = default;
    FilesystemDiffStats(const FilesystemDiffStats& o) { append(o); }
    FilesystemDiffStats& operator=(const FilesystemDiffStats& o) {
        added = o.added.load(std::memory_order_relaxed);
        unchanged = o.unchanged.load(std::memory_order_relaxed);
        modified = o.modified.load(std::memory_order_relaxed);
        return *this;
    }
    void append(const FilesystemDiffStats& other) {
        added.fetch_add(other.added.load(std::memory_order_relaxed), std::memory_order_relaxed);
        unchanged.fetch_add(other.unchanged.load(std::memory_order_relaxed), std::memory_order_relaxed);
        modified.fetch_add(other.modified.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
};

struct SubtreeScanResult {
    std::vector<NodeChange> changes;
    FilesystemDiffStats stats;
};

struct DiffFilesystemContext {
    RepositoryRef repository;
    std::shared_ptr<State> state;
    RelativePath state_path;
    std::uint32_t state_node = node::INVALID;
    RepositoryRef base_repository;
    std::shared_ptr<State> base_state;
    RelativePath base_path;
    std::uint32_t base_node = node::INVALID;
    RelativePath path;
    ScanLayers layers;
    std::uint16_t filter_flags = 3;
    bool mark_dirty = false;
    // The folder's status as its parent's listing found it a moment before: the folder is
    // listed from it, without a look at its path (and each folder above it) again.
    std::optional<struct stat> listed;
};

// ---- entry points -------------------------------------------------------------------------

// Compares the working copy, or `path` of it, with `state` (the scanned side, marked when
// `mark_dirty`) and `base_state` (read only).
StateTask<SubtreeScanResult> diff_filesystem_ex(std::optional<RelativePath> path, RepositoryRef repository,
                                                std::shared_ptr<State> state, RepositoryRef base_repository,
                                                std::shared_ptr<State> base_state, ScanLayers layers,
                                                std::uint16_t filter_flags, bool mark_dirty);
StateTask<SubtreeScanResult> diff_filesystem_subtree_impl(DiffFilesystemContext context);

// ---- file modification check ----------------------------------------------------------------

struct FileModified {
    bool modified = false;
    drav_base::Hash hash;  // what hashing the working file gave; zero when it was not hashed
};

// A file's times as its "file-mtime" record keeps them: the modification time in milliseconds
// and the inode change time in nanoseconds. The change time is what tells an edit whose
// modification time was put back (touch -r, cp -p): no tool can set it. A record with a change
// time of 0 was written without one and vouches by the modification time alone.
struct FileTimes {
    std::uint64_t mtime = 0;
    std::uint64_t ctime = 0;
};

// Whether the working file at `path` still holds the content `node` records: sizes, then the
// recorded times, then the content hash, then the bytes.
StateTask<FileModified> is_file_modified(RepositoryRef repository, Node node, RelativePath path,
                                         FileTimes times, std::uint64_t size, bool ignore_mtime_record);
// Whether the file holds exactly the content stored under `address` (a zero hash: the empty
// content, held by a regular file of no bytes); every failure is false.
drav_base::runtime::Task<bool> is_file_content_equal(RepositoryRef repository, drav_base::Address address,
                                                     std::filesystem::path file_path, std::uint64_t size);
// The "file-mtime" record of a path (needs write access; failures are dropped).
drav_base::runtime::Task<void> file_modified_time_store(RepositoryRef repository, RelativePath path,
                                                        FileTimes times);
drav_base::Hash file_mtime_key(const instance::InstanceId& instance, const RelativePath& path);
// Modification time in milliseconds since the epoch; 0 for times before it.
std::uint64_t file_mtime(const struct stat& metadata);
// Both times of a file as its record would keep them.
FileTimes file_times(const struct stat& metadata);
// The node mode a working file would get: 1 for a regular file its owner may execute, else 0.
inline std::uint16_t executable_mode(const struct stat& metadata) {
    return (metadata.st_mode & (S_IFMT | S_IXUSR)) == (S_IFREG | S_IXUSR) ? 1 : 0;
}

// Whether a node stands in a merge's conflict that is not settled yet. Its record is the
// merge's, which only the merge's own calls settle: a scan that finds its file gone or
// replaced reports that, but marks nothing on it, since a deletion mark would read as the
// deletion staged.
inline bool in_unsettled_conflict(const Node& record) {
    const NodeFlags flags = record.node_flags();
    return flags.contains(NodeFlags::StagedMergeConflict) && !flags.contains(NodeFlags::StagedMergeResolved);
}

// ---- single-file compare ---------------------------------------------------------------------

enum class CompareOutcome : std::uint8_t { Unchanged = 0, Modified = 1, Missing = 2, BecameFile = 3, BecameNonFile = 4 };

StateTask<CompareOutcome> compare_single_file_against_state(std::optional<Node> node,
                                                            std::optional<Node> base_node,
                                                            RepositoryRef repository, struct stat metadata,
                                                            RelativePath path);
// The reference file `base_index` (named `name` there) at a path where the scanned state holds
// no node, when a working file at that path stands for it: the scanned state moved the node
// away and its file is gone from where it went, or dropped the node. None while the node
// lives on as a file elsewhere (a move the file at its old place does not undo), or when the
// two states are one, or of different repositories.
StateTask<std::optional<NodeChangeState>> reference_file_left_here(const DiffFilesystemContext& context,
                                                                   std::uint32_t base_index, std::string_view name);
StateTask<void> handle_single_file_compare_result(change::FileDiffContext context,
                                                  std::optional<RelativePath> moved_from,
                                                  RelativePath path, ChangeSink& sink,
                                                  FilesystemDiffStats& stats, std::uint16_t filter_flags,
                                                  CompareOutcome outcome, bool disk_is_directory);

// ---- emitters --------------------------------------------------------------------------------

struct PendingDirDelete {
    std::uint32_t node = node::INVALID;
    RelativePath path;
    // Whether the folder is marked deleted when its deletion is reported: not when it holds a
    // conflict not settled yet, which a deletion mark on the folder would take along.
    bool mark = true;
};

StateTask<void> emit_unstaged_add(RepositoryRef repository, std::shared_ptr<State> state, RelativePath path,
                                  ChangeSink& sink, std::atomic<std::uint64_t>& counter, Node node,
                                  std::uint32_t node_index, std::uint16_t filter_flags);
StateTask<void> emit_dirty_add_node_single(RepositoryRef repository, std::shared_ptr<State> state,
                                           RelativePath path, ChangeSink& sink,
                                           std::atomic<std::uint64_t>& counter, std::uint32_t node_index);
StateTask<void> emit_single_delete(std::shared_ptr<State> state, RepositoryRef repository, RelativePath path,
                                   ChangeSink& sink, std::uint32_t node_index);
StateTask<void> flush_pending_dir_deletes(std::shared_ptr<State> state, RepositoryRef repository, ChangeSink& sink,
                                          std::vector<PendingDirDelete>& pending, bool mark_dirty);
StateTask<bool> emit_filesystem_subtree_deletes(std::shared_ptr<State> state, RepositoryRef repository,
                                                Node node, RelativePath path, ChangeSink& sink,
                                                std::vector<PendingDirDelete>& pending, std::uint32_t node_index,
                                                std::uint16_t filter_flags, bool mark_dirty);

// ---- node lists and discards -----------------------------------------------------------------

StateTask<StateChildrenNodes> collect_node_list(RepositoryRef repository, std::shared_ptr<State> state,
                                                std::uint32_t node);
// The node of the path's last directory, adding missing directory nodes flagged DirtyAdd.
StateTask<std::uint32_t> ensure_scan_dir_chain(RepositoryRef repository, std::shared_ptr<State> state,
                                               std::string_view path);
// Unlinks a node from its parent's child list and frees its slot.
StateTask<void> node_discard_patch(std::shared_ptr<State> state, RepositoryRef repository, std::uint32_t index);
// Visits `node` and, with `recurse`, its subtree (children before their parent, one task per
// child), calling `visitor` once per node and, with `discard`, freeing each visited slot
// without unlinking it. The counts of (files and links, directories) visited.
using DiscardVisitor = std::function<void(std::uint32_t index, const Node& record)>;
StateTask<std::pair<std::uint64_t, std::uint64_t>> node_discard_nopatch(std::shared_ptr<State> state,
                                                                        RepositoryRef repository, std::uint32_t node,
                                                                        bool recurse, bool discard,
                                                                        std::shared_ptr<const DiscardVisitor> visitor);
StateTask<void> apply_pending_discards(std::vector<std::uint32_t> pending, RepositoryRef repository,
                                       std::shared_ptr<State> state);
// The child list of a directory as one line of text for diagnostics.
drav_base::runtime::Task<std::string> format_parent_child_chain(std::shared_ptr<State> state, RepositoryRef repository,
                                                                std::uint32_t parent);

// ---- dirty paths -----------------------------------------------------------------------------

// The paths below `node` whose nodes carry an action bit, found by following Dirty marks.
StateTask<void> collect_dirty_paths(std::shared_ptr<State> state, RepositoryRef repository, std::uint32_t node,
                                    RelativePath path, std::vector<RelativePath>& out);
// The same, leaving out nodes that are also staged.
StateTask<void> collect_dirty_only_paths(std::shared_ptr<State> state, RepositoryRef repository, std::uint32_t node,
                                         RelativePath path, std::vector<RelativePath>& out);

}  // namespace drav_revision::state
