/*
 * Wraps owned buffers as shared byte views, and makes aligned or zero-padded copies of bytes.
 */
#include "drav_base/types/typed_bytes.h"

#include <cassert>
#include <cstring>

namespace drav_base {

Bytes Bytes::from_vector(std::vector<std::uint8_t> bytes) {
  auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  // Taken before owner is moved into the result. It points at the buffer held by the shared
  // object, which does not move with the pointer.
  const std::span<const std::uint8_t> view(owner->data(), owner->size());
  return Bytes(std::move(owner), view);
}

Bytes Bytes::from_buffer(ByteBuffer bytes) {
  auto owner = std::make_shared<const ByteBuffer>(std::move(bytes));
  const std::span<const std::uint8_t> view(owner->data(), owner->size());
  return Bytes(std::move(owner), view);
}

namespace typed_bytes {

Bytes to_aligned(Bytes buffer, std::size_t alignment) {
  if (buffer.empty() || reinterpret_cast<std::uintptr_t>(buffer.data()) % alignment == 0) return buffer;
  // operator new aligns every block to at least 16 bytes.
  return Bytes::copy_of(buffer.span());
}

std::vector<std::uint8_t> clone_and_resize_zeroed(std::span<const std::uint8_t> buffer, std::size_t count) {
  assert(buffer.size() <= count * 32);
  std::vector<std::uint8_t> out(count * 32, 0);
  // With count 2, a 40-byte buffer becomes 64 bytes ending in 24 zeros. The smaller size bounds
  // the copy where assert is compiled out.
  std::memcpy(out.data(), buffer.data(), buffer.size() < out.size() ? buffer.size() : out.size());
  return out;
}

}  // namespace typed_bytes
}  // namespace drav_base
