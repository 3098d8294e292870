#pragma once

// Live-edit patches applied to the world and to the host state around it: where moved
// entities were shown (so the move is eased in), the caches, requests and overrides the
// patch made stale, the previews it confirms, and the view refresh. Runs with the lock held.

#include <vector>

#include "nalvo/host/runtime_app_state.h"

namespace nalvo::runtime {

struct SmoothingStart {
  StableEntityId entity_id;
  RuntimeTransform transform;
};

// False, marking the connection "Out of sync", when the world refuses the patch.
bool apply_live_edit_patch_locked(RuntimeAppState& s, const LiveEditPatch& patch);
void apply_deferred_active_drag_patches_locked(RuntimeAppState& s);
bool patch_replaces_active_drag_transform_locked(const RuntimeAppState& s, const LiveEditPatch& patch);
std::vector<SmoothingStart> capture_live_edit_transform_smoothing_starts_locked(RuntimeAppState& s,
                                                                                const LiveEditPatch& patch);

}  // namespace nalvo::runtime
