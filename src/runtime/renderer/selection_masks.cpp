// The selection outline and the drop-hover highlight: the highlighted items in a flat colour
// into an off-screen mask of the drawable's size (without the rest of the scene, so the
// highlight shows through occluders), turned into an outline or a fill by a full-screen
// shader in the display pass. Targets left idle for 121 frames are released.
#include <algorithm>

#include "frame_passes.h"
#include "primitive_shapes.h"
#include "renderer_resources.h"
#include "render_targets.h"
#include "renderer_state.h"
#include "shader_sources.h"

namespace nalvo::render {
namespace {

// Holds one overlay's strings. Most are only debug labels, but two have an effect: fragment_source
// is the number handed to shader_source, and sampler_name names the texture and sampler pair in
// the shader description.
struct MaskLabels {
  const char* debug_group;
  const char* color;
  const char* color_attachment;
  const char* texture;
  const char* depth;
  const char* depth_attachment;
  const char* sampler;
  const char* shader;
  const char* pipeline;
  const char* mask_pipeline;
  const char* fragment_source;
  const char* sampler_name;
};

const MaskLabels kSelection{"Vesk Selection Mask",
                            "nalvo-selection-mask-color",
                            "nalvo-selection-mask-color-attachment",
                            "nalvo-selection-mask-texture",
                            "nalvo-selection-mask-depth",
                            "nalvo-selection-mask-depth-attachment",
                            "nalvo-selection-mask-sampler",
                            "nalvo-selection-outline-shader",
                            "nalvo-selection-outline-pipeline",
                            "nalvo-selection-mask-pipeline",
                            "22",
                            "selection_mask_sampler"};
const MaskLabels kDropHover{"Vesk Drop Hover Mask",
                            "nalvo-drop-hover-mask-color",
                            "nalvo-drop-hover-mask-color-attachment",
                            "nalvo-drop-hover-mask-texture",
                            "nalvo-drop-hover-mask-depth",
                            "nalvo-drop-hover-mask-depth-attachment",
                            "nalvo-drop-hover-mask-sampler",
                            "nalvo-drop-hover-fill-shader",
                            "nalvo-drop-hover-fill-pipeline",
                            "nalvo-drop-hover-mask-pipeline",
                            "23",
                            "drop_hover_mask_sampler"};

constexpr uint32_t kIdleFramesBeforeRelease = 121;

// Makes what does not depend on the drawable's size; ensure_targets handles what does. Each object
// is made only while its id is zero, so calling this before every mask costs a few comparisons
// once everything exists.
void make_lazy_objects(SelectionOutlineResources& r, const MaskLabels& labels, bool outline) {
  RendererState& s = renderer_state();
  if (r.sampler.id == 0) {
    sg_sampler_desc d{};
    // Nearest filtering returns mask texels as they were written, without blending covered and
    // uncovered neighbours, and clamping keeps lookups past the screen edge on the border texel.
    d.min_filter = d.mag_filter = d.mipmap_filter = SG_FILTER_NEAREST;
    d.wrap_u = d.wrap_v = SG_WRAP_CLAMP_TO_EDGE;
    d.label = labels.sampler;
    r.sampler = sg_make_sampler(d);
  }
  // These are references into r, so the handles made below are stored there. The selection uses
  // only the outline pair and the drop hover only the fill pair.
  sg_shader& shader = outline ? r.outline_shader : r.fill_shader;
  sg_pipeline& pipeline = outline ? r.outline_pipeline : r.fill_pipeline;
  if (shader.id == 0) {
    sg_shader_desc d{};
    d.vertex_func = {shader_source("05"), "vs_main"};
    d.fragment_func = {shader_source(labels.fragment_source), "fs_main"};
    d.views[0].texture = {SG_SHADERSTAGE_FRAGMENT, SG_IMAGETYPE_2D, SG_IMAGESAMPLETYPE_FLOAT, false, 0};
    d.samplers[0] = {SG_SHADERSTAGE_FRAGMENT, SG_SAMPLERTYPE_FILTERING, 0};
    d.texture_sampler_pairs[0] = {SG_SHADERSTAGE_FRAGMENT, 0, 0, labels.sampler_name};
    // The 16 bytes are the four floats of the colour that composite uploads. The fill shader gets
    // no block, which is why composite applies uniforms for the outline alone.
    if (outline) d.uniform_blocks[0] = {SG_SHADERSTAGE_FRAGMENT, 16, 0, SG_UNIFORMLAYOUT_STD140};
    d.label = labels.shader;
    shader = sg_make_shader(d);
  }
  if (pipeline.id == 0 && shader.id != 0) {
    sg_pipeline_desc p{};
    p.shader = shader;
    // This pipeline runs inside the display pass, so its formats and sample count have to match
    // the framebuffer's, unlike the single-sampled mask pipeline below.
    p.colors[0].pixel_format = s.framebuffer_color_format;
    // Colour is blended by source alpha, while alpha itself accumulates: 0.96 drawn over an opaque
    // pixel gives 0.96 + 1 × 0.04 = 1, so the framebuffer stays opaque.
    p.colors[0].blend = {true, SG_BLENDFACTOR_SRC_ALPHA, SG_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SG_BLENDOP_ADD,
                         SG_BLENDFACTOR_ONE, SG_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SG_BLENDOP_ADD};
    p.depth.pixel_format = s.framebuffer_depth_format;
    // The depth test always passes and depth writing stays at its default of off, so scene depth
    // neither hides the overlay nor is changed by it.
    p.depth.compare = SG_COMPAREFUNC_ALWAYS;
    p.sample_count = s.framebuffer_sample_count;
    p.label = labels.pipeline;
    pipeline = sg_make_pipeline(p);
  }
  // The mask targets have one sample and their own depth format, so immediate drawing into them
  // needs a separate sokol_gl context. Its two limits cap the immediate geometry of one mask.
  if (r.mask_context.id == 0) {
    sgl_context_desc c{};
    c.max_vertices = 65536;
    c.max_commands = 4096;
    c.color_format = s.framebuffer_color_format;
    c.depth_format = SG_PIXELFORMAT_DEPTH_STENCIL;
    c.sample_count = 1;
    r.mask_context = sgl_make_context(c);
  }
  if (r.mask_pipeline.id == 0 && r.mask_context.id != 0) {
    // sgl_make_pipeline builds for the context that is current, so the mask context is set first
    // and the caller's context is put back afterwards.
    sgl_context previous = sgl_get_context();
    sgl_set_context(r.mask_context);
    sg_pipeline_desc p{};
    p.depth.pixel_format = SG_PIXELFORMAT_DEPTH_STENCIL;
    p.depth.compare = SG_COMPAREFUNC_LESS_EQUAL;
    p.depth.write_enabled = true;
    p.colors[0].pixel_format = s.framebuffer_color_format;
    p.sample_count = 1;
    p.label = labels.mask_pipeline;
    r.mask_pipeline = sgl_make_pipeline(p);
    sgl_set_context(previous);
  }
}

// Returns true only when both images and all three views exist. Calling it also restarts the idle
// count, since the targets are about to be used.
bool ensure_targets(SelectionOutlineResources& r, const MaskLabels& labels, int width, int height) {
  RendererState& s = renderer_state();
  // A drawable reported as 0 × 0 still gets a 1 × 1 target, because an image cannot have an empty
  // side.
  const uint32_t w = static_cast<uint32_t>(std::max(width, 1)), h = static_cast<uint32_t>(std::max(height, 1));
  r.idle_frames = 0;
  if (r.width == w && r.height == h && r.color_image.id != 0 && r.depth_image.id != 0) {
    return r.mask_texture.id && r.color_attachment.id && r.depth_attachment.id;
  }
  // The old targets go before their handles are overwritten below; otherwise nothing could release
  // them any more.
  destroy_selection_overlay_targets(r);
  r.width = w;
  r.height = h;
  const int iw = static_cast<int>(w), ih = static_cast<int>(h);
  r.color_image = make_render_target(iw, ih, s.framebuffer_color_format, false, labels.color);
  // The colour image gets two views: this one is written in the mask pass, and the texture view is
  // sampled by composite. Depth is only ever an attachment here.
  r.color_attachment = make_attachment_view(r.color_image, false, labels.color_attachment);
  r.mask_texture = make_texture_view(r.color_image, labels.texture);
  r.depth_image = make_render_target(iw, ih, SG_PIXELFORMAT_DEPTH_STENCIL, true, labels.depth);
  r.depth_attachment = make_attachment_view(r.depth_image, true, labels.depth_attachment);
  return r.color_image.id && r.color_attachment.id && r.mask_texture.id && r.depth_image.id && r.depth_attachment.id;
}

// Runs a complete pass of its own, so it must be called while no other pass is open. Items without
// retained buffers go through sokol_gl and the rest through the retained draws, both into the same
// colour and depth targets. If the targets cannot be made, the pass is skipped but the debug group
// is still closed.
void draw_mask(FrameRecords& frame, SelectionOutlineResources& r, const MaskLabels& labels, bool outline,
               const std::vector<uint64_t>& ids, const std::vector<std::string>& paths) {
  RendererState& s = renderer_state();
  sg_push_debug_group(labels.debug_group);
  make_lazy_objects(r, labels, outline);
  if (ensure_targets(r, labels, frame.width, frame.height)) {
    sg_pass pass{};
    pass.action = s.selection_mask_pass_action;
    pass.attachments.colors[0] = r.color_attachment;
    pass.attachments.depth_stencil = r.depth_attachment;
    sg_begin_pass(pass);
    if (r.mask_context.id != 0 && r.mask_pipeline.id != 0) {
      sgl_context previous = sgl_get_context();
      sgl_set_context(r.mask_context);
      sgl_defaults();
      sgl_load_pipeline(r.mask_pipeline);
      const CameraView& v = frame.camera;
      const float aspect = frame_aspect(frame);
      sgl_matrix_mode_projection();
      sgl_load_identity();
      if (v.orthographic) {
        // A half height of 5 at aspect 2 gives a volume of -10 to 10 by -5 to 5. The lower bounds
        // keep its width and height from becoming zero.
        float h = std::max(v.ortho_half_height, 0.0001f), a = std::max(aspect, 0.0001f);
        sgl_ortho(-a * h, a * h, -h, h, v.near, v.far);
      } else {
        sgl_perspective(sgl_rad(v.fov_y_degrees), aspect, v.near, v.far);
      }
      sgl_matrix_mode_modelview();
      sgl_load_identity();
      sgl_lookat(v.eye.x, v.eye.y, v.eye.z, v.target.x, v.target.y, v.target.z, v.up.x, v.up.y, v.up.z);
      ImmediateShapeState& shapes = immediate_shape_state();
      // This state is shared with other immediate drawing, so the flag is raised only around the
      // loop and lowered directly after it.
      shapes.rendering_selection_mask = true;
      shapes.selection_mask_value = 1.0f;
      static const std::vector<LightItem> no_lights;
      for (const RenderItem& item : frame.items) {
        if (item.retained_ready) continue;  // drawn by the retained mask draws below
        if (render_item_is_selected(item, ids, paths)) draw_render_item(item, no_lights);
      }
      shapes.rendering_selection_mask = false;
      // Emits what the loop recorded. It has to happen before the pass ends and while the mask
      // context is still current.
      sgl_draw();
      sgl_set_context(previous);
    }
    draw_retained_mask_items(frame.retained_submissions, ids, paths, frame.camera, frame_aspect(frame));
    sg_end_pass();
  }
  sg_pop_debug_group();
}

// Expects the display pass to be open already. A missing texture or pipeline makes it do nothing,
// which covers frames where draw_mask could not get its targets.
void composite(SelectionOutlineResources& r, bool outline) {
  sg_pipeline pipeline = outline ? r.outline_pipeline : r.fill_pipeline;
  if (r.mask_texture.id == 0 || pipeline.id == 0) return;
  sg_apply_pipeline(pipeline);
  if (outline) {
    const float colour[4] = {0.55f, 0.78f, 1.0f, 0.96f};
    sg_apply_uniforms(0, {colour, sizeof(colour)});
  }
  sg_bindings b{};
  b.views[0] = r.mask_texture;
  b.samplers[0] = r.sampler;
  sg_apply_bindings(b);
  // No vertex buffer is bound: the vertex shader has to produce the single covering triangle from
  // the vertex index.
  sg_draw(0, 3, 1);
}

// Without targets the counter stays at zero, so nothing is counted or released for an overlay that
// is not in use.
void idle_upkeep(SelectionOutlineResources& r, bool drawn) {
  if (drawn || (r.color_image.id == 0 && r.depth_image.id == 0)) {
    r.idle_frames = 0;
    return;
  }
  // The counter is raised before the comparison: 120 undrawn frames in a row keep the targets and
  // the next one releases them. A short pause in highlighting therefore does not reallocate them.
  if (++r.idle_frames >= kIdleFramesBeforeRelease) destroy_selection_overlay_targets(r);
}

}  // namespace

// An early return leaves selection_mask_drawn untouched, so the outline is not composited and the
// frame counts as idle, including while a box selection is being dragged.
void draw_selection_mask(FrameRecords& frame, FramePassState& state) {
  if (!frame.editor.tool_mode || frame.editor.box_select_active) return;
  if (frame.selected_ids.empty() && frame.selected_paths.empty()) return;
  state.selection_mask_drawn = true;
  draw_mask(frame, renderer_state().selection_outline, kSelection, true, frame.selected_ids, frame.selected_paths);
}

void draw_drop_hover_mask(FrameRecords& frame, FramePassState& state) {
  if (!frame.editor.tool_mode) return;
  if (!frame.drop_hover_id && frame.drop_hover_path.empty()) return;
  state.drop_hover_mask_drawn = true;
  // The hovered target becomes lists of at most one id and one path, so draw_mask can match items
  // exactly as it does for the selection.
  std::vector<uint64_t> ids;
  if (frame.drop_hover_id) ids.push_back(*frame.drop_hover_id);
  std::vector<std::string> paths;
  if (!frame.drop_hover_path.empty()) paths.push_back(frame.drop_hover_path);
  draw_mask(frame, renderer_state().drop_hover_overlay, kDropHover, false, ids, paths);
}

// Must follow both mask draws, within the display pass. The hover fill goes first so that the
// selection outline is blended on top of it.
void draw_mask_composites(FramePassState& state) {
  RendererState& s = renderer_state();
  if (state.drop_hover_mask_drawn) composite(s.drop_hover_overlay, false);
  if (state.selection_mask_drawn) composite(s.selection_outline, true);
}

// Meant to run once per frame after the masks, because each call counts as one frame of idleness.
void release_idle_mask_targets(FramePassState& state) {
  RendererState& s = renderer_state();
  idle_upkeep(s.selection_outline, state.selection_mask_drawn);
  idle_upkeep(s.drop_hover_overlay, state.drop_hover_mask_drawn);
}

}  // namespace nalvo::render
