// The bundled demo as its user meets it in the player: rendered headless its sun lights the
// crate's faces unevenly and the crate casts a shadow on the ground at every quality level;
// its looping chime reaches the sound output (SDL's disk driver) as a 660 Hz tone; and a
// second client's Transform edit of the ball, streamed by the demo service, puts the ball's
// body at the edited pose.

#include <gtest/gtest.h>
#include <httplib.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "camera_view.h"
#include "demo_service.h"
#include "nalvo/frame/scene_render.h"
#include "nalvo/host/runtime_app_state.h"
#include "nalvo/cooked/cooked_asset_payload.h"
#include "nalvo/payloads/component_payloads.h"
#include "nalvo/payloads/material_payload.h"
#include "nalvo/transport/grpc_client.h"
#include "nalvo/world/transform_math.h"
#include "scene_description.h"

namespace nalvo::demo {
namespace {

using nalvo::render::CameraView;
using RVec3 = nalvo::render::Vec3;
using nalvo::frame::render_scene;
using nalvo::frame::SceneRenderOptions;
using nalvo::frame::SceneRenderReport;

std::filesystem::path scratch(const std::string& name) {
  return std::filesystem::temp_directory_path() / ("vesk-demo-player-" + std::to_string(::getpid()) + "-" + name);
}

CookedSceneSnapshot demo_snapshot() { return read_scene_description(DEMO_DESCRIPTION).snapshot; }

const CookedEntity& entity(const CookedSceneSnapshot& scene, const std::string& path) {
  for (const CookedEntity& e : scene.entities) {
    if (e.entity_path == path) return e;
  }
  throw std::runtime_error("the demo has no " + path);
}

Transform transform_of(const CookedSceneSnapshot& scene, const std::string& path) {
  for (const ComponentRecord& c : entity(scene, path).components) {
    if (c.type_id == make_component_type_id("Transform")) return decode_transform_payload(c.payload);
  }
  throw std::runtime_error(path + " has no Transform");
}

Vec3 rotated(const Transform& t, Vec3 v) { return rotate_quat(v, quat_from_euler_xyz(t.rotation_radians)); }
RVec3 r(Vec3 v) { return {v.x, v.y, v.z}; }
Vec3 add(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 scale(Vec3 a, float k) { return {a.x * k, a.y * k, a.z * k}; }
float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// The scene's primary camera as the renderer frames it (forward is -z).
CameraView demo_camera(const CookedSceneSnapshot& scene) {
  const Transform t = transform_of(scene, "/World/Camera");
  CameraView v;
  v.eye = r({t.translation[0], t.translation[1], t.translation[2]});
  const Vec3 forward = rotated(t, {0, 0, -1});
  v.target = {v.eye.x + forward.x, v.eye.y + forward.y, v.eye.z + forward.z};
  v.up = r(rotated(t, {0, 1, 0}));
  v.fov_y_degrees = 60;
  v.near = 0.1f;
  v.far = 200;
  return v;
}

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  // Mean luminance (0-255) of the 5 × 5 pixels around a point's projection.
  double luminance(RVec3 world, const CameraView& camera) const {
    std::optional<nalvo::render::Vec2> p = nalvo::render::project_world_with_camera(world, camera, {width, height});
    if (!p) throw std::runtime_error("a checked point is off screen");
    double sum = 0;
    int n = 0;
    for (int dy = -2; dy <= 2; ++dy) {
      for (int dx = -2; dx <= 2; ++dx) {
        const int x = std::clamp(static_cast<int>(p->x) + dx, 0, width - 1);
        const int y = std::clamp(static_cast<int>(p->y) + dy, 0, height - 1);
        const uint8_t* px = &rgb[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3];
        sum += 0.2126 * px[0] + 0.7152 * px[1] + 0.0722 * px[2];
        ++n;
      }
    }
    return sum / n;
  }
};

Picture read_png(const std::filesystem::path& path) {
  Picture picture;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) throw std::runtime_error("no picture at " + path.string());
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    throw std::runtime_error("unreadable picture " + path.string());
  }
  png_init_io(png, file);
  png_read_info(png, info);
  picture.width = static_cast<int>(png_get_image_width(png, info));
  picture.height = static_cast<int>(png_get_image_height(png, info));
  if (png_get_color_type(png, info) != PNG_COLOR_TYPE_RGB || png_get_bit_depth(png, info) != 8) {
    throw std::runtime_error("the picture is not 8-bit RGB");
  }
  picture.rgb.resize(static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height) * 3);
  for (int y = 0; y < picture.height; ++y) {
    png_read_row(png, picture.rgb.data() + static_cast<size_t>(y) * static_cast<size_t>(picture.width) * 3, nullptr);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return picture;
}

