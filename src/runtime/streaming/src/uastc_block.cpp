#include "nalvo/streaming/uastc_block.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace nalvo::runtime {
namespace {

// Per-mode layout. packing: 0 plain bits, 3 trits, 5 quints; components: 2 luminance-alpha,
// 3 RGB, 4 RGBA.
struct ModeInfo {
  std::uint8_t weight_bits;
  std::uint8_t endpoint_bits;
  std::uint8_t packing;
  std::uint8_t subsets;
  bool dual_plane;
  std::uint8_t components;
  std::uint8_t pattern_bits;
  bool bc1_hint1;
  bool etc1_bias;
  bool etc2_hints;
  bool component_select;
};

constexpr ModeInfo kModes[19] = {
    {4, 6, 3, 1, false, 3, 0, true, true, false, false},   // 0
    {2, 8, 0, 1, false, 3, 0, true, true, false, false},   // 1
    {3, 4, 0, 2, false, 3, 5, true, true, false, false},   // 2
    {2, 2, 3, 3, false, 3, 4, true, true, false, false},   // 3
    {2, 3, 5, 2, false, 3, 5, true, true, false, false},   // 4
    {3, 8, 0, 1, false, 3, 0, true, true, false, false},   // 5
    {2, 5, 5, 1, true, 3, 0, true, true, false, true},     // 6
    {2, 3, 5, 2, false, 3, 5, true, true, false, false},   // 7
    {0, 0, 0, 1, false, 4, 0, false, false, false, false}, // 8 (solid colour, its own layout)
    {2, 4, 0, 2, false, 4, 5, true, true, true, false},    // 9
    {4, 4, 3, 1, false, 4, 0, false, false, true, false},  // 10
    {2, 4, 3, 1, true, 4, 0, false, false, true, true},    // 11
    {3, 6, 3, 1, false, 4, 0, false, false, true, false},  // 12
    {1, 8, 0, 1, true, 4, 0, true, true, true, true},      // 13
    {2, 8, 0, 1, false, 4, 0, true, true, true, false},    // 14
    {4, 8, 0, 1, false, 2, 0, true, true, true, false},    // 15
    {2, 8, 0, 2, false, 2, 5, true, true, true, false},    // 16
    {2, 8, 0, 1, true, 2, 0, true, true, true, false},     // 17
    {5, 5, 0, 1, false, 3, 0, true, true, false, false},   // 18
};

constexpr std::uint32_t kSolidMode = 8;
constexpr std::uint32_t kReservedMode = 19;

// ASTC partition seeds of each mode's pattern table.
constexpr std::uint16_t kSeeds2[30] = {28,  20,  16,  29,  91,  9,   107, 72,  149, 204, 50,  114, 496, 17,  78,
                                       39,  252, 828, 43,  156, 116, 210, 476, 273, 684, 359, 246, 195, 694, 524};
constexpr std::uint16_t kSeeds3[11] = {260, 74, 32, 156, 183, 15, 745, 0, 335, 902, 254};
constexpr std::uint16_t kSeeds7[19] = {36, 48, 61, 137, 161, 183, 226, 281, 302, 307,
                                       479, 495, 593, 594, 605, 799, 812, 988, 993};

// BC7 counterparts of the patterns: the BC7 partition and, for each BC7 subset, the UASTC
// subset whose endpoints it takes.
constexpr std::uint8_t kBc7Partition2[30] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                                             15, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 29, 32, 33, 52};
constexpr bool kBc7Swapped2[30] = {false, false, true,  false, true,  false, true,  true,  false, true,
                                   false, true,  true,  true,  false, true,  true,  true,  false, false,
                                   false, true,  true,  false, true,  false, true,  true,  true,  true};
constexpr std::uint8_t kBc7Partition3[11] = {4, 8, 9, 10, 11, 12, 13, 20, 35, 36, 57};
constexpr std::uint8_t kBc7Order3[11][3] = {{0, 1, 2}, {1, 0, 2}, {1, 0, 2}, {1, 2, 0}, {1, 2, 0}, {0, 1, 2},
                                            {0, 2, 1}, {2, 0, 1}, {2, 0, 1}, {1, 0, 2}, {0, 1, 2}};
