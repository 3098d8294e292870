/*
 * Turns the current selection into one gizmo target, finds which handle lies under a screen point,
 * and lists the entities a drag moves. Hit tests resolve the target first, then the active camera,
 * and then test either rings or axis lines and plane squares, with distances measured in viewport
 * pixels. Hovering goes through the same hit test. Resolving the selection is not read-only: it
 * can rewrite the stored primary id. The state's drag and snap fields are put back to idle at the
 * end of the file.
 */
#include "gizmo_targets.h"

#include <algorithm>
#include <cmath>

#include "authoring_previews.h"
#include "free_camera.h"
#include "host_geometry.h"
#include "selection_state.h"

namespace nalvo::runtime {
namespace {

constexpr float kTwoPi = 6.28318530717958647692f;

// Screen directions of the axis handles when an axis projects onto (or next to) the pivot.
constexpr Vec2 kFallbackDirections[3] = {{0.9928768f, 0.1191452f}, {-0.0797452f, -0.9968153f}, {-0.7787540f, 0.6273295f}};

// The projection onto the line is clamped to the segment, so a point past an end measures to that
// end: for (0,0)-(10,0) and p = (13,4), t = 1.3 becomes 1 and the distance is 5. A segment shorter
// than 0.01 counts as the point a, which avoids a division by almost zero.
float distance_to_segment(Vec2 p, Vec2 a, Vec2 b) {
  Vec2 ab = b - a;
  float len2 = dot(ab, ab);
  if (len2 <= 0.0001f) return length(p - a);
  float t = std::clamp(dot(p - a, ab) / len2, 0.0f, 1.0f);
  return length(p - (a + ab * t));
}

// Twice the signed area of the triangle.
float edge(Vec2 a, Vec2 b, Vec2 p) { return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x); }

// Either sign is accepted because the winding of a projected square flips with the viewing side.
// Triangles of at most half a square pixel are rejected: seen edge-on, their edge values are all
// near zero and would match points far along the line.
bool inside_triangle(Vec2 p, Vec2 a, Vec2 b, Vec2 c) {
  if (std::fabs(edge(a, b, c)) <= 1.0f) return false;
  float e0 = edge(a, b, p), e1 = edge(b, c, p), e2 = edge(c, a, p);
  return (e0 >= 0 && e1 >= 0 && e2 >= 0) || (e0 <= 0 && e1 <= 0 && e2 <= 0);
}

std::optional<Vec2> project(const RuntimeAppState& s, Vec3 point, const CameraView& camera) {
  return nalvo::render::project_world_with_camera(point, camera, {s.viewport_width, s.viewport_height});
}

// Each ring is tested as 144 chords of 2.5 degrees; sample 144 repeats the angle of sample 0 to
// close the loop. The argument w is the world size of one pixel at the pivot, so the radius comes
// to about 140 pixels at any zoom.
std::optional<int> hit_rotate_rings(RuntimeAppState& s, const GizmoTarget& target, const CameraView& camera, float w,
                                    Vec2 p) {
  const nalvo::render::GizmoPose pose = gizmo_pose_locked(s, target);
  const Vec3 view_dir = normalize(camera.eye - target.pivot);
  const float radius = std::max(w * 140.0f, 0.0001f);
  std::optional<int> hit;
  float best = 14.0f;
  std::vector<std::optional<Vec2>> samples(145);
  for (int axis = 0; axis < 3; ++axis) {
    Vec3 d = nalvo::render::gizmo_axis_world_direction(pose, axis);
    auto [b1, b2] = nalvo::render::perpendicular_basis(d, view_dir);
    // A ring whose axis is within about 16 degrees of the view direction is seen nearly as a full
    // circle and stays pickable all round. The others lose their far half, with a slack of 0.015
    // so that the silhouette points survive.
    const bool facing = std::fabs(dot(d, view_dir)) > 0.96f;
    for (int k = 0; k <= 144; ++k) {
      float angle = static_cast<float>(k) / 144.0f * kTwoPi;
      Vec3 u = normalize(b1 * std::cos(angle) + b2 * std::sin(angle));
      // The buffer is shared by the three axes, so a skipped sample must be cleared or the
      // previous ring's point would be joined into this one.
      samples[k].reset();
      if (!facing && dot(u, view_dir) < -0.015f) continue;
      samples[k] = project(s, target.pivot + u * radius, camera);
    }
    for (int k = 0; k < 144; ++k) {
      if (!samples[k] || !samples[k + 1]) continue;
      float distance = distance_to_segment(p, *samples[k], *samples[k + 1]);
      // Starting from 14 pixels, only a strictly closer chord wins, so on a tie the lower axis
      // keeps the hit.
      if (distance < best) {
        best = distance;
        hit = axis;
      }
    }
  }
  return hit;
}

std::optional<int> hit_axes_and_planes(RuntimeAppState& s, const GizmoTarget& target, const CameraView& camera,
                                       Vec2 p, SokolTransformTool tool) {
  std::optional<Vec2> projected = project(s, target.pivot, camera);
  if (!projected) return std::nullopt;
  Vec2 m = *projected;
  const float width = static_cast<float>(s.viewport_width), height = static_cast<float>(s.viewport_height);
  // A pivot outside the viewport still gets reachable handles, because their origin is held 28
  // pixels inside the border. Smaller viewports skip this, since std::clamp needs its lower bound
  // not to exceed its upper one.
  if (width > 56.0f && height > 56.0f) {
    m.x = std::clamp(m.x, 28.0f, width - 28.0f);
    m.y = std::clamp(m.y, 28.0f, height - 28.0f);
  }
  const nalvo::render::GizmoPose pose = gizmo_pose_locked(s, target);
  const bool scale_tool = tool == SokolTransformTool::Scale;
  const bool with_planes = tool == SokolTransformTool::Translate || scale_tool;
  Vec2 segment_start[3], segment_end[3];
  for (int axis = 0; axis < 3; ++axis) {
    Vec2 direction = kFallbackDirections[axis];
    Vec3 a = nalvo::render::gizmo_axis_world_direction(pose, axis);
    // The end of a one-unit step along the axis gives the screen direction. If it lands within 6
    // pixels of the origin or cannot be projected, the direction is too unstable to use and the
    // fixed one stays.
    if (std::optional<Vec2> end = project(s, target.pivot + a, camera)) {
      Vec2 d = *end - m;
      float l = length(d);
      if (l > 6.0f) direction = d * (1.0f / l);
    }
    segment_start[axis] = m + direction * (scale_tool ? 26.0f : 16.0f);
    segment_end[axis] = m + direction * (scale_tool ? 138.0f : 148.0f);
  }
  // The centre is tested before the axes, whose scale segments start at 26 pixels and so reach
  // into this disc: 27 pixels out along an axis still means uniform scale.
  if (scale_tool && length(p - m) <= 28.0f) return 3;
  if (with_planes) {
    std::optional<int> plane_hit;
    float nearest = 0.0f;
    for (int plane : {10, 11, 12}) {
      auto quad = nalvo::render::translate_plane_quad_world(pose, plane, camera, s.viewport_height);
      if (!quad) continue;
      Vec2 c[4];
      bool all = true;
      for (int i = 0; i < 4; ++i) {
        std::optional<Vec2> q = project(s, (*quad)[i], camera);
        if (!q) {
          // One corner that cannot be projected drops the whole square, as the remaining corners
          // would describe another shape.
          all = false;
          break;
        }
        c[i] = *q;
      }
      if (!all) continue;
      // The square is split along its 0-2 diagonal. Points on that diagonal count as inside, so
      // there is no gap between the halves.
      if (!inside_triangle(p, c[0], c[1], c[2]) && !inside_triangle(p, c[0], c[2], c[3])) continue;
      Vec2 mean = (c[0] + c[1] + c[2] + c[3]) * 0.25f;
      float distance = length(p - mean);
      // Where squares overlap on screen, the one whose projected centre is closest to the point
      // wins.
      if (!plane_hit || distance < nearest) {
        plane_hit = plane;
        nearest = distance;
      }
    }
    // A plane hit returns before the axes are looked at, so squares take precedence over axis
    // lines running past them.
    if (plane_hit) return plane_hit;
  }
  std::optional<int> hit;
  float best = scale_tool ? 14.0f : 19.0f;
  for (int axis = 0; axis < 3; ++axis) {
    float distance = distance_to_segment(p, segment_start[axis], segment_end[axis]);
    if (distance < best) {
      best = distance;
      hit = axis;
    }
  }
  return hit;
}

}  // namespace

