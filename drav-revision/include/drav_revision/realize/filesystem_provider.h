#pragma once
// The one way realizing and reset change a working copy: a provider begins an operation on
// the working-copy root, and the operation offers the file work (create, remove, write from
// the store, hash, compare). The only provider is the local file system. Every path an
// operation takes comes from stored data, so it is checked before use: it must be a safe
// relative path, stay inside the root, and reach its entry through real directories only
// (a symbolic link among its parents refuses it). A symbolic link at the final component is
// replaced, never written through.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drav_base/error/result.h"
#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_revision/change/node_change.h"
#include "drav_revision/state/scan/scan.h"
#include "drav_revision/util/path/relative_path.h"

namespace drav_revision::fs {

using change::NodeChange;
using node::Node;
using node::NodeFlags;
using state::RepositoryRef;
using state::State;
using util::path::RelativePath;

// The failures of file work: `InvalidPath` for a path refused by the checks above, otherwise
// an internal error carrying the operating system's text.
using FsError = util::path::PathError;
template <class T>
using FsResult = drav_base::Result<T, FsError>;
template <class T>
using FsTask = drav_base::runtime::Task<FsResult<T>>;

struct FileInfo {
    bool exists = false;
    bool is_file = false;
    bool is_dir = false;
    bool is_executable = false;  // the owner's execute bit
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;  // milliseconds since the epoch
    std::uint64_t ctime = 0;  // inode change time in nanoseconds since the epoch; 0 when not known
    // No entry (`exists` false), yet the name is a symbolic link, one to a folder or to nothing:
    // the link is the user's, and a write or a removal at the name would take it away.
    bool is_symlink = false;
};

// The comparison of a working file with a state's file node.
struct FileModification {
    bool modified = false;
    drav_base::Hash hash;  // the working file's content hash when the comparison computed it
};

class OsOperation {
public:
    explicit OsOperation(std::filesystem::path root);

    const std::filesystem::path& root() const { return *root_; }

    // The root joined with a checked path (see above).
    FsResult<std::filesystem::path> absolute_path(const RelativePath& path) const;

    // What the path holds, symbolic links to files followed; a link to a directory, a
    // dangling link, or a link among the parents counts as nothing there.
    FsTask<FileInfo> file_info(RelativePath path) const;
    FsTask<void> make_executable(RelativePath path) const;
    // Sets or clears the execute bits of the file at the path; its content stays.
    FsTask<void> set_executable(RelativePath path, bool executable) const;
    // Creates the directory and its missing parents; an entry in the way that is not a
    // directory fails.
    FsTask<void> create_dir_all(RelativePath path) const;
    // An empty file at the path, created under a temporary name (executable, or not) and
    // renamed into place.
    FsTask<void> create_file(RelativePath path, bool executable = false) const;
    // Writes `text` as the file at the path through a temporary file beside it, keeping the
    // permissions of the file it replaces.
    FsTask<void> replace_file_text(RelativePath path, std::string text, bool sync) const;
    FsTask<void> remove(RelativePath path) const;
    FsTask<void> remove_recursive(RelativePath path) const;
    // Removes the folder at the path with the folders below it, when none holds a file (or
    // anything else that is no folder); one that does fails, and its files stay.
    FsTask<void> remove_empty_folders(RelativePath path) const;
    // Writes the node's stored content to the path through a temporary file beside it; a
    // node of size 0 touches nothing. `previous`: the node of the current state at the path;
    // while the file there is still that node's content (its size, and the time recorded
    // when it was last known to be), the fragments the two share are copied from it.
    FsTask<void> set_file_to_immutable_store_contents(RepositoryRef repository, Node node, RelativePath path,
                                                      std::optional<Node> previous = std::nullopt) const;
    // The working file's content hash as the store addresses it; zero when it cannot be hashed.
    drav_base::runtime::Task<drav_base::Hash> file_hash(RepositoryRef repository, RelativePath path,
                                                        std::optional<Node> node) const;
    drav_base::runtime::Task<bool> is_content_equal(RepositoryRef repository, RelativePath path,
                                                    drav_base::Address address, std::uint64_t size) const;
    // The working file, as `file_info` found it, compared with the node: its bytes and its
    // executable bit. None when the two
    // cannot be compared (no node, not a file node, or a local entry that is not a regular
    // file).
    FsTask<std::optional<FileModification>> is_file_modified(RepositoryRef repository, std::shared_ptr<State> state,
                                                             std::optional<std::uint32_t> node, RelativePath path,
                                                             FileInfo local, bool comparison) const;
    // The working-tree scan of `subtree` against `state` with `reference` as its base.
    FsTask<std::vector<NodeChange>> changes_from_filesystem_to_state(RepositoryRef repository,
                                                                     std::shared_ptr<State> state,
                                                                     std::shared_ptr<State> reference,
                                                                     RelativePath subtree, std::uint32_t scan_node,
                                                                     std::uint32_t scan_link,
                                                                     std::uint16_t diff_flags) const;
    // Gives the entry at `from` the spelling `to`, replacing nothing that is another entry.
    FsTask<void> unify_name_case(RelativePath from, RelativePath to) const;
    FsTask<void> finalize(bool flag) const;

private:
    // Directories this operation made or found, so that writing many files into one folder
    // makes it once. Shared by the operation's copies, like the root.
    struct MadeDirectories;
    // One writer at a time in each folder: creating and renaming entries take the folder's
    // lock, so writers of one folder only wait on each other there, and many files are
    // written fastest by writing different folders at once.
    struct FolderLanes;
    std::shared_ptr<const std::filesystem::path> root_;
    std::shared_ptr<MadeDirectories> made_;
    std::shared_ptr<FolderLanes> lanes_;
};

// One implementation, chosen at compile time.
using StaticDispatchInstanceOperation = OsOperation;
using OperationRef = std::shared_ptr<const StaticDispatchInstanceOperation>;

class FilesystemProvider {
public:
    virtual ~FilesystemProvider() = default;
    virtual FsTask<StaticDispatchInstanceOperation> begin_operation() = 0;
};

class OsFilesystem final : public FilesystemProvider {
public:
    explicit OsFilesystem(std::filesystem::path root) : root_(std::move(root)) {}
    FsTask<StaticDispatchInstanceOperation> begin_operation() override;

private:
    std::filesystem::path root_;
};

// An operation on the working tree of `repository` (the empty root without one).
OperationRef begin_working_copy_operation(const RepositoryRef& repository);

// An FsError from an operating-system error.
FsError fs_error(const std::error_code& error, std::source_location where = std::source_location::current());

}  // namespace drav_revision::fs
