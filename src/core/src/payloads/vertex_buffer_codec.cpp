/*
 * Writes version 1 vertex streams and reads versions 0 and 1, passing version 0 to meshoptimizer.
 * Vertices are cut into blocks, and each 4-byte channel of a block becomes four byte columns of
 * deltas against the preceding vertex. A column is stored as nothing when all zero, as literal
 * bytes, or as groups of 16 with their own bit widths. A tail holds the first vertex and the
 * channel modes. Both directions seed `previous` with that vertex and carry the last vertex of
 * each block into the next, so blocks must be processed in order.
 */
#include "nalvo/payloads/vertex_buffer_codec.h"

#include <meshoptimizer.h>

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nalvo {

namespace {

// Fixed by the bitstream: changing any of these changes the format.
constexpr std::uint8_t kHeaderTag = 0xa0;  // high nibble of the first byte; the low nibble is the version
constexpr int kVersion = 1;
constexpr std::size_t kBlockBytesTarget = 8192;
constexpr std::size_t kBlockMaxVertices = 256;
// Must stay a power of two, because the rounding below masks with kGroupSize - 1.
constexpr std::size_t kGroupSize = 16;
// Every group may be read with this many bytes available; the tail padding guarantees it.
constexpr std::size_t kGroupReadLimit = 24;
// Equal to kGroupReadLimit, so even the last group before the tail has 24 bytes between its start
// and the end of the stream.
constexpr std::size_t kTailMinSize = 24;
// Sizes the fixed arrays that hold one vertex; valid_vertex_size keeps larger vertices away from
// them.
constexpr std::size_t kMaxVertexSize = 256;

// Bit widths selectable per group: control 0 picks among the first four, control 1
// among the last four.
constexpr std::array<int, 5> kGroupBits = {0, 1, 2, 4, 8};

// Two-bit mode of one byte column. Values 0 and 1 double as the offset into kGroupBits, giving the
// widths 0, 1, 2, 4 or 1, 2, 4, 8.
enum Control : int { kControlLowBits = 0, kControlHighBits = 1, kControlZero = 2, kControlLiteral = 3 };
// Low two bits of a channel byte. For xor the high four bits hold a rotation. The encoder here
// picks bytes or words; xor is handled when decoding.
enum Channel : int { kChannelBytes = 0, kChannelWords = 1, kChannelXor = 2 };

// With 48-byte vertices 8192 / 48 is 170, which rounds down to 160. With 12-byte vertices 682
// rounds to 672 and is capped at 256. The largest vertex size, 256, still gives 32, so a block is
// never empty. The size must not be zero.
std::size_t block_vertex_count(std::size_t vertex_size) {
  // Whole groups of 16 vertices, so the block's byte columns split into groups evenly.
  const std::size_t count = (kBlockBytesTarget / vertex_size) & ~(kGroupSize - 1);
  return std::min(count, kBlockMaxVertices);
}

// Rounds up: 16 stays 16 and 17 becomes 32.
std::size_t align_to_group(std::size_t count) { return (count + kGroupSize - 1) & ~(kGroupSize - 1); }

// Each group takes a two-bit selector, four to a byte. 160 vertices make 10 groups and need 3
// bytes.
std::size_t group_header_size(std::size_t aligned_count) { return (aligned_count / kGroupSize + 3) / 4; }

// One whole vertex plus one mode byte for each 4-byte channel.
std::size_t tail_size(std::size_t vertex_size) { return vertex_size + vertex_size / 4; }

// A 16-byte vertex has a 20-byte tail, padded to 24; a 20-byte vertex has 25 and needs no padding.
std::size_t padded_tail_size(std::size_t vertex_size) { return std::max(tail_size(vertex_size), kTailMinSize); }

// Zero is excluded because callers divide by the size, and the multiple of 4 lets every channel be
// complete.
bool valid_vertex_size(std::size_t vertex_size) {
  return vertex_size > 0 && vertex_size <= kMaxVertexSize && vertex_size % 4 == 0;
}

// Moves the sign into the lowest bit so that small steps either way give small codes: 1 becomes 2,
// and 0xff, which is -1, becomes 1.
std::uint8_t zigzag8(std::uint8_t v) { return static_cast<std::uint8_t>((v << 1) ^ ((v & 0x80) ? 0xff : 0)); }
std::uint16_t zigzag16(std::uint16_t v) {
  return static_cast<std::uint16_t>((v << 1) ^ ((v & 0x8000) ? 0xffff : 0));
}
// 0u minus the low bit is either zero or all ones, which flips the bits back for negative steps: 1
// gives 0xff and 2 gives 1.
std::uint8_t unzigzag8(std::uint8_t v) { return static_cast<std::uint8_t>((v >> 1) ^ (0u - (v & 1u))); }
std::uint16_t unzigzag16(std::uint16_t v) { return static_cast<std::uint16_t>((v >> 1) ^ (0u - (v & 1u))); }
// Zero is handled apart because shifting a 32-bit value by 32 is undefined.
std::uint32_t rotate_left(std::uint32_t v, int r) { return r == 0 ? v : (v << r) | (v >> (32 - r)); }

// Assembled byte by byte, so the result does not depend on the host's byte order or on the
// pointer's alignment.
std::uint32_t load_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// ---- encoding ----------------------------------------------------------------------------

// Byte j (0..3) of the delta of each vertex's 4-byte channel starting at byte k, into
// column[0..count). `previous` is the vertex before the first one.
void channel_deltas(std::uint8_t* column, const std::uint8_t* vertices, std::size_t count, std::size_t vertex_size,
                    const std::uint8_t* previous, std::size_t k, std::size_t j, int channel) {
  const std::uint8_t* prev = previous;
  const std::uint8_t* vertex = vertices;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t delta = 0;
    if (channel == kChannelBytes) {
      delta = zigzag8(static_cast<std::uint8_t>(vertex[k + j] - prev[k + j]));
    } else if (channel == kChannelWords) {
      // Bytes 0 and 1 belong to the word at k, bytes 2 and 3 to the word at k + 2. The whole word
      // is subtracted and zigzagged before one byte is cut out, so a carry costs little: from
      // 0x00ff to 0x0100 the word columns get 2 and 0, where byte mode would give 2 and 2.
      const std::size_t w = k + (j & ~std::size_t{1});
      const auto v = static_cast<std::uint16_t>(vertex[w] | vertex[w + 1] << 8);
      const auto p = static_cast<std::uint16_t>(prev[w] | prev[w + 1] << 8);
      delta = static_cast<std::uint8_t>(zigzag16(static_cast<std::uint16_t>(v - p)) >> ((j & 1) * 8));
    } else {
      delta = static_cast<std::uint8_t>((load_u32(vertex + k) ^ load_u32(prev + k)) >> (j * 8));
    }
    column[i] = delta;
    prev = vertex;
    vertex += vertex_size;
  }
}

// Size in bytes of one group at the given width, without its selector. SIZE_MAX marks width 0 as
// impossible for a group that has a nonzero value.
std::size_t group_size_at(const std::uint8_t* group, int bits) {
  if (bits == 0) {
    for (std::size_t i = 0; i < kGroupSize; ++i)
      if (group[i] != 0) return SIZE_MAX;
    return 0;
  }
  if (bits == 8) return kGroupSize;
  const unsigned sentinel = (1u << bits) - 1;
  std::size_t size = kGroupSize * static_cast<std::size_t>(bits) / 8;
  // A value equal to the sentinel also needs an extra byte, since the reader takes all ones as an
  // escape. At 2 bits, a group with two values of 3 or more costs 4 + 2 = 6 bytes.
  for (std::size_t i = 0; i < kGroupSize; ++i) size += group[i] >= sentinel;
  return size;
}

// Index 0..3 into `bits` of the smallest encoding of the group. Ties go to the last entry
// of the table, then to the width the column's previous group used (never displacing the
// literal 8-bit form), then to the earliest entry. This reproduces the library encoder's
// choices byte for byte.
int best_group_bits(const std::uint8_t* group, const int* bits, int previous_bits, std::size_t* size_out) {
  // Starting from the last entry gives it the ties. Take widths 1, 2, 4, 8 and a group with eight
  // values of 15 or more and eight from 3 to 14: the sizes are 18, 20, 16 and 16, and the literal
  // form stays.
  int best = 3;
  std::size_t best_size = group_size_at(group, bits[3]);
  for (int b = 0; b < 3; ++b) {
    const std::size_t size = group_size_at(group, bits[b]);
    if (size < best_size || (size == best_size && bits[b] == previous_bits && bits[best] != 8)) {
      best = b;
      best_size = size;
    }
  }
  if (size_out) *size_out = best_size;
  return best;
}

// Swaps nibbles, then pairs, then single bits, so 0x01 becomes 0x80. Applying it twice restores
// the byte, which is why both directions share it.
std::uint8_t reverse_bits(std::uint8_t b) {
  b = static_cast<std::uint8_t>((b & 0xf0) >> 4 | (b & 0x0f) << 4);
  b = static_cast<std::uint8_t>((b & 0xcc) >> 2 | (b & 0x33) << 2);
  b = static_cast<std::uint8_t>((b & 0xaa) >> 1 | (b & 0x55) << 1);
  return b;
}

// Writes at most 24 bytes, namely 8 packed bytes at 4 bits plus 16 escapes. The caller has checked
// for that much room, so there is no bounds check here.
std::uint8_t* write_group(std::uint8_t* out, const std::uint8_t* group, int bits) {
  if (bits == 0) return out;
  if (bits == 8) {
    std::memcpy(out, group, kGroupSize);
    return out + kGroupSize;
  }
  const unsigned sentinel = (1u << bits) - 1;
  const std::size_t per_byte = 8 / static_cast<std::size_t>(bits);
  for (std::size_t i = 0; i < kGroupSize; i += per_byte) {
    unsigned byte = 0;
    for (std::size_t k = 0; k < per_byte; ++k) {
      // Large values are packed as the sentinel and follow in full below. At 2 bits the values 1,
      // 0, 9, 2 pack as 01 00 11 10, or 0x4e, and the 9 comes later as an extra byte.
      const unsigned v = std::min<unsigned>(group[i + k], sentinel);
      byte = (byte << bits) | v;
    }
    // One-bit groups keep their first value in the lowest bit.
    *out++ = bits == 1 ? reverse_bits(static_cast<std::uint8_t>(byte)) : static_cast<std::uint8_t>(byte);
  }
  // The extras keep the order of the values, because the reader takes the next one at each
  // sentinel it meets.
  for (std::size_t i = 0; i < kGroupSize; ++i) {
    if (group[i] >= sentinel) *out++ = group[i];
  }
  return out;
}

// Size of a column stored with one control's bit widths (group headers included).
std::size_t column_size(const std::uint8_t* column, std::size_t aligned_count, const int* bits) {
  std::size_t size = group_header_size(aligned_count);
  for (std::size_t i = 0; i < aligned_count; i += kGroupSize) {
    std::size_t group_size = 0;
    // No previous width is passed: it only settles ties between equal sizes, so the total is the
    // same without it.
    best_group_bits(column + i, bits, -1, &group_size);
    size += group_size;
  }
  return size;
}

int choose_control(const std::uint8_t* column, std::size_t count, std::size_t aligned_count) {
  // Looking at the first count entries is enough, as the rest is zero padding.
  if (std::all_of(column, column + count, [](std::uint8_t b) { return b == 0; })) return kControlZero;
  const std::size_t low = column_size(column, aligned_count, kGroupBits.data());
  const std::size_t high = column_size(column, aligned_count, kGroupBits.data() + 1);
  // The comparison is with count, not the aligned count, because a literal column stores exactly
  // one byte per vertex. Equal low and high sizes choose the high widths.
  if (low < count || high < count) return low < high ? kControlLowBits : kControlHighBits;
  return kControlLiteral;
}

// Writes the selectors and then the groups, and returns the new write position, or nullptr when
// the output is too small. A null result travels up through encode_block and ends as a return
// value of 0.
std::uint8_t* write_column(std::uint8_t* out, std::uint8_t* end, const std::uint8_t* column,
                           std::size_t aligned_count, const int* bits) {
  const std::size_t header_size = group_header_size(aligned_count);
  if (static_cast<std::size_t>(end - out) < header_size) return nullptr;
  std::uint8_t* header = out;
  std::memset(header, 0, header_size);
  out += header_size;
  // Matches no width, so the first group of a column has no earlier choice to favour in a tie.
  int previous_bits = -1;
  for (std::size_t i = 0; i < aligned_count; i += kGroupSize) {
    // Demands the longest possible group even if the actual one is shorter, since its size is not
    // yet known here.
    if (static_cast<std::size_t>(end - out) < kGroupReadLimit) return nullptr;
    const int best = best_group_bits(column + i, bits, previous_bits, nullptr);
    previous_bits = bits[best];
    const std::size_t group_index = i / kGroupSize;
    // Group 5 lands in header byte 1, shifted by 2 bits. The or relies on the header having been
    // cleared above.
    header[group_index / 4] |= static_cast<std::uint8_t>(best << ((group_index % 4) * 2));
    out = write_group(out, column + i, bits[best]);
  }
  return out;
}

// Picks how a 4-byte channel is delta-coded by trial-encoding every third block.
int choose_channel(const std::uint8_t* vertices, std::size_t vertex_count, std::size_t vertex_size, std::size_t k,
                   std::size_t block_size) {
  std::array<std::uint8_t, kBlockMaxVertices> column{};
  std::array<std::uint8_t, kMaxVertexSize> previous{};
  std::array<std::size_t, 2> sizes{};
  for (std::size_t first = 0; first < vertex_count; first += block_size * 3) {
    const std::size_t count = std::min(block_size, vertex_count - first);
    const std::size_t aligned = align_to_group(count);
    // The first block has no predecessor and uses its own first vertex, which makes the first
    // delta zero, as in the real encoding. Later samples use the vertex just before them.
    std::memcpy(previous.data(), vertices + (first == 0 ? 0 : first - 1) * vertex_size, vertex_size);
    for (int channel = kChannelBytes; channel <= kChannelWords; ++channel) {
      for (std::size_t j = 0; j < 4; ++j) {
        std::fill(column.begin(), column.end(), std::uint8_t{0});
        channel_deltas(column.data(), vertices + first * vertex_size, count, vertex_size, previous.data(), k, j,
                       channel);
        // Estimated without the literal fallback, as the library's encoder does.
        sizes[channel] += std::min(column_size(column.data(), aligned, kGroupBits.data()),
                                   column_size(column.data(), aligned, kGroupBits.data() + 1));
      }
    }
  }
  // A tie keeps byte deltas.
  return sizes[kChannelWords] < sizes[kChannelBytes] ? kChannelWords : kChannelBytes;
}

// Writes one control byte per channel, then the columns in channel and byte order. Returns the new
// write position, or nullptr if the output runs out, in which case `previous` is not advanced.
std::uint8_t* encode_block(std::uint8_t* out, std::uint8_t* end, const std::uint8_t* vertices, std::size_t count,
                           std::size_t vertex_size, std::uint8_t* previous, const std::uint8_t* channels) {
  const std::size_t aligned = align_to_group(count);
  const std::size_t control_size = vertex_size / 4;
  if (static_cast<std::size_t>(end - out) < control_size) return nullptr;
  std::uint8_t* control = out;
  std::memset(control, 0, control_size);
  out += control_size;

  std::array<std::uint8_t, kBlockMaxVertices> column{};
  for (std::size_t k = 0; k < vertex_size; k += 4) {
    for (std::size_t j = 0; j < 4; ++j) {
      // Clears what the last column left behind, so a partial final group is padded with zeros.
      std::fill(column.begin(), column.end(), std::uint8_t{0});
      channel_deltas(column.data(), vertices, count, vertex_size, previous, k, j, channels[k / 4]);
      const int mode = choose_control(column.data(), count, aligned);
      // Column 0 takes the lowest two bits. Modes 2, 2, 0, 3 give 0xca.
      control[k / 4] |= static_cast<std::uint8_t>(mode << (j * 2));
      if (mode == kControlLiteral) {
        if (static_cast<std::size_t>(end - out) < count) return nullptr;
        std::memcpy(out, column.data(), count);
        out += count;
      } else if (mode != kControlZero) {
        out = write_column(out, end, column.data(), aligned, kGroupBits.data() + mode);
        if (!out) return nullptr;
      }
    }
  }
  // Done after the last channel, because every channel's deltas still need the old predecessor.
  std::memcpy(previous, vertices + (count - 1) * vertex_size, vertex_size);
  return out;
}

// ---- decoding ----------------------------------------------------------------------------

// One group of 16 values packed `kBits` wide, most significant bits first (least significant
// first for 1-bit groups); a value of all ones stands for the next byte after the packed ones.
// Every extra byte is read whether or not it is used, so the loop has no data-dependent
// branch; read_column guarantees kGroupReadLimit readable bytes, which covers that read.
template <int kBits>
const std::uint8_t* read_packed_group(const std::uint8_t* in, std::uint8_t* group) {
  constexpr unsigned kSentinel = (1u << kBits) - 1;
  constexpr std::size_t kPerByte = 8 / kBits;
  // The extras begin right behind the packed bytes, for example at byte 4 for 2-bit values.
  const std::uint8_t* extra = in + kGroupSize / kPerByte;
  for (std::size_t i = 0; i < kGroupSize; i += kPerByte) {
    const std::uint8_t byte = kBits == 1 ? reverse_bits(in[i / kPerByte]) : in[i / kPerByte];
    for (std::size_t k = 0; k < kPerByte; ++k) {
      const unsigned v = (byte >> (8 - kBits * (k + 1))) & kSentinel;
      // At 4 bits the extras start at byte 8 and have advanced at most 15 times by the last value,
      // so the furthest read is byte 23 of the 24 available.
      const std::uint8_t next = *extra;
      const bool escaped = v == kSentinel;
      group[i + k] = escaped ? next : static_cast<std::uint8_t>(v);
      extra += escaped ? 1 : 0;
    }
  }
  return extra;
}

// The widths come from kGroupBits, so the default case is the 8-bit literal form.
const std::uint8_t* read_group(const std::uint8_t* in, std::uint8_t* group, int bits) {
  switch (bits) {
    case 0: std::memset(group, 0, kGroupSize); return in;
    case 1: return read_packed_group<1>(in, group);
    case 2: return read_packed_group<2>(in, group);
    case 4: return read_packed_group<4>(in, group);
    default: std::memcpy(group, in, kGroupSize); return in + kGroupSize;
  }
}

// Fills the column in whole groups, so it needs room for aligned_count bytes, at most 256. Returns
// the next read position, or nullptr when the input is too short.
const std::uint8_t* read_column(const std::uint8_t* in, const std::uint8_t* end, std::uint8_t* column,
                                std::size_t aligned_count, const int* bits) {
  const std::size_t header_size = group_header_size(aligned_count);
  if (static_cast<std::size_t>(end - in) < header_size) return nullptr;
  const std::uint8_t* header = in;
  in += header_size;
  for (std::size_t i = 0; i < aligned_count; i += kGroupSize) {
    // The longest group is 24 bytes; the stream's tail padding makes this hold for every
    // well-formed stream, so it also bounds every read of read_group.
    if (static_cast<std::size_t>(end - in) < kGroupReadLimit) return nullptr;
    const std::size_t group_index = i / kGroupSize;
    const int selector = (header[group_index / 4] >> ((group_index % 4) * 2)) & 3;
    in = read_group(in, column + i, bits[selector]);
  }
  return in;
}

// Turns the four byte columns of the 4-byte channel at byte k into the block's vertices:
// each vertex is the previous one plus (bytes, words) or xor (rotated) its delta, so the
// channel is a running sum down the block. With SSE2 the columns are transposed 16 vertices
// at a time and the running sum is taken four vertices per register.
using BlockColumns = std::array<std::array<std::uint8_t, kBlockMaxVertices>, 4>;

// Rebuilds vertices from index `from` on; `prev` must be the finished vertex just before it. Only
// the four bytes at k are written, so channels can be decoded one after another. Returns false for
// mode 3, which has no meaning here.
bool apply_channel_scalar(std::uint8_t* vertices, std::size_t from, std::size_t count, std::size_t vertex_size,
                          std::size_t k, const std::uint8_t* prev, const BlockColumns& columns, int channel) {
  for (std::size_t i = from; i < count; ++i) {
    std::uint8_t* vertex = vertices + i * vertex_size;
    switch (channel & 3) {
      case kChannelBytes:
        for (std::size_t j = 0; j < 4; ++j) {
          vertex[k + j] = static_cast<std::uint8_t>(prev[k + j] + unzigzag8(columns[j][i]));
        }
        break;
      case kChannelWords:
        for (std::size_t w = 0; w < 4; w += 2) {
          const auto delta = static_cast<std::uint16_t>(columns[w][i] | columns[w + 1][i] << 8);
          const auto p = static_cast<std::uint16_t>(prev[k + w] | prev[k + w + 1] << 8);
          // The cast wraps modulo 65536, mirroring the subtraction in channel_deltas.
          const auto v = static_cast<std::uint16_t>(p + unzigzag16(delta));
          vertex[k + w] = static_cast<std::uint8_t>(v);
          vertex[k + w + 1] = static_cast<std::uint8_t>(v >> 8);
        }
        break;
      case kChannelXor: {
        const std::uint32_t delta = static_cast<std::uint32_t>(columns[0][i]) |
                                    static_cast<std::uint32_t>(columns[1][i]) << 8 |
                                    static_cast<std::uint32_t>(columns[2][i]) << 16 |
                                    static_cast<std::uint32_t>(columns[3][i]) << 24;
        // The high four bits rotate the delta right, expressed as a left rotation: 8 becomes a
        // left rotation by 24. The mask turns the 32 that comes from no rotation into 0.
        const std::uint32_t v = rotate_left(delta, (32 - (channel >> 4)) & 31) ^ load_u32(prev + k);
        for (std::size_t j = 0; j < 4; ++j) vertex[k + j] = static_cast<std::uint8_t>(v >> (8 * j));
        break;
      }
      default:
        return false;
    }
    prev = vertex;
  }
  return true;
}

#if defined(__SSE2__)
// Gives the same bytes as the scalar version. Whole groups of 16 go through the registers and the
// remaining vertices through apply_channel_scalar.
bool apply_channel(std::uint8_t* vertices, std::size_t count, std::size_t vertex_size, std::size_t k,
                   const std::uint8_t* previous, const BlockColumns& columns, int channel) {
  const int mode = channel & 3;
  if (mode == 3) return false;
  const __m128i ones8 = _mm_set1_epi8(1);
  const __m128i low7 = _mm_set1_epi8(0x7f);
  const __m128i ones16 = _mm_set1_epi16(1);
  const __m128i zero = _mm_setzero_si128();
  const __m128i rotate_left = _mm_cvtsi32_si128((32 - (channel >> 4)) & 31);
  // Without rotation this count is 32. The SSE2 shift yields zero for counts above 31, so the or
  // below leaves the delta unchanged and no special case is needed.
  const __m128i rotate_right = _mm_cvtsi32_si128(32 - ((32 - (channel >> 4)) & 31));
  // The four channel bytes of the preceding vertex, repeated in every lane so they can be added to
  // all four running sums at once.
  __m128i carry = _mm_set1_epi32(static_cast<int>(load_u32(previous + k)));
  const std::size_t whole = count & ~(kGroupSize - 1);
  for (std::size_t i = 0; i < whole; i += kGroupSize) {
    const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(columns[0].data() + i));
    const __m128i c1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(columns[1].data() + i));
    const __m128i c2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(columns[2].data() + i));
    const __m128i c3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(columns[3].data() + i));
    // Interleaves bytes and then byte pairs, so that each of the four rows holds four consecutive
    // vertices with their four channel bytes side by side.
    const __m128i lo01 = _mm_unpacklo_epi8(c0, c1), hi01 = _mm_unpackhi_epi8(c0, c1);
    const __m128i lo23 = _mm_unpacklo_epi8(c2, c3), hi23 = _mm_unpackhi_epi8(c2, c3);
    __m128i rows[4] = {_mm_unpacklo_epi16(lo01, lo23), _mm_unpackhi_epi16(lo01, lo23), _mm_unpacklo_epi16(hi01, hi23),
                       _mm_unpackhi_epi16(hi01, hi23)};
    for (__m128i& d : rows) {
      if (mode == kChannelBytes) {
        // SSE2 has no 8-bit shift, so 16-bit lanes are shifted and the mask removes the bit that
        // crossed over from the neighbouring byte.
        d = _mm_xor_si128(_mm_and_si128(_mm_srli_epi16(d, 1), low7), _mm_sub_epi8(zero, _mm_and_si128(d, ones8)));
        // Running sum in two steps: a, b, c, d becomes a, a+b, b+c, c+d, and the shift by 8 bytes
        // then completes it to a, a+b, a+b+c, a+b+c+d.
        d = _mm_add_epi8(d, _mm_slli_si128(d, 4));
        d = _mm_add_epi8(d, _mm_slli_si128(d, 8));
        d = _mm_add_epi8(d, carry);
      } else if (mode == kChannelWords) {
        d = _mm_xor_si128(_mm_srli_epi16(d, 1), _mm_sub_epi16(zero, _mm_and_si128(d, ones16)));
        d = _mm_add_epi16(d, _mm_slli_si128(d, 4));
        d = _mm_add_epi16(d, _mm_slli_si128(d, 8));
        d = _mm_add_epi16(d, carry);
      } else {
        d = _mm_or_si128(_mm_sll_epi32(d, rotate_left), _mm_srl_epi32(d, rotate_right));
        d = _mm_xor_si128(d, _mm_slli_si128(d, 4));
        d = _mm_xor_si128(d, _mm_slli_si128(d, 8));
        d = _mm_xor_si128(d, carry);
      }
      // Copies the last lane, the newest vertex, into all lanes for the next row. The rows
      // therefore have to be processed in order.
      carry = _mm_shuffle_epi32(d, 0xff);
    }
    alignas(16) std::uint32_t values[16];
    for (int r = 0; r < 4; ++r) _mm_store_si128(reinterpret_cast<__m128i*>(values + 4 * r), rows[r]);
    std::uint8_t* out = vertices + i * vertex_size + k;
    // Spreads the packed values over the vertices, one stride apart. memcpy is used because the
    // targets need not be aligned.
    for (std::size_t v = 0; v < kGroupSize; ++v, out += vertex_size) std::memcpy(out, values + v, 4);
  }
  if (whole == count) return true;
  // The scalar part continues from the last vertex written above, or from the block's predecessor
  // if there was no whole group.
  return apply_channel_scalar(vertices, whole, count, vertex_size, k,
                              whole == 0 ? previous : vertices + (whole - 1) * vertex_size, columns, channel);
}
#else
bool apply_channel(std::uint8_t* vertices, std::size_t count, std::size_t vertex_size, std::size_t k,
                   const std::uint8_t* previous, const BlockColumns& columns, int channel) {
  return apply_channel_scalar(vertices, 0, count, vertex_size, k, previous, columns, channel);
}
#endif

