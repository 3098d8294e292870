// Small vector and quaternion helpers of the frame stages. They live in a namespace of their
// own so that argument-dependent lookup never offers them to code elsewhere that defines its
// own operators on the same records; the renderer's sources bring them in with a using
// directive. Normalising anything of length at most 1e-6 gives the zero vector or the identity.
#pragma once

#include <algorithm>
#include <cmath>

#include "render_item.h"

namespace nalvo::render::vmath {

inline Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator-(Vec3 a) { return {-a.x, -a.y, -a.z}; }
inline Vec3 operator*(Vec3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
inline Vec3 operator*(float s, Vec3 a) { return {a.x * s, a.y * s, a.z * s}; }
inline Vec2 operator+(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
inline Vec2 operator-(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
inline Vec2 operator*(Vec2 a, float s) { return {a.x * s, a.y * s}; }
inline Vec3 mul(Vec3 a, Vec3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
inline Vec3 abs3(Vec3 a) { return {std::fabs(a.x), std::fabs(a.y), std::fabs(a.z)}; }
inline float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline float dot(Vec2 a, Vec2 b) { return a.x * b.x + a.y * b.y; }
inline Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
inline float length(Vec3 a) { return std::sqrt(dot(a, a)); }
inline float length(Vec2 a) { return std::sqrt(dot(a, a)); }
inline Vec3 normalize(Vec3 a) {
  float l = length(a);
  return l <= 1e-6f ? Vec3{} : a * (1.0f / l);
}
inline Vec2 normalize(Vec2 a) {
  float l = length(a);
  return l <= 1e-6f ? Vec2{} : a * (1.0f / l);
}
inline float max_component(Vec3 a) { return std::max({a.x, a.y, a.z}); }
inline bool all_positive(Vec3 a) { return a.x > 0 && a.y > 0 && a.z > 0; }

inline Quat quat_normalize(Quat q) {
  float l = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
  if (l <= 1e-6f) return Quat{};
  return {q.w / l, q.x / l, q.y / l, q.z / l};
}

// v rotated by a unit quaternion: t = 2 (u × v); v + w t + u × t.
inline Vec3 rotate(Quat q, Vec3 v) {
  Vec3 u{q.x, q.y, q.z};
  Vec3 t = cross(u, v) * 2.0f;
  return v + t * q.w + cross(u, t);
}

// The camera basis: forward towards the target, right = forward × up, up' = right × forward.
struct CameraBasis {
  Vec3 forward, right, up;
};
inline CameraBasis camera_basis(Vec3 eye, Vec3 target, Vec3 up) {
  CameraBasis b;
  b.forward = normalize(target - eye);
  b.right = normalize(cross(b.forward, up));
  b.up = normalize(cross(b.right, b.forward));
  return b;
}

}  // namespace nalvo::render::vmath
