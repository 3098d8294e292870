#pragma once
// What the working-tree scan reads of the disk: the kind of one path and the entries of a
// directory. A symbolic link to a regular file reads as that file; a link to a directory, or a
// dangling one, is not there, so a walk never leaves the working tree or runs in a circle.
// "Not there" is only a not-found answer: any other failure is an error, never a deletion.
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "drav_base/error/result.h"
#include "drav_base/runtime/task.h"
#include "drav_revision/util/fs/directory.h"

namespace drav_revision::util::fs {

// When set, the moment before which a temporary file of the working tree counts as left
// behind (see `list_scan_directory`).
using LeftBefore = std::optional<struct timespec>;

// An open directory, which the entries of a listing made by name are examined against.
struct OpenDirectory {
    int fd = -1;
    std::filesystem::path path;
    OpenDirectory() = default;
    OpenDirectory(const OpenDirectory&) = delete;
    OpenDirectory& operator=(const OpenDirectory&) = delete;
    ~OpenDirectory();
};

// A directory's entries in the operating system's order, and the failure that ended the
// listing early, if one did (the entries read before it are kept).
//
// A directory of `kListedByName` entries or more may come by name alone (from `list_path`):
// `names` in the operating system's order, still to be examined, and `entries` empty. Looking
// at thousands of entries one after another takes as long as the rest of a scan together, so
// their examination is shared out by `examine_in_parts`: each part of the names is examined on
// a thread of its own, straight into the listing's entries, and the parts are put together in
// order.
struct DirectoryListing {
    std::vector<DirectoryEntry> entries;
    std::optional<std::string> error;
    std::vector<std::string> names;
    std::shared_ptr<const OpenDirectory> directory;
    LeftBefore left_before;

    static constexpr std::size_t kListedByName = 1024;
    bool by_name() const { return directory != nullptr; }
};

// What a part of an examination settles for each entry it found (one value per entry, in order),
// on the part's own thread, for the entries examined there.
using SettleNames = std::function<std::vector<std::uint32_t>(std::span<const DirectoryEntry>)>;

// Examines the names of a listing made by name in parts, each on the blocking pool, as
// `list_scan_directory` examines the entries of a small directory, and puts the entries in
// place, in order, up to the first failure, which becomes the listing's error. With `settle`,
// each part also settles its entries, and `settled` gets, for each entry of the listing, the
// value settled for it. A part that could not run ends the listing there, with why.
drav_base::runtime::Task<void> examine_in_parts(DirectoryListing& listing, SettleNames settle,
                                                std::vector<std::uint32_t>& settled);

struct ListedPath {
    enum class Kind { missing, file, directory };
    Kind kind = Kind::missing;
    DirectoryEntry file;         // a file
    DirectoryListing directory;  // a directory's listing
};

// The status of a path with the rules above: nothing when it is not there (or is neither a
// regular file nor a directory), "Failed to query file system metadata for path {}" otherwise.
drav_base::Result<std::optional<struct stat>, std::string> scan_entry_status(const std::filesystem::path& path);

// The directory's regular files and directories in the operating system's order; a directory
// that cannot be opened (other than one that is gone) ends with "Failed to list directory
// files in {}". A directory of `kListedByName` entries or more comes by name alone, for
// `examine_in_parts`. Runs on the calling thread.
//
// With `left_before`, the library's own temporary files among them (regular files named as
// drav_storage::read::temporary_path names them) whose last change is older than that moment
// are removed and left out: a call killed while it wrote a file leaves one, and no call that
// still runs made it. Any other name, and a temporary that cannot be removed, is listed as is.
DirectoryListing list_scan_directory(const std::filesystem::path& directory, const LeftBefore& left_before);

// The working-tree path `relative` (empty: the root itself, whose own link is followed) as a
// file entry, its whole directory listing (by name alone for a directory of many entries), or
// missing. A symbolic link among the parent components makes the path missing. Runs on the
// calling thread: a scan runs it as one job on the blocking pool, since it lists thousands of
// directories and each hop to that pool costs two thread hand-overs.
drav_base::Result<ListedPath, std::string> list_path_now(const std::filesystem::path& root, const std::string& relative,
                                                         const LeftBefore& left_before);

// Whether `folder` is a folder (not a link to one) small enough to be listed on the thread that
// scans or stages it: its names fit in one block of the file system (on ext4 a few dozen to a
// hundred or so), and listing it there costs about what handing it to the blocking pool and
// back does (two thread wake-ups, and in a process's first call a pool thread started for it).
// A tree of small folders is then walked by the runtime's workers alone. One status look.
bool lists_in_place(const std::filesystem::path& folder);
// The same from a status of the folder already looked at without following a link (as its
// parent's listing looks at each entry).
bool lists_in_place(const struct stat& folder);

// `list_path_now`, but none for a folder larger than `lists_in_place` lists in place, which is
// left to a `list_path_now` elsewhere (the blocking pool): a file, a missing path or a small
// folder is listed here, from the one look at the path's status that the listing needs anyway.
std::optional<drav_base::Result<ListedPath, std::string>> list_path_now_unless_large(const std::filesystem::path& root,
                                                                                    const std::string& relative,
                                                                                    const LeftBefore& left_before);

// `list_path_now` and `list_path_now_unless_large` for a folder whose status its parent's
// listing just looked at (`folder`): listed from that status, without a look at its path and
// at each folder above it again.
drav_base::Result<ListedPath, std::string> list_folder_now(const std::filesystem::path& root, const std::string& relative,
                                                           const LeftBefore& left_before, const struct stat& folder);
std::optional<drav_base::Result<ListedPath, std::string>> list_folder_now_unless_large(
    const std::filesystem::path& root, const std::string& relative, const LeftBefore& left_before,
    const struct stat& folder);

}  // namespace drav_revision::util::fs
