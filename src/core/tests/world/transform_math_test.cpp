// Transform math checked against glm on random poses.
#include "nalvo/world/transform_math.h"

#include <gtest/gtest.h>

#define GLM_ENABLE_EXPERIMENTAL
#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/gtx/euler_angles.hpp>

#include <cmath>
#include <numbers>
#include <random>

namespace {

using nalvo::Quat;
using nalvo::RuntimeTransform;
using nalvo::Vec3;

constexpr float kPi = std::numbers::pi_v<float>;

// Rotation arrays hold w first, then x, y, z; the tests below index them on that basis.
glm::quat to_glm(const std::array<float, 4>& q) { return glm::quat(q[0], q[1], q[2], q[3]); }
glm::quat to_glm(Quat q) { return glm::quat(q.w, q.x, q.y, q.z); }
glm::vec3 to_glm(const std::array<float, 3>& v) { return glm::vec3(v[0], v[1], v[2]); }

// Reference matrix T * R * S: a point is scaled, then rotated, then translated. The rotation is
// normalised first, so its length cannot leak into the scale.
glm::mat4 matrix_of(const RuntimeTransform& t) {
  return glm::translate(glm::mat4(1.0f), to_glm(t.translation)) * glm::mat4_cast(glm::normalize(to_glm(t.rotation))) *
         glm::scale(glm::mat4(1.0f), to_glm(t.scale));
}

// Rotations compared as matrices, so q and -q count as equal.
void expect_same_rotation(glm::quat a, glm::quat b, float tolerance = 1e-4f) {
  // Normalising hides a wrong quaternion length, so a test that cares about unit length has to
  // check it separately.
  const glm::mat3 ma = glm::mat3_cast(glm::normalize(a));
  const glm::mat3 mb = glm::mat3_cast(glm::normalize(b));
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) EXPECT_NEAR(ma[c][r], mb[c][r], tolerance);
}

void expect_near(const std::array<float, 3>& a, glm::vec3 b, float tolerance) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], tolerance * std::max(1.0f, std::fabs(b[i])));
}

// GoogleTest builds a new fixture for each test, so the generator restarts from the same seed and
// a test sees the same poses whichever tests ran before it.
class RandomPoses : public ::testing::Test {
 protected:
  float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }

  std::array<float, 4> rotation() {
    // The order in which constructor arguments are evaluated is unspecified, so compilers may
    // assign the draws to different components; the result is a unit rotation either way.
    const glm::quat q = glm::normalize(glm::quat(uniform(-1, 1), uniform(-1, 1), uniform(-1, 1), uniform(-1, 1)));
    return {q.w, q.x, q.y, q.z};
  }

  RuntimeTransform pose(float min_scale = 0.2f) {
    RuntimeTransform t;
    t.translation = {uniform(-10, 10), uniform(-10, 10), uniform(-10, 10)};
    t.rotation = rotation();
    // About one axis in five is mirrored by a negative scale. The magnitude stays at min_scale or
    // above, which keeps the parent invertible in the local-from-world test.
    for (float& s : t.scale) s = uniform(min_scale, 3.0f) * (uniform(0, 1) < 0.2f ? -1.0f : 1.0f);
    return t;
  }

  std::mt19937 rng{20261216};
};

TEST_F(RandomPoses, ComposeMatchesMatrixProductAndQuaternionProduct) {
  for (int i = 0; i < 500; ++i) {
    const RuntimeTransform parent = pose();
    const RuntimeTransform child = pose();
    const RuntimeTransform out = nalvo::compose_runtime_transform(parent, child);
    // Only the child's origin is checked against the matrix. A rotated child under a non-uniformly
    // scaled parent can give a sheared product, which separate translation, rotation and scale
    // cannot hold; rotation and scale are therefore compared as plain products below.
    const glm::vec4 world_point = matrix_of(parent) * glm::vec4(to_glm(child.translation), 1.0f);
    expect_near(out.translation, glm::vec3(world_point), 1e-4f);
    expect_same_rotation(to_glm(out.rotation), to_glm(parent.rotation) * to_glm(child.rotation));
    expect_near(out.scale, to_glm(parent.scale) * to_glm(child.scale), 1e-6f);
    EXPECT_NEAR(glm::length(to_glm(out.rotation)), 1.0f, 1e-5f);
  }
}

