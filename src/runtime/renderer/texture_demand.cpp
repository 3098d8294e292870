/*
 * Settles texture sizes in two stages: a smoothed demand per texture, and swaps between the image
 * in the cache and the kept tiers stored under the same key. TextureTierCap links the two
 * directions, since the pressure pass writes the cap that demanded_texture_dimension reads for
 * later demands. The kept tiers must stay sorted by ascending size, because the pressure pass
 * takes the last one as the largest.
 */
#include "texture_demand.h"

#include <algorithm>

namespace nalvo::render {

uint32_t demanded_texture_dimension(uint32_t max_texture_dimension, const TextureTierCap& cap, uint64_t frame) {
  // The floor of 64 applies to the device limit and the cap before the minimum is taken, so the
  // result is at least 64 even when either is zero.
  const uint32_t device = std::max(max_texture_dimension, 64u);
  const uint32_t hold = frame < cap.hold_until ? 256u : 4096u;
  return std::min({device, hold, std::max(cap.dimension_cap, 64u)});
}

void update_texture_demand(TextureDemandState& s, uint32_t demand, uint64_t frame) {
  s.last_seen = frame;
  // A first visit lands here because current starts at 0. Afterwards, with current 1024, a demand
  // of 256 first seen at frame 100 takes effect on the first visit at frame 220 or later, and a
  // different lower demand restarts the wait.
  if (demand >= s.current) {
    s.current = s.pending = demand;
    s.pending_since = frame;
  } else if (demand == s.pending) {
    if (frame - s.pending_since >= 120) s.current = demand;
  } else {
    s.pending = demand;
    s.pending_since = frame;
  }
}

void activate_cached_texture_tier(RendererTextures& textures, const TextureCacheKey& key, uint32_t desired,
                                  bool allow_downgrade, uint64_t frame) {
  auto active = textures.cache.find(key);
  auto tiers = textures.fallback_tiers.find(key);
  if (active == textures.cache.end() || tiers == textures.fallback_tiers.end() || tiers->second.empty()) return;
  const uint32_t size = active->second.larger_side();
  std::vector<TextureGpuEntry>& kept = tiers->second;
  TextureGpuEntry* chosen = nullptr;
  for (TextureGpuEntry& tier : kept) {
    const uint32_t side = tier.larger_side();
    if (size < desired) {
      if (side >= desired && (chosen == nullptr || side < chosen->larger_side())) chosen = &tier;
    } else if (allow_downgrade && desired < size) {
      if (side <= desired && (chosen == nullptr || side > chosen->larger_side())) chosen = &tier;
    }
  }
  if (chosen == nullptr) return;
  // The swap reuses the chosen tier's place for the displaced image, which can break the size
  // order, hence the sort below.
  std::swap(*chosen, active->second);
  active->second.last_used_frame = frame;
  std::sort(kept.begin(), kept.end(),
            [](const TextureGpuEntry& a, const TextureGpuEntry& b) { return a.larger_side() < b.larger_side(); });
}

std::vector<TextureDowngrade> downgrade_texture_tiers_under_pressure(RendererTextures& textures, TextureTierCap& cap,
                                                                     uint64_t gpu_bytes, uint32_t max_texture_dimension,
                                                                     uint64_t frame) {
  std::vector<TextureDowngrade> done;
  if (gpu_bytes <= kGpuTextureBudgetBytes) {
    // After the hold ends the cap is still 256 until a call within budget reaches this line.
    if (frame >= cap.hold_until) cap.dimension_cap = std::min(max_texture_dimension, 4096u);
    return done;
  }
  struct Candidate {
    TextureCacheKey key;
    uint64_t saving;
  };
  std::vector<Candidate> candidates;
  for (const auto& [key, entry] : textures.cache) {
    auto tiers = textures.fallback_tiers.find(key);
    if (tiers == textures.fallback_tiers.end() || tiers->second.empty()) continue;
    const TextureGpuEntry& last = tiers->second.back();
    if (last.larger_side() >= entry.larger_side()) continue;
    candidates.push_back({key, entry.bytes > last.bytes ? entry.bytes - last.bytes : 0});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.saving > b.saving; });
  uint64_t total = gpu_bytes;
  for (size_t i = 0; i < std::min<size_t>(candidates.size(), 4) && total > kGpuTextureBudgetBytes; ++i) {
    const TextureCacheKey key = candidates[i].key;
    std::vector<TextureGpuEntry>& tiers = textures.fallback_tiers[key];
    TextureGpuEntry& uploaded = textures.cache[key];
    // The old image is retired before its entry is overwritten, while its handles are still at
    // hand.
    textures.retire(uploaded, frame);
    uploaded = tiers.back();
    tiers.pop_back();
    if (tiers.empty()) textures.fallback_tiers.erase(key);
    total -= candidates[i].saving;
    done.push_back({key, uploaded.larger_side()});
  }
  cap.dimension_cap = 256;
  cap.hold_until = frame + 120;
  return done;
}

}  // namespace nalvo::render
