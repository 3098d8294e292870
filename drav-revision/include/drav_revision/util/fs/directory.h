#pragma once
// Directory listings and letter-case renames, run on the blocking pool inside the caller's
// execution context.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "drav_base/error/result.h"
#include "drav_base/runtime/channel.h"
#include "drav_base/runtime/task.h"

namespace drav_revision::util::fs {

struct DirectoryEntry {
    std::string name;             // invalid UTF-8 replaced by U+FFFD
    struct stat metadata {};      // of the entry itself: a symbolic link is not followed
    std::uint64_t name_hash = 0;  // hash_string of the name
};

// The metadata of a directory entry, without following a link.
drav_base::Result<struct stat, std::error_code> resolve_entry_metadata(const std::filesystem::path& entry);

// Sends every entry whose metadata can be read, in the operating system's order, then closes
// the channel. A directory that cannot be opened sends nothing. A receiver that went away does
// not stop the walk.
void list_directory_body(const std::filesystem::path& directory, drav_base::runtime::Sender<DirectoryEntry> sender);

// Starts the listing on the blocking pool; the receiver sees the entries as they come.
drav_base::runtime::Receiver<DirectoryEntry> list_directory(std::filesystem::path directory);

// The names of the entries of `directory` that differ from `name` in letter case only (not
// `name` itself), in the operating system's order; none where the directory cannot be read.
std::vector<std::string> other_spellings_in(const std::filesystem::path& directory, std::string_view name);

// Renames a path whose name changes only in letter case, on the blocking pool inside the
// caller's execution context. The first form gives the operating-system error as it is (an
// I/O error when the blocking task itself failed); the second makes it
// "Unable to rename file system path {} to {}: {}".
drav_base::runtime::Task<std::error_code> unify_name_case_rename(std::filesystem::path from,
                                                                 std::filesystem::path to);
drav_base::runtime::Task<drav_base::Result<void, std::string>> unify_name_case_rename_message(
    std::filesystem::path from, std::filesystem::path to);

// The blocking bodies of the two forms.
std::error_code name_case_rename_body(const std::filesystem::path& from, const std::filesystem::path& to);
drav_base::Result<void, std::string> name_case_rename_body_message(const std::filesystem::path& from,
                                                                   const std::filesystem::path& to);

}  // namespace drav_revision::util::fs
