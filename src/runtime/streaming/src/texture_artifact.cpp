#include "nalvo/streaming/texture_artifact.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>

#include "nalvo/streaming/ktx2_container.h"
#include "nalvo/streaming/uastc_texture.h"

namespace nalvo::runtime {
namespace {

constexpr std::uint32_t kFragmentMagic = 0x52465854u;  // "TXFR"
constexpr std::uint32_t kFragmentVersion = 1;
constexpr std::size_t kFragmentHeaderSize = 32;
constexpr std::size_t kFragmentLevelEntry = 16;

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

struct FormatRow {
  std::uint32_t block_width;
  std::uint32_t block_height;
  std::uint32_t block_bytes;
  bool TextureRuntimeCapabilities::*flag;
};

const FormatRow* format_row(TextureGpuFormat format) {
  using C = TextureRuntimeCapabilities;
  static const FormatRow rows[] = {
      {1, 1, 4, &C::rgba8},      {1, 1, 4, &C::rgba8},      {4, 4, 16, &C::bc7},       {4, 4, 16, &C::bc7},
      {4, 4, 16, &C::bc5},       {4, 4, 8, &C::bc4},        {4, 4, 16, &C::etc2},      {4, 4, 16, &C::etc2},
      {4, 4, 8, &C::eac},        {4, 4, 16, &C::eac},       {4, 4, 16, &C::astc_4x4},  {4, 4, 16, &C::astc_4x4},
      {6, 6, 16, &C::astc_6x6},  {6, 6, 16, &C::astc_6x6},
  };
  const auto code = static_cast<std::uint32_t>(format);
  if (code == 0 || code > 14) return nullptr;
  return &rows[code - 1];
}

std::uint64_t level_size(TextureGpuFormat format, std::uint32_t width, std::uint32_t height) {
  const FormatRow* row = format_row(format);
  return (std::uint64_t{width} + row->block_width - 1) / row->block_width *
         ((std::uint64_t{height} + row->block_height - 1) / row->block_height) * row->block_bytes;
}

TextureGpuFormat pick(bool srgb, TextureGpuFormat linear, TextureGpuFormat srgb_format) { return srgb ? srgb_format : linear; }

// The GPU format a fragment's encoding stands for, or None.
TextureGpuFormat fragment_format(std::uint32_t encoding, std::uint32_t color_space, std::uint32_t semantic) {
  const bool srgb = color_space == 1;
  using F = TextureGpuFormat;
  switch (encoding) {
    case 2: return pick(srgb, F::Astc4x4Unorm, F::Astc4x4Srgb);
    case 3: return pick(srgb, F::Astc6x6Unorm, F::Astc6x6Srgb);
    case 4: return pick(srgb, F::Bc7Unorm, F::Bc7Srgb);
    case 5: return F::Bc5Unorm;
    case 6: return F::Bc4Unorm;
    case 7: return pick(srgb, F::Etc2Rgba8Unorm, F::Etc2Rgba8Srgb);
    case 8: return semantic == 1 ? F::EacRg11Unorm : F::EacR11Unorm;
    case 9: case 10: return pick(srgb, F::Rgba8Unorm, F::Rgba8Srgb);
    default: return F::None;
  }
}

TextureGpuFormat vulkan_format(std::uint32_t vk) {
  using F = TextureGpuFormat;
  switch (vk) {
    case 37: return F::Rgba8Unorm;
    case 43: return F::Rgba8Srgb;
    case 139: return F::Bc4Unorm;
    case 141: return F::Bc5Unorm;
    case 145: return F::Bc7Unorm;
    case 146: return F::Bc7Srgb;
    case 151: return F::Etc2Rgba8Unorm;
    case 152: return F::Etc2Rgba8Srgb;
    case 153: return F::EacR11Unorm;
    case 155: return F::EacRg11Unorm;
    case 157: return F::Astc4x4Unorm;
    case 158: return F::Astc4x4Srgb;
    case 165: return F::Astc6x6Unorm;
    case 166: return F::Astc6x6Srgb;
    default: return F::None;
  }
}

PreparedTextureArtifact prepare_fragment(std::span<const std::uint8_t> bytes, const TextureRuntimeCapabilities& caps) {
  // Header fields are read four bytes at a time on a length rounded down to a multiple of 4.
  const std::size_t readable = bytes.size() / 4 * 4;
  std::size_t at = 0;
  const auto next = [&] {
    if (at + 4 > readable) fail("texture fragment is truncated");
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    at += 4;
    return v;
  };
  next();  // magic
  if (next() != kFragmentVersion) fail("invalid texture artifact fragment");
  const std::uint32_t encoding = next();
  const std::uint32_t color_space = next();
  const std::uint32_t semantic = next();
  const std::uint32_t width = next();
  const std::uint32_t height = next();
  const std::uint32_t count = next();
  if (width == 0 || height == 0 || count == 0 || count > caps.max_mip_count || width > caps.max_dimension_2d ||
      height > caps.max_dimension_2d) {
    fail("texture fragment dimensions exceed runtime limits");
  }
  const TextureGpuFormat format = fragment_format(encoding, color_space, semantic);
  if (format == TextureGpuFormat::None || !texture_gpu_format_compatible(format, caps)) {
    fail("texture fragment GPU format is unsupported");
  }

  PreparedTextureArtifact out;
  out.width = width;
  out.height = height;
  out.format = format;
  std::uint32_t expected_w = width, expected_h = height;
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = kFragmentHeaderSize + kFragmentLevelEntry * i;
    if (bytes.size() < entry + kFragmentLevelEntry) fail("texture fragment is truncated");
    std::uint32_t w = 0, h = 0;
    std::uint64_t size = 0;
    std::memcpy(&w, bytes.data() + entry, 4);
    std::memcpy(&h, bytes.data() + entry + 4, 4);
    std::memcpy(&size, bytes.data() + entry + 8, 8);
    if (w == 0 || h == 0 || size == 0 || w != expected_w || h != expected_h || size != level_size(format, w, h) ||
        total > std::numeric_limits<std::uint64_t>::max() - size) {
      fail("texture fragment level is invalid");
    }
    out.mips.push_back({w, h, total, size});
    total += size;
    expected_w = std::max(1u, expected_w / 2);
    expected_h = std::max(1u, expected_h / 2);
  }
  // The level bytes must be there before the block is allocated.
  const std::uint64_t data_start = kFragmentHeaderSize + std::uint64_t{kFragmentLevelEntry} * count;
  if (bytes.size() - data_start < total) fail("texture fragment is truncated");
  if (bytes.size() - data_start > total) fail("texture fragment contains trailing bytes");
  out.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(data_start), bytes.end());
  return out;
}

