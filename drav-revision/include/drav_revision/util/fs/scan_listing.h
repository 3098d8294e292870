#pragma once
// What the working-tree scan reads of the disk: the kind of one path and the entries of a
// directory. A symbolic link to a regular file reads as that file; a link to a directory, or a
// dangling one, is not there, so a walk never leaves the working tree or runs in a circle.
// "Not there" is only a not-found answer: any other failure is an error, never a deletion.
#include <filesystem>
#include <string>
#include <optional>

#include "drav_base/error/result.h"
#include "drav_base/runtime/channel.h"
#include "drav_base/runtime/task.h"
#include "drav_revision/util/fs/directory.h"

namespace drav_revision::util::fs {

// One entry of a listing, or the failure that ended it (the channel's last item).
using ListingItem = drav_base::Result<DirectoryEntry, std::string>;

struct ListedPath {
    enum class Kind { missing, file, directory };
    Kind kind = Kind::missing;
    DirectoryEntry file;                                                     // a file
    std::optional<drav_base::runtime::Receiver<ListingItem>> directory;  // a directory's listing
};

// The status of a path with the rules above: nothing when it is not there (or is neither a
// regular file nor a directory), "Failed to query file system metadata for path {}" otherwise.
drav_base::Result<std::optional<struct stat>, std::string> scan_entry_status(const std::filesystem::path& path);

// Sends the directory's regular files and directories in the operating system's order; a
// directory that cannot be opened (other than one that is gone) ends with "Failed to list
// directory files in {}".
void list_scan_directory_body(const std::filesystem::path& directory,
                              drav_base::runtime::Sender<ListingItem> sender);

// The working-tree path `relative` (empty: the root itself, whose own link is followed) as a
// file entry, the receiving end of its directory listing (filled on the blocking pool), or
// missing. A symbolic link among the parent components makes the path missing.
drav_base::runtime::Task<drav_base::Result<ListedPath, std::string>> list_path(std::filesystem::path root,
                                                                               std::string relative);

}  // namespace drav_revision::util::fs
