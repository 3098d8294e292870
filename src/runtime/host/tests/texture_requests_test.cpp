// Texture requests through the host's state: the request path, the limit of requests in
// flight, shared content, back-off after failures, resident tiers under memory pressure, and
// the fetcher's answers (notes, coalescing, artifact and blob bytes) down to the decoded
// texture waiting for its upload.

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "ktx2_builder.h"
#include "nalvo/host/asset_fetch_completions.h"
#include "nalvo/host/texture_requests.h"
#include "nalvo/streaming/decode_workers.h"
#include "nalvo/streaming/texture_artifact.h"
#include "texture_cache.h"

namespace nalvo::runtime::testing {
namespace {

using nalvo::render::renderer_textures;
using nalvo::render::TextureCacheKey;
using nalvo::render::TextureGpuEntry;
using nalvo::test::asset_blob;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1u << 20;

struct Fetch {
  std::uint64_t asset = 0;
  std::uint64_t hash = 0;
  std::string path;
};

std::string text(std::uint64_t value) { return std::to_string(value); }

class TextureRequestsTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    reset_textures();
    DecodeWorkerPool& pool = decode_worker_pool();
    pool.stop();
    pool.set_texture_preparer([](TextureDecodeWorkItem&) -> PreparedTextureArtifact {
      throw std::runtime_error("unreadable texture");
    });
    pool.start(4);
    with_lock([&](RuntimeAppState& s) {
      s.assets.representation_context.graphics_api = RuntimeGraphicsApi::OpenGl;
      s.assets.fetchers.texture = [this](std::uint64_t asset, std::uint64_t hash, const std::string& path) {
        fetches.push_back({asset, hash, path});
      };
      return 0;
    });
  }
  void TearDown() override {
    decode_worker_pool().stop();
    decode_worker_pool().set_texture_preparer(nullptr);
    reset_textures();
    HostTest::TearDown();
  }
  static void reset_textures() {
    nalvo::render::RendererTextures& t = renderer_textures();
    t.cache.clear();
    t.fallback_tiers.clear();
    t.retired.clear();
    t.average_keys_by_request.clear();
    t.average_fallbacks.clear();
  }
  static void request(StableAssetId asset, std::uint32_t demanded, std::uint32_t alpha = 0) {
    with_lock([&](RuntimeAppState& s) {
      request_texture_asset_locked(s, asset, 0, demanded, alpha);
      return 0;
    });
  }
  static TextureGpuEntry tier(std::uint64_t hash, std::uint32_t side, std::uint64_t bytes) {
    TextureGpuEntry e;
    e.content_hash = hash;
    e.width = e.height = side;
    e.bytes = bytes;
    return e;
  }
  static std::uint32_t active_side(std::uint64_t hash) { return renderer_textures().cache.at({hash, 0}).larger_side(); }
  static bool in_flight(StableAssetId asset) {
    return with_lock([&](RuntimeAppState& s) { return s.assets.texture_requests_in_flight.contains({asset.value, 0}); });
  }
  static std::optional<TextureFetchFailure> failure(StableAssetId asset) {
    return with_lock([&](RuntimeAppState& s) -> std::optional<TextureFetchFailure> {
      auto f = s.assets.texture_fetch_failures.find({asset.value, 0});
      if (f == s.assets.texture_fetch_failures.end()) return std::nullopt;
      return f->second;
    });
  }
  static void fail_artifact(StableAssetId asset, std::uint64_t hash) {
    sokol_renderer_complete_texture_artifact_fetch(text(asset.value).c_str(), text(hash).c_str(), "color", "", false,
                                                   nullptr, 0);
  }
  std::vector<Fetch> fetches;
};