TEST_F(RandomPoses, LocalFromWorldInvertsTheParentAndRoundTrips) {
  for (int i = 0; i < 500; ++i) {
    const RuntimeTransform parent = pose();
    const RuntimeTransform world = pose();
    const RuntimeTransform local = nalvo::local_runtime_transform_from_world(parent, world);
    // The w of 1 makes the parent's translation count, so this undoes translation, rotation and
    // scale together.
    const glm::vec4 expected = glm::inverse(matrix_of(parent)) * glm::vec4(to_glm(world.translation), 1.0f);
    expect_near(local.translation, glm::vec3(expected), 1e-3f);
    expect_same_rotation(to_glm(local.rotation), glm::inverse(to_glm(parent.rotation)) * to_glm(world.rotation));
    expect_near(local.scale, to_glm(world.scale) / to_glm(parent.scale), 1e-5f);

    // Composing with the same parent must undo the conversion. Parent scales down to 0.2 magnify
    // rounding errors up to five times on the way into local space.
    const RuntimeTransform back = nalvo::compose_runtime_transform(parent, local);
    expect_near(back.translation, to_glm(world.translation), 1e-3f);
    expect_same_rotation(to_glm(back.rotation), to_glm(world.rotation));
    expect_near(back.scale, to_glm(world.scale), 1e-5f);
  }
}

TEST_F(RandomPoses, EulerXyzAppliesXThenYThenZ) {
  for (int i = 0; i < 500; ++i) {
    // Two full turns either way, so angles outside the usual -pi to pi range are covered too.
    const std::array<float, 3> e{uniform(-2 * kPi, 2 * kPi), uniform(-2 * kPi, 2 * kPi), uniform(-2 * kPi, 2 * kPi)};
    const Quat q = nalvo::quat_from_euler_xyz(e);
    // R = Rz * Ry * Rx: X is applied first.
    const glm::mat3 expected = glm::mat3(glm::eulerAngleZYX(e[2], e[1], e[0]));
    // The quaternion is deliberately cast without normalising: a result that is not of unit length
    // gives a wrong matrix and fails.
    const glm::mat3 actual = glm::mat3_cast(to_glm(q));
    for (int c = 0; c < 3; ++c)
      for (int r = 0; r < 3; ++r) EXPECT_NEAR(actual[c][r], expected[c][r], 1e-5f);
  }
}

TEST(TransformMath, EulerEdgeValues) {
  nalvo::Transform t;
  EXPECT_EQ(nalvo::runtime_transform_from_transform(t).rotation, (std::array<float, 4>{1, 0, 0, 0}));
  t.rotation_radians = {0, 0, kPi / 2};
  t.translation = {1, 2, 3};
  t.scale = {4, 5, 6};
  const RuntimeTransform rt = nalvo::runtime_transform_from_transform(t);
  // A quarter turn about Z has a half angle of 45 degrees, so w (index 0) and z (index 3) are both
  // about 0.7071.
  EXPECT_NEAR(rt.rotation[0], std::cos(kPi / 4), 1e-6f);
  EXPECT_NEAR(rt.rotation[3], std::sin(kPi / 4), 1e-6f);
  EXPECT_EQ(rt.translation, t.translation);
  EXPECT_EQ(rt.scale, t.scale);
}

TEST_F(RandomPoses, RotateAndSlerpMatchGlm) {
  for (int i = 0; i < 500; ++i) {
    const std::array<float, 4> qa = rotation();
    std::array<float, 4> qb = rotation();
    const float t = uniform(0, 1);
    const Vec3 v{uniform(-5, 5), uniform(-5, 5), uniform(-5, 5)};
    // Rotation by a non-unit quaternion normalises it first.
    const Quat scaled{qa[0] * 3, qa[1] * 3, qa[2] * 3, qa[3] * 3};
    // Used as it stands in q * v * conjugate(q), a quaternion of length 3 would stretch the result
    // by 9.
    const Vec3 r = nalvo::rotate_quat(v, scaled);
    const glm::vec3 expected = to_glm(qa) * glm::vec3(v.x, v.y, v.z);
    expect_near({r.x, r.y, r.z}, expected, 1e-4f);

    const Quat s = nalvo::quat_slerp(nalvo::quat_from_array(qa), nalvo::quat_from_array(qb), t);
    // The random pair can lie in opposite hemispheres. glm::slerp negates one end to take the
    // shorter arc, so matching it requires the same choice.
    expect_same_rotation(to_glm(s), glm::slerp(to_glm(qa), to_glm(qb), t), 2e-3f);
  }
}

TEST(TransformMath, SlerpEndsAndShortestArc) {
  const Quat q = nalvo::quat_from_euler_xyz({0.3f, -1.0f, 2.0f});
  const Quat neg{-q.w, -q.x, -q.y, -q.z};
  // q and neg are the same rotation, but their plain midpoint is the zero quaternion. Taking the
  // shortest arc flips neg onto q, so the result stays at q, with the sign of the first argument.
  const Quat mid = nalvo::quat_slerp(q, neg, 0.5f);
  EXPECT_NEAR(mid.w, q.w, 1e-6f);
  EXPECT_NEAR(mid.x, q.x, 1e-6f);
  const Quat other = nalvo::quat_from_euler_xyz({1.0f, 0.5f, -0.5f});
  const Quat at0 = nalvo::quat_slerp(q, other, 0.0f);
  const Quat at1 = nalvo::quat_slerp(q, other, 1.0f);
  EXPECT_NEAR(at0.w, q.w, 1e-6f);
  EXPECT_NEAR(at0.z, q.z, 1e-6f);
  EXPECT_NEAR(std::fabs(at1.w), std::fabs(other.w), 1e-5f);
  // The dot product of q and other is about 0.3, so no flip is needed and the end keeps other's
  // own sign; an opposite sign would give -1 here.
  EXPECT_NEAR(at1.x * other.x + at1.y * other.y + at1.z * other.z + at1.w * other.w, 1.0f, 1e-5f);
}