constexpr std::uint8_t kBc7Partition7[19] = {10, 11, 0, 2, 8, 13, 1, 33, 40, 20, 21, 58, 3, 32, 59, 34, 20, 14, 31};
constexpr std::uint8_t kBc7Order7[19][3] = {{0, 1, 0}, {0, 1, 0}, {1, 0, 0}, {0, 1, 0}, {1, 0, 1}, {0, 1, 0}, {0, 1, 1},
                                            {0, 1, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 1, 1},
                                            {1, 1, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {1, 0, 0}};
// The BC7 three-subset patterns behind the mode 7 table, in its order.
constexpr std::uint8_t kBc7Subsets7[19][16] = {
    {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2}, {0, 0, 1, 2, 0, 0, 1, 2, 0, 0, 1, 2, 0, 0, 1, 2},
    {0, 0, 1, 1, 0, 0, 1, 1, 0, 2, 2, 1, 2, 2, 2, 2}, {0, 0, 0, 0, 2, 0, 0, 1, 2, 2, 1, 1, 2, 2, 1, 1},
    {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2}, {0, 1, 2, 2, 0, 1, 2, 2, 0, 1, 2, 2, 0, 1, 2, 2},
    {0, 0, 0, 1, 0, 0, 1, 1, 2, 2, 1, 1, 2, 2, 2, 1}, {0, 2, 2, 2, 0, 0, 2, 2, 0, 0, 1, 2, 0, 0, 1, 1},
    {0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 0, 0, 1, 1}, {0, 1, 1, 1, 0, 1, 1, 1, 0, 2, 2, 2, 0, 2, 2, 2},
    {0, 0, 0, 1, 0, 0, 0, 1, 2, 2, 2, 1, 2, 2, 2, 1}, {0, 0, 2, 2, 1, 1, 2, 2, 1, 1, 2, 2, 0, 0, 2, 2},
    {0, 2, 2, 2, 0, 0, 2, 2, 0, 0, 1, 1, 0, 1, 1, 1}, {0, 0, 0, 0, 0, 0, 0, 2, 1, 1, 2, 2, 1, 2, 2, 2},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 1, 2}, {0, 0, 1, 1, 0, 0, 1, 2, 0, 0, 2, 2, 0, 2, 2, 2},
    {0, 1, 1, 1, 0, 1, 1, 1, 0, 2, 2, 2, 0, 2, 2, 2}, {0, 0, 1, 1, 0, 1, 1, 2, 1, 1, 2, 2, 1, 2, 2, 2},
    {0, 0, 0, 0, 2, 0, 0, 0, 2, 2, 1, 1, 2, 2, 2, 1}};

// BC7 anchor texels: of the second subset of two-subset partitions, and of the second and
// third subsets of three-subset partitions.
constexpr std::uint8_t kBc7Anchor2[64] = {15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
                                          15, 2,  8,  2,  2,  8,  8,  15, 2,  8,  2,  2,  8,  8,  2,  2,
                                          15, 15, 6,  8,  2,  8,  15, 15, 2,  8,  2,  2,  2,  15, 15, 6,
                                          6,  2,  6,  8,  15, 15, 2,  2,  15, 15, 15, 15, 15, 2,  2,  15};
constexpr std::uint8_t kBc7Anchor3a[64] = {3,  3,  15, 15, 8,  3,  15, 15, 8,  8,  6,  6,  6,  5,  3,  3,
                                           3,  3,  8,  15, 3,  3,  6,  10, 5,  8,  8,  6,  8,  5,  15, 15,
                                           8,  15, 3,  5,  6,  10, 8,  15, 15, 3,  15, 5,  15, 15, 15, 15,
                                           3,  15, 5,  5,  5,  8,  5,  10, 5,  10, 8,  13, 15, 12, 3,  3};
constexpr std::uint8_t kBc7Anchor3b[64] = {15, 8,  8,  3,  15, 15, 3,  8,  15, 15, 15, 15, 15, 15, 15, 8,
                                           15, 8,  15, 3,  15, 8,  15, 8,  3,  15, 6,  10, 15, 15, 10, 8,
                                           15, 3,  15, 10, 10, 8,  9,  10, 6,  15, 8,  15, 3,  6,  6,  8,
                                           15, 3,  15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 3,  15, 15, 8};

// The ASTC partition function (a hash of the seed and the texel position) for 4x4 blocks,
// which count as small blocks.
std::uint32_t hash52(std::uint32_t p) {
  p ^= p >> 15;
  p -= p << 17;
  p += p << 7;
  p += p << 4;
  p ^= p >> 5;
  p += p << 16;
  p ^= p >> 7;
  p ^= p >> 3;
  p ^= p << 6;
  p ^= p >> 17;
  return p;
}

std::uint8_t astc_partition(std::uint32_t seed, std::uint32_t x, std::uint32_t y, std::uint32_t count) {
  x <<= 1;
  y <<= 1;
  seed += (count - 1) * 1024;
  const std::uint32_t rnum = hash52(seed);
  std::uint32_t s[12] = {rnum & 0xF,         (rnum >> 4) & 0xF,  (rnum >> 8) & 0xF,  (rnum >> 12) & 0xF,
                         (rnum >> 16) & 0xF, (rnum >> 20) & 0xF, (rnum >> 24) & 0xF, (rnum >> 28) & 0xF,
                         (rnum >> 18) & 0xF, (rnum >> 22) & 0xF, (rnum >> 26) & 0xF, ((rnum >> 30) | (rnum << 2)) & 0xF};
  for (std::uint32_t& v : s) v *= v;
  std::uint32_t sh1, sh2;
  if (seed & 1) {
    sh1 = (seed & 2) ? 4 : 5;
    sh2 = count == 3 ? 6 : 5;
  } else {
    sh1 = count == 3 ? 6 : 5;
    sh2 = (seed & 2) ? 4 : 5;
  }
  const std::uint32_t sh3 = (seed & 0x10) ? sh1 : sh2;
  for (int i = 0; i < 8; ++i) s[i] >>= (i % 2 == 0) ? sh1 : sh2;
  for (int i = 8; i < 12; ++i) s[i] >>= sh3;
  const std::uint32_t a = (s[0] * x + s[1] * y + (rnum >> 14)) & 0x3F;
  const std::uint32_t b = (s[2] * x + s[3] * y + (rnum >> 10)) & 0x3F;
  std::uint32_t c = (s[4] * x + s[5] * y + (rnum >> 6)) & 0x3F;
  if (count < 3) c = 0;
  if (a >= b && a >= c) return 0;
  if (b >= c) return 1;
  return 2;
}