// Mirror of encode_block: returns the next read position, or nullptr on short input or an unusable
// channel mode. Vertices may already be partly written by then.
const std::uint8_t* decode_block(const std::uint8_t* in, const std::uint8_t* end, std::uint8_t* vertices,
                                 std::size_t count, std::size_t vertex_size, std::uint8_t* previous,
                                 const std::uint8_t* channels) {
  const std::size_t aligned = align_to_group(count);
  const std::size_t control_size = vertex_size / 4;
  if (static_cast<std::size_t>(end - in) < control_size) return nullptr;
  const std::uint8_t* control = in;
  in += control_size;

  // Four byte columns of one channel; each decodes whole groups, so it has aligned room.
  BlockColumns columns{};
  for (std::size_t k = 0; k < vertex_size; k += 4) {
    for (std::size_t j = 0; j < 4; ++j) {
      const int mode = (control[k / 4] >> (j * 2)) & 3;
      std::uint8_t* column = columns[j].data();
      if (mode == kControlLiteral) {
        // A literal column holds count bytes without group padding, unlike the packed forms.
        if (static_cast<std::size_t>(end - in) < count) return nullptr;
        std::memcpy(column, in, count);
        in += count;
      } else if (mode == kControlZero) {
        std::memset(column, 0, count);
      } else {
        in = read_column(in, end, column, aligned, kGroupBits.data() + mode);
        if (!in) return nullptr;
      }
    }

    // Has to wait for all four columns, since words and xor combine bytes from several of them.
    if (!apply_channel(vertices, count, vertex_size, k, previous, columns, channels[k / 4])) return nullptr;
  }
  // Comes after the last channel, because each one starts from the old predecessor.
  std::memcpy(previous, vertices + (count - 1) * vertex_size, vertex_size);
  return in;
}

}  // namespace