TEST(TransformMath, DegenerateQuaternionsAndVectors) {
  EXPECT_EQ(nalvo::quat_from_array({0, 0, 0, 0}), Quat{});
  EXPECT_EQ(nalvo::quat_to_array(Quat{1e-8f, 0, 0, 0}), (std::array<float, 4>{1, 0, 0, 0}));
  // A vector this short becomes zero instead of being scaled up to (1, 0, 0).
  EXPECT_EQ(nalvo::vec3_normalize(Vec3{1e-7f, 0, 0}), Vec3{});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Comparisons with NaN are false, so a plain "length below limit" check would let it through. A
  // leaked NaN also fails this equality, as NaN differs from itself.
  EXPECT_EQ(nalvo::quat_from_array({nan, 0, 0, 0}), Quat{});
}

TEST(TransformMath, ComposeWithScaledAndRotatedParent) {
  RuntimeTransform parent;
  parent.translation = {10, 0, 0};
  parent.scale = {2, 1, 1};
  RuntimeTransform child;
  child.translation = {1, 1, 0};
  // (1, 1, 0) scaled by (2, 1, 1) is (2, 1, 0); adding (10, 0, 0) gives (12, 1, 0).
  expect_near(nalvo::compose_runtime_transform(parent, child).translation, glm::vec3(12, 1, 0), 1e-6f);
  parent.rotation = nalvo::quat_to_array(nalvo::quat_from_euler_xyz({0, 0, kPi / 2}));
  // Scale comes before rotation: (2, 1, 0) turned a quarter about Z is (-1, 2, 0), hence (9, 2,
  // 0). Rotating first would give (8, 1, 0).
  expect_near(nalvo::compose_runtime_transform(parent, child).translation, glm::vec3(9, 2, 0), 1e-5f);
}

TEST(TransformMath, LocalFromWorldWithZeroParentScaleAxis) {
  RuntimeTransform parent;
  parent.translation = {1, 1, 1};
  parent.scale = {0, 2, 1};
  RuntimeTransform world;
  world.translation = {5, 5, 5};
  world.scale = {3, 4, 5};
  const RuntimeTransform local = nalvo::local_runtime_transform_from_world(parent, world);
  // X cannot be divided by the zero parent scale: the local position becomes 0 and the scale keeps
  // the world value 3. Y is converted normally, (5 - 1) / 2 = 2 and 4 / 2 = 2.
  EXPECT_EQ(local.translation[0], 0.0f);
  EXPECT_EQ(local.scale[0], 3.0f);
  EXPECT_NEAR(local.translation[1], 2.0f, 1e-6f);
  EXPECT_NEAR(local.scale[1], 2.0f, 1e-6f);
  for (float f : local.translation) EXPECT_TRUE(std::isfinite(f));
}

TEST_F(RandomPoses, LookRotationPointsMinusZAtTargetKeepingXHorizontal) {
  for (int i = 0; i < 300; ++i) {
    RuntimeTransform from = pose();
    RuntimeTransform to = pose();
    const Quat q = nalvo::look_rotation(from, to);
    // Only the two positions define the expected direction; the random rotations and scales of
    // both poses must have no influence.
    const glm::vec3 d = glm::normalize(to_glm(to.translation) - to_glm(from.translation));
    const glm::vec3 forward = to_glm(q) * glm::vec3(0, 0, -1);
    const glm::vec3 right = to_glm(q) * glm::vec3(1, 0, 0);
    expect_near({forward.x, forward.y, forward.z}, d, 1e-4f);
    // A horizontal X axis means the view has no roll about its own direction.
    EXPECT_NEAR(right.y, 0.0f, 1e-4f);
  }
}

TEST(TransformMath, LookRotationEdgeCases) {
  RuntimeTransform from;
  RuntimeTransform to;
  to.translation = {0, 0, -1};
  EXPECT_EQ(nalvo::look_rotation(from, to), Quat{});
  to.translation = {1, 0, 0};
  // A turn of -90 degrees about Y carries -Z onto +X.
  expect_same_rotation(to_glm(nalvo::look_rotation(from, to)), glm::angleAxis(-kPi / 2, glm::vec3(0, 1, 0)));
  from.rotation = {0, 1, 0, 0};
  to.translation = from.translation;
  // With both positions equal there is no direction to look in, so the rotation of from is kept.
  // The half turn about X tells this result apart from Quat{}.
  EXPECT_EQ(nalvo::look_rotation(from, to), (Quat{0, 1, 0, 0}));
}

}  // namespace
