#pragma once

// Pose and quaternion math shared by the transform hierarchy, the orchestration motions
// and the authoring previews. Quaternions are (w, x, y, z) and multiplied as Hamilton
// products; normalising anything of length at most 1e-6 gives the identity quaternion or
// the zero vector; forward is -z and up is +y.

#include <array>

#include "nalvo/payloads/component_payloads.h"
#include "nalvo/world/runtime_components.h"

namespace nalvo {

struct Vec3 {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  friend bool operator==(const Vec3&, const Vec3&) = default;
};

struct Quat {
  float w = 1.0f;
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  friend bool operator==(const Quat&, const Quat&) = default;
};

inline constexpr float transform_epsilon = 1e-6f;

Quat quat_normalize(Quat q) noexcept;
Quat quat_multiply(Quat a, Quat b) noexcept;  // a ⊗ b
Quat quat_conjugate(Quat q) noexcept;
Vec3 vec3_normalize(Vec3 v) noexcept;

// The stored (w, x, y, z) floats as a normalised quaternion, and back (normalised first).
Quat quat_from_array(const std::array<float, 4>& a) noexcept;
std::array<float, 4> quat_to_array(Quat q) noexcept;

// v rotated by normalise(q).
Vec3 rotate_quat(Vec3 v, Quat q) noexcept;

// Shortest-arc spherical interpolation; nearly parallel ends are blended linearly.
Quat quat_slerp(Quat a, Quat b, float t) noexcept;

// The rotation whose local -z points from `from` towards `to` with local +x horizontal;
// `from`'s own rotation when the two positions coincide.
Quat look_rotation(const RuntimeTransform& from, const RuntimeTransform& to) noexcept;

// Euler angles in radians about X, Y and Z, applied X first: qz ⊗ qy ⊗ qx.
Quat quat_from_euler_xyz(const std::array<float, 3>& radians) noexcept;

// Whether every one of the pose's ten numbers is finite. Poses computed from finite ones can
// still overflow; such a result is never stored.
bool finite_pose(const RuntimeTransform& transform) noexcept;

// The authored pose as a runtime pose.
RuntimeTransform runtime_transform_from_transform(const Transform& transform) noexcept;

// The child's pose carried into the parent's space: the parent's scale multiplies the
// child's translation and scale per axis in the parent's local axes (no shear).
RuntimeTransform compose_runtime_transform(const RuntimeTransform& parent, const RuntimeTransform& child) noexcept;

// The local pose that composes with parent_world into world. A parent scale axis of at
// most 1e-6 gives a zero local translation and keeps the world scale on that axis.
RuntimeTransform local_runtime_transform_from_world(const RuntimeTransform& parent_world,
                                                    const RuntimeTransform& world) noexcept;

}  // namespace nalvo
