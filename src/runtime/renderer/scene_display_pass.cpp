// The lit world rendered off screen, a bloom chain derived from it, and the tone-mapped
// composite of both into the caller's pass, which stays open for the overlays. Without the
// off-screen target the scene goes straight into the caller's pass and there is no bloom.
#include <algorithm>
#include <optional>
#include <set>

#include "frame_passes.h"
#include "frame_timing.h"
#include "pipeline_catalogue.h"
#include "renderer_resources.h"
#include "render_targets.h"
#include "renderer_state.h"

namespace nalvo::render {
namespace {

bool ensure_scene_targets(uint32_t width, uint32_t height) {
  RendererState& s = renderer_state();
  SceneDisplayTargets& t = s.scene_display;
  if (t.width == width && t.height == height && t.color_image.id != 0 && t.depth_image.id != 0 && t.color_texture.id != 0) {
    return true;
  }
  destroy_scene_display_targets();
  t.width = width;
  t.height = height;
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  t.color_image = make_render_target(w, h, s.scene_color_format, false, "nalvo-scene-display-color");
  t.color_attachment = make_attachment_view(t.color_image, false, "nalvo-scene-display-color-attachment");
  t.color_texture = make_texture_view(t.color_image, "nalvo-scene-display-color-texture");
  t.depth_image = make_render_target(w, h, s.framebuffer_depth_format, true, "nalvo-scene-display-depth");
  t.depth_attachment = make_attachment_view(t.depth_image, true, "nalvo-scene-display-depth-attachment");
  return t.color_image.id != 0 && t.color_attachment.id != 0 && t.color_texture.id != 0 && t.depth_image.id != 0 &&
         t.depth_attachment.id != 0;
}

// The decal layers present this frame, ascending and without repeats.
std::vector<int32_t> decal_layers(const FrameRecords& frame, const FramePassState& state) {
  std::set<int32_t> layers;
  auto add = [&](const RenderMaterial& m) {
    if (is_decal_render_mode(m.render_mode)) layers.insert(m.decal_layer);
  };
  for (const DynamicWorldLitDrawRange& r : state.dynamic.ranges) {
    if (r.count >= 1) add(*slot_material(*r.item, r.slot).material);
  }
  for (const RenderItem& item : frame.items) {
    if (!item.geometry && !item.is_mesh && !item.proxy_shell) add(item.material);
  }
  for (const RetainedMeshDrawSubmission& sub : frame.retained_submissions) {
    for (const MeshDrawRange& range : retained_mesh_draw_ranges(sub)) add(*slot_material(*sub.item, range.slot).material);
  }
  return {layers.begin(), layers.end()};
}

void draw_lit_world(FrameRecords& frame, FramePassState& state) {
  RendererState& s = renderer_state();
  WorldLitDrawContext context;
  context.lights = &frame.lights;
  context.view = frame.camera;
  context.aspect = frame_aspect(frame);
  context.shading = s.shading;
  if (s.shading.shadow.active && s.shadow_map_content_valid && s.shadow_map.color_texture.id != 0) {
    context.shadow_texture = s.shadow_map.color_texture;
  }
  if (s.shading.ambient_occlusion_available && s.ambient_occlusion.filtered_texture.id != 0) {
    context.ambient_occlusion_texture = s.ambient_occlusion.filtered_texture;
  }
  auto three = [&](RenderSurfacePass pass, std::optional<int32_t> layer, bool upload) {
    if (!state.dynamic.vertices.empty()) draw_world_lit_vertices(state.dynamic, context, pass, layer, upload);
    draw_retained_primitive_items(frame.items, context, pass, layer);
    draw_retained_mesh_items(frame.retained_submissions, context, pass, layer);
  };
  three(0, std::nullopt, true);
  for (int32_t layer : decal_layers(frame, state)) {
    three(1, layer, false);
    three(2, layer, false);
  }
  three(3, std::nullopt, false);
}

void draw_immediate_world(FrameRecords& frame) {
  RendererState& s = renderer_state();
  const CameraView& v = frame.camera;
  const float aspect = frame_aspect(frame);
  sgl_defaults();
  sgl_load_pipeline(s.world_pipeline);
  sgl_matrix_mode_projection();
  sgl_load_identity();
  if (v.orthographic) {
    float h = std::max(v.ortho_half_height, 0.0001f), a = std::max(aspect, 0.0001f);
    sgl_ortho(-a * h, a * h, -h, h, v.near, v.far);
  } else {
    sgl_perspective(sgl_rad(v.fov_y_degrees), aspect, v.near, v.far);
  }
  sgl_matrix_mode_modelview();
  sgl_load_identity();
  sgl_lookat(v.eye.x, v.eye.y, v.eye.z, v.target.x, v.target.y, v.target.z, v.up.x, v.up.y, v.up.z);
  for (const RenderItem& item : frame.items) draw_render_item(item, frame.lights);
  sgl_draw();
}

struct BloomParams {
  float params[4];
};

void run_bloom(uint32_t scene_width, uint32_t scene_height) {
  RendererState& s = renderer_state();
  BloomTargets& b = s.bloom;
  b.bloom_output_texture = {};
  if (s.bloom_filter_pipeline.id == 0 || s.scene_display.color_texture.id == 0 || s.scene_display_sampler.id == 0) return;
  const uint32_t w0 = std::max(scene_width / 4, 1u), h0 = std::max(scene_height / 4, 1u);
  if (!(b.key_width == w0 && b.key_height == h0 && b.level_count >= 1 && b.images[0].id != 0)) {
    destroy_bloom_targets();
    b.key_width = w0;
    b.key_height = h0;
    static const char* labels[4][3] = {{"nalvo-bloom-0", "nalvo-bloom-0-attachment", "nalvo-bloom-0-texture"},
                                       {"nalvo-bloom-1", "nalvo-bloom-1-attachment", "nalvo-bloom-1-texture"},
                                       {"nalvo-bloom-2", "nalvo-bloom-2-attachment", "nalvo-bloom-2-texture"},
                                       {"nalvo-bloom-3", "nalvo-bloom-3-attachment", "nalvo-bloom-3-texture"}};
    static const uint32_t minimum_scene[4] = {0, 64, 128, 256};
    uint32_t w = w0, h = h0;
    for (int i = 0; i < 4; ++i) {
      if (scene_width < minimum_scene[i] || scene_height < minimum_scene[i]) break;
      if (i > 0) {
        w = std::max(w / 2, 1u);
        h = std::max(h / 2, 1u);
      }
      b.images[i] = make_render_target(static_cast<int>(w), static_cast<int>(h), s.scene_color_format, false, labels[i][0]);
      if (b.images[i].id == 0) {
        destroy_bloom_targets();
        return;
      }
      b.attachment_views[i] = make_attachment_view(b.images[i], false, labels[i][1]);
      b.texture_views[i] = make_texture_view(b.images[i], labels[i][2]);
      b.level_width[i] = w;
      b.level_height[i] = h;
      b.level_count = static_cast<uint32_t>(i + 1);
    }
  }
  sg_push_debug_group("Vesk Bloom");
  auto filter = [&](sg_view source, uint32_t source_w, uint32_t source_h, int target, float mode, float threshold) {
    sg_pass pass{};
    pass.action.colors[0].load_action = SG_LOADACTION_DONTCARE;
    pass.action.colors[0].store_action = SG_STOREACTION_STORE;
    pass.attachments.colors[0] = b.attachment_views[target];
    pass.label = "nalvo-bloom-filter-pass";
    sg_begin_pass(pass);
    sg_apply_pipeline(s.bloom_filter_pipeline);
    sg_bindings bind{};
    bind.views[0] = source;
    bind.samplers[0] = s.scene_display_sampler;
    sg_apply_bindings(bind);
    BloomParams p{{1.0f / static_cast<float>(std::max(source_w, 1u)), 1.0f / static_cast<float>(std::max(source_h, 1u)), mode,
                   threshold}};
    sg_apply_uniforms(0, sg_range_of(p));
    sg_draw(0, 3, 1);
    sg_end_pass();
  };
  filter(s.scene_display.color_texture, scene_width, scene_height, 0, 0, 1.0f);
  for (uint32_t i = 1; i < b.level_count; ++i) {
    filter(b.texture_views[i - 1], b.level_width[i - 1], b.level_height[i - 1], static_cast<int>(i), 1, 0);
  }
  for (int i = static_cast<int>(b.level_count) - 2; i >= 0; --i) {
    filter(b.texture_views[i + 1], b.level_width[i + 1], b.level_height[i + 1], i, 2, 0);
  }
  b.bloom_output_texture = b.texture_views[0];
  sg_pop_debug_group();
}

}  // namespace

void draw_scene_bloom_display(FrameRecords& frame, FramePassState& state, const sg_pass& swapchain_pass,
                              const sg_pass_action& action) {
  RendererState& s = renderer_state();
  const RenderPass& plan = frame.plan.pass(RenderPassKind::Scene);
  const uint32_t width = std::max(plan.width, 1u), height = std::max(plan.height, 1u);
  const bool available = s.scene_display_pipeline.id != 0 && s.scene_display_sampler.id != 0;
  const bool offscreen = available && ensure_scene_targets(width, height);
  state.direct_path = !offscreen;

  sg_pass_action scene_action = action;
  scene_action.colors[0].clear_value = {frame.world.background_color[0], frame.world.background_color[1],
                                        frame.world.background_color[2], 1.0f};
  sg_pass pass = swapchain_pass;
  pass.action = scene_action;
  if (offscreen) {
    pass = {};
    pass.action = scene_action;
    pass.attachments.colors[0] = s.scene_display.color_attachment;
    pass.attachments.depth_stencil = s.scene_display.depth_attachment;
  }
  sg_push_debug_group("Vesk Scene Pass");
  sg_begin_pass(pass);
  {
    TimedScope timed("draw-scene-items");
    // Straight into the framebuffer (its target could not be made) the scene is drawn with
    // pipelines made for the framebuffer's format and sample count; when they cannot be made
    // either, the world is left out of this frame and only the overlays show.
    const bool drawable = offscreen || use_framebuffer_scene_pipelines(s, true);
    if (drawable) {
      if (s.world_lit.dynamic.id != 0) {
        draw_lit_world(frame, state);
      } else if (s.world_pipeline.id != 0) {
        draw_immediate_world(frame);
      }
    }
    if (!offscreen) use_framebuffer_scene_pipelines(s, false);
  }
  s.shading.shadow.active = false;
  if (!offscreen) return;  // the pass stays open as the display pass
  sg_end_pass();
  sg_pop_debug_group();

  run_bloom(width, height);

  sg_pass display = swapchain_pass;
  display.action = action;
  display.action.colors[0].clear_value = scene_action.colors[0].clear_value;
  sg_push_debug_group("Vesk Display Pass");
  sg_begin_pass(display);
  sg_view bloom = s.bloom.bloom_output_texture.id != 0 ? s.bloom.bloom_output_texture : s.material_textures.views[4];
  if (s.scene_display.color_texture.id != 0 && s.scene_display_sampler.id != 0 && s.scene_display_pipeline.id != 0 &&
      bloom.id != 0) {
    sg_apply_pipeline(s.scene_display_pipeline);
    sg_bindings b{};
    b.views[0] = s.scene_display.color_texture;
    b.views[1] = bloom;
    b.samplers[0] = s.scene_display_sampler;
    sg_apply_bindings(b);
    sg_draw(0, 3, 1);
  }
}

}  // namespace nalvo::render
