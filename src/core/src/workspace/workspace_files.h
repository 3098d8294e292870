#pragma once

// Paths, whole-file reads and atomic writes shared by every part of the workspace manager.
// Index files are small and always rewritten whole, so they are written to a temporary file
// beside the target and renamed into place: a reader sees the old or the new file, never a mix.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nalvo::workspace_detail {

// The platform's absolute path (the argument itself when that fails), lexically normal. Every
// project path, cache key and lock key of the workspace manager goes through it.
std::filesystem::path absolute_normalized(const std::filesystem::path& path);

// The steady-clock reading at first use, in decimal; fixed for the life of the process, so
// per-process checkout folders of two running players never collide.
const std::string& workspace_process_token();

// The whole file; empty when it is missing or cannot be read.
std::string read_text_file(const std::filesystem::path& path);

// Tells a missing file (empty text, not `unreadable`) from one that exists but cannot be
// opened or read (`unreadable`): a rewrite after reading the latter would drop its records.
struct IndexText {
  std::string text;
  bool unreadable = false;
};
IndexText read_index_text(const std::filesystem::path& path);

// For operations that rewrite an index: throws "could not read workspace file: " and the path
// when the file exists but cannot be read.
std::string read_index_text_for_update(const std::filesystem::path& path);

// The file's bytes; nothing when it cannot be opened or read.
std::optional<std::vector<std::uint8_t>> read_binary_file(const std::filesystem::path& path);

// Creates the parent folders, writes a temporary file unique to this write in the same folder
// and renames it onto the path. Throws "could not create workspace folder: ", "could not
// write workspace file: " or "could not install workspace file: " with the cause.
void write_text_file_atomically(const std::filesystem::path& path, const std::string& text);

// Milliseconds since the Unix epoch of the system clock, in decimal.
std::string now_milliseconds_text();

// Removes a folder tree, ignoring every error.
void remove_tree_quietly(const std::filesystem::path& path);

}  // namespace nalvo::workspace_detail
