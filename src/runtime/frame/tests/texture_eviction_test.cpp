// Texture eviction over the residency budget: of ten unused textures eight leave the GPU this
// frame, least recently used first, the other two on a later frame; referenced and pinned ones
// stay; evicted images are retired for three frames and the broker forgets them.
#include <gtest/gtest.h>

#include "nalvo/frame/player_frame_stages.h"

namespace nalvo::frame::testing {
namespace {

using nalvo::runtime::texture_resource_key;

constexpr std::uint64_t kMiB = 1u << 20;

nalvo::render::TextureGpuEntry entry(std::uint64_t hash, std::uint64_t bytes) {
  nalvo::render::TextureGpuEntry e;
  e.content_hash = hash;
  e.width = e.height = 1024;
  e.bytes = bytes;
  return e;
}

TEST(TextureEviction, UnusedTexturesLeaveTheGpuEightAFrameLeastRecentlyUsedFirst) {
  nalvo::render::RendererTextures textures;
  nalvo::runtime::RuntimeResourceResidency residency;
  nalvo::runtime::ResidentResourceBroker broker;
  // Textures 1-10 unused, 11 referenced, 12 pinned; 400 MiB each, far above the 1 GiB budget.
  for (std::uint64_t hash = 1; hash <= 12; ++hash) textures.cache[{hash, 0}] = entry(hash, 400 * kMiB);
  textures.fallback_tiers[{3, 0}] = {entry(3, 50 * kMiB)};
  const auto feed = [&](std::uint64_t frame, bool all_used_first) {
    residency.begin_frame(frame);
    for (const auto& [key, e] : textures.cache) {
      if (all_used_first || key.content_key == 11) residency.add_reference(texture_resource_key(key.content_key, 0), 1);
      if (key.content_key == 12) residency.add_pin(texture_resource_key(key.content_key, 0), 1);
      residency.add_resident_bytes(texture_resource_key(key.content_key, 0), 0, e.bytes);
    }
    for (const auto& [key, tiers] : textures.fallback_tiers) {
      for (const auto& e : tiers) residency.add_resident_bytes(texture_resource_key(key.content_key, 0), 0, e.bytes);
    }
    residency.finish_frame();
    for (const auto& key : residency.resident_keys()) broker.mark_resident(key);
  };
  feed(1, true);
  EXPECT_EQ(evict_resident_textures(residency, broker, textures, nalvo::runtime::kRendererResourceBudget, 1), 0u)
      << "everything is referenced";

  feed(2, false);
  EXPECT_EQ(evict_resident_textures(residency, broker, textures, nalvo::runtime::kRendererResourceBudget, 2), 8u);
  EXPECT_EQ(textures.cache.size(), 4u);
  EXPECT_TRUE(textures.cache.contains({11, 0})) << "referenced";
  EXPECT_TRUE(textures.cache.contains({12, 0})) << "pinned";
  for (const auto& [e, destroy_frame] : textures.retired) EXPECT_EQ(destroy_frame, 5u) << "kept for the frames in flight";
  std::size_t evicted = 0;
  for (std::uint64_t hash = 1; hash <= 10; ++hash) {
    if (textures.cache.contains({hash, 0})) continue;
    ++evicted;
    EXPECT_FALSE(broker.is_resident(texture_resource_key(hash, 0))) << hash;
  }
  EXPECT_EQ(evicted, 8u);
  if (!textures.cache.contains({3, 0})) {
    EXPECT_FALSE(textures.fallback_tiers.contains({3, 0})) << "its kept tiers go too";
  }

  // Still over the budget: the two left go later (once idle long enough, as the total is then
  // near the budget), the used ones never.
  feed(100, false);
  EXPECT_EQ(evict_resident_textures(residency, broker, textures, nalvo::runtime::kRendererResourceBudget, 100), 2u);
  EXPECT_EQ(textures.cache.size(), 2u);
  EXPECT_TRUE(textures.fallback_tiers.empty());
  EXPECT_TRUE(broker.is_resident(texture_resource_key(11, 0)));
}

}  // namespace
}  // namespace nalvo::frame::testing
