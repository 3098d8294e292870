// The drawing side of a frame: the passes that run after the runtime state lock is released,
// from the frame's copies and renderer-owned GPU objects only. Selection and drop-hover
// masks, ambient occlusion, the shadow map, the scene with bloom and the display composite,
// the overlays drawn into the display pass, and the GPU pick pass.
#pragma once

#include "render_quality.h"
#include "renderer_stages.h"
#include "world_lit_draws.h"

namespace nalvo::render {

// What the passes of one frame share.
struct FramePassState {
  DynamicWorldLitGeometry dynamic;
  bool dynamic_built = false;
  bool selection_mask_drawn = false;
  bool drop_hover_mask_drawn = false;
  bool direct_path = false;  // the scene went straight into the display pass
};

// The aspect the passes use: width / height, 1 when the height is below 1.
float frame_aspect(const FrameRecords& frame);

// Sets the frame's lighting state (ambient colour, ambient-occlusion switch, drawable size)
// and builds the dynamic world-lit vertices once.
void prepare_frame_passes(FrameRecords& frame, FramePassState& state);

void draw_selection_mask(FrameRecords& frame, FramePassState& state);
void draw_drop_hover_mask(FrameRecords& frame, FramePassState& state);
// Inside the display pass: the drop-hover fill, then the selection outline; then idle targets
// are released.
void draw_mask_composites(FramePassState& state);
void release_idle_mask_targets(FramePassState& state);

void draw_ambient_occlusion(FrameRecords& frame, FramePassState& state);
void draw_shadow_map(FrameRecords& frame, FramePassState& state);
// Scene pass, bloom and the display composite; leaves the display pass open.
void draw_scene_bloom_display(FrameRecords& frame, FramePassState& state, const sg_pass& pass, const sg_pass_action& action);

// Inside the open display pass, in order: world overlays, screen overlays, the view gizmo, the
// box selection, UI text and debug text.
void draw_display_overlays(FrameRecords& frame, FramePassState& state);

void draw_gpu_pick_pass(FrameRecords& frame, FramePassState& state);

// The frame stages of the drawing side, for a stage class to forward to.
class FramePasses {
 public:
  void selection_mask(FrameRecords& frame);
  void drop_hover_mask(FrameRecords& frame);
  RenderFramePlanInput frame_plan_input(const FrameRecords& frame);
  void ambient_occlusion(FrameRecords& frame);
  void shadow_map(FrameRecords& frame);
  void scene_bloom_display(FrameRecords& frame, const sg_pass& pass, const sg_pass_action& action);
  void display_overlays(FrameRecords& frame);
  void gpu_pick_pass(FrameRecords& frame);
  void gpu_pick_after_commit();

  void clear_ui_screen_cache();
  void release_box_select_and_text();
  void release_retained_meshes();
  void shutdown_gpu_pick_backend();
  void release_textures();

 private:
  FramePassState state_;
};

// A stage class that draws with FramePasses and leaves the locked stages to a subclass.
class DrawingFrameStages : public RendererStages {
 public:
  void selection_mask(FrameRecords& f) override { passes_.selection_mask(f); }
  void drop_hover_mask(FrameRecords& f) override { passes_.drop_hover_mask(f); }
  RenderFramePlanInput frame_plan_input(const FrameRecords& f) override { return passes_.frame_plan_input(f); }
  void ambient_occlusion(FrameRecords& f) override { passes_.ambient_occlusion(f); }
  void shadow_map(FrameRecords& f) override { passes_.shadow_map(f); }
  void scene_bloom_display(FrameRecords& f, const sg_pass& p, const sg_pass_action& a) override {
    passes_.scene_bloom_display(f, p, a);
  }
  void display_overlays(FrameRecords& f) override { passes_.display_overlays(f); }
  void gpu_pick_pass(FrameRecords& f) override { passes_.gpu_pick_pass(f); }
  void gpu_pick_after_commit() override { passes_.gpu_pick_after_commit(); }
  void clear_ui_screen_cache() override { passes_.clear_ui_screen_cache(); }
  void release_box_select_and_text() override { passes_.release_box_select_and_text(); }
  void release_retained_meshes() override { passes_.release_retained_meshes(); }
  void shutdown_gpu_pick_backend() override { passes_.shutdown_gpu_pick_backend(); }
  void release_textures() override { passes_.release_textures(); }

 protected:
  FramePasses passes_;
};

}  // namespace nalvo::render
