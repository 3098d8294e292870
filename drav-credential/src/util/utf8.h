#pragma once
#include <string_view>

namespace drav_credential::util {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool is_utf8(std::string_view bytes);

}  // namespace drav_credential::util
