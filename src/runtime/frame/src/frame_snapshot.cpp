#include "frame_snapshot.h"

#include <algorithm>
#include <unordered_map>

#include "frame_world_stage.h"
#include "free_camera.h"
#include "gizmo_targets.h"

namespace nalvo::frame {

using nalvo::render::FrameRecords;
using nalvo::render::RenderItem;

namespace {

nalvo::render::FrameWorldSettings world_settings_locked(const RuntimeAppState& s) {
  const WorldSettings& w = s.world.world_settings();
  const nalvo::runtime::PropertyPreviewOverrides& o = s.property_previews;
  nalvo::render::FrameWorldSettings out;
  out.background_color = o.background_color_preview.value_or(w.background_color);
  out.ambient_color = o.ambient_color_preview.value_or(w.ambient_color);
  out.ambient_occlusion_enabled = o.ambient_occlusion_enabled_preview.value_or(w.ambient_occlusion_enabled);
  out.ambient_occlusion_strength = o.ambient_occlusion_strength_preview.value_or(w.ambient_occlusion_strength);
  out.shadows_enabled = o.shadows_enabled_preview.value_or(w.shadows_enabled);
  return out;
}

nalvo::render::FrameEditorState editor_state_locked(RuntimeAppState& s) {
  nalvo::render::FrameEditorState e;
  e.tool_mode = s.tool_mode;
  e.editing_enabled = s.editing_enabled;
  e.editor_camera_active = s.free_camera_enabled;
  e.viewport_grid = s.viewport_grid;
  e.rigid_body_debug = s.rigid_body_debug;
  e.rigid_body_debug_paths.assign(s.rigid_body_debug_paths.begin(), s.rigid_body_debug_paths.end());
  e.transform_tool = static_cast<uint32_t>(s.transform_tool);
  e.snapping = s.snap_settings.enabled != ((s.pointer_modifiers & 2u) != 0);
  e.gizmo_drag_active = s.gizmo_drag_active;
  e.highlighted_handle = s.gizmo_drag_active ? s.gizmo_drag_axis : s.hover_gizmo_axis;
  if (s.tool_mode && s.editing_enabled) {
    if (std::optional<nalvo::runtime::GizmoTarget> target = nalvo::runtime::selected_gizmo_target_locked(s)) {
      e.gizmo_target = nalvo::runtime::gizmo_pose_locked(s, *target);
    }
  }
  e.view_gizmo_hover = s.hover_view_gizmo_endpoint;
  e.touch_ui = s.ui_input_capabilities;
  e.box_select_active = s.box_select_active;
  e.box_select_start = s.box_select_start;
  e.box_select_current = s.box_select_current;
  e.debug_overlay = s.status_overlay_enabled;
  e.awaiting_snapshot = s.awaiting_first_snapshot;
  return e;
}

// The pick the host queued, with the token each frame item is drawn with: the token of its
// entity, else of its path, among the host's candidates (token k names candidate k).
// Outside tool mode the host hands out only comment picks: a player's click that places a game
// comment is picked like an editor's click.
std::optional<nalvo::render::FramePickRequest> take_pick_locked(RuntimeAppState& s, const FrameRecords& frame) {
  std::optional<nalvo::runtime::GpuPickInFlight> taken = nalvo::runtime::take_pending_gpu_pick_locked(s);
  if (!taken) return std::nullopt;
  const nalvo::runtime::GpuPickRequest& r = taken->request;
  nalvo::render::FramePickRequest pick;
  pick.request_id = r.request_id;
  pick.camera = r.camera;
  pick.target_width = std::max(r.view_width, 1);
  pick.target_height = std::max(r.view_height, 1);
  pick.rectangle = r.kind == nalvo::runtime::kPickBox || r.region_width > 1 || r.region_height > 1;
  pick.x = r.pixel_x;
  pick.y = r.pixel_y;
  pick.width = std::max(r.region_width, 1);
  pick.height = std::max(r.region_height, 1);
  for (StableEntityId id : r.excluded_entities) pick.excluded_entities.push_back(id.value);
  std::unordered_map<uint64_t, float> by_entity;
  std::unordered_map<std::string, float> by_path;
  for (size_t k = 0; k < taken->candidates.size(); ++k) {
    const float token = static_cast<float>(k + 1);
    by_entity.try_emplace(taken->candidates[k].entity_id.value, token);
    if (!taken->candidates[k].path.empty()) by_path.try_emplace(taken->candidates[k].path, token);
  }
  pick.item_tokens.reserve(frame.items.size());
  for (const RenderItem& item : frame.items) {
    float token = 0;
    if (auto e = by_entity.find(item.entity); item.entity != 0 && e != by_entity.end()) {
      token = e->second;
    } else if (auto p = by_path.find(item.path); !item.path.empty() && p != by_path.end()) {
      token = p->second;
    }
    pick.item_tokens.push_back(token);
  }
  return pick;
}

}  // namespace

void copy_frame_snapshot_locked(RuntimeAppState& s, FrameRecords& frame) {
  frame.items.assign(s.view.items.begin(), s.view.items.end());
  if (s.drop_preview) frame.items.push_back(s.drop_preview->item);
  frame.lights.assign(s.view.lights.begin(), s.view.lights.end());
  frame.cameras.assign(s.view.cameras.begin(), s.view.cameras.end());
  frame.camera = nalvo::runtime::active_camera_locked(s);
  frame.render_item_count = static_cast<uint32_t>(frame.items.size());
  frame.loading_mesh_count = static_cast<uint32_t>(
      std::count_if(frame.items.begin(), frame.items.end(), [](const RenderItem& i) { return i.proxy_shell; }));

  frame.selected_ids.clear();
  for (StableEntityId id : s.selected_entity_ids) frame.selected_ids.push_back(id.value);
  frame.selected_paths.clear();
  if (!s.primary_selection_path.empty()) frame.selected_paths.push_back(s.primary_selection_path);
  for (StableEntityId id : s.selected_entity_ids) {
    std::optional<std::string> path = s.world.registry().entity_path(id);
    if (path && std::find(frame.selected_paths.begin(), frame.selected_paths.end(), *path) == frame.selected_paths.end()) {
      frame.selected_paths.push_back(*path);
    }
  }
  frame.remote_selections.clear();
  for (const nalvo::runtime::RemoteSelectionGroup& g : s.remote_selection_groups) {
    frame.remote_selections.push_back({g.entity_paths, g.color});
  }
  frame.drop_hover_id.reset();
  frame.drop_hover_path = s.drop_hover_active ? s.drop_hover_entity_path : std::string();
  if (s.drop_hover_active && !s.drop_hover_entity_path.empty()) {
    if (std::optional<StableEntityId> id = s.world.registry().entity_id_for_path(s.drop_hover_entity_path)) {
      frame.drop_hover_id = id->value;
    }
  }
  frame.editor = editor_state_locked(s);
  frame.world = world_settings_locked(s);
  frame.status_text = s.view.items.empty() ? s.scene_status_text : s.view.status_text;
  frame.loading_status_text = s.connection_status;
  frame.pick = take_pick_locked(s, frame);
  frame.gpu_pick_requested = frame.pick.has_value();
}

}  // namespace nalvo::frame
