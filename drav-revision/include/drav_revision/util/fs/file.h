#pragma once
// Small file queries shared by the instance file and the legacy anchor files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>

namespace drav_revision::util::fs {

// Whether the path exists: true, false, or nothing when the query itself failed (a permission
// problem, say), so that a caller can tell "known to be gone" from "could not tell".
std::optional<bool> path_exists(const std::filesystem::path& path);

// Whether the folder at `path`, at any depth of the tree, holds no entry: nothing when it
// cannot be listed.
std::optional<bool> folder_is_empty(const std::filesystem::path& path);

// Fills `out` with the first bytes of the file; a file shorter than `out` fails with an
// end-of-file error (no_message_available).
std::error_code read_file_prefix(const std::filesystem::path& path, std::span<std::uint8_t> out);

}  // namespace drav_revision::util::fs