struct Tables {
  std::uint8_t mode_of_code[128];
  std::uint8_t code_length[128];
  std::uint8_t subsets2[30][16];
  std::uint8_t subsets3[11][16];
  std::uint8_t subsets7[19][16];
  // Per pattern, bit t set when texel t is the first of its subset: its weight has one bit fewer.
  std::uint16_t anchors2[30];
  std::uint16_t anchors3[11];
  std::uint16_t anchors7[19];
  std::uint8_t unquantized_weight[6][32];  // [bits][value] on the 0..64 scale
  std::uint8_t replicated[9][256];         // [bits][value] expanded to 8 bits
};

std::uint32_t replicate(std::uint32_t value, std::uint32_t bits, std::uint32_t to) {
  std::uint32_t out = 0;
  int shift = static_cast<int>(to);
  while (shift > 0) {
    shift -= static_cast<int>(bits);
    out |= shift >= 0 ? value << shift : value >> -shift;
  }
  return out;
}

template <std::size_t N>
void fill_patterns(const std::uint16_t (&seeds)[N], std::uint32_t count, std::uint8_t (*subsets)[16], std::uint16_t* anchors) {
  for (std::size_t p = 0; p < N; ++p) {
    bool seen[3] = {};
    anchors[p] = 0;
    for (std::uint32_t t = 0; t < 16; ++t) {
      const std::uint8_t s = astc_partition(seeds[p], t % 4, t / 4, count);
      subsets[p][t] = s;
      if (!seen[s]) anchors[p] |= static_cast<std::uint16_t>(1u << t);
      seen[s] = true;
    }
  }
}

Tables make_tables() {
  Tables t{};
  // The mode's prefix code, read from the lowest bits: {code, length, mode}.
  static constexpr std::uint8_t kCodes[20][3] = {
      {0x00, 2, 11}, {0x02, 3, 10}, {0x06, 3, 12}, {0x01, 4, 0},  {0x09, 4, 18}, {0x03, 5, 3},  {0x07, 5, 7},
      {0x0B, 5, 5},  {0x0D, 5, 14}, {0x0F, 5, 9},  {0x13, 5, 4},  {0x17, 5, 8},  {0x1B, 5, 6},  {0x1D, 5, 2},
      {0x1F, 5, 13}, {0x15, 6, 16}, {0x25, 6, 17}, {0x35, 6, 1},  {0x05, 7, 15}, {0x45, 7, 19}};
  for (std::uint32_t v = 0; v < 128; ++v) {
    t.mode_of_code[v] = kReservedMode;
    for (const auto& c : kCodes) {
      if ((v & ((1u << c[1]) - 1)) == c[0]) {
        t.mode_of_code[v] = c[2];
        t.code_length[v] = c[1];
      }
    }
  }
  fill_patterns(kSeeds2, 2, t.subsets2, t.anchors2);
  fill_patterns(kSeeds3, 3, t.subsets3, t.anchors3);
  fill_patterns(kSeeds7, 2, t.subsets7, t.anchors7);
  for (std::uint32_t bits = 1; bits <= 5; ++bits) {
    for (std::uint32_t v = 0; v < (1u << bits); ++v) {
      std::uint32_t w = replicate(v, bits, 6);
      if (w > 32) ++w;
      t.unquantized_weight[bits][v] = static_cast<std::uint8_t>(w);
    }
  }
  for (std::uint32_t bits = 1; bits <= 8; ++bits) {
    for (std::uint32_t v = 0; v < (1u << bits); ++v) t.replicated[bits][v] = static_cast<std::uint8_t>(replicate(v, bits, 8));
  }
  return t;
}

const Tables& tables() {
  static const Tables t = make_tables();
  return t;
}

constexpr std::uint8_t kSingleSubset[16] = {};

// Bits of the block, least significant first from byte 0.
class BitReader {
 public:
  explicit BitReader(const std::uint8_t* block) {
    std::memcpy(&lo_, block, 8);
    std::memcpy(&hi_, block + 8, 8);
  }
  std::uint32_t take(std::uint32_t count) {
    std::uint32_t v = peek(at_, count);
    at_ += count;
    return v;
  }
  std::uint32_t position() const { return at_; }

