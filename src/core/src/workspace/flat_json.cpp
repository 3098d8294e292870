/*
 * Reads values out of small JSON texts by searching for a quoted key and scanning forward from its
 * colon, and escapes strings for writing. No tree is built, so each read starts again from the
 * beginning of the text it is given. To read a list of records, a caller cuts out the array's
 * inside, splits that into its top-level objects, and reads keys from each object's text, which
 * keeps one record's keys from answering for another's. Absent or malformed values come back as an
 * empty optional, false or the caller's fallback, not as an exception for bad input.
 */
#include "flat_json.h"

#include <charconv>
#include <sstream>

namespace nalvo::workspace_detail {

namespace {

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The first occurrence of the quoted key that is followed, white space aside, by a colon: a
// value that happens to equal a key name ("author", "status") is not taken for that key.
std::size_t find_quoted_key(std::string_view text, std::string_view key) {
  std::string quoted;
  quoted.reserve(key.size() + 2);
  quoted += '"';
  quoted += key;
  quoted += '"';
  for (std::size_t at = text.find(quoted); at != std::string_view::npos; at = text.find(quoted, at + 1)) {
    std::size_t next = at + quoted.size();
    while (next < text.size() && json_space(text[next])) ++next;
    // The position returned is that of the opening quote, so callers add key.size() + 2 to step
    // past both quotes: for "id" at 0 the colon search starts at 4.
    if (next < text.size() && text[next] == ':') return at;
  }
  return std::string_view::npos;
}

// Scans for the close of a bracket pair; inside strings a backslash takes the next byte with
// it, so an escaped quote never ends a string and braces inside names never count.
struct StringTracker {
  bool in_string = false;
  bool escaped = false;
  // True when the byte belongs to a string (and so is not structure).
  bool consume(char c) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        // The closing quote still counts as part of the string, so the caller skips it and sees
        // structure again from the next byte.
        in_string = false;
      }
      return true;
    }
    if (c == '"') {
      in_string = true;
      return true;
    }
    return false;
  }
};

}  // namespace

std::optional<std::string> json_string(std::string_view text, std::string_view key) {
  const std::size_t at = find_quoted_key(text, key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t colon = text.find(':', at + key.size() + 2);
  if (colon == std::string_view::npos) return std::nullopt;
  const std::size_t open = text.find('"', colon + 1);
  if (open == std::string_view::npos || open + 1 >= text.size()) return std::nullopt;
  // An empty value is a found value: it gives an empty string, while a missing key or an unclosed
  // string gives no value.
  if (text[open + 1] == '"') return std::string();
  std::string raw;
  bool escaped = false;
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (escaped) {
      raw += c;
      escaped = false;
      continue;
    }
    if (c == '\\') {
      // The backslash is kept in raw because json_unescape decodes the whole text once at the end;
      // here the flag only stops an escaped quote from closing the string.
      raw += c;
      escaped = true;
      continue;
    }
    if (c == '"') return json_unescape(raw);
    raw += c;
  }
  return std::nullopt;
}

bool json_bool(std::string_view text, std::string_view key) {
  const std::size_t at = find_quoted_key(text, key);
  if (at == std::string_view::npos) return false;
  std::size_t i = text.find(':', at + key.size() + 2);
  if (i == std::string_view::npos) return false;
  ++i;
  while (i < text.size() && json_space(text[i])) ++i;
  // The scan may have reached the end of the text; substr allows that position and yields an empty
  // view, so a key without a value reads as false.
  return text.substr(i, 4) == "true";
}

std::string json_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both bytes of a pair are taken together, so an escaped backslash followed by n stays a
    // backslash and an n and does not become a line feed. A lone backslash at the end is copied as
    // it is.
    if (text[i] == '\\' && i + 1 < text.size()) {
      ++i;
      out += text[i] == 'n' ? '\n' : text[i];
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<std::string> json_array_text(std::string_view text, std::string_view key) {
  const std::size_t at = find_quoted_key(text, key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t colon = text.find(':', at + key.size() + 2);
  if (colon == std::string_view::npos) return std::nullopt;
  const std::size_t open = text.find('[', colon + 1);
  if (open == std::string_view::npos) return std::nullopt;
  StringTracker strings;
  int depth = 0;
  // The scan starts on the opening bracket itself, which raises depth to 1, so [[1],[2]] gives
  // [1],[2] and [] gives an empty string.
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (strings.consume(c)) continue;
    if (c == '[') {
      ++depth;
    } else if (c == ']') {
      if (--depth == 0) return std::string(text.substr(open + 1, i - open - 1));
    }
  }
  return std::nullopt;
}

std::vector<std::string> json_top_level_object_entries(std::string_view text) {
  std::vector<std::string> objects;
  StringTracker strings;
  // Objects inside an array are not top level, so the input has to be the array's inside, as
  // json_array_text returns it; with the outer brackets left on, nothing would be collected.
  int objects_depth = 0, arrays_depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (strings.consume(c)) continue;
    switch (c) {
      case '{':
        if (objects_depth == 0 && arrays_depth == 0) start = i;
        ++objects_depth;
        break;
      case '}':
        // The depth tests keep stray closing brackets from driving a counter below zero, which
        // would hide the objects after them.
        if (objects_depth > 0 && --objects_depth == 0 && arrays_depth == 0) {
          objects.emplace_back(text.substr(start, i - start + 1));
        }
        break;
      case '[': ++arrays_depth; break;
      case ']':
        if (arrays_depth > 0) --arrays_depth;
        break;
      default: break;
    }
  }
  return objects;
}

std::uint64_t json_u64(std::string_view text, std::string_view key, std::uint64_t fallback) {
  const std::size_t at = find_quoted_key(text, key);
  if (at == std::string_view::npos) return fallback;
  std::size_t i = text.find(':', at);
  if (i == std::string_view::npos) return fallback;
  ++i;
  while (i < text.size() && json_space(text[i])) ++i;
  std::size_t end = i;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  // Without a leading digit there is no number: -3 and a quoted "7" both give the fallback, while
  // 12.5 gives 12.
  if (end == i) return fallback;
  std::uint64_t value = 0;
  const auto [ptr, error] = std::from_chars(text.data() + i, text.data() + end, value);
  // A run of digits too large for 64 bits, such as 18446744073709551616, gives the fallback and
  // not a wrapped value.
  if (error != std::errc() || ptr != text.data() + end) return fallback;
  return value;
}

std::optional<Vector3> json_vector3(std::string_view text, std::string_view key) {
  const std::size_t at = find_quoted_key(text, key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t colon = text.find(':', at + key.size() + 2);
  if (colon == std::string_view::npos) return std::nullopt;
  const std::size_t open = text.find('[', colon + 1);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = text.find(']', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream in(std::string(text.substr(open + 1, close - open - 1)));
  Vector3 v;
  char comma1 = 0, comma2 = 0;
  // Stream extraction skips white space, so [1, 2, 3] and [1,2,3] read alike; fewer than three
  // numbers fail here, and a wrong separator fails on the next line.
  if (!(in >> v.x >> comma1 >> v.y >> comma2 >> v.z)) return std::nullopt;
  if (comma1 != ',' || comma2 != ',') return std::nullopt;
  return v;
}

// Escapes exactly the characters that json_unescape turns back, so a text survives the round trip;
// extending one of the two means extending the other.
std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (const char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out += c; break;
    }
  }
  return out;
}

std::string json_quoted(std::string_view text) { return '"' + json_escape(text) + '"'; }

}  // namespace nalvo::workspace_detail
