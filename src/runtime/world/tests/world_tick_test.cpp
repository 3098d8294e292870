// The frame tick: the fixed physics step rule, pause and simulation modes, the physics
// hold-back, input and its one-shot fields, the authored motions, keyboard movement, the
// visual followers and recording.

#include <gtest/gtest.h>

#include <cmath>

#include "nalvo/world/transform_math.h"
#include "world_fixture.h"

namespace nalvo {
namespace {

using test::at;
using test::box_body_record;
using test::id_of;
using test::pose;
using test::put;
using test::record;
using test::SceneBuilder;
using test::transform_record;

// Motion phases and rotation_radians in these tests are in radians, so pi / 2 stands for a quarter
// turn.
constexpr float pi = 3.14159265f;

void expect_near3(const std::array<float, 3>& actual, const std::array<float, 3>& expected, float tolerance,
                  const std::string& label) {
  // EXPECT rather than ASSERT lets the loop go on after a bad component, so one run reports x, y
  // and z together. The index in the message tells which one failed.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << label << " [" << i << "]";
}

// A floor whose top is y = 0 and one dynamic box above it.
CookedSceneSnapshot floor_and_box(float box_height = 3.0f, std::vector<ComponentRecord> extra = {}) {
  // Extra records join the box entity itself, after its transform and body, so a test can hand in
  // a KeyboardMove2D that drives this same body.
  std::vector<ComponentRecord> box{transform_record(0, box_height, 0), box_body_record(1)};
  box.insert(box.end(), extra.begin(), extra.end());
  // The floor is centred at y = -0.5 and is 1 high, so its top is at -0.5 + 0.5 = 0. The box is
  // moved into the builder because it isn't needed again here.
  return SceneBuilder()
      .entity("floor", std::nullopt, {transform_record(0, -0.5f, 0), box_body_record(0, {40, 1, 40})})
      .entity("box", std::nullopt, std::move(box))
      .build();
}

// A step is 1/60 s, about 0.01667. A frame of 0.06 gives three steps (0.05) and leaves 0.01. A
// frame of 0.1 would hold six, but four are taken and the rest is dropped: the accumulator ends at
// 0, so a slow frame leaves no backlog for the next one.
TEST(WorldTick, FixedStepsFollowTheAccumulatorRule) {
  const struct {
    const char* label;
    // One tick is made for each entry, and steps holds the expected count at the same index, so
    // the two lists must be equally long.
    std::vector<float> frames;
    std::vector<int> steps;
    // Seconds left after the last frame. For 0.05f it is nearly a whole step, because rounding
    // leaves the third subtraction just short.
    float accumulator;
  } cases[] = {
      {"a long frame is capped at four steps", {0.1f}, {4}, 0.0f},
      {"a short frame banks its time", {0.01f}, {0}, 0.01f},
      {"banked time makes the next step", {0.01f, 0.01f}, {0, 1}, 0.02f - 1.0f / 60.0f},
      {"three steps and a rest", {0.06f}, {3}, 0.06f - 3.0f / 60.0f},
      {"just short of three steps in floats", {0.05f}, {2}, 0.05f - 2.0f / 60.0f},
      {"a negative frame adds nothing", {0.01f, -0.5f}, {0, 0}, 0.01f},
  };
  for (const auto& c : cases) {
    // Each case needs its own world, since banked time carries over between ticks and would shift
    // the step counts of the next case.
    RuntimeWorld world;
    test::RecordingTrace trace;
    world.set_trace(&trace);
    world.load_snapshot(floor_and_box());
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      world.tick(c.frames[i]);
      EXPECT_EQ(trace.physics_steps(), c.steps[i]) << c.label << " frame " << i;
    }
    // The remainder comes from repeated float subtraction, so it is compared with a tolerance and
    // not for equality.
    EXPECT_NEAR(world.physics_accumulator(), c.accumulator, 1e-6f) << c.label;
  }
}

// The tick of 0.001 s is far below 1/60 s, so the accumulator alone can't produce a step and a
// counted step must have been forced. Forcing takes two things at once: a trigger (jump or the
// script's request) and a velocity or impulse command. A target position doesn't count as such a
// command.
TEST(WorldTick, JumpOrImmediateRequestForcesOneStepForPendingCommands) {
  const struct {
    const char* label;
    bool jump;
    bool immediate;
    RuntimePhysicsControl command;
    int steps;
  } cases[] = {
      {"jump with a velocity command", true, false, [] { RuntimePhysicsControl c; c.controlled_axes = {false, true, false}; c.linear_velocity = {0, 5, 0}; return c; }(), 1},
      {"script request with an impulse", false, true, [] { RuntimePhysicsControl c; c.has_linear_impulse = true; c.linear_impulse = {0, 5, 0}; return c; }(), 1},
      {"jump with only a target position", true, false, [] { RuntimePhysicsControl c; c.has_target_position = true; return c; }(), 0},
      {"a command without jump or request", false, false, [] { RuntimePhysicsControl c; c.controlled_axes = {true, false, false}; return c; }(), 0},
  };
  for (const auto& c : cases) {
    RuntimeWorld world;
    test::RecordingTrace trace;
    world.set_trace(&trace);
    test::FakeScriptSystem& scripts = test::install_fake_scripts(world);
    world.load_snapshot(floor_and_box(0.5f));
    const StableEntityId box = id_of("box");
    // The command is written from inside the script tick, so the case also covers the order:
    // scripts must run before the world decides whether to force a step. The lambda captures
    // locals by reference, which is fine because the tick happens in the same loop pass.
    scripts.on_tick = [&](RuntimeRegistry& registry, float, const RuntimeInputFrame&, const ScriptPhysicsQueries&) {
      registry.entt_registry().emplace_or_replace<RuntimePhysicsControl>(*registry.entt_entity(box), c.command);
      // Assigned in every case, false included, so the flag matches the table whatever value it
      // had before.
      scripts.immediate_step_request = c.immediate;
    };
    world.set_jump_pressed(c.jump);
    world.tick(0.001f);
    EXPECT_EQ(trace.physics_steps(), c.steps) << c.label;
  }
  // Jumping with nothing to push takes no step.
  RuntimeWorld world;
  // No scripts are installed here and no control component exists, so the jump flag is the sole
  // trigger and has no command to act on.
  test::RecordingTrace trace;
  world.set_trace(&trace);
  world.load_snapshot(floor_and_box(0.5f));
  world.set_jump_pressed(true);
  world.tick(0.001f);
  EXPECT_EQ(trace.physics_steps(), 0);
}

// Pausing stops simulated time and motion but still ends the one-shot fields. Otherwise a click or
// look movement made during a pause would take effect on the first tick after it.
TEST(WorldTick, PausedWorldOnlyDropsOneShotInput) {
  RuntimeWorld world;
  world.load_snapshot(SceneBuilder()
                          .entity("mover", std::nullopt,
                                  {transform_record(0, 0, 0),
                                   record("PingPongMotion", encode_ping_pong_motion_payload({0, 1, 1, 0}))})
                          .build());
  world.tick(0.1f);
  // After 0.1 s the mover is at x = sin(0.2 pi), about 0.59. A further 0.1 s would bring it to
  // about 0.95, so an unchanged pose shows that the paused tick did not advance the motion.
  const RuntimeTransform before = pose(world, id_of("mover"));
  world.set_runtime_paused(true);
  world.set_keyboard_axis(1, 0);
  world.set_look_delta(3, 4);
  // The arguments are down, pressed and released. The pause must clear the pressed edge yet keep
  // the held state, which is why the two are checked separately below.
  world.set_primary_action(true, true, false);
  world.tick(0.1f);
  EXPECT_EQ(pose(world, id_of("mover")), before);
  EXPECT_EQ(world.simulation_tick(), 1u);
  EXPECT_EQ(world.input().look_delta, (std::array<float, 2>{0, 0}));
  EXPECT_FALSE(world.input().primary_pressed);
  EXPECT_TRUE(world.input().primary_down);
  EXPECT_EQ(world.input().keyboard_axis, (std::array<float, 2>{1, 0}));
}

// With simulation off, a tick still composes the hierarchy and applies overrides, but runs no
// scripts and no motions and leaves the tick counter alone. One-shot input is cleared here too.
TEST(WorldTick, DisabledSimulationShowsTheAuthoredHierarchyWithOverrides) {
  RuntimeWorld world;
  test::FakeScriptSystem& scripts = test::install_fake_scripts(world);
  world.set_simulation_enabled(false);
  world.load_snapshot(
      SceneBuilder()
          .entity("parent", std::nullopt,
                  {transform_record(10, 0, 0), record("PingPongMotion", encode_ping_pong_motion_payload({0, 5, 1, 1}))})
          .entity("child", "parent", {transform_record(1, 0, 0)})
          .build());
  // The override replaces the child's local translation and is then composed with the parent: (10,
  // 0, 0) + (0, 7, 0) = (10, 7, 0). Without it the child would stand at (11, 0, 0). The
  // translation flag marks which part of the value applies.
  RuntimeTransformOverride o;
  o.value.translation = {0, 7, 0};
  o.translation = true;
  put(world, id_of("child"), o);
  world.set_jump_pressed(true);
  world.tick(0.25f);
  EXPECT_EQ(scripts.count("tick"), 0);
  EXPECT_EQ(world.simulation_tick(), 0u);
  // The motion has amplitude 5 and phase 1, so evaluating it even at time 0 would shift x by 5
  // sin(1), about 4.2. Staying at 10 shows it isn't evaluated at all.
  expect_near3(pose(world, id_of("parent")).translation, {10, 0, 0}, 1e-5f, "no motion");
  expect_near3(pose(world, id_of("child")).translation, {10, 7, 0}, 1e-5f, "override composed with the parent");
  EXPECT_FALSE(world.input().jump_pressed);
  // The bodies exist although nothing steps them.
  RuntimeWorld with_body;
  // Simulation is switched off before the load because the load itself decides whether bodies are
  // built at once. No tick is made here.
  with_body.set_simulation_enabled(false);
  with_body.load_snapshot(floor_and_box());
  EXPECT_TRUE(with_body.physics_system().has_body(id_of("box")));
}

// With simulation on, the load leaves body creation for later, so code that needs a body must not
// expect it between load_snapshot() and the first tick.
TEST(WorldTick, LoadingBuildsBodiesAtOnceOnlyWhileTheSimulationIsOff) {
  for (const bool simulate : {true, false}) {
    RuntimeWorld world;
    world.set_simulation_enabled(simulate);
    world.load_snapshot(floor_and_box());
    EXPECT_EQ(world.physics_system().has_body(id_of("box")), !simulate) << simulate;
  }
}

// While physics is held back, scripts go on issuing commands. An impulse is an event and must
// survive until a step can apply it, whereas a velocity hold is valid for its own tick and has to
// be issued again.
TEST(WorldTick, HeldBackPhysicsTakesNoStepAndKeepsOnlyPendingEvents) {
  RuntimeWorld world;
  test::RecordingTrace trace;
  world.set_trace(&trace);
  test::FakeScriptSystem& scripts = test::install_fake_scripts(world);
  world.load_snapshot(floor_and_box());
  world.tick(1.0f / 60.0f);  // bodies exist and fall
  world.begin_scene_establishment();
  const StableEntityId box = id_of("box");
  // The entity handle is looked up once and used in both script callbacks, which works because
  // nothing here destroys or recreates the box.
  const ecs::Entity box_entity = *world.registry().entt_entity(box);
  RuntimePhysicsControl command;
  // One command carries both kinds, a hold on x and an impulse on y, so the next tick can show
  // that they are treated differently within the same component.
  command.controlled_axes = {true, false, false};
  command.linear_velocity = {4, 0, 0};
  command.has_linear_impulse = true;
  command.linear_impulse = {0, 2, 0};
  scripts.on_tick = [&](RuntimeRegistry& registry, float, const RuntimeInputFrame&, const ScriptPhysicsQueries&) {
    registry.entt_registry().emplace_or_replace<RuntimePhysicsControl>(box_entity, command);
  };
  world.tick(0.1f);
  EXPECT_EQ(scripts.count("tick"), 2) << "scripts run while physics is held back";
  EXPECT_EQ(trace.physics_steps(), 0);
  // The held-back 0.1 s is discarded, not banked. If it were kept, physics would catch up with a
  // burst of steps as soon as the hold ends.
  EXPECT_EQ(world.physics_accumulator(), 0.0f);

  std::optional<RuntimePhysicsControl> seen;
  scripts.on_tick = [&](RuntimeRegistry& registry, float, const RuntimeInputFrame&, const ScriptPhysicsQueries&) {
    // The control is copied, not kept as a pointer, since the component may be changed or removed
    // later in the same tick. This callback writes no command, so what it sees is what the
    // previous tick left behind.
    if (const auto* control = registry.entt_registry().try_get<RuntimePhysicsControl>(box_entity)) seen = *control;
  };
  world.tick(0.1f);
  ASSERT_TRUE(seen) << "the pending impulse outlives the tick that took no step";
  EXPECT_TRUE(seen->has_linear_impulse);
  EXPECT_EQ(seen->controlled_axes, (std::array<bool, 3>{false, false, false})) << "the velocity hold is spent";

  // Once stepping resumes the impulse is applied and the command goes.
  world.end_scene_establishment();
  // Clearing the callback makes sure no new command is written, so the missing component at the
  // end means that stepping consumed the old one.
  scripts.on_tick = nullptr;
  world.tick(1.0f / 60.0f);
  world.tick(1.0f / 60.0f);
  EXPECT_EQ(world.registry().entt_registry().try_get<RuntimePhysicsControl>(box_entity), nullptr);
}

// Input is sanitised when it is set, before a tick reads it: axes and tilt to -1..1, positions to
// 0..1. The tick then clears presses, counts and deltas and keeps held values.
TEST(WorldTick, InputFrameIsClampedAndOneShotsLastOneTick) {
  RuntimeWorld world;
  RuntimeInputFrame frame;
  frame.keyboard_axis = {2, -3};
  frame.touch_axis = {0.5f, 0.5f};
  frame.touch_active = false;
  frame.touch_position = {1.5f, -0.5f};
  frame.tilt = {0, 4, -4};
  frame.look_delta = {100, -100};
  frame.tap_count = 2;
  world.set_input_frame(frame);
  // A reference, not a copy, so the checks after later setters and ticks read the current input.
  const RuntimeInputFrame& in = world.input();
  EXPECT_EQ(in.keyboard_axis, (std::array<float, 2>{1, -1}));
  EXPECT_EQ(in.touch_axis, (std::array<float, 2>{0, 0})) << "no touch, no stick";
  EXPECT_EQ(in.touch_position, (std::array<float, 2>{1, 0}));
  EXPECT_EQ(in.tilt, (std::array<float, 3>{0, 1, -1}));
  EXPECT_EQ(in.look_delta, (std::array<float, 2>{100, -100})) << "look is not clamped";
  EXPECT_TRUE(in.primary_pressed) << "a tap is a primary press";
  // The frame never set tap_position. It is taken from the clamped touch position, (1.5, -0.5)
  // becoming (1, 0), because a tap was counted.
  EXPECT_EQ(in.tap_position, (std::array<float, 2>{1, 0}));

  world.tick(1.0f / 60.0f);
  EXPECT_FALSE(in.primary_pressed);
  EXPECT_EQ(in.tap_count, 0u);
  EXPECT_EQ(in.look_delta, (std::array<float, 2>{0, 0}));
  EXPECT_EQ(in.tap_position, (std::array<float, 2>{1, 0})) << "the tap position stays";
  EXPECT_EQ(in.keyboard_axis, (std::array<float, 2>{1, -1})) << "held input stays";

  // Edges from the setters accumulate until a tick clears them.
  world.set_primary_action(true, true, false);
  // This call reports no press, yet the press from the call before must remain. Several input
  // events can arrive between two ticks, and overwriting the edge would lose a quick click.
  world.set_primary_action(true, false, false);
  world.set_secondary_action(false, false, true);
  EXPECT_TRUE(in.primary_pressed);
  EXPECT_TRUE(in.secondary_released);
  world.set_touch_input(false, 0.5f, 0.5f, 1, 1, 0.1f, 0.1f, 0);
  EXPECT_EQ(in.touch_axis, (std::array<float, 2>{0, 0}));
  // An active touch passes its axis on, clamped from (3, -0.5) to (1, -0.5). The last argument is
  // one tap, so the clamped position (0.25, 1) also becomes the tap position.
  world.set_touch_input(true, 0.25f, 2.0f, 3, -0.5f, 0.1f, 0.2f, 1);
  EXPECT_EQ(in.touch_axis, (std::array<float, 2>{1, -0.5f}));
  EXPECT_EQ(in.tap_position, (std::array<float, 2>{0.25f, 1}));
  world.tick(1.0f / 60.0f);
  EXPECT_FALSE(in.primary_pressed);
  EXPECT_FALSE(in.secondary_released);
  EXPECT_EQ(in.touch_delta, (std::array<float, 2>{0, 0}));
}

// Each value is computed from the authored pose and the elapsed time, not added up tick by tick.
// With sin(2 pi * 0.25) = 1, ping-pong of amplitude 2 takes y from 2 to 4; a phase of pi / 2 gives
// sin(pi) = 0 and no movement. Pulse uses 1 + amplitude * sin, so amplitude 2 with phase pi gives
// 1 - 2 = -1.
TEST(WorldTick, AuthoredMotionsAreClosedFormInSimulatedTime) {
  // One tick of 0.25 s: a quarter turn of every 1 Hz motion.
  const struct {
    const char* label;
    ComponentRecord motion;
    std::array<float, 3> translation;
    // Quaternions have w first, so {1, 0, 0, 0} is no rotation. A quarter turn has cos(45 degrees)
    // = 0.7071 in w and the same value on its axis.
    std::array<float, 4> rotation;
    std::array<float, 3> scale;
  } cases[] = {
      {"ping-pong on y", record("PingPongMotion", encode_ping_pong_motion_payload({1, 2, 1, 0})), {1, 4, 3}, {1, 0, 0, 0}, {1, 1, 1}},
      {"ping-pong axis 7 moves along z", record("PingPongMotion", encode_ping_pong_motion_payload({7, 2, 1, 0})), {1, 2, 5}, {1, 0, 0, 0}, {1, 1, 1}},
      {"ping-pong with a phase", record("PingPongMotion", encode_ping_pong_motion_payload({0, 2, 1, pi / 2})), {1, 2, 3}, {1, 0, 0, 0}, {1, 1, 1}},
      {"orbit in the x-y plane", record("Orbit2D", encode_orbit2d_payload({2, 1, 0})), {1, 4, 3}, {1, 0, 0, 0}, {1, 1, 1}},
      {"spin axis 0 turns about x", record("Spin2D", encode_spin2d_payload({1, 0})), {1, 2, 3}, {0.70710677f, 0.70710677f, 0, 0}, {1, 1, 1}},
      {"spin axis 1 turns about y", record("Spin2D", encode_spin2d_payload({1, 1})), {1, 2, 3}, {0.70710677f, 0, 0.70710677f, 0}, {1, 1, 1}},
      {"pulse scales x and y", record("PulseScale", encode_pulse_scale_payload({0.5f, 1, 0})), {1, 2, 3}, {1, 0, 0, 0}, {1.5f, 1.5f, 1}},
      {"pulse of amplitude 2 turns negative", record("PulseScale", encode_pulse_scale_payload({2, 1, pi})), {1, 2, 3}, {1, 0, 0, 0}, {-1, -1, 1}},
  };
  for (const auto& c : cases) {
    RuntimeWorld world;
    world.load_snapshot(SceneBuilder().entity("mover", std::nullopt, {transform_record(1, 2, 3), c.motion}).build());
    // Motions get the full 0.25 s of the frame, even though the physics cap would allow just 4/60
    // s.
    world.tick(0.25f);
    const RuntimeTransform t = pose(world, id_of("mover"));
    expect_near3(t.translation, c.translation, 1e-4f, c.label);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(t.rotation[i], c.rotation[i], 1e-4f) << c.label;
    expect_near3(t.scale, c.scale, 1e-4f, c.label);
  }
}

// Disabling is inherited: the flag is put on the parent, and the child keeps its authored place
// while the parent has it.
TEST(WorldTick, MotionsSkipEntitiesDisabledThroughAParent) {
  RuntimeWorld world;
  world.load_snapshot(SceneBuilder()
                          .entity("parent", std::nullopt, {transform_record(0, 0, 0)})
                          .entity("mover", "parent",
                                  {transform_record(1, 2, 3),
                                   record("PingPongMotion", encode_ping_pong_motion_payload({1, 2, 1, 0}))})
                          .build());
  put(world, id_of("parent"), RuntimeDisabled{});
  world.tick(0.25f);
  expect_near3(pose(world, id_of("mover")).translation, {1, 2, 3}, 1e-5f, "disabled");
  world.registry().entt_registry().remove<RuntimeDisabled>(*world.registry().entt_entity(id_of("parent")));
  world.tick(0.25f);
  // The motion clock runs on while the entity is disabled. At 0.5 s the sine is 0 and y is back at
  // 2; had the clock stopped, the mover would be a quarter turn in, at y = 4.
  EXPECT_NEAR(pose(world, id_of("mover")).translation[1], 2.0f + 2.0f * std::sin(0.5f * 2 * pi), 1e-4f);
}

// Unlike the authored motions, this movement adds up: speed 2 for two ticks of 0.5 s takes x from
// 1 to 3. A diagonal covers the same distance of 1 per tick, split as 0.7071 on each axis.
TEST(WorldTick, KeyboardMovesPlainEntitiesInThePlane) {
  RuntimeWorld world;
  world.load_snapshot(SceneBuilder()
                          .entity("walker", std::nullopt,
                                  {transform_record(1, 1, 1),
                                   record("KeyboardMove2D", encode_keyboard_move2d_payload({2, {0, 0}}))})
                          .build());
  world.set_keyboard_axis(1, 0);
  world.tick(0.5f);
  world.tick(0.5f);
  expect_near3(pose(world, id_of("walker")).translation, {3, 1, 1}, 1e-5f, "two ticks right");
  world.set_keyboard_axis(1, 1);  // diagonal: normalised
  world.tick(0.5f);
  expect_near3(pose(world, id_of("walker")).translation, {3 + 0.70710677f, 1 + 0.70710677f, 1}, 1e-4f, "diagonal");
}

// A dynamic body is driven through its velocity and not its transform. Just x and z are held, so y
// stays with gravity. The start height of 4 keeps the box clear of the floor for these ten ticks.
TEST(WorldTick, KeyboardDrivesDynamicBodiesAcrossTheGroundAndKeepsGravity) {
  RuntimeWorld world;
  world.load_snapshot(floor_and_box(4.0f, {record("KeyboardMove2D", encode_keyboard_move2d_payload({3, {0, 0}}))}));
  world.set_keyboard_axis(1, -1);
  for (int i = 0; i < 10; ++i) world.tick(1.0f / 60.0f);
  const std::optional<std::array<float, 3>> v = world.physics_system().linear_velocity(world.registry(), id_of("box"));
  ASSERT_TRUE(v);
  // Set each step, then damped a little by the step itself.
  EXPECT_NEAR((*v)[0], 3 * 0.70710677f, 5e-3f);
  // The sign is kept: an input y of -1 gives a negative z velocity, with no flip between the two
  // axes.
  EXPECT_NEAR((*v)[2], -3 * 0.70710677f, 5e-3f) << "input y drives world z";
  EXPECT_LT((*v)[1], -1.0f) << "still falling";
  EXPECT_GT(pose(world, id_of("box")).translation[0], 0.1f);
  EXPECT_TRUE(world.registry().entt_registry().all_of<RuntimeStableContactMotion>(
      *world.registry().entt_entity(id_of("box"))));
}

// The keyboard adds its x and z velocity to an existing control if that control holds no velocity
// command. Replacing the component would lose the script's target rotation, and skipping it would
// make the body ignore the keys.
TEST(WorldTick, KeyboardFillsAControlThatOnlyCarriesPendingEvents) {
  RuntimeWorld world;
  test::FakeScriptSystem& scripts = test::install_fake_scripts(world);
  world.load_snapshot(floor_and_box(4.0f, {record("KeyboardMove2D", encode_keyboard_move2d_payload({3, {0, 0}}))}));
  const ecs::Entity box = *world.registry().entt_entity(id_of("box"));
  std::optional<RuntimePhysicsControl> seen;
  scripts.on_tick = [&](RuntimeRegistry& registry, float, const RuntimeInputFrame&, const ScriptPhysicsQueries&) {
    RuntimePhysicsControl command;
    command.has_target_rotation = true;
    command.target_rotation = {0, 0, 1, 0};
    registry.entt_registry().emplace_or_replace<RuntimePhysicsControl>(box, command);
  };
  world.set_keyboard_axis(0, 1);
  world.begin_scene_establishment();  // no step consumes the command this tick
  world.tick(1.0f / 60.0f);
  // Copied out by value, because the second tick below replaces the component behind this pointer.
  seen = *world.registry().entt_registry().try_get<RuntimePhysicsControl>(box);
  EXPECT_TRUE(seen->has_target_rotation);
  EXPECT_EQ(seen->controlled_axes, (std::array<bool, 3>{true, false, true}));
  EXPECT_NEAR(seen->linear_velocity[2], 3.0f, 1e-6f);

  // A script's velocity command wins over the keyboard.
  scripts.on_tick = [&](RuntimeRegistry& registry, float, const RuntimeInputFrame&, const ScriptPhysicsQueries&) {
    // An angular velocity is enough to count as a script command, so the keyboard leaves the
    // linear axes alone as well.
    RuntimePhysicsControl command;
    command.controlled_angular_axes = {false, true, false};
    command.angular_velocity = {0, 2, 0};
    registry.entt_registry().emplace_or_replace<RuntimePhysicsControl>(box, command);
  };
  world.tick(1.0f / 60.0f);
  seen = *world.registry().entt_registry().try_get<RuntimePhysicsControl>(box);
  EXPECT_EQ(seen->controlled_axes, (std::array<bool, 3>{false, false, false}));
}

// Response 0 places the follower on the goal at once. Otherwise a tick covers 1 - exp(-response *
// dt) of the distance: for 8 and 1/60 s that is about 0.125, or 1.25 of the 10 units. In the
// look-at case the offset of -10 leaves the follower at the origin, and its forward axis -z must
// turn by -90 degrees about y to face +x.
TEST(WorldTick, VisualFollowersChaseTheirTargetsAfterPhysics) {
  const auto follow_scene = [] {
    return SceneBuilder()
        .entity("target", std::nullopt, {transform_record(10, 0, 0)})
        .entity("follower", std::nullopt, {transform_record(0, 0, 0)})
        .build();
  };
  const struct {
    const char* label;
    RuntimeFollowTarget follow;
    std::array<float, 3> translation;
    std::array<float, 4> rotation;
  } cases[] = {
      {"response 0 snaps with the offset", {id_of("target"), {0, 1, 0}, 0}, {10, 1, 0}, {1, 0, 0, 0}},
      {"response 8 covers an eighth per 60th", {id_of("target"), {0, 0, 0}, 8}, {10 * (1 - std::exp(-8.0f / 60)), 0, 0}, {1, 0, 0, 0}},
      {"look at faces the target", {id_of("target"), {-10, 0, 0}, 0, false, false, true}, {0, 0, 0}, {0.70710677f, 0, -0.70710677f, 0}},
  };
  for (const auto& c : cases) {
    RuntimeWorld world;
    world.load_snapshot(follow_scene());
    put(world, id_of("follower"), c.follow);
    world.tick(1.0f / 60.0f);
    const RuntimeTransform t = pose(world, id_of("follower"));
    expect_near3(t.translation, c.translation, 1e-4f, c.label);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(t.rotation[i], c.rotation[i], 1e-4f) << c.label;
  }

  // A local offset turns with the target.
  RuntimeWorld world;
  Transform turned = at(10, 0, 0);
  // Turning by 90 degrees about y maps the offset (0, 0, -1) to (-1, 0, 0), so the goal is 10 - 1
  // = 9 on x. An offset left in world axes would give (10, 0, -1).
  turned.rotation_radians = {0, pi / 2, 0};
  world.load_snapshot(SceneBuilder()
                          .entity("target", std::nullopt, {transform_record(turned)})
                          .entity("follower", std::nullopt, {transform_record(0, 0, 0)})
                          .build());
  put(world, id_of("follower"), RuntimeFollowTarget{id_of("target"), {0, 0, -1}, 0, false, true, false});
  world.tick(1.0f / 60.0f);
  expect_near3(pose(world, id_of("follower")).translation, {9, 0, 0}, 1e-4f, "local offset");
  // The follower keeps its place through the next base reset.
  world.tick(1.0f / 60.0f);
  expect_near3(pose(world, id_of("follower")).translation, {9, 0, 0}, 1e-4f, "override holds it");
}

// Followers are handled one after another and each sees the poses already moved in this tick. The
// order by id makes a cycle give the same result on every run.
TEST(WorldTick, FollowersOfEachOtherMoveOnceEachHigherIdFirst) {
  RuntimeWorld world;
  world.load_snapshot(SceneBuilder()
                          .entity("fa", std::nullopt, {transform_record(0, 0, 0)})
                          .entity("fb", std::nullopt, {transform_record(4, 0, 0)})
                          .build());
  put(world, id_of("fa"), RuntimeFollowTarget{id_of("fb"), {0, 0, 0}, 0});
  put(world, id_of("fb"), RuntimeFollowTarget{id_of("fa"), {0, 0, 0}, 0});
  // The ids aren't ordered by name as far as the test knows, so it asks which is lower. If fa is
  // lower, fb snaps to 0 and fa then follows fb's new 0, so both end at 0; reading old poses would
  // swap them instead.
  const bool a_lower = id_of("fa") < id_of("fb");
  const std::array<float, 3> lower_start = a_lower ? std::array<float, 3>{0, 0, 0} : std::array<float, 3>{4, 0, 0};
  world.tick(1.0f / 60.0f);
  // The higher id snaps to the lower's old pose, then the lower to the higher's new one.
  expect_near3(pose(world, id_of("fa")).translation, lower_start, 1e-5f, "fa");
  expect_near3(pose(world, id_of("fb")).translation, lower_start, 1e-5f, "fb");
}

// Observe mode simulates without storing, so the first tick advances the counter but adds no
// record. The three recorded ticks are therefore numbers 2 to 4.
TEST(WorldTick, RecordsEverySimulatedTickInRecordMode) {
  RuntimeWorld world;
  world.load_snapshot(floor_and_box());
  world.set_observation_mode(RuntimeObservationMode::Observe);
  world.tick(1.0f / 60.0f);
  EXPECT_EQ(world.recorder().record_count(), 0u);
  world.set_observation_mode(RuntimeObservationMode::Record);
  for (int i = 0; i < 3; ++i) world.tick(1.0f / 60.0f);
  EXPECT_EQ(world.recorder().record_count(), 3u);
  world.set_runtime_paused(true);
  world.tick(1.0f / 60.0f);
  world.set_runtime_paused(false);
  world.set_simulation_enabled(false);
  world.tick(1.0f / 60.0f);
  EXPECT_EQ(world.recorder().record_count(), 3u) << "paused and unsimulated ticks record nothing";
  // The bound of 1000 lies past every tick made here, so the lookup falls back to the newest
  // record.
  const std::optional<RuntimeCapsule> newest = world.recorded_state_at_or_before(1000);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->state.tick, 4u);
  // rfind with start position 0 can match at the very front only, which makes this a test for the
  // prefix.
  EXPECT_EQ(newest->id.rfind("sha256:", 0), 0u);
}