 private:
  std::uint32_t peek(std::uint32_t at, std::uint32_t count) const {
    if (count == 0) return 0;
    std::uint64_t v;
    if (at >= 64) {
      v = hi_ >> (at - 64);
    } else {
      v = lo_ >> at;
      if (at != 0) v |= hi_ << (64 - at);
    }
    return static_cast<std::uint32_t>(v & ((std::uint64_t{1} << count) - 1));
  }
  std::uint64_t lo_ = 0, hi_ = 0;
  std::uint32_t at_ = 0;
};

// ASTC's unquantization of a trit- or quint-coded endpoint: m holds the value's low bits,
// d its trit or quint.
std::uint8_t unquantize_packed(std::uint32_t packing, std::uint32_t bits, std::uint32_t d, std::uint32_t m) {
  const std::uint32_t a = m & 1, b = (m >> 1) & 1, c = (m >> 2) & 1, dd = (m >> 3) & 1, e = (m >> 4) & 1, f = (m >> 5) & 1;
  const std::uint32_t big_a = a ? 0x1FF : 0;
  std::uint32_t big_b = 0, big_c = 0;
  if (packing == 3) {
    switch (bits) {
      case 1: big_c = 204; break;
      case 2: big_b = b * 0x116; big_c = 93; break;
      case 3: big_b = c * 266 + b * 133; big_c = 44; break;
      case 4: big_b = dd * 260 + c * 130 + b * 65; big_c = 22; break;
      case 5: big_b = e * 258 + dd * 129 + c * 64 + b * 32; big_c = 11; break;
      default: big_b = f * 257 + e * 128 + dd * 64 + c * 32 + b * 16; big_c = 5; break;
    }
  } else {
    switch (bits) {
      case 1: big_c = 113; break;
      case 2: big_b = b * 268; big_c = 54; break;
      case 3: big_b = c * 261 + b * 130; big_c = 26; break;
      case 4: big_b = dd * 258 + c * 129 + b * 64; big_c = 13; break;
      default: big_b = e * 257 + dd * 128 + c * 64 + b * 32; big_c = 6; break;
    }
  }
  std::uint32_t t = d * big_c + big_b;
  t ^= big_a;
  t = (big_a & 0x80) | (t >> 2);
  return static_cast<std::uint8_t>(t);
}

}  // namespace

bool unpack_uastc_block(const std::uint8_t* block, UastcBlock& out) {
  const Tables& tab = tables();
  BitReader bits(block);
  const std::uint32_t code = block[0] & 0x7F;
  const std::uint32_t mode = tab.mode_of_code[code];
  if (mode >= kReservedMode) return false;
  bits.take(tab.code_length[code]);
  out.mode = mode;
  if (mode == kSolidMode) {
    out.subsets = 1;
    out.dual_plane = false;
    out.weight_bits = 0;
    out.subset_of = kSingleSubset;
    for (int c = 0; c < 4; ++c) {
      const std::uint8_t v = static_cast<std::uint8_t>(bits.take(8));
      out.endpoints[0][0][c] = out.endpoints[0][1][c] = v;
    }
    std::memset(out.weights, 0, sizeof out.weights);
    return true;
  }
  const ModeInfo& m = kModes[mode];
  bits.take(1);                         // BC1 hint 0
  if (m.bc1_hint1) bits.take(1);        // BC1 hint 1
  bits.take(8);                         // ETC1 flip, differential, two intensity tables
  if (m.etc1_bias) bits.take(5);
  if (m.etc2_hints) {
    bits.take(4);                       // EAC table
    if (bits.take(4) == 0) return false;  // a zero EAC multiplier is not a valid block
  }
  out.subsets = m.subsets;
  out.dual_plane = m.dual_plane;
  out.weight_bits = m.weight_bits;
  out.pattern = 0;
  std::uint16_t anchors = 1;
  out.subset_of = kSingleSubset;
  if (m.pattern_bits != 0) {
    out.pattern = bits.take(m.pattern_bits);
    if (mode == 3) {
      if (out.pattern >= 11) return false;
      out.subset_of = tab.subsets3[out.pattern];
      anchors = tab.anchors3[out.pattern];
    } else if (mode == 7) {
      if (out.pattern >= 19) return false;
      out.subset_of = tab.subsets7[out.pattern];
      anchors = tab.anchors7[out.pattern];
    } else {
      if (out.pattern >= 30) return false;
      out.subset_of = tab.subsets2[out.pattern];
      anchors = tab.anchors2[out.pattern];
    }
  }
  out.plane_channel = 3;
  if (m.component_select) out.plane_channel = bits.take(2);

  // Endpoint values, subset by subset, low and high of each stored component; their trits or
  // quints come first, packed five (or three) to a base-3 (or base-5) number.
  const std::uint32_t count = static_cast<std::uint32_t>(m.subsets) * m.components * 2;
  std::uint8_t digits[24] = {};
  if (m.packing == 3) {
    for (std::uint32_t first = 0; first < count; first += 5) {
      const std::uint32_t n = std::min(5u, count - first);
      std::uint32_t packed = bits.take((8 * n + 4) / 5);
      for (std::uint32_t i = 0; i < n; ++i, packed /= 3) digits[first + i] = static_cast<std::uint8_t>(packed % 3);
    }
  } else if (m.packing == 5) {
    for (std::uint32_t first = 0; first < count; first += 3) {
      const std::uint32_t n = std::min(3u, count - first);
      std::uint32_t packed = bits.take((7 * n + 2) / 3);
      for (std::uint32_t i = 0; i < n; ++i, packed /= 5) digits[first + i] = static_cast<std::uint8_t>(packed % 5);
    }
  }
  std::uint8_t values[24];
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t low = bits.take(m.endpoint_bits);
    values[i] = m.packing == 0 ? tab.replicated[m.endpoint_bits][low]
                               : unquantize_packed(m.packing, m.endpoint_bits, digits[i], low);
  }
  for (std::uint32_t s = 0; s < m.subsets; ++s) {
    const std::uint8_t* v = values + s * m.components * 2;
    for (int e = 0; e < 2; ++e) {
      std::uint8_t* rgba = out.endpoints[s][e];
      if (m.components == 2) {
        rgba[0] = rgba[1] = rgba[2] = v[e];
        rgba[3] = v[2 + e];
      } else {
        for (int c = 0; c < 3; ++c) rgba[c] = v[2 * c + e];
        rgba[3] = m.components == 4 ? v[6 + e] : 255;
      }
    }
  }

  // Weights texel by texel (both planes of a texel together); the first texel of each subset
  // stores one bit fewer, its top bit being zero.
  for (std::uint32_t t = 0; t < 16; ++t) {
    const std::uint32_t width = m.weight_bits - ((anchors >> t) & 1u);
    out.weights[0][t] = static_cast<std::uint8_t>(bits.take(width));
    if (m.dual_plane) out.weights[1][t] = static_cast<std::uint8_t>(bits.take(width));
  }
  if (!m.dual_plane) std::memset(out.weights[1], 0, 16);
  return bits.position() <= 128;
}