// The transcode target for a UASTC texture: the first of the semantic's choices that this
// runtime can produce and the device samples, both base sides a multiple of 4 for a block
// format; RGBA8 otherwise.
UastcTarget uastc_target(std::uint32_t semantic, const Ktx2Header& header, const TextureRuntimeCapabilities& caps) {
  const bool aligned = header.pixel_width % 4 == 0 && header.pixel_height % 4 == 0;
  if (!aligned) return UastcTarget::Rgba8;
  switch (static_cast<TextureSemantic>(semantic)) {
    case TextureSemantic::Roughness: case TextureSemantic::Metallic: case TextureSemantic::Scalar:
    case TextureSemantic::Mask:
      return caps.bc4 ? UastcTarget::Bc4 : UastcTarget::Rgba8;
    case TextureSemantic::Normal: {
      // A normal map with alpha keeps its second component there (the form two-channel data
      // takes in these files); an opaque one keeps it in green.
      const bool in_alpha = header.first_channel == kKtx2UastcChannelRgba || header.first_channel == kKtx2UastcChannelRrrg;
      return caps.bc5 ? (in_alpha ? UastcTarget::Bc5RedAlpha : UastcTarget::Bc5) : UastcTarget::Rgba8;
    }
    default: return caps.bc7 ? UastcTarget::Bc7 : UastcTarget::Rgba8;
  }
}

TextureGpuFormat uastc_target_format(UastcTarget target, bool srgb) {
  switch (target) {
    case UastcTarget::Bc7: return pick(srgb, TextureGpuFormat::Bc7Unorm, TextureGpuFormat::Bc7Srgb);
    case UastcTarget::Bc5: case UastcTarget::Bc5RedAlpha: return TextureGpuFormat::Bc5Unorm;
    case UastcTarget::Bc4: return TextureGpuFormat::Bc4Unorm;
    default: return pick(srgb, TextureGpuFormat::Rgba8Unorm, TextureGpuFormat::Rgba8Srgb);
  }
}

Ktx2Texture read_texture(std::span<const std::uint8_t> bytes, std::uint64_t max_level_bytes) {
  try {
    return read_ktx2_texture(bytes, max_level_bytes);
  } catch (const Ktx2Error& e) {
    fail(std::string("parse KTX2 artifact: ") + e.what());
  }
}

