// The world's content: snapshot loading, live-edit patches and the bodies they rebuild,
// transient state, the asset table and static mesh colliders.

#include <gtest/gtest.h>

#include <cmath>

#include "nalvo/cooked/cooked_asset_payload.h"
#include "world_fixture.h"

namespace nalvo {
namespace {

using test::box_body_record;
using test::id_of;
using test::pose;
using test::put;
using test::record;
using test::render_shape_record;
using test::SceneBuilder;
using test::transform_record;

const StableAssetId rock = make_stable_asset_id("rock");

ComponentRecord mesh_asset_record(StableAssetId asset) {
  MeshAsset mesh;
  mesh.asset_id = asset;
  mesh.asset_path = "meshes/rock";
  return record("MeshAsset", encode_mesh_asset_payload(mesh));
}

ComponentRecord mesh_collider_record(StableAssetId asset) {
  return record("MeshCollider", encode_mesh_collider_payload(MeshCollider{asset, "colliders/rock"}));
}

// A floor, a falling box shaped by its render shape with a falling rider on it, and a
// plain entity; ticked until the bodies move.
struct FallingScene {
  RuntimeWorld world;

  explicit FallingScene(bool simulate = true) {
    world.set_simulation_enabled(simulate);
    world.load_snapshot(
        SceneBuilder()
            .revision(1)
            .entity("floor", std::nullopt, {transform_record(0, -0.5f, 0), box_body_record(0, {40, 1, 40})})
            .entity("box", std::nullopt,
                    {transform_record(0, 10, 0), render_shape_record(0, {1, 0, 0, 1}, {1, 1, 1}),
                     record("RigidBody", encode_rigid_body_payload(RigidBody{1, 0, 1, 0.5f, 0, 1, {0, 0, 0}})),
                     mesh_asset_record(rock)})
            .entity("rider", "box", {transform_record(0, 2, 0), box_body_record(1, {0.5f, 0.5f, 0.5f})})
            .entity("plain", std::nullopt, {transform_record(5, 0, 0), render_shape_record(0, {0, 1, 0, 1}, {1, 1, 1})})
            .asset(test::asset_blob("rock", AssetKind::Mesh, 5))
            .build());
    for (int i = 0; i < 20; ++i) world.tick(1.0f / 60.0f);
  }

