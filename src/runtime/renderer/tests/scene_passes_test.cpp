// The lit scene, the shadow map, ambient occlusion and bloom on Mesa's software rasteriser,
// checked by what a viewer would see: brightness where the light falls, darkness where the
// shadow and the occlusion should be, and a glow only around what is brighter than the bloom
// threshold.
#include <cstdint>
#include <optional>
#include <string>

#include "scene_fixture.h"
#include "shadow_map.h"

namespace nalvo::render::testing {
namespace {

class ScenePasses : public RenderedScene {
 protected:
  void SetUp() override {
    RenderedScene::SetUp();
    TestScene& scene = stages_.scene;
    scene.world.ambient_occlusion_enabled = false;
    scene.world.shadows_enabled = false;
    scene.camera.fov_y_degrees = 50;
    scene.camera.near = 0.1f;
    scene.camera.far = 100;
  }
};

TEST_F(ScenePasses, LitCubeFacesAreShadedInTheOrderTheLightGives) {
  TestScene& scene = stages_.scene;
  scene.camera.eye = {2.2f, 1.8f, 3.0f};
  scene.camera.target = {0, 0, 0};
  scene.items = {box_item(1, {0, 0, 0}, {1, 1, 1}, {0.5f, 0.5f, 0.5f, 1})};
  // Towards the light: mostly up, then towards +z, a little towards +x.
  scene.lights = {directional_light({0.3f, 1.0f, 0.6f}, 1.2f)};
  std::vector<uint8_t> pixels = render();
  const float top = brightness_at(pixels, {0, 0.5f, 0}, 2);
  const float front = brightness_at(pixels, {0, 0, 0.5f}, 2);
  const float side = brightness_at(pixels, {0.5f, 0, 0}, 2);
  EXPECT_GT(top, front + 8) << "top " << top << " front " << front;
  EXPECT_GT(front, side + 8) << "front " << front << " side " << side;
  EXPECT_GT(side, 10) << "a face turned from the light still gets ambient light";
  EXPECT_LT(brightness(pixels, 4, 4), 2) << "the background keeps the clear colour";

  // Turning the light to come from +x reverses the two side faces.
  scene.lights = {directional_light({1.0f, 0.3f, 0.2f}, 1.2f)};
  pixels = render();
  EXPECT_GT(brightness_at(pixels, {0.5f, 0, 0}, 2), brightness_at(pixels, {0, 0, 0.5f}, 2) + 8);
}

// Without the off-screen scene target (here its display pipeline is gone, as when it cannot
// be made) the scene goes straight into the framebuffer: still drawn and lit, with pipelines of
// the framebuffer's own format, and the scene target's are in place again after the pass.
TEST_F(ScenePasses, WithoutTheOffScreenTargetTheWorldIsDrawnIntoTheFramebuffer) {
  TestScene& scene = stages_.scene;
  scene.camera.eye = {2.2f, 1.8f, 3.0f};
  scene.camera.target = {0, 0, 0};
  scene.items = {box_item(1, {0, 0, 0}, {1, 1, 1}, {0.5f, 0.5f, 0.5f, 1})};
  scene.lights = {directional_light({0.3f, 1.0f, 0.6f}, 1.2f)};
  const std::vector<uint8_t> offscreen = render();
  RendererState& s = renderer_state();
  const sg_pipeline scene_target_lit = s.world_lit.dynamic;
  sg_destroy_pipeline(s.scene_display_pipeline);
  s.scene_display_pipeline = {};
  const std::vector<uint8_t> direct = render();
  EXPECT_GT(brightness_at(direct, {0, 0.5f, 0}, 2), 20) << "the lit box is there";
  EXPECT_GT(brightness_at(direct, {0, 0.5f, 0}, 2), brightness_at(direct, {0.5f, 0, 0}, 2) + 8)
      << "and lit as the light gives";
  EXPECT_LT(brightness(direct, 4, 4), 2) << "the background keeps the clear colour";
  EXPECT_EQ(s.world_lit.dynamic.id, scene_target_lit.id);
  EXPECT_FALSE(s.scene_pass_on_framebuffer);
  if (s.framebuffer_color_format != s.scene_color_format) {
    EXPECT_NE(s.framebuffer_scene_pipelines.opaque.dynamic.id, 0u) << "the framebuffer's own, kept for the next frame";
  }
  EXPECT_GT(brightness_at(offscreen, {0, 0.5f, 0}, 2), 20);
}

TEST_F(ScenePasses, ShadowFallsWhereTheLightSaysAndNowhereElse) {
  TestScene& scene = stages_.scene;
  scene.camera.eye = {0, 5, 7};
  scene.camera.target = {0, 0, 0};
  scene.items = {box_item(1, {0, -0.5f, 0}, {10, 1, 10}, {0.6f, 0.6f, 0.6f, 1}),
                 box_item(2, {0, 1.0f, 0}, {1, 1, 1}, {0.8f, 0.3f, 0.2f, 1})};
  // The light comes from +x and above: the cube's shadow lands on -x of the cube's foot.
  scene.lights = {directional_light({1.0f, 2.0f, 0.0f}, 2.0f)};
  const Vec3 in_shadow{-0.9f, 0, 0}, lit_right{2.0f, 0, 0}, lit_behind{-0.9f, 0, -2.2f};

  scene.world.shadows_enabled = true;
  std::vector<uint8_t> shadowed = render();
  scene.world.shadows_enabled = false;
  std::vector<uint8_t> unshadowed = render();

  // The shadow keeps the ambient light and 28 % of the direct light; after tone mapping that
  // is a fifth darker.
  const float shade = brightness_at(shadowed, in_shadow, 1);
  EXPECT_LT(shade, brightness_at(unshadowed, in_shadow, 1) - 30) << "the cube's shadow darkens the ground";
  EXPECT_LT(shade, brightness_at(shadowed, lit_right, 1) - 30);
  // Away from the shadow the ground is as bright with shadows as without them.
  for (Vec3 p : {lit_right, lit_behind}) {
    EXPECT_NEAR(brightness_at(shadowed, p, 1), brightness_at(unshadowed, p, 1), 3.0f) << p.x << "," << p.z;
  }
  // Moving the light to -x moves the shadow to the other side of the cube.
  scene.world.shadows_enabled = true;
  scene.lights = {directional_light({-1.0f, 2.0f, 0.0f}, 2.0f)};
  std::vector<uint8_t> moved = render();
  EXPECT_NEAR(brightness_at(moved, in_shadow, 1), brightness_at(unshadowed, in_shadow, 1), 3.0f);
  EXPECT_LT(brightness_at(moved, {0.9f, 0, 0}, 1), brightness_at(unshadowed, {0.9f, 0, 0}, 1) - 30);
}

// A script may make an item as large or as far away as a float allows. Out of the light's way
// (a slab 1e30 wide well under the ground, a box at 3e38) it changes nothing of the shadows of
// the sun or of a lamp: the cube's shadow still darkens the ground as much, the rest stays lit,
// and every cascade is finite.
TEST_F(ScenePasses, AnItemAsLargeOrFarAsAFloatAllowsLeavesTheShadowsAsTheyWere) {
  TestScene& scene = stages_.scene;
  scene.camera.eye = {0, 5, 7};
  scene.camera.target = {0, 0, 0};
  const std::vector<RenderItem> near_items = {box_item(1, {0, -0.5f, 0}, {10, 1, 10}, {0.6f, 0.6f, 0.6f, 1}),
                                              box_item(2, {0, 1.0f, 0}, {1, 1, 1}, {0.8f, 0.3f, 0.2f, 1})};
  LightItem lamp;
  lamp.kind = 0;
  lamp.position = {3, 6, 0};
  lamp.range = 30;
  lamp.intensity = 3;
  const struct {
    const char* name;
    LightItem light;
  } lights[] = {{"the sun", directional_light({1.0f, 2.0f, 0.0f}, 2.0f)}, {"a lamp", lamp}};
  const struct {
    const char* name;
    RenderItem item;
  } items[] = {
      {"a slab 1e30 wide under the ground", box_item(3, {0, -50, 0}, {1e30f, 1, 1e30f}, {0.6f, 0.6f, 0.6f, 1})},
      {"a box at 3e38", box_item(3, {3e38f, 3e38f, 0}, {1, 1, 1}, {0.6f, 0.6f, 0.6f, 1})},
  };
  const Vec3 in_shadow{-0.9f, 0, 0}, lit_right{2.0f, 0, 0};
  for (const auto& l : lights) {
    scene.lights = {l.light};
    scene.items = near_items;
    scene.world.shadows_enabled = false;
    const float unshadowed = brightness_at(render(), in_shadow, 1);
    scene.world.shadows_enabled = true;
    const std::vector<uint8_t> expected = render();
    ASSERT_LT(brightness_at(expected, in_shadow, 1), unshadowed - 10) << l.name << ": the cube's shadow is there";
    for (const auto& c : items) {
      SCOPED_TRACE(std::string(l.name) + ", " + c.name);
      scene.items = near_items;
      scene.items.push_back(c.item);
      const std::optional<ShadowFrame> frame =
          fit_shadow_frame(scene.items, scene.lights, scene.camera, static_cast<float>(kWidth) / kHeight, 1024);
      ASSERT_TRUE(frame);
      for (std::uint32_t i = 0; i < frame->cascade_count; ++i) {
        const ShadowCascade& k = frame->cascades[i];
        for (float v : {k.origin.x, k.origin.y, k.origin.z, k.depth, k.half_width, k.bias}) {
          EXPECT_TRUE(std::isfinite(v)) << "cascade " << i;
        }
      }
      const std::vector<uint8_t> pixels = render();
      for (Vec3 p : {in_shadow, lit_right}) {
        EXPECT_NEAR(brightness_at(pixels, p, 1), brightness_at(expected, p, 1), 3.0f) << p.x << "," << p.z;
      }
    }
  }
}

TEST_F(ScenePasses, AmbientOcclusionDarkensACornerButNotAnOpenPlane) {
  TestScene& scene = stages_.scene;
  scene.camera.eye = {-2.0f, 2.2f, 3.5f};
  scene.camera.target = {0.6f, 0.3f, 0};
  scene.items = {box_item(1, {0, -0.5f, 0}, {8, 1, 8}, {0.7f, 0.7f, 0.7f, 1}),
                 box_item(2, {1.25f, 1.0f, 0}, {0.5f, 2.0f, 6.0f}, {0.7f, 0.7f, 0.7f, 1})};
  scene.lights = {directional_light({-0.4f, 1.0f, 0.5f}, 0.8f)};
  scene.world.ambient_color = {0.5f, 0.5f, 0.5f};
  scene.world.ambient_occlusion_strength = 1.5f;
  const Vec3 corner{0.92f, 0.0f, 0.0f}, open{-1.8f, 0.0f, 0.6f};

  scene.world.ambient_occlusion_enabled = true;
  std::vector<uint8_t> with_ao = render();
  scene.world.ambient_occlusion_enabled = false;
  std::vector<uint8_t> without_ao = render();

  const float corner_ratio = brightness_at(with_ao, corner, 1) / brightness_at(without_ao, corner, 1);
  const float open_ratio = brightness_at(with_ao, open, 1) / brightness_at(without_ao, open, 1);
  EXPECT_LT(corner_ratio, 0.92f) << "the inside corner is occluded";
  EXPECT_GT(open_ratio, 0.97f) << "an open plane is not";
}

TEST_F(ScenePasses, BloomSpreadsOnlyAroundWhatIsBrighterThanItsThreshold) {
  TestScene& scene = stages_.scene;
  scene.camera.eye = {0, 0, 5};
  scene.camera.target = {0, 0, 0};
  auto glowing = [](uint64_t entity, float x, float emissive) {
    RenderItem item = box_item(entity, {x, 0, 0}, {0.35f, 0.35f, 0.35f}, {0, 0, 0, 1});
    item.material.surface_model = static_cast<uint32_t>(SurfaceModel::Unlit);
    item.material.emissive = {emissive, emissive, emissive};
    return item;
  };
  scene.items = {glowing(1, -1.2f, 6.0f), glowing(2, 1.2f, 0.6f)};
  std::vector<uint8_t> pixels = render();
  // Just outside each box's left edge, a few pixels away.
  auto halo = [&](float x) {
    Vec2 edge = project({x - 0.175f, 0, 0.175f});
    return brightness(pixels, static_cast<int>(edge.x) - 4, static_cast<int>(edge.y), 0);
  };
  const float background = brightness(pixels, 80, 10);
  EXPECT_GT(brightness_at(pixels, {1.2f, 0, 0.175f}), 60) << "the dim box itself is visible";
  EXPECT_GT(halo(-1.2f), background + 10) << "the bright box glows beyond its edge";
  EXPECT_LT(halo(1.2f), background + 2) << "the dim box is below the threshold and does not";
}

}  // namespace
}  // namespace nalvo::render::testing
