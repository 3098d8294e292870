#pragma once

// Content keys: content is named by "sha256:" followed by the 64 lower-case hexadecimal
// digits of the SHA-256 digest of its bytes. Pure functions, safe on any thread.

#include <string>

#include "nalvo/binary_stream.h"

namespace nalvo {

// The SHA-256 digest (FIPS 180-4) of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(ByteSpan bytes);

// "sha256:" followed by sha256_hex of the bytes; 71 characters in all.
std::string sha256_content_key(ByteSpan bytes);

}  // namespace nalvo
