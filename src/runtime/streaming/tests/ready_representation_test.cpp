#include "nalvo/streaming/ready_representation.h"

#include <gtest/gtest.h>

namespace nalvo::runtime {
namespace {

DerivedArtifactDescriptor texture(std::uint32_t format, DerivedArtifactState state, std::uint64_t generation) {
  DerivedArtifactDescriptor d;
  d.logical_asset_id = StableAssetId{42};
  d.asset_kind = 1;
  d.usage_semantic = "color";
  d.state = state;
  d.source_generation = generation;
  d.artifact_id = "t" + std::to_string(format);
  d.recipe_key = "recipe-" + std::to_string(format);
  d.content_url = "/api/content/sha256/" + std::to_string(format);
  d.download_size = 4096;
  TextureArtifactMetadata t;
  t.width = t.height = 512;
  t.pixel_format = format;
  t.block_width = t.block_height = format == 9 ? 1 : 4;
  t.bytes_per_block = format == 9 ? 4 : 16;
  d.metadata = t;
  return d;
}

CookedAssetBlob asset_with(std::vector<DerivedArtifactDescriptor> representations, std::uint64_t hash = 77) {
  CookedAssetBlob a;
  a.asset_id = StableAssetId{42};
  a.kind = AssetKind::Texture;
  a.content_hash = hash;
  a.representations = std::move(representations);
  return a;
}

ReadyRepresentationContext bc7_device() {
  ReadyRepresentationContext c;
  c.graphics_api = RuntimeGraphicsApi::OpenGl;
  c.texture.bc7 = true;
  return c;
}

TEST(ReadyRepresentation, OnlyReadyCurrentDownloadableRepresentations) {
  bool final = true;
  // The best (BC7) is still cooking: the RGBA8 one is used, but it is not final.
  const CookedAssetBlob cooking =
      asset_with({texture(9, DerivedArtifactState::Ready, 77), texture(4, DerivedArtifactState::Cooking, 77)});
  const auto ready = ready_runtime_representation(bc7_device(), cooking, "color", 512, std::nullopt, &final);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->recipe_key, "recipe-9");
  EXPECT_FALSE(final);

  const CookedAssetBlob done = asset_with({texture(9, DerivedArtifactState::Ready, 77), texture(4, DerivedArtifactState::Ready, 77)});
  EXPECT_EQ(ready_runtime_representation(bc7_device(), done, "color", 512, std::nullopt, &final)->recipe_key, "recipe-4");
  EXPECT_TRUE(final);

  struct Case {
    const char* name;
    CookedAssetBlob asset;
  };
  DerivedArtifactDescriptor no_url = texture(4, DerivedArtifactState::Ready, 77);
  no_url.content_url.clear();
  DerivedArtifactDescriptor no_size = texture(4, DerivedArtifactState::Ready, 77);
  no_size.download_size = 0;
  const std::vector<Case> none{
      {"no content hash", asset_with({texture(4, DerivedArtifactState::Ready, 77)}, 0)},
      {"no representations", asset_with({})},
      {"older content", asset_with({texture(4, DerivedArtifactState::Ready, 76)})},
      {"only cooking", asset_with({texture(4, DerivedArtifactState::Cooking, 77)})},
      {"no url", asset_with({no_url})},
      {"no size", asset_with({no_size})},
  };
  for (const Case& c : none) EXPECT_FALSE(ready_runtime_representation(bc7_device(), c.asset, "color", 512, std::nullopt, nullptr)) << c.name;
}

TEST(ReadyRepresentation, DownloadsTheWholeContentAsOneRange) {
  std::string url;
  std::uint64_t offset = 99, length = 0;
  const ContentRangeFetcher fetcher = [&](const std::string& u, std::uint64_t o, std::uint64_t l,
                                          std::function<void(std::vector<std::uint8_t>)> done) {
    url = u;
    offset = o;
    length = l;
    done({1, 2, 3});
  };
  std::vector<std::uint8_t> got;
  const DerivedArtifactDescriptor d = texture(4, DerivedArtifactState::Ready, 77);
  ASSERT_TRUE(fetch_runtime_representation_bytes(d, fetcher, [&](std::vector<std::uint8_t> b) { got = std::move(b); }));
  EXPECT_EQ(url, d.content_url);
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(length, 4096u);
  EXPECT_EQ(got.size(), 3u);
  EXPECT_FALSE(fetch_runtime_representation_bytes(d, ContentRangeFetcher{}, [](std::vector<std::uint8_t>) {}));
  DerivedArtifactDescriptor empty = d;
  empty.download_size = 0;
  EXPECT_FALSE(fetch_runtime_representation_bytes(empty, fetcher, [](std::vector<std::uint8_t>) {}));
}

}  // namespace
}  // namespace nalvo::runtime
