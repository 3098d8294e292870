#pragma once
// The values by which the library names stored content: a BLAKE3 `Hash`, the 16-byte
// `Context` that scopes content, and the `Address` (hash within context) of an object.
// Stores, wire formats and metadata use these layouts byte for byte.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drav_base/error/result.h"
#include "drav_base/types/hex.h"

namespace drav_base {

template <class Tag>
class Id16;
struct ContextTag;
using Context = Id16<ContextTag>;
using Partition = Id16<struct PartitionTag>;

class Hash {
 public:
  static constexpr std::size_t kSize = 32;
  std::array<std::uint8_t, kSize> bytes{};

  constexpr Hash() = default;
  constexpr explicit Hash(const std::array<std::uint8_t, kSize>& b) : bytes(b) {}

  // Standard unkeyed 32-byte BLAKE3 digest, on the calling thread.
  static Hash hash_buffer(std::span<const std::uint8_t> data);
  // The same digest with subtrees hashed on oneTBB workers (those of the caller's arena,
  // so the compute pool's limit holds when called from it); worth it only for large
  // buffers (up to 1 MiB are hashed on the calling thread).
  static Hash hash_buffer_parallel(std::span<const std::uint8_t> data);

  // Lenient: fewer than 32 bytes gives the all-zero hash (callers that must tell a
  // missing value from zero check the length themselves); extra bytes are ignored.
  static Hash from_bytes(std::span<const std::uint8_t> data);
  static Hash from_context(const Context& context);  // context, then 16 zero bytes
  static Hash from_u64(std::uint64_t n);             // n little-endian, then zeros
  static Result<Hash, HexError> from_str(std::string_view text);

  Context to_context() const;  // first 16 bytes
  std::string to_string() const;
  std::vector<std::uint8_t> to_buffer() const { return {bytes.begin(), bytes.end()}; }
  bool is_zero() const;

  auto operator<=>(const Hash&) const = default;
};

// A 16-byte opaque identifier. `Context` and `Partition` share these forms but are
// distinct types so the two are never mixed up.
template <class Tag>
class Id16 {
 public:
  static constexpr std::size_t kSize = 16;
  std::array<std::uint8_t, kSize> bytes{};

  constexpr Id16() = default;
  constexpr explicit Id16(const std::array<std::uint8_t, kSize>& b) : bytes(b) {}

  static Id16 from_bytes(std::span<const std::uint8_t> data);  // lenient, like Hash
  // A UUID's 16 bytes in their standard order.
  static Id16 from_uuid(const std::array<std::uint8_t, kSize>& uuid) { return Id16(uuid); }
  static Result<Id16, HexError> from_str(std::string_view text);

  std::string to_string() const { return hex_encode(bytes); }
  std::vector<std::uint8_t> to_buffer() const { return {bytes.begin(), bytes.end()}; }
  bool is_zero() const;

  auto operator<=>(const Id16&) const = default;
};
extern template class Id16<ContextTag>;
extern template class Id16<PartitionTag>;

class Address {
 public:
  static constexpr std::size_t kSize = 48;  // hash bytes, then context bytes
  Hash hash;
  Context context;

  constexpr Address() = default;
  constexpr Address(const Hash& h, const Context& c) : hash(h), context(c) {}

  static Address zero_context_hash(const Hash& h) { return Address(h, Context()); }
  static Address from_bytes(std::span<const std::uint8_t> data);  // lenient, like Hash
  // "<64 hex>" (zero context) or "<64 hex>-<32 hex>".
  static Result<Address, HexError> from_str(std::string_view text);

  std::string to_string() const;  // always 97 characters
  std::array<std::uint8_t, kSize> to_bytes() const;

  auto operator<=>(const Address&) const = default;
};

}  // namespace drav_base

template <>
struct std::hash<drav_base::Hash> {
  std::size_t operator()(const drav_base::Hash& h) const noexcept {
    std::size_t v;  // the digest is uniform: its first bytes are a fine bucket key
    std::memcpy(&v, h.bytes.data(), sizeof v);
    return v;
  }
};
template <class Tag>
struct std::hash<drav_base::Id16<Tag>> {
  std::size_t operator()(const drav_base::Id16<Tag>& c) const noexcept {
    std::size_t a, b;
    std::memcpy(&a, c.bytes.data(), sizeof a);
    std::memcpy(&b, c.bytes.data() + 8, sizeof b);
    return a ^ (b * 0x9e3779b97f4a7c15ull);
  }
};
template <>
struct std::hash<drav_base::Address> {
  std::size_t operator()(const drav_base::Address& a) const noexcept {
    return std::hash<drav_base::Hash>()(a.hash) ^ (std::hash<drav_base::Context>()(a.context) * 31);
  }
};
