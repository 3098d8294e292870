#include "gizmo_drag.h"

#include <algorithm>
#include <cmath>

#include "authoring_previews.h"
#include "free_camera.h"
#include "gizmo_geometry.h"
#include "gizmo_targets.h"
#include "host_geometry.h"

namespace nalvo::runtime {
namespace {

constexpr float kRadToDeg = 180.0f / 3.14159265358979323846f;

std::optional<Vec2> project(const RuntimeAppState& s, Vec3 point, const CameraView& camera) {
  return nalvo::render::project_world_with_camera(point, camera, {s.viewport_width, s.viewport_height});
}

Vec3 axis_in_space(const RuntimeAppState& s, const GizmoTarget& start, int axis) {
  return normalize(nalvo::render::gizmo_axis_world_direction(gizmo_pose_locked(s, start), axis));
}

bool plane_axes(int handle, int& first, int& second) {
  switch (handle) {
    case 10: first = 0, second = 1; return true;
    case 11: first = 0, second = 2; return true;
    case 12: first = 1, second = 2; return true;
    default: return false;
  }
}

bool local_changed(const std::array<float, 3>& a, const std::array<float, 3>& b) {
  for (int i = 0; i < 3; ++i) {
    if (std::fabs(a[i] - b[i]) > 0.0001f) return true;
  }
  return false;
}

void add_second_translation(GizmoDragResult& r, const GizmoDragTarget& g) {
  if (local_changed(r.transform.translation, g.local_transform.translation)) {
    r.has_second = true;
    r.second_property_name = "translation";
    r.second_value = to_vec3(r.transform.translation);
  }
}

float snap_value(float value, float increment) { return std::round(value / increment) * increment; }

// The rotation in Euler angles, with the degenerate branch when |cos Y| ≤ 1e-4.
std::array<float, 3> euler_of(Quat q) { return quat_to_euler_xyz_cos_guard(q); }

std::optional<GizmoDragResult> scale_result(RuntimeAppState& s, const GizmoDragTarget& g, Vec2 p, int h) {
  const GizmoTarget& start = s.gizmo_drag_start_target;
  const Vec2 p0 = s.gizmo_drag_start_pointer;
  const nalvo::render::GizmoPose pose = gizmo_pose_locked(s, start);
  float amount;
  std::vector<int> components;
  int first, second;
  if (h == 3) {
    amount = ((p.x - p0.x) - (p.y - p0.y)) * 0.01f;
    components = {0, 1, 2};
  } else if (h >= 0 && h <= 2) {
    amount = drag_axis_delta_locked(s, start.pivot, nalvo::render::gizmo_axis_world_direction(pose, h), p);
    components = {h};
  } else if (plane_axes(h, first, second)) {
    amount = 0.5f * (drag_axis_delta_locked(s, start.pivot, nalvo::render::gizmo_axis_world_direction(pose, first), p) +
                     drag_axis_delta_locked(s, start.pivot, nalvo::render::gizmo_axis_world_direction(pose, second), p));
    components = {first, second};
  } else {
    return std::nullopt;
  }
  const float factor = std::clamp(std::exp(0.8f * amount), 0.02f, 50.0f);
  GizmoDragResult r;
  r.transform = g.local_transform;
  for (int k : components) {
    int j = local_scale_component_for_gizmo_axis(s, g.world_transform, k);
    r.transform.scale[j] = std::max(factor * g.local_transform.scale[j], 0.001f);
  }
  r.property_name = "scale";
  r.value = to_vec3(r.transform.scale);
  snap_gizmo_drag_result_locked(s, r, g.local_transform);
  Vec3 position = to_vec3(g.world_transform.translation);
  const Vec3 offset = position - start.pivot;
  for (int k : components) {
    Vec3 e = axis_in_space(s, start, k);
    int j = local_scale_component_for_gizmo_axis(s, g.world_transform, k);
    float start_scale = std::fabs(g.local_transform.scale[j]) <= 1e-6f ? 1.0f : g.local_transform.scale[j];
    position = position + e * (dot(offset, e) * (r.transform.scale[j] / start_scale - 1.0f));
  }
  r.transform.translation = world_translation_to_local_locked(s, g.entity, to_array(position));
  add_second_translation(r, g);
  return r;
}

std::optional<GizmoDragResult> rotate_result(RuntimeAppState& s, const GizmoDragTarget& g, Vec2 p, int h) {
  if (h < 0 || h > 2) return std::nullopt;
  const GizmoTarget& start = s.gizmo_drag_start_target;
  const CameraView camera = active_camera_locked(s);
  float theta = 0.0f;
  if (std::optional<Vec2> projected = project(s, start.pivot, camera)) {
    Vec2 m = *projected;
    const float width = static_cast<float>(s.viewport_width), height = static_cast<float>(s.viewport_height);
    if (width > 56.0f && height > 56.0f) {
      m.x = std::clamp(m.x, 28.0f, width - 28.0f);
      m.y = std::clamp(m.y, 28.0f, height - 28.0f);
    }
    Vec2 u = s.gizmo_drag_start_pointer - m, v = p - m;
    if (length(u) > 0.0001f && length(v) > 0.0001f) theta = std::atan2(u.x * v.y - u.y * v.x, u.x * v.x + u.y * v.y);
  }
  const Vec3 n = normalize(nalvo::render::gizmo_axis_world_direction(gizmo_pose_locked(s, start), h));
  const Vec3 forward = normalize(camera.target - camera.eye);
  const float phi = dot(n, forward) > 0.0f ? theta / 2.0f : -theta / 2.0f;
  GizmoDragResult r;
  r.transform = g.local_transform;
  const Vec3 unit_axis = h == 0 ? Vec3{1, 0, 0} : h == 1 ? Vec3{0, 1, 0} : Vec3{0, 0, 1};
  const Quat qd = quat_normalize({std::cos(phi), std::sin(phi) * unit_axis.x, std::sin(phi) * unit_axis.y,
                                  std::sin(phi) * unit_axis.z});
  if (s.transform_space == SokolTransformSpace::Local) {
    r.transform.rotation_radians = euler_of(quat_mul(quat_from_euler_xyz(g.local_transform.rotation_radians), qd));
  } else {
    std::array<float, 3> ew = euler_of(quat_mul(qd, quat_from_euler_xyz(g.world_transform.rotation_radians)));
    r.transform.rotation_radians = ew;
    if (std::optional<StableEntityId> parent = s.world.registry().parent(g.entity)) {
      if (std::optional<Transform> pw = authored_world_transform_locked(s, *parent, false, 0)) {
        r.transform.rotation_radians =
            euler_of(quat_normalize(quat_mul(quat_conj(quat_from_euler_xyz(pw->rotation_radians)), quat_from_euler_xyz(ew))));
      }
    }
  }
  r.property_name = "rotation";
  r.value = to_vec3(r.transform.rotation_radians) * kRadToDeg;
  snap_gizmo_drag_result_locked(s, r, g.local_transform);
  const Vec3 offset = to_vec3(g.world_transform.translation) - start.pivot;
  const Quat qo = quat_normalize({std::cos(phi), std::sin(phi) * n.x, std::sin(phi) * n.y, std::sin(phi) * n.z});
  const Vec3 position = start.pivot + quat_rotate(qo, offset);
  r.transform.translation = world_translation_to_local_locked(s, g.entity, to_array(position));
  add_second_translation(r, g);
  return r;
}

std::optional<GizmoDragResult> translate_result(RuntimeAppState& s, const GizmoDragTarget& g, Vec2 p, int h) {
  const GizmoTarget& start = s.gizmo_drag_start_target;
  const CameraView camera = active_camera_locked(s);
  Vec3 delta{};
  int first, second;
  if (h >= 0 && h <= 2) {
    Vec3 a = axis_in_space(s, start, h);
    delta = a * drag_axis_delta_locked(s, start.pivot, a, p);
  } else if (plane_axes(h, first, second)) {
    Vec3 a1 = axis_in_space(s, start, first), a2 = axis_in_space(s, start, second);
    auto p0 = project(s, start.pivot, camera), p1 = project(s, start.pivot + a1, camera),
         p2 = project(s, start.pivot + a2, camera);
    if (p0 && p1 && p2) {
      Vec2 u = *p1 - *p0, v = *p2 - *p0, d = p - s.gizmo_drag_start_pointer;
      float det = u.x * v.y - v.x * u.y;
      float alpha, beta;
      if (std::fabs(det) <= 0.0001f) {
        alpha = drag_axis_delta_locked(s, start.pivot, a1, p);
        beta = drag_axis_delta_locked(s, start.pivot, a2, p);
      } else {
        alpha = (d.x * v.y - d.y * v.x) / det;
        beta = (u.x * d.y - d.x * u.y) / det;
      }
      delta = a1 * alpha + a2 * beta;
    }
  } else {
    return std::nullopt;
  }
  GizmoDragResult r;
  r.transform = g.local_transform;
  Vec3 position;
  const bool surface = snapping_in_effect_locked(s) && s.snap_settings.mode == 1 && s.surface_snap_hit.valid;
  if (surface) {
    position = s.surface_snap_hit.position;
    const Vec3 n = s.surface_snap_hit.normal;
    if (s.snap_settings.bounds_placement) {
      auto it = s.view.item_index.find(g.entity);
      if (it != s.view.item_index.end()) {
        const nalvo::render::RenderItem& item = s.view.items[it->second];
        const bool has_bounds = item.bounds_size.x > 0 || item.bounds_size.y > 0 || item.bounds_size.z > 0;
        const Vec3 size = has_bounds ? item.bounds_size : (item.is_mesh ? item.proxy_dimensions : item.dimensions);
        const Vec3 center = has_bounds ? item.bounds_center : Vec3{};
        const Vec3 axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        const float sizes[3] = {size.x, size.y, size.z}, scales[3] = {item.scale.x, item.scale.y, item.scale.z};
        float support = 0.0f;
        for (int k = 0; k < 3; ++k) {
          support += std::fabs(dot(n, quat_rotate(item.rotation, axes[k]))) * sizes[k] * 0.5f * std::fabs(scales[k]);
        }
        position = position + n * (support - dot(n, quat_rotate(item.rotation, hadamard(center, item.scale))));
      }
    }
    if (s.snap_settings.align_to_surface_normal) {
      Quat qw = quat_from_euler_xyz(g.world_transform.rotation_radians);
      Quat ql = quat_from_euler_xyz(g.local_transform.rotation_radians);
      Quat parent = quat_mul(qw, quat_conj(ql));
      Vec3 up = quat_rotate(qw, Vec3{0, 1, 0});
      Quat next = quat_mul(quat_conj(parent), quat_mul(quat_shortest_arc(up, n), qw));
      r.transform.rotation_radians = quat_to_euler_xyz(next);
      r.has_second = true;
      r.second_property_name = "rotation";
      r.second_value = to_vec3(r.transform.rotation_radians) * kRadToDeg;
    }
  } else {
    position = to_vec3(g.world_transform.translation) + delta;
  }
  r.transform.translation = world_translation_to_local_locked(s, g.entity, to_array(position));
  r.property_name = "translation";
  r.value = to_vec3(r.transform.translation);
  if (!surface) snap_gizmo_drag_result_locked(s, r, g.local_transform);
  return r;
}

}  // namespace

bool snapping_in_effect_locked(const RuntimeAppState& s) {
  return ((s.pointer_modifiers & 0x2u) != 0) != s.snap_settings.enabled;
}

float drag_axis_delta_locked(const RuntimeAppState& s, Vec3 origin, Vec3 axis, Vec2 pointer) {
  const CameraView camera = active_camera_locked(s);
  auto p0 = project(s, origin, camera), p1 = project(s, origin + normalize(axis), camera);
  if (!p0 || !p1) return 0.0f;
  Vec2 screen = *p1 - *p0;
  float l2 = dot(screen, screen);
  if (std::sqrt(l2) <= 0.0001f) return 0.0f;
  return dot(pointer - s.gizmo_drag_start_pointer, screen) / l2;
}

int local_scale_component_for_gizmo_axis(const RuntimeAppState& s, const Transform& world, int axis) {
  if (axis < 0 || axis > 2 || s.transform_space == SokolTransformSpace::Local) return axis;
  const Quat q = quat_from_euler_xyz(world.rotation_radians);
  const Vec3 world_axis = axis == 0 ? Vec3{1, 0, 0} : axis == 1 ? Vec3{0, 1, 0} : Vec3{0, 0, 1};
  float v[3];
  const Vec3 locals[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (int k = 0; k < 3; ++k) v[k] = std::fabs(dot(normalize(quat_rotate(q, locals[k])), world_axis));
  if (std::isnan(v[0]) || std::isnan(v[1]) || std::isnan(v[2])) return axis;
  if (v[2] > v[0] && v[2] > v[1]) return 2;
  if (v[0] < v[1]) return 1;
  return 0;
}

void snap_gizmo_drag_result_locked(const RuntimeAppState& s, GizmoDragResult& r, const Transform& start) {
  if (!snapping_in_effect_locked(s)) return;
  const SokolSnapSettings& snap = s.snap_settings;
  auto snap_components = [](std::array<float, 3>& values, const std::array<float, 3>& from, float increment,
                            float scale_to_units, bool floor_scale) {
    for (int i = 0; i < 3; ++i) {
      float value = values[i] * scale_to_units, origin = from[i] * scale_to_units;
      if (!(std::fabs(value - origin) > 0.00001f) || !std::isfinite(value)) continue;
      float snapped = snap_value(value, increment) / scale_to_units;
      values[i] = floor_scale ? std::max(snapped, 0.001f) : snapped;
    }
  };
  if (r.property_name == "translation") {
    float inc = snap.translate_increment > 0.0f ? snap.translate_increment : 0.25f;
    snap_components(r.transform.translation, start.translation, inc, 1.0f, false);
    r.value = to_vec3(r.transform.translation);
  } else if (r.property_name == "rotation") {
    float inc = snap.rotate_degrees > 0.0f ? snap.rotate_degrees : 15.0f;
    snap_components(r.transform.rotation_radians, start.rotation_radians, inc, kRadToDeg, false);
    r.value = to_vec3(r.transform.rotation_radians) * kRadToDeg;
  } else if (r.property_name == "scale") {
    float inc = snap.scale_increment > 0.0f ? snap.scale_increment : 0.1f;
    snap_components(r.transform.scale, start.scale, inc, 1.0f, true);
    r.value = to_vec3(r.transform.scale);
  }
}

std::optional<GizmoDragResult> gizmo_drag_result_for_target_locked(RuntimeAppState& s, const GizmoDragTarget& g,
                                                                   Vec2 p) {
  const int h = s.gizmo_drag_axis;
  if (!s.gizmo_drag_active || h < 0 || g.path.empty()) return std::nullopt;
  switch (s.transform_tool) {
    case SokolTransformTool::Scale: return scale_result(s, g, p, h);
    case SokolTransformTool::Rotate: return rotate_result(s, g, p, h);
    default: return translate_result(s, g, p, h);
  }
}

}  // namespace nalvo::runtime
