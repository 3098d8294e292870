#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "nalvo/cooked/physics_mesh_artifact.h"
#include "physics_fixture.h"

namespace nalvo {
namespace {

using test::BodyDesc;
using test::PhysicsScene;

// A flat square floor at height 0 made of cells x cells quads, two triangles each, facing
// up. Every edge between triangles is internal: a body moving over it must not catch on it.
Bytes grid_floor_artifact(StableAssetId asset, int cells, float half_size) {
  std::vector<std::array<float, 3>> vertices;
  for (int z = 0; z <= cells; ++z) {
    for (int x = 0; x <= cells; ++x) {
      vertices.push_back({-half_size + 2 * half_size * static_cast<float>(x) / static_cast<float>(cells), 0.0f,
                          -half_size + 2 * half_size * static_cast<float>(z) / static_cast<float>(cells)});
    }
  }
  std::vector<std::uint32_t> indices;
  const auto row = static_cast<std::uint32_t>(cells + 1);
  for (int z = 0; z < cells; ++z) {
    for (int x = 0; x < cells; ++x) {
      const auto i = static_cast<std::uint32_t>(z) * row + static_cast<std::uint32_t>(x);
      indices.insert(indices.end(), {i, i + row, i + 1, i + 1, i + row, i + row + 1});
    }
  }
  PhysicsMeshArtifactMetadata metadata;
  metadata.backend_version = "test";
  metadata.vertex_count = static_cast<std::uint32_t>(vertices.size());
  metadata.triangle_count = static_cast<std::uint32_t>(indices.size() / 3);
  return encode_physics_mesh_artifact(asset, 1, metadata, vertices, indices);
}

struct MeshFloorScene : PhysicsScene {
  explicit MeshFloorScene(float friction = 0.5f) {
    const StableAssetId asset = make_stable_asset_id("floor-mesh");
    const auto floor = add("floor", BodyDesc{.body_type = 0, .friction = friction});
    attach<MeshCollider>(floor, MeshCollider{asset, ""});
    std::string error;
    // 64 x 64 cells: 8,192 triangles over 40 m, so a cell is 0.625 m wide.
    const bool installed = physics.set_mesh_collider_artifact(registry, asset, 1, grid_floor_artifact(asset, 64, 20),
                                                              &error);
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

}  // namespace
}  // namespace nalvo
