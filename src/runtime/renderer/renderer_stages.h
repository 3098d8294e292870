// The frame stages and resource owners that later parts of the renderer plug into the frame
// driver: uploads, the world stage, masks, ambient occlusion, shadows, scene and display, the
// overlays and the pick pass, and the teardown of the caches they own. The defaults do nothing
// except open and close the caller's display pass, so a frame always reaches the screen.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "camera_view.h"
#include "gizmo_geometry.h"
#include "platform/gfx.h"
#include "render_item.h"
#include "render_quality.h"
#include "render_scene.h"
#include "world_lit_draws.h"

namespace nalvo::render {

// The world settings the passes use: the property-preview value when one is shown, else the
// world's own.
struct FrameWorldSettings {
  std::array<float, 3> background_color{0.03f, 0.035f, 0.045f};
  std::array<float, 3> ambient_color{0.16f, 0.16f, 0.16f};
  bool ambient_occlusion_enabled = true;
  float ambient_occlusion_strength = 1.0f;
  bool shadows_enabled = true;
};

struct FrameRemoteSelection {
  std::vector<std::string> paths;
  std::array<float, 4> color{0, 0, 0, 0};
};

// The editor's state as the overlays, masks and gizmos of one frame read it.
struct FrameEditorState {
  bool tool_mode = false;
  bool editing_enabled = false;
  bool editor_camera_active = false;
  bool viewport_grid = false;
  bool rigid_body_debug = false;
  std::vector<std::string> rigid_body_debug_paths;
  uint32_t transform_tool = 0;  // 0 translate, 1 rotate, 2 scale
  bool snapping = false;        // the snap setting, flipped while the control modifier is held
  int highlighted_handle = -1;
  bool gizmo_drag_active = false;
  std::optional<GizmoPose> gizmo_target;
  int view_gizmo_hover = -1;  // endpoint index, 6 the centre
  bool touch_ui = false;
  bool box_select_active = false;
  Vec2 box_select_start{}, box_select_current{};
  bool debug_overlay = false;
  bool awaiting_snapshot = false;
};

// A GPU pick taken by this frame: the pick area and the token each frame item is drawn with
// (0: not pickable).
struct FramePickRequest {
  uint64_t request_id = 0;
  CameraView camera;
  int target_width = 1, target_height = 1;
  bool rectangle = false;
  int x = 0, y = 0, width = 1, height = 1;
  std::vector<uint64_t> excluded_entities;
  std::vector<float> item_tokens;
};

// Records that live for one frame; made in stage 3, filled under the state lock, destroyed at
// the end of the frame.
struct FrameRecords {
  CameraView camera;
  std::vector<RenderItem> items;
  std::vector<LightItem> lights;
  std::vector<CameraItem> cameras;
  std::vector<RetainedMeshDrawSubmission> retained_submissions;
  std::vector<uint64_t> selected_ids;
  std::vector<std::string> selected_paths;
  std::vector<FrameRemoteSelection> remote_selections;
  std::optional<uint64_t> drop_hover_id;
  std::string drop_hover_path;
  FrameWorldSettings world;
  FrameEditorState editor;
  std::optional<FramePickRequest> pick;
  std::string status_text;
  std::string loading_status_text;
  RenderScene gi_scene;
  uint64_t revision = 0;
  uint32_t render_item_count = 0;
  uint32_t loading_mesh_count = 0;
  uint64_t resident_cpu_bytes = 0;
  uint64_t resident_gpu_bytes = 0;
  float delta_seconds = 0.0f;
  int width = 1;
  int height = 1;
  bool masks_drawn = false;
  bool gpu_pick_requested = false;
  RenderFramePlan plan;
};

class RendererStages {
 public:
  virtual ~RendererStages() = default;

  // Under the runtime state lock (stages 5 to 7).
  virtual void pending_uploads_locked(FrameRecords&) {}
  virtual void world_stage_locked(FrameRecords&) {}
  virtual void retained_submissions_locked(FrameRecords&) {}
  // Without the lock.
  virtual void deferred_callbacks(FrameRecords&) {}
  virtual void selection_mask(FrameRecords&) {}
  virtual void drop_hover_mask(FrameRecords&) {}
  virtual RenderFramePlanInput frame_plan_input(const FrameRecords& frame) {
    RenderFramePlanInput in;
    in.framebuffer_width = static_cast<uint32_t>(frame.width);
    in.framebuffer_height = static_cast<uint32_t>(frame.height);
    in.masks_drawn = frame.masks_drawn;
    return in;
  }
  virtual void ambient_occlusion(FrameRecords&) {}
  virtual void shadow_map(FrameRecords&) {}
  // Begins the caller's display pass and leaves it open.
  virtual void scene_bloom_display(FrameRecords&, const sg_pass& pass, const sg_pass_action& action) {
    sg_pass display = pass;
    display.action = action;
    sg_push_debug_group("Vesk Display Pass");
    sg_begin_pass(display);
  }
  // Draws into the open display pass, then ends it and pops its debug group.
  virtual void display_overlays(FrameRecords&) {
    sg_end_pass();
    sg_pop_debug_group();
  }
  virtual void gpu_pick_pass(FrameRecords&) {}
  // Queues the pick readback; called under the second state lock only when a pick was taken.
  virtual void queue_gpu_pick_readback_locked(FrameRecords&) {}
  virtual void gpu_pick_after_commit() {}

  // Teardown of the caches the stages own, called in the teardown's order.
  virtual void clear_ui_screen_cache() {}
  virtual void release_box_select_and_text() {}
  virtual void release_retained_meshes() {}
  virtual void shutdown_gpu_pick_backend() {}
  virtual void release_textures() {}
};

}  // namespace nalvo::render
