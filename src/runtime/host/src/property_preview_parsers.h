#pragma once

// The value parsers of property previews. Numbers are read as strtof reads them in the "C"
// locale, whatever the process locale; "nothing" is the answer to any failure.

#include <array>
#include <optional>
#include <string>

namespace nalvo::runtime {

// Three comma-separated numbers, each clamped to [0, 1]; a NaN component fails.
std::optional<std::array<float, 3>> parse_color3(const std::string& text);
// Three comma-separated finite numbers.
std::optional<std::array<float, 3>> parse_preview_vec3(const std::string& text);
// One finite number after optional spaces; the rest is ignored.
std::optional<float> parse_preview_float(const std::string& text);
// 1/true/yes/on or 0/false/no/off, any case, spaces ignored.
std::optional<bool> parse_preview_bool(const std::string& text);

}  // namespace nalvo::runtime
