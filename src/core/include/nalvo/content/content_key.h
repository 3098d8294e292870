#pragma once

// Content keys: content is named by "sha256:" followed by the 64 lower-case hexadecimal
// digits of the SHA-256 digest of its bytes. Pure functions, safe on any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "nalvo/binary_stream.h"

namespace nalvo {

// The SHA-256 digest (FIPS 180-4) of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(ByteSpan bytes);

// "sha256:" followed by sha256_hex of the bytes; 71 characters in all.
std::string sha256_content_key(ByteSpan bytes);

// Two lower-case hexadecimal digits per byte, in byte order.
std::string bytes_to_hex(const std::uint8_t* bytes, std::size_t count);

// Fills exactly `count` bytes from 2 × count hexadecimal digits of either case. False when the
// text has another length or a pair is not two digits; the bytes written before the bad pair
// stay written.
bool hex_to_bytes(std::string_view text, std::uint8_t* out, std::size_t count);

}  // namespace nalvo