// Returns 0 for an unusable vertex size. For 100 vertices of 16 bytes there is one block, counted
// as a full 256 vertices: 4 + 16 * (256 + 4) = 4164, plus 1 header byte and a 24-byte tail, gives
// 4189.
std::size_t vertex_buffer_v1_bound(std::size_t vertex_count, std::size_t vertex_size) {
  if (!valid_vertex_size(vertex_size)) return 0;
  const std::size_t block_size = block_vertex_count(vertex_size);
  const std::size_t blocks = (vertex_count + block_size - 1) / block_size;
  // A column never costs more than its literal form plus its group headers.
  const std::size_t per_block = vertex_size / 4 + vertex_size * (block_size + group_header_size(block_size));
  return 1 + blocks * per_block + padded_tail_size(vertex_size);
}

// Returns the number of bytes written, or 0 on bad sizes or too little output. Zero vertices still
// produce a valid stream of the header byte and a tail of zeros.
std::size_t encode_vertex_buffer_v1(std::span<std::uint8_t> output, std::span<const std::uint8_t> vertices,
                                    std::size_t vertex_count, std::size_t vertex_size) {
  // Divides instead of multiplying, so a huge vertex count cannot overflow the comparison.
  if (!valid_vertex_size(vertex_size) || vertices.size() / vertex_size < vertex_count) return 0;
  std::uint8_t* out = output.data();
  std::uint8_t* const end = output.data() + output.size();
  if (output.empty()) return 0;
  *out++ = static_cast<std::uint8_t>(kHeaderTag | kVersion);

  std::array<std::uint8_t, kMaxVertexSize> first{};
  if (vertex_count > 0) std::memcpy(first.data(), vertices.data(), vertex_size);
  // A separate copy, because `previous` moves on with each block while the tail needs the original
  // first vertex.
  std::array<std::uint8_t, kMaxVertexSize> previous = first;

  const std::size_t block_size = block_vertex_count(vertex_size);
  std::array<std::uint8_t, kMaxVertexSize / 4> channels{};
  // A single vertex is its own predecessor, so its deltas are zero in either mode and the default
  // of byte deltas will do.
  if (vertex_count > 1) {
    for (std::size_t k = 0; k < vertex_size; k += 4) {
      channels[k / 4] =
          static_cast<std::uint8_t>(choose_channel(vertices.data(), vertex_count, vertex_size, k, block_size));
    }
  }

  for (std::size_t first_vertex = 0; first_vertex < vertex_count; first_vertex += block_size) {
    const std::size_t count = std::min(block_size, vertex_count - first_vertex);
    out = encode_block(out, end, vertices.data() + first_vertex * vertex_size, count, vertex_size, previous.data(),
                       channels.data());
    if (!out) return 0;
  }

  const std::size_t tail = tail_size(vertex_size);
  const std::size_t padded = padded_tail_size(vertex_size);
  if (static_cast<std::size_t>(end - out) < padded) return 0;
  // The padding goes in front of the tail's contents, so the decoder can find the first vertex and
  // the modes by counting back from the end.
  std::memset(out, 0, padded - tail);
  out += padded - tail;
  std::memcpy(out, first.data(), vertex_size);
  out += vertex_size;
  std::memcpy(out, channels.data(), vertex_size / 4);
  out += vertex_size / 4;
  return static_cast<std::size_t>(out - output.data());
}

