#pragma once

// What the payload tests share: building byte strings field by field and
// expecting a decoder's exact message.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "nalvo/binary_stream.h"

namespace nalvo::test {

inline constexpr const char* kReadExceeded = "cooked binary read exceeded buffer";

// Runs `decode` and returns the std::runtime_error message it threw, or a marker text when
// it returned or threw anything else.
template <typename F>
std::string error_of(F&& decode) {
  try {
    decode();
  } catch (const std::runtime_error& e) {
    return e.what();
  } catch (...) {
    return "<non-runtime_error exception>";
  }
  return "<no error>";
}

inline Bytes cut(const Bytes& bytes, std::size_t size) { return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size)); }

inline Bytes with_extra_byte(Bytes bytes, std::uint8_t extra = 0) {
  bytes.push_back(extra);
  return bytes;
}

inline void put_u32_at(Bytes& bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace nalvo::test
