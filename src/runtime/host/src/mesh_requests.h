#pragma once

// Turning the renderer's need for a mesh into a decoded mesh in the mesh cache: a resident
// mesh is reused (by representation key or content hash), assets sharing one render
// representation share one request, meshes are fetched from the service or as a ready
// representation, or decoded from the payload that came with the asset. Every *_locked call
// runs on the main thread with the runtime state lock held.

#include <cstdint>
#include <memory>
#include <string>

#include "nalvo/host/runtime_app_state.h"

namespace nalvo::runtime {

// What the renderer can draw for an asset this frame.
struct MeshGeometryLookup {
  std::uint64_t content_hash = 0;
  std::shared_ptr<const MeshGeometry> geometry;
  std::shared_ptr<MeshDrawMetadata> draw_metadata;
  bool ready = false;
  bool loading = false;
  bool failed = false;
};

// At most this many decoded meshes are applied a frame.
inline constexpr std::size_t kMeshDecodesAppliedPerFrame = 64;

// "content:<key>", else "url:<url>", else empty.
std::string mesh_representation_identity(const std::string& content_key, const std::string& content_url);
std::string immutable_mesh_representation_key_locked(RuntimeAppState& s, const CookedAssetBlob& blob);

void start_mesh_decode_locked(RuntimeAppState& s, CookedAssetBlob blob);
MeshGeometryLookup mesh_geometry_for_asset_locked(RuntimeAppState& s, StableAssetId asset, bool request);
// The world's mesh asset, else the renderer's detached mesh blob, else null.
const CookedAssetBlob* mesh_asset_metadata_locked(RuntimeAppState& s, StableAssetId asset);
// Forgets every request of the asset; its cache entry stays.
void clear_mesh_decode_requests_locked(RuntimeAppState& s, StableAssetId asset);
void complete_mesh_decode_locked(RuntimeAppState& s, const CookedAssetBlob& blob, const MeshDecodeResult& result);
// Applies finished decodes of the worker pool, at most kMeshDecodesAppliedPerFrame, in order.
std::size_t apply_completed_mesh_decodes_locked(RuntimeAppState& s);
// CPU bytes an entry holds, for the memory accounting.
std::uint64_t mesh_cpu_bytes(const MeshCacheEntry& entry);

// The request path asking the service for an asset's render mesh.
std::string mesh_request_path(const CookedAssetBlob& blob, std::string_view graphics_api, const std::string& workspace);

// Called by the fetchers from their own threads; each takes the runtime state lock.
void sokol_renderer_complete_mesh_fetch(const char* asset_id, const char* content_hash, const std::uint8_t* bytes,
                                        std::size_t length);
void sokol_renderer_complete_mesh_blob_fetch(const char* asset_id, const char* content_hash,
                                             std::uint64_t uncompressed_size, const std::uint8_t* bytes,
                                             std::size_t length);
bool sokol_renderer_resolve_mesh_artifact(const char* asset_id, const char* content_hash,
                                          std::uint64_t uncompressed_size);

}  // namespace nalvo::runtime
