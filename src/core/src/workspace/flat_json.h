#pragma once

// The flat JSON readers and the string escaping of the workspace, review and comment index
// files. The files are written by hand in a fixed layout and read back by searching for keys,
// not by parsing: a key is found wherever its quoted form occurs first, nested objects and
// string values included.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nalvo::workspace_detail {

// The value after the first quoted occurrence of the key: the first double-quoted text after
// the following colon, unescaped.
std::optional<std::string> json_string(std::string_view text, std::string_view key);
// True only when the word true follows the key's colon (white space skipped).
bool json_bool(std::string_view text, std::string_view key);
// A backslash and a character become that character ("\n" becomes a line feed).
std::string json_unescape(std::string_view text);
// The text strictly inside the array that follows the key.
std::optional<std::string> json_array_text(std::string_view text, std::string_view key);
// Every object of the text that starts outside any object or array, "{" to "}" inclusive.
std::vector<std::string> json_top_level_object_entries(std::string_view text);
// The leading run of decimal digits after the key's colon; the fallback for anything else.
std::uint64_t json_u64(std::string_view text, std::string_view key, std::uint64_t fallback);
// The three numbers of the array after the key.
struct Vector3 {
  double x = 0, y = 0, z = 0;
};
std::optional<Vector3> json_vector3(std::string_view text, std::string_view key);

// A line feed, a double quote and a backslash escaped; every other byte unchanged.
std::string json_escape(std::string_view text);
// The text escaped and in double quotes.
std::string json_quoted(std::string_view text);

}  // namespace nalvo::workspace_detail
