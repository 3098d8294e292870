#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "nalvo/cooked/physics_mesh_artifact.h"
#include "physics_fixture.h"

namespace nalvo {
namespace {

using test::BodyDesc;
using test::grid_floor_artifact;
using test::PhysicsScene;

struct MeshFloorScene : PhysicsScene {
  explicit MeshFloorScene(float friction = 0.5f, std::array<float, 4> rotation = {1, 0, 0, 0}, bool slivers = false) {
    const StableAssetId asset = make_stable_asset_id("floor-mesh");
    const auto floor = add("floor", BodyDesc{.body_type = 0, .friction = friction, .rotation = rotation});
    attach<MeshCollider>(floor, MeshCollider{asset, ""});
    std::string error;
    // 64 x 64 cells: 8,192 triangles over 40 m, so a cell is 0.625 m wide.
    const bool installed = physics.set_mesh_collider_artifact(
        registry, asset, 1, grid_floor_artifact(asset, 64, 20, slivers), &error);
    EXPECT_TRUE(installed) << error;
  }

  // How far the body's up axis has tipped away from the world's up, as the cosine.
  float uprightness(StableEntityId id) {
    const auto& q = get<RuntimeTransform>(id)->rotation;  // w, x, y, z
    return 1.0f - 2.0f * (q[1] * q[1] + q[3] * q[3]);
  }
};

// Boxes pushed across the floor at various speeds and headings cross hundreds of internal
// edges; each must slide along the surface without being thrown up or tipped over.
TEST(PhysicsMeshColliders, BoxSlidesAcrossInternalEdgesWithoutJumpingOrTurningOver) {
  const struct {
    const char* name;
    std::array<float, 3> impulse;  // per unit mass
    std::array<float, 3> dimensions;
  } cases[] = {
      {"along the cell edges", {8, 0, 0}, {1, 1, 1}},
      {"across the diagonal edges", {6, 0, 6}, {1, 1, 1}},
      {"along the diagonal edges", {-6, 0, 6}, {1, 1, 1}},
      {"flat slab", {10, 0, 3}, {1.2f, 0.3f, 0.8f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MeshFloorScene scene(0.1f);
    const float rest_y = c.dimensions[1] / 2;
    const auto box = scene.add("box", BodyDesc{.position = {-4, rest_y, -4}, .dimensions = c.dimensions, .mass = 2});
    scene.step(30);  // settle
    auto& control = scene.control(box);
    control.linear_impulse = {c.impulse[0] * 2, 0, c.impulse[2] * 2};
    control.has_linear_impulse = true;

    float highest = 0;
    float fastest_rise = 0;
    float least_upright = 1;
    float travelled = 0;
    const auto start = scene.position(box);
    for (int i = 0; i < 240; ++i) {
      scene.step();
      const auto p = scene.position(box);
      highest = std::max(highest, p[1]);
      fastest_rise = std::max(fastest_rise, (*scene.physics.linear_velocity(scene.registry, box))[1]);
      least_upright = std::min(least_upright, scene.uprightness(box));
      travelled = std::hypot(p[0] - start[0], p[2] - start[2]);
    }
    EXPECT_GT(travelled, 4.0f);  // it really slid over many cells
    EXPECT_LT(highest, rest_y + 0.05f);
    EXPECT_LT(fastest_rise, 0.3f);
    EXPECT_GT(least_upright, 0.99f);
  }
}

// Bodies resting on the mesh settle and go to sleep, as they do on a primitive floor: crates
// over the seams between cells, one turned across them, a slab, and a ball that touches the
// floor 9 cm from a diagonal seam (its edge contact must not set it rolling).
TEST(PhysicsMeshColliders, BodiesRestingOnAMeshFloorFallAsleep) {
  MeshFloorScene scene;
  const float turned = std::sin(0.25f);  // half of a 0.5 rad turn about the vertical
  const BodyDesc resting[] = {
      {.position = {0.1f, 0.5f, 0.2f}},
      {.position = {3.3f, 0.5f, -2.1f}},
      {.position = {-5.0f, 0.5f, 5.0f}},
      {.position = {7.8f, 0.5f, 1.9f}},
      {.position = {-8.2f, 0.5f, -3.3f}, .rotation = {std::cos(0.25f), 0, turned, 0}},
      {.position = {6.0f, 0.15f, -7.0f}, .dimensions = {2.0f, 0.3f, 1.3f}},
      {.position = {-2, 0.6f, -6}, .collider = 2},
  };
  std::vector<StableEntityId> bodies;
  for (std::size_t i = 0; i < std::size(resting); ++i) {
    bodies.push_back(scene.add("resting-" + std::to_string(i), resting[i]));
  }
  scene.step(3 * 60);
  std::size_t checked = 0;
  for (const PhysicsBodyState& state : scene.physics.capture_body_states(scene.registry)) {
    const auto at = std::find(bodies.begin(), bodies.end(), state.entity);
    if (at == bodies.end()) continue;
    ++checked;
    EXPECT_FALSE(state.active) << "body " << (at - bodies.begin()) << " still moves";
    EXPECT_LT(std::hypot(state.linear_velocity[0], state.linear_velocity[2]), 1e-3f);
  }
  EXPECT_EQ(checked, bodies.size());
}

// How far a body turned from one orientation to another, in degrees.
float turned_degrees(const std::array<float, 4>& from, const std::array<float, 4>& to) {
  const float dot = std::fabs(from[0] * to[0] + from[1] * to[1] + from[2] * to[2] + from[3] * to[3]);
  return 2.0f * std::acos(std::min(1.0f, dot)) * 180.0f / 3.14159265f;
}

// Boxes dropped flat onto the mesh land flat and stay where they fell, as they do on a box
// floor: the face that meets the floor touches it as a whole patch from the first contact,
// not at one corner that tips the box over and turns it. The cases put the box inside a
// cell, over the corner where four triangles meet, turned across the seams, and a slab and a
// small box over several seams.
TEST(PhysicsMeshColliders, BoxesDroppedFlatLandFlatWhereTheyFall) {
  const struct {
    const char* name;
    std::array<float, 3> position;
    float yaw;
    std::array<float, 3> dimensions;
  } cases[] = {
      {"inside a cell", {0.3f, 1.5f, 0.3f}, 0, {1, 1, 1}},
      {"over a corner of four triangles", {0, 1.5f, 0}, 0, {1, 1, 1}},
      {"turned across the seams", {2.1f, 1.5f, -1.3f}, 0.5f, {1, 1, 1}},
      {"slab", {-3.1f, 1.2f, 2.3f}, 0.2f, {2.0f, 0.3f, 1.3f}},
      {"small box", {-1.1f, 1.2f, 4.3f}, 0.7f, {0.3f, 0.3f, 0.3f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MeshFloorScene scene;
    const std::array<float, 4> start{std::cos(c.yaw / 2), 0, std::sin(c.yaw / 2), 0};
    const auto box = scene.add("box", BodyDesc{.position = c.position, .dimensions = c.dimensions, .rotation = start});
    float most_turned = 0;
    for (int i = 0; i < 2 * 60; ++i) {
      scene.step();
      most_turned = std::max(most_turned, turned_degrees(start, scene.get<RuntimeTransform>(box)->rotation));
    }
    const auto p = scene.position(box);
    EXPECT_LT(most_turned, 0.75f);
    EXPECT_LT(std::hypot(p[0] - c.position[0], p[2] - c.position[2]), 0.01f);
    EXPECT_NEAR(p[1], c.dimensions[1] / 2, 0.01f);
  }
}

// The same on a mesh floor tilted by 12 degrees: its triangles reach the box through the
// floor's pose. A box dropped level with the slope lands on it, lies flat against it and,
// with grip enough to hold it, stays there and falls asleep.
TEST(PhysicsMeshColliders, BoxOnATiltedMeshFloorLandsFlatAndStays) {
  const float tilt = 12.0f * 3.14159265f / 180.0f;
  const std::array<float, 4> slope{std::cos(tilt / 2), 0, 0, std::sin(tilt / 2)};  // about z: the floor rises along -x
  MeshFloorScene scene(0.9f, slope);
  const float along = 2.3f;  // distance along the slope from the floor's centre
  const std::array<float, 3> on_slope{along * std::cos(tilt), along * std::sin(tilt), 0.4f};
  const std::array<float, 3> normal{-std::sin(tilt), std::cos(tilt), 0};
  const float above = 0.6f;  // dropped from 10 cm above the slope
  const std::array<float, 3> start{on_slope[0] + normal[0] * above, on_slope[1] + normal[1] * above, on_slope[2]};
  const auto box = scene.add("box", BodyDesc{.position = start, .rotation = slope});
  float most_turned = 0;
  std::array<float, 3> settled{};
  for (int i = 0; i < 3 * 60; ++i) {
    scene.step();
    most_turned = std::max(most_turned, turned_degrees(slope, scene.get<RuntimeTransform>(box)->rotation));
    if (i == 60) settled = scene.position(box);
  }
  const auto p = scene.position(box);
  // Once it has come to rest it does not creep down the slope.
  EXPECT_LT(std::hypot(p[0] - settled[0], p[1] - settled[1], p[2] - settled[2]), 0.001f);
  const std::array<float, 3> offset{p[0] - on_slope[0], p[1] - on_slope[1], p[2] - on_slope[2]};
  const float height = offset[0] * normal[0] + offset[1] * normal[1];
  const float slid = std::hypot(offset[0] - height * normal[0], offset[1] - height * normal[1], offset[2]);
  EXPECT_LT(most_turned, 0.75f);
  EXPECT_NEAR(height, 0.5f, 0.01f);
  EXPECT_LT(slid, 0.05f);  // its landing speed along the slope carries it a little way
  bool found = false;
  for (const PhysicsBodyState& state : scene.physics.capture_body_states(scene.registry)) {
    if (state.entity != box) continue;
    found = true;
    EXPECT_FALSE(state.active);
  }
  EXPECT_TRUE(found);
}

// Triangles without area give a box nothing to meet; the real triangles around them still
// hold it up.
TEST(PhysicsMeshColliders, TrianglesWithoutAreaLeaveTheFloorSolid) {
  MeshFloorScene scene(0.5f, {1, 0, 0, 0}, true);
  const auto box = scene.add("box", BodyDesc{.position = {0.2f, 1.5f, 0.1f}});
  scene.step(2 * 60);
  const auto p = scene.position(box);
  EXPECT_NEAR(p[1], 0.5f, 0.01f);
  EXPECT_LT(std::hypot(p[0] - 0.2f, p[2] - 0.1f), 0.01f);
}

}  // namespace
}  // namespace nalvo
