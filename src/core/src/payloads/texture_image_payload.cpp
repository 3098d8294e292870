#include "nalvo/payloads/texture_image_payload.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>

namespace nalvo {

namespace {

constexpr std::uint32_t kTextureMagic = 0x46585456u;  // "VTXF"
constexpr std::uint32_t kTextureVersion = 1;

// Bytes of the whole mip chain, or nothing once the running sum passes the limit. Sides
// must be nonzero: every level then adds at least 4 bytes, so the walk stops within
// limit / 4 levels however large the mip count, and the sum cannot wrap.
std::optional<std::uint64_t> mip_chain_bytes(std::uint32_t width, std::uint32_t height, std::uint32_t mip_count,
                                             std::uint64_t limit) {
  std::uint64_t total = 0;
  std::uint64_t w = width;
  std::uint64_t h = height;
  for (std::uint32_t level = 0; level < mip_count; ++level) {
    const std::uint64_t texels = w * h;  // both sides below 2^32, so no wrap
    if (texels > (limit - total) / 4) return std::nullopt;
    total += texels * 4;
    w = std::max<std::uint64_t>(1, w / 2);
    h = std::max<std::uint64_t>(1, h / 2);
  }
  return total;
}

}  // namespace

Bytes encode_texture_image_payload(const TextureImage& image) {
  const bool sizes_valid = image.width != 0 && image.height != 0 && image.mip_count != 0;
  // The chain must fit a 32-bit length and equal the pixels, so neither bound is exceeded.
  const std::uint64_t limit = std::min<std::uint64_t>(image.pixels.size(), std::numeric_limits<std::uint32_t>::max());
  const auto expected = sizes_valid ? mip_chain_bytes(image.width, image.height, image.mip_count, limit) : std::nullopt;
  if (!expected || *expected != image.pixels.size()) {
    throw std::runtime_error("texture image contains invalid RGBA8 mip data");
  }
  BinaryWriter writer;
  writer.write_u32(kTextureMagic);
  writer.write_u32(kTextureVersion);
  writer.write_u32(image.width);
  writer.write_u32(image.height);
  writer.write_u32(image.mip_count);
  writer.write_u32(image.color_space);
  writer.write_bytes(image.pixels);
  return std::move(writer).bytes();
}

TextureImage decode_texture_image_payload(ByteSpan payload) {
  BinaryReader reader(payload);
  if (reader.read_u32() != kTextureMagic || reader.read_u32() != kTextureVersion) {
    throw std::runtime_error("unsupported cooked texture payload");
  }
  TextureImage image;
  image.width = reader.read_u32();
  image.height = reader.read_u32();
  image.mip_count = reader.read_u32();
  image.color_space = reader.read_u32();
  if (image.color_space >= 2) throw std::runtime_error("cooked texture has an invalid color space");
  // The pixels are checked against the chain before anything is copied.
  const ByteSpan pixels = reader.read_bytes_view();
  // Zero sides are refused before the walk, which would otherwise never pass the limit.
  if (image.width == 0 || image.height == 0 || image.mip_count == 0) {
    throw std::runtime_error("cooked texture has invalid dimensions");
  }
  const auto expected = mip_chain_bytes(image.width, image.height, image.mip_count, pixels.size());
  if (!expected || *expected != pixels.size()) throw std::runtime_error("cooked texture has invalid dimensions");
  if (reader.remaining() != 0) throw std::runtime_error("cooked texture contains trailing data");
  image.pixels.assign(pixels.begin(), pixels.end());
  return image;
}

}  // namespace nalvo