bool decode_uastc_block(const std::uint8_t* block, std::uint8_t* rgba) {
  UastcBlock u;
  if (!unpack_uastc_block(block, u)) {
    for (int t = 0; t < 16; ++t) std::memcpy(rgba + 4 * t, kUastcErrorColor.data(), 4);
    return false;
  }
  if (u.mode == kSolidMode) {
    for (int t = 0; t < 16; ++t) std::memcpy(rgba + 4 * t, u.endpoints[0][0], 4);
    return true;
  }
  const Tables& tab = tables();
  const std::uint8_t* unq = tab.unquantized_weight[u.weight_bits];
  std::uint32_t wide[3][2][4];
  for (std::uint32_t s = 0; s < u.subsets; ++s) {
    for (int e = 0; e < 2; ++e) {
      for (int c = 0; c < 4; ++c) wide[s][e][c] = u.endpoints[s][e][c] * 257u;
    }
  }
  for (int t = 0; t < 16; ++t) {
    const std::uint32_t s = u.subset_of[t];
    const std::uint32_t w0 = unq[u.weights[0][t]];
    const std::uint32_t w1 = u.dual_plane ? unq[u.weights[1][t]] : w0;
    for (std::uint32_t c = 0; c < 4; ++c) {
      const std::uint32_t w = (u.dual_plane && c == u.plane_channel) ? w1 : w0;
      const std::uint32_t v = (wide[s][0][c] * (64 - w) + wide[s][1][c] * w + 32) >> 6;
      rgba[4 * t + c] = static_cast<std::uint8_t>(v >> 8);
    }
  }
  return true;
}

namespace {

class BitWriter {
 public:
  void put(std::uint32_t value, std::uint32_t count) {
    if (count == 0) return;
    const std::uint64_t v = value & ((std::uint64_t{1} << count) - 1);
    if (at_ < 64) {
      lo_ |= v << at_;
      if (at_ + count > 64) hi_ |= v >> (64 - at_);
    } else {
      hi_ |= v << (at_ - 64);
    }
    at_ += count;
  }
  void store(std::uint8_t* out) const {
    std::memcpy(out, &lo_, 8);
    std::memcpy(out + 8, &hi_, 8);
  }

