// The script-installed motions: easing, looping, interruption and completion of tweens,
// spin, orbit, ping-pong, pulse and lifetimes, and what they hand to physics.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "nalvo/world/transform_math.h"
#include "world_fixture.h"

namespace nalvo {
namespace {

using test::box_body_record;
using test::id_of;
using test::pose;
using test::put;
using test::SceneBuilder;
using test::transform_record;

// Installs motion components straight into a world, ticks it with chosen frame times and compares
// poses, component state and physics state with values worked out by hand. MotionTable runs one
// motion per fresh MotionWorld, a small scene without bodies. The other tests cover what a single
// motion cannot show: replacing a tween, a disabled parent, the removal of a subtree and the
// hand-over to physics. Motions that change a pose get a RuntimeTransformOverride put on first.
constexpr float pi = 3.14159265f;

// Equal to the local transform MotionWorld loads for the mover, so a motion starting here does not
// make the entity jump. The two have to change together.
RuntimeTransform base_pose() {
  RuntimeTransform t;
  t.translation = {1, 2, 3};
  return t;
}

// Starts at base_pose with no time elapsed. Easing 0 is linear; at t = 0.25 the table expects 1 to
// give t * t * (3 - 2t) = 0.15625, 2 to give t * t = 0.0625 and 3 to give 1 - (1 - t) * (1 - t) =
// 0.4375. An unknown number such as 9 acts as 0.
RuntimeTransformTween tween_to(RuntimeTransform target, float duration, std::uint32_t easing, bool translation = true,
                               bool rotation = false, bool scale = false) {
  return RuntimeTransformTween{base_pose(), target, 0.0f, duration, easing, translation, rotation, scale};
}

RuntimeTransform moved(float x, float y, float z) {
  RuntimeTransform t;
  t.translation = {x, y, z};
  return t;
}

// One entity at (1, 2, 3) under a plain parent, ready for motions.
struct MotionWorld {
  RuntimeWorld world;
  StableEntityId mover = id_of("mover");

