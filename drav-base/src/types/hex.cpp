/*
 * Converts bytes to lowercase hex and back, accepting either case when decoding, and words the
 * decoding errors. Decoding fills a buffer of fixed size and stops at the first bad digit.
 */
#include "drav_base/types/hex.h"

namespace drav_base {

std::string HexError::message() const {
  switch (kind) {
    case Kind::InvalidCharacter:
      return "Invalid character '" + std::string(1, character) + "' at position " + std::to_string(position);
    case Kind::OddLength:
      return "Odd number of digits";
    case Kind::InvalidLength:
      break;
  }
  return "Invalid string length";
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return text;
}

namespace {
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<void, HexError> hex_decode_exact(std::string_view text, std::span<std::uint8_t> out) {
  // Checked first so that text[i + 1] stays in range below. Text of odd length also ends here, as
  // InvalidLength.
  if (text.size() != out.size() * 2) return Err(HexError{HexError::Kind::InvalidLength});
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit_value(text[i]);
    if (hi < 0) return Err(HexError{HexError::Kind::InvalidCharacter, text[i], i});
    const int lo = digit_value(text[i + 1]);
    if (lo < 0) return Err(HexError{HexError::Kind::InvalidCharacter, text[i + 1], i + 1});
    // The first digit is the high half: "4f" gives 4 << 4 | 15, or 79. Bytes decoded before an
    // error stay in out, so callers must discard it on failure.
    out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return {};
}

}  // namespace drav_base