// A structural change made by a script must reach the hierarchy order and the physics bodies
// within the same tick, and is reported through a flag that reading clears.
TEST(WorldTick, ScriptMutationsMarkTheStructureAndRebuildBodies) {
  RuntimeWorld world;
  test::FakeScriptSystem& scripts = test::install_fake_scripts(world);
  world.load_snapshot(floor_and_box());
  world.tick(1.0f / 60.0f);
  // An ordinary tick after a load reports no change, so the true value further down comes from the
  // spawn.
  EXPECT_FALSE(world.consume_runtime_structure_changed());
  const StableEntityId spawned = id_of("spawned");
  scripts.on_tick = [&](RuntimeRegistry& registry, float, const RuntimeInputFrame&, const ScriptPhysicsQueries&) {
    registry.set_component(spawned, test::transform_record(5, 5, 5));
    registry.set_component(spawned, box_body_record(1));
    registry.entt_registry().emplace_or_replace<RuntimeTag>(*registry.entt_entity(spawned));
    // The script edits the registry directly and also names the new entity in its mutations.
    scripts.next_mutations.spawned = {spawned};
  };
  world.tick(1.0f / 60.0f);
  EXPECT_TRUE(world.consume_runtime_structure_changed());
  EXPECT_FALSE(world.consume_runtime_structure_changed());
  EXPECT_TRUE(world.physics_system().has_body(spawned));
  EXPECT_NE(std::find(world.hierarchy_order().begin(), world.hierarchy_order().end(), spawned),
            world.hierarchy_order().end());
  // A reset removes what scripts spawned, and says so once.
  scripts.on_tick = nullptr;
  // No tick follows the reset, so the removal and the flag are the work of reset_game() itself.
  world.reset_game();
  EXPECT_FALSE(world.registry().contains(spawned));
  EXPECT_TRUE(world.consume_runtime_structure_changed());
  EXPECT_FALSE(world.consume_runtime_structure_changed());
}

}  // namespace
}  // namespace nalvo
