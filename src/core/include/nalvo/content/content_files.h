#pragma once

// The file steps every content store uses: whole blobs are installed under a temporary name
// and renamed into place, so a reader sees no file or the complete one; reads report a
// missing, short or unreadable file as absence.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "nalvo/binary_stream.h"

namespace nalvo {

// The 64 digits of a "sha256:" key (71 characters, digits of either case, kept as they
// stand); absent for anything else.
std::optional<std::string> digest_from_key(std::string_view key);

// Creates the parent directories, writes a sibling temporary file (its name tells processes
// and threads apart) and renames it over the path. When the rename fails because another
// writer installed the file first, that file is kept. Throws std::runtime_error with
// "could not create content store directory: ", "could not write content blob: ",
// "could not finish content blob: " or "could not install content blob: ".
void write_binary_file_atomically(const std::filesystem::path& path, ByteSpan bytes);

std::optional<Bytes> read_binary_file(const std::filesystem::path& path);

// Absent for an empty path, an unreadable file or a range not wholly inside the file; a
// length of 0 inside the file gives a present, empty vector.
std::optional<Bytes> read_binary_file_range(const std::filesystem::path& path, std::uint64_t offset,
                                            std::uint64_t length);

// The size of a regular file, queried without throwing; absent for an empty path or any error.
std::optional<std::uint64_t> file_size_if_present(const std::filesystem::path& path);

}  // namespace nalvo