 private:
  std::uint64_t lo_ = 0, hi_ = 0;
  std::uint32_t at_ = 0;
};

float squaref(float x) { return x * x; }

// Endpoints of one BC7 subset quantized with a p-bit per endpoint: the p-bit of each endpoint
// that brings it nearest its 8-bit value.
void quantize_with_endpoint_pbits(const std::uint8_t* lo8, const std::uint8_t* hi8, int comps, int comp_bits,
                                  std::uint8_t* lo, std::uint8_t* hi, std::uint8_t* pbits) {
  const int total_bits = comp_bits + 1;
  const int iscalep = (1 << total_bits) - 1;
  const float scalep = static_cast<float>(iscalep);
  float best0 = 1e9f, best1 = 1e9f;
  for (int p = 0; p < 2; ++p) {
    std::uint8_t xmin[4], xmax[4], slow[4], shigh[4];
    for (int c = 0; c < comps; ++c) {
      const float xl = lo8[c] / 255.0f, xh = hi8[c] / 255.0f;
      xmin[c] = static_cast<std::uint8_t>(std::clamp(static_cast<int>((xl * scalep - p) / 2.0f + .5f) * 2 + p, p, iscalep - 1 + p));
      xmax[c] = static_cast<std::uint8_t>(std::clamp(static_cast<int>((xh * scalep - p) / 2.0f + .5f) * 2 + p, p, iscalep - 1 + p));
      slow[c] = static_cast<std::uint8_t>(xmin[c] << (8 - total_bits));
      slow[c] = static_cast<std::uint8_t>(slow[c] | (slow[c] >> total_bits));
      shigh[c] = static_cast<std::uint8_t>(xmax[c] << (8 - total_bits));
      shigh[c] = static_cast<std::uint8_t>(shigh[c] | (shigh[c] >> total_bits));
    }
    float err0 = 0.0f, err1 = 0.0f;
    for (int c = 0; c < comps; ++c) {
      err0 += squaref(slow[c] - (lo8[c] / 255.0f) * 255.0f);
      err1 += squaref(shigh[c] - (hi8[c] / 255.0f) * 255.0f);
    }
    if (err0 < best0) {
      best0 = err0;
      pbits[0] = static_cast<std::uint8_t>(p);
      for (int c = 0; c < comps; ++c) lo[c] = static_cast<std::uint8_t>(xmin[c] >> 1);
    }
    if (err1 < best1) {
      best1 = err1;
      pbits[1] = static_cast<std::uint8_t>(p);
      for (int c = 0; c < comps; ++c) hi[c] = static_cast<std::uint8_t>(xmax[c] >> 1);
    }
  }
}

// Endpoints of one BC7 mode 1 subset: 6 bits per component and one p-bit the pair shares.
void quantize_with_shared_pbit(const std::uint8_t* lo8, const std::uint8_t* hi8, std::uint8_t* lo, std::uint8_t* hi,
                               std::uint8_t& pbit) {
  float best = 1e9f;
  for (int p = 0; p < 2; ++p) {
    std::uint8_t xmin[3], xmax[3], slow[3], shigh[3];
    for (int c = 0; c < 3; ++c) {
      const float xl = lo8[c] / 255.0f, xh = hi8[c] / 255.0f;
      xmin[c] = static_cast<std::uint8_t>(std::clamp(static_cast<int>((xl * 127.0 - p) / 2.0f + .5f) * 2 + p, p, 126 + p));
      xmax[c] = static_cast<std::uint8_t>(std::clamp(static_cast<int>((xh * 127.0 - p) / 2.0f + .5f) * 2 + p, p, 126 + p));
      slow[c] = static_cast<std::uint8_t>((xmin[c] << 1) | (xmin[c] >> 6));
      shigh[c] = static_cast<std::uint8_t>((xmax[c] << 1) | (xmax[c] >> 6));
    }
    float err = 0.0f;
    for (int c = 0; c < 3; ++c) {
      err += squaref((slow[c] / 255.0f) - lo8[c] / 255.0f) + squaref((shigh[c] / 255.0f) - hi8[c] / 255.0f);
    }
    if (err < best) {
      best = err;
      pbit = static_cast<std::uint8_t>(p);
      for (int c = 0; c < 3; ++c) {
        lo[c] = static_cast<std::uint8_t>(xmin[c] >> 1);
        hi[c] = static_cast<std::uint8_t>(xmax[c] >> 1);
      }
    }
  }
}

// A BC7 block about to be written: quantized endpoints, p-bits and indices.
struct Bc7Block {
  std::uint32_t mode = 6;
  std::uint32_t partition = 0;
  std::uint32_t rotation = 0;
  std::uint32_t subsets = 1;
  std::uint8_t lo[3][4] = {}, hi[3][4] = {};
  std::uint8_t pbits[3][2] = {};  // endpoint p-bits; [s][0] is the shared one in mode 1
  std::uint8_t subset_of[16] = {};
  std::uint8_t index[16] = {};
  std::uint8_t index2[16] = {};
};

struct Bc7ModeLayout {
  std::uint8_t partition_bits, rotation_bits, color_bits, alpha_bits, endpoint_pbits, shared_pbits, index_bits, index2_bits;
};
constexpr Bc7ModeLayout kBc7Layouts[8] = {{4, 0, 4, 0, 1, 0, 3, 0}, {6, 0, 6, 0, 0, 1, 3, 0}, {6, 0, 5, 0, 0, 0, 2, 0},
                                          {6, 0, 7, 0, 1, 0, 2, 0}, {0, 2, 5, 6, 0, 0, 2, 3}, {0, 2, 7, 8, 0, 0, 2, 2},
                                          {0, 0, 7, 7, 1, 0, 4, 0}, {6, 0, 5, 5, 1, 0, 2, 0}};

std::uint32_t bc7_anchor(const Bc7Block& b, std::uint32_t subset) {
  if (subset == 0) return 0;
  if (b.subsets == 2) return kBc7Anchor2[b.partition];
  return subset == 1 ? kBc7Anchor3a[b.partition] : kBc7Anchor3b[b.partition];
}

// Each subset's anchor index must have a clear top bit: where it does not, the subset's
// endpoints trade places and its indices invert, which decodes to the same texels.
void fix_anchors(Bc7Block& b) {
  const Bc7ModeLayout& l = kBc7Layouts[b.mode];
  const std::uint32_t top = 1u << (l.index_bits - 1), full = (1u << l.index_bits) - 1;
  for (std::uint32_t s = 0; s < b.subsets; ++s) {
    if ((b.index[bc7_anchor(b, s)] & top) == 0) continue;
    const int comps = (b.mode == 5) ? 3 : 4;
    for (int c = 0; c < comps; ++c) std::swap(b.lo[s][c], b.hi[s][c]);
    if (l.endpoint_pbits) std::swap(b.pbits[s][0], b.pbits[s][1]);
    for (int t = 0; t < 16; ++t) {
      if (b.subset_of[t] == s) b.index[t] = static_cast<std::uint8_t>(full - b.index[t]);
    }
  }
  if (b.mode == 5 && (b.index2[0] & 2u) != 0) {
    std::swap(b.lo[0][3], b.hi[0][3]);
    for (std::uint8_t& i : b.index2) i = static_cast<std::uint8_t>(3 - i);
  }
}

void write_bc7(const Bc7Block& b, std::uint8_t* out) {
  const Bc7ModeLayout& l = kBc7Layouts[b.mode];
  BitWriter w;
  w.put(1u << b.mode, b.mode + 1);
  w.put(b.partition, l.partition_bits);
  w.put(b.rotation, l.rotation_bits);
  for (int c = 0; c < 3; ++c) {
    for (std::uint32_t s = 0; s < b.subsets; ++s) {
      w.put(b.lo[s][c], l.color_bits);
      w.put(b.hi[s][c], l.color_bits);
    }
  }
  if (l.alpha_bits != 0) {
    for (std::uint32_t s = 0; s < b.subsets; ++s) {
      w.put(b.lo[s][3], l.alpha_bits);
      w.put(b.hi[s][3], l.alpha_bits);
    }
  }
  if (l.endpoint_pbits != 0) {
    for (std::uint32_t s = 0; s < b.subsets; ++s) {
      w.put(b.pbits[s][0], 1);
      w.put(b.pbits[s][1], 1);
    }
  }
  if (l.shared_pbits != 0) {
    for (std::uint32_t s = 0; s < b.subsets; ++s) w.put(b.pbits[s][0], 1);
  }
  for (std::uint32_t t = 0; t < 16; ++t) {
    bool anchor = t == 0;
    for (std::uint32_t s = 1; s < b.subsets; ++s) anchor = anchor || bc7_anchor(b, s) == t;
    w.put(b.index[t], l.index_bits - (anchor ? 1u : 0u));
  }
  if (l.index2_bits != 0) {
    for (std::uint32_t t = 0; t < 16; ++t) w.put(b.index2[t], l.index2_bits - (t == 0 ? 1u : 0u));
  }
  w.store(out);
}

// A solid colour as BC7 mode 5: the colour between two 7-bit endpoints at index 1, the alpha
// exact in 8 bits. Every 8-bit value decodes back unchanged.
void solid_bc7(const std::uint8_t* rgba, std::uint8_t* out) {
  Bc7Block b;
  b.mode = 5;
  for (int c = 0; c < 3; ++c) {
    const std::uint32_t v = rgba[c];
    b.lo[0][c] = static_cast<std::uint8_t>(v >> 1);
    std::uint32_t e1 = v >> 1;
    if (v < 128 && (v & 1)) ++e1;
    if (v > 127 && !(v & 1)) --e1;
    b.hi[0][c] = static_cast<std::uint8_t>(e1);
  }
  b.lo[0][3] = b.hi[0][3] = rgba[3];
  for (int t = 0; t < 16; ++t) b.index[t] = 1;
  write_bc7(b, out);
}

// Index maps where the BC7 mode's indices are wider or narrower than the UASTC weights.
constexpr std::uint8_t kWeights1To2[2] = {0, 3};
constexpr std::uint8_t kWeights2To4[4] = {0, 5, 10, 15};
constexpr std::uint8_t kWeights3To4[8] = {0, 2, 4, 6, 9, 11, 13, 15};
constexpr std::uint8_t kWeights5To4[32] = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 6, 7,
                                           8, 9, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15};