nalvo::render::GizmoPose gizmo_pose_locked(const RuntimeAppState& s, const GizmoTarget& target) {
  return {target.pivot, target.world_transform.rotation_radians, s.transform_space == SokolTransformSpace::Local};
}

// Gives no target for an entity without a transform or for a mesh whose asset path starts with the
// store scheme. The path may come back empty, and callers that need one check for it.
std::optional<GizmoTarget> gizmo_target_for_id_locked(RuntimeAppState& s, StableEntityId entity) {
  const RuntimeRegistry& registry = s.world.registry();
  if (std::optional<MeshAsset> mesh = registry.mesh_asset(entity)) {
    if (mesh->asset_path.size() >= 14 && mesh->asset_path.rfind("nalvo-store://", 0) == 0) return std::nullopt;
  }
  std::optional<Transform> authored = registry.transform(entity);
  if (!authored) return std::nullopt;
  GizmoTarget target;
  target.entity = entity;
  target.path = registry.entity_path(entity).value_or("");
  // When no base or world transform can be worked out, the authored transform stands in for it.
  target.local_transform = local_base_transform_locked(s, entity, true).value_or(*authored);
  target.world_transform = authored_world_transform_locked(s, entity, true, 0).value_or(*authored);
  target.local_translation = to_vec3(target.local_transform.translation);
  target.pivot = to_vec3(target.world_transform.translation);
  return target;
}

