#pragma once
// Hexadecimal text forms of the fixed-size identifiers (hashes, contexts, addresses).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "drav_base/error/result.h"

namespace drav_base {

// Why a text did not parse as a fixed-size identifier. The messages are part of the
// interface: configuration readers and callers show them as they are.
struct HexError {
  enum class Kind { InvalidCharacter, OddLength, InvalidLength };
  Kind kind = Kind::InvalidLength;
  char character = 0;        // InvalidCharacter only
  std::size_t position = 0;  // byte index within the piece being parsed

  std::string message() const;
  bool operator==(const HexError&) const = default;
};

// Lower-case, two digits per byte, high nibble first.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Decodes exactly out.size() bytes; any other text length is InvalidLength.
Result<void, HexError> hex_decode_exact(std::string_view text, std::span<std::uint8_t> out);

}  // namespace drav_base
