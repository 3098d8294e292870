// The editor's passes on Mesa's software rasteriser: the GPU pick returns the item under a
// pixel and nothing on the background, the selection outline rings exactly the selected item,
// and UI text lands inside its rectangle.
#include <cmath>

#include "gpu_picking.h"
#include "scene_fixture.h"

namespace nalvo::render::testing {
namespace {

class EditorPasses : public RenderedScene {
 protected:
  void SetUp() override {
    RenderedScene::SetUp();
    TestScene& scene = stages_.scene;
    scene.world.ambient_occlusion_enabled = false;
    scene.world.shadows_enabled = false;
    scene.camera.eye = {0, 0, 6};
    scene.camera.target = {0, 0, 0};
    scene.camera.near = 0.1f;
    scene.camera.far = 100;
    scene.items = {box_item(11, {-1.6f, 0, 0}, {0.8f, 0.8f, 0.8f}, {0.6f, 0.2f, 0.2f, 1}),
                   box_item(22, {0, 0, 0}, {0.8f, 0.8f, 0.8f}, {0.2f, 0.6f, 0.2f, 1}),
                   box_item(33, {1.6f, 0, 0}, {0.8f, 0.8f, 0.8f}, {0.2f, 0.2f, 0.6f, 1})};
    scene.editor.tool_mode = true;
  }

  // Picks the pixel (x, y) and returns the token read back.
  std::optional<std::vector<float>> pick(int x, int y, uint64_t id, std::vector<uint64_t> excluded = {}) {
    FramePickRequest request;
    request.request_id = id;
    request.camera = stages_.scene.camera;
    request.target_width = kWidth;
    request.target_height = kHeight;
    request.x = x;
    request.y = y;
    request.excluded_entities = std::move(excluded);
    request.item_tokens = {1, 2, 3};
    stages_.scene.pick = request;
    render(1);
    std::vector<GpuPickReadback> results;
    poll_sokol_gpu_pick_readbacks(results);
    for (const GpuPickReadback& r : results)
      if (r.request_id == id && r.ok) return r.pixels;
    return std::nullopt;
  }
};

TEST_F(EditorPasses, PickReturnsTheItemUnderThePixelAndNothingOnTheBackground) {
  struct Case {
    Vec3 world;
    float token;
  };
  uint64_t id = 1;
  for (Case c : {Case{{-1.6f, 0, 0.4f}, 1}, Case{{0, 0.2f, 0.4f}, 2}, Case{{1.6f, -0.2f, 0.4f}, 3}}) {
    Vec2 p = project(c.world);
    std::optional<std::vector<float>> pixels = pick(static_cast<int>(p.x), static_cast<int>(p.y), id++);
    ASSERT_TRUE(pixels.has_value());
    ASSERT_EQ(pixels->size(), 4u);
    EXPECT_EQ((*pixels)[0], c.token);
    EXPECT_GT((*pixels)[1], 0.0f);
    EXPECT_LT((*pixels)[1], 1.0f);
    // The front faces look along +z: the encoded normal is (0, 0, 1) → (0.5, 0.5).
    EXPECT_NEAR((*pixels)[2], 0.5f, 0.02f);
    EXPECT_NEAR((*pixels)[3], 0.5f, 0.02f);
  }
  std::optional<std::vector<float>> background = pick(4, 4, id++);
  ASSERT_TRUE(background.has_value());
  EXPECT_EQ((*background)[0], 0.0f);
  EXPECT_EQ((*background)[1], 1.0f) << "the cleared depth";

  // An excluded item is not drawn, so what lies behind it is picked (here: nothing).
  Vec2 centre = project({0, 0, 0.4f});
  std::optional<std::vector<float>> excluded = pick(static_cast<int>(centre.x), static_cast<int>(centre.y), id++, {22});
  ASSERT_TRUE(excluded.has_value());
  EXPECT_EQ((*excluded)[0], 0.0f);
}

TEST_F(EditorPasses, PickRectangleIsClippedToTheTarget) {
  FramePickRequest request;
  request.request_id = 7;
  request.camera = stages_.scene.camera;
  request.target_width = kWidth;
  request.target_height = kHeight;
  request.rectangle = true;
  request.x = -5;
  request.y = kHeight - 4;
  request.width = 20;
  request.height = 10;
  request.item_tokens = {1, 2, 3};
  stages_.scene.pick = request;
  render(1);
  std::vector<GpuPickReadback> results;
  poll_sokol_gpu_pick_readbacks(results);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].ok);
  EXPECT_EQ(results[0].width, 15) << "from x 0 to the rectangle's right edge at 15";
  EXPECT_EQ(results[0].height, 4) << "down to the target's bottom";
  EXPECT_EQ(results[0].pixels.size(), 15u * 4u * 4u);
}

