// The whole player frame over the runtime host: a cooked scene loaded into the runtime state is
// ticked and drawn headless on Mesa's software rasteriser. The run must not grow the GPU's
// memory once its targets exist, and the picture written at the end shows the scene's meshes
// in their materials. VESK_RENDER_SOAK_FRAMES raises the number of frames for a longer run by
// hand (1,000 or more).
#include <gtest/gtest.h>

#include <png.h>
#include <zlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "camera_view.h"
#include "demo_scene.h"
#include "frame_snapshot.h"
#include "nalvo/cooked/cooked_asset_payload.h"
#include "nalvo/cooked/cooked_scene_codec.h"
#include "nalvo/frame/scene_render.h"
#include "nalvo/host/host_services.h"
#include "nalvo/host/renderer_control.h"
#include "nalvo/payloads/component_payloads.h"
#include "nalvo/payloads/mesh_geometry_payload.h"
#include "nalvo/payloads/ui_payloads.h"
#include "nalvo/trace/performance_trace.h"

namespace nalvo::frame::testing {
namespace {

int soak_frames() {
  if (std::getenv("RENDER_TEST_DUMP") != nullptr) return 20;
  const char* value = std::getenv("VESK_RENDER_SOAK_FRAMES");
  if (value == nullptr || *value == '\0') return 240;
  return std::max(std::atoi(value), 10);
}

std::vector<uint8_t> read_png(const std::string& path, int& width, int& height) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return {};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<uint8_t> pixels;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return {};
  }
  png_init_io(png, file);
  png_read_info(png, info);
  width = static_cast<int>(png_get_image_width(png, info));
  height = static_cast<int>(png_get_image_height(png, info));
  const size_t row_bytes = png_get_rowbytes(png, info);
  pixels.resize(row_bytes * static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) png_read_row(png, pixels.data() + row_bytes * static_cast<size_t>(y), nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return pixels;
}

// The demo camera: at (0, 4, 10), turned 0.35 radians down about x, 60 degrees.
nalvo::render::CameraView demo_camera() {
  nalvo::render::CameraView v;
  v.eye = {0, 4, 10};
  const float a = -0.35f;
  v.target = {0, 4 + std::sin(a), 10 - std::cos(a)};
  v.up = {0, std::cos(a), std::sin(a)};
  v.fov_y_degrees = 60;
  v.near = 0.1f;
  v.far = 200;
  return v;
}

// The colour of the picture where a world point of the demo camera's view lands.
std::array<int, 3> pixel_at(const std::vector<uint8_t>& pixels, int width, int height, nalvo::render::Vec3 world) {
  const size_t channels = pixels.size() / (static_cast<size_t>(width) * height);
  std::optional<nalvo::render::Vec2> p = nalvo::render::project_world_with_camera(world, demo_camera(), {width, height});
  EXPECT_TRUE(p.has_value());
  if (!p || channels < 3) return {0, 0, 0};
  const size_t i = (static_cast<size_t>(p->y) * static_cast<size_t>(width) + static_cast<size_t>(p->x)) * channels;
  return std::array<int, 3>{pixels[i], pixels[i + 1], pixels[i + 2]};
}

TEST(SceneRender, DemoSceneRunsWithFlatGpuMemoryAndShowsItsMeshes) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  // One picture per process: test runs of other checkouts share the temporary folder.
  const std::string png =
      (std::filesystem::temp_directory_path() / ("vesk-scene-render-test-" + std::to_string(::getpid()) + ".png")).string();
  std::filesystem::remove(png);
  SceneRenderOptions options;
  options.width = 320;
  options.height = 180;
  options.frames = soak_frames();
  options.png_path = png;
  options.quality_level = 0;
  SceneRenderReport report = render_scene(demo_scene(), options);
  ASSERT_TRUE(report.ok) << report.error;
  EXPECT_EQ(report.frame_milliseconds.size(), static_cast<size_t>(options.frames));
  EXPECT_EQ(report.render_items, 5u) << "ground, crate, beacon, ball and pillar";
  EXPECT_EQ(report.gpu_objects_last, report.gpu_objects_first) << "no GPU object leaks from frame to frame";
  EXPECT_EQ(report.gpu_bytes_last, report.gpu_bytes_first) << "and no buffer or image grows";