PreparedTextureArtifact transcode_uastc(std::span<const std::uint8_t> bytes, const Ktx2Header& header,
                                        std::uint32_t semantic, const TextureRuntimeCapabilities& caps) {
  if (!ktx2_is_uastc(header)) {
    fail("transcode KTX2 Basis representation: BasisLZ/ETC1S textures are not supported, only UASTC");
  }
  const UastcTarget target = uastc_target(semantic, header, caps);
  const TextureGpuFormat format = uastc_target_format(target, header.transfer_function == kKtx2TransferSrgb);
  if (!texture_gpu_format_compatible(format, caps)) fail("KTX2 GPU format is not supported by this runtime");
  // UASTC levels are 16 bytes a 4x4 block, as BC7's are.
  const Ktx2Texture texture = read_texture(bytes, level_size(TextureGpuFormat::Bc7Unorm, caps.max_dimension_2d, caps.max_dimension_2d));
  if (texture.image_data.empty()) fail("KTX2 artifact has no decoded image data");
  PreparedTextureArtifact out;
  out.width = header.pixel_width;
  out.height = header.pixel_height;
  out.format = format;
  std::uint64_t total = 0;
  for (const Ktx2Level& level : texture.levels) total += uastc_target_level_bytes(target, level.width, level.height);
  out.bytes.resize(static_cast<std::size_t>(total));
  std::uint64_t offset = 0;
  for (const Ktx2Level& level : texture.levels) {
    if (level.offset > texture.image_data.size() || level.size > texture.image_data.size() - level.offset) {
      fail("KTX2 mip range exceeds decoded bytes");
    }
    const std::uint64_t size = uastc_target_level_bytes(target, level.width, level.height);
    out.damaged_blocks += transcode_uastc_level(
        std::span(texture.image_data).subspan(static_cast<std::size_t>(level.offset), static_cast<std::size_t>(level.size)),
        level.width, level.height, target, out.bytes.data() + offset);
    out.mips.push_back({level.width, level.height, offset, size});
    offset += size;
  }
  return out;
}

PreparedTextureArtifact prepare_ktx2(std::span<const std::uint8_t> bytes, std::uint32_t semantic,
                                     const TextureRuntimeCapabilities& caps) {
  Ktx2Header header;
  try {
    header = read_ktx2_header(bytes);
  } catch (const Ktx2Error& e) {
    fail(std::string("parse KTX2 artifact: ") + e.what());
  }
  if ((header.pixel_depth > 1) || header.layer_count > 1 || header.face_count != 1 || header.pixel_width == 0 ||
      header.pixel_height == 0 || header.level_count == 0) {
    fail("KTX2 artifact is not a supported 2D texture");
  }
  if (header.pixel_width > caps.max_dimension_2d || header.pixel_height > caps.max_dimension_2d ||
      header.level_count > caps.max_mip_count) {
    fail("KTX2 artifact exceeds runtime texture limits");
  }
  if (ktx2_needs_transcoding(header)) {
    if (!caps.basis_uastc_transcode) fail("runtime does not support Basis UASTC transcoding");
    return transcode_uastc(bytes, header, semantic, caps);
  }
  const TextureGpuFormat format = vulkan_format(header.vk_format);
  if (format == TextureGpuFormat::None || !texture_gpu_format_compatible(format, caps)) {
    fail("KTX2 GPU format is not supported by this runtime");
  }
  // A level can be no larger than the largest the limits allow in this format.
  Ktx2Texture texture = read_texture(bytes, level_size(format, caps.max_dimension_2d, caps.max_dimension_2d));
  if (texture.image_data.empty()) fail("KTX2 artifact has no decoded image data");
  PreparedTextureArtifact out;
  out.width = header.pixel_width;
  out.height = header.pixel_height;
  out.format = format;
  for (const Ktx2Level& level : texture.levels) {
    if (level.offset > texture.image_data.size() || level.size > texture.image_data.size() - level.offset) {
      fail("KTX2 mip range exceeds decoded bytes");
    }
    out.mips.push_back({level.width, level.height, level.offset, level.size});
  }
  out.bytes = std::move(texture.image_data);
  return out;
}

std::mutex& capabilities_mutex() {
  static std::mutex m;
  return m;
}
TextureRuntimeCapabilities& capabilities_storage() {
  static TextureRuntimeCapabilities caps;
  return caps;
}

}  // namespace

std::uint32_t select_texture_maximum_dimension(TextureQualityDemand demand, std::uint32_t maximum) {
  const float scale = std::clamp(demand.scale, 0.25f, 2.0f);
  float x = demand.screen_pixels * scale * (demand.boost ? 2.0f : 1.35f);
  if (!(x >= 1.0f)) x = 1.0f;
  std::uint32_t tier = x > 1024.0f ? 4096 : x > 256.0f ? 1024 : x > 64.0f ? 256 : 64;
  if (demand.limit_to_256) tier = std::min(tier, 256u);
  return std::min(tier, std::max(maximum, 64u));
}

