/*
 * Checks the camera projection and the item geometry built on it against numbers that can be
 * worked out by hand. A camera at the origin looking down -z and a constant 200 by 100 viewport
 * serve the projection and rectangle tests. The tests go from single points through rotation and
 * item corners to screen rectangles, which combine the two. A projection or rectangle that does
 * not exist comes back as an empty optional, so each test asserts a value before reading it.
 */
#include "camera_view.h"

#include <gtest/gtest.h>

#include <cmath>

namespace nalvo::render {
namespace {

const ViewportSize kViewport{200, 100};

// Half of 90 degrees has tangent 1, so at depth d the view reaches d upwards and, with aspect 2,
// 2d sideways.
CameraView looking_down_negative_z() {
  CameraView v;
  v.eye = {0, 0, 0};
  v.target = {0, 0, -1};
  v.up = {0, 1, 0};
  v.fov_y_degrees = 90.0f;
  return v;
}

TEST(CameraView, ProjectsWithATopLeftOrigin) {
  CameraView v = looking_down_negative_z();
  auto centre = project_world_with_camera({0, 0, -5}, v, kViewport);
  ASSERT_TRUE(centre);
  EXPECT_FLOAT_EQ(centre->x, 100.0f);
  EXPECT_FLOAT_EQ(centre->y, 50.0f);
  // Up in the world is up on screen (smaller y); right is right.
  auto up_right = project_world_with_camera({1, 1, -2}, v, kViewport);
  ASSERT_TRUE(up_right);
  EXPECT_NEAR(up_right->x, (0.25f * 0.5f + 0.5f) * 200.0f, 1e-3f);  // ndc x = (1/2) / (aspect 2 * tan 1)
  EXPECT_NEAR(up_right->y, (0.5f - 0.25f) * 100.0f, 1e-3f);
  // Off-screen points are not clipped.
  EXPECT_TRUE(project_world_with_camera({100, 0, -1}, v, kViewport));
}

TEST(CameraView, NearLimitAndDegenerateViewports) {
  CameraView v = looking_down_negative_z();
  // The near limit itself is excluded: depth 0.01 gives no point, 0.0101 gives one.
  EXPECT_FALSE(project_world_with_camera({0, 0, -0.01f}, v, kViewport));
  EXPECT_TRUE(project_world_with_camera({0, 0, -0.0101f}, v, kViewport));
  EXPECT_FALSE(project_world_with_camera({0, 0, 1}, v, kViewport)) << "behind the camera";
  EXPECT_FALSE(project_world_with_camera({0, 0, -5}, v, {1, 100}));
  EXPECT_FALSE(project_world_with_camera({0, 0, -5}, v, {200, 1}));
  v.orthographic = true;
  v.ortho_half_height = 2.0f;
  // Orthographic size ignores depth: y 2 over half height 2 is ndc 1, the top edge, so pixel 0.
  auto p = project_world_with_camera({2, 2, -3}, v, kViewport);
  ASSERT_TRUE(p);
  EXPECT_NEAR(p->x, (0.25f + 0.5f) * 200.0f, 1e-3f);  // 2 / (aspect 2 * h 2) = 0.5
  EXPECT_NEAR(p->y, 0.0f, 1e-3f);
  EXPECT_FALSE(project_world_with_camera({0, 0, -0.005f}, v, kViewport)) << "near limit holds for orthographic";
}

TEST(CameraView, RotatesAndTransformsPoints) {
  const float h = std::sqrt(0.5f);
  Quat quarter_turn_about_y{h, 0, h, 0};
  Vec3 r = rotate_quat_normalized({1, 0, 0}, quarter_turn_about_y);
  EXPECT_NEAR(r.x, 0, 1e-6f);
  EXPECT_NEAR(r.z, -1, 1e-6f);
  // The quaternion has length 2. It is normalised first, so x turns into -z at length 1 and the
  // position then adds 10.
  Vec3 t = transform_point({1, 0, 0}, {10, 0, 0}, Quat{2 * h, 0, 2 * h, 0});  // unnormalised
  EXPECT_NEAR(t.x, 10, 1e-5f);
  EXPECT_NEAR(t.z, -1, 1e-5f);
  // A zero quaternion cannot be normalised and counts as no rotation: 1 + 1 = 2 and 3 + 1 = 4.
  Vec3 degenerate = transform_point({1, 2, 3}, {1, 1, 1}, Quat{0, 0, 0, 0});
  EXPECT_FLOAT_EQ(degenerate.x, 2);
  EXPECT_FLOAT_EQ(degenerate.z, 4);
}

TEST(CameraView, BoundsCornersUseMeshBoundsOrDimensions) {
  RenderItem mesh;
  mesh.is_mesh = true;
  mesh.geometry = std::make_shared<MeshGeometry>();
  mesh.bounds_center = {0, 1, 0};
  mesh.bounds_size = {2, 2, 2};
  mesh.dimensions = {1, 1, 1};
  mesh.scale = {2, 2, 2};
  mesh.position = {5, 0, 0};
  // Centre plus half size is (1, 2, 1), scaled by 2 is (2, 4, 2), then the position adds 5 to x.
  Vec3 c = item_bounds_corner_to_world(mesh, 1, 1, 1);
  EXPECT_FLOAT_EQ(c.x, 5 + 2);
  EXPECT_FLOAT_EQ(c.y, 4);
  RenderItem loading = mesh;
  loading.geometry = nullptr;
  loading.bounds_size = {0, 0, 0};
  loading.proxy_dimensions = {3, 3, 3};
  loading.scale = {-1, 1, 1};
  // Without geometry or bounds the proxy size counts, centred on the item: half of 3 is 1.5. The
  // mirrored x scale must not swap the corners, or x would be 3.5.
  Vec3 p = item_bounds_corner_to_world(loading, 1, -1, 1);
  EXPECT_FLOAT_EQ(p.x, 5 + 1.5f);
  EXPECT_FLOAT_EQ(p.y, -1.5f);
}

TEST(CameraView, ScreenRectsOfFarNearAndSurroundingItems) {
  CameraView v = looking_down_negative_z();
  RenderItem tiny;
  tiny.dimensions = {0.001f, 0.001f, 0.001f};
  tiny.position = {0, 0, -50};
  auto rect = item_screen_rect(tiny, v, kViewport);
  ASSERT_TRUE(rect);
  EXPECT_NEAR(rect->max_x - rect->min_x, 12.0f, 1e-3f) << "at least 12 pixels";
  EXPECT_NEAR(rect->max_y - rect->min_y, 12.0f, 1e-3f);

  RenderItem around;
  around.dimensions = {4, 4, 4};
  around.position = {0, 0, 0};
  rect = item_screen_rect(around, v, kViewport);
  ASSERT_TRUE(rect);
  EXPECT_FLOAT_EQ(rect->min_x, 0);
  EXPECT_FLOAT_EQ(rect->max_x, 200);
  EXPECT_FLOAT_EQ(rect->max_y, 100) << "the camera inside the item sees it everywhere";

  RenderItem behind;
  behind.position = {0, 0, 10};
  EXPECT_FALSE(item_screen_rect(behind, v, kViewport));

  // Half behind the camera: the projected corners widened by the fallback square.
  RenderItem straddling;
  straddling.dimensions = {1, 1, 3};
  straddling.position = {3, 0, -1};
  // At unit scale the far face, x 2.5 to 3.5 at depth 2.5, projects to pixels 150 to 170. That is
  // 20 wide, so a width of 28 needs the fallback square.
  auto partial = item_screen_rect(straddling, v, kViewport);
  ASSERT_TRUE(partial);
  EXPECT_GE(partial->max_x - partial->min_x, 28.0f);
}

}  // namespace
}  // namespace nalvo::render