// Every mesh of the view drawn from its uploaded geometry, not the stand-in shell.
bool meshes_uploaded() {
  nalvo::runtime::RuntimeAppState& s = nalvo::runtime::app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.view.items.empty()) return false;
  for (const auto& item : s.view.items) {
    if (item.proxy_shell) return false;
  }
  return true;
}

// The world held still, so the crate hangs at its authored pose above the ground and the sun
// throws its shadow to a point worked out from the sun's rotation.
class DemoLighting : public ::testing::TestWithParam<uint32_t> {};

TEST_P(DemoLighting, CrateFacesDifferAndItsShadowDarkensTheGround) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  // Without the HUD, whose panel would cover part of the ground looked at.
  CookedSceneSnapshot scene = demo_snapshot();
  std::erase_if(scene.entities, [](const CookedEntity& e) { return e.entity_path.rfind("/World/Hud", 0) == 0; });
  const std::filesystem::path png = scratch("lit-" + std::to_string(GetParam()) + ".png");
  SceneRenderOptions options;
  options.width = 480;
  options.height = 270;
  options.frames = 4;
  options.simulate = false;
  options.quality_level = GetParam();
  options.png_path = png.string();
  options.done_when = meshes_uploaded;
  const SceneRenderReport report = render_scene(scene, options);
  ASSERT_TRUE(report.ok) << report.error;
  const Picture picture = read_png(png);
  const CameraView camera = demo_camera(scene);

  // The crate's faces that look at the camera, each sampled at its centre.
  const Transform crate = transform_of(scene, "/World/Crate");
  const Vec3 centre{crate.translation[0], crate.translation[1], crate.translation[2]};
  const Vec3 eye{camera.eye.x, camera.eye.y, camera.eye.z};
  std::vector<double> faces;
  for (Vec3 axis : {Vec3{1, 0, 0}, Vec3{-1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, -1, 0}, Vec3{0, 0, 1}, Vec3{0, 0, -1}}) {
    const Vec3 normal = rotated(crate, axis);
    const Vec3 face = add(centre, scale(normal, 0.5f));
    const Vec3 to_eye = add(eye, scale(face, -1));
    if (dot(normal, to_eye) <= 0.3f * std::sqrt(dot(to_eye, to_eye))) continue;  // edge-on or turned away
    faces.push_back(picture.luminance(r(face), camera));
  }
  ASSERT_GE(faces.size(), 2u);
  const auto [dimmest, brightest] = std::minmax_element(faces.begin(), faces.end());
  RecordProperty("crate_faces", std::to_string(*dimmest) + " to " + std::to_string(*brightest));
  EXPECT_GT(*brightest - *dimmest, 12.0) << "the crate's faces are one colour: the sun does not light them";

  // The crate's shadow: the ray from its centre along the sunlight meets the ground (y = 0).
  const Vec3 light = rotated(transform_of(scene, "/World/Sun"), {0, 0, -1});
  ASSERT_LT(light.y, -0.2f);
  const Vec3 shadow = add(centre, scale(light, -centre.y / light.y));
  const double shaded = picture.luminance(r(shadow), camera);
  RecordProperty("ground_in_shadow", std::to_string(shaded));
  for (Vec3 offset : {Vec3{2.4f, 0, 0}, Vec3{0, 0, -2.5f}}) {
    const double lit = picture.luminance(r(add(shadow, offset)), camera);
    RecordProperty(offset.x != 0 ? "ground_right_of_shadow" : "ground_behind_shadow", std::to_string(lit));
    EXPECT_LT(shaded, 0.8 * lit) << "the ground under the crate's shadow (" << shaded << ") is not darker than at "
                                 << offset.x << ", " << offset.z << " from it (" << lit << ")";
  }
  if (std::getenv("DEMO_TEST_KEEP") == nullptr) std::filesystem::remove(png);
}

