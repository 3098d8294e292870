/*
 * Implements hashes, 16-byte identifiers and addresses, with their byte and text forms. Buffers of
 * at most one chunk take a short path, larger ones go through the official hasher, and the
 * parallel variant splits big buffers along the BLAKE3 tree and joins the halves. As the split
 * follows the tree's own shape, the digest does not depend on which path was taken. Parsing from
 * bytes does not fail but yields zeros for short input, while parsing from text reports a
 * HexError.
 */
#include "drav_base/types/hash.h"

#include <blake3.h>
#include <tbb/parallel_invoke.h>

#include "blake3_tree.h"

namespace drav_base {

namespace {

constexpr std::size_t kChunkLen = BLAKE3_CHUNK_LEN;
// Subtrees at most this large are hashed by one thread: big enough that the join costs
// nothing, small enough that a 8-core machine gets plenty of pieces of a few MiB.
constexpr std::size_t kParallelGrain = std::size_t{1} << 19;

// Bytes in the left subtree of a node of `len` (> one chunk) bytes: the largest power
// of two of whole chunks that leaves at least one byte to the right.
std::size_t left_len(std::size_t len) {
  // Subtracting one keeps a byte for the right side: 2048 bytes give 1 full chunk and a left part
  // of 1024, not 2048. For 5120 bytes the result is 4 chunks, or 4096. With len at or below one
  // chunk this would be 0, for which __builtin_clzll is undefined.
  std::size_t full_chunks = (len - 1) / kChunkLen;
  std::size_t chunks = std::size_t{1} << (63 - __builtin_clzll(full_chunks));
  return chunks * kChunkLen;
}

// Splits recursively until a piece fits the grain, writing a non-root chaining value to out. The
// counter is the index of the piece's first chunk in the whole input, so the right half starts
// left / kChunkLen chunks later. A wrong counter would change the digest.
void subtree_cv(const std::uint8_t* input, std::size_t len, std::uint64_t counter, std::uint8_t* out) {
  if (len <= kParallelGrain) {
    drav_blake3_subtree_cv(input, len, counter, out);
    return;
  }
  const std::size_t left = left_len(len);
  std::uint8_t cvs[64];
  tbb::parallel_invoke([&] { subtree_cv(input, left, counter, cvs); },
                       [&] { subtree_cv(input + left, len - left, counter + left / kChunkLen, cvs + 32); });
  // Both halves are complete here, because parallel_invoke returns after its two tasks have
  // finished. They write to separate halves of cvs, so they need no lock.
  drav_blake3_parent_cv(cvs, cvs + 32, 0, out);
}

// Takes the first N bytes and ignores what follows; data shorter than N gives all zeros, not a
// partial copy.
template <std::size_t N>
std::array<std::uint8_t, N> leading_bytes(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, N> out{};
  if (data.size() >= N) std::memcpy(out.data(), data.data(), N);
  return out;
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes)
    if (b) return false;
  return true;
}

}  // namespace

Hash Hash::hash_buffer(std::span<const std::uint8_t> data) {
  if (data.size() <= kChunkLen) {
    Hash h;
    drav_blake3_chunk_digest(data.data(), data.size(), h.bytes.data());
    return h;
  }
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data.data(), data.size());
  Hash h;
  blake3_hasher_finalize(&hasher, h.bytes.data(), kSize);
  return h;
}

Hash Hash::hash_buffer_parallel(std::span<const std::uint8_t> data) {
  // Up to 1 MiB the work stays on the calling thread; above that, the top split is made here and
  // not in subtree_cv, since this join alone must be the root.
  if (data.size() <= 2 * kParallelGrain) return hash_buffer(data);
  const std::size_t left = left_len(data.size());
  std::uint8_t cvs[64];
  tbb::parallel_invoke([&] { subtree_cv(data.data(), left, 0, cvs); },
                       [&] { subtree_cv(data.data() + left, data.size() - left, left / kChunkLen, cvs + 32); });
  Hash h;
  drav_blake3_parent_cv(cvs, cvs + 32, 1, h.bytes.data());
  return h;
}

Hash Hash::from_bytes(std::span<const std::uint8_t> data) { return Hash(leading_bytes<kSize>(data)); }

Hash Hash::from_context(const Context& context) {
  Hash h;
  // The context fills the leading bytes and the rest stay zero, so to_context gets it back.
  std::memcpy(h.bytes.data(), context.bytes.data(), Context::kSize);
  return h;
}

Hash Hash::from_u64(std::uint64_t n) {
  Hash h;
  // Least significant byte first whatever the machine's byte order: 0xab becomes the byte ab
  // followed by 31 zero bytes.
  for (int i = 0; i < 8; ++i) h.bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return h;
}

Result<Hash, HexError> Hash::from_str(std::string_view text) {
  Hash h;
  if (auto r = hex_decode_exact(text, h.bytes); !r) return Err(r.error());
  return h;
}

Context Hash::to_context() const { return Context::from_bytes(bytes); }
std::string Hash::to_string() const { return hex_encode(bytes); }
bool Hash::is_zero() const { return all_zero(bytes); }

template <class Tag>
Id16<Tag> Id16<Tag>::from_bytes(std::span<const std::uint8_t> data) {
  return Id16(leading_bytes<kSize>(data));
}

template <class Tag>
Result<Id16<Tag>, HexError> Id16<Tag>::from_str(std::string_view text) {
  Id16 id;
  if (auto r = hex_decode_exact(text, id.bytes); !r) return Err(r.error());
  return id;
}

template <class Tag>
bool Id16<Tag>::is_zero() const {
  return all_zero(bytes);
}

// The member templates are defined in this source file, so the identifier types used elsewhere
// must be instantiated here.
template class Id16<ContextTag>;
template class Id16<PartitionTag>;

Address Address::from_bytes(std::span<const std::uint8_t> data) {
  // Short input gives a default address, without keeping a hash that might be complete. Bytes past
  // kSize are ignored.
  if (data.size() < kSize) return Address();
  return Address(Hash::from_bytes(data.first(Hash::kSize)), Context::from_bytes(data.subspan(Hash::kSize)));
}

Result<Address, HexError> Address::from_str(std::string_view text) {
  const auto dash = text.find('-');
  // Text without a dash is read as a hash alone.
  if (dash == std::string_view::npos) {
    auto h = Hash::from_str(text);
    if (!h) return Err(h.error());
    return zero_context_hash(h.value());
  }
  const std::string_view context_text = text.substr(dash + 1);
  // A second dash is reported as a length error before any digit is looked at.
  if (context_text.find('-') != std::string_view::npos) return Err(HexError{HexError::Kind::InvalidLength});
  auto h = Hash::from_str(text.substr(0, dash));
  if (!h) return Err(h.error());
  auto c = Context::from_str(context_text);
  if (!c) return Err(c.error());
  return Address(h.value(), c.value());
}

std::string Address::to_string() const { return hash.to_string() + "-" + context.to_string(); }

std::array<std::uint8_t, Address::kSize> Address::to_bytes() const {
  std::array<std::uint8_t, kSize> out;
  // Hash first, then context, the order Address::from_bytes reads.
  std::memcpy(out.data(), hash.bytes.data(), Hash::kSize);
  std::memcpy(out.data() + Hash::kSize, context.bytes.data(), Context::kSize);
  return out;
}

}  // namespace drav_base
