#pragma once

// The asset streaming calls snapshot, patch and drop application make, with the state lock
// held. Without an installed asset streaming service they keep only the bookkeeping: a
// decode is queued, nothing is fetched, no representation key is known.

#include <memory>
#include <string>

#include "nalvo/host/runtime_app_state.h"
#include "nalvo/transport/live_update_client.h"

namespace nalvo::runtime {

void start_mesh_decode_locked(RuntimeAppState& s, CookedAssetBlob blob);
std::string immutable_mesh_representation_key_locked(RuntimeAppState& s, const CookedAssetBlob& blob);
void request_mesh_colliders_locked(RuntimeAppState& s);
std::shared_ptr<const nalvo::render::MeshGeometry> mesh_geometry_for_asset_locked(RuntimeAppState& s,
                                                                                StableAssetId asset, bool request);
// Drops the asset's entries from the mesh request and decode tables, the mesh generation
// tables, the representation bindings and the pending decode queue.
void clear_mesh_decode_requests_locked(RuntimeAppState& s, StableAssetId asset);
void retire_audio_output();
void set_native_asset_bearer_token(const std::string& token);
void set_native_asset_request_scope(const VeskRequestScope& scope);

}  // namespace nalvo::runtime