INSTANTIATE_TEST_SUITE_P(EveryQualityLevel, DemoLighting, ::testing::Values(0u, 1u, 2u, 3u));

// A KTX2 file of 16 x 16 texels in UASTC, every block a solid colour block (mode 8) of one
// colour, stored without supercompression; `damaged` blocks get the reserved mode instead.
std::vector<uint8_t> uastc_ktx2(std::array<uint8_t, 4> rgba, int damaged) {
  std::vector<uint8_t> b = {0xAB, 'K', 'T', 'X', ' ', '2', '0', 0xBB, '\r', '\n', 0x1A, '\n'};
  const auto put32 = [&](uint32_t v) { for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k))); };
  const auto put64 = [&](uint64_t v) { for (int k = 0; k < 8; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k))); };
  const uint32_t dfd_at = 80 + 24, dfd_size = 44, data_at = dfd_at + dfd_size, data_size = 16 * 16;
  for (uint32_t v : {0u, 1u, 16u, 16u, 0u, 0u, 1u, 1u, 0u, dfd_at, dfd_size, 0u, 0u}) put32(v);
  put64(0);
  put64(0);
  put64(data_at);
  put64(data_size);
  put64(data_size);
  // The descriptor's basic block: colour model UASTC (166), linear, one 128-bit sample.
  put32(dfd_size);
  put32(0);
  put32(2u | ((dfd_size - 4) << 16));
  b.insert(b.end(), {166, 1, 1, 0, 3, 3, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0});
  b.insert(b.end(), {0, 0, 127, 0, 0, 0, 0, 0});
  put32(0);
  put32(0xFFFFFFFFu);
  for (int block = 0; block < 16; ++block) {
    std::array<uint8_t, 16> bits{};
    // Mode 8's 5-bit code 10111, then red, green, blue and alpha, 8 bits each.
    uint64_t low = 0x17;
    for (int c = 0; c < 4; ++c) low |= uint64_t{rgba[c]} << (5 + 8 * c);
    std::memcpy(bits.data(), &low, 8);
    if (block < damaged) bits[0] = 0x45;
    b.insert(b.end(), bits.begin(), bits.end());
  }
  return b;
}

// Mean colour of the 5 x 5 pixels around the projection of a point.
std::array<double, 3> colour_at(const Picture& picture, RVec3 world, const CameraView& camera) {
  std::optional<nalvo::render::Vec2> p = nalvo::render::project_world_with_camera(world, camera, {picture.width, picture.height});
  if (!p) throw std::runtime_error("a checked point is off screen");
  std::array<double, 3> sum{};
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) {
      const int x = std::clamp(static_cast<int>(p->x) + dx, 0, picture.width - 1);
      const int y = std::clamp(static_cast<int>(p->y) + dy, 0, picture.height - 1);
      for (int c = 0; c < 3; ++c) sum[c] += picture.rgb[(static_cast<size_t>(y) * picture.width + x) * 3 + c] / 25.0;
    }
  }
  return sum;
}

