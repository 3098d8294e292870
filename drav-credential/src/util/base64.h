#pragma once
// Base64 as the credential formats need it (RFC 4648): the standard alphabet with padding for
// sealed tokens, the URL alphabet without padding for JWT segments. Decoding is strict: only
// the canonical form of some byte string decodes (no whitespace, no stray padding, unused bits
// zero).
#include <optional>
#include <string>
#include <string_view>

namespace drav_credential::util {

enum class Base64Alphabet { Standard, UrlNoPad };

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet);
std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet);

}  // namespace drav_credential::util
