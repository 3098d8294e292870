#pragma once

// UASTC LDR 4x4 blocks: 16 bytes each, 19 modes (one of them a solid colour), a 4x4 subset of
// ASTC with a simpler bit layout. A block is unpacked to its endpoints, weights and subset
// pattern; from there it decodes to RGBA8 texels exactly as ASTC decodes it, or transcodes to
// a BC7 block without touching texels. Every field read stays inside the 16 bytes; a block
// whose mode is reserved or whose pattern index lies outside its table is invalid and decodes
// to the error colour.

#include <array>
#include <cstdint>

namespace nalvo::runtime {

inline constexpr std::size_t kUastcBlockBytes = 16;

// Opaque saturated magenta, what a decoder shows for a block it cannot read.
inline constexpr std::array<std::uint8_t, 4> kUastcErrorColor{255, 0, 255, 255};

struct UastcBlock {
  std::uint32_t mode = 0;      // 0..18; 8 is the solid colour
  std::uint32_t subsets = 1;   // 1..3
  bool dual_plane = false;
  std::uint32_t plane_channel = 0;  // the channel that takes the second weights (0 R .. 3 A)
  std::uint32_t pattern = 0;   // index into the mode's pattern table
  std::uint32_t weight_bits = 0;
  // Unquantized endpoints, 0..255: [subset][0 low, 1 high][R, G, B, A].
  std::uint8_t endpoints[3][2][4] = {};
  // Weight indices as stored (weight_bits wide): [plane][texel], texel = 4 * y + x.
  std::uint8_t weights[2][16] = {};
  // The subset of each texel.
  const std::uint8_t* subset_of = nullptr;
};

// Reads the block's fields; false when the block is invalid.
bool unpack_uastc_block(const std::uint8_t* block, UastcBlock& out);

// The 16 texels of a block as RGBA8, texel i at rgba[4 * i]: the endpoints widened to 16
// bits by replication and interpolated as ASTC does, whatever the texture's colour space (the
// stored values are already encoded in it). Returns false (and writes the error colour) for an
// invalid block.
bool decode_uastc_block(const std::uint8_t* block, std::uint8_t* rgba);

// The block as BC7, mapping its mode, pattern, endpoints and weights onto the corresponding
// BC7 mode. An invalid block becomes a BC7 block of the error colour and returns false.
bool transcode_uastc_block_to_bc7(const std::uint8_t* block, std::uint8_t* bc7);

}  // namespace nalvo::runtime