TEST_F(TextureRequestsTest, RequestPathsNameTheTextureTheDeviceAndTheScope) {
  with_lock([&](RuntimeAppState& s) {
    ReadyRepresentationContext& c = s.assets.representation_context;
    c.graphics_api = RuntimeGraphicsApi::Metal;
    c.texture = TextureRuntimeCapabilities{};
    c.texture.bc7 = true;
    EXPECT_EQ(texture_request_path(s, StableAssetId{42}, 0, 1, kTextureAlphaOpaque, 1024),
              "/api/asset-representations?assetKind=texture&assetId=42&usage=normal&alphaMode=opaque&graphicsApi=metal"
              "&textureFormats=rgba8,bc7&maximumTextureDimension=4096&maximumDimension=1024&maximumMipCount=16");
    c.session_id = "s1";
    s.workspace = "main";
    c.graphics_api = RuntimeGraphicsApi::OpenGl;
    EXPECT_EQ(texture_request_path(s, StableAssetId{7}, 99, 8, kTextureAlphaCoverage, 64),
              "/api/asset-representations?assetKind=texture&assetId=7&contentHash=99&usage=hdr-color"
              "&alphaMode=coverage&graphicsApi=opengl&textureFormats=rgba8,bc7&maximumTextureDimension=4096"
              "&maximumDimension=64&maximumMipCount=16&sessionId=s1&workspace=main");
    EXPECT_NE(texture_request_path(s, StableAssetId{7}, 99, 0, 2, 64).find("&alphaMode=opaque"), std::string::npos)
        << "alpha mode 2 is written as opaque";
    return 0;
  });
  TextureRuntimeCapabilities all;
  all.rgba8 = false;
  all.astc_4x4 = all.astc_6x6 = all.bc7 = all.bc5 = all.bc4 = all.etc2 = all.eac = all.basis_uastc_transcode = true;
  EXPECT_EQ(supported_texture_format_query(all), "rgba8,astc-4x4,astc-6x6,bc7,bc5,bc4,etc2,eac,uastc-transcode");
  EXPECT_EQ(texture_artifact_semantic_name(8), "hdr-color");
  EXPECT_EQ(texture_artifact_semantic_name(9), "color");
}

TEST_F(TextureRequestsTest, AtMostSixteenRequestsRunAndSharedContentIsAskedForOnce) {
  SceneBuilder scene;
  std::vector<CookedAssetBlob> textures;
  for (int i = 0; i < 17; ++i) textures.push_back(asset_blob("t" + std::to_string(i), AssetKind::Texture, 100 + i));
  const CookedAssetBlob twin = asset_blob("twin", AssetKind::Texture, 100);
  for (const CookedAssetBlob& t : textures) scene.asset(t);
  ASSERT_TRUE(load(scene.asset(twin).build()));

  for (const CookedAssetBlob& t : textures) request(t.asset_id, 512);
  ASSERT_EQ(fetches.size(), 16u);
  EXPECT_FALSE(in_flight(textures[16].asset_id)) << "the seventeenth waits for a later frame";
  EXPECT_NE(fetches[0].path.find("&contentHash=100&usage=color"), std::string::npos) << fetches[0].path;
  EXPECT_NE(fetches[0].path.find("&maximumDimension=512&"), std::string::npos) << fetches[0].path;

  request(twin.asset_id, 256);
  request(twin.asset_id, 512);
  EXPECT_EQ(fetches.size(), 16u) << "the same content is already on its way at that size";

  fail_artifact(textures[1].asset_id, 101);
  request(textures[16].asset_id, 512);
  ASSERT_EQ(fetches.size(), 17u) << "a finished request makes room";
  EXPECT_EQ(fetches.back().asset, textures[16].asset_id.value);

  fail_artifact(textures[2].asset_id, 102);
  request(twin.asset_id, 1024);
  ASSERT_EQ(fetches.size(), 18u) << "a larger demand than the running request is asked for on its own";
  EXPECT_EQ(fetches.back().asset, twin.asset_id.value);
}

