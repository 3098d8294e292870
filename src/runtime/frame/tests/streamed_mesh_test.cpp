// A mesh the scene does not carry streams in while the player runs: the crate's mesh asset
// has no payload, the player asks a local content service for its render representation,
// downloads the blob, decodes it on the workers, uploads it and draws the crate from it. A
// blob that does not decode leaves the crate a proxy and the run goes on. Under the residency
// budget, a mesh nothing shows any more leaves the GPU and comes back when it is shown again.
#include <gtest/gtest.h>
#include <httplib.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "demo_scene.h"
#include "nalvo/content/content_key.h"
#include "nalvo/frame/player_frame_stages.h"
#include "nalvo/frame/scene_render.h"
#include "nalvo/host/runtime_app_state.h"

namespace nalvo::frame::testing {
namespace {

// Serves one mesh representation answer and its blob; counts what was asked.
class MeshPeer {
 public:
  MeshPeer(std::vector<std::uint8_t> blob, std::uint64_t content_hash, std::uint64_t uncompressed_size)
      : blob_(std::move(blob)) {
    const std::string blob_path = "/api/content/sha256/" + sha256_hex(blob_);
    server_.Get("/api/asset-representations", [=, this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_param_value("assetKind") != "mesh") {
        res.status = 404;
        return;
      }
      ++representation_requests;
      res.set_content(R"({"accepted":true,"contentHash":)" + std::to_string(content_hash) + R"(,"uncompressedSize":)" +
                          std::to_string(uncompressed_size) + R"(,"contentUrl":")" + blob_path + "\"}",
                      "application/json");
    });
    server_.Get(blob_path, [this](const httplib::Request&, httplib::Response& res) {
      ++blob_requests;
      res.set_content(reinterpret_cast<const char*>(blob_.data()), blob_.size(), "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~MeshPeer() {
    server_.stop();
    thread_.join();
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::atomic<int> representation_requests{0};
  std::atomic<int> blob_requests{0};

 private:
  std::vector<std::uint8_t> blob_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

const StableAssetId kCrate = make_stable_asset_id("crate");

// The demo scene with the crate's mesh payload taken out; `payload` gets what it held. Each
// case names its own content, so that what an earlier run of this process asked for (the
// host's mesh requests outlive a run) decides nothing here.
CookedSceneSnapshot scene_without_crate_mesh(CookedAssetBlob& payload, std::uint64_t content_hash) {
  CookedSceneSnapshot s = demo_scene();
  for (CookedAssetBlob& b : s.assets) {
    if (b.asset_id != kCrate) continue;
    payload = b;
    b.compressed_payload.clear();
    b.compressed_size = 0;
    b.content_hash = content_hash;
  }
  return s;
}

std::string unique_png() {
  static std::atomic<int> counter{0};
  return (std::filesystem::temp_directory_path() /
          ("vesk-streamed-mesh-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".png"))
      .string();
}

// What the host's mesh cache holds for the crate after a run.
struct CrateState {
  bool cached = false;
  bool ready = false;
  bool failed = false;
};

CrateState crate_state() {
  nalvo::runtime::RuntimeAppState& state = nalvo::runtime::app_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  CrateState c;
  if (auto it = state.assets.mesh_cache.find(kCrate); it != state.assets.mesh_cache.end()) {
    c.cached = true;
    c.ready = it->second.ready;
  }
  c.failed = state.assets.failed_mesh_hashes.contains(kCrate);
  return c;
}

std::vector<std::uint8_t> read_rgb(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  image.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  return pixels;
}

// Pixels whose colour differs clearly between two pictures of the same size.
int differing_pixels(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return -1;
  int count = 0;
  for (std::size_t i = 0; i + 2 < a.size(); i += 3) {
    int d = 0;
    for (std::size_t k = 0; k < 3; ++k) d += std::abs(int{a[i + k]} - int{b[i + k]});
    if (d > 24) ++count;
  }
  return count;
}

std::vector<std::uint8_t> render(const CookedSceneSnapshot& scene, const std::string& content_address,
                                 std::function<bool()> done_when) {
  const std::string png = unique_png();
  SceneRenderOptions options;
  options.width = 320;
  options.height = 180;
  options.frames = 4;
  options.png_path = png;
  options.quality_level = 0;
  options.simulate = false;
  options.content_address = content_address;
  options.done_when = std::move(done_when);
  const SceneRenderReport report = render_scene(scene, options);
  EXPECT_TRUE(report.ok) << report.error;
  std::vector<std::uint8_t> rgb = read_rgb(png);
  std::filesystem::remove(png);
  return rgb;
}

TEST(StreamedMesh, AMeshTheSceneDoesNotCarryIsFetchedDecodedAndDrawn) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  setenv("VESK_CONTENT_CACHE", "0", 1);
  CookedAssetBlob crate;
  scene_without_crate_mesh(crate, 0);
  ASSERT_FALSE(crate.compressed_payload.empty());
  // The crate as the scene carries it: what a streamed crate must look like.
  const std::vector<std::uint8_t> carried = render(demo_scene(), "", {});
  ASSERT_FALSE(carried.empty());

  std::vector<std::uint8_t> cut = crate.compressed_payload;
  cut.resize(cut.size() / 2);
  const struct {
    const char* name;
    std::vector<std::uint8_t> blob;
    std::uint64_t content_hash;
    bool drawn;
  } cases[] = {{"whole blob", crate.compressed_payload, 0x5e1001, true},
               // The renderer of the first run is gone, and its GPU copy with it: the same mesh
               // is asked for and drawn again.
               {"whole blob, next run", crate.compressed_payload, 0x5e1001, true},
               {"cut blob", cut, 0x5e1002, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CookedSceneSnapshot scene = scene_without_crate_mesh(crate, c.content_hash);
    MeshPeer peer(c.blob, c.content_hash, crate.uncompressed_size);
    CrateState seen;
    const std::vector<std::uint8_t> shown = render(scene, peer.address(), [&seen] {
      seen = crate_state();
      return seen.ready || seen.failed;
    });
    EXPECT_GE(peer.representation_requests.load(), 1);
    EXPECT_GE(peer.blob_requests.load(), 1);
    EXPECT_EQ(seen.ready, c.drawn);
    EXPECT_EQ(seen.failed, !c.drawn);
    const int differing = differing_pixels(shown, carried);
    ASSERT_GE(differing, 0);
    if (c.drawn) {
      EXPECT_LT(differing, 40) << "the streamed crate looks like the carried one";
    } else {
      EXPECT_GT(differing, 200) << "without its mesh the crate is not drawn as one";
    }
  }
}

// Meshes nothing references leave the GPU through the eviction callback, by content hash;
// referenced ones stay.
TEST(MeshEviction, UnusedMeshesAreHandedToTheirEvictionByContentHash) {
  nalvo::render::RendererTextures textures;
  nalvo::runtime::RuntimeResourceResidency residency;
  nalvo::runtime::ResidentResourceBroker broker;
  constexpr std::uint64_t kMiB = 1u << 20;
  residency.begin_frame(1);
  for (std::uint64_t hash = 1; hash <= 4; ++hash) {
    const auto key = nalvo::runtime::whole_asset_resource_key(AssetKind::Mesh, hash);
    if (hash == 4) residency.add_reference(key, 1);
    residency.add_resident_bytes(key, 0, 600 * kMiB);
  }
  residency.finish_frame();
  for (const auto& key : residency.resident_keys()) broker.mark_resident(key);
  std::vector<std::uint64_t> evicted;
  evict_resident_textures(residency, broker, textures, nalvo::runtime::kRendererResourceBudget, 1,
                          [&](std::uint64_t hash) { evicted.push_back(hash); });
  std::sort(evicted.begin(), evicted.end());
  ASSERT_FALSE(evicted.empty()) << "2.4 GiB of meshes is over the budget";
  for (const std::uint64_t hash : evicted) {
    EXPECT_NE(hash, 4u) << "the shown mesh stays";
    EXPECT_FALSE(broker.is_resident(nalvo::runtime::whole_asset_resource_key(AssetKind::Mesh, hash)));
  }
  EXPECT_TRUE(broker.is_resident(nalvo::runtime::whole_asset_resource_key(AssetKind::Mesh, 4)));
}

}  // namespace
}  // namespace nalvo::frame::testing
