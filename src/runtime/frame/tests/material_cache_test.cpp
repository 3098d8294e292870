// Materials decoded from the world's material assets: once per content, shared by every asset of
// the same content, decoded again when an asset's content changes, and forgotten when an asset
// stops being a material or its payload is damaged.
#include <gtest/gtest.h>

#include "frame_snapshot.h"
#include "nalvo/cooked/cooked_asset_payload.h"
#include "nalvo/cooked/cooked_scene_codec.h"
#include "nalvo/host/renderer_control.h"
#include "nalvo/payloads/material_payload.h"

namespace nalvo::frame::testing {
namespace {

CookedAssetBlob material_blob(const char* name, std::uint64_t hash, float red, bool damaged = false) {
  Material m;
  m.name = name;
  m.base_color = {red, 0.5f, 0.5f, 1};
  const Bytes payload = encode_material_payload(m);
  CookedAssetBlob b;
  b.asset_id = make_stable_asset_id(name);
  b.kind = AssetKind::Material;
  b.name = name;
  b.content_hash = hash;
  b.uncompressed_size = payload.size();
  b.compressed_payload = compress_cooked_asset_payload(payload);
  if (damaged) b.compressed_payload.resize(b.compressed_payload.size() / 2);
  b.compressed_size = b.compressed_payload.size();
  return b;
}

void load(std::vector<CookedAssetBlob> assets) {
  CookedSceneSnapshot s;
  s.revision = 1;
  s.assets = std::move(assets);
  const Bytes bytes = encode_snapshot(s);
  ASSERT_TRUE(nalvo::runtime::sokol_renderer_load_snapshot_bytes(bytes.data(), bytes.size()));
}

std::optional<float> red_of(const char* name) {
  RuntimeAppState& s = nalvo::runtime::app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::optional<nalvo::render::RenderMaterial> m = render_material_for_asset_locked(s, make_stable_asset_id(name), "");
  if (!m) return std::nullopt;
  return m->base_color[0];
}

bool cached(const char* name) {
  RuntimeAppState& s = nalvo::runtime::app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.assets.material_cache.contains(make_stable_asset_id(name));
}

TEST(MaterialCache, OneDecodePerContentSharedAcrossAssets) {
  // "twin" has the content of "first" but a payload that does not decode: it can only show
  // its material through the entry of the same content.
  load({material_blob("first", 11, 0.25f), material_blob("twin", 11, 0.9f, true), material_blob("broken", 12, 0.1f, true)});
  const std::optional<float> first = red_of("first");
  ASSERT_TRUE(first);
  EXPECT_EQ(red_of("twin"), first) << "served from the entry of the same content";
  EXPECT_EQ(red_of("broken"), std::nullopt) << "a damaged payload gives no material";
  EXPECT_FALSE(cached("broken"));

  // New content of "first" is decoded again; "twin" no longer a material loses its entry.
  CookedAssetBlob twin_texture = material_blob("twin", 13, 0.0f);
  twin_texture.kind = AssetKind::Texture;
  load({material_blob("first", 14, 0.75f), twin_texture});
  const std::optional<float> changed = red_of("first");
  ASSERT_TRUE(changed);
  EXPECT_GT(*changed, *first) << "the new content is decoded";
  EXPECT_EQ(red_of("twin"), std::nullopt);
  EXPECT_FALSE(cached("twin"));
}

// A material that cannot be used is told once, by name: one whose payload is damaged, and one
// that says it inflates to more than a material may be (2 MiB here, from a blob of a few
// kilobytes), which is refused by that size before it is inflated.
TEST(MaterialCache, AMaterialThatCannotBeUsedIsToldOnce) {
  Material m;
  m.name = "bomb";
  Bytes payload = encode_material_payload(m);
  payload.resize(payload.size() + (std::size_t{2} << 20));
  CookedAssetBlob bomb = material_blob("bomb", 21, 0.5f);
  bomb.uncompressed_size = payload.size();
  bomb.compressed_payload = compress_cooked_asset_payload(payload);
  bomb.compressed_size = bomb.compressed_payload.size();
  load({bomb, material_blob("torn", 22, 0.5f, true)});
  ::testing::internal::CaptureStderr();
  for (int look = 0; look < 3; ++look) {
    EXPECT_EQ(red_of("bomb"), std::nullopt);
    EXPECT_EQ(red_of("torn"), std::nullopt);
  }
  const std::string told = ::testing::internal::GetCapturedStderr();
  for (const std::string line : {"The material \"bomb\" in the scene cannot be used: it says it is 2097",
                                 "The material \"torn\" in the scene cannot be used: "}) {
    const std::size_t first = told.find(line);
    EXPECT_NE(first, std::string::npos) << told;
    EXPECT_EQ(told.find(line, first + 1), std::string::npos) << "told once: " << told;
  }
}

}  // namespace
}  // namespace nalvo::frame::testing