TEST_F(TextureRequestsTest, FailuresBackOffDoublingPerContentAndRetryWhenTheTimeHasCome) {
  const CookedAssetBlob brick = asset_blob("brick", AssetKind::Texture, 5);
  ASSERT_TRUE(load(SceneBuilder().asset(brick).build()));
  const auto expire = [&] {
    with_lock([&](RuntimeAppState& s) {
      s.assets.texture_fetch_failures.at({brick.asset_id.value, 0}).retry_after = steady_clock::now() - milliseconds(1);
      return 0;
    });
  };
  for (std::uint32_t attempt = 1; attempt <= 3; ++attempt) {
    request(brick.asset_id, 256);
    ASSERT_EQ(fetches.size(), attempt);
    const auto before = steady_clock::now();
    fail_artifact(brick.asset_id, 5);
    const auto after = steady_clock::now();
    const std::optional<TextureFetchFailure> f = failure(brick.asset_id);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->attempts, attempt);
    const milliseconds delay(100u << (attempt - 1));
    EXPECT_GE(f->retry_after, before + delay);
    EXPECT_LE(f->retry_after, after + delay);
    EXPECT_FALSE(in_flight(brick.asset_id));
    request(brick.asset_id, 256);
    EXPECT_EQ(fetches.size(), attempt) << "no request during the back-off";
    expire();
  }
  with_lock([&](RuntimeAppState& s) {
    for (int i = 0; i < 10; ++i) mark_texture_fetch_failed_locked(s, {brick.asset_id.value, 0}, 5);
    EXPECT_EQ(s.assets.texture_fetch_failures.at({brick.asset_id.value, 0}).attempts, 8u) << "attempts stop at 8";
    const auto before = steady_clock::now();
    mark_texture_fetch_failed_locked(s, {brick.asset_id.value, 0}, 6);
    const TextureFetchFailure& f = s.assets.texture_fetch_failures.at({brick.asset_id.value, 0});
    EXPECT_EQ(f.attempts, 1u) << "other content starts again";
    EXPECT_LT(f.retry_after, before + milliseconds(200));
    return 0;
  });
}

TEST_F(TextureRequestsTest, WithoutAFetcherAnInlinePayloadIsDecodedAsFinalAndOtherTexturesFailAtOnce) {
  const CookedAssetBlob inline_texture = asset_blob("inline", AssetKind::Texture, 11, Bytes{1, 2, 3, 4});
  const CookedAssetBlob remote = asset_blob("remote", AssetKind::Texture, 12);
  const CookedAssetBlob sound = asset_blob("sound", AssetKind::Sound, 13);
  ASSERT_TRUE(load(SceneBuilder().asset(inline_texture).asset(remote).asset(sound).build()));
  with_lock([&](RuntimeAppState& s) {
    s.assets.fetchers.texture = nullptr;
    return 0;
  });
  request(inline_texture.asset_id, 256);
  request(remote.asset_id, 256);
  request(sound.asset_id, 256);
  EXPECT_TRUE(in_flight(inline_texture.asset_id)) << "waits for its decode";
  {
    DecodeWorkerPool& pool = decode_worker_pool();
    auto guard = pool.lock();
    EXPECT_TRUE(pool.texture_identity_active_locked({11, 0, ""}));
  }
  EXPECT_FALSE(in_flight(remote.asset_id));
  ASSERT_TRUE(failure(remote.asset_id));
  EXPECT_EQ(failure(remote.asset_id)->attempts, 1u);
  EXPECT_FALSE(failure(sound.asset_id)) << "assets that are no texture are ignored";
}

TEST_F(TextureRequestsTest, DemandFallsAfterItHoldsAndCachedTiersSwitchWithoutADownload) {
  const CookedAssetBlob brick = asset_blob("brick", AssetKind::Texture, 21);
  ASSERT_TRUE(load(SceneBuilder().asset(brick).build()));
  nalvo::render::RendererTextures& t = renderer_textures();
  t.cache[{21, 0}] = tier(21, 1024, 4 * kMiB);
  t.fallback_tiers[{21, 0}] = {tier(21, 128, kMiB / 16), tier(21, 256, kMiB / 4)};
  const auto demand = [&](std::uint32_t size, std::uint64_t frame) {
    with_lock([&](RuntimeAppState& s) {
      demand_texture_locked(s, brick.asset_id, 0, 0, size, frame);
      return 0;
    });
  };
  demand(1024, 0);
  for (std::uint64_t frame = 4; frame < 124; frame += 4) demand(256, frame);
  EXPECT_EQ(active_side(21), 1024u) << "a lower demand holds for 120 frames first";
  demand(256, 124);
  EXPECT_EQ(active_side(21), 256u) << "then the cached tier takes over at once";
  ASSERT_EQ(t.fallback_tiers.at({21, 0}).size(), 2u);
  EXPECT_EQ(t.fallback_tiers.at({21, 0}).back().larger_side(), 1024u);
  demand(1024, 128);
  EXPECT_EQ(active_side(21), 1024u) << "a raise acts on the next visit";
  EXPECT_TRUE(fetches.empty()) << "tier switches need no download";

  // Activation choices: the smallest tier that meets a raise, the largest within a fall.
  t.cache[{21, 0}] = tier(21, 512, kMiB);
  t.fallback_tiers[{21, 0}] = {tier(21, 128, kMiB / 16), tier(21, 1024, 4 * kMiB)};
  nalvo::render::activate_cached_texture_tier(t, {21, 0}, 200, false, 1);
  EXPECT_EQ(active_side(21), 512u) << "no downgrade without leave";
  nalvo::render::activate_cached_texture_tier(t, {21, 0}, 600, false, 1);
  EXPECT_EQ(active_side(21), 1024u);
  nalvo::render::activate_cached_texture_tier(t, {21, 0}, 200, true, 1);
  EXPECT_EQ(active_side(21), 128u);
}

