#pragma once
// Reading a Hash or Context field of a configuration file, given either as hexadecimal
// text or as raw bytes. Readers refuse any other value type as not matching
// kHexOrBytesExpectation.
#include <span>
#include <string_view>

#include "drav_base/error/result.h"
#include "drav_base/types/hex.h"

namespace drav_base {

inline constexpr std::string_view kHexOrBytesExpectation = "a hex string or byte buffer";

// Exactly twice as many digits as T has bytes: an odd count is "Odd number of digits",
// another wrong count "Invalid string length".
template <class T>
Result<T, HexError> hex_or_bytes_from_text(std::string_view text) {
  if (text.size() % 2 != 0) return Err(HexError{HexError::Kind::OddLength});
  T value;
  if (auto r = hex_decode_exact(text, value.bytes); !r) return Err(r.error());
  return value;
}

// Bytes convert leniently, as everywhere: too short gives the all-zero value.
template <class T>
T hex_or_bytes_from_bytes(std::span<const std::uint8_t> bytes) {
  return T::from_bytes(bytes);
}

}  // namespace drav_base
