#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>

#include "drop_preview_state.h"
#include "gizmo_targets.h"
#include "host_geometry.h"
#include "nalvo/host/host_services.h"
#include "nalvo/host/selection.h"
#include "selection_state.h"

namespace nalvo::runtime {
namespace {

constexpr std::chrono::nanoseconds kPickExpiry{1'999'999'999};

void set_primary(RuntimeAppState& s, const GpuPickTarget& target) {
  s.primary_selected_id = target.entity_id;
  s.primary_selection_path = target.path;
}

std::optional<std::size_t> token_candidate(float token, std::size_t count) {
  if (!std::isfinite(token)) return std::nullopt;
  double k = std::round(static_cast<double>(token));
  if (k < 1.0 || k > static_cast<double>(count)) return std::nullopt;
  return static_cast<std::size_t>(k);
}

// The ground plane y = 0, else the plane through the camera's target facing the camera.
std::optional<float> comment_plane_distance(const GpuPickRequest& request) {
  const Vec3 o = request.ray.origin, v = request.ray.direction;
  if (std::fabs(v.y) > 1e-6f) {
    float t = -o.y / v.y;
    if (t > 0.001f) return t;
  }
  Vec3 u = normalize(request.camera.target - request.camera.eye);
  float vu = dot(v, u);
  if (std::fabs(vu) > 1e-6f) {
    float t = dot(request.camera.target - o, u) / vu;
    if (t > 0.001f) return t;
  }
  return std::nullopt;
}

struct Report {
  std::function<void(const std::vector<std::string>&)> selection_changed;
  std::vector<std::string> selection;
  std::function<void(const SokolRuntimeCommentPlacement&)> comment_placed;
  SokolRuntimeCommentPlacement placement;
};

void apply_box_result(RuntimeAppState& s, const GpuPickInFlight& entry, const SokolGpuPickReadback& readback,
                      Report& report) {
  std::set<std::size_t> indices;
  if (readback.valid && readback.data.size() > 3) {
    for (std::size_t i = 0; i + 4 <= readback.data.size(); i += 4) {
      if (auto k = token_candidate(readback.data[i], entry.candidates.size())) indices.insert(*k - 1);
    }
  }
  std::vector<GpuPickTarget> picked;
  for (std::size_t index : indices) {
    const nalvo::render::RenderItem* item = candidate_item_locked(s, entry.candidates[index]);
    if (item == nullptr) continue;
    GpuPickTarget target = resolve_instanced_pick_target_locked(s, *item);
    if (std::any_of(picked.begin(), picked.end(), [&](const GpuPickTarget& t) { return t.entity_id == target.entity_id; })) {
      continue;
    }
    picked.push_back(std::move(target));
  }
  s.pending_selection_paths.clear();
  if (entry.request.additive) {
    for (const GpuPickTarget& target : picked) {
      if (std::find(s.selected_entity_ids.begin(), s.selected_entity_ids.end(), target.entity_id) ==
          s.selected_entity_ids.end()) {
        s.selected_entity_ids.push_back(target.entity_id);
      }
    }
    if (!picked.empty()) set_primary(s, picked.front());
  } else {
    s.selected_entity_ids.clear();
    for (const GpuPickTarget& target : picked) s.selected_entity_ids.push_back(target.entity_id);
    if (!picked.empty()) {
      set_primary(s, picked.front());
    } else {
      s.primary_selected_id.reset();
      s.primary_selection_path.clear();
    }
  }
  report.selection_changed = s.callbacks.on_selection_changed;
  report.selection = selected_entity_paths_locked(s);
}

void apply_click_result(RuntimeAppState& s, const GpuPickInFlight& entry, const SokolGpuPickReadback& readback,
                        Report& report) {
  const nalvo::render::RenderItem* item = nullptr;
  if (auto k = first_sample_candidate(readback, entry.candidates.size())) {
    item = candidate_item_locked(s, entry.candidates[*k - 1]);
  }
  if (item == nullptr) {
    if (entry.request.additive) return;
    clear_selection_locked(s);
    report.selection_changed = s.callbacks.on_selection_changed;
    report.selection.clear();
    return;
  }
  GpuPickTarget target = resolve_instanced_pick_target_locked(s, *item);
  s.pending_selection_paths.clear();
  auto& ids = s.selected_entity_ids;
  auto found = std::find(ids.begin(), ids.end(), target.entity_id);
  if (entry.request.additive && found != ids.end()) {
    ids.erase(found);
    if (ids.empty()) {
      s.primary_selected_id.reset();
      s.primary_selection_path.clear();
    } else {
      s.primary_selected_id = ids.front();
      s.primary_selection_path = s.world.registry().entity_path(ids.front()).value_or("");
    }
  } else if (entry.request.additive) {
    set_primary(s, target);
    ids.insert(ids.begin(), target.entity_id);
  } else {
    ids.assign(1, target.entity_id);
    set_primary(s, target);
  }
  report.selection_changed = s.callbacks.on_selection_changed;
  report.selection = selected_entity_paths_locked(s);
}

void apply_comment_result(RuntimeAppState& s, const GpuPickInFlight& entry, const SokolGpuPickReadback& readback,
                          Report& report) {
  const GpuPickRequest& request = entry.request;
  SokolRuntimeCommentPlacement placement;
  bool placed = false;
  const nalvo::render::RenderItem* item = nullptr;
  if (auto k = first_sample_candidate(readback, entry.candidates.size())) {
    item = candidate_item_locked(s, entry.candidates[*k - 1]);
  }
  if (item != nullptr && pick_depth_counts(readback.data[1])) {
    float d = pick_distance_from_depth(request.camera, readback.data[1]);
    Vec3 w = request.ray.origin + request.ray.direction * d;
    placement.valid = true;
    placement.entity_path = item->path;
    placement.entity_id = StableEntityId{item->entity};
    placement.world_position = w;
    placement.local_position = to_vec3(world_translation_to_local_locked(s, placement.entity_id, to_array(w)));
    placement.surface_normal = decode_octahedral_normal(readback.data[2], readback.data[3]);
    placed = true;
  } else if (std::optional<float> t = comment_plane_distance(request)) {
    placement.valid = true;
    placement.world_position = request.ray.origin + request.ray.direction * *t;
    placement.local_position = placement.world_position;
    placement.surface_normal = {0, 1, 0};
    placed = true;
  }
  if (!placed) return;
  report.comment_placed = s.callbacks.on_runtime_comment_placement;
  report.placement = std::move(placement);
}

void apply_surface_result(RuntimeAppState& s, const GpuPickInFlight& entry, const SokolGpuPickReadback& readback) {
  s.surface_snap_pick_pending = false;
  const GpuPickRequest& request = entry.request;
  if (request.request_id != s.surface_snap_pick_id) return;
  SurfaceSnapHit hit;
  bool surface = readback.valid && readback.data.size() > 3 && std::isfinite(readback.data[0]) &&
                 std::round(readback.data[0]) >= 1.0f && pick_depth_counts(readback.data[1]);
  const Vec3 o = request.ray.origin, v = request.ray.direction;
  if (surface) {
    hit.valid = true;
    hit.position = o + v * pick_distance_from_depth(request.camera, readback.data[1]);
    hit.normal = decode_octahedral_normal(readback.data[2], readback.data[3]);
  } else if (std::fabs(v.y) > 1e-6f && -o.y / v.y > 0.001f) {
    hit.valid = true;
    hit.position = o + v * (-o.y / v.y);
    hit.normal = {0, 1, 0};
  }
  hit.pointer = request.pointer;
  s.surface_snap_hit = hit;
}

}  // namespace

// Queries ------------------------------------------------------------------------------------

std::vector<std::string> selected_entity_paths_locked(const RuntimeAppState& s) {
  std::vector<std::string> paths;
  for (StableEntityId id : s.selected_entity_ids) {
    std::optional<std::string> path = s.world.registry().entity_path(id);
    if (!path || path->empty()) continue;
    if (std::find(paths.begin(), paths.end(), *path) == paths.end()) paths.push_back(*path);
  }
  if (paths.empty() && !s.primary_selection_path.empty()) paths.push_back(s.primary_selection_path);
  return paths;
}

std::vector<StableEntityId> top_level_selected_transform_ids_locked(RuntimeAppState& s) {
  const RuntimeRegistry& registry = s.world.registry();
  if (!s.primary_selection_path.empty()) {
    if (auto id = registry.entity_id_for_path(s.primary_selection_path)) s.primary_selected_id = *id;
  }
  std::vector<StableEntityId> collected;
  std::unordered_set<StableEntityId> in_set;
  auto collect = [&](StableEntityId id) {
    if (registry.contains(id) && in_set.insert(id).second) collected.push_back(id);
  };
  if (s.primary_selected_id) collect(*s.primary_selected_id);
  for (StableEntityId id : s.selected_entity_ids) collect(id);
  std::vector<StableEntityId> top;
  for (StableEntityId id : collected) {
    bool nested = false;
    std::optional<StableEntityId> current = registry.parent(id);
    for (int step = 0; step < 32 && current; ++step) {
      if (in_set.count(*current)) {
        nested = true;
        break;
      }
      current = registry.parent(*current);
    }
    if (!nested) top.push_back(id);
  }
  return top;
}

GpuPickTarget resolve_instanced_pick_target_locked(const RuntimeAppState& s, const nalvo::render::RenderItem& item) {
  GpuPickTarget result{StableEntityId{item.entity}, item.path};
  if (s.instanced_prim_paths.empty() || item.path.empty()) return result;
  std::vector<std::string> prefixes;
  for (std::size_t i = 1; i < item.path.size(); ++i) {
    if (item.path[i] == '/') prefixes.push_back(item.path.substr(0, i));
  }
  prefixes.push_back(item.path);
  for (const std::string& prefix : prefixes) {
    if (!s.instanced_prim_paths.count(prefix)) continue;
    if (auto id = s.world.registry().entity_id_for_path(prefix)) return GpuPickTarget{*id, prefix};
  }
  return result;
}

void clear_selection_locked(RuntimeAppState& s) {
  s.pending_selection_paths.clear();
  s.selected_entity_ids.clear();
  s.primary_selection_path.clear();
  s.primary_selected_id.reset();
}

void clear_box_selection_locked(RuntimeAppState& s) {
  s.box_select_pending = false;
  s.box_select_active = false;
  s.box_select_additive = false;
  s.box_select_shift_at_press = false;
  s.box_select_pinned_item.reset();
}

void selection_upkeep_locked(RuntimeAppState& s) {
  const RuntimeRegistry& registry = s.world.registry();
  if (!s.pending_selection_paths.empty()) {
    std::vector<StableEntityId> ids;
    bool all = true;
    for (const std::string& path : s.pending_selection_paths) {
      std::optional<StableEntityId> id = registry.entity_id_for_path(path);
      if (!id) {
        all = false;
        break;
      }
      if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
    }
    if (all && ids.size() == s.pending_selection_paths.size()) {
      s.primary_selection_path = s.pending_selection_paths.front();
      s.pending_selection_paths.clear();
      s.selected_entity_ids = ids;
      s.primary_selected_id = ids.front();
      s.hover_gizmo_axis = -1;
    }
  }
  if (!s.primary_selection_path.empty()) {
    if (auto id = registry.entity_id_for_path(s.primary_selection_path)) {
      if (s.primary_selected_id && *s.primary_selected_id != *id) {
        auto& ids = s.selected_entity_ids;
        ids.erase(std::remove(ids.begin(), ids.end(), *s.primary_selected_id), ids.end());
      }
      s.primary_selected_id = *id;
    }
  }
  auto& ids = s.selected_entity_ids;
  ids.erase(std::remove_if(ids.begin(), ids.end(), [&](StableEntityId id) { return !registry.contains(id); }),
            ids.end());
  if (s.primary_selected_id && registry.contains(*s.primary_selected_id) &&
      std::find(ids.begin(), ids.end(), *s.primary_selected_id) == ids.end()) {
    ids.insert(ids.begin(), *s.primary_selected_id);
  }
  if (s.primary_selected_id && !registry.contains(*s.primary_selected_id) && s.primary_selection_path.empty()) {
    s.primary_selected_id.reset();
  }
  if (s.tool_mode && !s.primary_selected_id && s.primary_selection_path.empty() && !s.view.items.empty()) {
    const nalvo::render::RenderItem& first = s.view.items.front();
    s.primary_selected_id = StableEntityId{first.entity};
    s.primary_selection_path = first.path;
    s.selected_entity_ids.assign(1, StableEntityId{first.entity});
  }
}

std::uint64_t queue_gpu_pick_request_locked(RuntimeAppState& s, GpuPickRequest request) {
  request.request_id = s.next_gpu_pick_request_id++;
  const std::uint64_t id = request.request_id;
  s.pending_gpu_pick_request = std::move(request);
  return id;
}

GpuPickRequest point_pick_request_locked(const RuntimeAppState& s, std::uint32_t kind, Vec2 pointer,
                                         const CameraView& camera, const ScreenRay& ray) {
  GpuPickRequest request;
  request.kind = kind;
  request.pointer = pointer;
  request.camera = camera;
  request.ray = ray;
  request.view_width = s.viewport_width;
  request.view_height = s.viewport_height;
  const int w = std::max(s.viewport_width, 1), h = std::max(s.viewport_height, 1);
  request.pixel_x = std::clamp(static_cast<int>(std::floor(pointer.x)), 0, w - 1);
  request.pixel_y = std::clamp(static_cast<int>(std::floor(pointer.y)), 0, h - 1);
  request.region_width = 1;
  request.region_height = 1;
  return request;
}

// Samples ------------------------------------------------------------------------------------

std::optional<std::size_t> first_sample_candidate(const SokolGpuPickReadback& readback, std::size_t count) {
  if (!readback.valid || readback.data.size() <= 3) return std::nullopt;
  return token_candidate(readback.data[0], count);
}

const nalvo::render::RenderItem* candidate_item_locked(const RuntimeAppState& s, const GpuPickTarget& candidate) {
  for (const nalvo::render::RenderItem& item : s.view.items) {
    if ((candidate.entity_id.value != 0 && item.entity == candidate.entity_id.value) ||
        (!candidate.path.empty() && item.path == candidate.path)) {
      return &item;
    }
  }
  return nullptr;
}

bool pick_depth_counts(float depth) { return depth >= 0.0f && depth < 1.0f; }

float pick_distance_from_depth(const CameraView& camera, float depth) {
  const float n = std::max(camera.near, 1e-5f);
  float f = camera.far;
  if (f < n + 1e-4f) f = n + 1e-4f;
  if (camera.orthographic) return n + depth * (f - n);
  return n * f / std::max(f - depth * (f - n), 1e-6f);
}

Vec3 decode_octahedral_normal(float a, float b) {
  float x = 2.0f * a - 1.0f, y = 2.0f * b - 1.0f;
  float z = 1.0f - std::fabs(x) - std::fabs(y);
  if (z < 0.0f) {
    float fx = (1.0f - std::fabs(y)) * (x >= 0.0f ? 1.0f : -1.0f);
    float fy = (1.0f - std::fabs(x)) * (y >= 0.0f ? 1.0f : -1.0f);
    x = fx;
    y = fy;
  }
  return normalize(Vec3{x, y, z});
}

// Entries ------------------------------------------------------------------------------------

void sokol_renderer_set_selection_paths(const std::vector<std::string>& paths) {
  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::vector<std::string> unique;
  for (const std::string& path : paths) {
    if (!path.empty() && std::find(unique.begin(), unique.end(), path) == unique.end()) unique.push_back(path);
  }
  if (unique.empty()) {
    clear_selection_locked(s);
  } else {
    std::vector<StableEntityId> ids;
    for (const std::string& path : unique) {
      if (auto id = s.world.registry().entity_id_for_path(path)) {
        if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
      }
    }
    if (ids.size() == unique.size()) {
      s.pending_selection_paths.clear();
      s.primary_selection_path = unique.front();
      s.selected_entity_ids = ids;
      s.primary_selected_id = ids.front();
    } else {
      s.pending_selection_paths = unique;
    }
  }
  s.hover_gizmo_axis = -1;
  clear_box_selection_locked(s);
}

void sokol_renderer_set_instanced_prim_paths(const std::vector<std::string>& paths) {
  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.instanced_prim_paths.clear();
  for (const std::string& path : paths) {
    if (!path.empty()) s.instanced_prim_paths.insert(path);
  }
}

void sokol_renderer_set_remote_selections(const std::vector<SokolRemoteSelection>& selections) {
  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::vector<RemoteSelectionGroup> groups;
  for (const SokolRemoteSelection& selection : selections) {
    if (selection.entity_path.empty()) continue;
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const RemoteSelectionGroup& g) { return g.color == selection.color; });
    if (group == groups.end()) {
      if (groups.size() >= 8) continue;
      groups.push_back(RemoteSelectionGroup{{}, selection.color});
      group = groups.end() - 1;
    }
    if (std::find(group->entity_paths.begin(), group->entity_paths.end(), selection.entity_path) ==
        group->entity_paths.end()) {
      group->entity_paths.push_back(selection.entity_path);
    }
  }
  s.remote_selection_groups = std::move(groups);
}

