#include "snapshot_application.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "asset_streaming.h"
#include "authoring_previews.h"
#include "gizmo_submission.h"
#include "gizmo_targets.h"
#include "nalvo/cooked/cooked_scene_codec.h"
#include "nalvo/cooked/runtime_asset_closure.h"
#include "nalvo/host/host_services.h"
#include "nalvo/host/renderer_control.h"
#include "nalvo/host/texture_requests.h"
#include "renderer_state.h"
#include "view_state.h"

namespace nalvo::runtime {
namespace {

constexpr std::size_t kEarlyMeshDecodes = 8;

struct AssetIdentity {
  AssetKind kind = AssetKind::None;
  std::uint64_t content_hash = 0;
  std::string source_uri;
};

bool ready(const MeshCacheEntry& entry) { return entry.ready && entry.draw_metadata != nullptr; }

void start_early_mesh_decodes_locked(RuntimeAppState& s, const CookedSceneSnapshot& snapshot) {
  std::vector<StableAssetId> roots = runtime_visual_mesh_roots(snapshot, kEarlyMeshDecodes);
  if (roots.empty()) return;
  std::unordered_map<StableAssetId, const CookedAssetBlob*> meshes;
  for (const CookedAssetBlob& blob : snapshot.assets) {
    if (blob.kind == AssetKind::Mesh) meshes[blob.asset_id] = &blob;
  }
  AssetCaches& a = s.assets;
  std::size_t started = 0;
  for (StableAssetId id : roots) {
    if (started >= kEarlyMeshDecodes) break;
    auto found = meshes.find(id);
    if (found == meshes.end() || found->second->content_hash == 0) continue;
    auto cached = a.mesh_cache.find(id);
    if (cached != a.mesh_cache.end() && cached->second.content_hash == found->second->content_hash &&
        cached->second.ready) {
      continue;
    }
    if (a.requested_mesh_hashes.count(id)) continue;
    a.early_mesh_decode_ids.insert(id);
    start_mesh_decode_locked(s, *found->second);
    ++started;
  }
}

void drop_stale_requests_locked(RuntimeAppState& s, const CookedSceneSnapshot& snapshot,
                                const ResourceTableTransition& transition) {
  (void)snapshot;
  auto held_before = [&](StableAssetId id) { return s.world.asset(id) != nullptr; };
  auto stale = [&](StableAssetId id) { return held_before(id) && !transition.retained_assets.count(id); };
  AssetCaches& a = s.assets;
  // Mesh requests of changed or departed assets are forgotten the way a live edit forgets them.
  std::vector<StableAssetId> stale_meshes;
  for (const auto& [id, hash] : a.requested_mesh_hashes) {
    if (stale(id)) stale_meshes.push_back(id);
  }
  for (const auto& [id, hash] : a.mesh_fetches_in_flight) {
    if (stale(id)) stale_meshes.push_back(id);
  }
  for (StableAssetId id : stale_meshes) clear_mesh_decode_requests_locked(s, id);
  std::unordered_set<StableAssetId> stale_textures;
  for (const auto& [key, hash] : a.texture_requests_in_flight) {
    if (stale(StableAssetId{key.asset})) stale_textures.insert(StableAssetId{key.asset});
  }
  for (const auto& [key, failure] : a.texture_fetch_failures) {
    if (stale(StableAssetId{key.asset})) stale_textures.insert(StableAssetId{key.asset});
  }
  for (StableAssetId id : stale_textures) erase_texture_requests_locked(s, id);
  std::erase_if(a.downloaded_font_blobs, [&](const auto& e) { return stale(e.first); });
  std::erase_if(a.failed_font_hashes, [&](const auto& e) { return stale(e.first); });
  std::erase_if(a.font_fetches_in_flight, [&](const auto& e) { return stale(e.first); });
  std::erase_if(a.sound_fetches_in_flight, [&](const auto& e) { return stale(e.first); });
  std::erase_if(a.audio_fetch_failures, [&](const auto& e) { return stale(StableAssetId{e.first}); });
}

}  // namespace

void retain_matching_asset_caches_for_snapshot_locked(RuntimeAppState& s, const CookedSceneSnapshot& snapshot,
                                                      const ResourceTableTransition& transition) {
  AssetCaches& a = s.assets;
  // 1. Identities of the new scene, and of mesh blobs fetched on demand.
  std::unordered_map<StableAssetId, AssetIdentity> identities;
  identities.reserve(snapshot.assets.size() + a.mesh_asset_blobs.size());
  for (const CookedAssetBlob& blob : snapshot.assets) {
    identities[blob.asset_id] = AssetIdentity{blob.kind, blob.content_hash, blob.source_uri};
  }
  for (const auto& [id, blob] : a.mesh_asset_blobs) {
    if (blob.content_hash != 0 && !identities.count(id)) {
      identities[id] = AssetIdentity{AssetKind::Mesh, blob.content_hash, blob.source_uri};
    }
  }

  // 2. Reusable entries by representation key and by content.
  std::unordered_map<std::string, MeshCacheEntry> meshes_by_key;
  std::unordered_map<std::uint64_t, MeshCacheEntry> meshes_by_hash;
  meshes_by_key.reserve(a.mesh_cache.size());
  meshes_by_hash.reserve(a.mesh_cache.size());
  for (const auto& [id, entry] : a.mesh_cache) {
    if (!ready(entry)) continue;
    if (!entry.representation_key.empty()) {
      meshes_by_key.try_emplace(entry.representation_key, entry);
    } else if (entry.content_hash != 0) {
      meshes_by_hash.try_emplace(entry.content_hash, entry);
    }
  }
  std::unordered_map<std::uint64_t, MaterialCacheEntry> materials_by_hash;
  materials_by_hash.reserve(a.material_cache.size());
  for (const auto& [id, entry] : a.material_cache) {
    if (entry.content_hash != 0) materials_by_hash.try_emplace(entry.content_hash, entry);
  }
  std::unordered_map<std::uint64_t, AudioCacheEntry> sounds_by_hash;
  sounds_by_hash.reserve(a.audio_cache.size());
  for (const auto& [id, entry] : a.audio_cache) {
    if (entry.content_hash != 0 && entry.clip) sounds_by_hash.try_emplace(entry.content_hash, entry);
  }

  // 3. Content that moved to a new id keeps its decoded form.
  for (const CookedAssetBlob& blob : snapshot.assets) {
    if (blob.content_hash == 0) continue;
    const StableAssetId id = blob.asset_id;
    if (blob.kind == AssetKind::Material) {
      auto current = a.material_cache.find(id);
      if (current != a.material_cache.end() && current->second.content_hash == blob.content_hash) continue;
      if (auto reuse = materials_by_hash.find(blob.content_hash); reuse != materials_by_hash.end()) {
        a.material_cache[id] = reuse->second;
      }
    } else if (blob.kind == AssetKind::Sound) {
      auto current = a.audio_cache.find(id);
      if (current != a.audio_cache.end() && current->second.content_hash == blob.content_hash) continue;
      if (auto reuse = sounds_by_hash.find(blob.content_hash); reuse != sounds_by_hash.end()) {
        a.audio_cache[id] = reuse->second;
      }
    } else if (blob.kind == AssetKind::Mesh) {
      const std::string key = immutable_mesh_representation_key_locked(s, blob);
      auto current = a.mesh_cache.find(id);
      if (current != a.mesh_cache.end() && current->second.content_hash == blob.content_hash) {
        current->second.project_id = s.project_id;
        current->second.source_uri = blob.source_uri;
        continue;
      }
      const MeshCacheEntry* reuse = nullptr;
      if (!key.empty()) {
        if (auto found = meshes_by_key.find(key); found != meshes_by_key.end()) reuse = &found->second;
      }
      if (reuse == nullptr) {
        if (auto found = meshes_by_hash.find(blob.content_hash); found != meshes_by_hash.end()) reuse = &found->second;
      }
      if (reuse == nullptr) continue;
      MeshCacheEntry copy = *reuse;
      a.mesh_cache.erase(id);
      copy.content_hash = blob.content_hash;
      if (!key.empty()) copy.representation_key = key;
      copy.project_id = s.project_id;
      copy.source_uri = blob.source_uri;
      a.mesh_cache[id] = std::move(copy);
      if (!key.empty()) a.mesh_representation_bindings[id] = MeshRepresentationBinding{blob.content_hash, key};
    }
  }

  // 4. Prune the caches against the identities.
  std::erase_if(a.mesh_cache, [&](const auto& e) {
    auto found = identities.find(e.first);
    if (found == identities.end()) return false;
    const AssetIdentity& identity = found->second;
    const MeshCacheEntry& entry = e.second;
    if (identity.kind != AssetKind::Mesh) return true;
    if (identity.content_hash == 0 || identity.content_hash == entry.content_hash) return false;
    if (!s.project_id.empty() && s.project_id == entry.project_id) return false;
    if (s.project_id.empty() && entry.project_id.empty() && !identity.source_uri.empty() &&
        identity.source_uri == entry.source_uri && identity.source_uri.front() == '/') {
      return false;
    }
    return true;
  });
  std::erase_if(a.mesh_generation_cache, [&](const auto& e) {
    auto found = identities.find(e.first);
    if (found == identities.end()) return true;
    const AssetIdentity& identity = found->second;
    if (identity.kind != AssetKind::Mesh || identity.content_hash != e.second.content_hash) return true;
    return !(identity.source_uri.empty() || e.second.source_uri.empty() || identity.source_uri == e.second.source_uri);
  });
  auto prune = [&](auto& cache, AssetKind kind) {
    std::erase_if(cache, [&](const auto& e) {
      auto found = identities.find(e.first);
      if (found == identities.end()) return false;
      return found->second.kind != kind ||
             (found->second.content_hash != 0 && found->second.content_hash != e.second.content_hash);
    });
  };
  prune(a.material_cache, AssetKind::Material);
  prune(a.audio_cache, AssetKind::Sound);

  // 5. Requests of assets that changed or left.
  drop_stale_requests_locked(s, snapshot, transition);
}

void load_cooked_snapshot_locked(RuntimeAppState& s, const CookedSceneSnapshot& snapshot) {
  PerformanceTraceScope trace("live-update", "Apply cooked snapshot", snapshot.revision, snapshot.entities.size());
  AssetCaches& a = s.assets;
  const bool has_assets = !snapshot.assets.empty();
  if (has_assets) {
    ResourceTableTransition transition = a.resource_broker.apply_asset_table(snapshot.assets);
    retain_matching_asset_caches_for_snapshot_locked(s, snapshot, transition);
  }
  s.first_visual_request_at.reset();
  s.first_visible_geometry_at.reset();
  s.first_textured_geometry_at.reset();
  s.physics_ready_at.reset();
  a.early_mesh_decode_ids.clear();
  start_early_mesh_decodes_locked(s, snapshot);

  s.world.load_snapshot(snapshot);
  s.snapshot_applied_at = std::chrono::steady_clock::now();
  s.body_limit_told = false;
  s.script_diagnostics_told = 0;
  // What the world could not take of the scene is told where the user looks for it: the load
  // report of a package run has it from its own world; a window or a stream has it here.
  for (const std::string& notice : s.world.take_content_notices()) std::fprintf(stderr, "The scene: %s\n", notice.c_str());

  a.resolved_collision_hashes.clear();
  a.collision_fetches_in_flight.clear();
  a.collision_fetch_failures.clear();
  a.issued_asset_requests.clear();
  s.known_revision = snapshot.revision;
  reset_gizmo_commit_submit_state(snapshot.revision);

  nalvo::render::RendererState& renderer = nalvo::render::renderer_state();
  renderer.shadow_map_content_valid = false;
  renderer.shadow_map_scene_signature = 0;
  if (has_assets) renderer.font_text_signature = 0;

  a.sound_prefetch_pending = true;
  a.sound_requests.clear();
  a.active_sounds.clear();
  retire_audio_output();

  PropertyPreviewOverrides& o = s.property_previews;
  o.render_shape_color_previews.clear();
  o.clear_materials();
  o.clear_world_settings();
  o.light_color_previews.clear();

  s.active_previews.clear();
  s.held_preview_sessions.clear();
  s.visual_transform_smoothing.clear();
  s.authored_delta_transform_smoothing.clear();
  s.deferred_active_drag_patches.clear();
  s.preview_physics_suspensions.clear();
  s.preview_physics_suspension_keys.clear();
  s.world.set_physics_suspended_entities({});
  reset_gizmo_interaction_locked(s);
  s.scene_request_sent = false;

  s.connection_status = "Connected";
  s.awaiting_first_snapshot = false;
  s.view_state_dirty = true;
  s.input_ready = true;
  refresh_view_state_locked(s);
  request_mesh_colliders_locked(s);
  s.world.end_scene_establishment();
  s.view_state_dirty = true;
}

bool sokol_renderer_load_snapshot_bytes(const std::uint8_t* bytes, std::size_t size) {
  if (bytes == nullptr || size == 0) return false;
  RuntimeAppState& s = app_state();
  std::string failure;
  try {
    CookedSceneSnapshot snapshot = decode_snapshot(ByteSpan(bytes, size));
    std::lock_guard<std::mutex> lock(s.mutex);
    s.assets.resolved_collision_hashes.clear();
    s.assets.collision_fetches_in_flight.clear();
    s.assets.collision_fetch_failures.clear();
    load_cooked_snapshot_locked(s, snapshot);
    return true;
  } catch (const std::exception& error) {
    failure = std::string("Snapshot decode failed: ") + error.what();
  } catch (...) {
    failure = "Snapshot decode failed";
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  s.connection_status = failure;
  return false;
}

}  // namespace nalvo::runtime
