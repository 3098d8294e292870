#pragma once

// The view state the frame draws from: extraction of render, light and camera items from the
// world, the transform-only refresh between extractions, the authoring preview delta and the
// visual smoothing of live-edit moves. Everything here runs with the state lock held.

#include <unordered_set>

#include "nalvo/host/runtime_app_state.h"

namespace nalvo::runtime {

// Rebuilds the whole view state from the world, then brings the selection in line with the
// registry, applies the visual smoothing and takes the view revision.
void refresh_view_state_locked(RuntimeAppState& s);

// The same result when only the given entities changed (and their descendants follow):
// their items are extracted again in place; a change of the view's layout (an entity added,
// removed, re-parented, or starting or stopping to be drawn) rebuilds the whole view.
void refresh_view_state_for_locked(RuntimeAppState& s, const std::unordered_set<StableEntityId>& touched);

// Copies the world's runtime poses into the existing view items, applies preview deltas and
// visual smoothing, and takes the view revision.
void refresh_runtime_transforms_locked(RuntimeAppState& s);

// Eases each smoothed entity's displayed pose towards its new one; drops finished entries and
// every entry while the host mode allows no smoothing.
void apply_visual_transform_smoothing_locked(RuntimeAppState& s);

// Moves, turns and scales a displayed pose by the difference between `base` and `preview`.
void apply_authoring_preview_delta(Vec3& position, Quat& rotation, Vec3& scale, const Transform& base,
                                   const Transform& preview);

// Whether live-edit moves may be eased in: tool mode without play, or play without previews.
bool smoothing_allowed_locked(const RuntimeAppState& s);

// The entity's RuntimeTransform, when it exists and has one.
std::optional<RuntimeTransform> runtime_transform_component_locked(const RuntimeAppState& s, StableEntityId entity);

}  // namespace nalvo::runtime
