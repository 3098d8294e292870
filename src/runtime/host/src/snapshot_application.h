#pragma once

// A cooked scene snapshot replacing the running scene: cache reconciliation, early mesh
// decodes, the world load and the reset of everything that belonged to the previous scene.
// Runs with the lock held; an exception goes to the caller.

#include "nalvo/host/runtime_app_state.h"

namespace nalvo::runtime {

void load_cooked_snapshot_locked(RuntimeAppState& s, const CookedSceneSnapshot& snapshot);
// Reuses cached meshes, materials and sounds whose content is unchanged or moved to a new
// id, prunes the caches against the new asset table and drops requests of stale assets.
void retain_matching_asset_caches_for_snapshot_locked(RuntimeAppState& s, const CookedSceneSnapshot& snapshot,
                                                      const ResourceTableTransition& transition);

}  // namespace nalvo::runtime