// The crate's material takes a base colour texture stored only as UASTC: the crate is drawn in
// the texture's colour; with its blocks damaged, in the error colour, and the scene still shows.
TEST(DemoUastcTexture, TheCrateShowsItsUastcTexture) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  struct Case {
    const char* name;
    int damaged;
    std::array<double, 3> expected;  // the colour's dominant channels, roughly
  };
  for (const Case& c : {Case{"green", 0, {0, 1, 0}}, Case{"damaged", 16, {1, 0, 1}}}) {
    SCOPED_TRACE(c.name);
    CookedSceneSnapshot scene = demo_snapshot();
    std::erase_if(scene.entities, [](const CookedEntity& e) { return e.entity_path.rfind("/World/Hud", 0) == 0; });
    CookedAssetBlob texture;
    texture.name = "crate-texture";
    texture.kind = AssetKind::Texture;
    texture.asset_id = make_stable_asset_id(texture.name);
    texture.source_uri = "textures/crate-texture";
    const std::vector<uint8_t> ktx2 = uastc_ktx2({30, 200, 40, 255}, c.damaged);
    texture.content_hash = stable_hash(std::string_view(reinterpret_cast<const char*>(ktx2.data()), ktx2.size()));
    texture.uncompressed_size = ktx2.size();
    texture.compressed_payload = compress_cooked_asset_payload(ktx2);
    texture.compressed_size = texture.compressed_payload.size();
    for (CookedAssetBlob& asset : scene.assets) {
      if (asset.name != "wood") continue;
      Material wood = decode_material_payload(decompress_cooked_asset_payload(asset));
      wood.base_color = {1, 1, 1, 1};
      wood.base_color_texture = texture.asset_id;
      wood.base_color_texture_path = texture.source_uri;
      const Bytes payload = encode_material_payload(wood);
      asset.content_hash = stable_hash(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
      asset.uncompressed_size = payload.size();
      asset.compressed_payload = compress_cooked_asset_payload(payload);
      asset.compressed_size = asset.compressed_payload.size();
    }
    scene.assets.push_back(texture);
    const std::filesystem::path png = scratch(std::string("uastc-") + c.name + ".png");
    SceneRenderOptions options;
    options.width = 480;
    options.height = 270;
    options.frames = 40;
    options.simulate = false;
    options.png_path = png.string();
    const SceneRenderReport report = render_scene(scene, options);
    ASSERT_TRUE(report.ok) << report.error;
    if (c.damaged == 0) {
      EXPECT_TRUE(report.content_refusals.empty()) << report.content_refusals.front();
    } else {
      EXPECT_EQ(report.content_refusals,
                std::vector<std::string>{"texture \"crate-texture\" (asset " + std::to_string(texture.asset_id.value) +
                                         ", color): 16 damaged blocks show the error colour"});
    }
    const Picture picture = read_png(png);
    const CameraView camera = demo_camera(scene);
    const Transform crate = transform_of(scene, "/World/Crate");
    const Vec3 top = add(Vec3{crate.translation[0], crate.translation[1], crate.translation[2]}, scale(rotated(crate, {0, 1, 0}), 0.5f));
    const std::array<double, 3> seen = colour_at(picture, r(top), camera);
    RecordProperty(std::string("crate_top_") + c.name,
                   std::to_string(seen[0]) + " " + std::to_string(seen[1]) + " " + std::to_string(seen[2]));
    for (int ch = 0; ch < 3; ++ch) {
      for (int other = 0; other < 3; ++other) {
        if (c.expected[ch] > 0 && c.expected[other] == 0) {
          EXPECT_GT(seen[ch], 1.5 * seen[other] + 10) << "channel " << ch << " against " << other << " on the crate's top";
        }
      }
    }
    if (std::getenv("DEMO_TEST_KEEP") == nullptr) std::filesystem::remove(png);
  }
}

// The power of one frequency over a run of samples (Goertzel), normalised by the run's length.
double tone_power(const std::vector<float>& mono, size_t first, size_t count, double hz, double rate) {
  const double w = 2 * M_PI * hz / rate;
  const double c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = first; i < first + count; ++i) {
    const double s0 = mono[i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - c * s1 * s2) / (static_cast<double>(count) * static_cast<double>(count));
}