std::uint8_t scale_to_bits(std::uint8_t v, int bits) {
  return static_cast<std::uint8_t>(bits == 5 ? (v * 31 + 127) / 255 : (v * 127 + 127) / 255);
}

}  // namespace

bool transcode_uastc_block_to_bc7(const std::uint8_t* block, std::uint8_t* bc7) {
  UastcBlock u;
  if (!unpack_uastc_block(block, u)) {
    solid_bc7(kUastcErrorColor.data(), bc7);
    return false;
  }
  if (u.mode == kSolidMode) {
    solid_bc7(u.endpoints[0][0], bc7);
    return true;
  }
  Bc7Block b;
  // Which UASTC subset each BC7 subset takes its endpoints from.
  std::uint8_t source[3] = {0, 1, 2};
  switch (u.mode) {
    case 0: case 5: case 10: case 12: case 14: case 15: case 18: b.mode = 6; break;
    case 6: case 11: case 13: case 17: b.mode = 5; break;
    case 1:
      b.mode = 3;
      b.subsets = 2;
      source[1] = 0;
      for (int t = 0; t < 16; ++t) b.subset_of[t] = (t % 4) >= 2 ? 1 : 0;
      break;
    case 4: case 2: case 9: case 16:
      b.mode = u.mode == 2 ? 1 : u.mode == 4 ? 3 : 7;
      b.subsets = 2;
      b.partition = kBc7Partition2[u.pattern];
      if (kBc7Swapped2[u.pattern]) std::swap(source[0], source[1]);
      for (int t = 0; t < 16; ++t) b.subset_of[t] = kBc7Swapped2[u.pattern] ? 1 - u.subset_of[t] : u.subset_of[t];
      break;
    case 3:
      b.mode = 2;
      b.subsets = 3;
      b.partition = kBc7Partition3[u.pattern];
      for (int k = 0; k < 3; ++k) source[k] = kBc7Order3[u.pattern][k];
      for (int t = 0; t < 16; ++t) {
        for (std::uint8_t k = 0; k < 3; ++k) {
          if (source[k] == u.subset_of[t]) b.subset_of[t] = k;
        }
      }
      break;
    default:  // 7: two UASTC subsets over a three-subset BC7 pattern
      b.mode = 2;
      b.subsets = 3;
      b.partition = kBc7Partition7[u.pattern];
      for (int k = 0; k < 3; ++k) source[k] = kBc7Order7[u.pattern][k];
      std::memcpy(b.subset_of, kBc7Subsets7[u.pattern], 16);
      break;
  }

  // Indices.
  for (int t = 0; t < 16; ++t) {
    const std::uint8_t w0 = u.weights[0][t], w1 = u.weights[1][t];
    switch (u.mode) {
      case 5: case 12: b.index[t] = kWeights3To4[w0]; break;
      case 14: b.index[t] = kWeights2To4[w0]; break;
      case 18: b.index[t] = kWeights5To4[w0]; break;
      case 13:
        b.index[t] = kWeights1To2[w0];
        b.index2[t] = kWeights1To2[w1];
        break;
      default:
        b.index[t] = w0;
        b.index2[t] = w1;
        break;
    }
  }

  // Endpoints.
  if (b.mode == 5) {
    // One plane's channel rides in the alpha slot, which the rotation puts back.
    const std::uint32_t channel = u.mode == 17 ? 3 : u.plane_channel;
    b.rotation = channel == 3 ? 0 : channel + 1;
    std::uint8_t lo[4], hi[4];
    std::memcpy(lo, u.endpoints[0][0], 4);
    std::memcpy(hi, u.endpoints[0][1], 4);
    if (channel != 3) {
      std::swap(lo[channel], lo[3]);
      std::swap(hi[channel], hi[3]);
    }
    for (int c = 0; c < 3; ++c) {
      b.lo[0][c] = scale_to_bits(lo[c], 7);
      b.hi[0][c] = scale_to_bits(hi[c], 7);
    }
    b.lo[0][3] = lo[3];
    b.hi[0][3] = hi[3];
  } else {
    for (std::uint32_t s = 0; s < b.subsets; ++s) {
      const std::uint8_t* lo8 = u.endpoints[source[s]][0];
      const std::uint8_t* hi8 = u.endpoints[source[s]][1];
      switch (b.mode) {
        case 6: quantize_with_endpoint_pbits(lo8, hi8, 4, 7, b.lo[s], b.hi[s], b.pbits[s]); break;
        case 3: quantize_with_endpoint_pbits(lo8, hi8, 3, 7, b.lo[s], b.hi[s], b.pbits[s]); break;
        case 7: quantize_with_endpoint_pbits(lo8, hi8, 4, 5, b.lo[s], b.hi[s], b.pbits[s]); break;
        case 1: quantize_with_shared_pbit(lo8, hi8, b.lo[s], b.hi[s], b.pbits[s][0]); break;
        default:
          for (int c = 0; c < 3; ++c) {
            b.lo[s][c] = scale_to_bits(lo8[c], 5);
            b.hi[s][c] = scale_to_bits(hi8[c], 5);
          }
          break;
      }
    }
  }
  fix_anchors(b);
  write_bc7(b, bc7);
  return true;
}

}  // namespace nalvo::runtime
