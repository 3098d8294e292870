#pragma once

// The drop preview's state changes that the pick results and the frame make, with the state
// lock held.

#include <optional>

#include "nalvo/host/runtime_app_state.h"

namespace nalvo::runtime {

// Places the preview for a placement; `hit` names the entity under the pointer, if any.
void update_drop_preview_locked(RuntimeAppState& s, const SokolDropBounds& bounds, const SokolDropPlacement& placement,
                                std::optional<StableEntityId> hit, const SokolDropAsset& asset);
// Turns the answer of the awaited drop pick into the placement, the highlight and the preview.
void apply_drop_pick_result_locked(RuntimeAppState& s, const GpuPickInFlight& entry,
                                   const SokolGpuPickReadback& readback);
// Once per frame: hides a committed preview whose entity arrived, or an expired one, else
// refreshes its mesh.
void drop_preview_frame_upkeep_locked(RuntimeAppState& s);

}  // namespace nalvo::runtime
