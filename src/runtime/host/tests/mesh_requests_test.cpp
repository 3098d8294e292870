// Mesh requests through the host's state: assets sharing one render representation share one
// fetch and one decode, damaged meshes fail without refetching, payloads are decoded or fetched
// as the fetcher's presence says, and answers that do not match the request change nothing.

#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "mesh_requests.h"
#include "nalvo/cooked/cooked_asset_payload.h"
#include "nalvo/cooked/gpu_mesh_artifact.h"
#include "nalvo/payloads/mesh_geometry_payload.h"
#include "nalvo/streaming/decode_workers.h"

namespace nalvo::runtime::testing {
namespace {

// Four corners of a unit square in the y = 0 plane: i % 2 gives x and i / 2 gives z, so vertices 0
// to 3 lie at (0,0), (1,0), (0,1) and (1,1) in x and z. The tests recognise this mesh by its 4
// vertices and 6 indices, so a change to either count has to be carried into their expectations.
MeshGeometry quad() {
  MeshGeometry g;
  for (int i = 0; i < 4; ++i) {
    MeshVertex v;
    v.position = {static_cast<float>(i % 2), 0.0f, static_cast<float>(i / 2)};
    g.vertices.push_back(v);
  }
  g.indices = {0, 2, 1, 1, 2, 3};
  g.material_slots = {{"m", 3, "M.mat"}};
  // The 6 spans every index above; the replacement test below appends a triangle and raises it to
  // 9 in step.
  g.submeshes = {{0, 6, 0}};
  g.bounds_dimensions = {1, 0, 1};
  return g;
}

// Assets given the same key get the same content URL, which is how the sharing tests make several
// assets point at one download. Callers pass the blob's own content hash as the source generation.
DerivedArtifactDescriptor render_representation(StableAssetId asset, std::uint64_t hash, const std::string& key) {
  DerivedArtifactDescriptor d;
  d.logical_asset_id = asset;
  d.asset_kind = static_cast<std::uint32_t>(AssetKind::Mesh);
  d.usage_semantic = "render";
  d.state = DerivedArtifactState::Ready;
  d.source_generation = hash;
  d.content_key = key;
  d.content_url = "/api/content/" + key;
  d.download_size = 4096;
  return d;
}

// The size of 1000 does not depend on any payload. Tests that attach compressed geometry overwrite
// it with a size of their own, while those that attach a GPU mesh artifact leave it and still
// expect a decode.
CookedAssetBlob mesh_blob(const std::string& name, std::uint64_t hash) {
  CookedAssetBlob blob = nalvo::test::asset_blob(name, AssetKind::Mesh, hash);
  blob.uncompressed_size = 1000;
  return blob;
}

// One recorded download. Keeping the completion lets a test decide when the answer arrives and
// with which bytes; until it is called the request stays open.
struct RangeFetch {
  std::string url;
  std::function<void(std::vector<std::uint8_t>)> done;
};

// Decodes run on real worker threads here, so a result is not visible right after its bytes were
// delivered: it has to be taken in through apply_decodes first.
class MeshRequestsTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    decode_worker_pool().start(4);
  }
  // Undoes SetUp in reverse order, so the worker pool runs only while the host state around it is
  // set up.
  void TearDown() override {
    decode_worker_pool().stop();
    HostTest::TearDown();
  }

  // Registers the fetchers: each call is written down and answered by the test.
  void register_fetchers(bool mesh_fetcher) {
    with_lock([&](RuntimeAppState& s) {
      // The chosen API is visible in the requests: it becomes graphicsApi=opengl in the path that
      // the payload test compares.
      s.assets.representation_context.graphics_api = RuntimeGraphicsApi::OpenGl;
      // Without this callback a payload carried by the scene has to be decoded locally, and a mesh
      // with no payload has nowhere to come from.
      if (mesh_fetcher) {
        s.assets.fetchers.mesh = [this](std::uint64_t, std::uint64_t, const std::string& path) {
          mesh_paths.push_back(path);
        };
      }
      s.assets.fetchers.content_range = [this](const std::string& url, std::uint64_t, std::uint64_t,
                                               std::function<void(std::vector<std::uint8_t>)> done) {
        // The completion is stored, not called, because this runs inside a lookup that holds the
        // state lock. The tests answer later, once that lock is released.
        range_fetches.push_back({url, std::move(done)});
      };
      return 0;
    });
  }

