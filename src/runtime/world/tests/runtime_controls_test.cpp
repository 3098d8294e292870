// The host's controls of the running world: simulation mode, pause and stepping, game
// reset, the scene-establishment window, and forwarding to the UI and the scripts.

#include <gtest/gtest.h>

#include "world_fixture.h"

namespace nalvo {
namespace {

using test::box_body_record;
using test::id_of;
using test::pose;
using test::put;
using test::SceneBuilder;
using test::transform_record;

// Sizes are full extents: the floor is 1 high and centred at y -0.5, so its top lies at y 0, and
// the box starts at y 6 with room to fall. Type 0 stays put and type 1 falls, so the height of the
// box tells whether physics has run.
CookedSceneSnapshot falling_box() {
  return SceneBuilder()
      .entity("floor", std::nullopt, {transform_record(0, -0.5f, 0), box_body_record(0, {40, 1, 40})})
      .entity("box", std::nullopt, {transform_record(0, 6, 0), box_body_record(1)})
      .build();
}

TEST(RuntimeControls, SwitchingTheSimulationClearsTransientStateOnlyOnAChange) {
  RuntimeWorld world;
  world.load_snapshot(falling_box());
  // The axis is the transient value that shows whether a switch call cleared anything, so it is
  // set before the first one. Loading leaves the simulation enabled: passing true is no change,
  // passing false is.
  world.set_keyboard_axis(1, 0);
  world.set_simulation_enabled(true);
  EXPECT_EQ(world.input().keyboard_axis[0], 1.0f) << "same value: nothing cleared";
  world.set_simulation_enabled(false);
  EXPECT_EQ(world.input().keyboard_axis[0], 0.0f);
  EXPECT_FALSE(world.simulation_enabled());
  world.begin_simulation_from_authored_state();
  EXPECT_TRUE(world.simulation_enabled());
}

TEST(RuntimeControls, StepsRunWholeTicksAndKeepThePause) {
  RuntimeWorld world;
  world.load_snapshot(falling_box());
  world.set_runtime_paused(true);
  // Stepping works on a paused world. Three ticks are counted although the step of -1 is clamped,
  // so the clock stays at 0 instead of running to -3.
  world.step_runtime(3, -1.0f);
  EXPECT_EQ(world.simulation_tick(), 3u);
  EXPECT_EQ(world.simulation_time(), 0.0f) << "a negative step is a zero step";
  EXPECT_TRUE(world.runtime_paused());
  world.step_runtime(0, 1.0f);
  EXPECT_EQ(world.simulation_tick(), 3u);
  // Two more ticks make 3 + 2 = 5. These have a positive length, so the box now leaves its
  // authored height of 6.
  world.step_runtime(2, 1.0f / 60.0f);
  EXPECT_EQ(world.simulation_tick(), 5u);
  EXPECT_LT(pose(world, id_of("box")).translation[1], 6.0f);
  // The opposite starting state: stepping leaves the pause flag as it found it and does not pause
  // a running world.
  world.set_runtime_paused(false);
  world.step_runtime(1, 1.0f / 60.0f);
  EXPECT_FALSE(world.runtime_paused());
}

TEST(RuntimeControls, ResetGameReturnsToTheAuthoredSceneAtTickZero) {
  for (const bool keep_simulation : {true, false}) {
    RuntimeWorld world;
    test::FakeScriptSystem& scripts = test::install_fake_scripts(world);
    world.load_snapshot(falling_box());
    world.set_observation_mode(RuntimeObservationMode::Record);
    // Recording is on before these ticks, so the recorder holds something that the reset has to
    // drop.
    for (int i = 0; i < 30; ++i) world.tick(1.0f / 60.0f);
    // The reset has to treat these changes differently: "spawned" is not in the authored scene and
    // must go entirely, while "box" must stay and lose just the motion and the suspension added to
    // it.
    world.registry().set_component(id_of("spawned"), transform_record(1, 1, 1));
    put(world, id_of("spawned"), RuntimeTag{});
    put(world, id_of("box"), RuntimeSpinMotion{{0, 1, 0}, 1});
    world.set_physics_suspended_entities({id_of("box")});
    ASSERT_FALSE(world.physics_system().has_body(id_of("box")));

    // Loading may already have reset the scripts, so the count is compared with its value here and
    // not with 1.
    const int resets = scripts.count("reset");
    world.reset_game(keep_simulation);
    EXPECT_EQ(scripts.count("reset"), resets + 1);
    EXPECT_EQ(world.simulation_enabled(), keep_simulation);
    EXPECT_EQ(world.simulation_tick(), 0u);
    EXPECT_EQ(world.recorder().record_count(), 0u);
    EXPECT_FALSE(world.registry().contains(id_of("spawned")));
    EXPECT_EQ(world.registry().try_get<RuntimeSpinMotion>(id_of("box")), nullptr);
    EXPECT_EQ(pose(world, id_of("box")).translation[1], 6.0f);
    EXPECT_TRUE(world.physics_suspended_entities().empty());
    EXPECT_TRUE(world.physics_system().has_body(id_of("box"))) << "the physics system released it too";
    // The same reset through the simulation's own flag.
    world.reset_game();
    // Without an argument the current flag decides: after reset_game(false) the simulation stays
    // off, after reset_game(true) it stays on.
    EXPECT_EQ(world.simulation_enabled(), keep_simulation);
  }
}

TEST(RuntimeControls, SceneEstablishmentHoldsPhysicsBack) {
  RuntimeWorld world;
  test::RecordingTrace trace;
  world.set_trace(&trace);
  world.load_snapshot(falling_box());
  // 0.01 s is shorter than a physics step, so the time waits in the accumulator. The checks below
  // need that remainder: ending a window that was not begun must keep it, and beginning one must
  // drop it.
  world.tick(0.01f);
  ASSERT_GT(world.physics_accumulator(), 0.0f);
  world.end_scene_establishment();  // not establishing: nothing happens
  EXPECT_GT(world.physics_accumulator(), 0.0f);
  EXPECT_FALSE(world.physics_bootstrap_pending());

  world.begin_scene_establishment();
  EXPECT_EQ(world.physics_accumulator(), 0.0f);
  EXPECT_TRUE(world.physics_bootstrap_pending());
  const float height = pose(world, id_of("box")).translation[1];
  // The same 0.1 s tick gives 4 physics steps once the window has ended, so zero steps and an
  // unchanged height here come from the hold and not from too short a tick.
  world.tick(0.1f);
  EXPECT_EQ(trace.physics_steps(), 0);
  EXPECT_EQ(pose(world, id_of("box")).translation[1], height);
  world.end_scene_establishment();
  EXPECT_FALSE(world.physics_bootstrap_pending());
  world.tick(0.1f);
  EXPECT_EQ(trace.physics_steps(), 4);

  // A static mesh collider still missing keeps physics held back after the window.
  RuntimeWorld meshes;
  meshes.begin_scene_establishment();
  meshes.load_snapshot(SceneBuilder()
                           .entity("ground", std::nullopt,
                                   {transform_record(0, 0, 0), box_body_record(0),
                                    test::record("MeshCollider", encode_mesh_collider_payload(
                                                                     {make_stable_asset_id("rock"), ""}))})
                           .asset(test::asset_blob("rock", AssetKind::Mesh, 1))
                           .build());
  meshes.end_scene_establishment();
  EXPECT_TRUE(meshes.static_mesh_collision_bootstrap_pending());
  // The caller turns readiness into the pending flag: colliders not ready gives true. The window
  // is over by now, so this flag alone keeps physics_bootstrap_pending true.
  meshes.set_static_mesh_collision_bootstrap_pending(!meshes.static_mesh_colliders_ready());
  EXPECT_TRUE(meshes.physics_bootstrap_pending());
}

TEST(RuntimeControls, CollidersCountByBodyType) {
  // The collider names a mesh that does not resolve, so a false answer means that the collider was
  // counted.
  const auto scene = [](std::uint32_t body_type) {
    return SceneBuilder()
        .entity("shape", std::nullopt,
                {transform_record(0, 0, 0), box_body_record(body_type),
                 test::record("MeshCollider", encode_mesh_collider_payload({make_stable_asset_id("rock"), ""}))})
        .asset(test::asset_blob("rock", AssetKind::Mesh, 1))
        .build();
  };
  const struct {
    std::uint32_t body_type;
    // Type 2 tells the two queries apart: the static one skips it and reports true, the full one
    // counts it and reports false. Type 1 is skipped by both, so its unresolved mesh makes neither
    // report false.
    bool static_resolved;
    bool all_resolved;
  } cases[] = {{0, false, false}, {1, true, true}, {2, true, false}};
  for (const auto& c : cases) {
    RuntimeWorld world;
    world.load_snapshot(scene(c.body_type));
    EXPECT_EQ(world.mesh_colliders_resolved(true), c.static_resolved) << c.body_type;
    EXPECT_EQ(world.all_mesh_colliders_resolved(), c.all_resolved) << c.body_type;
  }
}

TEST(RuntimeControls, AReleasedButtonBecomesAScriptEvent) {
  RuntimeWorld world;
  test::FakeScriptSystem& scripts = test::install_fake_scripts(world);
  RuntimeRegistry& registry = world.registry();
  const StableEntityId canvas = id_of("canvas"), button = id_of("button");
  registry.ensure_entity(canvas);
  UiCanvas canvas_component;
  // The reference size equals the viewport given to prepare_ui and the safe area is off, so layout
  // pixels match pointer pixels. The button spans x 100 to 300 and y 100 to 150, which puts (150,
  // 120) inside it.
  canvas_component.reference_width = 800;
  canvas_component.reference_height = 600;
  canvas_component.use_safe_area = false;
  put(world, canvas, canvas_component);
  registry.ensure_entity(button);
  registry.set_parent(button, canvas);
  UiLayout layout;
  layout.positioning = UiPositioning::Absolute;
  layout.left = {100, UiLengthUnit::Pixels};
  layout.top = {100, UiLengthUnit::Pixels};
  layout.width = {200, UiLengthUnit::Pixels};
  layout.height = {50, UiLengthUnit::Pixels};
  put(world, button, layout);
  put(world, button, UiVisual{});
  UiInteraction interaction;
  interaction.action = "open_door";
  put(world, button, interaction);
  put(world, button, RuntimeUiInteraction{});

  world.prepare_ui(800, 600, {0, 0, 0, 0});
  EXPECT_TRUE(world.ui_pointer_move(150, 120, 1));
  EXPECT_TRUE(world.ui_pointer_down(150, 120, 1));
  EXPECT_TRUE(world.ui_pointer_up(150, 120, 1));
  // One event stands for the whole move, press and release. The count is asserted because
  // events[0] is read next.
  ASSERT_EQ(scripts.events.size(), 1u);
  EXPECT_EQ(scripts.events[0].name, "ui.action");
  EXPECT_EQ(scripts.events[0].target, button);
  EXPECT_EQ(std::get<std::string>(scripts.events[0].value), "open_door");
  // A press cancelled before its release triggers nothing.
  world.ui_pointer_down(150, 120, 2);
  // No pointer is named, yet the press of pointer 2 is dropped, so its release adds no second
  // event.
  world.ui_pointer_cancel(std::nullopt);
  world.ui_pointer_up(150, 120, 2);
  EXPECT_EQ(scripts.events.size(), 1u);
}

TEST(RuntimeControls, RequestsComeFromTheScripts) {
  RuntimeWorld world;
  test::FakeScriptSystem& scripts = test::install_fake_scripts(world);
  scripts.sounds = {LuaSoundRequest{make_stable_asset_id("bell"), 0.5f, "", false, true}};
  // Taking empties the list, so a request is delivered once.
  EXPECT_EQ(world.take_sound_requests().size(), 1u);
  EXPECT_TRUE(world.take_sound_requests().empty());
  RuntimeWorld plain;
  EXPECT_TRUE(plain.take_asset_requests().empty());
  EXPECT_TRUE(plain.take_scene_requests().empty());
}

}  // namespace
}  // namespace nalvo