TEST(DemoSound, TheChimeReachesTheOutputAsItsTone) {
  const std::filesystem::path raw = scratch("sound.raw");
  std::filesystem::remove(raw);
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", raw.c_str(), 1);
  setenv("SDL_DISKAUDIODELAY", "20", 1);
  SceneRenderOptions options;
  options.width = 160;
  options.height = 90;
  options.frames = 2;
  // Drawn until the disk driver has written two seconds of 48 kHz stereo floats.
  const std::uintmax_t wanted = 2 * 48000 * 2 * sizeof(float);
  options.done_when = [&] {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(raw, error);
    return !error && size >= wanted;
  };
  const SceneRenderReport report = render_scene(demo_snapshot(), options);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  ASSERT_TRUE(report.ok) << report.error;

  std::ifstream in(raw, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::filesystem::remove(raw);
  const size_t frames = bytes.size() / (2 * sizeof(float));
  ASSERT_GE(frames, 48000u);
  std::vector<float> mono(frames);
  for (size_t i = 0; i < frames; ++i) {
    float lr[2];
    std::memcpy(lr, bytes.data() + i * sizeof(lr), sizeof(lr));
    mono[i] = 0.5f * (lr[0] + lr[1]);
  }
  // The loudest 0.1 s window of the last second: the chime's tone stands far above its
  // neighbours an octave away and carries most of the window's energy.
  const size_t window = 4800;
  double best = 0, best_energy = 0, below = 0, above = 0;
  for (size_t first = frames - 48000; first + window <= frames; first += window) {
    const double power = tone_power(mono, first, window, 660, 48000);
    if (power <= best) continue;
    best = power;
    below = tone_power(mono, first, window, 330, 48000);
    above = tone_power(mono, first, window, 1320, 48000);
    best_energy = 0;
    for (size_t i = first; i < first + window; ++i) best_energy += static_cast<double>(mono[i]) * mono[i];
    best_energy /= static_cast<double>(window);
  }
  ASSERT_GT(best_energy, 1e-5) << "the output is silent";
  // A sine of amplitude a gives a Goertzel power of a^2/4 and a mean square of a^2/2.
  EXPECT_GT(best / best_energy, 0.3) << "the sound is not a 660 Hz tone";
  EXPECT_GT(best, 50 * below);
  EXPECT_GT(best, 50 * above);
}

// The pose of an entity's runtime transform in the player's world, under the state lock.
std::optional<Vec3> runtime_position(const std::string& path) {
  nalvo::runtime::RuntimeAppState& s = nalvo::runtime::app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::optional<RuntimeTransform> t = s.world.world_transform(make_stable_entity_id(path));
  if (!t) return std::nullopt;
  return Vec3{t->translation[0], t->translation[1], t->translation[2]};
}

TEST(DemoLiveEdit, AStreamedTransformEditPutsTheBallsBodyAtTheNewPose) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  vesk::demo::DemoServiceConfig config;
  config.snapshot = demo_snapshot();
  config.http_port = -1;
  vesk::demo::DemoService service(std::move(config));
  nalvo::frame::LiveSceneSource source;
  source.address = service.grpc_address();
  source.scene = "Scenes/Main.usda";

  // While the ball falls, a second client sets its translation to a place on the ground far from
  // where physics is taking it; the body must be rebuilt there and stay.
  const Vec3 target{2.5f, 0.3f, 2.0f};
  bool submitted = false;
  int at_target = 0;
  std::optional<Vec3> when_edited, last;
  nalvo::frame::SceneRenderOptions options;
  options.width = 160;
  options.height = 90;
  options.frames = 1;
  options.done_when = [&] {
    const std::optional<Vec3> ball = runtime_position("/World/Ball");
    if (!ball) return false;
    if (!submitted) {
      if (ball->y > 3.0f) return false;  // not yet falling
      when_edited = ball;
      nalvo::transport::ComponentEditOperation op;
      op.kind = 3;
      op.entity_path = "/World/Ball";
      op.component_type = "Transform";
      op.property_name = "translation";
      op.number_values = {target.x, target.y, target.z};
      submitted =
          nalvo::transport::submit_component_operations(service.grpc_address(), 0, {op}, "editor", "", {}).accepted;
      EXPECT_TRUE(submitted);
      return !submitted;
    }
    last = ball;
    // Held there over many frames (each a physics tick), not only until the next tick.
    at_target = std::hypot(ball->x - target.x, ball->z - target.z) < 0.05f ? at_target + 1 : 0;
    return at_target >= 30;
  };
  options.done_when_seconds = 20;
  const nalvo::frame::SceneRenderReport report = nalvo::frame::render_live_scene(source, options);
  ASSERT_TRUE(report.ok) << report.error << (submitted ? "" : " (no edit was sent)") << "; the ball was last at "
                         << (last ? std::to_string(last->x) + ", " + std::to_string(last->y) + ", " +
                                        std::to_string(last->z)
                                  : std::string("no place"));
  ASSERT_TRUE(when_edited.has_value());
  EXPECT_GT(std::hypot(when_edited->x - target.x, when_edited->z - target.z), 2.0f) << "the edit moves the ball";
}

