#pragma once

// The selection queries and the pick bookkeeping the pointer, gizmo, framing, drop and view
// code share. Everything here runs with the state lock held.

#include <optional>
#include <string>
#include <vector>

#include "nalvo/host/runtime_app_state.h"

namespace nalvo::runtime {

// The registry paths of the selected entities, in selection order; the primary path alone
// when none resolves.
std::vector<std::string> selected_entity_paths_locked(const RuntimeAppState& s);
// The selected entities without those whose ancestor is selected too; refreshes the primary
// from its path first.
std::vector<StableEntityId> top_level_selected_transform_ids_locked(RuntimeAppState& s);
// The outermost instanceable prim around the item that the registry knows, else the item.
GpuPickTarget resolve_instanced_pick_target_locked(const RuntimeAppState& s, const nalvo::render::RenderItem& item);
// Brings the selection in line with the registry after a view rebuild.
void selection_upkeep_locked(RuntimeAppState& s);
// Empties the selection and its pending paths.
void clear_selection_locked(RuntimeAppState& s);
// The box selection state, with the item kept beside it.
void clear_box_selection_locked(RuntimeAppState& s);
// A request with a fresh id in the one pending slot, replacing one the renderer has not
// taken; returns its id.
std::uint64_t queue_gpu_pick_request_locked(RuntimeAppState& s, GpuPickRequest request);
// The 1 × 1 pick of a pointer position: the pixel (floor, clamped into the view).
GpuPickRequest point_pick_request_locked(const RuntimeAppState& s, std::uint32_t kind, Vec2 pointer,
                                         const CameraView& camera, const ScreenRay& ray);

}  // namespace nalvo::runtime

namespace nalvo::runtime {

// The 1-based candidate token of the readback's first pixel, when it names one of `count`
// candidates (rounded half away from zero).
std::optional<std::size_t> first_sample_candidate(const SokolGpuPickReadback& readback, std::size_t count);
// The first view item drawn for a candidate: same entity id (when not 0) or same path.
const nalvo::render::RenderItem* candidate_item_locked(const RuntimeAppState& s, const GpuPickTarget& candidate);
// A depth-buffer value names a surface only in [0, 1).
bool pick_depth_counts(float depth);
// Distance along the ray for a depth-buffer value.
float pick_distance_from_depth(const CameraView& camera, float depth);
// The surface normal from its octahedral encoding in [0, 1]²; zero when degenerate.
Vec3 decode_octahedral_normal(float a, float b);

}  // namespace nalvo::runtime