  // With request left at true this is more than a query: the first lookup of a mesh starts its
  // fetch or decode. Tests therefore call it once for that effect and again to read the outcome.
  static MeshGeometryLookup lookup(StableAssetId asset, bool request = true) {
    return with_lock([&](RuntimeAppState& s) { return mesh_geometry_for_asset_locked(s, asset, request); });
  }

  // Applies finished decodes until `count` were applied or five seconds passed.
  static std::size_t apply_decodes(std::size_t count) {
    // Workers may finish at different times, so the counts of several polls are summed. The sum
    // can end below the wanted count when time runs out, which is why callers check the returned
    // number.
    std::size_t applied = 0;
    eventually([&] {
      applied += with_lock([](RuntimeAppState& s) { return apply_completed_mesh_decodes_locked(s); });
      return applied >= count;
    });
    return applied;
  }

  std::vector<std::string> mesh_paths;
  std::vector<RangeFetch> range_fetches;
};

TEST_F(MeshRequestsTest, AssetsSharingARepresentationShareOneFetchAndOneDecode) {
  register_fetchers(true);
  SceneBuilder scene;
  std::vector<StableAssetId> ids;
  for (const std::string name : {"rock_a", "rock_b", "rock_c"}) {
    CookedAssetBlob blob = mesh_blob(name, 10);
    blob.representations = {render_representation(blob.asset_id, 10, "shared-rock")};
    // The id is read before the blob is moved into the scene.
    ids.push_back(blob.asset_id);
    scene.asset(std::move(blob));
  }
  ASSERT_TRUE(load(scene.build()));
  // All three report loading, including the two that start no download of their own and wait for
  // the first one's.
  for (StableAssetId id : ids) EXPECT_TRUE(lookup(id).loading);
  ASSERT_EQ(range_fetches.size(), 1u) << "only the first asset fetches the shared representation";
  EXPECT_EQ(range_fetches[0].url, "/api/content/shared-rock");
  EXPECT_TRUE(mesh_paths.empty()) << "a ready representation is downloaded directly";

  // The artifact is encoded for the first asset, the one whose lookup started the fetch, yet its
  // decode also has to serve the other two.
  range_fetches[0].done(encode_gpu_mesh_artifact(ids[0], 10, quad()));
  ASSERT_EQ(apply_decodes(1), 1u);
  with_lock([&](RuntimeAppState& s) {
    const MeshCacheEntry& first = s.assets.mesh_cache.at(ids[0]);
    EXPECT_EQ(first.representation_key, "content:shared-rock");
    EXPECT_EQ(first.vertex_count, 4u);
    EXPECT_EQ(first.index_count, 6u);
    for (StableAssetId id : ids) {
      const MeshCacheEntry& entry = s.assets.mesh_cache.at(id);
      // Comparing the pointers, not the bytes, shows that the entries share one buffer; equal
      // copies would fail here.
      EXPECT_EQ(entry.vertex_bytes.get(), first.vertex_bytes.get()) << "one decode feeds every waiting asset";
      EXPECT_EQ(entry.content_hash, 10u);
      // A decoded mesh is no longer requested but still has to be uploaded, so its id leaves one
      // table while it stands in the other.
      EXPECT_FALSE(s.assets.requested_mesh_hashes.count(id));
      EXPECT_TRUE(s.assets.pending_mesh_upload_ids.count(id));
    }
    // Owners and waiters matter only while a shared request is open; an entry left here would mean
    // the request was not closed for every asset.
    EXPECT_TRUE(s.assets.mesh_generation_owners.empty());
    EXPECT_TRUE(s.assets.mesh_generation_waiters.empty());
    return 0;
  });
}

