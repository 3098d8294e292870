#pragma once

// What the transform gizmo acts on, and which of its handles (or the view-orientation
// widget's endpoints) lies under a screen point. Everything here runs with the state lock.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "gizmo_geometry.h"
#include "nalvo/host/runtime_app_state.h"

namespace nalvo::runtime {

std::optional<GizmoTarget> gizmo_target_for_id_locked(RuntimeAppState& s, StableEntityId entity);
std::optional<GizmoTarget> selected_gizmo_target_locked(RuntimeAppState& s);
std::vector<GizmoDragTarget> selected_drag_targets_locked(RuntimeAppState& s, const GizmoTarget& primary,
                                                          const std::string& session_id);
// A handle id: 0-2 axes, 3 uniform scale, 10-12 plane squares.
std::optional<int> hit_gizmo_axis_locked(RuntimeAppState& s, Vec2 point);
// 0-5 an endpoint, 6 the centre.
std::optional<int> hit_view_gizmo_endpoint_locked(const RuntimeAppState& s, Vec2 point);
// The world point in the space of the entity's parent; unchanged for a root.
std::array<float, 3> world_translation_to_local_locked(RuntimeAppState& s, StableEntityId entity,
                                                       const std::array<float, 3>& world);
// The gizmo pose of a target in the current transform space.
nalvo::render::GizmoPose gizmo_pose_locked(const RuntimeAppState& s, const GizmoTarget& target);
// The handle under the point when hovering is allowed, else -1.
void update_hover_gizmo_axis_locked(RuntimeAppState& s, Vec2 point);
// Invalid, at the origin, facing up; the pick id stays.
void reset_surface_snap_locked(RuntimeAppState& s);
// Every drag field back to idle (the preview state of the drag is left to the caller).
void reset_gizmo_interaction_locked(RuntimeAppState& s);

}  // namespace nalvo::runtime