  int width = 0, height = 0;
  std::vector<uint8_t> pixels = read_png(png, width, height);
  ASSERT_EQ(width, 320);
  ASSERT_EQ(height, 180);
  const size_t channels = pixels.size() / (static_cast<size_t>(width) * height);
  ASSERT_GE(channels, 3u);
  auto at = [&](nalvo::render::Vec3 world) { return pixel_at(pixels, width, height, world); };
  // The crate is drawn from its mesh in the wood material: red over green over blue.
  std::array<int, 3> crate = at({0, 0.9f, 0.45f});
  EXPECT_GT(crate[0], crate[1]);
  EXPECT_GT(crate[1], crate[2]);
  // The beacon's gold glows: bright, warm.
  std::array<int, 3> beacon = at({3, 0.5f, 0.1f});
  EXPECT_GT(beacon[0], 150);
  EXPECT_GT(beacon[0], beacon[2] + 20);
  // RENDER_TEST_DUMP keeps the picture for looking at by hand.
  if (std::getenv("RENDER_TEST_DUMP") == nullptr) std::filesystem::remove(png);
}

// A camera whose far plane is as far as a float goes still shows the scene: the crate is
// drawn in its wood, where the depth of every vertex overflowed and only the background was
// left.
TEST(SceneRender, AFarPlaneAtTheFloatRangeStillShowsTheScene) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  CookedSceneSnapshot scene = demo_scene();
  const StableComponentTypeId camera_type = make_component_type_id("Camera");
  for (CookedEntity& entity : scene.entities) {
    for (ComponentRecord& c : entity.components) {
      if (c.type_id != camera_type) continue;
      Camera camera = decode_camera_payload(ByteSpan(c.payload.data(), c.payload.size()));
      camera.far_clip = 3.0e38f;
      c.payload = encode_camera_payload(camera);
    }
  }
  const std::string png =
      (std::filesystem::temp_directory_path() / ("vesk-far-plane-test-" + std::to_string(::getpid()) + ".png")).string();
  SceneRenderOptions options;
  options.width = 320;
  options.height = 180;
  options.frames = 3;
  options.png_path = png;
  options.quality_level = 0;
  const SceneRenderReport report = render_scene(scene, options);
  ASSERT_TRUE(report.ok) << report.error;
  int width = 0, height = 0;
  const std::vector<uint8_t> pixels = read_png(png, width, height);
  std::filesystem::remove(png);
  ASSERT_EQ(width, 320);
  const std::array<int, 3> crate = pixel_at(pixels, width, height, {0, 0.9f, 0.45f});
  EXPECT_GT(crate[0], crate[1]);
  EXPECT_GT(crate[1], crate[2]);
}