  float speed(const std::string& name) {
    const auto v = world.physics_system().linear_velocity(world.registry(), id_of(name));
    return v ? std::sqrt((*v)[0] * (*v)[0] + (*v)[1] * (*v)[1] + (*v)[2] * (*v)[2]) : -1.0f;
  }
};

LiveEditPatch patch_from(std::uint64_t base) {
  LiveEditPatch patch;
  patch.base_revision = base;
  patch.revision = base + 1;
  return patch;
}

TEST(WorldContent, AFreshWorldTicksEmptyWithDefaults) {
  RuntimeWorld world;
  world.tick(1.0f / 60.0f);
  EXPECT_TRUE(world.registry().entity_ids().empty());
  EXPECT_EQ(world.world_settings(), default_world_settings());
  EXPECT_EQ(world.world_settings().ambient_occlusion_strength, 1.65f);
  EXPECT_TRUE(world.simulation_enabled());
  EXPECT_EQ(world.revision(), 0u);
  EXPECT_EQ(world.simulation_tick(), 1u);
}

TEST(WorldContent, ASnapshotReplacesTheWholeScene) {
  RuntimeWorld world;
  world.load_snapshot(SceneBuilder().entity("old", std::nullopt, {transform_record(1, 1, 1)}).build());
  world.registry().set_component(id_of("spawned"), transform_record(0, 0, 0));
  world.set_observation_mode(RuntimeObservationMode::Record);
  world.set_keyboard_axis(1, 0);
  for (int i = 0; i < 3; ++i) world.tick(1.0f / 60.0f);
  ASSERT_EQ(world.recorder().record_count(), 3u);

  CookedSceneSnapshot snapshot = SceneBuilder()
                                     .revision(42)
                                     .entity("parent", std::nullopt, {transform_record(10, 0, 0)})
                                     .entity("child", "parent", {transform_record(0, 1, 0)})
                                     .asset(test::asset_blob("twice", AssetKind::Texture, 1, Bytes{1}))
                                     .asset(test::asset_blob("twice", AssetKind::Texture, 2, Bytes{2, 2}))
                                     .build();
  snapshot.world_settings.background_color = {1, 0, 0};
  world.load_snapshot(snapshot);
  EXPECT_EQ(world.revision(), 42u);
  EXPECT_EQ(world.world_settings().background_color, (std::array<float, 3>{1, 0, 0}));
  EXPECT_EQ(world.asset(make_stable_asset_id("twice"))->content_hash, 2u) << "the later blob wins";
  EXPECT_EQ(world.registry().entity_ids().size(), 2u) << "old and spawned entities are gone";
  EXPECT_EQ(world.simulation_tick(), 0u);
  EXPECT_EQ(world.recorder().record_count(), 0u);
  EXPECT_EQ(world.input(), RuntimeInputFrame{});
  EXPECT_EQ(pose(world, id_of("child")).translation, (std::array<float, 3>{10, 1, 0})) << "shown in place at once";
}

TEST(WorldContent, APatchAgainstAnotherRevisionChangesNothing) {
  FallingScene scene;
  LiveEditPatch patch = patch_from(5);
  patch.has_world_settings = true;
  patch.world_settings.background_color = {1, 1, 1};
  patch.replace_assets.push_back(test::asset_blob("rock", AssetKind::Mesh, 99));
  patch.replace_components.push_back({id_of("box"), transform_record(3, 3, 3)});
  const Bytes before = test::state_bytes(scene.world);
  EXPECT_FALSE(scene.world.apply_patch(patch, true));
  EXPECT_EQ(test::state_bytes(scene.world), before);
  EXPECT_EQ(scene.world.world_settings(), default_world_settings());
  EXPECT_EQ(scene.world.asset(rock)->content_hash, 5u);
}

TEST(WorldContent, PatchesRebuildOnlyTheBodiesTheyAffect) {
  const auto component = [](const char* entity, ComponentRecord r) {
    LiveEditPatch patch = patch_from(1);
    patch.replace_components.push_back({id_of(entity), std::move(r)});
    return patch;
  };
  const auto preserving = [&](LiveEditPatch patch) {
    patch.preserve_simulation_state = true;
    return patch;
  };
  LiveEditPatch new_rock = patch_from(1);
  new_rock.replace_assets.push_back(test::asset_blob("rock", AssetKind::Mesh, 6));
  LiveEditPatch delete_shape = patch_from(1);
  delete_shape.delete_components.push_back({id_of("box"), make_component_type_id("RenderShape")});
  LiveEditPatch rename = component("box", record("Name", encode_name_payload(Name{"Crate"})));

  const struct {
    const char* label;
    LiveEditPatch patch;
    bool rebuild;
    bool box_rebuilt;
    bool rider_rebuilt;
  } cases[] = {
      {"recolouring the shape", component("box", render_shape_record(0, {0, 0, 1, 1}, {1, 1, 1})), true, false, false},
      {"resizing the shape", component("box", render_shape_record(0, {1, 0, 0, 1}, {2, 1, 1})), true, true, true},
      {"changing the shape kind", component("box", render_shape_record(1, {1, 0, 0, 1}, {1, 1, 1})), true, true, true},
      {"a new transform", component("box", transform_record(0, 10, 0)), true, true, true},
      {"a new transform, preserving the simulation", preserving(component("box", transform_record(0, 10, 0))), true, false, false},
      {"a new transform without rebuilding", component("box", transform_record(0, 10, 0)), false, false, false},
      {"a new version of its mesh asset", new_rock, true, true, true},
      {"its shape deleted", delete_shape, true, true, true},
      {"a new name", rename, true, false, false},
      {"the rider's transform only", component("rider", transform_record(0, 2, 0)), true, false, true},
  };
  for (const auto& c : cases) {
    FallingScene scene;
    ASSERT_GT(scene.speed("box"), 1.0f) << c.label;
    ASSERT_TRUE(scene.world.apply_patch(c.patch, c.rebuild)) << c.label;
    EXPECT_EQ(scene.speed("box") == 0.0f, c.box_rebuilt) << c.label;
    EXPECT_EQ(scene.speed("rider") == 0.0f, c.rider_rebuilt) << c.label;
    // A rebuilt body starts again from its authored pose; a kept one goes on falling from
    // where it was.
    scene.world.tick(1.0f / 60.0f);
    const float height = pose(scene.world, id_of("box")).translation[1];
    if (c.box_rebuilt) {
      EXPECT_GT(height, 9.9f) << c.label;
    } else {
      EXPECT_LT(height, 9.7f) << c.label;
    }
    EXPECT_EQ(scene.world.revision(), 2u) << c.label;
  }
}

TEST(WorldContent, OnlyAPatchToAStoppedWorldResetsTheWholeHierarchy) {
  for (const bool simulate : {true, false}) {
    RuntimeWorld world;
    world.set_simulation_enabled(simulate);
    world.load_snapshot(SceneBuilder()
                            .revision(1)
                            .entity("mover", std::nullopt, {transform_record(0, 0, 0)})
                            .entity("other", std::nullopt, {transform_record(5, 0, 0)})
                            .build());
    world.registry().try_get<RuntimeTransform>(id_of("other"))->translation = {7, 7, 7};
    LiveEditPatch patch = patch_from(1);
    patch.replace_components.push_back({id_of("mover"), transform_record(1, 2, 3)});
    ASSERT_TRUE(world.apply_patch(patch, true));
    EXPECT_EQ(pose(world, id_of("mover")).translation, (std::array<float, 3>{1, 2, 3}));
    const std::array<float, 3> expected = simulate ? std::array<float, 3>{7, 7, 7} : std::array<float, 3>{5, 0, 0};
    EXPECT_EQ(pose(world, id_of("other")).translation, expected) << (simulate ? "running" : "stopped");
  }
}

TEST(WorldContent, AShapePayloadThatDoesNotDecodeStopsThePatchBeforeAnyChange) {
  FallingScene scene;
  LiveEditPatch patch = patch_from(1);
  patch.replace_components.push_back({id_of("plain"), transform_record(9, 9, 9)});
  patch.replace_components.push_back({id_of("box"), record("RenderShape", Bytes{1, 2, 3})});
  const Bytes before = test::state_bytes(scene.world);
  EXPECT_THROW(scene.world.apply_patch(patch, true), std::runtime_error);
  EXPECT_EQ(scene.world.revision(), 1u);
  EXPECT_EQ(test::state_bytes(scene.world), before);
  // Without a body to work out, the same bad payload is only stored.
  patch.replace_components = {{id_of("plain"), record("RenderShape", Bytes{1, 2, 3})}};
  EXPECT_TRUE(scene.world.apply_patch(patch, true));
  EXPECT_FALSE(scene.world.registry().render_shape(id_of("plain")));
}

TEST(WorldContent, ClearingTransientStateDropsWhatTheSimulationAccumulated) {
  FallingScene scene;
  RuntimeWorld& world = scene.world;
  world.registry().set_component(id_of("plain"), record("KeyboardMove2D", encode_keyboard_move2d_payload({2, {0, 0}})));
  world.set_keyboard_axis(1, 0);
  world.tick(0.5f);
  put(world, id_of("plain"), AnimationPlayback{});
  put(world, id_of("plain"), RuntimeUvAnimation{});
  put(world, id_of("plain"), RuntimePhysicsControl{});
  put(world, id_of("plain"), RuntimeSpinMotion{{0, 1, 0}, 1});
  world.clear_transient_simulation_state();
  EXPECT_EQ(world.input(), RuntimeInputFrame{});
  EXPECT_EQ(world.simulation_time(), 0.0f);
  EXPECT_EQ(world.physics_accumulator(), 0.0f);
  EXPECT_FALSE(world.physics_system().has_body(id_of("box")));
  const ecs::Registry& r = world.registry().entt_registry();
  const ecs::Entity plain = *world.registry().entt_entity(id_of("plain"));
  EXPECT_FALSE((r.any_of<AnimationPlayback, RuntimeUvAnimation, RuntimePhysicsControl, RuntimeSpinMotion>(plain)));
  EXPECT_EQ(r.get<KeyboardMove2D>(plain).runtime_offset, (std::array<float, 2>{0, 0}));
}

TEST(WorldContent, AssetTableAccessors) {
  RuntimeWorld world;
  world.load_snapshot(SceneBuilder()
                          .asset(test::asset_blob("t1", AssetKind::Texture, 0, Bytes(10)))
                          .asset(test::asset_blob("t2", AssetKind::Texture, 7, Bytes(5)))
                          .asset(test::asset_blob("m", AssetKind::Mesh, 3, Bytes(100)))
                          .asset(test::asset_blob("s", AssetKind::Script, 0, Bytes(1)))
                          .asset(test::asset_blob("f", AssetKind::Font, 0, Bytes(2)))
                          .build());
  EXPECT_EQ(world.asset_ids(AssetKind::Texture).size(), 2u);
  EXPECT_EQ(world.asset_ids(AssetKind::Font).size(), 1u);
  EXPECT_EQ(world.asset_ids(AssetKind::Material).size(), 0u);
  EXPECT_EQ(world.retained_compressed_payload_bytes(AssetKind::Texture), 15u);
  EXPECT_EQ(world.asset(make_stable_asset_id("nope")), nullptr);

  const struct {
    const char* label;
    const char* asset;
    std::uint64_t hash, uncompressed, compressed;
    bool accepted;
    std::uint64_t stored_hash, stored_uncompressed;
  } cases[] = {
      {"a first hash", "t1", 9, 100, 0, true, 9, 100},
      {"the same hash, sizes only where given", "t2", 7, 0, 50, true, 7, 0},
      {"a conflicting hash", "t2", 8, 1, 1, false, 7, 0},
      {"a zero hash", "m", 0, 1, 1, false, 3, 0},
      {"a script asset", "s", 4, 1, 1, false, 0, 0},
      {"a downloaded font", "f", 6, 10, 0, true, 6, 10},
      {"an unknown asset", "nope", 4, 1, 1, false, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(world.set_asset_content_metadata(make_stable_asset_id(c.asset), c.hash, c.uncompressed, c.compressed),
              c.accepted)
        << c.label;
    if (const CookedAssetBlob* blob = world.asset(make_stable_asset_id(c.asset))) {
      EXPECT_EQ(blob->content_hash, c.stored_hash) << c.label;
      EXPECT_EQ(blob->uncompressed_size, c.stored_uncompressed) << c.label;
    }
  }
  EXPECT_EQ(world.asset(make_stable_asset_id("t2"))->compressed_size, 50u);

  world.clear_asset_payload(make_stable_asset_id("m"), 4);
  EXPECT_EQ(world.asset(make_stable_asset_id("m"))->compressed_payload.size(), 100u) << "another hash keeps it";
  world.clear_asset_payload(make_stable_asset_id("m"), 3);
  EXPECT_TRUE(world.asset(make_stable_asset_id("m"))->compressed_payload.empty());
  EXPECT_EQ(world.retained_compressed_payload_bytes(AssetKind::Mesh), 0u);
}

// A static ground made of a mesh collider, and a crate above it.
CookedSceneSnapshot mesh_ground_scene(std::uint64_t rock_hash) {
  return SceneBuilder()
      .entity("ground", std::nullopt, {transform_record(0, 0, 0), box_body_record(0), mesh_collider_record(rock)})
      .entity("crate", std::nullopt, {transform_record(0, 2, 0), box_body_record(1)})
      .asset(test::asset_blob("rock", AssetKind::Mesh, rock_hash))
      .asset(test::asset_blob("picture", AssetKind::Texture, 1))
      .build();
}

TEST(WorldContent, MeshColliderArtifactsAreCheckedAgainstTheScene) {
  RuntimeWorld world;
  world.load_snapshot(mesh_ground_scene(5));
  EXPECT_TRUE(world.static_mesh_collision_bootstrap_pending());
  EXPECT_TRUE(world.physics_bootstrap_pending());
  const struct {
    const char* label;
    StableAssetId asset;
    std::uint64_t hash;
    Bytes bytes;
    std::string message;
  } refusals[] = {
      {"a texture", make_stable_asset_id("picture"), 1, test::ground_artifact(make_stable_asset_id("picture"), 1),
       "mesh collider source asset is not in the runtime world"},
      {"an unknown asset", make_stable_asset_id("gone"), 1, test::ground_artifact(make_stable_asset_id("gone"), 1),
       "mesh collider source asset is not in the runtime world"},
      {"a stale hash", rock, 4, test::ground_artifact(rock, 4), "mesh collider artifact source hash is stale"},
      {"bytes that are no artifact", rock, 5, Bytes(64, 0), "unsupported physics mesh artifact"},
  };
  for (const auto& c : refusals) {
    std::string error;
    EXPECT_FALSE(world.set_mesh_collider_artifact(c.asset, c.hash, c.bytes, &error)) << c.label;
    EXPECT_EQ(error, c.message) << c.label;
    EXPECT_TRUE(world.static_mesh_collision_bootstrap_pending()) << c.label;
  }
  // The ground's body exists once stepping is held back for it; then the artifact resolves it.
  world.tick(1.0f / 60.0f);
  std::string error;
  ASSERT_TRUE(world.set_mesh_collider_artifact(rock, 5, test::ground_artifact(rock, 5), &error)) << error;
  EXPECT_TRUE(world.has_mesh_collider_artifact(rock, 5));
  EXPECT_TRUE(world.static_mesh_colliders_ready());
  EXPECT_FALSE(world.static_mesh_collision_bootstrap_pending());
  for (int i = 0; i < 90; ++i) world.tick(1.0f / 60.0f);
  EXPECT_NEAR(pose(world, id_of("crate")).translation[1], 0.5f, 0.05f) << "the crate rests on the mesh";

  // A scene whose asset has no hash yet takes any artifact hash.
  RuntimeWorld unhashed;
  unhashed.load_snapshot(mesh_ground_scene(0));
  EXPECT_TRUE(unhashed.set_mesh_collider_artifact(rock, 77, test::ground_artifact(rock, 77), &error)) << error;

  // Loading a scene keeps the artifacts it can still use, and only those.
  world.load_snapshot(mesh_ground_scene(5));
  EXPECT_TRUE(world.has_mesh_collider_artifact(rock, 5));
  world.load_snapshot(mesh_ground_scene(6));
  EXPECT_FALSE(world.has_mesh_collider_artifact(rock, 0));
}

TEST(WorldContent, AColliderWithoutAMeshAssetNeverResolves) {
  RuntimeWorld world;
  world.load_snapshot(SceneBuilder()
                          .entity("ground", std::nullopt,
                                  {transform_record(0, 0, 0), box_body_record(0), mesh_collider_record(StableAssetId{0})})
                          .build());
  world.tick(1.0f / 60.0f);
  EXPECT_FALSE(world.mesh_colliders_resolved(true));
  EXPECT_TRUE(world.static_mesh_collision_bootstrap_pending());
}

// What a snapshot holds that the world cannot take as it is gets told, naming the entity: a
// component that does not decode, and a parent cycle, broken at the member with the first
// path so every entity on it has a world pose again.
TEST(WorldContent, RefusedComponentsAndParentCyclesAreTold) {
  UiText big;
  big.text.assign((10u << 20), 'x');
  const struct {
    const char* label;
    CookedSceneSnapshot scene;
    std::vector<std::string> notices;
    std::vector<std::string> roots;  // entities without a parent afterwards
  } cases[] = {
      {"a 10 MiB UI text",
       SceneBuilder().entity("Big", std::nullopt, {record("UiText", encode_ui_text_payload(big))}).build(),
       {"/World/Big: its UiText was left out: Vesk UI text exceeds the one MiB component limit"},
       {"Big"}},
      {"an entity that is its own parent",
       SceneBuilder().entity("Loop", "Loop", {transform_record(1, 0, 0), box_body_record(1)}).build(),
       {"/World/Loop names itself as its parent; it is placed at the root"},
       {"Loop"}},
      {"three entities in a cycle, one hanging below it",
       SceneBuilder()
           .entity("C", "A", {transform_record(0, 1, 0)})
           .entity("A", "B", {transform_record(0, 1, 0)})
           .entity("B", "C", {transform_record(0, 1, 0)})
           .entity("Leaf", "B", {transform_record(0, 1, 0)})
           .build(),
       {"the parents of /World/A, /World/B and /World/C form a cycle; /World/A is placed at the root"},
       {"A"}},
      {"two cycles",
       SceneBuilder()
           .entity("P", "Q", {transform_record(0, 0, 0)})
           .entity("Q", "P", {transform_record(0, 0, 0)})
           .entity("S", "S", {transform_record(0, 0, 0)})
           .build(),
       {"the parents of /World/P and /World/Q form a cycle; /World/P is placed at the root",
        "/World/S names itself as its parent; it is placed at the root"},
       {"P", "S"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RuntimeWorld world;
    world.load_snapshot(c.scene);
    std::vector<std::string> notices = world.take_content_notices();
    std::sort(notices.begin(), notices.end());
    std::vector<std::string> expected = c.notices;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(notices, expected);
    EXPECT_TRUE(world.take_content_notices().empty());
    for (const std::string& root : c.roots) EXPECT_FALSE(world.registry().parent(id_of(root))) << root;
    world.tick(1.0f / 60.0f);
    for (const CookedEntity& entity : c.scene.entities) {
      if (world.registry().try_get<RuntimeTransform>(entity.entity_id) == nullptr) continue;
      const std::optional<RuntimeTransform> resolved = resolved_runtime_world_transform(world.registry(), entity.entity_id);
      EXPECT_TRUE(resolved.has_value()) << entity.entity_path;
    }
  }
}

// A mesh whose header states more vertices than one mesh may take decoded is told at load,
// from its first bytes alone; one within the bound is not.
TEST(WorldContent, AMeshOverWhatOneMeshMayTakeIsToldAtLoad) {
  const auto mesh_with_vertices = [](const std::string& name, std::uint32_t vertices) {
    BinaryWriter header;
    header.write_u32(0x4652474Du);  // "MGRF"
    header.write_u32(9);
    header.write_u32(0);
    header.write_u32(vertices);
    header.write_bytes(Bytes(4096, 0));  // the rest is never read
    const Bytes payload = std::move(header).bytes();
    CookedAssetBlob blob = test::asset_blob(name, AssetKind::Mesh, 3, compress_cooked_asset_payload(payload));
    blob.name = name;
    blob.uncompressed_size = payload.size();
    return blob;
  };
  RuntimeWorld world;
  world.load_snapshot(SceneBuilder()
                          .asset(mesh_with_vertices("huge", std::uint32_t{1} << 22))
                          .asset(mesh_with_vertices("fine", 1000))
                          .build());
  EXPECT_EQ(world.take_content_notices(),
            std::vector<std::string>{"mesh \"huge\" (4194304 vertices) is not shown: mesh geometry would take 384 MiB "
                                     "decoded, more than the 128 MiB one mesh may"});
}

TEST(WorldContent, APatchThatClosesAParentCycleIsToldAndBroken) {
  RuntimeWorld world;
  world.load_snapshot(SceneBuilder()
                          .entity("A", std::nullopt, {transform_record(0, 0, 0)})
                          .entity("B", "A", {transform_record(0, 1, 0)})
                          .revision(1)
                          .build());
  EXPECT_TRUE(world.take_content_notices().empty());
  LiveEditPatch patch;
  patch.base_revision = 1;
  patch.revision = 2;
  CookedEntity a;
  a.entity_id = id_of("A");
  a.entity_path = "/World/A";
  a.parent_id = id_of("B");
  a.components = {transform_record(0, 0, 0)};
  patch.replace_entities.push_back(a);
  ASSERT_TRUE(world.apply_patch(patch, true));
  EXPECT_EQ(world.take_content_notices(),
            std::vector<std::string>{"the parents of /World/A and /World/B form a cycle; /World/A is placed at the root"});
  EXPECT_FALSE(world.registry().parent(id_of("A")));
  EXPECT_EQ(world.registry().parent(id_of("B")), id_of("A"));
}

}  // namespace
}  // namespace nalvo
