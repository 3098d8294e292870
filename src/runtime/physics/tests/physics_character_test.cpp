// The virtual character: stairs, slopes, floor sticking, moving platforms and pushing.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "physics_fixture.h"

namespace nalvo::test {
namespace {

// Walks the character along +X at `speed` with the given movement settings.
void walk(PhysicsScene& scene, StableEntityId hero, float speed, CharacterMovementConfig movement) {
  auto& control = scene.control(hero);
  control.controlled_axes = {true, false, true};
  control.linear_velocity = {speed, 0, 0};
  control.character_movement = movement;
  control.has_character_movement = true;
}

float feet(PhysicsScene& scene, StableEntityId hero) { return scene.position(hero)[1] - 0.9f; }

struct StairCase {
  const char* name;
  float step_rise;
  float step_height_setting;
  bool climbs;
};

class CharacterStairs : public ::testing::TestWithParam<StairCase> {};

TEST_P(CharacterStairs, ClimbsOnlyStepsItMayWalkUp) {
  const StairCase c = GetParam();
  PhysicsScene scene;
  scene.add_floor();
  scene.add("step", BodyDesc{.position = {4, c.step_rise / 2, 0}, .body_type = 0, .dimensions = {4, c.step_rise, 6}});
  const auto hero = scene.add_character("hero", {0, 0.9f, 0});
  walk(scene, hero, 2, {c.step_height_setting, 0.1f, 0, 50});
  scene.step(150);
  if (c.climbs) {
    EXPECT_GT(scene.position(hero)[0], 3.0f);
    EXPECT_NEAR(feet(scene, hero), c.step_rise, 0.05f);
  } else {
    EXPECT_LT(scene.position(hero)[0], 2.0f);
    EXPECT_NEAR(feet(scene, hero), 0, 0.05f);
  }
}

// The rounded foot of the capsule (radius 0.3) meets an edge up to 0.3 (1 - cos 50 deg) = 0.107
// above the lifted foot as a walkable slope, so with a step height of 0.35 the highest edge it
// takes is about 0.457.
INSTANTIATE_TEST_SUITE_P(Steps, CharacterStairs,
                         ::testing::Values(StairCase{"LowStep", 0.25f, 0.35f, true},
                                           StairCase{"TooHigh", 0.6f, 0.35f, false},
                                           StairCase{"JustUnderTheStepHeight", 0.33f, 0.35f, true},
                                           StairCase{"OverTheStepAndTheRoundedFoot", 0.5f, 0.35f, false},
                                           StairCase{"StairWalkingOff", 0.25f, 0.0f, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A ramp rising along +X from x = 2, `degrees` steep.
void add_ramp(PhysicsScene& scene, float degrees) {
  const float a = degrees * 3.14159265f / 180.0f;
  const float length = 6, thickness = 0.2f;
  // Rotation about Z by +a lifts the +X end.
  const std::array<float, 4> q{std::cos(a / 2), 0, 0, std::sin(a / 2)};
  const float cx = 2 + std::cos(a) * length / 2 + std::sin(a) * thickness / 2;
  const float cy = std::sin(a) * length / 2 - std::cos(a) * thickness / 2;
  scene.add("ramp", BodyDesc{.position = {cx, cy, 0}, .body_type = 0, .dimensions = {length, thickness, 6}, .rotation = q});
}

TEST(CharacterSlopes, WalksUpGentleSlopesAndStopsAtSteepOnes) {
  for (float degrees : {25.0f, 65.0f}) {
    PhysicsScene scene;
    scene.add_floor();
    add_ramp(scene, degrees);
    const auto hero = scene.add_character("hero", {0, 0.9f, 0});
    walk(scene, hero, 2, {0, 0.1f, 0, 50});
    scene.step(150);
    if (degrees < 50) {
      EXPECT_GT(feet(scene, hero), 1.0f) << degrees;
    } else {
      EXPECT_LT(feet(scene, hero), 0.35f) << degrees;
      EXPECT_LT(scene.position(hero)[0], 2.3f) << degrees;
    }
  }
}

TEST(CharacterSlopes, SteepGroundCountsAsGround) {
  PhysicsScene scene;
  add_ramp(scene, 65);
  // Drop the character onto the middle of the steep ramp.
  const auto hero = scene.add_character("hero", {4, 6.5f, 0});
  bool grounded = false;
  for (int i = 0; i < 120 && !grounded; ++i) {
    scene.step();
    grounded = scene.physics.is_on_ground(scene.registry, hero, 0);
  }
  EXPECT_TRUE(grounded);
}

TEST(CharacterFloor, SticksToTheFloorGoingDownSmallSteps) {
  for (float snap : {0.0f, 0.5f}) {
    PhysicsScene scene;
    for (int k = 0; k < 6; ++k) {
      scene.add("stair-" + std::to_string(k),
                BodyDesc{.position = {2.0f * k + 1, -0.1f * k - 0.5f, 0}, .body_type = 0, .dimensions = {2, 1, 6}});
    }
    const auto hero = scene.add_character("hero", {0.5f, 0.9f, 0});
    scene.step(10);
    walk(scene, hero, 4, {0, snap, 0, 50});
    int airborne = 0;
    for (int i = 0; i < 120; ++i) {
      scene.step();
      if (!scene.physics.is_on_ground(scene.registry, hero, 0)) ++airborne;
    }
    if (snap > 0) {
      EXPECT_EQ(airborne, 0);
    } else {
      EXPECT_GT(airborne, 0);
    }
  }
}

TEST(CharacterFloor, RidesAMovingPlatform) {
  PhysicsScene scene;
  const auto platform = scene.add("platform", BodyDesc{.position = {0, -0.1f, 0}, .body_type = 2, .dimensions = {4, 0.2f, 4}});
  const auto hero = scene.add_character("hero", {0, 0.9f, 0});
  scene.step(10);
  const float start = scene.position(hero)[0];
  for (int i = 0; i < 60; ++i) {
    scene.get<RuntimeTransform>(platform)->translation[0] += 1.0f * kStep;
    scene.step();
  }
  EXPECT_NEAR(scene.position(hero)[0] - start, 1.0f, 0.1f);
  EXPECT_NEAR(feet(scene, hero), 0.0f, 0.05f);
  EXPECT_TRUE(scene.physics.is_on_ground(scene.registry, hero, 0));
}

TEST(CharacterFloor, StandingStillAccumulatesNoFallSpeed) {
  PhysicsScene scene;
  scene.add_floor();
  const auto hero = scene.add_character("hero", {0, 0.9f, 0});
  scene.step(120);
  EXPECT_NEAR((*scene.physics.linear_velocity(scene.registry, hero))[1], 0.0f, 1e-4);
  EXPECT_NEAR(feet(scene, hero), 0.0f, 0.03f);

  // An impulse on a character is divided by its mass (at least 0.001).
  scene.get<RigidBody>(hero)->mass = 0;
  scene.control(hero).linear_impulse = {0, 0.005f, 0};
  scene.control(hero).has_linear_impulse = true;
  scene.step();
  EXPECT_GT(feet(scene, hero), 0.05f);  // jumping at 5 m/s
}

TEST(CharacterPush, PushesADynamicBox) {
  PhysicsScene scene;
  scene.add_floor();
  const auto crate = scene.add("crate", BodyDesc{.position = {2, 0.5f, 0}, .mass = 10, .friction = 0.3f});
  const auto hero = scene.add_character("hero", {0, 0.9f, 0});
  walk(scene, hero, 2, {0, 0.1f, 0, 50});
  scene.step(120);
  EXPECT_GT(scene.position(crate)[0], 2.8f);
  EXPECT_LT(scene.position(hero)[0], scene.position(crate)[0]);
}

}  // namespace
}  // namespace nalvo::test