TEST_F(TextureRequestsTest, MemoryPressureEvictsTheLargestTiersAndTheyAreFetchedAgainOnceItPasses) {
  const CookedAssetBlob brick = asset_blob("brick", AssetKind::Texture, 31), wall = asset_blob("wall", AssetKind::Texture, 31);
  const CookedAssetBlob floor = asset_blob("floor", AssetKind::Texture, 32);
  ASSERT_TRUE(load(SceneBuilder().asset(brick).asset(wall).asset(floor).build()));
  nalvo::render::RendererTextures& t = renderer_textures();
  t.cache[{31, 0}] = tier(31, 2048, 700 * kMiB);
  t.fallback_tiers[{31, 0}] = {tier(31, 256, 10 * kMiB)};
  t.cache[{32, 0}] = tier(32, 1024, 40 * kMiB);
  t.fallback_tiers[{32, 0}] = {tier(32, 512, 10 * kMiB)};
  for (const CookedAssetBlob* b : {&brick, &wall, &floor}) request(b->asset_id, 1024);
  EXPECT_TRUE(fetches.empty()) << "resident textures at least as large as the demand";

  const std::uint64_t frame = 1000;
  with_lock([&](RuntimeAppState& s) {
    downgrade_texture_tiers_under_pressure_locked(s, 1536 * kMiB, frame);
    return 0;
  });
  EXPECT_EQ(active_side(31), 256u) << "the largest saving goes first";
  EXPECT_EQ(active_side(32), 1024u) << "the budget was met after one downgrade";
  ASSERT_EQ(t.retired.size(), 1u);
  EXPECT_EQ(t.retired.front().second, frame + 3) << "the evicted image outlives the frames in flight";
  with_lock([&](RuntimeAppState& s) {
    for (const CookedAssetBlob* b : {&brick, &wall}) {
      EXPECT_EQ(s.assets.texture_demand_states.at({b->asset_id.value, 0}).current, 256u) << b->source_uri;
    }
    EXPECT_EQ(frame_texture_demand_locked(s, frame + 1), 256u) << "demand is capped while the pressure lasts";
    EXPECT_EQ(frame_texture_demand_locked(s, frame + 120), 256u);
    return 0;
  });
  request(brick.asset_id, 256);
  EXPECT_TRUE(fetches.empty()) << "the kept tier serves the capped demand";

  with_lock([&](RuntimeAppState& s) {
    downgrade_texture_tiers_under_pressure_locked(s, 100 * kMiB, frame + 120);
    EXPECT_EQ(frame_texture_demand_locked(s, frame + 120), 4096u) << "the cap lifts once pressure and hold are over";
    demand_texture_locked(s, brick.asset_id, 0, 0, 1024, frame + 124);
    return 0;
  });
  ASSERT_EQ(fetches.size(), 1u) << "the evicted size is fetched again";
  EXPECT_EQ(fetches[0].asset, brick.asset_id.value);
  EXPECT_NE(fetches[0].path.find("&maximumDimension=1024&"), std::string::npos) << fetches[0].path;
  request(wall.asset_id, 1024);
  EXPECT_EQ(fetches.size(), 1u) << "the other asset of that content shares the request";
}

