// The renderer's textures: the uploaded image of every (content key, semantic), other sizes of
// the same texture kept as fallback tiers, superseded images waiting three frames before they
// are destroyed, and the average colours that stand in while a texture loads. Also the choice
// of the view bound to each material texture slot of a draw.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/gfx.h"
#include "render_item.h"
#include "render_material.h"

namespace nalvo::render {

struct TextureRequestKey {
  uint64_t asset = 0;
  uint32_t semantic = 0;
  friend bool operator==(const TextureRequestKey&, const TextureRequestKey&) = default;
};
struct TextureCacheKey {
  uint64_t content_key = 0;
  uint32_t semantic = 0;
  friend bool operator==(const TextureCacheKey&, const TextureCacheKey&) = default;
};
struct TextureKeyHash {
  size_t operator()(const TextureRequestKey& k) const noexcept { return std::hash<uint64_t>{}(k.asset * 31u + k.semantic); }
  size_t operator()(const TextureCacheKey& k) const noexcept { return std::hash<uint64_t>{}(k.content_key * 31u + k.semantic); }
};

struct TextureGpuEntry {
  uint64_t content_hash = 0;
  sg_image image{};
  sg_view view{};
  uint32_t width = 0, height = 0;
  uint64_t bytes = 0;
  uint64_t last_used_frame = 0;
  uint32_t larger_side() const { return width > height ? width : height; }
};

// A decoded texture as the decode workers hand it over: pixels of every mip level.
struct DecodedTexture {
  uint32_t width = 0, height = 0;
  uint32_t format_code = 0;  // 1-12, see texture_pixel_format
  std::vector<uint8_t> pixels;
  std::vector<std::pair<uint64_t, uint64_t>> mips;  // byte offset and size per level
};

// The GPU format of a decode's format code, or nothing for an invalid code.
std::optional<sg_pixel_format> texture_pixel_format(uint32_t code);

enum class TextureUploadOutcome { Uploaded, Rejected, BadMipRange, ImageFailed };

struct RendererTextures {
  std::unordered_map<TextureCacheKey, TextureGpuEntry, TextureKeyHash> cache;
  std::unordered_map<TextureCacheKey, std::vector<TextureGpuEntry>, TextureKeyHash> fallback_tiers;
  std::deque<std::pair<TextureGpuEntry, uint64_t>> retired;  // entry, destroy-at frame
  std::unordered_map<TextureRequestKey, TextureCacheKey, TextureKeyHash> average_keys_by_request;
  std::unordered_map<TextureCacheKey, std::array<float, 4>, TextureKeyHash> average_fallbacks;
  // The content key each texture request resolves to, captured under the state lock for the
  // binds that happen after it is released.
  std::unordered_map<TextureRequestKey, uint64_t, TextureKeyHash> request_content_keys;

  // Makes the image of a decoded texture and files it into the tier cache (same size replaces
  // and retires, larger moves the old one into the tiers, smaller joins them); at most two
  // tiers are kept. The pixels are left for the caller to recycle.
  TextureUploadOutcome upload(const DecodedTexture& texture, uint64_t asset, uint64_t content_hash, uint32_t semantic,
                              uint64_t frame);
  // Destroys the retired entries whose frame has come.
  void destroy_retired(uint64_t frame);
  void retire(TextureGpuEntry entry, uint64_t frame) { retired.emplace_back(entry, frame + 3); }
  // Destroys every image, tier and retired entry and forgets the averages.
  void release_all();
  uint64_t gpu_bytes() const;

  // The view for a material slot: the uploaded texture, the texture recorded as its stand-in
  // while it loads, or the fallback.
  sg_view material_texture_view(uint64_t asset, uint64_t content_key, TextureArtifactSemantic semantic, sg_view fallback,
                                uint64_t frame);
  std::optional<std::array<float, 4>> average_while_loading(uint64_t asset, uint64_t content_key,
                                                           TextureArtifactSemantic semantic) const;
};

RendererTextures& renderer_textures();

// The average colour of a requested texture that is not uploaded yet (a TextureAverageLookup).
std::optional<std::array<float, 4>> texture_average_while_loading(uint64_t asset, uint64_t content_key,
                                                                  TextureArtifactSemantic semantic);

// Fills view slots 2-6 and 8-14 and sampler slots 2-6 and 8 with the material's textures or
// their fallbacks (every fallback without a material); slots 0, 1 and 7 are the caller's.
void bind_material_textures(sg_bindings& bindings, const RenderMaterial* material);

}  // namespace nalvo::render
