// A renderer on Mesa's software rasteriser drawing a scene the test describes directly: the
// frame's items, lights, camera and editor state are copied from `scene` every frame, in place
// of the runtime host's world stage.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <cstdlib>
#include <memory>
#include <vector>

#include "camera_view.h"
#include "frame_driver.h"
#include "frame_passes.h"
#include "platform/headless_context.h"
#include "renderer_fakes.h"
#include "text_rendering.h"
#include "ui_screen_items.h"

namespace nalvo::render::testing {

// Runs a headless GL renderer around each test and turns the drawn frame into brightness numbers
// that a test can compare. A test fills stages_.scene and calls render(), where SceneStages copies
// that scene into the frame's records, and the finished image is read back. brightness_at then
// projects a world point through the scene's current camera to find its pixel, so the camera must
// stay as it was when the pixels were drawn. The scene persists from one render() to the next,
// except for the pick request, which one frame consumes.
struct TestScene {
  std::vector<RenderItem> items;
  std::vector<LightItem> lights;
  CameraView camera;
  FrameWorldSettings world;
  FrameEditorState editor;
  std::vector<uint64_t> selected_ids;
  std::vector<std::string> selected_paths;
  std::optional<uint64_t> drop_hover_id;
  std::optional<FramePickRequest> pick;
  std::vector<UiScreenRenderItem> ui_items;
};

class SceneStages : public DrawingFrameStages {
 public:
  TestScene scene;
  void world_stage_locked(FrameRecords& frame) override {
    frame.items = scene.items;
    frame.lights = scene.lights;
    frame.camera = scene.camera;
    frame.world = scene.world;
    frame.editor = scene.editor;
    frame.selected_ids = scene.selected_ids;
    frame.selected_paths = scene.selected_paths;
    frame.drop_hover_id = scene.drop_hover_id;
    frame.pick = scene.pick;
    frame.gpu_pick_requested = scene.pick.has_value();
    // A pick is asked for once. render() draws two frames by default, and without this reset the
    // second would request the same pick again.
    scene.pick.reset();
    frame.render_item_count = static_cast<uint32_t>(frame.items.size());
    // The game UI in the built-in font, laid out again only when it changed.
    UiScreenItems& ui = ui_screen_items();
    ui.items = scene.ui_items;
    ui.prepared = !scene.ui_items.empty();
    RendererState& s = renderer_state();
    // The font hash is the same constant whatever font an item names, because the rebuild below
    // draws them all with the built-in font.
    const uint64_t signature = font_text_signature_of(ui.items, frame.width, frame.height, [](uint64_t) { return kBuiltinFontId; });
    if (signature != s.font_text_signature) {
      s.font_text_signature = signature;
      rebuild_font_text_batches(ui.items, frame.width, frame.height,
                                [&](const UiScreenRenderItem&) { return builtin_font_entry(s.renderer_frame_index); },
                                s.renderer_frame_index);
    }
  }
};

inline RenderItem box_item(uint64_t entity, Vec3 position, Vec3 size, std::array<float, 4> colour) {
  RenderItem item;
  item.entity = entity;
  item.path = "/World/item" + std::to_string(entity);
  item.shape_kind = 0;
  item.position = position;
  item.dimensions = size;
  item.base_color = colour;
  return item;
}

// Scales the vector to length 1, so {0, 3, 4} becomes {0, 0.6, 0.8}. It must not be zero, since
// its length is the divisor.
inline LightItem directional_light(Vec3 towards_light, float intensity) {
  LightItem light;
  light.kind = 1;
  float l = std::sqrt(towards_light.x * towards_light.x + towards_light.y * towards_light.y + towards_light.z * towards_light.z);
  light.direction = {towards_light.x / l, towards_light.y / l, towards_light.z / l};
  light.intensity = intensity;
  return light;
}

class RenderedScene : public ::testing::Test {
 protected:
  static constexpr int kWidth = 160;
  static constexpr int kHeight = 120;

  void SetUp() override {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    // The context comes first because the renderer's init takes its environment. Services and
    // stages are also in place before init.
    context_ = std::make_unique<HeadlessGlContext>(kWidth, kHeight);
    install_renderer_services(fakes_.services());
    install_renderer_stages(&stages_);
    set_renderer_gpu_backend(SG_BACKEND_GLCORE);
    sokol_renderer_init(SokolRendererConfig{}, context_->environment(), kWidth, kHeight);
    stages_.scene.world.background_color = {0, 0, 0};
  }
  void TearDown() override {
    // The renderer shuts down while its GL context still exists. The stages pointer is then
    // cleared because stages_ dies with this fixture, and the context goes last.
    sokol_renderer_shutdown();
    install_renderer_stages(nullptr);
    context_.reset();
  }

  // Draws `frames` frames and returns the drawable, RGBA8, rows top to bottom.
  std::vector<uint8_t> render(int frames = 2) {
    sg_pass pass{};
    pass.swapchain = context_->swapchain();
    for (int i = 0; i < frames; ++i) sokol_renderer_draw_to_pass(pass, kWidth, kHeight, 1.0f / 60.0f);
    std::vector<uint8_t> pixels = context_->read_drawable();
    // RENDER_TEST_DUMP names a folder for the drawn images (PPM), for looking at by hand.
    if (const char* dump = std::getenv("RENDER_TEST_DUMP")) {
      // Static, so several renders within one test, and later tests in the same process, get
      // different file names.
      static int counter = 0;
      const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
      std::string path = std::string(dump) + "/" + info->name() + "-" + std::to_string(counter++) + ".ppm";
      if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fprintf(f, "P6 %d %d 255\n", kWidth, kHeight);
        // P6 has three bytes a pixel, so the alpha byte of each RGBA group is left out.
        for (size_t i = 0; i < pixels.size(); i += 4) std::fwrite(&pixels[i], 1, 3, f);
        std::fclose(f);
      }
    }
    return pixels;
  }

  // The mean brightness (R + G + B) / 3 of the pixels within `radius` of (x, y).
  static float brightness(const std::vector<uint8_t>& pixels, int x, int y, int radius = 1) {
    float sum = 0;
    int n = 0;
    for (int dy = -radius; dy <= radius; ++dy) {
      for (int dx = -radius; dx <= radius; ++dx) {
        // Samples beyond the image use the nearest edge pixel, so the mean is still taken over (2
        // * radius + 1) squared samples, 9 for radius 1.
        int px = std::clamp(x + dx, 0, kWidth - 1), py = std::clamp(y + dy, 0, kHeight - 1);
        // Four bytes a pixel, row by row: (5, 2) starts at byte (2 * 160 + 5) * 4 = 1300.
        size_t i = (static_cast<size_t>(py) * kWidth + static_cast<size_t>(px)) * 4;
        sum += (pixels[i] + pixels[i + 1] + pixels[i + 2]) / 3.0f;
        ++n;
      }
    }
    return sum / static_cast<float>(n);
  }

  // A point the camera cannot project fails the test but yields {0, 0}, so the remaining checks
  // still run.
  Vec2 project(Vec3 p) const {
    std::optional<Vec2> s = project_world_with_camera(p, stages_.scene.camera, {kWidth, kHeight});
    EXPECT_TRUE(s.has_value());
    return s.value_or(Vec2{});
  }
  float brightness_at(const std::vector<uint8_t>& pixels, Vec3 world, int radius = 1) const {
    Vec2 s = project(world);
    return brightness(pixels, static_cast<int>(s.x), static_cast<int>(s.y), radius);
  }

  FakeServices fakes_;
  SceneStages stages_;
  std::unique_ptr<HeadlessGlContext> context_;
};

}  // namespace nalvo::render::testing