TEST_F(TextureRequestsTest, MetadataNotesAcceptAverageColoursWithinRangeAndFinishRequestsAlreadyMet) {
  const CookedAssetBlob brick = asset_blob("brick", AssetKind::Texture, 41);
  ASSERT_TRUE(load(SceneBuilder().asset(brick).build()));
  const std::string id = text(brick.asset_id.value);
  request(brick.asset_id, 512);
  ASSERT_TRUE(in_flight(brick.asset_id));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float red;
    float alpha;
    int result;
  } cases[] = {{1.0f, 1.0f, 1}, {1.0001f, 1.0f, 0}, {-0.1f, 1.0f, 0}, {0.5f, nan, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(sokol_renderer_note_texture_artifact_metadata(id.c_str(), "41", "color", c.red, 0.5f, 0.5f, c.alpha, 512,
                                                            false),
              c.result)
        << c.red << " " << c.alpha;
  }
  EXPECT_EQ(sokol_renderer_note_texture_artifact_metadata(id.c_str(), "42", "color", 0, 0, 0, 1, 512, false), 0)
      << "another content than the asset's";
  EXPECT_EQ(sokol_renderer_note_texture_artifact_metadata(id.c_str(), "41", "normal", 0, 0, 0, 1, 512, false), 0)
      << "no normal request is under way";
  with_lock([&](RuntimeAppState& s) {
    ASSERT_EQ(s.assets.pending_texture_average_fallbacks.size(), 1u);
    EXPECT_EQ(s.assets.pending_texture_average_fallbacks[0].color[0], 1.0f);
  });

  renderer_textures().cache[{41, 0}] = tier(41, 1024, kMiB);
  EXPECT_EQ(sokol_renderer_note_texture_artifact_metadata(id.c_str(), "41", "color", 0, 0, 0, 1, 1024, true), 2);
  EXPECT_FALSE(in_flight(brick.asset_id)) << "the resident texture already meets the demand";
}

TEST_F(TextureRequestsTest, CoalescingLeavesADownloadToAnotherFetchOfTheSameRecipe) {
  const CookedAssetBlob brick = asset_blob("brick", AssetKind::Texture, 51), wall = asset_blob("wall", AssetKind::Texture, 51);
  ASSERT_TRUE(load(SceneBuilder().asset(brick).asset(wall).build()));
  request(brick.asset_id, 256);
  request(wall.asset_id, 1024);
  ASSERT_EQ(fetches.size(), 2u);
  const std::string a = text(brick.asset_id.value), b = text(wall.asset_id.value);
  EXPECT_EQ(sokol_renderer_coalesce_texture_artifact_fetch(a.c_str(), "51", "color", "recipe-1"), 0);
  EXPECT_EQ(sokol_renderer_coalesce_texture_artifact_fetch(b.c_str(), "51", "color", "recipe-1"), 1);
  EXPECT_EQ(sokol_renderer_coalesce_texture_artifact_fetch(b.c_str(), "51", "color", "recipe-2"), 0);
  EXPECT_EQ(sokol_renderer_coalesce_texture_artifact_fetch(b.c_str(), "0", "color", "recipe-2"), 0);

  renderer_textures().cache[{51, 0}] = tier(51, 2048, kMiB);
  EXPECT_EQ(sokol_renderer_coalesce_texture_artifact_fetch(a.c_str(), "51", "color", "recipe-1"), 2);
  EXPECT_FALSE(in_flight(brick.asset_id));
}

