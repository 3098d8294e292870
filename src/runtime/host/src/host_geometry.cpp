/*
 * Implements the vector and quaternion arithmetic behind the gizmo and transform code. Rotations
 * are stored as Euler angles but combined as quaternions, so composing converts to quaternions,
 * multiplies and converts back. Near-zero lengths are caught in the normalising helpers, which the
 * other rotation functions rely on instead of checking their input.
 */
#include "host_geometry.h"

#include <algorithm>
#include <cmath>

namespace nalvo::runtime {

float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
float dot(Vec2 a, Vec2 b) { return a.x * b.x + a.y * b.y; }
Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
float length(Vec3 a) { return std::sqrt(dot(a, a)); }
float length(Vec2 a) { return std::sqrt(dot(a, a)); }
Vec3 normalize(Vec3 a) {
  float l = length(a);
  // An overflowing or NaN length also gives the zero vector, so callers can meet a result that is
  // not of unit length.
  return l <= 1e-6f || !std::isfinite(l) ? Vec3{} : a * (1.0f / l);
}
Vec3 hadamard(Vec3 a, Vec3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
Vec3 to_vec3(const std::array<float, 3>& a) { return {a[0], a[1], a[2]}; }
std::array<float, 3> to_array(Vec3 v) { return {v.x, v.y, v.z}; }

Quat quat_normalize(Quat q) {
  float l = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
  // Written as a negation so that a NaN length also ends in the identity.
  if (!(l > 1e-6f)) return Quat{};
  return {q.w / l, q.x / l, q.y / l, q.z / l};
}

Quat quat_from_array(const std::array<float, 4>& a) { return quat_normalize({a[0], a[1], a[2], a[3]}); }

Quat quat_mul(Quat a, Quat b) {
  return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
          a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

Quat quat_conj(Quat q) { return {q.w, -q.x, -q.y, -q.z}; }

// Equals q v conj(q) but needs only two cross products. The shortcut holds for unit quaternions
// only, hence the normalisation.
Vec3 quat_rotate(Quat q, Vec3 v) {
  q = quat_normalize(q);
  Vec3 u{q.x, q.y, q.z};
  Vec3 t = cross(u, v) * 2.0f;
  return v + t * q.w + cross(u, t);
}

Quat quat_from_euler_xyz(const std::array<float, 3>& e) {
  Quat qx = quat_normalize({std::cos(e[0] / 2), std::sin(e[0] / 2), 0, 0});
  Quat qy = quat_normalize({std::cos(e[1] / 2), 0, std::sin(e[1] / 2), 0});
  Quat qz = quat_normalize({std::cos(e[2] / 2), 0, 0, std::sin(e[2] / 2)});
  // The rightmost factor acts first: X, then Y, then Z, about the fixed axes.
  return quat_normalize(quat_mul(quat_mul(qz, qy), qx));
}

namespace {

std::array<float, 3> euler_from_unit(Quat q, bool degenerate) {
  // This is the sine of the Y angle. Rounding can push it slightly past 1, where asin would return
  // NaN.
  float s = std::clamp(2.0f * (q.w * q.y - q.x * q.z), -1.0f, 1.0f);
  float y = std::asin(s);
  // With Y near 90 degrees, X and Z turn about the same line and only their combination is
  // defined, so Z takes the whole turn.
  if (degenerate) {
    float z = std::atan2(-2.0f * (q.x * q.y - q.w * q.z), 1.0f - 2.0f * (q.x * q.x + q.z * q.z));
    return {0.0f, y, z};
  }
  float x = std::atan2(2.0f * (q.w * q.x + q.y * q.z), 1.0f - 2.0f * (q.x * q.x + q.y * q.y));
  float z = std::atan2(2.0f * (q.x * q.y + q.w * q.z), 1.0f - 2.0f * (q.y * q.y + q.z * q.z));
  return {x, y, z};
}

}  // namespace

std::array<float, 3> quat_to_euler_xyz(Quat q) {
  q = quat_normalize(q);
  float s = std::clamp(2.0f * (q.w * q.y - q.x * q.z), -1.0f, 1.0f);
  return euler_from_unit(q, !(std::fabs(s) < 0.99999f));
}

// Switches branch much closer to the pole than quat_to_euler_xyz. At Y = 89.9 degrees the sine is
// 0.9999985, which is degenerate there, while the cosine of 0.0017 still yields separate X and Z
// here.
std::array<float, 3> quat_to_euler_xyz_cos_guard(Quat q) {
  q = quat_normalize(q);
  float s = std::clamp(2.0f * (q.w * q.y - q.x * q.z), -1.0f, 1.0f);
  return euler_from_unit(q, std::fabs(std::cos(std::asin(s))) <= 1e-4f);
}

Quat quat_shortest_arc(Vec3 a, Vec3 b) {
  a = normalize(a);
  b = normalize(b);
  float d = dot(a, b);
  if (d > 0.99999f) return Quat{};
  // Opposite vectors have no unique axis, so any perpendicular one serves for the half turn.
  // Crossing with X fails when a lies along X, and Y then takes over.
  if (d < -0.99999f) {
    Vec3 axis = cross(Vec3{1, 0, 0}, a);
    if (length(axis) < 0.0001f) axis = cross(Vec3{0, 1, 0}, a);
    axis = normalize(axis);
    if (length(axis) <= 1e-6f) return Quat{};
    const float half = 3.14159265358979323846f / 2.0f;
    float s = std::sin(half);
    return quat_normalize({std::cos(half), s * axis.x, s * axis.y, s * axis.z});
  }
  // For unit vectors k is twice the cosine of half the angle: at 90 degrees d = 0, k = 1.414 and w
  // = 0.707. A zero vector as input also gives d = 0, but with no cross product, and so ends as
  // the identity.
  float k = std::sqrt(2.0f * (d + 1.0f));
  Vec3 c = cross(a, b) * (1.0f / k);
  return quat_normalize({k / 2.0f, c.x, c.y, c.z});
}

Quat quat_slerp(Quat a, Quat b, float t) {
  a = quat_normalize(a);
  b = quat_normalize(b);
  float d = a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z;
  // q and -q are the same rotation; flipping one makes the blend take the shorter way round.
  if (d < 0.0f) {
    b = {-b.w, -b.x, -b.y, -b.z};
    d = -d;
  }
  // For nearly equal rotations the sine divisor approaches zero, so a normalised linear blend
  // replaces it.
  if (d > 0.9995f) {
    return quat_normalize({a.w + (b.w - a.w) * t, a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t});
  }
  float theta = std::acos(std::clamp(d, -1.0f, 1.0f));
  float sin_theta = std::sin(theta);
  if (std::fabs(sin_theta) <= 1e-6f) return a;
  float wa = std::sin((1.0f - t) * theta) / sin_theta, wb = std::sin(t * theta) / sin_theta;
  return quat_normalize(
      {a.w * wa + b.w * wb, a.x * wa + b.x * wb, a.y * wa + b.y * wb, a.z * wa + b.z * wb});
}

Transform compose_transform_values(const Transform& parent, const Transform& child) {
  Transform out;
  Quat rp = quat_from_euler_xyz(parent.rotation_radians);
  // The child's offset is scaled before it is rotated. A parent at (1,0,0) with scale 2 and a 90
  // degree turn about Z takes (1,0,0) to (2,0,0), then (0,2,0), and finally (1,2,0).
  Vec3 scaled = hadamard(to_vec3(parent.scale), to_vec3(child.translation));
  out.translation = to_array(to_vec3(parent.translation) + quat_rotate(rp, scaled));
  out.rotation_radians =
      quat_to_euler_xyz_cos_guard(quat_normalize(quat_mul(rp, quat_from_euler_xyz(child.rotation_radians))));
  out.scale = to_array(hadamard(to_vec3(parent.scale), to_vec3(child.scale)));
  return out;
}

RuntimeTransform runtime_transform_of(const Transform& transform) {
  RuntimeTransform out;
  out.translation = transform.translation;
  Quat q = quat_from_euler_xyz(transform.rotation_radians);
  out.rotation = {q.w, q.x, q.y, q.z};
  out.scale = transform.scale;
  return out;
}

// The negated tests make a NaN unequal to everything, itself included. Angles are compared as
// numbers, so 0 and a full turn differ.
bool transforms_equal(const Transform& a, const Transform& b) {
  for (int i = 0; i < 3; ++i) {
    if (!(std::fabs(a.translation[i] - b.translation[i]) <= 1e-4f)) return false;
    if (!(std::fabs(a.rotation_radians[i] - b.rotation_radians[i]) <= 1e-4f)) return false;
    if (!(std::fabs(a.scale[i] - b.scale[i]) <= 1e-4f)) return false;
  }
  return true;
}

bool runtime_transforms_equal(const RuntimeTransform& a, const RuntimeTransform& b) {
  for (int i = 0; i < 3; ++i) {
    if (!(std::fabs(a.translation[i] - b.translation[i]) <= 1e-4f)) return false;
    if (!(std::fabs(a.scale[i] - b.scale[i]) <= 1e-4f)) return false;
  }
  for (int i = 0; i < 4; ++i) {
    if (!(std::fabs(a.rotation[i] - b.rotation[i]) <= 1e-4f)) return false;
  }
  return true;
}

}  // namespace nalvo::runtime
