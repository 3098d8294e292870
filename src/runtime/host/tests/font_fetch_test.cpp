// The font fetcher's answers through the host's state: a whole blob for an awaited font becomes
// the text renderer's payload and forces the text to be rebuilt; failures are remembered with
// their content hash; answers for other content or for fonts no longer awaited change nothing.

#include <string>
#include <vector>

#include "host_fixture.h"
#include "nalvo/host/asset_fetch_completions.h"
#include "renderer_state.h"

namespace nalvo::runtime::testing {
namespace {

using nalvo::test::asset_blob;

class FontFetchTest : public HostTest {};

TEST_F(FontFetchTest, BlobsReachTheTextRendererOnlyWhenWholeAndAwaited) {
  const std::vector<std::uint8_t> bytes(120, 5);
  struct Case {
    const char* name;
    std::uint64_t world_hash;     // the asset's content hash in the world
    bool awaited;                 // a fetch is in flight
    std::uint64_t awaited_hash;   // the hash it asked for
    const char* reported_hash;
    std::uint64_t uncompressed;
    bool with_bytes;
    bool downloaded;               // handed to the text renderer
    std::optional<std::uint64_t> failed;  // the failure recorded
    bool still_awaited;
  };
  const std::vector<Case> cases{
      {"whole blob", 31, true, 31, "31", 400, true, true, std::nullopt, false},
      {"any content asked, the world learns it", 0, true, 0, "32", 400, true, true, std::nullopt, false},
      {"no bytes", 33, true, 33, "33", 0, false, false, 33u, false},
      {"no uncompressed size", 34, true, 34, "34", 0, true, false, 34u, false},
      {"other content than the world's", 35, true, 0, "99", 400, true, false, 99u, false},
      {"other content than asked for", 36, true, 36, "98", 400, true, false, std::nullopt, true},
      {"not awaited", 37, false, 0, "37", 400, true, false, std::nullopt, false},
  };
  SceneBuilder scene;
  std::vector<CookedAssetBlob> fonts;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    fonts.push_back(asset_blob("font-" + std::to_string(i), AssetKind::Font, cases[i].world_hash));
    scene.asset(fonts.back());
  }
  ASSERT_TRUE(load(scene.build()));
  with_lock([&](RuntimeAppState& s) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].awaited) s.assets.font_fetches_in_flight[fonts[i].asset_id] = cases[i].awaited_hash;
    }
    return 0;
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    nalvo::render::renderer_state().font_text_signature = 77;
    const std::string id = std::to_string(fonts[i].asset_id.value);
    sokol_renderer_complete_font_blob_fetch(id.c_str(), c.reported_hash, c.uncompressed,
                                            c.with_bytes ? bytes.data() : nullptr, c.with_bytes ? bytes.size() : 0);
    with_lock([&](RuntimeAppState& s) {
      const AssetCaches& a = s.assets;
      const StableAssetId asset = fonts[i].asset_id;
      EXPECT_EQ(a.downloaded_font_blobs.contains(asset), c.downloaded);
      EXPECT_EQ(a.font_fetches_in_flight.contains(asset), c.still_awaited);
      auto failed = a.failed_font_hashes.find(asset);
      EXPECT_EQ(failed == a.failed_font_hashes.end() ? std::nullopt : std::optional<std::uint64_t>(failed->second), c.failed);
      if (c.downloaded) {
        const CookedAssetBlob& blob = a.downloaded_font_blobs.at(asset);
        EXPECT_EQ(blob.compressed_payload, bytes);
        EXPECT_EQ(blob.uncompressed_size, c.uncompressed);
        EXPECT_EQ(blob.content_hash, std::stoull(c.reported_hash));
        EXPECT_EQ(s.world.asset(asset)->content_hash, std::stoull(c.reported_hash)) << "the world knows the content now";
        EXPECT_EQ(nalvo::render::renderer_state().font_text_signature.load(), 0u) << "the text is rebuilt";
      } else {
        EXPECT_EQ(nalvo::render::renderer_state().font_text_signature.load(), 77u);
      }
      return 0;
    });
  }
}

}  // namespace
}  // namespace nalvo::runtime::testing