TEST_F(TextureRequestsTest, ArtifactBytesAreQueuedOncePerContentAndRefusedWhenTooLargeOrWrong) {
  const CookedAssetBlob brick = asset_blob("brick", AssetKind::Texture, 61), wall = asset_blob("wall", AssetKind::Texture, 61);
  const CookedAssetBlob big = asset_blob("big", AssetKind::Texture, 62), other = asset_blob("other", AssetKind::Texture, 63);
  ASSERT_TRUE(load(SceneBuilder().asset(brick).asset(wall).asset(big).asset(other).build()));
  request(brick.asset_id, 256);
  request(wall.asset_id, 1024);
  request(big.asset_id, 256);
  request(other.asset_id, 256);
  ASSERT_EQ(fetches.size(), 4u);
  DecodeWorkerPool& pool = decode_worker_pool();
  // The first decode holds its staging buffer until the checks below are done: a worker that
  // finished early would hand it back to the pool and be counted as the duplicate's buffer.
  pool.stop();
  std::promise<void> release_decodes;
  std::shared_future<void> decodes_released = release_decodes.get_future().share();
  pool.set_texture_preparer([decodes_released](TextureDecodeWorkItem&) -> PreparedTextureArtifact {
    decodes_released.wait();
    throw std::runtime_error("unreadable texture");
  });
  pool.start(4);
  struct Release {
    std::promise<void>& promise;
    ~Release() { promise.set_value(); }
  } release_at_end{release_decodes};

  const std::vector<std::uint8_t> bytes(3000, 7);
  const std::string a = text(brick.asset_id.value), b = text(wall.asset_id.value);
  sokol_renderer_complete_texture_artifact_fetch(a.c_str(), "61", "color", "r", true, bytes.data(), bytes.size());
  sokol_renderer_complete_texture_artifact_fetch(b.c_str(), "61", "color", "r", true, bytes.data(), bytes.size());
  const std::vector<std::size_t> pooled = pool.staging_capacities();
  EXPECT_EQ(std::count(pooled.begin(), pooled.end(), bytes.size()), 1) << "the duplicate's buffer went back to the pool";
  EXPECT_TRUE(in_flight(brick.asset_id) && in_flight(wall.asset_id)) << "both wait for the one decode";

  const std::vector<std::uint8_t> huge(70 * kMiB, 1);
  sokol_renderer_complete_texture_artifact_fetch(text(big.asset_id.value).c_str(), "62", "color", "r", true,
                                                 huge.data(), huge.size());
  EXPECT_FALSE(in_flight(big.asset_id));
  EXPECT_TRUE(failure(big.asset_id)) << "an artifact over 64 MiB is refused into back-off";
  for (std::size_t capacity : pool.staging_capacities()) EXPECT_LT(capacity, 64 * kMiB);

  sokol_renderer_complete_texture_artifact_fetch(text(other.asset_id.value).c_str(), "64", "color", "r", true,
                                                 bytes.data(), bytes.size());
  EXPECT_FALSE(in_flight(other.asset_id)) << "bytes of other content than the asset's";
  ASSERT_TRUE(failure(other.asset_id));
  EXPECT_EQ(failure(other.asset_id)->content_hash, 64u);

  const std::size_t before = fetches.size();
  sokol_renderer_complete_texture_artifact_fetch(a.c_str(), "61", "color", "r", true, bytes.data(), bytes.size());
  EXPECT_EQ(fetches.size(), before) << "a completion for nothing awaited changes nothing";
}

