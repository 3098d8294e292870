#include "nalvo/streaming/ktx2_container.h"

#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <limits>

namespace nalvo::runtime {
namespace {

constexpr std::size_t kHeaderSize = 80;
constexpr std::size_t kLevelIndexEntry = 24;
// Far beyond any GPU's texture size; keeps every level size within 64 bits.
constexpr std::uint32_t kMaxDimension = 1u << 16;
// Deflate stores at most about 1032 output bytes per input byte.
constexpr std::uint64_t kDeflateMaxExpansion = 1032;
// Zstandard's densest form is a run-length block: a 3-byte block header and one byte give at
// most 128 KiB, so a frame yields at most 32768 bytes per stored byte.
constexpr std::uint64_t kZstdMaxExpansion = 32768;

std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
std::uint64_t u64_at(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint64_t v = 0;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

[[noreturn]] void fail(const char* message) { throw Ktx2Error(message); }

struct LevelIndex {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t uncompressed_length = 0;
};

// The frame must declare exactly the level's size, and its stored length must be able to hold
// that much: both are checked before the texture's memory is allocated.
void check_zstd_frame(std::span<const std::uint8_t> in, std::uint64_t size) {
  const unsigned long long declared = ZSTD_getFrameContentSize(in.data(), in.size());
  if (declared != size || size / kZstdMaxExpansion > in.size()) {
    fail("decompressed byte count does not match the expected level size");
  }
}

void inflate_zstd(std::span<const std::uint8_t> in, std::uint8_t* out, std::size_t size) {
  const std::size_t written = ZSTD_decompress(out, size, in.data(), in.size());
  if (ZSTD_isError(written) || written != size) fail("Zstandard level data is damaged");
}

void inflate_zlib(std::span<const std::uint8_t> in, std::uint8_t* out, std::size_t size) {
  uLongf written = static_cast<uLongf>(size);
  uLong consumed = static_cast<uLong>(in.size());
  const int status = uncompress2(out, &written, in.data(), &consumed);
  if (status != Z_OK || written != size || consumed != in.size()) fail("zlib level data is damaged");
}

}  // namespace

Ktx2BlockShape ktx2_block_shape(std::uint32_t vk_format) {
  switch (vk_format) {
    case 37: case 43: return {1, 1, 4};             // R8G8B8A8 unorm, sRGB
    case 139: return {4, 4, 8};                     // BC4 unorm
    case 141: return {4, 4, 16};                    // BC5 unorm
    case 145: case 146: return {4, 4, 16};          // BC7
    case 151: case 152: return {4, 4, 16};          // ETC2 RGBA8
    case 153: return {4, 4, 8};                     // EAC R11
    case 155: return {4, 4, 16};                    // EAC RG11
    case 157: case 158: return {4, 4, 16};          // ASTC 4x4
    case 165: case 166: return {6, 6, 16};          // ASTC 6x6
    default: return {};
  }
}

Ktx2Header read_ktx2_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kKtx2Identifier, sizeof kKtx2Identifier) != 0) {
    fail("not a KTX2 file");
  }
  Ktx2Header h;
  h.vk_format = u32_at(bytes, 12);
  h.type_size = u32_at(bytes, 16);
  h.pixel_width = u32_at(bytes, 20);
  h.pixel_height = u32_at(bytes, 24);
  h.pixel_depth = u32_at(bytes, 28);
  h.layer_count = u32_at(bytes, 32);
  h.face_count = u32_at(bytes, 36);
  h.level_count = u32_at(bytes, 40);
  h.supercompression_scheme = u32_at(bytes, 44);
  // The descriptor's basic block: total size, vendor and type, version and size, then the
  // colour model, primaries and transfer function bytes, and after 16 bytes more the samples,
  // each with its channel id in the low bits of its fourth byte.
  const std::uint32_t dfd_offset = u32_at(bytes, 48), dfd_length = u32_at(bytes, 52);
  if (dfd_length >= 16 && dfd_offset <= bytes.size() && bytes.size() - dfd_offset >= 16) {
    h.color_model = bytes[dfd_offset + 12];
    h.transfer_function = bytes[dfd_offset + 14];
    if (dfd_length >= 32 && bytes.size() - dfd_offset >= 32) h.first_channel = bytes[dfd_offset + 31] & 0xFu;
  }
  return h;
}

bool ktx2_needs_transcoding(const Ktx2Header& header) {
  return header.supercompression_scheme == kKtx2SupercompressionBasisLz ||
         (header.vk_format == 0 && (header.color_model == kKtx2ColorModelUastc || header.color_model == kKtx2ColorModelEtc1s));
}