TEST_F(EditorPasses, SelectionOutlineRingsExactlyTheSelectedItem) {
  std::vector<uint8_t> plain = render();
  stages_.scene.selected_ids = {22};
  std::vector<uint8_t> outlined = render();

  auto difference = [&](int x, int y) {
    size_t i = (static_cast<size_t>(y) * kWidth + static_cast<size_t>(x)) * 4;
    return std::abs(int(outlined[i]) - int(plain[i])) + std::abs(int(outlined[i + 1]) - int(plain[i + 1])) +
           std::abs(int(outlined[i + 2]) - int(plain[i + 2]));
  };
  // The selected box's screen rectangle (its front face; the camera looks straight at it).
  Vec2 top_left = project({-0.4f, 0.4f, 0.4f}), bottom_right = project({0.4f, -0.4f, 0.4f});
  const int x0 = static_cast<int>(std::round(top_left.x)), y0 = static_cast<int>(std::round(top_left.y));
  const int x1 = static_cast<int>(std::round(bottom_right.x)), y1 = static_cast<int>(std::round(bottom_right.y));
  const int cy = (y0 + y1) / 2, cx = (x0 + x1) / 2;
  // Just outside each side the outline appears, light blue.
  for (auto [x, y] : {std::pair{x0 - 2, cy}, {x1 + 1, cy}, {cx, y0 - 2}, {cx, y1 + 1}}) {
    EXPECT_GT(difference(x, y), 120) << "outline at " << x << "," << y;
    size_t i = (static_cast<size_t>(y) * kWidth + static_cast<size_t>(x)) * 4;
    EXPECT_GT(outlined[i + 2], outlined[i]) << "blue over red at " << x << "," << y;
  }
  // Inside the selected box nothing changes, and nothing changes around the other boxes.
  EXPECT_LT(difference(cx, cy), 3);
  for (Vec3 other : {Vec3{-1.6f, 0, 0.4f}, Vec3{1.6f, 0, 0.4f}}) {
    Vec2 c = project(other);
    for (int dx = -14; dx <= 14; dx += 2) {
      EXPECT_LT(difference(static_cast<int>(c.x) + dx, static_cast<int>(c.y)), 3) << other.x << " dx " << dx;
    }
  }
  // Far from every box nothing changes either.
  EXPECT_LT(difference(cx, 8), 3);
}

TEST_F(EditorPasses, UiTextIsDrawnInsideItsRectangle) {
  stages_.scene.items.clear();
  stages_.scene.editor.tool_mode = false;
  UiScreenRenderItem text;
  text.kind = 2;
  text.id = 5;
  text.x = 20;
  text.y = 70;
  text.width = 120;
  text.height = 30;
  text.clip_x = 0;
  text.clip_y = 0;
  text.clip_width = kWidth;
  text.clip_height = kHeight;
  text.text = "HELLO";
  text.font_size = 24;
  text.color = {1, 1, 1, 1};
  stages_.scene.ui_items = {text};
  std::vector<uint8_t> pixels = render();
  ASSERT_EQ(font_text().batches.size(), 1u) << "the built-in font laid the text out";
  int inside = 0, outside = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      if (brightness(pixels, x, y, 0) < 128) continue;
      const bool in_rect = x >= 20 && x < 140 && y >= 70 && y < 100;
      (in_rect ? inside : outside)++;
    }
  }
  EXPECT_GT(inside, 60) << "the letters cover part of the rectangle";
  EXPECT_EQ(outside, 0) << "and nothing outside it";
  // Left aligned: the first letter starts near the rectangle's left edge.
  int leftmost = kWidth;
  for (int y = 70; y < 100; ++y)
    for (int x = 0; x < kWidth; ++x)
      if (brightness(pixels, x, y, 0) >= 128) leftmost = std::min(leftmost, x);
  EXPECT_GE(leftmost, 20);
  EXPECT_LT(leftmost, 28);

  // Centred, the same text moves right.
  stages_.scene.ui_items[0].horizontal_alignment = 1;
  pixels = render();
  int centred_left = kWidth;
  for (int y = 70; y < 100; ++y)
    for (int x = 0; x < kWidth; ++x)
      if (brightness(pixels, x, y, 0) >= 128) centred_left = std::min(centred_left, x);
  EXPECT_GT(centred_left, leftmost + 10);
}

}  // namespace
}  // namespace nalvo::render::testing
