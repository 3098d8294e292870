#include "patch_application.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <sstream>

#include "nalvo/cooked/cooked_scene_codec.h"
#include "nalvo/host/renderer_control.h"
#include "nalvo/host/texture_requests.h"

#include "asset_streaming.h"
#include "authoring_previews.h"
#include "gizmo_submission.h"
#include "host_geometry.h"
#include "nalvo/host/host_services.h"
#include "nalvo/world/gizmo_commit_latch.h"
#include "renderer_state.h"
#include "view_state.h"

namespace nalvo::runtime {
namespace {

const StableComponentTypeId kTransform = make_component_type_id("Transform");
const StableComponentTypeId kRenderShape = make_component_type_id("RenderShape");
const StableComponentTypeId kMeshAsset = make_component_type_id("MeshAsset");
const StableComponentTypeId kRigidBody = make_component_type_id("RigidBody");
const StableComponentTypeId kLight = make_component_type_id("Light");

void erase_texture_requests(RuntimeAppState& s, StableAssetId id) {
  erase_texture_requests_locked(s, id);
}

void erase_font_caches(AssetCaches& a, StableAssetId id) {
  a.downloaded_font_blobs.erase(id);
  a.failed_font_hashes.erase(id);
  a.font_fetches_in_flight.erase(id);
}

void erase_component_overrides(RuntimeAppState& s, StableEntityId entity, StableComponentTypeId type) {
  PropertyPreviewOverrides& o = s.property_previews;
  if (type == kRenderShape) {
    o.render_shape_color_previews.erase(entity);
    o.render_shape_dimensions_previews.erase(entity);
  } else if (type == kMeshAsset) {
    o.mesh_proxy_dimensions_previews.erase(entity);
  } else if (type == kRigidBody) {
    o.collider_dimensions_previews.erase(entity);
  } else if (type == kLight) {
    o.light_color_previews.erase(entity);
    o.light_intensity_previews.erase(entity);
    o.light_range_previews.erase(entity);
  }
}

bool confirms(const LiveEditPatch& patch, StableEntityId entity, const Transform& target) {
  try {
    return live_edit_patch_confirms_transform(patch, entity, target);
  } catch (const std::exception&) {
    return false;
  }
}

bool sets_transform(const LiveEditPatch& patch, StableEntityId entity) {
  try {
    return live_edit_patch_transform(patch, entity).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

// The pose the entity is displayed with now: its render item, light item or camera item, or
// its runtime transform.
std::optional<RuntimeTransform> displayed_pose_locked(const RuntimeAppState& s, StableEntityId id) {
  auto pose = [](Vec3 position, Quat rotation, Vec3 scale) {
    RuntimeTransform t;
    t.translation = to_array(position);
    t.rotation = {rotation.w, rotation.x, rotation.y, rotation.z};
    t.scale = to_array(scale);
    return t;
  };
  if (auto it = s.view.item_index.find(id); it != s.view.item_index.end()) {
    const auto& item = s.view.items[it->second];
    return pose(item.position, item.rotation, item.scale);
  }
  if (auto it = s.view.light_index.find(id); it != s.view.light_index.end()) {
    const auto& light = s.view.lights[it->second];
    return pose(light.position, light.rotation, Vec3{1, 1, 1});
  }
  if (auto it = s.view.camera_index.find(id); it != s.view.camera_index.end()) {
    const auto& camera = s.view.cameras[it->second];
    return pose(camera.position, camera.rotation, Vec3{1, 1, 1});
  }
  return runtime_transform_component_locked(s, id);
}

bool preview_owns_pose(const RuntimeAppState& s, StableEntityId id) {
  return entity_preview_suspended_locked(s, id) || entity_under_shown_preview_locked(s, id);
}

}  // namespace

std::vector<SmoothingStart> capture_live_edit_transform_smoothing_starts_locked(RuntimeAppState& s,
                                                                                const LiveEditPatch& patch) {
  std::vector<SmoothingStart> starts;
  if (!smoothing_allowed_locked(s)) return starts;
  std::vector<StableEntityId> offered;
  for (const ComponentReplacement& r : patch.replace_components) {
    if (r.component.type_id == kTransform) offered.push_back(r.entity_id);
  }
  for (const CookedEntity& entity : patch.replace_entities) {
    for (const ComponentRecord& record : entity.components) {
      if (record.type_id != kTransform) continue;
      decode_transform_payload(record.payload);  // a short payload ends the patch here
      offered.push_back(entity.entity_id);
      break;
    }
  }
  std::unordered_set<StableEntityId> taken;
  for (StableEntityId id : offered) {
    if (!taken.insert(id).second) continue;
    if (preview_owns_pose(s, id)) continue;
    if (std::optional<RuntimeTransform> pose = displayed_pose_locked(s, id)) starts.push_back({id, *pose});
  }
  return starts;
}

bool patch_replaces_active_drag_transform_locked(const RuntimeAppState& s, const LiveEditPatch& patch) {
  if (s.gizmo_drag_active) {
    if (live_edit_patch_transform(patch, s.gizmo_drag_start_target.entity)) return true;
    for (const GizmoDragTarget& target : s.gizmo_drag_targets) {
      if (live_edit_patch_transform(patch, target.entity)) return true;
    }
  }
  for (const auto& [key, preview] : s.active_previews) {
    if (s.held_preview_sessions.count(preview.session_id) && live_edit_patch_transform(patch, preview.entity_id)) {
      return true;
    }
  }
  return false;
}

void apply_deferred_active_drag_patches_locked(RuntimeAppState& s) {
  if (s.deferred_active_drag_patches.empty()) return;
  std::deque<LiveEditPatch> patches = std::move(s.deferred_active_drag_patches);
  s.deferred_active_drag_patches.clear();
  for (const LiveEditPatch& patch : patches) {
    try {
      apply_live_edit_patch_locked(s, patch);
    } catch (const std::exception&) {
      // A held-back patch that cannot be applied leaves the world as the later ones find it.
    }
  }
}

bool apply_live_edit_patch_locked(RuntimeAppState& s, const LiveEditPatch& patch) {
  PerformanceTraceScope trace("live-update", "Apply live edit patch", patch.base_revision, patch.revision);
  std::vector<SmoothingStart> starts;
  if (!patch.preserve_simulation_state && !patch_replaces_active_drag_transform_locked(s, patch)) {
    starts = capture_live_edit_transform_smoothing_starts_locked(s, patch);
  }

  const auto started = std::chrono::steady_clock::now();
  const bool accepted = s.world.apply_patch(patch, true);
  for (const std::string& notice : s.world.take_content_notices()) std::fprintf(stderr, "The scene: %s\n", notice.c_str());
  log_timing_if_slow("live-patch-apply", "duration", std::chrono::steady_clock::now() - started);
  if (!accepted) {
    s.connection_status = "Out of sync";
    if (runtime_logs_enabled()) {
      std::ostringstream line;
      line << "ignored live edit revision " << patch.revision << " because local revision " << s.world.revision()
           << " did not match base " << patch.base_revision;
      runtime_log(s.client_id, line.str());
    }
    refresh_view_state_locked(s);
    s.view_state_dirty = false;
    return false;
  }

  s.view_state_dirty = true;
  if (s.world.simulation_enabled()) s.input_ready = true;
  s.known_revision = std::max(s.known_revision, patch.revision);
  set_gizmo_commit_known_revision(patch.revision);

  AssetCaches& a = s.assets;
  PropertyPreviewOverrides& overrides = s.property_previews;
  nalvo::render::RendererState& renderer = nalvo::render::renderer_state();
  for (StableAssetId id : patch.delete_assets) {
    clear_mesh_decode_requests_locked(s, id);
    a.sound_fetches_in_flight.erase(id);
    a.audio_fetch_failures.erase(id.value);
    erase_texture_requests(s, id);
    erase_font_caches(a, id);
    renderer.font_text_signature = 0;
    overrides.clear_materials();
    std::erase_if(a.sound_requests, [&](const SoundRequest& r) { return r.asset_id == id; });
    std::erase_if(a.active_sounds, [&](const auto& entry) { return entry.second.asset_id == id; });
  }
  for (const CookedAssetBlob& blob : patch.replace_assets) {
    clear_mesh_decode_requests_locked(s, blob.asset_id);
    a.sound_fetches_in_flight.erase(blob.asset_id);
    a.audio_fetch_failures.erase(blob.asset_id.value);
    switch (blob.kind) {
      case AssetKind::Sound: {
        auto cached = a.audio_cache.find(blob.asset_id);
        const bool current = blob.content_hash != 0 && cached != a.audio_cache.end() &&
                             cached->second.content_hash == blob.content_hash;
        if (!current) a.sound_prefetch_pending = true;
        break;
      }
      case AssetKind::Material:
        overrides.clear_materials();
        break;
      case AssetKind::Texture:
        erase_texture_requests(s, blob.asset_id);
        break;
      case AssetKind::Font:
        erase_font_caches(a, blob.asset_id);
        renderer.font_text_signature = 0;
        break;
      default:
        break;
    }
  }
  auto forget_entity = [&](StableEntityId id) {
    s.visual_transform_smoothing.erase(id);
    s.authored_delta_transform_smoothing.erase(id);
    overrides.erase_entity(id);
  };
  for (StableEntityId id : patch.delete_entities) forget_entity(id);
  for (const CookedEntity& entity : patch.replace_entities) forget_entity(entity.entity_id);
  for (const ComponentReplacement& r : patch.replace_components) {
    if (r.component.type_id == kTransform) {
      s.visual_transform_smoothing.erase(r.entity_id);
      s.authored_delta_transform_smoothing.erase(r.entity_id);
    }
    erase_component_overrides(s, r.entity_id, r.component.type_id);
  }
  for (const ComponentDeletion& d : patch.delete_components) erase_component_overrides(s, d.entity_id, d.type_id);
  if (patch.has_world_settings) overrides.clear_world_settings();

  // Only what the patch names (and what is below it) needs extracting again, unless assets
  // changed under entities the patch does not name or entities came or went.
  std::unordered_set<StableEntityId> touched;
  for (const CookedEntity& entity : patch.replace_entities) touched.insert(entity.entity_id);
  for (const ComponentReplacement& r : patch.replace_components) touched.insert(r.entity_id);
  for (const ComponentDeletion& d : patch.delete_components) touched.insert(d.entity_id);
  const bool whole_view =
      !patch.delete_entities.empty() || !patch.replace_assets.empty() || !patch.delete_assets.empty();

  // Previews the patch now confirms.
  for (auto it = s.active_previews.begin(); it != s.active_previews.end();) {
    const ActivePreview& preview = it->second;
    if (!active_drag_session_locked(s, preview.session_id) && confirms(patch, preview.entity_id, preview.target)) {
      touched.insert(preview.entity_id);
      const std::string session = preview.session_id;
      s.held_preview_sessions.erase(session);
      clear_preview_physics_suspension_locked(s, session);
      it = s.active_previews.erase(it);
    } else {
      ++it;
    }
  }
  // Ended suspensions whose entities all got their transform.
  bool released = false;
  for (auto it = s.preview_physics_suspensions.begin(); it != s.preview_physics_suspensions.end();) {
    const std::string& session = it->first;
    const auto& entities = it->second;
    bool release = !active_drag_session_locked(s, session) && s.preview_physics_suspension_keys.count(session) &&
                   !entities.empty();
    if (release) {
      for (StableEntityId entity : entities) {
        auto preview = s.active_previews.find(preview_storage_key(session, entity));
        bool confirmed = preview != s.active_previews.end() ? confirms(patch, entity, preview->second.target)
                                                            : sets_transform(patch, entity);
        if (!confirmed) {
          release = false;
          break;
        }
      }
    }
    if (release) {
      s.preview_physics_suspension_keys.erase(session);
      it = s.preview_physics_suspensions.erase(it);
      released = true;
    } else {
      ++it;
    }
  }
  if (released) sync_preview_physics_suspension_locked(s);

  if (!starts.empty()) {
    const SteadyTime now = std::chrono::steady_clock::now();
    for (const SmoothingStart& start : starts) {
      if (preview_owns_pose(s, start.entity_id)) {
        s.visual_transform_smoothing.erase(start.entity_id);
        continue;
      }
      std::optional<RuntimeTransform> current = runtime_transform_component_locked(s, start.entity_id);
      if (!current || runtime_transforms_equal(*current, start.transform)) {
        s.visual_transform_smoothing.erase(start.entity_id);
        continue;
      }
      s.visual_transform_smoothing[start.entity_id] = VisualTransformSmoothing{start.transform, *current, now};
    }
  }

  s.connection_status = "Connected";
  if (whole_view) {
    refresh_view_state_locked(s);
  } else {
    refresh_view_state_for_locked(s, touched);
  }
  s.view_state_dirty = false;
  if (runtime_logs_enabled()) runtime_log(s.client_id, "applied live edit revision " + std::to_string(patch.revision));
  return true;
}

bool sokol_renderer_apply_patch_bytes(const std::uint8_t* bytes, std::size_t size) {
  if (bytes == nullptr || size == 0) return false;
  RuntimeAppState& s = app_state();
  std::string failure;
  try {
    LiveEditPatch patch = decode_patch(ByteSpan(bytes, size));
    std::lock_guard<std::mutex> lock(s.mutex);
    return apply_live_edit_patch_locked(s, patch);
  } catch (const std::exception& error) {
    failure = std::string("Patch decode failed: ") + error.what();
  } catch (...) {
    failure = "Patch decode failed";
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  s.connection_status = failure;
  return false;
}

}  // namespace nalvo::runtime
