// A texture the scene does not carry streams in while the player runs: the crate's material
// names a texture asset without a payload, the player asks a local content service for it,
// downloads the blob, decodes it on the workers and uploads it, and the next frame shows the
// crate in the texture's colour. Without the service the crate stays untextured.
#include <gtest/gtest.h>
#include <httplib.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "demo_scene.h"
#include "nalvo/content/content_key.h"
#include "nalvo/cooked/cooked_asset_payload.h"
#include "nalvo/frame/scene_render.h"
#include "nalvo/host/runtime_app_state.h"
#include "nalvo/payloads/material_payload.h"
#include "nalvo/payloads/texture_image_payload.h"
#include "texture_cache.h"

namespace nalvo::frame::testing {
namespace {

constexpr std::uint64_t kBrickHash = 0x7e57;

// Serves the brick texture's representation answer and its blob; counts what was asked.
class ContentPeer {
 public:
  explicit ContentPeer(std::vector<std::uint8_t> blob) : blob_(std::move(blob)) {
    const std::string blob_path = "/api/content/sha256/" + sha256_hex(blob_);
    server_.Get("/api/asset-representations", [this, blob_path](const httplib::Request& req, httplib::Response& res) {
      ++representation_requests_;
      if (req.get_param_value("assetKind") != "texture") {
        res.status = 404;
        return;
      }
      res.set_content(R"({"accepted":true,"contentHash":)" + std::to_string(kBrickHash) + R"(,"uncompressedSize":)" +
                          std::to_string(uncompressed_size) + R"(,"contentUrl":")" + blob_path + "\"}",
                      "application/json");
    });
    server_.Get(blob_path, [this](const httplib::Request&, httplib::Response& res) {
      ++blob_requests_;
      res.set_content(reinterpret_cast<const char*>(blob_.data()), blob_.size(), "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Stopping a server that has not begun to listen leaves it listening (and the join
    // waiting) for ever: it is only handed out once it listens.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ContentPeer() {
    server_.stop();
    thread_.join();
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::uint64_t uncompressed_size = 0;
  std::atomic<int> representation_requests_{0};
  std::atomic<int> blob_requests_{0};

 private:
  std::vector<std::uint8_t> blob_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// The demo scene with the crate's wood replaced by a white material textured with "brick", an
// asset that carries no payload.
CookedSceneSnapshot scene_with_streamed_texture() {
  CookedSceneSnapshot s = demo_scene();
  Material wood;
  wood.name = "wood";
  wood.base_color = {1, 1, 1, 1};
  wood.roughness = 0.8f;
  wood.base_color_texture = make_stable_asset_id("brick");
  const Bytes payload = encode_material_payload(wood);
  for (CookedAssetBlob& b : s.assets) {
    if (b.name != "wood") continue;
    b.uncompressed_size = payload.size();
    b.compressed_payload = compress_cooked_asset_payload(payload);
    b.compressed_size = b.compressed_payload.size();
    b.content_hash = 0x2101;
  }
  CookedAssetBlob brick;
  brick.asset_id = make_stable_asset_id("brick");
  brick.kind = AssetKind::Texture;
  brick.name = "brick";
  brick.content_hash = kBrickHash;
  s.assets.push_back(brick);
  return s;
}

// The brick: 8 by 8 texels of saturated red, as its cooked blob.
TextureImage brick_image() {
  TextureImage image;
  image.width = image.height = 8;
  for (int i = 0; i < 64; ++i) image.pixels.insert(image.pixels.end(), {230, 10, 10, 255});
  return image;
}

std::vector<std::uint8_t> read_rgb(const std::string& path, int& width, int& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  image.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  width = static_cast<int>(image.width);
  height = static_cast<int>(image.height);
  return pixels;
}

// Pixels whose red stands well above green and blue: only the textured crate shows them.
int red_pixels(const std::vector<std::uint8_t>& rgb) {
  int count = 0;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    if (rgb[i] > 90 && rgb[i] > 2 * rgb[i + 1] + 10 && rgb[i] > 2 * rgb[i + 2] + 10) ++count;
  }
  return count;
}

std::string unique_png(const char* name) {
  static std::atomic<int> counter{0};
  return (std::filesystem::temp_directory_path() /
          (std::string(name) + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".png"))
      .string();
}

TEST(StreamedTexture, ATextureTheSceneDoesNotCarryStreamsInAndShows) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  // The content cache is not what this shows; every run downloads.
  setenv("VESK_CONTENT_CACHE", "0", 1);
  const Bytes raw = encode_texture_image_payload(brick_image());
  ContentPeer peer(compress_cooked_asset_payload(raw));
  peer.uncompressed_size = raw.size();

  const struct {
    const char* name;
    bool service;
  } cases[] = {{"without a service", false}, {"streamed", true}};
  int red_without = -1;
  // The renderer forgets what it held when it shuts down, so residency is looked at while the
  // frames run.
  bool resident_while_drawing = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string png = unique_png("vesk-streamed-texture");
    SceneRenderOptions options;
    options.width = 320;
    options.height = 180;
    options.frames = 8;
    options.png_path = png;
    options.quality_level = 0;
    options.simulate = false;
    if (c.service) {
      options.content_address = peer.address();
      options.done_when = [&resident_while_drawing] {
        if (!nalvo::render::renderer_textures().cache.contains(nalvo::render::TextureCacheKey{kBrickHash, 0})) {
          return false;
        }
        nalvo::runtime::RuntimeAppState& state = nalvo::runtime::app_state();
        std::lock_guard<std::mutex> lock(state.mutex);
        resident_while_drawing =
            state.assets.resource_broker.is_resident(nalvo::runtime::texture_resource_key(kBrickHash, 0));
        return resident_while_drawing;
      };
    }
    const SceneRenderReport report = render_scene(scene_with_streamed_texture(), options);
    ASSERT_TRUE(report.ok) << report.error;
    int width = 0, height = 0;
    const std::vector<std::uint8_t> rgb = read_rgb(png, width, height);
    std::filesystem::remove(png);
    ASSERT_EQ(width, 320);
    const int red = red_pixels(rgb);
    if (!c.service) {
      red_without = red;
      EXPECT_LT(red, 20) << "nothing red without the texture";
    } else {
      EXPECT_GT(red, red_without + 300) << "the crate shows the streamed texture";
      EXPECT_GE(peer.representation_requests_.load(), 1);
      EXPECT_EQ(peer.blob_requests_.load(), 1) << "one download serves the texture";
      EXPECT_TRUE(resident_while_drawing) << "the frames told the residency what the GPU holds";
    }
  }
}

}  // namespace
}  // namespace nalvo::frame::testing
