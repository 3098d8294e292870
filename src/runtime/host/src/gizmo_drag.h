#pragma once

// How a pointer position during a gizmo drag becomes a new local transform of each dragged
// entity: translation along an axis or in a plane, placement on a picked surface, rotation
// about an axis, uniform, single-axis or planar scaling, with optional increment snapping.
// Everything here runs with the state lock held.

#include <optional>
#include <string>

#include "nalvo/host/runtime_app_state.h"

namespace nalvo::runtime {

struct GizmoDragResult {
  Transform transform;        // the new local transform
  std::string property_name;  // "translation", "rotation" (degrees) or "scale"
  Vec3 value{};
  bool has_second = false;
  std::string second_property_name;
  Vec3 second_value{};
};

// Holding Ctrl inverts the snap setting.
bool snapping_in_effect_locked(const RuntimeAppState& s);
std::optional<GizmoDragResult> gizmo_drag_result_for_target_locked(RuntimeAppState& s, const GizmoDragTarget& target,
                                                                   Vec2 pointer);
void snap_gizmo_drag_result_locked(const RuntimeAppState& s, GizmoDragResult& result, const Transform& start_local);
// World units along `axis` the pointer travelled since the drag began.
float drag_axis_delta_locked(const RuntimeAppState& s, Vec3 origin, Vec3 axis, Vec2 pointer);
// Which local scale component a world-space scale handle changes.
int local_scale_component_for_gizmo_axis(const RuntimeAppState& s, const Transform& world, int axis);

}  // namespace nalvo::runtime
