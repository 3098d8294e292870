#include "nalvo/world/transform_math.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nalvo {

namespace {

std::array<float, 3> to_array(Vec3 v) noexcept { return {v.x, v.y, v.z}; }

// A unit quaternion about one axis from its half angle, normalised like every factor.
Quat axis_rotation(float angle, int axis) noexcept {
  const float half = angle * 0.5f;
  Quat q{std::cos(half), 0.0f, 0.0f, 0.0f};
  const float s = std::sin(half);
  if (axis == 0) q.x = s;
  if (axis == 1) q.y = s;
  if (axis == 2) q.z = s;
  return quat_normalize(q);
}

// v rotated by a quaternion already of unit length: v + 2w(u × v) + 2u × (u × v), with u its
// vector part; the same rotation as q ⊗ (0, v) ⊗ q* at half the work.
Vec3 rotate_unit(Vec3 v, Quat q) noexcept {
  const float tx = 2.0f * (q.y * v.z - q.z * v.y);
  const float ty = 2.0f * (q.z * v.x - q.x * v.z);
  const float tz = 2.0f * (q.x * v.y - q.y * v.x);
  return {v.x + q.w * tx + (q.y * tz - q.z * ty), v.y + q.w * ty + (q.z * tx - q.x * tz),
          v.z + q.w * tz + (q.x * ty - q.y * tx)};
}

// The quaternion itself when it already has unit length to float precision (as every stored
// rotation has), else normalised. The hierarchy composes thousands of poses per frame, and
// normalising a unit quaternion again only moves its last bits.
Quat unit_quat(const std::array<float, 4>& a) noexcept {
  const float length_squared = a[0] * a[0] + a[1] * a[1] + a[2] * a[2] + a[3] * a[3];
  if (std::fabs(length_squared - 1.0f) <= 4.0f * std::numeric_limits<float>::epsilon()) return {a[0], a[1], a[2], a[3]};
  return quat_normalize({a[0], a[1], a[2], a[3]});
}

Quat unit_quat(Quat q) noexcept { return unit_quat(std::array<float, 4>{q.w, q.x, q.y, q.z}); }

}  // namespace

Quat quat_normalize(Quat q) noexcept {
  const float length = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
  // A NaN length fails the comparison too and also gives the identity.
  if (!(length > transform_epsilon)) return Quat{};
  const float inverse = 1.0f / length;
  return {q.w * inverse, q.x * inverse, q.y * inverse, q.z * inverse};
}

Quat quat_multiply(Quat a, Quat b) noexcept {
  return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z,
          a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
          a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
          a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

Quat quat_conjugate(Quat q) noexcept { return {q.w, -q.x, -q.y, -q.z}; }

Vec3 vec3_normalize(Vec3 v) noexcept {
  const float length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  if (!(length > transform_epsilon)) return Vec3{};
  return {v.x / length, v.y / length, v.z / length};
}

Quat quat_from_array(const std::array<float, 4>& a) noexcept { return quat_normalize({a[0], a[1], a[2], a[3]}); }

std::array<float, 4> quat_to_array(Quat q) noexcept {
  const Quat n = quat_normalize(q);
  return {n.w, n.x, n.y, n.z};
}

Vec3 rotate_quat(Vec3 v, Quat q) noexcept { return rotate_unit(v, quat_normalize(q)); }

Quat quat_slerp(Quat a, Quat b, float t) noexcept {
  a = quat_normalize(a);
  b = quat_normalize(b);
  float d = a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z;
  if (d < 0.0f) {
    b = {-b.w, -b.x, -b.y, -b.z};
    d = -d;
  }
  if (d > 0.9995f) {
    return quat_normalize({a.w + (b.w - a.w) * t, a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t,
                           a.z + (b.z - a.z) * t});
  }
  const float theta = std::acos(std::clamp(d, -1.0f, 1.0f));
  const float sin_theta = std::sin(theta);
  const float wa = std::sin((1.0f - t) * theta) / sin_theta;
  const float wb = std::sin(t * theta) / sin_theta;
  return quat_normalize({a.w * wa + b.w * wb, a.x * wa + b.x * wb, a.y * wa + b.y * wb, a.z * wa + b.z * wb});
}

Quat look_rotation(const RuntimeTransform& from, const RuntimeTransform& to) noexcept {
  const Vec3 d{to.translation[0] - from.translation[0], to.translation[1] - from.translation[1],
               to.translation[2] - from.translation[2]};
  const float length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
  if (length <= transform_epsilon) return quat_from_array(from.rotation);
  const float yaw = std::atan2(-d.x, -d.z);
  const float pitch = std::asin(std::clamp(d.y / length, -1.0f, 1.0f));
  return quat_multiply(axis_rotation(yaw, 1), axis_rotation(pitch, 0));
}

Quat quat_from_euler_xyz(const std::array<float, 3>& radians) noexcept {
  const Quat qx = axis_rotation(radians[0], 0);
  const Quat qy = axis_rotation(radians[1], 1);
  const Quat qz = axis_rotation(radians[2], 2);
  return quat_normalize(quat_multiply(quat_multiply(qz, qy), qx));
}

bool finite_pose(const RuntimeTransform& transform) noexcept {
  for (float v : transform.translation) {
    if (!std::isfinite(v)) return false;
  }
  for (float v : transform.rotation) {
    if (!std::isfinite(v)) return false;
  }
  for (float v : transform.scale) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

RuntimeTransform runtime_transform_from_transform(const Transform& transform) noexcept {
  RuntimeTransform out;
  out.translation = transform.translation;
  out.rotation = quat_to_array(quat_from_euler_xyz(transform.rotation_radians));
  out.scale = transform.scale;
  return out;
}

RuntimeTransform compose_runtime_transform(const RuntimeTransform& parent, const RuntimeTransform& child) noexcept {
  const Quat p = unit_quat(parent.rotation);
  const Vec3 scaled{parent.scale[0] * child.translation[0], parent.scale[1] * child.translation[1],
                    parent.scale[2] * child.translation[2]};
  const Vec3 moved = rotate_unit(scaled, p);
  RuntimeTransform out;
  out.translation = {parent.translation[0] + moved.x, parent.translation[1] + moved.y,
                     parent.translation[2] + moved.z};
  const Quat r = unit_quat(quat_multiply(p, unit_quat(child.rotation)));
  out.rotation = {r.w, r.x, r.y, r.z};
  out.scale = {parent.scale[0] * child.scale[0], parent.scale[1] * child.scale[1], parent.scale[2] * child.scale[2]};
  return out;
}

RuntimeTransform local_runtime_transform_from_world(const RuntimeTransform& parent_world,
                                                    const RuntimeTransform& world) noexcept {
  const Quat p = quat_from_array(parent_world.rotation);
  const Vec3 d{world.translation[0] - parent_world.translation[0], world.translation[1] - parent_world.translation[1],
               world.translation[2] - parent_world.translation[2]};
  const std::array<float, 3> r = to_array(rotate_unit(d, quat_conjugate(p)));
  RuntimeTransform out;
  for (int i = 0; i < 3; ++i) {
    if (std::fabs(parent_world.scale[i]) > transform_epsilon) {
      out.translation[i] = r[i] / parent_world.scale[i];
      out.scale[i] = world.scale[i] / parent_world.scale[i];
    } else {
      out.translation[i] = 0.0f;
      out.scale[i] = world.scale[i];
    }
  }
  out.rotation = quat_to_array(quat_multiply(quat_conjugate(p), quat_from_array(world.rotation)));
  return out;
}

}  // namespace nalvo
