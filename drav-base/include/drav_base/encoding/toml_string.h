#pragma once
// The TOML the library writes into its configuration and token files. Texts are basic strings:
// between double quotes on one line, with the quote, the backslash and every control character
// escaped (the short escapes where TOML has one, \uXXXX for the rest); other bytes, UTF-8
// included, are written as they are. Keys are bare when TOML allows it, else quoted the same way.
#include <string>
#include <string_view>

namespace drav_base::encoding {

std::string toml_basic_string(std::string_view text);

// A key bare when it is made only of ASCII letters, digits, '_' and '-', else a basic string.
std::string toml_key(std::string_view key);

}  // namespace drav_base::encoding