std::optional<GizmoTarget> selected_gizmo_target_locked(RuntimeAppState& s) {
  std::vector<GizmoTarget> targets;
  for (StableEntityId id : top_level_selected_transform_ids_locked(s)) {
    if (auto target = gizmo_target_for_id_locked(s, id)) targets.push_back(std::move(*target));
  }
  if (targets.size() == 1) return targets.front();
  // Several targets share one gizmo at the mean of their world positions: x = 0 and x = 4 put the
  // pivot at 2. Everything else, including the local transform, is that of the first target, so
  // this result must not be used as that entity's own pose.
  if (targets.size() > 1) {
    Vec3 sum{};
    for (const GizmoTarget& t : targets) sum = sum + to_vec3(t.world_transform.translation);
    Vec3 mean = sum * (1.0f / static_cast<float>(targets.size()));
    GizmoTarget first = targets.front();
    first.pivot = mean;
    first.world_transform.translation = to_array(mean);
    return first;
  }
  if (!s.primary_selection_path.empty()) {
    if (auto id = s.world.registry().entity_id_for_path(s.primary_selection_path)) {
      // The path takes precedence over the stored id, which is brought up to date here. If the
      // path resolves to an entity without a gizmo target, the result is empty and the old id is
      // not tried.
      s.primary_selected_id = *id;
      return gizmo_target_for_id_locked(s, *id);
    }
  }
  if (s.primary_selected_id) return gizmo_target_for_id_locked(s, *s.primary_selected_id);
  return std::nullopt;
}

std::vector<GizmoDragTarget> selected_drag_targets_locked(RuntimeAppState& s, const GizmoTarget& primary,
                                                          const std::string& session_id) {
  std::vector<GizmoDragTarget> targets;
  std::unordered_set<StableEntityId> added;
  auto add = [&](const GizmoTarget& target, const std::string& session) {
    if (!added.insert(target.entity).second) return;
    targets.push_back(GizmoDragTarget{target.entity, target.path, target.local_transform, target.world_transform, session});
  };
  // The primary is looked up again by id because the one passed in may carry the mean pivot of a
  // multiple selection in its world transform.
  if (auto target = gizmo_target_for_id_locked(s, primary.entity); target && !target->path.empty()) {
    add(*target, session_id);
  }
  int n = 0;
  for (StableEntityId id : top_level_selected_transform_ids_locked(s)) {
    if (id == primary.entity) continue;
    // The counter advances even for entities that are then skipped, so suffixes can have gaps:
    // with session "a" and a second entity lacking a path, the third gets "a-2".
    ++n;
    std::optional<GizmoTarget> target = gizmo_target_for_id_locked(s, id);
    if (!target || target->path.empty()) continue;
    add(*target, session_id + "-" + std::to_string(n));
  }
  if (targets.empty() && !primary.path.empty()) {
    targets.push_back(
        GizmoDragTarget{primary.entity, primary.path, primary.local_transform, primary.world_transform, session_id});
  }
  return targets;
}

