#pragma once

// A decoded RGBA8 texture with its whole mip chain, and its "VTXF" payload.

#include <cstdint>

#include "nalvo/binary_stream.h"

namespace nalvo {

struct TextureImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t mip_count = 1;
  std::uint32_t color_space = 1;  // 0 linear, 1 sRGB
  // Every level one after the other, level 0 first, rows tightly packed, 4 bytes a texel.
  // Each level halves both sides of the one before, never going below 1.
  Bytes pixels;
  friend bool operator==(const TextureImage&, const TextureImage&) = default;
};

// Throws std::runtime_error("texture image contains invalid RGBA8 mip data") unless the
// sizes are nonzero and the pixels hold exactly the mip chain.
Bytes encode_texture_image_payload(const TextureImage& image);
TextureImage decode_texture_image_payload(ByteSpan payload);

}  // namespace nalvo