std::uint32_t update_texture_native_maximum_dimension(std::uint32_t current, std::uint32_t requested,
                                                      std::uint32_t delivered, bool final) {
  if (final && requested != 0 && delivered != 0 && delivered < requested) return std::max(current, delivered);
  return current;
}

std::uint32_t effective_texture_maximum_dimension(std::uint32_t demanded, std::uint32_t native) {
  const std::uint32_t d = std::max(demanded, 1u);
  return native == 0 ? d : std::min(d, native);
}

bool texture_artifact_satisfies_demand(std::uint32_t demanded, std::uint32_t delivered, std::uint32_t native) {
  return delivered >= effective_texture_maximum_dimension(demanded, native);
}

bool is_texture_artifact_fragment(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() < 4) return false;
  std::uint32_t magic = 0;
  std::memcpy(&magic, bytes.data(), 4);
  return magic == kFragmentMagic;
}

std::vector<std::uint8_t> encode_texture_artifact_fragment(const TextureArtifactMetadata& metadata,
                                                           std::span<const TextureArtifactRange> ranges) {
  if (!metadata.range_addressable || metadata.supercompression_scheme != 0 || ranges.empty()) {
    fail("texture artifact does not support native range fragments");
  }
  std::vector<const TextureArtifactLevelMetadata*> matched;
  for (const TextureArtifactRange& range : ranges) {
    const auto it = std::find_if(metadata.levels.begin(), metadata.levels.end(),
                                 [&](const TextureArtifactLevelMetadata& l) { return l.level == range.level; });
    if (it == metadata.levels.end() || range.bytes.size() != it->byte_size) fail("texture artifact range does not match manifest");
    matched.push_back(&*it);
  }
  std::vector<std::size_t> order(ranges.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ranges[a].level < ranges[b].level; });

  std::vector<std::uint8_t> out;
  const auto put32 = [&](std::uint32_t v) { for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k))); };
  const auto put64 = [&](std::uint64_t v) { for (int k = 0; k < 8; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k))); };
  put32(kFragmentMagic);
  put32(kFragmentVersion);
  put32(metadata.pixel_format);
  put32(metadata.color_space);
  put32(metadata.semantic);
  put32(matched[order[0]]->width);
  put32(matched[order[0]]->height);
  put32(static_cast<std::uint32_t>(ranges.size()));
  for (std::size_t i : order) {
    put32(matched[i]->width);
    put32(matched[i]->height);
    put64(ranges[i].bytes.size());
  }
  for (std::size_t i : order) out.insert(out.end(), ranges[i].bytes.begin(), ranges[i].bytes.end());
  return out;
}

bool texture_gpu_format_compatible(TextureGpuFormat format, const TextureRuntimeCapabilities& capabilities) {
  const FormatRow* row = format_row(format);
  return row != nullptr && capabilities.*(row->flag);
}

PreparedTextureArtifact prepare_texture_artifact(std::span<const std::uint8_t> bytes, const TextureArtifactMetadata& metadata,
                                                 const TextureRuntimeCapabilities& capabilities) {
  if (bytes.empty()) fail("KTX2 artifact is empty");
  if (is_texture_artifact_fragment(bytes)) return prepare_fragment(bytes, capabilities);
  return prepare_ktx2(bytes, metadata.semantic, capabilities);
}

PreparedTextureArtifact prepare_legacy_texture_artifact(TextureImage image) {
  if (image.width == 0 || image.height == 0 || image.mip_count == 0 || image.pixels.empty()) {
    fail("legacy texture payload is empty");
  }
  PreparedTextureArtifact out;
  out.width = image.width;
  out.height = image.height;
  out.format = image.color_space == 1 ? TextureGpuFormat::Rgba8Srgb : TextureGpuFormat::Rgba8Unorm;
  out.bytes = std::move(image.pixels);
  std::uint32_t w = image.width, h = image.height;
  std::uint64_t offset = 0;
  for (std::uint32_t level = 0; level < image.mip_count; ++level) {
    const std::uint64_t size = std::uint64_t{w} * h * 4;
    if (offset > out.bytes.size() || size > out.bytes.size() - offset) fail("legacy texture mip exceeds payload bytes");
    out.mips.push_back({w, h, offset, size});
    offset += size;
    w = std::max(1u, w / 2);
    h = std::max(1u, h / 2);
  }
  if (offset != out.bytes.size()) fail("legacy texture payload has trailing bytes");
  return out;
}

TextureRuntimeCapabilities runtime_texture_capabilities() {
  std::lock_guard guard(capabilities_mutex());
  return capabilities_storage();
}

void set_runtime_texture_capabilities(const TextureRuntimeCapabilities& capabilities) {
  std::lock_guard guard(capabilities_mutex());
  capabilities_storage() = capabilities;
}

}  // namespace nalvo::runtime
