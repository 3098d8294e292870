#include "asset_streaming.h"

#include <algorithm>

#include "nalvo/host/host_services.h"

namespace nalvo::runtime {

void start_mesh_decode_locked(RuntimeAppState& s, CookedAssetBlob blob) {
  if (AssetStreamingService* assets = host_services().assets) {
    assets->start_mesh_decode_locked(s, std::move(blob));
    return;
  }
  s.assets.mesh_decode_requests[blob.asset_id] = MeshRequestState{blob.content_hash, 0};
  s.assets.pending_mesh_decodes.push_back(PendingMeshDecode{std::move(blob)});
}

std::string immutable_mesh_representation_key_locked(RuntimeAppState& s, const CookedAssetBlob& blob) {
  if (AssetStreamingService* assets = host_services().assets) {
    return assets->immutable_mesh_representation_key_locked(s, blob);
  }
  return {};
}

void request_mesh_colliders_locked(RuntimeAppState& s) {
  if (AssetStreamingService* assets = host_services().assets) assets->request_mesh_colliders_locked(s);
}

std::shared_ptr<const nalvo::render::MeshGeometry> mesh_geometry_for_asset_locked(RuntimeAppState& s,
                                                                                StableAssetId asset, bool request) {
  if (AssetStreamingService* assets = host_services().assets) {
    return assets->mesh_geometry_for_asset_locked(s, asset, request);
  }
  auto found = s.assets.mesh_cache.find(asset);
  if (found != s.assets.mesh_cache.end() && found->second.load_state == 1 && found->second.geometry) {
    return found->second.geometry;
  }
  if (request && asset.value != 0) s.assets.mesh_requests.try_emplace(asset);
  return nullptr;
}

void clear_mesh_decode_requests_locked(RuntimeAppState& s, StableAssetId asset) {
  AssetCaches& a = s.assets;
  a.mesh_requests.erase(asset);
  a.mesh_decode_requests.erase(asset);
  a.mesh_generation_cache.erase(asset);
  for (auto it = a.mesh_generation_identities.begin(); it != a.mesh_generation_identities.end();) {
    if (it->second.asset_id == asset) {
      a.mesh_generations.erase(it->first);
      it = a.mesh_generation_identities.erase(it);
    } else {
      ++it;
    }
  }
  a.mesh_representation_bindings.erase(asset);
  a.pending_mesh_decodes.erase(std::remove_if(a.pending_mesh_decodes.begin(), a.pending_mesh_decodes.end(),
                                              [&](const PendingMeshDecode& d) { return d.blob.asset_id == asset; }),
                               a.pending_mesh_decodes.end());
}

void retire_audio_output() {
  if (AssetStreamingService* assets = host_services().assets) assets->retire_audio_output();
}

void set_native_asset_bearer_token(const std::string& token) {
  if (AssetStreamingService* assets = host_services().assets) assets->set_native_asset_bearer_token(token);
}

void set_native_asset_request_scope(const VeskRequestScope& scope) {
  if (AssetStreamingService* assets = host_services().assets) assets->set_native_asset_request_scope(scope);
}

}  // namespace nalvo::runtime