  // The parent sits at the origin, so the mover's local and world positions coincide. It also
  // gives a test an ancestor to disable instead of the mover itself.
  MotionWorld() {
    world.load_snapshot(SceneBuilder()
                            .entity("parent", std::nullopt, {transform_record(0, 0, 0)})
                            .entity("mover", "parent", {transform_record(1, 2, 3)})
                            .build());
  }
  ecs::Registry& r() { return world.registry().entt_registry(); }
  template <typename T>
  T* get() {
    return world.registry().try_get<T>(mover);
  }
};

TEST(Orchestration, MotionTable) {
  using Setup = std::function<void(MotionWorld&)>;
  // Captures the component by value, because the returned setup runs later, in the loop, when the
  // temporaries in the table's initialisers are gone.
  const auto with = [](auto component) -> Setup {
    return [component](MotionWorld& m) {
      // As the script world API installs motions: the override starts at the entity's pose.
      put(m.world, m.mover, RuntimeTransformOverride{base_pose(), false, false, false});
      put(m.world, m.mover, component);
    };
  };
  RuntimeTransform quarter_turn_z;
  quarter_turn_z.rotation = {0.70710677f, 0, 0, 0.70710677f};
  RuntimeTransform rotation_target = quarter_turn_z;
  RuntimeTransformTween rotation_only = tween_to(rotation_target, 1, 0, false, true, false);
  // Channels that are off are still written, with the start's values, so this case expects (7, 7,
  // 7) and (2, 2, 2) instead of the entity's own pose. Halfway, the turn is 45 degrees: w = cos
  // 22.5 = 0.92388 and z = sin 22.5 = 0.38268.
  rotation_only.start.translation = {7, 7, 7};
  rotation_only.start.scale = {2, 2, 2};

  const struct {
    const char* label;
    Setup setup;
    // One tick for each, in order. After 0.25 s a frame of -1 leaves the one-second tween at x =
    // 2, neither rewound nor finished.
    std::vector<float> frames;
    // Ping-pong adds distance * sin(phase) along the normalised direction: 0.5 s at speed pi gives
    // 1 + 2 * sin(pi/2) = 3, and 1.5 s gives 1 - 2 = -1. Without normalising (2, 0, 0), the first
    // would be 5.
    std::array<float, 3> translation;
    std::array<float, 4> rotation;  // compared up to sign
    // Pulse scales by 1 + amplitude * sin(phase). Amplitude 5 at 1.5 s would give 1 - 5 = -4, and
    // the floor of 0.001 keeps the scale above zero.
    std::array<float, 3> scale;
    // False for a tween that finished and was removed, and for the looping motions, which never
    // had one. A zero-duration tween is finished even by a frame of 0 s, though the pose is then
    // still the start.
    bool tween_left;
  } cases[] = {
      // Easing at a quarter of the way.
      {"linear", with(tween_to(moved(5, 2, 3), 1, 0)), {0.25f}, {2, 2, 3}, {1, 0, 0, 0}, {1, 1, 1}, true},
      {"smooth", with(tween_to(moved(5, 2, 3), 1, 1)), {0.25f}, {1 + 4 * 0.15625f, 2, 3}, {1, 0, 0, 0}, {1, 1, 1}, true},
      {"ease in", with(tween_to(moved(5, 2, 3), 1, 2)), {0.25f}, {1 + 4 * 0.0625f, 2, 3}, {1, 0, 0, 0}, {1, 1, 1}, true},
      {"ease out", with(tween_to(moved(5, 2, 3), 1, 3)), {0.25f}, {1 + 4 * 0.4375f, 2, 3}, {1, 0, 0, 0}, {1, 1, 1}, true},
      {"unknown easing is linear", with(tween_to(moved(5, 2, 3), 1, 9)), {0.25f}, {2, 2, 3}, {1, 0, 0, 0}, {1, 1, 1}, true},
      {"scale channel", with(tween_to(RuntimeTransform{{9, 9, 9}, {1, 0, 0, 0}, {3, 5, 1}}, 1, 0, false, false, true)), {0.5f}, {1, 2, 3}, {1, 0, 0, 0}, {2, 3, 1}, true},
      {"rotation only writes the start position and scale", with(rotation_only), {0.5f}, {7, 7, 7}, {0.9238795f, 0, 0, 0.38268343f}, {2, 2, 2}, true},
      // Completion.
      {"finishes on the target and is removed", with(tween_to(moved(5, 2, 3), 0.5f, 0)), {0.25f, 0.25f}, {5, 2, 3}, {1, 0, 0, 0}, {1, 1, 1}, false},
      {"the finished pose stays", with(tween_to(moved(5, 2, 3), 0.5f, 0)), {0.25f, 0.25f, 0.25f, 0.25f}, {5, 2, 3}, {1, 0, 0, 0}, {1, 1, 1}, false},
      {"zero duration ends at the target", with(tween_to(moved(5, 2, 3), 0, 0)), {0.1f}, {5, 2, 3}, {1, 0, 0, 0}, {1, 1, 1}, false},
      {"zero duration in a zero frame shows the start", with(tween_to(moved(5, 2, 3), 0, 0)), {0.0f}, {1, 2, 3}, {1, 0, 0, 0}, {1, 1, 1}, false},
      {"a negative frame freezes the tween", with(tween_to(moved(5, 2, 3), 1, 0)), {0.25f, -1.0f}, {2, 2, 3}, {1, 0, 0, 0}, {1, 1, 1}, true},
      // Looping motions.
      {"spin a quarter turn", with(RuntimeSpinMotion{{0, 0, 2}, pi}), {0.5f}, {1, 2, 3}, {0.70710677f, 0, 0, 0.70710677f}, {1, 1, 1}, false},
      {"spin comes round after a full turn", with(RuntimeSpinMotion{{0, 0, 1}, pi}), {0.5f, 0.5f, 0.5f, 0.5f}, {1, 2, 3}, {1, 0, 0, 0}, {1, 1, 1}, false},
      {"spin about a zero axis stays", with(RuntimeSpinMotion{{0, 0, 0}, pi}), {0.5f}, {1, 2, 3}, {1, 0, 0, 0}, {1, 1, 1}, false},
      {"orbit a quarter turn about y", with(RuntimeOrbitMotion{{0, 0, 0}, {0, 1, 0}, 2, pi / 2, 0}), {1.0f}, {-2, 0, 0}, {1, 0, 0, 0}, {1, 1, 1}, false},
      {"orbit about a zero axis sits on the centre", with(RuntimeOrbitMotion{{4, 5, 6}, {0, 0, 0}, 2, 1, 0}), {1.0f}, {4, 5, 6}, {1, 0, 0, 0}, {1, 1, 1}, false},
      {"ping-pong out", with(RuntimePingPongMotion{{2, 0, 0}, 2, pi, 0}), {0.5f}, {3, 2, 3}, {1, 0, 0, 0}, {1, 1, 1}, false},
      {"ping-pong back", with(RuntimePingPongMotion{{2, 0, 0}, 2, pi, 0}), {0.5f, 1.0f}, {-1, 2, 3}, {1, 0, 0, 0}, {1, 1, 1}, false},
      {"ping-pong full cycle", with(RuntimePingPongMotion{{2, 0, 0}, 2, pi, 0}), {0.5f, 0.5f, 0.5f, 0.5f}, {1, 2, 3}, {1, 0, 0, 0}, {1, 1, 1}, false},
      {"pulse never below 0.001", with(RuntimePulseMotion{5, pi, 0}), {1.5f}, {1, 2, 3}, {1, 0, 0, 0}, {0.001f, 0.001f, 0.001f}, false},
      {"pulse grows all three axes", with(RuntimePulseMotion{0.5f, pi, 0}), {0.5f}, {1, 2, 3}, {1, 0, 0, 0}, {1.5f, 1.5f, 1.5f}, false},
  };
  for (const auto& c : cases) {
    MotionWorld m;
    c.setup(m);
    for (float dt : c.frames) m.world.tick(dt);
    const RuntimeTransform t = pose(m.world, m.mover);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(t.translation[i], c.translation[i], 1e-4f) << c.label << " t" << i;
    // q and -q describe the same turn, so the sign of the dot product picks the matching one.
    // After a full spin the half angle is pi, and w may come out as -1 where 1 is expected.
    const float sign = (t.rotation[0] * c.rotation[0] + t.rotation[1] * c.rotation[1] + t.rotation[2] * c.rotation[2] +
                        t.rotation[3] * c.rotation[3]) < 0
                           ? -1.0f
                           : 1.0f;
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(sign * t.rotation[i], c.rotation[i], 1e-4f) << c.label << " r" << i;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(t.scale[i], c.scale[i], 1e-4f) << c.label << " s" << i;
    EXPECT_EQ(m.get<RuntimeTransformTween>() != nullptr, c.tween_left) << c.label;
  }
}

TEST(Orchestration, AReplacedTweenCarriesOnFromWhereTheEntityIs) {
  MotionWorld m;
  put(m.world, m.mover, RuntimeTransformOverride{});
  put(m.world, m.mover, tween_to(moved(5, 2, 3), 1, 0));
  m.world.tick(0.5f);
  ASSERT_NEAR(pose(m.world, m.mover).translation[0], 3.0f, 1e-5f);
  // Interrupt with a tween that starts where the entity now is.
  RuntimeTransformTween next{pose(m.world, m.mover), moved(3, 10, 3), 0.0f, 1.0f, 0, true, false, false};
  // The new tween replaces the old one and its elapsed time. Half a second on, y is halfway from 2
  // to 10 and x stays at 3; had the old tween gone on, x would be 5.
  put(m.world, m.mover, next);
  m.world.tick(0.5f);
  EXPECT_NEAR(pose(m.world, m.mover).translation[0], 3.0f, 1e-5f);
  EXPECT_NEAR(pose(m.world, m.mover).translation[1], 6.0f, 1e-5f);
  // Stopping leaves the entity where the motion left it.
  m.r().remove<RuntimeTransformTween>(*m.world.registry().entt_entity(m.mover));
  // The override is still there but nothing writes to it any more, so further ticks leave the pose
  // alone.
  m.world.tick(0.5f);
  m.world.tick(0.5f);
  EXPECT_NEAR(pose(m.world, m.mover).translation[1], 6.0f, 1e-5f);
}

TEST(Orchestration, DisabledEntitiesKeepTheirMotionState) {
  MotionWorld m;
  put(m.world, m.mover, RuntimeTransformOverride{});
  put(m.world, m.mover, RuntimeOrbitMotion{{0, 0, 0}, {0, 0, 1}, 1, 1, 0.5f});
  put(m.world, m.mover, RuntimePingPongMotion{{1, 0, 0}, 1, 1, 0.25f});
  put(m.world, m.mover, RuntimePulseMotion{1, 1, 0.75f});
  put(m.world, m.mover, tween_to(moved(5, 2, 3), 1, 0));
  // The mark goes on the parent, so the mover is held only because disabling reaches down the
  // hierarchy. Running, 0.3 s at speed 1 would have taken the orbit angle from 0.5 to 0.8.
  put(m.world, id_of("parent"), RuntimeDisabled{});
  for (int i = 0; i < 3; ++i) m.world.tick(0.1f);
  EXPECT_EQ(m.get<RuntimeOrbitMotion>()->angle, 0.5f);
  EXPECT_EQ(m.get<RuntimePingPongMotion>()->phase, 0.25f);
  EXPECT_EQ(m.get<RuntimePulseMotion>()->phase, 0.75f);
  EXPECT_EQ(m.get<RuntimeTransformTween>()->elapsed_seconds, 0.0f);
}

TEST(Orchestration, AnExpiredLifetimeTakesTheWholeSubtreeInOneFrame) {
  RuntimeWorld world;
  world.load_snapshot(SceneBuilder()
                          .entity("floor", std::nullopt, {transform_record(0, -0.5f, 0), box_body_record(0, {40, 1, 40})})
                          .entity("root", std::nullopt, {transform_record(0, 5, 0)})
                          .entity("child", "root", {transform_record(0, 1, 0)})
                          .entity("grandchild", "child", {transform_record(0, 1, 0), box_body_record(1)})
                          .entity("bystander", std::nullopt, {transform_record(3, 0, 0)})
                          .build());
  world.tick(1.0f / 60.0f);
  // Without a body at this point, the later check that it is gone would prove nothing.
  ASSERT_TRUE(world.physics_system().has_body(id_of("grandchild")));
  put(world, id_of("root"), RuntimeLifetime{0.3f});
  // Reading the flag clears it, so the next reading speaks for the 0.2 s tick alone.
  world.consume_runtime_structure_changed();
  // This leaves 0.1 s of the lifetime; the second tick passes the limit.
  world.tick(0.2f);
  EXPECT_TRUE(world.registry().contains(id_of("root")));
  EXPECT_FALSE(world.consume_runtime_structure_changed());
  world.tick(0.2f);
  for (const char* gone : {"root", "child", "grandchild"}) EXPECT_FALSE(world.registry().contains(id_of(gone))) << gone;
  EXPECT_TRUE(world.registry().contains(id_of("bystander")));
  EXPECT_FALSE(world.physics_system().has_body(id_of("grandchild")));
  EXPECT_TRUE(world.consume_runtime_structure_changed());
  EXPECT_EQ(world.hierarchy_order().size(), 2u);
}

TEST(Orchestration, ScalingTweenRebuildsItsBodyOnceWhenItFinishes) {
  RuntimeWorld world;
  world.load_snapshot(SceneBuilder()
                          .entity("floor", std::nullopt, {transform_record(0, -0.5f, 0), box_body_record(0, {40, 1, 40})})
                          .entity("box", std::nullopt, {transform_record(0, 20, 0), box_body_record(1)})
                          .build());
  const StableEntityId box = id_of("box");
  const auto vertical_speed = [&] { return (*world.physics_system().linear_velocity(world.registry(), box))[1]; };
  for (int i = 0; i < 5; ++i) world.tick(1.0f / 60.0f);
  RuntimeTransform start = pose(world, box);
  RuntimeTransform target = start;
  target.scale = {2, 2, 2};
  put(world, box, RuntimeTransformOverride{});
  // A length of 2.5 frames ends the tween in the middle of the third tick, so rounding cannot
  // shift the end to the second or fourth.
  put(world, box, RuntimeTransformTween{start, target, 0.0f, 2.5f / 60.0f, 0, false, false, true});
  world.tick(1.0f / 60.0f);
  world.tick(1.0f / 60.0f);
  const float running = vertical_speed();
  // Seven steps of falling give about -7 * 0.1635 = -1.14, well past the limit of about -0.88. A
  // body rebuilt at the tween's first tick would have reached only about -0.33.
  EXPECT_LT(running, -6 * 9.81f / 60.0f + 0.1f) << "still the same falling body";
  world.tick(1.0f / 60.0f);
  // Rebuilding drops the old velocity; the old body would be near -1.31 after its eighth step.
  EXPECT_NEAR(vertical_speed(), -9.81f / 60.0f, 0.05f) << "a new body took one step";
  EXPECT_EQ(world.registry().try_get<RuntimeTransformTween>(box), nullptr);
}

TEST(Orchestration, MotionsOfDynamicBodiesBecomePhysicsTargets) {
  RuntimeWorld world;
  world.load_snapshot(SceneBuilder()
                          .entity("target", std::nullopt, {transform_record(10, 5, 0)})
                          .entity("holder", std::nullopt, {transform_record(0, 3, 0)})
                          .entity("chaser", "holder", {transform_record(0, 0, 0), box_body_record(1)})
                          .entity("spinner", std::nullopt, {transform_record(0, 8, 0), box_body_record(1)})
                          .entity("plain", std::nullopt, {transform_record(0, 0, 0)})
                          .build());
  put(world, id_of("chaser"), RuntimeTransformOverride{});
  put(world, id_of("chaser"), RuntimeFollowTarget{id_of("target"), {0, 1, 0}, 0, true});
  put(world, id_of("spinner"), RuntimeTransformOverride{});
  put(world, id_of("spinner"), RuntimeSpinMotion{{0, 1, 0}, pi});
  put(world, id_of("plain"), RuntimeTransformOverride{});
  put(world, id_of("plain"), RuntimeFollowTarget{id_of("target"), {0, 0, 0}, 0});
  world.begin_scene_establishment();  // no step consumes the targets
  world.tick(0.5f);
  const auto* chase = world.registry().try_get<RuntimePhysicsControl>(id_of("chaser"));
  ASSERT_NE(chase, nullptr);
  EXPECT_TRUE(chase->has_target_position);
  // The target's (10, 5, 0) plus the offset (0, 1, 0). Relative to holder, which stands at y = 3,
  // it would be (10, 3, 0).
  EXPECT_EQ(chase->target_position, (std::array<float, 3>{10, 6, 0})) << "in world terms";
  EXPECT_TRUE(chase->has_target_rotation);
  const auto* spin = world.registry().try_get<RuntimePhysicsControl>(id_of("spinner"));
  ASSERT_NE(spin, nullptr);
  EXPECT_TRUE(spin->has_target_rotation);
  EXPECT_FALSE(spin->has_target_position);
  // pi radians per second for 0.5 s is 90 degrees about y, so the y component, at index 2 because
  // w comes first, is sin 45.
  EXPECT_NEAR(spin->target_rotation[2], 0.70710677f, 1e-5f);
  EXPECT_EQ(world.registry().try_get<RuntimePhysicsControl>(id_of("plain")), nullptr) << "no body to steer";
}

}  // namespace
}  // namespace nalvo
