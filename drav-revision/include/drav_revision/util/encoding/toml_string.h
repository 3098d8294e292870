#pragma once
// TOML basic strings: text written between double quotes on one line, with quotes, backslashes
// and control characters escaped, as the configuration files this library writes hold them.
#include <string>
#include <string_view>

namespace drav_revision::util::encoding {

std::string toml_basic_string(std::string_view text);

}  // namespace drav_revision::util::encoding
