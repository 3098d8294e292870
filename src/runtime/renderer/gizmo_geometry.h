// The geometry the editor gizmos are drawn with and hit-tested against: axis directions in
// world or local space, the camera-facing basis around an axis, the plane-handle squares,
// the screen-size rule and the endpoints of the view-orientation widget. The overlay drawing
// and the runtime host's hit tests and drags both use these, so what is drawn is what is hit.
#pragma once

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "camera_view.h"

namespace nalvo::render {

// Where a transform gizmo sits and how its axes turn.
struct GizmoPose {
  Vec3 position{};
  std::array<float, 3> rotation_euler{0, 0, 0};  // radians, applied about X, then Y, then Z
  bool local_space = false;
};

struct ViewGizmoEndpoint {
  int index = 0;  // 0 +X, 1 -X, 2 +Y, 3 -Y, 4 +Z, 5 -Z
  int axis = 0;
  float sign = 1.0f;
  float x = 0, y = 0;
  float radius = 14.0f;
  float hit_radius = 44.0f;
  float depth = 0;  // forward · (sign · axis)
};

// World units covered by `px` pixels at `point`: at least 1e-4.
float pixels_to_world(float px, Vec3 point, const CameraView& view, int viewport_height);

// The unit axis 0, 1 or 2 (anything else is Z); in local space turned by the pose's Euler
// angles, falling back to the plain axis when the turned one degenerates.
Vec3 gizmo_axis_world_direction(const GizmoPose& pose, int axis);

// An orthonormal pair (u, v) spanning the plane perpendicular to `axis`, oriented by `hint`.
std::pair<Vec3, Vec3> perpendicular_basis(Vec3 axis, Vec3 hint);

// The four world corners of plane handle 10 (XY), 11 (XZ) or 12 (YZ), 26 to 56 pixels out
// from the pivot along both plane axes; nothing for other ids or a degenerate axis.
std::optional<std::array<Vec3, 4>> translate_plane_quad_world(const GizmoPose& pose, int plane, const CameraView& view,
                                                             int viewport_height);

// The six endpoints of the view-orientation widget for a drawable of width × height.
std::vector<ViewGizmoEndpoint> view_gizmo_endpoints(const CameraView& view, float width, float height, bool touch_ui);
// The widget's centre.
Vec2 view_gizmo_center(float width, float height, bool touch_ui);

}  // namespace nalvo::render
