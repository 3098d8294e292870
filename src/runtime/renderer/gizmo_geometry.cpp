/*
 * Works out gizmo shapes from a pose and a camera with small vector helpers. Handle sizes given in
 * pixels are turned into world lengths at the pivot, so they keep their size on screen as the
 * camera moves. The orientation widget is instead laid out directly in screen coordinates. The
 * functions hold no state, so calls may come in any order.
 */
#include "gizmo_geometry.h"

#include <algorithm>
#include <cmath>

namespace nalvo::render {
namespace {

Vec3 add(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 sub(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 mul(Vec3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
float length(Vec3 a) { return std::sqrt(dot(a, a)); }
Vec3 normalize(Vec3 a) {
  float l = length(a);
  return l <= 1e-6f ? Vec3{} : mul(a, 1.0f / l);
}

Vec3 unit_axis(int axis) {
  if (axis == 0) return {1, 0, 0};
  if (axis == 1) return {0, 1, 0};
  return {0, 0, 1};
}

// About X, then Y, then Z.
Vec3 rotate_euler_xyz(Vec3 v, const std::array<float, 3>& e) {
  float c = std::cos(e[0]), s = std::sin(e[0]);
  v = {v.x, v.y * c - v.z * s, v.y * s + v.z * c};
  c = std::cos(e[1]);
  s = std::sin(e[1]);
  v = {v.x * c + v.z * s, v.y, -v.x * s + v.z * c};
  c = std::cos(e[2]);
  s = std::sin(e[2]);
  return {v.x * c - v.y * s, v.x * s + v.y * c, v.z};
}

Vec3 pose_axis_or_zero(const GizmoPose& pose, int axis) {
  Vec3 a = unit_axis(axis);
  if (pose.local_space) a = rotate_euler_xyz(a, pose.rotation_euler);
  return normalize(a);
}

}  // namespace

float pixels_to_world(float px, Vec3 point, const CameraView& view, int viewport_height) {
  float visible;
  if (view.orthographic) {
    visible = 2.0f * std::max(view.ortho_half_height, 1e-4f);
  } else {
    // Distance along the view direction, not straight to the eye, since that is what sets
    // perspective scale. At depth 10 with a 90 degree field of view, 20 units fill the height, so
    // 50 px of 1000 cover 1 unit. Points behind the eye are held at 0.01.
    float d = dot(sub(point, view.eye), normalize(sub(view.target, view.eye)));
    visible = 2.0f * std::max(d, 0.01f) * std::tan(view.fov_y_degrees * 3.14159265358979323846f / 180.0f / 2.0f);
  }
  return std::max(px * visible / static_cast<float>(std::max(viewport_height, 1)), 1e-4f);
}

Vec3 gizmo_axis_world_direction(const GizmoPose& pose, int axis) {
  Vec3 a = unit_axis(axis);
  if (!pose.local_space) return a;
  Vec3 turned = rotate_euler_xyz(a, pose.rotation_euler);
  float l = length(turned);
  return l <= 1e-6f ? a : mul(turned, 1.0f / l);
}

std::pair<Vec3, Vec3> perpendicular_basis(Vec3 axis, Vec3 hint) {
  Vec3 n = normalize(axis);
  // A hint within about 23 degrees of the axis gives a poorly conditioned cross product, so Y
  // replaces it, then X if Y is also too close.
  Vec3 h = std::fabs(dot(n, hint)) < 0.92f ? hint : Vec3{0, 1, 0};
  if (std::fabs(dot(n, h)) > 0.92f) h = {1, 0, 0};
  Vec3 c = cross(n, h);
  Vec3 u = length(c) <= 1e-6f ? normalize(cross(n, Vec3{0, 0, 1})) : normalize(c);
  // v is the part of h at right angles to the axis: axis Z with hint Y gives u = (-1, 0, 0) and v
  // = (0, 1, 0).
  Vec3 v = normalize(cross(u, n));
  return {u, v};
}

std::optional<std::array<Vec3, 4>> translate_plane_quad_world(const GizmoPose& pose, int plane, const CameraView& view,
                                                             int viewport_height) {
  int first, second;
  switch (plane) {
    case 10: first = 0, second = 1; break;
    case 11: first = 0, second = 2; break;
    case 12: first = 1, second = 2; break;
    default: return std::nullopt;
  }
  Vec3 u = pose_axis_or_zero(pose, first), v = pose_axis_or_zero(pose, second);
  if (length(u) <= 1e-6f || length(v) <= 1e-6f) return std::nullopt;
  float o = pixels_to_world(26.0f, pose.position, view, viewport_height);
  float e = o + pixels_to_world(30.0f, pose.position, view, viewport_height);
  Vec3 p = pose.position;
  return std::array<Vec3, 4>{add(p, add(mul(u, o), mul(v, o))), add(p, add(mul(u, e), mul(v, o))),
                             add(p, add(mul(u, e), mul(v, e))), add(p, add(mul(u, o), mul(v, e)))};
}

Vec2 view_gizmo_center(float width, float height, bool touch_ui) {
  // A 1280 by 720 drawable puts the centre at (1172, 612), or (1172, 500) with touch; small
  // drawables are held at 88.
  float cx = std::max(width - 108.0f, 88.0f);
  float cy = std::max(height - (touch_ui ? 220.0f : 108.0f), 88.0f);
  cx = std::min(cx, std::max(width - 38.0f, 88.0f));
  cy = std::min(cy, std::max(height - 38.0f, 88.0f));
  return {cx, cy};
}

std::vector<ViewGizmoEndpoint> view_gizmo_endpoints(const CameraView& view, float width, float height, bool touch_ui) {
  Vec3 f = normalize(sub(view.target, view.eye));
  Vec3 r = normalize(cross(f, view.up));
  Vec3 u = normalize(cross(r, f));
  Vec2 m = view_gizmo_center(width, height, touch_ui);
  std::vector<ViewGizmoEndpoint> out;
  out.reserve(6);
  for (int i = 0; i < 3; ++i) {
    Vec3 a = unit_axis(i);
    // Screen y grows downwards, hence the minus on ua. Looking along -Z with Y up, +X lands 70 px
    // right of the centre and +Z on the centre with depth -1, towards the viewer.
    float ra = dot(r, a), ua = dot(u, a), fa = dot(f, a);
    out.push_back({2 * i, i, 1.0f, m.x + 70.0f * ra, m.y - 70.0f * ua, 14.0f, 44.0f, fa});
    out.push_back({2 * i + 1, i, -1.0f, m.x - 70.0f * ra, m.y + 70.0f * ua, 6.0f, 44.0f, -fa});
  }
  return out;
}

}  // namespace nalvo::render
