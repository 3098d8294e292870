#pragma once
// The Unicode library's case mapping, loaded when a text outside ASCII is first lower-cased:
// ASCII texts are lower-cased without it, so most processes never map it.
#include <unicode/ucasemap.h>
#include <unicode/ustring.h>

#include <optional>
#include <string>
#include <string_view>

namespace drav_base::loading {

struct UnicodeLibrary {
  decltype(&::u_strFromUTF8WithSub) str_from_utf8_with_sub = nullptr;
  decltype(&::u_strToLower) str_to_lower = nullptr;
  decltype(&::u_strToUTF8) str_to_utf8 = nullptr;
  decltype(&::ucasemap_open) casemap_open = nullptr;
  decltype(&::ucasemap_close) casemap_close = nullptr;
  decltype(&::ucasemap_utf8ToLower) casemap_utf8_to_lower = nullptr;
};

// The loaded library. Throws std::runtime_error naming the library when it cannot be loaded or
// lacks a function (a broken installation: the text cannot be lower-cased as stored names
// require); a later call tries again.
const UnicodeLibrary& unicode_library();

// `text` lower-cased when it holds only ASCII bytes, where every mapping, in any locale without
// language-specific rules, turns 'A'-'Z' into 'a'-'z' and leaves the rest; none otherwise.
std::optional<std::string> ascii_lower_case(std::string_view text);

}  // namespace drav_base::loading