TEST_F(MeshRequestsTest, ADamagedMeshFailsEveryWaiterAndIsNotFetchedAgain) {
  register_fetchers(true);
  CookedAssetBlob a = mesh_blob("rock_a", 10), b = mesh_blob("rock_b", 10);
  a.representations = {render_representation(a.asset_id, 10, "rock")};
  b.representations = {render_representation(b.asset_id, 10, "rock")};
  ASSERT_TRUE(load(SceneBuilder().asset(a).asset(b).build()));
  // The first lookup starts the download and the second one joins it, so a single damaged answer
  // has to fail both assets.
  lookup(a.asset_id);
  lookup(b.asset_id);
  ASSERT_EQ(range_fetches.size(), 1u);
  Bytes damaged = encode_gpu_mesh_artifact(a.asset_id, 10, quad());
  // The first 16 bytes stay intact and every seventh byte after them changes. XOR with a non-zero
  // value alters each byte it touches, so the damage cannot cancel out.
  for (std::size_t i = 16; i < damaged.size(); i += 7) damaged[i] ^= 0x5a;
  range_fetches[0].done(damaged);
  // A decode that failed counts as applied too, so 1 is expected here although no mesh results.
  ASSERT_EQ(apply_decodes(1), 1u);
  for (StableAssetId id : {a.asset_id, b.asset_id}) {
    // These lookups ask for the mesh again, which gives the host the chance to refetch; the fetch
    // counts checked at the end show that it does not.
    const MeshGeometryLookup result = lookup(id);
    EXPECT_TRUE(result.failed);
    EXPECT_FALSE(result.draw_metadata);
  }
  with_lock([&](RuntimeAppState& s) {
    EXPECT_TRUE(s.assets.mesh_cache.empty()) << "nothing damaged reaches the mesh cache";
    EXPECT_TRUE(s.assets.pending_mesh_uploads.empty());
    return 0;
  });
  EXPECT_EQ(range_fetches.size(), 1u) << "a failed content hash is not fetched again";
  EXPECT_TRUE(mesh_paths.empty());
}

TEST_F(MeshRequestsTest, APayloadIsDecodedOrFetchedAsTheFetcherSays) {
  const Bytes geometry = encode_mesh_geometry_payload(quad(), false);
  CookedAssetBlob legacy = mesh_blob("legacy", 10);
  // The stated size has to be the true one: a blob that claims four times its real size fails to
  // decode in the carried-mesh test below.
  legacy.uncompressed_size = geometry.size();
  legacy.compressed_payload = compress_cooked_asset_payload(geometry);
  legacy.compressed_size = legacy.compressed_payload.size();
  CookedAssetBlob artifact = mesh_blob("artifact", 11);
  artifact.compressed_payload = encode_gpu_mesh_artifact(artifact.asset_id, 11, quad());
  artifact.compressed_size = artifact.compressed_payload.size();
  const CookedAssetBlob empty = mesh_blob("empty", 12);
  // Exactly one of fetched, decoded and failed is true in each row. With a fetcher present,
  // compressed geometry is fetched even though the scene carries it, while a GPU mesh artifact is
  // decoded on the spot.
  const struct {
    const char* label;
    CookedAssetBlob blob;
    bool fetcher;
    bool fetched;
    bool decoded;
    bool failed;
  } cases[] = {
      {"legacy payload with a fetcher", legacy, true, true, false, false},
      {"legacy payload without a fetcher", legacy, false, false, true, false},
      {"GPU mesh artifact with a fetcher", artifact, true, false, true, false},
      {"empty payload with a fetcher", empty, true, true, false, false},
      {"empty payload without a fetcher", empty, false, false, false, true},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh host, since cached meshes and failed hashes would leak into the next
    // one. The fixture's own vectors outlive this restart and are cleared by hand.
    TearDown();
    SetUp();
    mesh_paths.clear();
    range_fetches.clear();
    register_fetchers(c.fetcher);
    ASSERT_TRUE(load(SceneBuilder().asset(c.blob).build())) << c.label;
    lookup(c.blob.asset_id);
    // The second lookup reads the result of the first, and the count that follows shows that
    // asking twice still sends one request.
    EXPECT_EQ(lookup(c.blob.asset_id).failed, c.failed) << c.label;
    EXPECT_EQ(mesh_paths.size(), c.fetched ? 1u : 0u) << c.label;
    if (c.fetched) {
      // The whole path is compared, so the order of the parameters matters as well. For the legacy
      // blob it ends in contentHash=10.
      EXPECT_EQ(mesh_paths[0],
                "/api/asset-representations?assetKind=mesh&meshFeatureProfile=portable-world-lit-v2-named-animation"
                "&assetId=" + std::to_string(c.blob.asset_id.value) +
                    "&meshIndexU32=1&meshNormalizedVertexFormats=1&meshHalfFloatVertexFormats=1&meshShaders=0"
                    "&maximumVertexAttributes=6&maximumVertexStride=80&graphicsApi=opengl&contentHash=" +
                    std::to_string(c.blob.content_hash))
          << c.label;
    }
    if (c.decoded) {
      ASSERT_EQ(apply_decodes(1), 1u) << c.label;
      with_lock([&](RuntimeAppState& s) {
        // Using find instead of at lets a missing entry be reported with its case label and
        // whether the mesh had failed, rather than end in an exception.
        auto entry = s.assets.mesh_cache.find(c.blob.asset_id);
        EXPECT_TRUE(entry != s.assets.mesh_cache.end() && entry->second.index_count == 6u)
            << c.label << (s.assets.failed_mesh_hashes.count(c.blob.asset_id) ? ": failed" : "");
        return 0;
      });
    }
  }
}