TEST_F(TextureRequestsTest, DamagedArtifactsLeaveTheTextureMissingAndGoodOnesWaitForUploadOncePerRequest) {
  const CookedAssetBlob brick = asset_blob("brick", AssetKind::Texture, 71), wall = asset_blob("wall", AssetKind::Texture, 71);
  const CookedAssetBlob broken = asset_blob("broken", AssetKind::Texture, 72);
  ASSERT_TRUE(load(SceneBuilder().asset(brick).asset(wall).asset(broken).build()));
  DecodeWorkerPool& pool = decode_worker_pool();
  pool.stop();
  pool.set_texture_preparer([](TextureDecodeWorkItem& item) -> PreparedTextureArtifact {
    if (item.artifact_bytes.size() != 16) throw std::runtime_error("KTX2 container is truncated");
    PreparedTextureArtifact t;
    t.width = t.height = 2;
    t.format = TextureGpuFormat::Rgba8Unorm;
    t.bytes = item.artifact_bytes;
    t.mips = {{2, 2, 0, 16}};
    return t;
  });
  pool.start(4);
  request(brick.asset_id, 256);
  request(wall.asset_id, 1024);
  request(broken.asset_id, 256);
  ASSERT_EQ(fetches.size(), 3u);
  const std::vector<std::uint8_t> good(16, 9), truncated(9, 9);
  const std::string a = text(brick.asset_id.value), b = text(wall.asset_id.value), c = text(broken.asset_id.value);
  sokol_renderer_coalesce_texture_artifact_fetch(a.c_str(), "71", "color", "r");
  sokol_renderer_coalesce_texture_artifact_fetch(b.c_str(), "71", "color", "r");
  sokol_renderer_complete_texture_artifact_fetch(a.c_str(), "71", "color", "r", true, good.data(), good.size());
  sokol_renderer_complete_texture_artifact_fetch(c.c_str(), "72", "color", "r", true, truncated.data(), truncated.size());

  const auto deadline = steady_clock::now() + std::chrono::seconds(20);
  bool settled = false;
  while (!settled && steady_clock::now() < deadline) {
    settled = with_lock([&](RuntimeAppState& s) {
      collect_completed_texture_decodes_locked(s, 8);
      return s.assets.texture_uploads.pending_uploads.size() == 2 && s.assets.texture_fetch_failures.size() == 1;
    });
    if (!settled) std::this_thread::yield();
  }
  ASSERT_TRUE(settled) << "both decodes come back";
  with_lock([&](RuntimeAppState& s) {
    const auto& uploads = s.assets.texture_uploads.pending_uploads;
    for (const CookedAssetBlob* asset : {&brick, &wall}) {
      const auto& u = uploads.at({asset->asset_id.value, 0});
      ASSERT_TRUE(u.texture) << asset->source_uri;
      EXPECT_EQ(u.texture->pixels, good);
      EXPECT_EQ(u.content_hash, 71u);
    }
    EXPECT_FALSE(uploads.contains({broken.asset_id.value, 0})) << "nothing of a damaged artifact waits for the GPU";
    EXPECT_EQ(s.assets.content_refusals,
              std::vector<std::string>{"texture \"assets/broken\" (asset " + c + ", color): KTX2 container is truncated"});
    EXPECT_TRUE(s.assets.texture_fetch_failures.contains({broken.asset_id.value, 0}));
    EXPECT_FALSE(s.assets.texture_requests_in_flight.contains({broken.asset_id.value, 0}));
  });
  EXPECT_FALSE(renderer_textures().cache.contains({72, 0}));
  request(broken.asset_id, 256);
  EXPECT_EQ(fetches.size(), 3u) << "the damaged texture is not asked for again during its back-off";
}