// A process may draw several scenes in turn (the player's tests do). A live render leaves its
// mesh requests to the service under way when it ends; the next render, of a package that
// carries its meshes, must still decode and upload them instead of waiting on requests whose
// fetchers went with the first renderer. Those requests' answers are held back here until the
// next render has loaded its scene, so their failures arrive in its first frame: they must not
// count as the failures of its own requests for the same meshes.
TEST(DemoRenders, APackageRenderAfterALiveRenderUploadsItsMeshes) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  // The content paths: every request waits until released, then finds nothing.
  std::mutex held_mutex;
  std::condition_variable held_changed;
  bool released = false;
  httplib::Server content;
  content.Get(R"(/api/.*)", [&](const httplib::Request&, httplib::Response& response) {
    std::unique_lock lock(held_mutex);
    held_changed.wait(lock, [&] { return released; });
    response.status = 404;
    response.set_content("missing", "text/plain");
  });
  const int content_port = content.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { content.listen_after_bind(); });
  const auto release = [&] {
    {
      std::lock_guard lock(held_mutex);
      released = true;
    }
    held_changed.notify_all();
  };
  // Every way out lets the held answers go before the server stops and its thread is joined.
  struct StopContent {
    httplib::Server& server;
    std::thread& listener;
    std::function<void()> release;
    ~StopContent() {
      release();
      server.stop();
      listener.join();
    }
  } stop_content{content, listener, release};
  while (!content.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    vesk::demo::DemoServiceConfig config;
    config.snapshot = demo_snapshot();
    config.http_port = -1;
    vesk::demo::DemoService service(std::move(config));
    nalvo::frame::LiveSceneSource source;
    source.address = service.grpc_address();
    source.scene = "Scenes/Main.usda";
    nalvo::frame::SceneRenderOptions live;
    live.width = 160;
    live.height = 90;
    live.frames = 10;
    live.content_address = "http://127.0.0.1:" + std::to_string(content_port);
    const nalvo::frame::SceneRenderReport report = nalvo::frame::render_live_scene(source, live);
    ASSERT_TRUE(report.ok) << report.error;
  }
  SceneRenderOptions options;
  options.width = 160;
  options.height = 90;
  options.frames = 2;
  options.simulate = false;
  // Before the first frame: the first render's requests are answered, and given the time their
  // failures need to arrive (a mesh marked failed, or a second).
  bool first = true;
  options.before_frame = [&] {
    if (!std::exchange(first, false)) return;
    release();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < until) {
      {
        nalvo::runtime::RuntimeAppState& s = nalvo::runtime::app_state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.assets.failed_mesh_hashes.empty()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  options.done_when = meshes_uploaded;
  options.done_when_seconds = 20;
  const SceneRenderReport report = render_scene(demo_snapshot(), options);
  EXPECT_TRUE(report.ok) << report.error;
}

// A headless run whose scene never arrives says why, not only that it is still connecting:
// the last failed attempt names the address and what happened there.
TEST(DemoRenders, ASceneThatNeverArrivesIsReportedWithTheLastFailure) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  nalvo::frame::LiveSceneSource source;
  source.address = "127.0.0.1:1";
  source.scene = "Scenes/Main.usda";
  source.first_snapshot_seconds = 7;  // past the first attempt's connect wait of 5 s
  nalvo::frame::SceneRenderOptions options;
  options.width = 64;
  options.height = 36;
  options.frames = 1;
  const nalvo::frame::SceneRenderReport report = nalvo::frame::render_live_scene(source, options);
  EXPECT_FALSE(report.ok);
  EXPECT_NE(report.error.find("the scene did not arrive from 127.0.0.1:1 (Connection failed: "), std::string::npos)
      << report.error;
  EXPECT_NE(report.error.find("127.0.0.1:1 refused the connection: nothing listens there."), std::string::npos)
      << report.error;
}

}  // namespace
}  // namespace nalvo::demo