// Returns 0 on success, -1 for bad sizes or an unknown header, -2 for short or malformed data and
// -3 when the blocks do not end exactly at the tail. For version 0 the library's own result is
// returned. After a failure the destination may be partly overwritten.
int decode_vertex_buffer(std::span<std::uint8_t> destination, std::size_t vertex_count, std::size_t vertex_size,
                         std::span<const std::uint8_t> stream) {
  if (!valid_vertex_size(vertex_size) || destination.size() / vertex_size < vertex_count) return -1;
  if (stream.empty() || (stream[0] & 0xf0) != kHeaderTag) return -1;
  const int version = stream[0] & 0x0f;
  if (version == 0) {
    return meshopt_decodeVertexBuffer(destination.data(), vertex_count, vertex_size, stream.data(), stream.size());
  }
  if (version != kVersion) return -1;

  const std::uint8_t* in = stream.data() + 1;
  const std::uint8_t* const end = stream.data() + stream.size();
  const std::size_t tail = tail_size(vertex_size);
  const std::size_t padded = padded_tail_size(vertex_size);
  // Must precede the reads below, which step back from the end by the size of the tail.
  if (stream.size() < 1 + padded) return -2;

  std::array<std::uint8_t, kMaxVertexSize> previous{};
  // The first vertex seeds the deltas just as in the encoder, where the first block also started
  // from it.
  std::memcpy(previous.data(), end - tail, vertex_size);
  const std::uint8_t* channels = end - tail + vertex_size;

  const std::size_t block_size = block_vertex_count(vertex_size);
  for (std::size_t first = 0; first < vertex_count; first += block_size) {
    const std::size_t count = std::min(block_size, vertex_count - first);
    in = decode_block(in, end, destination.data() + first * vertex_size, count, vertex_size, previous.data(),
                      channels);
    if (!in) return -2;
  }
  // The block reader is bounded by the end of the stream, not by the start of the tail, so this
  // comparison catches blocks that ran into the tail as well as bytes left over before it.
  if (static_cast<std::size_t>(end - in) != padded) return -3;
  return 0;
}

}  // namespace nalvo
