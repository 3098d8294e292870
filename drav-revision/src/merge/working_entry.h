#pragma once
// What the abort and the resolve calls look at in the working tree, at any depth: a tree deep
// enough holds files whose absolute paths no single system call takes, and std::filesystem
// answers for those as if nothing were there, which would pass a user's edit over as gone.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace drav_revision::merge {

// The status of the entry at `at` as std::filesystem::symlink_status (or status, with `follow`)
// gives it with an error code: not_found where nothing is there, none where it cannot be told.
// With `size`, the entry's size is stored there when it is known.
std::filesystem::file_status entry_status(const std::filesystem::path& at, bool follow = false,
                                          std::uintmax_t* size = nullptr);

// Whether the two paths name one entry (links followed); false where either cannot be told.
bool same_entry(const std::filesystem::path& a, const std::filesystem::path& b);

// The bytes of a working file, or none where it cannot be opened.
std::optional<std::string> working_bytes(const std::filesystem::path& at);

// Every entry below the folder `at`, at any depth, each folder before what it holds: its path
// relative to `at` (with '/' between names) and its status, links not followed. None when a
// folder on the way cannot be listed.
std::optional<std::vector<std::pair<std::string, std::filesystem::file_status>>> entries_below(
    const std::filesystem::path& at);

}  // namespace drav_revision::merge
