/*
 * Implements the drawing stages as thin steps around one FramePassState, through which the draw
 * functions share the dynamic geometry and the flags for what has been drawn. selection_mask has
 * to be the first stage of a frame, because it clears what the previous frame left there. The
 * remaining methods drop cached items, meshes, text and textures.
 */
#include "frame_passes.h"

#include <algorithm>

#include "primitive_shapes.h"
#include "renderer_resources.h"
#include "renderer_state.h"
#include "retained_meshes.h"
#include "text_rendering.h"
#include "texture_cache.h"
#include "ui_screen_items.h"

namespace nalvo::render {

float frame_aspect(const FrameRecords& frame) {
  return frame.height < 1 ? 1.0f : static_cast<float>(frame.width) / static_cast<float>(frame.height);
}

// Three stages call this before drawing, so each starts with the shared shading state set from
// this frame's record. The dynamic vertices are built on the first call and reused by the later
// ones.
void prepare_frame_passes(FrameRecords& frame, FramePassState& state) {
  RendererState& s = renderer_state();
  ensure_material_texture_resources();
  s.shading.ambient_color = frame.world.ambient_color;
  s.shading.ambient_occlusion_enabled = frame.world.ambient_occlusion_enabled;
  // A strength of 5 becomes 3, and -1 becomes 0.
  s.shading.ambient_occlusion_strength = std::clamp(frame.world.ambient_occlusion_strength, 0.0f, 3.0f);
  s.shading.drawable_width = frame.width;
  s.shading.drawable_height = frame.height;
  immediate_shape_state().current_ambient_color = frame.world.ambient_color;
  if (!state.dynamic_built) {
    build_dynamic_world_lit_geometry(state.dynamic, frame.items, frame.lights);
    state.dynamic_built = true;
  }
}

void FramePasses::selection_mask(FrameRecords& frame) {
  // A new frame: the vertex list keeps its storage.
  state_.dynamic_built = false;
  // These flags and dynamic_built are cleared before prepare_frame_passes; otherwise it would skip
  // the build and the passes would draw the previous frame's vertices.
  state_.selection_mask_drawn = state_.drop_hover_mask_drawn = state_.direct_path = false;
  prepare_frame_passes(frame, state_);
  draw_selection_mask(frame, state_);
  frame.masks_drawn = state_.selection_mask_drawn;
}

void FramePasses::drop_hover_mask(FrameRecords& frame) {
  draw_drop_hover_mask(frame, state_);
  // Combines both flags, so a selection mask drawn earlier still counts when no drop-hover mask is
  // drawn.
  frame.masks_drawn = state_.selection_mask_drawn || state_.drop_hover_mask_drawn;
}

RenderFramePlanInput FramePasses::frame_plan_input(const FrameRecords& frame) {
  const RendererState& s = renderer_state();
  RenderFramePlanInput in;
  in.framebuffer_width = static_cast<uint32_t>(std::max(frame.width, 1));
  in.framebuffer_height = static_cast<uint32_t>(std::max(frame.height, 1));
  in.ambient_occlusion_enabled = frame.world.ambient_occlusion_enabled;
  in.shadows_enabled = frame.world.shadows_enabled;
  // In sokol an id of 0 is the invalid handle, so display through the scene target is offered only
  // once both objects have been created.
  in.scene_display_available = s.scene_display_pipeline.id != 0 && s.scene_display_sampler.id != 0;
  in.masks_drawn = frame.masks_drawn;
  in.overlay_needed = frame.editor.tool_mode;
  return in;
}

void FramePasses::ambient_occlusion(FrameRecords& frame) {
  prepare_frame_passes(frame, state_);
  draw_ambient_occlusion(frame, state_);
}

void FramePasses::shadow_map(FrameRecords& frame) { draw_shadow_map(frame, state_); }

void FramePasses::scene_bloom_display(FrameRecords& frame, const sg_pass& pass, const sg_pass_action& action) {
  prepare_frame_passes(frame, state_);
  draw_scene_bloom_display(frame, state_, pass, action);
}

void FramePasses::display_overlays(FrameRecords& frame) { draw_display_overlays(frame, state_); }

void FramePasses::gpu_pick_pass(FrameRecords& frame) { draw_gpu_pick_pass(frame, state_); }

// The generation and the prepared flag are reset along with the items, so the emptied list is not
// taken for a prepared one.
void FramePasses::clear_ui_screen_cache() {
  UiScreenItems& ui = ui_screen_items();
  ui.items.clear();
  ui.generation = 0;
  ui.prepared = false;
}

void FramePasses::release_box_select_and_text() { font_text().release_all(); }

void FramePasses::release_retained_meshes() {
  retained_meshes().clear();
  release_retained_primitive_buffers();
  // Replacing the whole state also drops the dynamic geometry, which selection_mask otherwise
  // keeps from frame to frame to reuse its storage.
  state_ = FramePassState{};
}

void FramePasses::release_textures() { renderer_textures().release_all(); }

}  // namespace nalvo::render
