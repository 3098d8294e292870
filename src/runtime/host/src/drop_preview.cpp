/*
 * Shows a ghost of an asset while it is dragged over the view and works out where it would land. A
 * hover queues a GPU pick and meanwhile returns an estimate on the ground or on a plane through
 * the camera target. The pick's answer then replaces the estimate, resting the box on the surface
 * that was hit. Committing keeps the ghost until the per-frame upkeep finds the real object or the
 * time runs out, and clearing removes it at once. The placement, ghost, highlight and pending pick
 * id live in the app state under its mutex.
 */
#include <algorithm>
#include <chrono>
#include <cmath>

#include "asset_streaming.h"
#include "authoring_previews.h"
#include "drop_preview_state.h"
#include "free_camera.h"
#include "gizmo_targets.h"
#include "host_geometry.h"
#include "nalvo/host/drop_preview.h"
#include "selection_state.h"

namespace nalvo::runtime {
namespace {

constexpr std::size_t kExtraMeshAssetLimit = 64;

struct SaneBounds {
  Vec3 center;
  Vec3 dimensions;
};

// Repairs each axis separately: a centre that is not finite becomes 0, and a size that is not
// finite or not above 0.0001 becomes 0.75, so the ghost always has volume.
SaneBounds sanitize(const SokolDropBounds& bounds) {
  SaneBounds out;
  float* c[3] = {&out.center.x, &out.center.y, &out.center.z};
  float* d[3] = {&out.dimensions.x, &out.dimensions.y, &out.dimensions.z};
  for (int i = 0; i < 3; ++i) {
    *c[i] = std::isfinite(bounds.center[i]) ? bounds.center[i] : 0.0f;
    *d[i] = std::isfinite(bounds.dimensions[i]) && bounds.dimensions[i] > 0.0001f ? bounds.dimensions[i] : 0.75f;
  }
  return out;
}

// How far along n the box's centre must sit so that its face towards −n rests on the surface.
float placement_offset(Vec3 n, const SaneBounds& b) {
  // The first term is the box's half extent along n, the second corrects for a centre away from
  // the origin. With n up, height 2 and centre y 0.5 the result is 0.5, and the box's lower face,
  // at -0.5 locally, lands on 0.
  return 0.5f * (std::fabs(n.x) * b.dimensions.x + std::fabs(n.y) * b.dimensions.y + std::fabs(n.z) * b.dimensions.z) -
         dot(b.center, n);
}

void clear_drop_highlight(RuntimeAppState& s) {
  s.drop_hover_active = false;
  s.drop_hover_entity_path.clear();
}

void invalidate_drop_pick(RuntimeAppState& s) {
  // Taking a fresh id means that no queued pick carries the pending one any more. A waiting
  // request of another kind is left alone.
  s.pending_drop_pick_id = s.next_gpu_pick_request_id++;
  if (s.pending_gpu_pick_request && s.pending_gpu_pick_request->kind == kPickDrop) s.pending_gpu_pick_request.reset();
}

std::optional<SokolDropPlacement> ground_placement(const ScreenRay& ray, const SaneBounds& bounds) {
  if (!(std::fabs(ray.direction.y) > 1e-6f)) return std::nullopt;
  // Intersects the ray with the plane y = 0: from height 10 with direction y -0.5, t is 20. A ray
  // pointing away gives a negative t and no placement.
  float t = -ray.origin.y / ray.direction.y;
  if (!(t > 0.001f)) return std::nullopt;
  Vec3 h = ray.origin + ray.direction * t;
  SokolDropPlacement placement;
  placement.valid = true;
  placement.surface_position = to_array(h);
  placement.surface_normal = {0, 1, 0};
  placement.translation = {h.x, h.y + 0.5f * bounds.dimensions.y - bounds.center.y, h.z};
  return placement;
}

// Gives a mesh the world does not know an entry in the extra table, so that its geometry can be
// looked up for the ghost.
void register_extra_mesh_asset_locked(RuntimeAppState& s, const SokolDropAsset& asset) {
  if (const CookedAssetBlob* blob = s.world.asset(asset.asset_id); blob != nullptr && blob->kind == AssetKind::Mesh) {
    return;
  }
  auto& table = s.assets.extra_mesh_assets;
  auto find = [&] {
    return std::find_if(table.begin(), table.end(), [&](const CookedAssetBlob& b) { return b.asset_id == asset.asset_id; });
  };
  auto entry = find();
  if (entry == table.end()) {
    // The limit is soft: only an asset that is not resident may be evicted, and if all are
    // resident the table grows beyond it.
    if (table.size() >= kExtraMeshAssetLimit) {
      auto evict = std::find_if(table.begin(), table.end(),
                                [&](const CookedAssetBlob& b) { return !s.assets.resident_assets.count(b.asset_id); });
      if (evict != table.end()) {
        s.assets.mesh_cache.erase(evict->asset_id);
        table.erase(evict);
      }
    }
    table.emplace_back();
    // Erasing and appending invalidate iterators, so the entry is located anew.
    entry = table.end() - 1;
  } else if (asset.content_hash != 0 && entry->content_hash != 0 && entry->content_hash != asset.content_hash) {
    // The content changed, so cached geometry and pending decodes of the old content must go
    // before the entry is reused. A zero hash on either side means unknown, not changed.
    s.assets.mesh_cache.erase(entry->asset_id);
    clear_mesh_decode_requests_locked(s, entry->asset_id);
    *entry = CookedAssetBlob{};
  }
  entry->asset_id = asset.asset_id;
  entry->kind = AssetKind::Mesh;
  // Empty fields do not overwrite, so a hover without hash or URL keeps what an earlier one
  // supplied.
  if (asset.content_hash != 0) entry->content_hash = asset.content_hash;
  if (!asset.content_url.empty()) entry->content_url = asset.content_url;
}

}  // namespace

// The drop becomes a sibling of the object that was hit: "/World/A/B" gives "/World/A", while "/A"
// and "A" give "/World".
std::string drop_sibling_parent_path(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/World";
  return path.substr(0, slash);
}

// Rebuilds the ghost from a placement. With a hit, the translation is in the space of the hit's
// parent and is brought to world space here; without one it is already in world space.
void update_drop_preview_locked(RuntimeAppState& s, const SokolDropBounds& bounds, const SokolDropPlacement& placement,
                                std::optional<StableEntityId> hit, const SokolDropAsset& asset) {
  Transform local;
  local.translation = placement.translation;
  Transform world = local;
  if (hit) {
    if (std::optional<StableEntityId> parent = s.world.registry().parent(*hit)) {
      if (std::optional<Transform> p = authored_world_transform_locked(s, *parent, true, 0)) {
        world = compose_transform_values(*p, local);
      }
    }
  }
  const SaneBounds sane = sanitize(bounds);
  nalvo::render::RenderItem item;
  item.label = "drop-preview";
  item.is_mesh = true;
  item.mesh_asset = asset.asset_id.value;
  item.position = to_vec3(world.translation);
  item.scale = to_vec3(world.scale);
  item.rotation = quat_from_euler_xyz(world.rotation_radians);
  item.bounds_center = sane.center;
  item.bounds_size = sane.dimensions;
  item.proxy_dimensions = sane.dimensions;
  // Must come before the lookup, so that an asset the world lacks is in the extra table when its
  // geometry is requested.
  register_extra_mesh_asset_locked(s, asset);
  const MeshGeometryLookup mesh = mesh_geometry_for_asset_locked(s, asset.asset_id, true);
  item.mesh_generation = mesh.content_hash;
  // Until the mesh is ready, a shell of the box's size stands in for it.
  item.proxy_shell = !mesh.ready;
  DropPreview preview;
  preview.item = std::move(item);
  preview.asset = asset;
  preview.revision = s.view_revision;
  preview.committed = false;
  // Each update renews the five seconds, so the ghost of an abandoned hover fades out by itself.
  preview.expires_at = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  s.drop_preview = std::move(preview);
}

void apply_drop_pick_result_locked(RuntimeAppState& s, const GpuPickInFlight& entry,
                                   const SokolGpuPickReadback& readback) {
  const GpuPickRequest& request = entry.request;
  const SaneBounds bounds = sanitize(request.drop_bounds);
  const nalvo::render::RenderItem* item = nullptr;
  if (auto k = first_sample_candidate(readback, entry.candidates.size())) {
    // Candidate numbers in the readback start at one, hence the subtraction.
    item = candidate_item_locked(s, entry.candidates[*k - 1]);
  }
  SokolDropPlacement placement;
  if (item != nullptr && pick_depth_counts(readback.data[1])) {
    const StableEntityId hit{item->entity};
    float distance = pick_distance_from_depth(request.camera, readback.data[1]);
    Vec3 surface = request.ray.origin + request.ray.direction * distance;
    Vec3 normal = decode_octahedral_normal(readback.data[2], readback.data[3]);
    s.drop_hover_active = true;
    s.drop_hover_entity_path = item->path;
    placement.valid = true;
    placement.entity_path = item->path;
    placement.parent_path = drop_sibling_parent_path(item->path);
    placement.surface_position = to_array(surface);
    placement.surface_normal = to_array(normal);
    // In this mode the target is highlighted and reported, but no ghost is shown.
    if (request.target_only) {
      s.drop_preview.reset();
    } else {
      // The translation has to be relative to the hit's parent, since the dropped object becomes
      // its child.
      Vec3 local_point = to_vec3(world_translation_to_local_locked(s, hit, to_array(surface)));
      Vec3 local_normal = normalize(normal);
      std::optional<StableEntityId> parent = s.world.registry().parent(hit);
      std::optional<Transform> p = parent ? authored_world_transform_locked(s, *parent, true, 0) : std::nullopt;
      if (p) {
        Vec3 n = quat_rotate(quat_conj(quat_from_euler_xyz(p->rotation_radians)), normal);
        // Normals scale inversely to points, so going from world to parent space multiplies by the
        // scale. With scale (2, 1, 1), a normal of (0.71, 0.71, 0) becomes about (0.89, 0.45, 0).
        n = normalize(hadamard(n, to_vec3(p->scale)));
        // A parent scaled to nothing can wipe out the normal; up is used then.
        local_normal = length(n) <= 1e-6f ? Vec3{0, 1, 0} : n;
      }
      placement.translation = to_array(local_point + local_normal * placement_offset(local_normal, bounds));
      update_drop_preview_locked(s, request.drop_bounds, placement, hit, request.drop_asset);
    }
  } else {
    clear_drop_highlight(s);
    // With nothing under the pointer the ghost goes to the ground, unless only a target was asked
    // for.
    std::optional<SokolDropPlacement> ground =
        request.target_only ? std::nullopt : ground_placement(request.ray, bounds);
    if (ground) {
      placement = *ground;
      update_drop_preview_locked(s, request.drop_bounds, placement, std::nullopt, request.drop_asset);
    } else {
      s.drop_preview.reset();
    }
  }
  // Stored for a miss too, so a resting pointer gets an answer without another pick.
  s.drop_pick_result = placement;
}

void drop_preview_frame_upkeep_locked(RuntimeAppState& s) {
  if (!s.drop_preview) return;
  DropPreview& preview = *s.drop_preview;
  // The real object can only appear in a view newer than the one the ghost was made in.
  if (preview.committed && s.view_revision > preview.revision) {
    const Vec3 size = preview.item.bounds_size;
    // The tolerance grows with the object: a largest side of 1 gives 0.025, and 10 gives 0.1.
    const float radius = std::max(0.025f, 0.01f * std::max({size.x, size.y, size.z}));
    for (const nalvo::render::RenderItem& item : s.view.items) {
      if (item.entity == 0) continue;
      // A known mesh must match; with asset id 0, position alone decides.
      if (preview.asset.asset_id.value != 0 && (!item.is_mesh || item.mesh_asset != preview.asset.asset_id.value)) continue;
      Vec3 d = item.position - preview.item.position;
      if (dot(d, d) <= radius * radius) {
        s.drop_preview.reset();
        return;
      }
    }
  }
  if (std::chrono::steady_clock::now() >= preview.expires_at) {
    s.drop_preview.reset();
    return;
  }
  // Asked again each frame, so the shell gives way as soon as the mesh has loaded.
  const MeshGeometryLookup mesh = mesh_geometry_for_asset_locked(s, preview.asset.asset_id, true);
  preview.item.mesh_generation = mesh.content_hash;
  preview.item.proxy_shell = !mesh.ready;
}

SokolDropPlacement sokol_renderer_drop_hover(float x, float y, const SokolDropBounds& bounds,
                                             const SokolDropAsset& asset, bool target_only) {
  RuntimeAppState& s = app_state();
  TimedStateLock lock("drop-hover", s.mutex);
  const CameraView camera = active_camera_locked(s);
  const Vec2 pointer{x, y};
  std::optional<ScreenRay> ray = screen_ray_locked(s, pointer, camera);
  if (!ray) {
    clear_drop_highlight(s);
    s.drop_preview.reset();
    return SokolDropPlacement{};
  }
  if (s.drop_pick_result) {
    float dx = x - s.drop_pick_pointer[0], dy = y - s.drop_pick_pointer[1];
    // While the pointer stays within half a unit of the last queued pick, the stored result is
    // returned and nothing new is queued.
    if (std::sqrt(dx * dx + dy * dy) < 0.5f) return *s.drop_pick_result;
  }
  GpuPickRequest request = point_pick_request_locked(s, kPickDrop, pointer, camera, *ray);
  request.drop_bounds = bounds;
  request.drop_asset = asset;
  request.target_only = target_only;
  s.pending_drop_pick_id = queue_gpu_pick_request_locked(s, std::move(request));
  s.drop_pick_pointer = {x, y};
  if (target_only) {
    s.drop_preview.reset();
    return SokolDropPlacement{};
  }
  const SaneBounds sane = sanitize(bounds);
  std::optional<float> t;
  if (std::fabs(ray->direction.y) > 1e-6f) {
    float ground = -ray->origin.y / ray->direction.y;
    if (ground > 0.001f) t = ground;
  }
  if (!t) {
    // When the ray misses the ground, as when looking level or upwards, the estimate uses the
    // plane through the camera target that faces the camera.
    Vec3 f = normalize(camera.target - camera.eye);
    float vf = dot(ray->direction, f);
    if (std::fabs(vf) > 1e-6f) {
      float plane = dot(camera.target - ray->origin, f) / vf;
      if (plane > 0.001f) t = plane;
    }
  }
  // There is no estimate, but the pick queued above can still produce a placement.
  if (!t) return SokolDropPlacement{};
  Vec3 h = ray->origin + ray->direction * *t;
  SokolDropPlacement placement;
  placement.valid = true;
  placement.surface_position = to_array(h);
  placement.surface_normal = {0, 1, 0};
  placement.translation = {h.x, h.y + 0.5f * sane.dimensions.y - sane.center.y, h.z};
  update_drop_preview_locked(s, bounds, placement, std::nullopt, asset);
  return placement;
}

void sokol_renderer_commit_drop_hover() {
  RuntimeAppState& s = app_state();
  TimedStateLock lock("drop-hover-commit", s.mutex);
  clear_drop_highlight(s);
  s.drop_pick_result.reset();
  // Otherwise an answer still on its way could move the ghost after the drop.
  invalidate_drop_pick(s);
  if (s.drop_preview) {
    s.drop_preview->committed = true;
    // The ghost now bridges the wait for the real object, so it gets 60 seconds, after which
    // upkeep removes it even if nothing arrived.
    s.drop_preview->expires_at = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  }
}

void sokol_renderer_clear_drop_hover() {
  RuntimeAppState& s = app_state();
  TimedStateLock lock("drop-hover-clear", s.mutex);
  clear_drop_highlight(s);
  s.drop_preview.reset();
  s.drop_pick_result.reset();
  // Also drops a pick still waiting, so that its answer does not bring the ghost back.
  invalidate_drop_pick(s);
}

}  // namespace nalvo::runtime