bool ktx2_is_uastc(const Ktx2Header& header) {
  return header.vk_format == 0 && header.color_model == kKtx2ColorModelUastc &&
         header.supercompression_scheme != kKtx2SupercompressionBasisLz;
}

Ktx2Texture read_ktx2_texture(std::span<const std::uint8_t> bytes, std::uint64_t max_level_bytes) {
  Ktx2Texture texture;
  const Ktx2Header h = read_ktx2_header(bytes);
  texture.header = h;
  if (h.pixel_width == 0 || h.pixel_height == 0 || h.pixel_depth > 1 || h.layer_count > 1 || h.face_count != 1 ||
      h.level_count == 0 || h.level_count > 32) {
    fail("only single two-dimensional textures with stored mip levels are supported");
  }
  if (h.pixel_width > kMaxDimension || h.pixel_height > kMaxDimension) fail("texture dimensions are too large");
  if (h.supercompression_scheme > kKtx2SupercompressionZlib) fail("unsupported supercompression scheme");
  texture.needs_transcoding = ktx2_needs_transcoding(h);
  if (texture.needs_transcoding && !ktx2_is_uastc(h)) return texture;

  const Ktx2BlockShape shape = texture.needs_transcoding ? Ktx2BlockShape{4, 4, 16} : ktx2_block_shape(h.vk_format);
  if (shape.bytes == 0) fail("unsupported texture format");
  const std::uint64_t index_end = kHeaderSize + std::uint64_t{kLevelIndexEntry} * h.level_count;
  if (bytes.size() < index_end) fail("file data is inconsistent with the KTX2 format");

  // Sizes first: every level's expected size from the format, checked against the index and
  // the input, before anything is allocated.
  std::vector<LevelIndex> index(h.level_count);
  std::uint64_t total = 0;
  std::uint32_t w = h.pixel_width, hh = h.pixel_height;
  for (std::uint32_t level = 0; level < h.level_count; ++level) {
    LevelIndex& e = index[level];
    e.offset = u64_at(bytes, kHeaderSize + kLevelIndexEntry * level);
    e.length = u64_at(bytes, kHeaderSize + kLevelIndexEntry * level + 8);
    e.uncompressed_length = u64_at(bytes, kHeaderSize + kLevelIndexEntry * level + 16);
    const std::uint64_t expected = (std::uint64_t{w} + shape.width - 1) / shape.width *
                                   ((std::uint64_t{hh} + shape.height - 1) / shape.height) * shape.bytes;
    if (e.offset > bytes.size() || e.length > bytes.size() - e.offset || e.offset < index_end) {
      fail("file data is inconsistent with the KTX2 format");
    }
    if (e.uncompressed_length != expected || expected > max_level_bytes) {
      fail("decompressed byte count does not match the expected level size");
    }
    if (h.supercompression_scheme == kKtx2SupercompressionNone && e.length != expected) {
      fail("file data is inconsistent with the KTX2 format");
    }
    if (h.supercompression_scheme == kKtx2SupercompressionZlib && expected / kDeflateMaxExpansion > e.length) {
      fail("decompressed byte count does not match the expected level size");
    }
    if (h.supercompression_scheme == kKtx2SupercompressionZstd) {
      check_zstd_frame(bytes.subspan(static_cast<std::size_t>(e.offset), static_cast<std::size_t>(e.length)), expected);
    }
    texture.levels.push_back({w, hh, total, expected});
    total += expected;
    w = std::max(1u, w / 2);
    hh = std::max(1u, hh / 2);
  }

  texture.image_data.resize(static_cast<std::size_t>(total));
  for (std::uint32_t level = 0; level < h.level_count; ++level) {
    const LevelIndex& e = index[level];
    const Ktx2Level& out = texture.levels[level];
    const auto in = bytes.subspan(static_cast<std::size_t>(e.offset), static_cast<std::size_t>(e.length));
    std::uint8_t* dest = texture.image_data.data() + out.offset;
    switch (h.supercompression_scheme) {
      case kKtx2SupercompressionNone: std::memcpy(dest, in.data(), in.size()); break;
      case kKtx2SupercompressionZstd: inflate_zstd(in, dest, static_cast<std::size_t>(out.size)); break;
      default: inflate_zlib(in, dest, static_cast<std::size_t>(out.size)); break;
    }
  }
  return texture;
}

}  // namespace nalvo::runtime
