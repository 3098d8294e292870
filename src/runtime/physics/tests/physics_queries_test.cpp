// Ray casts, box sweeps, ground tests, body states and static mesh colliders.

#include <gtest/gtest.h>

#include "nalvo/cooked/physics_mesh_artifact.h"
#include "physics_fixture.h"

namespace nalvo::test {
namespace {

TEST(PhysicsQueries, RaycastFindsTheClosestBodyAndSkipsTheIgnoredOne) {
  PhysicsScene scene;
  const auto floor = scene.add_floor();
  const auto crate = scene.add("crate", BodyDesc{.position = {0, 0.5f, 0}, .body_type = 0});
  PhysicsRaycastHit hit;
  ASSERT_TRUE(scene.physics.raycast(scene.registry, {0, 5, 0}, {0, -2, 0}, 10, std::nullopt, hit));
  EXPECT_EQ(hit.entity, crate);
  EXPECT_NEAR(hit.distance, 4.0f, 1e-3);
  EXPECT_NEAR(hit.position[1], 1.0f, 1e-3);
  EXPECT_NEAR(hit.normal[1], 1.0f, 1e-3);

  ASSERT_TRUE(scene.physics.raycast(scene.registry, {0, 5, 0}, {0, -1, 0}, 10, crate, hit));
  EXPECT_EQ(hit.entity, floor);
  EXPECT_NEAR(hit.distance, 5.0f, 1e-3);
}

TEST(PhysicsQueries, DegenerateRaysAndSweepsHitNothing) {
  PhysicsScene scene;
  scene.add_floor();
  PhysicsRaycastHit hit;
  hit.distance = 42;
  EXPECT_FALSE(scene.physics.raycast(scene.registry, {0, 1, 0}, {0, 0, 0}, 10, std::nullopt, hit));
  EXPECT_FALSE(scene.physics.raycast(scene.registry, {0, 1, 0}, {0, -1, 0}, 0, std::nullopt, hit));
  EXPECT_FALSE(scene.physics.sweep_box(scene.registry, {0, 1, 0}, {0.5f, 0.5f, 0.5f}, {1, 0, 0, 0}, {0, 0, 0},
                                       std::nullopt, hit));
  EXPECT_EQ(hit.distance, 42);  // untouched on failure
}

TEST(PhysicsQueries, BoxSweepStopsAtTheFirstSurface) {
  PhysicsScene scene;
  const auto floor = scene.add_floor();
  PhysicsRaycastHit hit;
  ASSERT_TRUE(scene.physics.sweep_box(scene.registry, {0, 3, 0}, {0.5f, 0.5f, 0.5f}, {1, 0, 0, 0}, {0, -10, 0},
                                      std::nullopt, hit));
  EXPECT_EQ(hit.entity, floor);
  EXPECT_NEAR(hit.distance, 2.5f, 0.02f);
  EXPECT_NEAR(hit.normal[1], 1.0f, 1e-3);
  EXPECT_NEAR(hit.position[1], 0.0f, 0.02f);
  // Zero half extents sweep a box of half extent 0.001.
  ASSERT_TRUE(scene.physics.sweep_box(scene.registry, {0, 3, 0}, {0, 0, 0}, {1, 0, 0, 0}, {0, -10, 0}, std::nullopt, hit));
  EXPECT_NEAR(hit.distance, 3.0f, 0.02f);
}

// A sweep reports the nearest body in its path; characters are no bodies of the world and an
// ignored entity's body is left out, so both let the sweep reach the floor behind them.
TEST(PhysicsQueries, BoxSweepHitsTheClosestBodyAndSeesThroughCharactersAndTheIgnoredOne) {
  PhysicsScene scene;
  const auto floor = scene.add_floor();
  const auto crate = scene.add("crate", BodyDesc{.position = {0, 0.5f, 0}, .body_type = 0});
  const auto hero = scene.add_character("hero", {3, 0.9f, 0});
  const std::array<float, 3> half{0.25f, 0.25f, 0.25f};
  const struct {
    const char* what;
    std::array<float, 3> centre;
    std::optional<StableEntityId> ignore;
    StableEntityId entity;
    float distance;
  } cases[] = {
      {"crate above the floor", {0, 5, 0}, std::nullopt, crate, 3.75f},
      {"ignored crate", {0, 5, 0}, crate, floor, 4.75f},
      {"through the character", {3, 5, 0}, std::nullopt, floor, 4.75f},
  };
  for (const auto& c : cases) {
    PhysicsRaycastHit hit;
    ASSERT_TRUE(scene.physics.sweep_box(scene.registry, c.centre, half, {1, 0, 0, 0}, {0, -10, 0}, c.ignore, hit)) << c.what;
    EXPECT_EQ(hit.entity, c.entity) << c.what;
    EXPECT_NE(hit.entity, hero) << c.what;
    EXPECT_NEAR(hit.distance, c.distance, 0.02f) << c.what;
    EXPECT_NEAR(hit.normal[1], 1.0f, 1e-3) << c.what;
  }
  EXPECT_TRUE(scene.physics.has_body(hero));  // the character was there to be passed through
}

TEST(PhysicsQueries, GroundTestSeesOnlyStaticGround) {
  PhysicsScene scene;
  scene.add_floor();
  const auto bottom = scene.add("bottom", BodyDesc{.position = {0, 0.5f, 0}, .mass = 5});
  const auto top = scene.add("top", BodyDesc{.position = {0, 1.5f, 0}, .dimensions = {0.5f, 1, 0.5f}});
  const auto lift = scene.add("lift", BodyDesc{.position = {5, 0.5f, 0}, .body_type = 2});
  scene.step(60);
  EXPECT_TRUE(scene.physics.is_on_ground(scene.registry, bottom, 0));
  EXPECT_FALSE(scene.physics.is_on_ground(scene.registry, top, 0));  // resting on a dynamic box
  EXPECT_FALSE(scene.physics.is_on_ground(scene.registry, lift, 2));
  EXPECT_FALSE(scene.physics.is_on_ground(scene.registry, make_stable_entity_id("nobody"), 2));

  // A body hovering 0.3 above the floor is grounded only for a probe that reaches it.
  const auto hover = scene.add("hover", BodyDesc{.position = {-5, 0.8f, 0}, .gravity_factor = 0});
  scene.physics.prepare(scene.registry);
  EXPECT_FALSE(scene.physics.is_on_ground(scene.registry, hover, 0));
  EXPECT_TRUE(scene.physics.is_on_ground(scene.registry, hover, 0.4f));
}

TEST(PhysicsQueries, CaptureIsSortedAndRestoreRewindsPoses) {
  PhysicsScene scene;
  scene.add_floor();
  const auto hero = scene.add_character("hero", {3, 0.9f, 0});
  const auto box = scene.add("box", BodyDesc{.position = {0, 3, 0}});
  scene.step(5);
  const auto before = scene.physics.capture_body_states(scene.registry);
  ASSERT_EQ(before.size(), 3u);
  for (std::size_t i = 1; i < before.size(); ++i) EXPECT_LT(before[i - 1].entity.value, before[i].entity.value);
  for (const auto& state : before) {
    if (state.entity == hero) {
      EXPECT_TRUE(state.active);
      EXPECT_EQ(state.angular_velocity, (std::array<float, 3>{0, 0, 0}));
    }
  }
  scene.step(30);
  scene.physics.restore_body_states(scene.registry, before);
  EXPECT_EQ(scene.physics.capture_body_states(scene.registry), before);
  for (const auto& state : before) {
    if (state.entity == box) {
      EXPECT_EQ(scene.position(box), state.transform.translation);
    }
  }
  // Restoring an entity without a body changes nothing.
  PhysicsBodyState stranger;
  stranger.entity = make_stable_entity_id("stranger");
  scene.physics.restore_body_states(scene.registry, {stranger});
}

TEST(PhysicsQueries, SameSceneAndInputsGiveBitIdenticalStates) {
  auto run = [] {
    PhysicsScene scene;
    scene.add_floor();
    for (int i = 0; i < 8; ++i) {
      scene.add("box-" + std::to_string(i),
                BodyDesc{.position = {0.1f * float(i % 3), 0.6f + 1.05f * float(i), 0.05f * float(i)}, .restitution = 0.2f});
    }
    const auto hero = scene.add_character("hero", {-3, 0.9f, 0});
    auto& control = scene.control(hero);
    control.controlled_axes = {true, false, false};
    control.linear_velocity = {1.5f, 0, 0};
    scene.step(600);
    return scene.physics.capture_body_states(scene.registry);
  };
  const auto first = run();
  const auto second = run();
  ASSERT_EQ(first.size(), 10u);
  EXPECT_EQ(first, second);
}

Bytes quad_artifact(std::uint64_t hash, float half = 10) {
  const std::vector<std::array<float, 3>> vertices{{-half, 0, -half}, {half, 0, -half}, {half, 0, half}, {-half, 0, half}};
  const std::vector<std::uint32_t> indices{0, 2, 1, 0, 3, 2};
  PhysicsMeshArtifactMetadata metadata;
  metadata.backend_version = "test";
  metadata.vertex_count = 4;
  metadata.triangle_count = 2;
  return encode_physics_mesh_artifact(make_stable_asset_id("ground"), hash, metadata, vertices, indices);
}

TEST(PhysicsQueries, MeshCollidersWaitForTheirArtifact) {
  PhysicsScene scene;
  const StableAssetId asset = make_stable_asset_id("ground");
  const auto ground = scene.add("ground", BodyDesc{.position = {0, 0, 0}, .body_type = 0});
  scene.attach<MeshCollider>(ground, MeshCollider{asset, ""});
  const auto dynamic_mesh = scene.add("dynamic-mesh", BodyDesc{.position = {0, 5, 0}});
  scene.attach<MeshCollider>(dynamic_mesh, MeshCollider{asset, ""});
  scene.physics.prepare(scene.registry);
  EXPECT_FALSE(scene.physics.has_body(ground));

  std::string error;
  ASSERT_TRUE(scene.physics.set_mesh_collider_artifact(scene.registry, asset, 77, quad_artifact(77), &error)) << error;
  EXPECT_TRUE(scene.physics.has_body(ground));
  EXPECT_FALSE(scene.physics.has_body(dynamic_mesh));  // meshes are never dynamic
  EXPECT_TRUE(scene.physics.has_mesh_collider_artifact(asset, 77));
  EXPECT_TRUE(scene.physics.has_mesh_collider_artifact(asset, 0));
  EXPECT_FALSE(scene.physics.has_mesh_collider_artifact(asset, 78));

  const auto ball = scene.add("ball", BodyDesc{.position = {1, 2, 1}, .collider = 2});
  scene.step(90);
  EXPECT_NEAR(scene.position(ball)[1], 0.5f, 0.05f);

  // The installed hash is not decoded again, so even broken bytes succeed.
  const Bytes junk{1, 2, 3};
  EXPECT_TRUE(scene.physics.set_mesh_collider_artifact(scene.registry, asset, 77, junk, &error));
  // With hash 0 the bytes are always decoded; a failure keeps the installed mesh.
  EXPECT_FALSE(scene.physics.set_mesh_collider_artifact(scene.registry, asset, 0, junk, &error));
  EXPECT_EQ(error, "cooked binary read exceeded buffer");
  EXPECT_FALSE(scene.physics.set_mesh_collider_artifact(scene.registry, asset, 99, quad_artifact(98), &error));
  EXPECT_EQ(error, "physics mesh artifact source content hash does not match");
  EXPECT_TRUE(scene.physics.has_mesh_collider_artifact(asset, 77));

  scene.physics.reset();
  EXPECT_FALSE(scene.physics.has_body(ground));
  EXPECT_TRUE(scene.physics.has_mesh_collider_artifact(asset, 77));
  scene.physics.retain_mesh_collider_artifacts_if([](StableAssetId, std::uint64_t hash) { return hash != 77; });
  EXPECT_FALSE(scene.physics.has_mesh_collider_artifact(asset, 0));
}

}  // namespace
}  // namespace nalvo::test
