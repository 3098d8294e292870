// The frame stages and resource owners that later parts of the renderer plug into the frame
// driver: uploads, the world stage, masks, ambient occlusion, shadows, scene and display, the
// overlays and the pick pass, and the teardown of the caches they own. The defaults do nothing
// except open and close the caller's display pass, so a frame always reaches the screen.
#pragma once

#include <cstdint>

#include "camera_view.h"
#include "platform/gfx.h"
#include "render_quality.h"
#include "render_scene.h"

namespace nalvo::render {

// Records that live for one frame; made in stage 3, filled under the state lock, destroyed at
// the end of the frame.
struct FrameRecords {
  CameraView camera;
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
