#pragma once

// The asset caches and request bookkeeping of the runtime state that snapshot and patch
// application reconcile and prune: decoded meshes, materials and sound clips by asset id,
// the mesh, texture, font, sound and collision request tables, the pending mesh decodes and
// the resource broker's asset table. The asset streaming fills and drains them.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "nalvo/payloads/material_payload.h"
#include "nalvo/world/cooked_scene.h"
#include "render_scene.h"

namespace nalvo::runtime {

struct MeshCacheEntry {
  std::uint64_t content_hash = 0;
  std::string representation_key;
  std::string project_id;
  std::string source_uri;
  std::shared_ptr<const nalvo::render::MeshGeometry> geometry;
  std::uint32_t load_state = 0;  // 1: ready
};

struct MeshRepresentationBinding {
  std::uint64_t content_hash = 0;
  std::string representation_key;
};

// A mesh generation identity: which asset a named generation belongs to.
struct MeshGenerationIdentity {
  StableAssetId asset_id;
  std::uint64_t content_hash = 0;
};

struct MaterialCacheEntry {
  std::uint64_t content_hash = 0;
  Material material;
};

struct AudioCacheEntry {
  std::uint64_t content_hash = 0;
  std::shared_ptr<const void> clip;  // the decoded clip, shared by every entry that reuses it
};

struct PendingMeshDecode {
  CookedAssetBlob blob;
};

struct MeshRequestState {
  std::uint64_t content_hash = 0;
  std::uint32_t attempts = 0;
};

struct TextureRequestKey {
  StableAssetId asset_id;
  std::uint32_t semantic = 0;
  std::uint32_t dimension = 0;
  friend bool operator==(const TextureRequestKey&, const TextureRequestKey&) = default;
};

struct TextureRequestKeyHash {
  std::size_t operator()(const TextureRequestKey& key) const noexcept {
    return std::hash<std::uint64_t>{}(key.asset_id.value) ^ (static_cast<std::size_t>(key.semantic) << 1) ^
           (static_cast<std::size_t>(key.dimension) << 9);
  }
};

struct FetchFailure {
  std::uint32_t attempts = 0;
  std::string message;
};

struct SoundRequest {
  StableAssetId asset_id;
  float volume = 1.0f;
  std::string key;
  bool loop = false;
  bool playing = true;
};

struct ActiveSound {
  StableAssetId asset_id;
  float volume = 1.0f;
  bool loop = false;
};

struct CollisionArtifactEntry {
  std::uint64_t content_hash = 0;
  bool installed = false;
};

// What changed between two asset tables; snapshot application reads only the unchanged set.
struct RuntimeResourceTransition {
  std::unordered_set<StableAssetId> unchanged_assets;
  std::vector<std::string> new_keys;
  std::vector<std::string> retired_keys;
};

// The table of the scene's assets that residency is accounted against.
class RuntimeResourceBroker {
 public:
  // Replaces the table; an asset is unchanged when its kind and content identity (the
  // content hash, or the source URI when the hash is 0) are the same in both tables.
  RuntimeResourceTransition apply_asset_table(const std::vector<CookedAssetBlob>& assets);
  void clear() { table_.clear(); }

 private:
  struct Identity {
    AssetKind kind = AssetKind::None;
    std::uint64_t content_hash = 0;
    std::string source_uri;
  };
  std::unordered_map<StableAssetId, Identity> table_;
};

struct AssetCaches {
  RuntimeResourceBroker resource_broker;
  std::unordered_map<StableAssetId, MeshCacheEntry> mesh_cache;
  std::unordered_map<StableAssetId, MeshCacheEntry> mesh_generation_cache;
  std::unordered_map<StableAssetId, CookedAssetBlob> mesh_asset_blobs;
  std::unordered_map<StableAssetId, MeshRepresentationBinding> mesh_representation_bindings;
  std::unordered_map<StableAssetId, MeshRequestState> mesh_requests;
  std::unordered_map<StableAssetId, MeshRequestState> mesh_decode_requests;
  std::unordered_map<std::string, MeshGenerationIdentity> mesh_generation_identities;
  std::unordered_map<std::string, std::vector<StableAssetId>> mesh_generations;
  std::deque<PendingMeshDecode> pending_mesh_decodes;
  std::unordered_set<StableAssetId> early_mesh_decode_ids;
  std::unordered_set<StableAssetId> prewarmed_meshes;
  std::unordered_map<StableAssetId, MaterialCacheEntry> material_cache;
  std::unordered_map<TextureRequestKey, MeshRequestState, TextureRequestKeyHash> texture_requests;
  std::unordered_map<TextureRequestKey, FetchFailure, TextureRequestKeyHash> texture_fetch_failures;
  std::int32_t texture_native_maximum_dimension = 4096;
  std::unordered_map<StableAssetId, std::uint64_t> font_blobs;
  std::unordered_map<StableAssetId, std::uint64_t> font_atlases;
  std::unordered_map<StableAssetId, std::uint64_t> font_requests;
  std::unordered_map<StableAssetId, AudioCacheEntry> audio_cache;
  std::unordered_set<StableAssetId> pending_sound_fetches;
  std::unordered_map<StableAssetId, FetchFailure> audio_fetch_failures;
  std::unordered_map<StableAssetId, CollisionArtifactEntry> collision_artifacts;
  std::unordered_map<StableAssetId, MeshRequestState> collision_requests;
  std::unordered_map<StableAssetId, FetchFailure> collision_fetch_failures;
  std::unordered_set<StableAssetId> issued_asset_requests;
  bool sound_prefetch_pending = false;
  std::vector<SoundRequest> sound_requests;
  std::unordered_map<std::string, ActiveSound> active_sounds;
  // Meshes a drop preview asked for that the scene does not hold, in insertion order.
  std::vector<CookedAssetBlob> extra_mesh_assets;
  std::unordered_set<StableAssetId> resident_assets;
};

}  // namespace nalvo::runtime