void sokol_renderer_set_review_comment_anchors(const std::vector<SokolReviewCommentAnchor>& anchors) {
  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::vector<ReviewCommentAnchor> kept;
  for (const SokolReviewCommentAnchor& anchor : anchors) {
    if (kept.size() >= 64) break;
    if (anchor.entity_path.empty()) continue;
    if (std::any_of(kept.begin(), kept.end(), [&](const ReviewCommentAnchor& a) { return a.entity_path == anchor.entity_path; })) {
      continue;
    }
    kept.push_back(ReviewCommentAnchor{anchor.entity_path, std::max(anchor.count, 0), anchor.active});
  }
  s.review_comment_anchors = std::move(kept);
  s.review_comment_markers_reported_at = SteadyTime{};
}

void process_gpu_pick_readbacks() {
  RuntimeAppState& s = app_state();
  std::vector<SokolGpuPickReadback> readbacks;
  if (const auto& poll = host_services().poll_gpu_pick_readbacks) readbacks = poll();
  {
    TimedStateLock lock("expire-gpu-pick-readback", s.mutex);
    const SteadyTime now = std::chrono::steady_clock::now();
    for (auto it = s.gpu_picks_in_flight.begin(); it != s.gpu_picks_in_flight.end();) {
      if (it->second.submitted_at != SteadyTime{} && now - it->second.submitted_at > kPickExpiry) {
        if (it->first == s.pointer_pick_request_id) {
          s.pointer_pick_request_id = 0;
          s.pointer_pick_released = false;
        }
        it = s.gpu_picks_in_flight.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const SokolGpuPickReadback& readback : readbacks) {
    Report report;
    {
      TimedStateLock lock("complete-gpu-pick-readback", s.mutex);
      auto found = s.gpu_picks_in_flight.find(readback.request_id);
      if (found == s.gpu_picks_in_flight.end()) continue;
      GpuPickInFlight entry = std::move(found->second);
      s.gpu_picks_in_flight.erase(found);
      switch (entry.request.kind) {
        case kPickClick:
        case kPickBox:
          if (entry.request.request_id != s.pointer_pick_request_id) break;
          s.pointer_pick_request_id = 0;
          s.pointer_pick_answered_while_pressed = !s.pointer_pick_released;
          s.pointer_pick_released = false;
          if (entry.request.kind == kPickBox) {
            apply_box_result(s, entry, readback, report);
          } else {
            apply_click_result(s, entry, readback, report);
          }
          break;
        case kPickDrop:
          if (entry.request.request_id == s.pending_drop_pick_id) apply_drop_pick_result_locked(s, entry, readback);
          break;
        case kPickComment:
          apply_comment_result(s, entry, readback, report);
          break;
        case kPickSurface:
          apply_surface_result(s, entry, readback);
          break;
        default:
          break;
      }
    }
    if (report.selection_changed) report.selection_changed(report.selection);
    if (report.comment_placed) report.comment_placed(report.placement);
  }
}

}  // namespace nalvo::runtime
