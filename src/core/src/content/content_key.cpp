/*
 * Computes SHA-256 digests with OpenSSL and converts between raw bytes and hex text. Encoding
 * always produces lower case, so equal bytes give equal key text, while decoding takes either
 * case.
 */
#include "nalvo/content/content_key.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace nalvo {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string sha256_hex(ByteSpan bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  // EVP_Digest fails only when the library cannot set up a context (out of memory).
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    throw std::runtime_error("SHA-256 digest could not be computed");
  }
  return bytes_to_hex(digest.data(), digest.size());
}

std::string sha256_content_key(ByteSpan bytes) { return "sha256:" + sha256_hex(bytes); }

std::string bytes_to_hex(const std::uint8_t* bytes, std::size_t count) {
  std::string hex;
  hex.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    // The high half of the byte comes first, so 0xaf becomes "af".
    hex.push_back(kHexDigits[bytes[i] >> 4]);
    hex.push_back(kHexDigits[bytes[i] & 0x0f]);
  }
  return hex;
}

// The text must have exactly two digits for each output byte. On a bad digit the bytes before it
// are already written, so out is meaningful only when the result is true.
bool hex_to_bytes(std::string_view text, std::uint8_t* out, std::size_t count) {
  if (text.size() != count * 2) return false;
  for (std::size_t i = 0; i < count; ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // For "4f" the halves are 4 and 15, which gives 64 + 15 = 79.
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

}  // namespace nalvo
