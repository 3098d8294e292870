// How large each texture should be: every item on screen demands its textures at the largest
// size the device and the memory cap allow; the demand rises at once and falls only after 120
// frames of a steady lower demand. When the GPU holds more than its budget, uploaded textures
// fall back to smaller kept tiers and the cap drops to 256 pixels for 120 frames.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "texture_cache.h"

namespace nalvo::render {

struct TextureDemandState {
  uint32_t current = 0;
  uint32_t pending = 0;
  uint64_t pending_since = 0;
  uint64_t last_seen = 0;
};

struct TextureTierCap {
  uint32_t dimension_cap = 4096;  // largest dimension allowed now
  uint64_t hold_until = 0;        // frame index until which the cap stays at 256
};

inline constexpr uint64_t kGpuTextureBudgetBytes = 1073741824;  // 1 GiB

// Whether an item's textures are visited this frame: every fourth frame per entity.
inline bool texture_demand_visit_due(uint64_t entity, uint64_t frame) {
  return ((static_cast<uint32_t>(entity) ^ frame) & 3u) == 0;
}

// The dimension demanded this frame: at least 64, at most the device's maximum, 256 while the
// cap holds, and the cap.
uint32_t demanded_texture_dimension(uint32_t max_texture_dimension, const TextureTierCap& cap, uint64_t frame);

// One visit of a texture demanded at `demand`.
void update_texture_demand(TextureDemandState& state, uint32_t demand, uint64_t frame);

// Switches a texture to a kept tier without a download: a larger demand takes the smallest
// kept tier that meets it; with `allow_downgrade` a smaller demand takes the largest kept tier
// within it. The swapped-out image joins the kept tiers.
void activate_cached_texture_tier(RendererTextures& textures, const TextureCacheKey& key, uint32_t desired,
                                  bool allow_downgrade, uint64_t frame);

// When the GPU holds more than 1 GiB: at most four uploaded textures with a smaller kept tier
// fall back to it (largest saving first, while still over budget), the superseded images are
// retired, and the cap drops to 256 for 120 frames. Otherwise the cap returns to the device's
// maximum once the hold is over. Returns the (content key, semantic, new larger side) of every
// texture that fell back.
struct TextureDowngrade {
  TextureCacheKey key;
  uint32_t dimension = 0;
};
std::vector<TextureDowngrade> downgrade_texture_tiers_under_pressure(RendererTextures& textures, TextureTierCap& cap,
                                                                     uint64_t gpu_bytes, uint32_t max_texture_dimension,
                                                                     uint64_t frame);

}  // namespace nalvo::render
