#pragma once
// Content inference without repository state: whether content still holds the marker lines a
// three-way text merge writes (conflicted), and whether it is text that can be merged or shown
// line by line (diffable).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "drav_base/error/result.h"
#include "drav_base/runtime/task.h"

namespace drav_revision::infer {

bool infer_is_conflicted_by_line(std::string_view line);
bool infer_is_conflicted_by_str(std::string_view text);
// False for a path whose metadata cannot be read; an error when the file exists but cannot be
// opened, read or repositioned.
drav_base::runtime::Task<drav_base::Result<bool, std::error_code>> infer_is_conflicted_by_path(std::filesystem::path path);

// The MIME type the content's leading bytes show, when they show a known kind.
std::optional<std::string_view> sniff_mime_type(std::span<const std::uint8_t> bytes);
bool infer_is_diffable_by_slice(std::span<const std::uint8_t> bytes);
// At most `limit` leading bytes of the file.
drav_base::runtime::Task<drav_base::Result<std::vector<std::uint8_t>, std::error_code>> infer_into_buffer(
    std::filesystem::path path, std::uint64_t limit);
// Never fails: a file that cannot be read is not diffable.
drav_base::runtime::Task<bool> infer_is_diffable_by_path(std::filesystem::path path);

}  // namespace drav_revision::infer
