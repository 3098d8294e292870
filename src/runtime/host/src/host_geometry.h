#pragma once

// The small vector, quaternion and transform helpers the host's gizmos, previews, picks and
// drops share. Quaternions are (w, x, y, z) Hamilton products; normalising anything of
// length at most 1e-6 gives the zero vector or the identity.

#include <array>

#include "nalvo/payloads/component_payloads.h"
#include "nalvo/world/runtime_components.h"
#include "render_item.h"

namespace nalvo::runtime {

using Vec2 = nalvo::render::Vec2;
using Vec3 = nalvo::render::Vec3;
using Quat = nalvo::render::Quat;

inline Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator*(Vec3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
inline Vec2 operator+(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
inline Vec2 operator-(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
inline Vec2 operator*(Vec2 a, float s) { return {a.x * s, a.y * s}; }
float dot(Vec3 a, Vec3 b);
float dot(Vec2 a, Vec2 b);
Vec3 cross(Vec3 a, Vec3 b);
float length(Vec3 a);
float length(Vec2 a);
Vec3 normalize(Vec3 a);
Vec3 hadamard(Vec3 a, Vec3 b);
Vec3 to_vec3(const std::array<float, 3>& a);
std::array<float, 3> to_array(Vec3 v);

Quat quat_normalize(Quat q);
// The four stored floats (w, x, y, z), normalised.
Quat quat_from_array(const std::array<float, 4>& a);
Quat quat_mul(Quat a, Quat b);
Quat quat_conj(Quat q);
// v rotated by q, normalised first.
Vec3 quat_rotate(Quat q, Vec3 v);
// normalise(qz ⊗ qy ⊗ qx).
Quat quat_from_euler_xyz(const std::array<float, 3>& radians);
// Euler X, Y, Z of q; the degenerate branch (X = 0) when |2(wy − xz)| ≥ 0.99999.
std::array<float, 3> quat_to_euler_xyz(Quat q);
// The same with the degenerate branch when |cos Y| ≤ 1e-4.
std::array<float, 3> quat_to_euler_xyz_cos_guard(Quat q);
// The rotation turning unit(a) onto unit(b).
Quat quat_shortest_arc(Vec3 a, Vec3 b);
// Spherical interpolation of the preview blend.
Quat quat_slerp(Quat a, Quat b, float t);

// The child carried into the parent's space (no shear).
Transform compose_transform_values(const Transform& parent, const Transform& child);
// The world pose of an authored transform as a runtime pose.
RuntimeTransform runtime_transform_of(const Transform& transform);
// Every one of the nine floats within 1e-4.
bool transforms_equal(const Transform& a, const Transform& b);
bool runtime_transforms_equal(const RuntimeTransform& a, const RuntimeTransform& b);

}  // namespace nalvo::runtime