// A zlib stream of `bytes` zeros, fed a megabyte at a time: a few hundred kilobytes that
// stand for hundreds of megabytes.
Bytes zeros_stream(std::uint64_t bytes) {
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) return {};
  const Bytes chunk(std::size_t{1} << 20, 0);
  Bytes out(std::size_t{1} << 16);
  std::size_t used = 0;
  // The body sets flush, and the loop ends after the pass that used Z_FINISH. For 300 MiB that is
  // 300 passes over the same chunk; for zero bytes it is one pass without input, which still
  // closes the stream.
  for (int flush = Z_NO_FLUSH; flush != Z_FINISH;) {
    const std::uint64_t in = std::min<std::uint64_t>(bytes, chunk.size());
    bytes -= in;
    flush = bytes == 0 ? Z_FINISH : Z_NO_FLUSH;
    // zlib declares next_in without const in its default build; deflate only reads from it.
    z.next_in = const_cast<Bytef*>(chunk.data());
    z.avail_in = static_cast<uInt>(in);
    do {
      // Growing comes before next_out is set, because a resize can move the buffer and leave an
      // earlier pointer dangling.
      if (used == out.size()) out.resize(out.size() * 2);
      z.next_out = out.data() + used;
      z.avail_out = static_cast<uInt>(out.size() - used);
      deflate(&z, flush);
      // No room left means deflate may hold more output, so it is called again until some space
      // remains. Only then has it taken the whole chunk.
      used = out.size() - z.avail_out;
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  out.resize(used);
  return out;
}

// A mesh carried in the scene that cannot be decoded fails, and the user is told why, once,
// naming the mesh: a damaged stream, a header that says more than the stream holds, a stream
// that inflates to what is not a mesh, and one that truly inflates to more than a mesh may be,
// refused before it is inflated.
TEST_F(MeshRequestsTest, AMeshCarriedInTheSceneThatCannotBeDecodedIsToldOnce) {
  const Bytes geometry = encode_mesh_geometry_payload(quad(), false);
  // The size is passed apart from the payload so that a case can state one that its stream does
  // not bear out. The name is set because the message looked for below quotes it.
  const auto carried = [&](const char* name, std::uint64_t hash, Bytes payload, std::uint64_t size) {
    CookedAssetBlob blob = mesh_blob(name, hash);
    blob.name = name;
    blob.uncompressed_size = size;
    blob.compressed_payload = std::move(payload);
    blob.compressed_size = blob.compressed_payload.size();
    return blob;
  };
  Bytes damaged = compress_cooked_asset_payload(geometry);
  // Damage starts after the first two bytes, which are the header of a zlib stream, so it is the
  // body that is broken.
  for (std::size_t i = 2; i < damaged.size(); i += 3) damaged[i] ^= 0x5a;
  // 300 * 1048576 = 314572800, the number quoted in the expected reason, and above the limit of
  // 256 MiB, which is 268435456. A change here has to be made in that text too.
  constexpr std::uint64_t kBomb = std::uint64_t{300} << 20;
  const struct {
    const char* label;
    CookedAssetBlob blob;
    std::string why;  // the start of the reason told, when it matters
  } cases[] = {
      {"damaged stream", carried("damaged", 20, damaged, geometry.size()), ""},
      {"header saying more than the stream holds",
       carried("overstated", 21, compress_cooked_asset_payload(geometry), geometry.size() * 4), ""},
      {"zeros instead of a mesh", carried("zeros", 22, compress_cooked_asset_payload(Bytes(4096, 0)), 4096), ""},
      {"300 MiB of zeros in 300 KiB", carried("bomb", 23, zeros_stream(kBomb), kBomb),
       "it says it is 314572800 bytes, more than the 256 MiB a mesh may be\n"},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    register_fetchers(false);
    ASSERT_TRUE(load(SceneBuilder().asset(c.blob).build())) << c.label;
    ::testing::internal::CaptureStderr();
    lookup(c.blob.asset_id);
    // The count is not checked: what matters is the message and the failed state, whether or not a
    // decode was run for the case.
    apply_decodes(1);
    // Asking again while stderr is still captured would bring a repeated message to light.
    lookup(c.blob.asset_id);
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(lookup(c.blob.asset_id).failed) << c.label;
    const std::string line = std::string("The mesh \"") + c.blob.name + "\" in the scene cannot be shown: ";
    const std::size_t at = told.find(line);
    ASSERT_NE(at, std::string::npos) << c.label << ": " << told;
    // The reason follows the fixed part of the line directly. An empty expected reason compares
    // zero characters and so accepts whatever is told.
    EXPECT_EQ(told.compare(at + line.size(), c.why.size(), c.why), 0) << c.label << ": " << told;
    EXPECT_EQ(told.find(line, at + 1), std::string::npos) << c.label << ": told more than once: " << told;
  }
}

// A representation request that failed (the service did not answer, or had nothing) ends in
// an empty completion: the mesh fails as asked, but no payload arrived to be damaged, so none
// is told as such, whether the scene carries the mesh's own payload or nothing.
TEST_F(MeshRequestsTest, AFailedRequestIsNotToldAsADamagedPayload) {
  const Bytes geometry = encode_mesh_geometry_payload(quad(), false);
  CookedAssetBlob carried = mesh_blob("carried", 10);
  carried.name = "carried";
  carried.uncompressed_size = geometry.size();
  carried.compressed_payload = compress_cooked_asset_payload(geometry);
  carried.compressed_size = carried.compressed_payload.size();
  CookedAssetBlob bare = mesh_blob("bare", 11);
  bare.name = "bare";
  // With a mesh fetcher registered both blobs go out as a request, the carried payload
  // notwithstanding, so both can meet the failed answer.
  for (const CookedAssetBlob& blob : {carried, bare}) {
    TearDown();
    SetUp();
    mesh_paths.clear();
    register_fetchers(true);
    ASSERT_TRUE(load(SceneBuilder().asset(blob).build())) << blob.name;
    lookup(blob.asset_id);
    ASSERT_EQ(mesh_paths.size(), 1u) << blob.name;
    const std::string id = std::to_string(blob.asset_id.value), hash = std::to_string(blob.content_hash);
    ::testing::internal::CaptureStderr();
    // Null data of length zero is the empty completion; id and hash match the open request, so it
    // is taken as its answer.
    sokol_renderer_complete_mesh_fetch(id.c_str(), hash.c_str(), nullptr, 0);
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(lookup(blob.asset_id).failed) << blob.name;
    EXPECT_EQ(told, "") << blob.name;
  }
}

TEST_F(MeshRequestsTest, CompletionsThatDoNotMatchTheRequestChangeNothing) {
  register_fetchers(true);
  const CookedAssetBlob rock = mesh_blob("rock", 10);
  ASSERT_TRUE(load(SceneBuilder().asset(rock).build()));
  lookup(rock.asset_id);
  ASSERT_EQ(mesh_paths.size(), 1u);
  const std::string id = std::to_string(rock.asset_id.value);
  const Bytes bytes = encode_gpu_mesh_artifact(rock.asset_id, 10, quad());
  EXPECT_FALSE(sokol_renderer_resolve_mesh_artifact(id.c_str(), "10", 0)) << "no size: nothing to resolve";
  EXPECT_FALSE(sokol_renderer_resolve_mesh_artifact(id.c_str(), nullptr, 100));
  // The bytes are good in both calls and only the address is wrong: first a hash that was not
  // asked for, then an asset that was not.
  sokol_renderer_complete_mesh_blob_fetch(id.c_str(), "11", 1000, bytes.data(), bytes.size());
  sokol_renderer_complete_mesh_blob_fetch("77", "10", 1000, bytes.data(), bytes.size());
  with_lock([&](RuntimeAppState& s) {
    // The request must still be open under hash 10, or the matching answer further down would find
    // nothing to complete.
    EXPECT_EQ(s.assets.mesh_fetches_in_flight.at(rock.asset_id), 10u);
    EXPECT_EQ(s.assets.requested_mesh_hashes.at(rock.asset_id), 10u);
    EXPECT_TRUE(s.assets.failed_mesh_hashes.empty());
    return 0;
  });
  // The matching blob goes through decode into the cache.
  sokol_renderer_complete_mesh_blob_fetch(id.c_str(), "10", 1000, bytes.data(), bytes.size());
  ASSERT_EQ(apply_decodes(1), 1u);
  with_lock([&](RuntimeAppState& s) {
    EXPECT_EQ(s.assets.mesh_cache.at(rock.asset_id).content_hash, 10u);
    EXPECT_EQ(s.world.asset(rock.asset_id)->compressed_size, bytes.size()) << "the content metadata is recorded";
    return 0;
  });
}

TEST_F(MeshRequestsTest, ANewerMeshWaitsAsideWhileTheShownOneStaysVisible) {
  register_fetchers(false);
  CookedAssetBlob preview = mesh_blob("preview", 10);
  preview.compressed_payload = encode_gpu_mesh_artifact(preview.asset_id, 10, quad());
  with_lock([&](RuntimeAppState& s) {
    // The asset is put into the extra list directly, with no scene loaded, and the lookup finds it
    // there.
    s.assets.extra_mesh_assets.push_back(preview);
    return 0;
  });
  lookup(preview.asset_id);
  ASSERT_EQ(apply_decodes(1), 1u);
  with_lock([&](RuntimeAppState& s) {
    // No upload runs in this test, so the flag is set by hand to make the first mesh count as
    // shown.
    s.assets.mesh_cache.at(preview.asset_id).ready = true;  // uploaded
    CookedAssetBlob& detached = s.assets.extra_mesh_assets.front();
    // Same asset id, new hash and 9 indices instead of 6, so the checks can tell which mesh sits
    // in which table.
    detached.content_hash = 20;
    MeshGeometry bigger = quad();
    bigger.indices.insert(bigger.indices.end(), {0, 1, 2});
    bigger.submeshes = {{0, 9, 0}};
    detached.compressed_payload = encode_gpu_mesh_artifact(preview.asset_id, 20, bigger);
    return 0;
  });
  const MeshGeometryLookup during = lookup(preview.asset_id);
  EXPECT_TRUE(during.loading);
  EXPECT_EQ(during.content_hash, 10u) << "the old mesh is still drawn";
  ASSERT_EQ(apply_decodes(1), 1u);
  with_lock([&](RuntimeAppState& s) {
    // The finished decode is parked as a replacement and does not overwrite the cache entry still
    // being drawn.
    EXPECT_EQ(s.assets.mesh_cache.at(preview.asset_id).content_hash, 10u);
    EXPECT_EQ(s.assets.pending_mesh_replacements.at(preview.asset_id).index_count, 9u);
    clear_mesh_decode_requests_locked(s, preview.asset_id);
    EXPECT_FALSE(s.assets.pending_mesh_replacements.count(preview.asset_id));
    EXPECT_FALSE(s.assets.pending_mesh_upload_ids.count(preview.asset_id));
    EXPECT_TRUE(s.assets.mesh_cache.count(preview.asset_id)) << "clearing requests keeps the shown mesh";
    return 0;
  });
}

}  // namespace
}  // namespace nalvo::runtime::testing