// KTX2 files whose headers cannot be true, prepared by the decode workers as the player
// prepares them: each texture is refused, and the run's report names it with the reason, once
// however often the texture is asked for again.
TEST_F(TextureRequestsTest, ImpossibleKtx2HeadersAreRefusedByNameAndReason) {
  decode_worker_pool().stop();
  decode_worker_pool().set_texture_preparer(nullptr);
  decode_worker_pool().start(4);
  TextureRuntimeCapabilities caps;
  caps.rgba8 = caps.bc7 = caps.basis_uastc_transcode = true;
  caps.max_dimension_2d = 16384;
  caps.max_mip_count = 16;
  set_runtime_texture_capabilities(caps);
  const auto uastc = [](std::uint32_t width, std::uint32_t height, std::size_t levels) {
    test::Ktx2Layout layout;
    layout.vk_format = 0;
    layout.color_model = kKtx2ColorModelUastc;
    layout.width = width;
    layout.height = height;
    for (std::size_t l = 0; l < levels; ++l) layout.levels.emplace_back(16, 0);
    return test::build_ktx2(layout);
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    const char* reason;
  };
  std::vector<std::uint8_t> lying = uastc(4, 4, 1);
  test::set64(lying, 88, 1u << 20);  // level 0's stored length, far past the file's end
  const std::vector<Case> cases{
      {"huge", uastc(65535, 65535, 1), "KTX2 artifact exceeds runtime texture limits"},
      {"levels", uastc(4, 4, 17), "KTX2 artifact exceeds runtime texture limits"},
      {"lying", lying, "parse KTX2 artifact: file data is inconsistent with the KTX2 format"},
      {"empty", uastc(0, 0, 1), "KTX2 artifact is not a supported 2D texture"},
  };
  SceneBuilder scene;
  std::vector<CookedAssetBlob> blobs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    blobs.push_back(asset_blob(cases[i].name, AssetKind::Texture, 200 + i));
    scene.asset(blobs.back());
  }
  ASSERT_TRUE(load(scene.build()));
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    request(blobs[i].asset_id, 256);
    const std::string id = text(blobs[i].asset_id.value), hash = text(200 + i);
    sokol_renderer_complete_texture_artifact_fetch(id.c_str(), hash.c_str(), "color", "", true, cases[i].file.data(),
                                                   cases[i].file.size());
    expected.push_back("texture \"assets/" + std::string(cases[i].name) + "\" (asset " + id + ", color): " + cases[i].reason);
  }
  const auto deadline = steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::string> refusals;
  while (refusals.size() < cases.size() && steady_clock::now() < deadline) {
    refusals = with_lock([&](RuntimeAppState& s) {
      collect_completed_texture_decodes_locked(s, 8);
      return s.assets.content_refusals;
    });
    if (refusals.size() < cases.size()) std::this_thread::yield();
  }
  std::sort(refusals.begin(), refusals.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(refusals, expected);
  // The same bytes once more (a retry after the back-off): no second line.
  const std::string id = text(blobs[0].asset_id.value);
  with_lock([&](RuntimeAppState& s) {
    s.assets.texture_fetch_failures.clear();
    return 0;
  });
  request(blobs[0].asset_id, 256);
  sokol_renderer_complete_texture_artifact_fetch(id.c_str(), "200", "color", "", true, cases[0].file.data(), cases[0].file.size());
  const auto again = steady_clock::now() + std::chrono::seconds(2);
  while (steady_clock::now() < again) {
    with_lock([&](RuntimeAppState& s) {
      collect_completed_texture_decodes_locked(s, 8);
      return 0;
    });
    std::this_thread::sleep_for(milliseconds(20));
  }
  with_lock([&](RuntimeAppState& s) {
    EXPECT_EQ(s.assets.content_refusals.size(), cases.size());
    return 0;
  });
  set_runtime_texture_capabilities({});
}

TEST_F(TextureRequestsTest, BlobBytesBecomeTheAssetPayloadOnlyWhenWhole) {
  const CookedAssetBlob brick = asset_blob("brick", AssetKind::Texture, 81), plain = asset_blob("plain", AssetKind::Texture, 0);
  ASSERT_TRUE(load(SceneBuilder().asset(brick).asset(plain).build()));
  request(brick.asset_id, 256);
  request(plain.asset_id, 256);
  const std::vector<std::uint8_t> bytes(100, 3);
  const std::string a = text(brick.asset_id.value), p = text(plain.asset_id.value);

  sokol_renderer_complete_texture_blob_fetch(a.c_str(), "81", 0, bytes.data(), bytes.size());
  EXPECT_FALSE(in_flight(brick.asset_id)) << "no uncompressed size";
  EXPECT_TRUE(failure(brick.asset_id));

  sokol_renderer_coalesce_texture_artifact_fetch(p.c_str(), "90", "color", "");
  sokol_renderer_complete_texture_blob_fetch(p.c_str(), "91", 400, bytes.data(), bytes.size());
  EXPECT_TRUE(in_flight(plain.asset_id)) << "an answer for other content than the request learned is ignored";
  sokol_renderer_complete_texture_blob_fetch(p.c_str(), "90", 400, bytes.data(), bytes.size());
  with_lock([&](RuntimeAppState& s) {
    const CookedAssetBlob* record = s.world.asset(plain.asset_id);
    EXPECT_EQ(record->content_hash, 90u);
    EXPECT_EQ(record->compressed_size, 100u);
    EXPECT_EQ(texture_content_hash_locked(s, plain.asset_id, 0), 90u);
    return 0;
  });
  DecodeWorkerPool& pool = decode_worker_pool();
  auto guard = pool.lock();
  EXPECT_TRUE(pool.texture_identity_active_locked({90, 0, ""})) << "queued for decoding";
}

}  // namespace
}  // namespace nalvo::runtime::testing
