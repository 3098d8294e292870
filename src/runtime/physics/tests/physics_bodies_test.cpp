// Rigid bodies: integration, material combining, controls, layers, limits and suspension.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "physics_fixture.h"

namespace nalvo::test {
namespace {

TEST(PhysicsBodies, FallFromRestFollowsTheFixedStep) {
  for (float gravity_factor : {1.0f, 2.0f, 0.0f}) {
    PhysicsScene scene;
    const auto ball = scene.add("ball", BodyDesc{.position = {0, 100, 0}, .collider = 2, .gravity_factor = gravity_factor});
    scene.step(60);
    // Semi-implicit Euler with damping v *= (1 - 0.05 dt) before gravity is added.
    double v = 0, y = 100;
    for (int i = 0; i < 60; ++i) {
      v = v * (1 - 0.05 * kStep) - 9.81 * gravity_factor * kStep;
      y += v * kStep;
    }
    EXPECT_NEAR(scene.position(ball)[1], y, 1e-3) << "gravity factor " << gravity_factor;
  }
}

struct BounceCase {
  const char* name;
  float ball_restitution;
  float floor_restitution;
  bool bounces;
};

class PhysicsRestitution : public ::testing::TestWithParam<BounceCase> {};

TEST_P(PhysicsRestitution, CombinesAsTheLargerOfTheTwo) {
  const BounceCase c = GetParam();
  PhysicsScene scene;
  scene.add_floor(0, 0.5f, c.floor_restitution);
  const auto ball = scene.add("ball", BodyDesc{.position = {0, 3, 0}, .collider = 2, .restitution = c.ball_restitution});
  float peak_after_contact = 0;
  bool touched = false;
  for (int i = 0; i < 150; ++i) {
    scene.step();
    const float y = scene.position(ball)[1];
    if (y < 0.6f) touched = true;
    if (touched) peak_after_contact = std::max(peak_after_contact, y);
  }
  ASSERT_TRUE(touched);
  if (c.bounces) {
    EXPECT_GT(peak_after_contact, 1.2f);
  } else {
    EXPECT_LT(peak_after_contact, 0.62f);
  }
}

INSTANTIATE_TEST_SUITE_P(Materials, PhysicsRestitution,
                         ::testing::Values(BounceCase{"BouncyBall", 0.8f, 0.0f, true},
                                           BounceCase{"BouncyFloor", 0.0f, 0.8f, true},
                                           BounceCase{"NeitherBounces", 0.0f, 0.0f, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SlideCase {
  const char* name;
  float box_friction;
  float floor_friction;
  float min_distance;
  float max_distance;
};

class PhysicsFriction : public ::testing::TestWithParam<SlideCase> {};

TEST_P(PhysicsFriction, CombinesAsTheGeometricMean) {
  const SlideCase c = GetParam();
  PhysicsScene scene;
  scene.add_floor(0, c.floor_friction);
  const auto box = scene.add("box", BodyDesc{.position = {0, 0.5f, 0}, .mass = 2, .friction = c.box_friction});
  scene.step(10);  // settle
  const float start = scene.position(box)[0];
  auto& control = scene.control(box);
  control.linear_impulse = {8, 0, 0};  // 4 m/s
  control.has_linear_impulse = true;
  scene.step(60);
  const float distance = scene.position(box)[0] - start;
  EXPECT_GE(distance, c.min_distance);
  EXPECT_LE(distance, c.max_distance);
}

// sqrt(1 * 0) = 0: no friction at all; sqrt(0.5 * 0.5) = 0.5: stops after about 1.6 m.
INSTANTIATE_TEST_SUITE_P(Materials, PhysicsFriction,
                         ::testing::Values(SlideCase{"FrictionlessFloor", 1.0f, 0.0f, 3.7f, 4.1f},
                                           SlideCase{"BothHalf", 0.5f, 0.5f, 1.2f, 2.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PhysicsBodies, StableContactMotionNeverBounces) {
  for (bool stable : {false, true}) {
    PhysicsScene scene;
    scene.add_floor(0, 0.5f, 1.0f);
    const auto ball = scene.add("ball", BodyDesc{.position = {0, 3, 0}, .collider = 2, .restitution = 1.0f});
    scene.control(ball);  // a control without requests
    if (stable) scene.attach<RuntimeStableContactMotion>(ball);
    float peak = 0;
    bool touched = false;
    for (int i = 0; i < 150; ++i) {
      scene.step();
      const float y = scene.position(ball)[1];
      touched = touched || y < 0.6f;
      if (touched) peak = std::max(peak, y);
    }
    if (stable) {
      EXPECT_LT(peak, 0.62f);
    } else {
      EXPECT_GT(peak, 1.5f);
    }
  }
}

TEST(PhysicsBodies, KinematicBodyArrivesAtItsTransformAndIsNeverOverwritten) {
  PhysicsScene scene;
  const auto platform = scene.add("platform", BodyDesc{.position = {0, 0, 0}, .body_type = 2});
  scene.step();
  scene.get<RuntimeTransform>(platform)->translation = {2, 1, 0};
  scene.step();
  EXPECT_EQ(scene.position(platform), (std::array<float, 3>{2, 1, 0}));
  const auto states = scene.physics.capture_body_states(scene.registry);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_NEAR(states[0].transform.translation[0], 2, 1e-5);
  EXPECT_NEAR(states[0].transform.translation[1], 1, 1e-5);
  const auto velocity = scene.physics.linear_velocity(scene.registry, platform);
  ASSERT_TRUE(velocity);
  EXPECT_NEAR((*velocity)[0], 2 * 60, 1e-2);  // it moved 2 m in one step
}

TEST(PhysicsBodies, DampingAndSpeedLimitsHold) {
  PhysicsScene scene;
  const auto ball = scene.add("ball", BodyDesc{.position = {0, 0, 0}, .collider = 2, .gravity_factor = 0});
  auto& control = scene.control(ball);
  control.linear_impulse = {10, 0, 0};
  control.has_linear_impulse = true;
  scene.step(60);
  EXPECT_NEAR((*scene.physics.linear_velocity(scene.registry, ball))[0], 10 * std::pow(1 - 0.05 / 60, 60), 1e-3);

  scene.control(ball).linear_impulse = {5000, 0, 0};
  scene.control(ball).has_linear_impulse = true;
  scene.step();
  EXPECT_LE((*scene.physics.linear_velocity(scene.registry, ball))[0], 500.0f + 1e-3f);
}

// A script may ask for any finite speed or push. One past the limits goes at the limit in the
// direction asked, however far past: a speed's square overflows a float from about 2e19 m/s,
// and a push of 3e38 on a light body makes an infinite speed.
TEST(PhysicsBodies, SpeedsFarPastTheLimitsGoAtTheLimit) {
  enum class Ask { Velocity, Spin, Push, AngularPush };
  const struct {
    const char* name;
    Ask ask;
    std::array<float, 3> amount;
  } cases[] = {
      {"1e4 along x", Ask::Velocity, {1e4f, 0, 0}},
      {"1e20 along x", Ask::Velocity, {1e20f, 0, 0}},
      {"-3e38 along y", Ask::Velocity, {0, -3e38f, 0}},
      {"3e38 on every axis", Ask::Velocity, {3e38f, 3e38f, 3e38f}},
      {"spin of 1e20 about y", Ask::Spin, {0, 1e20f, 0}},
      {"spin of 3e38 about every axis", Ask::Spin, {3e38f, 3e38f, 3e38f}},
      {"push of 3e38 along z", Ask::Push, {0, 0, 3e38f}},
      {"push of 3e38 on every axis", Ask::Push, {3e38f, -3e38f, 3e38f}},
      {"angular push of 3e38 about x", Ask::AngularPush, {3e38f, 0, 0}},
      {"angular push of 3e38 about every axis", Ask::AngularPush, {3e38f, 3e38f, -3e38f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhysicsScene scene;
    const auto ball = scene.add("ball", BodyDesc{.position = {0, 0, 0}, .collider = 2, .mass = 0.1f, .gravity_factor = 0});
    auto& control = scene.control(ball);
    switch (c.ask) {
      case Ask::Velocity:
        control.linear_velocity = c.amount;
        control.controlled_axes = {true, true, true};
        break;
      case Ask::Spin:
        control.angular_velocity = c.amount;
        control.controlled_angular_axes = {true, true, true};
        break;
      case Ask::Push:
        control.linear_impulse = c.amount;
        control.has_linear_impulse = true;
        break;
      case Ask::AngularPush:
        control.angular_impulse = c.amount;
        control.has_angular_impulse = true;
        break;
    }
    scene.step();
    const bool angular = c.ask == Ask::Spin || c.ask == Ask::AngularPush;
    const std::array<float, 3> v = *(angular ? scene.physics.angular_velocity(scene.registry, ball)
                                             : scene.physics.linear_velocity(scene.registry, ball));
    const double limit = angular ? 0.25 * std::numbers::pi * 60 : 500.0;
    const double speed = std::hypot(double{v[0]}, double{v[1]}, double{v[2]});
    EXPECT_NEAR(speed, limit, limit * 1e-3) << v[0] << ", " << v[1] << ", " << v[2];
    if (!(speed > 0)) continue;
    const double asked = std::hypot(double{c.amount[0]}, double{c.amount[1]}, double{c.amount[2]});
    // A sphere's inertia is the same about every axis, so an angular push turns it about its own axis.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(v[i] / speed, c.amount[i] / asked, 1e-3) << "axis " << i;
    const RuntimeTransform& pose = *scene.get<RuntimeTransform>(ball);
    for (float x : pose.translation) EXPECT_TRUE(std::isfinite(x));
    for (float x : pose.rotation) EXPECT_TRUE(std::isfinite(x));
  }
}

// A spinning sphere (no gyroscopic effect) loses 5 % of its spin per second, and no impulse
// spins it beyond a quarter turn per step at 60 Hz.
TEST(PhysicsBodies, AngularDampingAndSpeedLimitHold) {
  PhysicsScene scene;
  const auto ball = scene.add("ball", BodyDesc{.collider = 2, .gravity_factor = 0});
  auto spin = [&] { return (*scene.physics.angular_velocity(scene.registry, ball))[1]; };
  scene.control(ball).angular_impulse = {0, 0.5f, 0};
  scene.control(ball).has_angular_impulse = true;
  scene.step();
  const float start = spin();
  ASSERT_GT(start, 0.0f);
  scene.step(60);
  EXPECT_NEAR(spin(), start * std::pow(1 - 0.05 / 60, 60), 1e-4 * start);

  scene.control(ball).angular_impulse = {0, 1000, 0};
  scene.control(ball).has_angular_impulse = true;
  scene.step();
  EXPECT_LE(spin(), 0.25 * std::numbers::pi * 60 + 1e-3);
  EXPECT_GT(spin(), 0.25 * std::numbers::pi * 60 * (1 - 0.05 / 60) - 1e-3);
}

TEST(PhysicsBodies, ControlsAreConsumedOnceAndTeleportsStopTheBody) {
  PhysicsScene scene;
  const auto ball = scene.add("ball", BodyDesc{.position = {0, 0, 0}, .collider = 2, .gravity_factor = 0});
  auto& control = scene.control(ball);
  control.linear_impulse = {0, 0, 3};
  control.has_linear_impulse = true;
  scene.step();
  EXPECT_FALSE(scene.control(ball).has_linear_impulse);
  scene.step();
  EXPECT_NEAR((*scene.physics.linear_velocity(scene.registry, ball))[2], 3, 0.01);

  scene.control(ball).target_position = {5, 5, 5};
  scene.control(ball).has_target_position = true;
  scene.step();
  EXPECT_FALSE(scene.control(ball).has_target_position);
  const auto p = scene.position(ball);
  EXPECT_NEAR(p[0], 5, 1e-4);
  EXPECT_NEAR(p[2], 5, 1e-4);
  EXPECT_NEAR((*scene.physics.linear_velocity(scene.registry, ball))[2], 0, 1e-4);

  // Axis overrides act on every step while the other axes stay free.
  scene.control(ball).controlled_axes = {true, false, false};
  scene.control(ball).linear_velocity = {3, 0, 0};
  scene.step(30);
  // Damping acts once per step on the velocity just set.
  EXPECT_NEAR(scene.position(ball)[0], 5 + 3 * (1 - 0.05 * kStep) * 30 * kStep, 1e-4);
}

TEST(PhysicsBodies, RequestsOnBodiesThatCannotTakeThemStayPending) {
  PhysicsScene scene;
  const auto wall = scene.add("wall", BodyDesc{.body_type = 0});
  scene.control(wall).has_linear_impulse = true;
  const auto suspended = scene.add("ghost", BodyDesc{.position = {5, 0, 0}});
  scene.control(suspended).has_target_position = true;
  scene.physics.set_suspended_entities(scene.registry, {suspended});
  scene.step();
  EXPECT_TRUE(scene.control(wall).has_linear_impulse);
  EXPECT_TRUE(scene.control(suspended).has_target_position);
}

TEST(PhysicsBodies, ZeroOrNegativeStepChangesNothing) {
  PhysicsScene scene;
  const auto ball = scene.add("ball", BodyDesc{.position = {0, 10, 0}, .collider = 2});
  scene.step(1, 0.0f);
  scene.step(1, -1.0f);
  EXPECT_FALSE(scene.physics.has_body(ball));
  EXPECT_EQ(scene.position(ball)[1], 10);
}

// A size from a scene or a live edit that is no finite number, or whose product with the
// entity's scale overflows, is no size a body can have: the body takes the default size, as
// an unset one does, and lands on the floor like any other.
struct UnusableSizeCase {
  const char* name;
  std::uint32_t collider;
  std::array<float, 3> dimensions;
  float scale;
};

// Every case's unusable axis is its height (or all three), which takes the default 0.42: the
// body rests with its centre half of that above the floor.
constexpr float kDefaultRestingHeight = 0.21f;

class PhysicsUnusableSize : public ::testing::TestWithParam<UnusableSizeCase> {};

TEST_P(PhysicsUnusableSize, TakesTheDefaultSize) {
  const UnusableSizeCase& c = GetParam();
  PhysicsScene scene;
  scene.add_floor();
  const auto body = scene.add("body", BodyDesc{.position = {0, 2, 0}, .collider = c.collider, .dimensions = c.dimensions});
  scene.get<RuntimeTransform>(body)->scale = {c.scale, c.scale, c.scale};
  scene.step(180);
  ASSERT_TRUE(scene.physics.has_body(body));
  const auto p = scene.position(body);
  for (float v : p) ASSERT_TRUE(std::isfinite(v)) << c.name;
  EXPECT_NEAR(p[1], kDefaultRestingHeight, 0.03f) << c.name;
}

constexpr float kInfinity = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(Sizes, PhysicsUnusableSize,
                         ::testing::Values(UnusableSizeCase{"box_infinite_height", 1, {1, kInfinity, 1}, 1},
                                           UnusableSizeCase{"box_negative_infinite", 1, {1, -kInfinity, 1}, 1},
                                           UnusableSizeCase{"box_height_not_a_number", 1, {1, std::nanf(""), 1}, 1},
                                           UnusableSizeCase{"box_overflowing_scale", 1, {1, 3e38f, 1}, 10},
                                           UnusableSizeCase{"sphere_infinite", 2, {kInfinity, kInfinity, kInfinity}, 1},
                                           UnusableSizeCase{"cylinder_infinite_height", 3, {1, kInfinity, 1}, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PhysicsBodies, StaticBodiesNeverCollideWithEachOtherButMovingOnesDo) {
  PhysicsScene scene;
  scene.add("a", BodyDesc{.position = {0, 0, 0}, .body_type = 0});
  scene.add("b", BodyDesc{.position = {0.2f, 0, 0}, .body_type = 0});
  const auto kinematic = scene.add("k", BodyDesc{.position = {10, 0, 0}, .body_type = 2});
  const auto falling = scene.add("box", BodyDesc{.position = {10, 3, 0}});
  scene.step(120);
  // The dynamic box lands on the kinematic one (the moving layer collides with itself).
  EXPECT_NEAR(scene.position(falling)[1], 1.0f, 0.05f);
  EXPECT_EQ(scene.position(kinematic)[1], 0);
}

TEST(PhysicsBodies, SuspensionRemovesBodiesUntilTheSetEmpties) {
  PhysicsScene scene;
  const auto a = scene.add("a", BodyDesc{.position = {0, 0, 0}, .gravity_factor = 0});
  const auto b = scene.add("b", BodyDesc{.position = {3, 0, 0}, .gravity_factor = 0});
  scene.physics.prepare(scene.registry);
  ASSERT_TRUE(scene.physics.has_body(a));

  scene.physics.set_suspended_entities(scene.registry, {a, b});
  EXPECT_FALSE(scene.physics.has_body(a));
  EXPECT_FALSE(scene.physics.has_body(b));

  // b leaves a non-empty set: no body until the next synchronisation.
  scene.physics.set_suspended_entities(scene.registry, {a});
  EXPECT_FALSE(scene.physics.has_body(b));
  scene.physics.prepare(scene.registry);
  EXPECT_TRUE(scene.physics.has_body(b));
  EXPECT_FALSE(scene.physics.has_body(a));

  // An empty set brings every body back at once.
  scene.physics.set_suspended_entities(scene.registry, {});
  EXPECT_TRUE(scene.physics.has_body(a));
}

TEST(PhysicsBodies, DisabledEntitiesKeepTheTransformOthersGiveThem) {
  PhysicsScene scene;
  const auto box = scene.add("box", BodyDesc{.position = {0, 5, 0}});
  scene.attach<RuntimeDisabledInHierarchy>(box);
  scene.step(10);
  EXPECT_FALSE(scene.physics.has_body(box));
  EXPECT_EQ(scene.position(box)[1], 5);
}

TEST(PhysicsBodies, BodyLimitLeavesLaterEntitiesWithoutBodies) {
  PhysicsScene scene;
  for (int i = 0; i < 4097; ++i) {
    scene.add("static-" + std::to_string(i), BodyDesc{.position = {float(i % 64) * 2, 0, float(i / 64) * 2}, .body_type = 0});
  }
  scene.physics.prepare(scene.registry);
  int with_body = 0;
  for (int i = 0; i < 4097; ++i) {
    with_body += scene.physics.has_body(make_stable_entity_id("static-" + std::to_string(i))) ? 1 : 0;
  }
  EXPECT_EQ(with_body, 4096);
}

// Past the limit a world misbehaves visibly (a floor without a body lets every box through),
// so the first refusal is told once with the count, and the count follows the registry.
TEST(PhysicsBodies, BodyLimitIsToldOnceWithTheCountLeftOut) {
  PhysicsScene scene;
  for (int i = 0; i < 4100; ++i) {
    scene.add("box-" + std::to_string(i), BodyDesc{.position = {float(i % 64) * 2, 1, float(i / 64) * 2}});
  }
  scene.add_floor();
  EXPECT_EQ(scene.physics.entities_without_body(), 0u);

  testing::internal::CaptureStderr();
  scene.step(3);
  const std::string told = testing::internal::GetCapturedStderr();
  EXPECT_EQ(told, "physics: the world holds at most 4096 rigid bodies; 5 entities are left without a body\n");
  EXPECT_EQ(scene.physics.entities_without_body(), 5u);

  // Fewer entities: the count follows, and nothing more is logged, neither when it drops
  // nor when the world is past its limit again.
  testing::internal::CaptureStderr();
  // (A body of a removed entity goes at the end of a pass, so its place is taken one step later.)
  for (int i = 0; i < 3; ++i) scene.registry.destroy_entity(make_stable_entity_id("box-" + std::to_string(i)));
  scene.step(2);
  EXPECT_EQ(scene.physics.entities_without_body(), 2u);
  for (int i = 0; i < 4; ++i) scene.registry.destroy_entity(make_stable_entity_id("box-" + std::to_string(10 + i)));
  scene.step(2);
  EXPECT_EQ(scene.physics.entities_without_body(), 0u);
  EXPECT_TRUE(scene.physics.has_body(make_stable_entity_id("floor")));
  EXPECT_TRUE(scene.physics.has_body(make_stable_entity_id("box-4099")));
  for (int i = 0; i < 3; ++i) scene.add("late-" + std::to_string(i), BodyDesc{.position = {0, 50.0f + 2 * i, 0}});
  scene.step();
  EXPECT_EQ(scene.physics.entities_without_body(), 1u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(PhysicsBodies, CharacterAndBodySwapWhenTheColliderChanges) {
  PhysicsScene scene;
  scene.add_floor();
  const auto hero = scene.add_character("hero", {0, 0.9f, 0});
  scene.physics.prepare(scene.registry);
  ASSERT_TRUE(scene.physics.has_body(hero));
  PhysicsRaycastHit hit;
  // A character is no body of the world: rays pass through it.
  ASSERT_TRUE(scene.physics.raycast(scene.registry, {0, 5, 0}, {0, -1, 0}, 10, std::nullopt, hit));
  EXPECT_NE(hit.entity, hero);

  scene.get<RigidBody>(hero)->collider = 1;
  scene.physics.prepare(scene.registry);
  ASSERT_TRUE(scene.physics.raycast(scene.registry, {0, 5, 0}, {0, -1, 0}, 10, std::nullopt, hit));
  EXPECT_EQ(hit.entity, hero);
}

}  // namespace
}  // namespace nalvo::test