std::optional<int> hit_gizmo_axis_locked(RuntimeAppState& s, Vec2 p) {
  if (!s.editing_enabled) return std::nullopt;
  std::optional<GizmoTarget> target = selected_gizmo_target_locked(s);
  if (!target) return std::nullopt;
  const CameraView camera = active_camera_locked(s);
  float visible;
  if (camera.orthographic) {
    visible = 2.0f * std::max(camera.ortho_half_height, 0.0001f);
  } else {
    Vec3 forward = normalize(camera.target - camera.eye);
    // The factor pi/360 yields half the vertical field of view in radians. At 90 degrees and depth
    // 10 the visible height is 20 units, or 0.02 per pixel in a viewport 1000 high. The depth
    // floor keeps the size positive for a pivot behind the eye.
    visible = 2.0f * std::tan(camera.fov_y_degrees * 3.14159265358979323846f / 360.0f) *
              std::max(dot(target->pivot - camera.eye, forward), 0.01f);
  }
  const float w = visible / static_cast<float>(std::max(s.viewport_height, 1));
  if (s.transform_tool == SokolTransformTool::Rotate) return hit_rotate_rings(s, *target, camera, w, p);
  return hit_axes_and_planes(s, *target, camera, p, s.transform_tool);
}

std::optional<int> hit_view_gizmo_endpoint_locked(const RuntimeAppState& s, Vec2 p) {
  const float width = static_cast<float>(s.viewport_width), height = static_cast<float>(s.viewport_height);
  const Vec2 center = nalvo::render::view_gizmo_center(width, height, s.ui_input_capabilities);
  if (length(p - center) <= (s.ui_input_capabilities ? 44.0f : 19.0f)) return 6;
  std::vector<nalvo::render::ViewGizmoEndpoint> endpoints =
      nalvo::render::view_gizmo_endpoints(active_camera_locked(s), width, height, s.ui_input_capabilities);
  // Endpoints may overlap on screen, so the one with the lowest depth is tried first; equal depths
  // keep their given order.
  std::stable_sort(endpoints.begin(), endpoints.end(), [](const auto& a, const auto& b) { return a.depth < b.depth; });
  for (const auto& endpoint : endpoints) {
    if (length(p - Vec2{endpoint.x, endpoint.y}) <= endpoint.hit_radius) return endpoint.index;
  }
  return std::nullopt;
}

// Undoes the parent's translation, rotation and scale in that order, the reverse of
// compose_transform_values. With an unrotated parent at x = 10 and scale 2, world x = 14 becomes
// 2. A parent scale of almost zero is treated as 1 to avoid dividing by it.
std::array<float, 3> world_translation_to_local_locked(RuntimeAppState& s, StableEntityId entity,
                                                       const std::array<float, 3>& world) {
  std::optional<StableEntityId> parent = s.world.registry().parent(entity);
  if (!parent) return world;
  std::optional<Transform> p = authored_world_transform_locked(s, *parent, true, 0);
  if (!p) return world;
  Vec3 d = quat_rotate(quat_conj(quat_from_euler_xyz(p->rotation_radians)), to_vec3(world) - to_vec3(p->translation));
  std::array<float, 3> out = to_array(d);
  for (int i = 0; i < 3; ++i) {
    float scale = std::fabs(p->scale[i]) <= 1e-6f ? 1.0f : p->scale[i];
    out[i] /= scale;
  }
  return out;
}

void update_hover_gizmo_axis_locked(RuntimeAppState& s, Vec2 point) {
  if (s.tool_mode && s.editing_enabled && !s.gizmo_drag_active && !s.camera_drag_active && !s.box_select_pending &&
      !s.box_select_active) {
    s.hover_gizmo_axis = hit_gizmo_axis_locked(s, point).value_or(-1);
  } else {
    s.hover_gizmo_axis = -1;
  }
}

void reset_surface_snap_locked(RuntimeAppState& s) {
  s.surface_snap_hit = SurfaceSnapHit{};
  s.surface_snap_pick_pending = false;
}

void reset_gizmo_interaction_locked(RuntimeAppState& s) {
  s.gizmo_drag_active = false;
  reset_surface_snap_locked(s);
  s.gizmo_drag_axis = -1;
  s.hover_gizmo_axis = -1;
  // Only the path of the start target is cleared; its transforms keep their last values.
  s.gizmo_drag_start_target.path.clear();
  s.gizmo_drag_targets.clear();
  s.gizmo_drag_session_id.clear();
}

}  // namespace nalvo::runtime