// A font the run cannot use is told in the report, once, by name and reason, and its text is
// drawn in the built-in font: one that says it inflates to 40 MiB (zeros, 40 KiB of them
// stored) is refused before it is inflated, and one whose payload is no font says why.
TEST(SceneRender, AFontThatCannotBeUsedIsToldOnce) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  CookedSceneSnapshot scene = demo_scene();
  const auto font_asset = [](const char* name, const Bytes& payload) {
    CookedAssetBlob b;
    b.asset_id = make_stable_asset_id(name);
    b.kind = AssetKind::Font;
    b.name = name;
    b.content_hash = std::hash<std::string>{}(name);
    b.uncompressed_size = payload.size();
    b.compressed_payload = compress_cooked_asset_payload(payload);
    b.compressed_size = b.compressed_payload.size();
    return b;
  };
  scene.assets.push_back(font_asset("bomb", Bytes(std::size_t{40} << 20)));
  scene.assets.push_back(font_asset("torn", Bytes(64, 7)));
  const StableComponentTypeId ui_text = make_component_type_id("UiText");
  for (CookedEntity& entity : scene.entities) {
    const char* font = entity.entity_path == "/World/Hud/Panel/Title"    ? "bomb"
                       : entity.entity_path == "/World/Hud/Panel/Status" ? "torn"
                                                                         : nullptr;
    if (font == nullptr) continue;
    for (ComponentRecord& c : entity.components) {
      if (c.type_id != ui_text) continue;
      UiText text = decode_ui_text_payload(ByteSpan(c.payload.data(), c.payload.size()));
      text.font_asset_id = make_stable_asset_id(font);
      c.payload = encode_ui_text_payload(text);
    }
  }
  SceneRenderOptions options;
  options.width = 160;
  options.height = 90;
  options.frames = 3;
  options.quality_level = 0;
  const SceneRenderReport report = render_scene(scene, options);
  ASSERT_TRUE(report.ok) << report.error;
  std::string told;
  for (const std::string& line : report.content_refusals) told += line + "\n";
  for (const std::string& line : {"font \"bomb\" (asset " + std::to_string(make_stable_asset_id("bomb").value) +
                                     "): it says it is 41943040 bytes, more than the",
                                 "font \"torn\" (asset " + std::to_string(make_stable_asset_id("torn").value) + "): "}) {
    const std::size_t first = told.find(line);
    EXPECT_NE(first, std::string::npos) << told;
    EXPECT_EQ(told.find(line, first + 1), std::string::npos) << "told once: " << told;
  }
}

// A zlib stream of `bytes` zeros, made a megabyte at a time: a few hundred kilobytes standing
// for hundreds of megabytes.
Bytes zeros_stream(std::uint64_t bytes) {
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) return {};
  const Bytes chunk(std::size_t{1} << 20, 0);
  Bytes out;
  std::uint8_t buffer[1 << 16];
  int flush = Z_NO_FLUSH;
  do {
    const std::uint64_t in = std::min<std::uint64_t>(bytes, chunk.size());
    bytes -= in;
    flush = bytes == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = const_cast<Bytef*>(chunk.data());
    z.avail_in = static_cast<uInt>(in);
    do {
      z.next_out = buffer;
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return out;
}

// A mesh the scene carries that cannot be shown is told once, by name and reason, though both
// the frame and the host's mesh requests decode it, and the rest of the scene is drawn. The
// stream is 300 MiB of zeros in 300 KiB: saying so, it is refused before it is inflated;
// saying 1 MiB, it is inflated no further than that and found to be more.
TEST(SceneRender, AMeshThatCannotBeShownIsToldOnce) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  const Bytes bomb = zeros_stream(std::uint64_t{300} << 20);
  ASSERT_LT(bomb.size(), std::size_t{400} << 10);
  const struct {
    const char* mesh;
    std::uint64_t says;
    std::string told;
  } cases[] = {
      {"crate", std::uint64_t{300} << 20, "it says it is 314572800 bytes, more than the 256 MiB a mesh may be"},
      {"beacon", std::uint64_t{1} << 20, "zlib failed to decompress cooked asset payload"},
  };
  CookedSceneSnapshot scene = demo_scene();
  for (CookedAssetBlob& b : scene.assets) {
    for (const auto& c : cases) {
      if (b.name != c.mesh) continue;
      b.uncompressed_size = c.says;
      b.compressed_payload = bomb;
      b.compressed_size = bomb.size();
    }
  }
  SceneRenderOptions options;
  options.width = 160;
  options.height = 90;
  options.frames = 3;
  options.quality_level = 0;
  ::testing::internal::CaptureStderr();
  const SceneRenderReport report = render_scene(scene, options);
  const std::string told = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(report.ok) << report.error;
  for (const auto& c : cases) {
    const std::string line = std::string("The mesh \"") + c.mesh + "\" in the scene cannot be shown: ";
    const std::size_t first = told.find(line);
    ASSERT_NE(first, std::string::npos) << c.mesh << ": " << told;
    EXPECT_EQ(told.substr(first + line.size(), c.told.size() + 1), c.told + "\n") << told;
    EXPECT_EQ(told.find(line, first + 1), std::string::npos) << "told once: " << told;
  }
}

