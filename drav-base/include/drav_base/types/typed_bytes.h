#pragma once
// Shared byte buffers that hold arrays of fixed-layout records (index entries, node
// blocks), and the two helpers that let such records be read in place.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "drav_base/allocator/allocator.h"

namespace drav_base {

// A growable byte buffer whose memory comes from the library's allocator (the host's
// functions when it installed them): the buffers that hold fragment payloads and content.
using ByteBuffer = std::vector<std::uint8_t, allocator::LibraryAllocator<std::uint8_t>>;

// An immutable view into bytes kept alive by a shared owner; slices share the owner.
class Bytes {
 public:
  Bytes() = default;
  Bytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> view)
      : owner_(std::move(owner)), view_(view) {}
  explicit Bytes(std::vector<std::uint8_t> bytes) : Bytes(from_vector(std::move(bytes))) {}
  static Bytes from_vector(std::vector<std::uint8_t> bytes);
  // Takes the buffer over; its bytes stay where they are.
  static Bytes from_buffer(ByteBuffer bytes);
  static Bytes copy_of(std::span<const std::uint8_t> bytes) { return from_vector({bytes.begin(), bytes.end()}); }

  Bytes slice(std::size_t offset, std::size_t length) const { return Bytes(owner_, view_.subspan(offset, length)); }
  const std::uint8_t* data() const { return view_.data(); }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  std::span<const std::uint8_t> span() const { return view_; }
  operator std::span<const std::uint8_t>() const { return view_; }

  // Equal contents, wherever the bytes live.
  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size() == b.size() && (a.empty() || std::equal(a.data(), a.data() + a.size(), b.data()));
  }

 private:
  std::shared_ptr<const void> owner_;
  std::span<const std::uint8_t> view_;
};

namespace typed_bytes {

// The buffer itself when empty or when its first byte sits on a multiple of `alignment`
// (no copy); otherwise a copy in a new, suitably aligned buffer. Used with the record
// alignments 4 and 8.
Bytes to_aligned(Bytes buffer, std::size_t alignment);

// A new growable buffer of `count` 32-byte records: the old bytes, then zeros. The old
// content must not be longer than count * 32 bytes.
std::vector<std::uint8_t> clone_and_resize_zeroed(std::span<const std::uint8_t> buffer, std::size_t count);

}  // namespace typed_bytes
}  // namespace drav_base
