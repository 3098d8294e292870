#pragma once

// The asset caches and request bookkeeping of the runtime state that snapshot and patch
// application reconcile and prune: decoded meshes, materials and sound clips by asset id,
// the mesh, texture, font, sound and collision request tables, the pending mesh decodes and
// the residency broker's asset table. The asset streaming fills and drains them.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "nalvo/audio/audio_output.h"
#include "nalvo/payloads/material_payload.h"
#include "nalvo/residency/resident_resource_broker.h"
#include "nalvo/streaming/mesh_decode.h"
#include "nalvo/streaming/ready_representation.h"
#include "nalvo/world/cooked_scene.h"
#include "render_scene.h"
#include "texture_demand.h"
#include "texture_uploads.h"

namespace nalvo::runtime {

// The mesh one asset shows. The shared pointers let several assets share one decoded mesh;
// the renderer's upload step releases the four upload arrays once the GPU has them.
struct MeshCacheEntry {
  std::uint64_t content_hash = 0;
  std::string representation_key;  // "content:..." or "url:...", empty when not from a representation
  std::string project_id;
  std::string source_uri;
  std::shared_ptr<const MeshGeometry> geometry;  // only for meshes decoded from a geometry payload
  std::shared_ptr<MeshDrawMetadata> draw_metadata;
  SharedBytes vertex_bytes;
  SharedBytes skin_bytes;
  SharedBytes index_bytes;
  SharedBytes joint_matrix_bytes;
  std::uint32_t vertex_count = 0;
  std::uint32_t index_count = 0;
  std::uint32_t joint_count = 0;
  std::uint32_t frame_count = 0;
  bool ready = false;  // uploaded to the GPU
  std::uint64_t last_used_frame = 0;
};

// Which representation key an asset's current content hash maps to.
struct MeshRepresentationBinding {
  std::uint64_t content_hash = 0;
  std::string representation_key;
};

// One asset at one content generation.
struct MeshGenerationIdentity {
  StableAssetId asset_id;
  std::uint64_t content_hash = 0;
  friend bool operator==(const MeshGenerationIdentity&, const MeshGenerationIdentity&) = default;
};

// A decoded mesh waiting for its GPU upload.
struct PendingMeshUpload {
  StableAssetId asset_id;
  std::uint64_t content_hash = 0;
};

struct MaterialCacheEntry {
  std::uint64_t content_hash = 0;
  Material material;
};

// A sound asset's playable source, shared by every asset of the same content and every voice
// playing it; `clip` is the same source as the renderer's voices hold it.
struct AudioCacheEntry {
  std::uint64_t content_hash = 0;
  std::shared_ptr<const void> clip;
  std::shared_ptr<const AudioSampleSource> source;
  std::uint64_t encoded_size = 0;
};

using TextureKey = nalvo::render::TextureRequestKey;
using TextureKeyHash = nalvo::render::TextureKeyHash;
template <typename Value>
using TextureKeyMap = std::unordered_map<TextureKey, Value, TextureKeyHash>;

// The failures of a texture request for one content hash, and when it may be asked again.
struct TextureFetchFailure {
  std::uint64_t content_hash = 0;
  std::uint32_t attempts = 0;  // 1 to 8
  std::chrono::steady_clock::time_point retry_after{};
};

// An average colour a fetch answer reported, applied to the texture tables by the next frame.
struct PendingTextureAverageFallback {
  TextureKey request;
  nalvo::render::TextureCacheKey cache;
  std::array<float, 4> color{};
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

// The last failures of a mesh's collision fetch for one content hash, and when it may be
// fetched again.
struct CollisionFetchFailure {
  std::uint64_t content_hash = 0;
  std::uint32_t attempts = 0;
  std::chrono::steady_clock::time_point retry_at{};
};

// Asks the service for one asset's representation: asset id, content hash, request path. The
// answer comes back through the request's completion entry point.
using AssetRequestFetcher =
    std::function<void(std::uint64_t asset, std::uint64_t content_hash, const std::string& path)>;

// The fetchers the player registers; an empty one means nothing of that kind is fetched.
struct AssetFetchers {
  AssetRequestFetcher mesh;
  AssetRequestFetcher collision;
  AssetRequestFetcher texture;
  AssetRequestFetcher sound;
  AssetRequestFetcher font;
  ContentRangeFetcher content_range;
};

struct AssetCaches {
  AssetFetchers fetchers;
  // What this runtime states when it picks one of an asset's listed representations.
  ReadyRepresentationContext representation_context;
  // The scene's assets bound to their runtime resources; snapshot application keeps the caches
  // of the assets whose binding stayed.
  ResidentResourceBroker resource_broker;
  std::unordered_map<StableAssetId, MeshCacheEntry> mesh_cache;
  std::unordered_map<StableAssetId, MeshCacheEntry> mesh_generation_cache;
  std::unordered_map<StableAssetId, CookedAssetBlob> mesh_asset_blobs;
  // Mesh requests: a newer decoded mesh held aside while the older one is still shown; the
  // representation key per asset; the asset decoding each shared representation and the
  // assets waiting for it; and per asset the content hash requested, fetched or failed.
  std::unordered_map<StableAssetId, MeshCacheEntry> pending_mesh_replacements;
  std::unordered_map<StableAssetId, MeshRepresentationBinding> mesh_representation_bindings;
  std::unordered_map<std::string, MeshGenerationIdentity> mesh_generation_owners;
  std::unordered_map<std::string, std::vector<MeshGenerationIdentity>> mesh_generation_waiters;
  std::unordered_map<StableAssetId, std::uint64_t> requested_mesh_hashes;
  std::unordered_map<StableAssetId, std::uint64_t> mesh_fetches_in_flight;
  std::unordered_map<StableAssetId, std::uint64_t> failed_mesh_hashes;
  // Decoded meshes waiting for the GPU, front first, with their ids; when the queue last
  // became non-empty and whether the scene was large then.
  std::deque<PendingMeshUpload> pending_mesh_uploads;
  std::unordered_set<StableAssetId> pending_mesh_upload_ids;
  std::chrono::steady_clock::time_point mesh_upload_queue_oldest_at{};
  bool mesh_upload_large_scene = false;
  std::unordered_set<StableAssetId> early_mesh_decode_ids;
  std::unordered_set<StableAssetId> prewarmed_meshes;
  std::unordered_map<StableAssetId, MaterialCacheEntry> material_cache;
  // Texture requests, by (asset, semantic): the content hash of each request under way (0
  // while unknown) with its recipe key and effective dimension, the demand held, the alpha
  // mode wanted and the failures backed off. The upload tables hold the decoded textures
  // waiting for the GPU, the content hashes fetch answers taught, the largest size the
  // service has and when a resident texture may be fetched larger again.
  TextureKeyMap<std::uint64_t> texture_requests_in_flight;
  TextureKeyMap<std::string> texture_request_recipe_keys;
  TextureKeyMap<std::uint32_t> texture_request_dimensions;
  TextureKeyMap<nalvo::render::TextureDemandState> texture_demand_states;
  TextureKeyMap<std::uint32_t> texture_request_alpha_modes;
  TextureKeyMap<TextureFetchFailure> texture_fetch_failures;
  nalvo::render::TextureUploadTables texture_uploads;
  std::vector<PendingTextureAverageFallback> pending_texture_average_fallbacks;
  // The memory-pressure cap on demand.
  nalvo::render::TextureTierCap texture_pressure_cap;
  // Fonts: the content hash of each font fetch under way (0 when any content will do), the
  // content hash whose fetch or decode failed (not asked for again while the asset keeps it),
  // and downloaded font blobs waiting for the text renderer to decode and upload them.
  std::unordered_map<StableAssetId, std::uint64_t> font_fetches_in_flight;
  std::unordered_map<StableAssetId, std::uint64_t> failed_font_hashes;
  std::unordered_map<StableAssetId, CookedAssetBlob> downloaded_font_blobs;
  std::unordered_map<StableAssetId, AudioCacheEntry> audio_cache;
  // Sound representation requests under way (the content hash asked for, 0 when none was
  // known) and failures backed off, by asset id.
  std::unordered_map<StableAssetId, std::uint64_t> sound_fetches_in_flight;
  std::unordered_map<std::uint64_t, AudioFetchFailure> audio_fetch_failures;
  // Mesh colliders: the content hash of each running artifact fetch and of each artifact the
  // world holds, and the failures being backed off, by mesh asset.
  std::unordered_map<StableAssetId, std::uint64_t> collision_fetches_in_flight;
  std::unordered_map<StableAssetId, std::uint64_t> resolved_collision_hashes;
  std::unordered_map<StableAssetId, CollisionFetchFailure> collision_fetch_failures;
  std::unordered_set<StableAssetId> issued_asset_requests;
  bool sound_prefetch_pending = false;
  std::vector<SoundRequest> sound_requests;
  std::unordered_map<std::string, ActiveSound> active_sounds;
  // Meshes a drop preview asked for that the scene does not hold, in insertion order.
  std::vector<CookedAssetBlob> extra_mesh_assets;
  std::unordered_set<StableAssetId> resident_assets;
  // Content the player could not use, each once, as lines naming the asset and the reason, in
  // the order they were met: the run reports them.
  std::vector<std::string> content_refusals;
};

}  // namespace nalvo::runtime