// A mesh the scene carries is inflated once though two paths show meshes: the host's requests
// start the scene's first meshes as it loads, and the frame decodes what it shows. A large
// payload inflated by both costs its size twice over while the two run. The crate here is
// large enough that the frame would hand it to the decode workers.
TEST(SceneRender, AMeshTheSceneCarriesIsDecodedOnce) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  CookedSceneSnapshot scene = demo_scene();
  MeshGeometry strip;
  for (std::uint32_t i = 0; i < 40000; ++i) {
    MeshVertex v;
    v.position = {static_cast<float>(i % 200) / 200.0f, static_cast<float>(i / 200) / 200.0f, 0.0f};
    strip.vertices.push_back(v);
    if (i + 2 < 40000) strip.indices.insert(strip.indices.end(), {i, i + 1, i + 2});
  }
  strip.bounds_center = {0.5f, 0.5f, 0.0f};
  strip.bounds_dimensions = {1, 1, 0};
  const StableAssetId crate = make_stable_asset_id("crate");
  for (CookedAssetBlob& b : scene.assets) {
    if (b.asset_id != crate) continue;
    const Bytes payload = encode_mesh_geometry_payload(strip, false);
    b.uncompressed_size = payload.size();
    b.compressed_payload = compress_cooked_asset_payload(payload);
    b.compressed_size = b.compressed_payload.size();
    ASSERT_FALSE(inline_mesh_decoded_in_the_frame(b));
  }
  nalvo::runtime::PerformanceTraceRecorder& recorder = nalvo::runtime::performance_trace_recorder();
  std::string error;
  ASSERT_TRUE(recorder.start({"mesh decodes", "assets"}, &error)) << error;
  SceneRenderOptions options;
  options.width = 160;
  options.height = 90;
  options.frames = 10;
  options.quality_level = 0;
  const SceneRenderReport report = render_scene(scene, options);
  const nalvo::runtime::TraceCaptureResult trace = recorder.stop();
  ASSERT_TRUE(report.ok) << report.error;
  ASSERT_TRUE(trace.ok) << trace.message;
  std::map<std::uint64_t, int> decodes;
  const std::string event = "{\"name\":\"Decode mesh\"";
  for (std::size_t at = trace.trace.find(event); at != std::string::npos; at = trace.trace.find(event, at + 1)) {
    const std::size_t end = trace.trace.find('}', trace.trace.find("\"args\"", at));
    const std::size_t arg = trace.trace.find("\"argument0\":", at);
    if (arg != std::string::npos && arg < end) ++decodes[std::stoull(trace.trace.substr(arg + 12))];
  }
  EXPECT_EQ(decodes[crate.value], 1);
  EXPECT_EQ(report.render_items, 5u);
}

// A render's services live in its run: once the run is over none of them stays installed, and
// a scene loaded afterwards in the same process (which traces through them) reaches nothing of it.
TEST(SceneRender, AFinishedRenderLeavesNothingOfItsRunInstalled) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  SceneRenderOptions options;
  options.width = 64;
  options.height = 36;
  options.frames = 1;
  options.quality_level = 0;
  const SceneRenderReport report = render_scene(demo_scene(), options);
  ASSERT_TRUE(report.ok) << report.error;
  const nalvo::runtime::HostServices& host = nalvo::runtime::host_services();
  EXPECT_EQ(host.trace, nullptr);
  EXPECT_EQ(host.assets, nullptr);
  EXPECT_EQ(host.live_updates, nullptr);
  EXPECT_FALSE(host.poll_gpu_pick_readbacks);
  const Bytes bytes = encode_snapshot(demo_scene());
  EXPECT_TRUE(nalvo::runtime::sokol_renderer_load_snapshot_bytes(bytes.data(), bytes.size()));
}

}  // namespace
}  // namespace nalvo::frame::testing
