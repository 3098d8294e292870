#pragma once

// Builds KTX2 containers for the tests, following the container layout: the identifier, the
// header, the index, the level index (level 0 first), a data format descriptor (an RGBA
// description, 8 bits a channel, under the layout's colour model) and the levels stored smallest first, each optionally
// supercompressed with Zstandard or zlib.

#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "nalvo/streaming/ktx2_container.h"

namespace nalvo::runtime::test {

struct Ktx2Layout {
  std::uint32_t vk_format = 37;
  std::uint32_t width = 8;
  std::uint32_t height = 8;
  std::uint32_t face_count = 1;
  std::uint32_t layer_count = 0;
  std::uint32_t supercompression = kKtx2SupercompressionNone;
  std::uint32_t color_model = 1;  // RGBSDA; kKtx2ColorModelUastc or kKtx2ColorModelEtc1s for Basis payloads
  std::uint32_t transfer_function = 0;  // 0: sRGB for vk_format 43, linear otherwise
  std::vector<std::vector<std::uint8_t>> levels;  // uncompressed, level 0 first
};

inline void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}
inline void put64(std::vector<std::uint8_t>& b, std::uint64_t v) {
  for (int k = 0; k < 8; ++k) b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}
inline void set64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (int k = 0; k < 8; ++k) b[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
}

inline std::vector<std::uint8_t> supercompress(const std::vector<std::uint8_t>& level, std::uint32_t scheme) {
  if (scheme == kKtx2SupercompressionZstd) {
    std::vector<std::uint8_t> out(ZSTD_compressBound(level.size()));
    out.resize(ZSTD_compress(out.data(), out.size(), level.data(), level.size(), 3));
    return out;
  }
  if (scheme == kKtx2SupercompressionZlib) {
    uLongf size = compressBound(static_cast<uLong>(level.size()));
    std::vector<std::uint8_t> out(size);
    compress2(out.data(), &size, level.data(), static_cast<uLong>(level.size()), 6);
    out.resize(size);
    return out;
  }
  return level;
}

// RGBA8 levels of a gradient, level 0 first, halving to 1x1 or for `count` levels.
inline std::vector<std::vector<std::uint8_t>> rgba_levels(std::uint32_t w, std::uint32_t h, std::uint32_t count) {
  std::vector<std::vector<std::uint8_t>> levels;
  for (std::uint32_t l = 0; l < count; ++l) {
    std::vector<std::uint8_t> level;
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) level.insert(level.end(), {static_cast<std::uint8_t>(x * 16), static_cast<std::uint8_t>(y * 16), static_cast<std::uint8_t>(l), 255});
    levels.push_back(level);
    w = w > 1 ? w / 2 : 1;
    h = h > 1 ? h / 2 : 1;
  }
  return levels;
}

inline std::vector<std::uint8_t> build_ktx2(const Ktx2Layout& layout) {
  std::vector<std::uint8_t> b(std::begin(kKtx2Identifier), std::end(kKtx2Identifier));
  const auto count = static_cast<std::uint32_t>(layout.levels.size());
  put32(b, layout.vk_format);
  put32(b, 1);
  put32(b, layout.width);
  put32(b, layout.height);
  put32(b, 0);
  put32(b, layout.layer_count);
  put32(b, layout.face_count);
  put32(b, count);
  put32(b, layout.supercompression);
  const std::size_t dfd_offset = 80 + 24 * count;
  constexpr std::uint32_t kDfdSize = 4 + 24 + 4 * 16;
  put32(b, static_cast<std::uint32_t>(dfd_offset));
  put32(b, kDfdSize);
  put32(b, 0);  // no key/value data
  put32(b, 0);
  put64(b, 0);  // no supercompression global data
  put64(b, 0);
  const std::size_t index_at = b.size();
  b.resize(b.size() + 24 * count);
  // The data format descriptor: one basic block, colour model RGBSDA, BT.709 primaries,
  // four 8-bit samples R, G, B, A.
  put32(b, kDfdSize);
  put32(b, 0);                            // vendor 0 (Khronos), descriptor type 0
  put32(b, 2u | ((kDfdSize - 4) << 16));  // version 2, block size
  const std::uint32_t transfer = layout.transfer_function != 0 ? layout.transfer_function : layout.vk_format == 43 ? 2 : 1;
  b.insert(b.end(), {static_cast<std::uint8_t>(layout.color_model), 1, static_cast<std::uint8_t>(transfer), 0});
  b.insert(b.end(), {0, 0, 0, 0});  // one texel a block
  b.insert(b.end(), {4, 0, 0, 0, 0, 0, 0, 0});
  for (std::uint8_t channel : {0, 1, 2, 15}) {
    const std::uint16_t bit_offset = static_cast<std::uint16_t>(channel == 15 ? 24 : channel * 8);
    b.push_back(static_cast<std::uint8_t>(bit_offset));
    b.push_back(static_cast<std::uint8_t>(bit_offset >> 8));
    b.push_back(7);  // 8 bits
    b.push_back(channel);
    b.insert(b.end(), {0, 0, 0, 0});
    put32(b, 0);
    put32(b, 255);
  }
  for (std::uint32_t i = count; i-- > 0;) {
    while (b.size() % 8 != 0) b.push_back(0);
    const std::vector<std::uint8_t> stored = supercompress(layout.levels[i], layout.supercompression);
    set64(b, index_at + 24 * i, b.size());
    set64(b, index_at + 24 * i + 8, stored.size());
    set64(b, index_at + 24 * i + 16, layout.levels[i].size());
    b.insert(b.end(), stored.begin(), stored.end());
  }
  return b;
}

}  // namespace nalvo::runtime::test
