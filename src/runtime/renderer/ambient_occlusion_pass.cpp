// Screen-space ambient occlusion before the scene pass: the visible world's normals and view
// depths into a small target, a horizon-based visibility term from them, and a depth- and
// normal-aware blur. The scene's shading samples the result.
#include <algorithm>
#include <cmath>

#include "frame_passes.h"
#include "frame_timing.h"
#include "geometry_mesh_draws.h"
#include "instanced_draws.h"
#include "pipeline_catalogue.h"
#include "renderer_resources.h"
#include "render_targets.h"
#include "renderer_state.h"
#include "texture_cache.h"
#include "vector_math.h"

namespace nalvo::render {
namespace {

using namespace vmath;


// Six rows of four floats, uploaded as one block at uniform slot 0 for both fullscreen passes. The
// order and size of the rows are a contract with the shaders. Several rows pack a three-part
// vector in the first elements and an unrelated scalar in the last.
struct AmbientOcclusionUniforms {
  float camera_right_aspect[4];
  float camera_up_tan_half_fov[4];
  float camera_forward_near[4];
  float clip_far[4];
  float target_size[4];
  float effect_params[4];
};
// Six rows of 16 bytes make 96. A field added on this side alone stops the build here instead of
// shifting what the shaders read.
static_assert(sizeof(AmbientOcclusionUniforms) == 96);

// Setting 0 selects half-float targets and every other value selects 8-bit ones. The geometry, raw
// and filtered images all take this format, so one choice covers the whole chain.
sg_pixel_format ambient_occlusion_format(const RendererState& s) {
  return s.ambient_occlusion_color_format == 0 ? SG_PIXELFORMAT_RGBA16F : SG_PIXELFORMAT_RGBA8;
}

// Makes the four images and their views match the requested size, and returns whether they can be
// used. An unchanged size with the tested handles present costs nothing; otherwise the whole set
// is rebuilt, so images of different sizes never mix.
bool ensure_targets(uint32_t width, uint32_t height) {
  RendererState& s = renderer_state();
  AmbientOcclusionResources& ao = s.ambient_occlusion;
  if (ao.width == width && ao.height == height && ao.geometry_image.id && ao.depth_image.id && ao.geometry_texture.id &&
      ao.raw_texture.id && ao.filtered_texture.id) {
    return true;
  }
  // The old set has to be released before the assignments below overwrite its handles, as nothing
  // else in this function remembers them.
  destroy_ambient_occlusion_targets();
  ao.width = width;
  ao.height = height;
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  const sg_pixel_format format = ambient_occlusion_format(s);
  ao.geometry_image = make_render_target(w, h, format, false, "nalvo-ambient-occlusion-geometry");
  ao.geometry_attachment = make_attachment_view(ao.geometry_image, false, "nalvo-ambient-occlusion-geometry-attachment");
  ao.geometry_texture = make_texture_view(ao.geometry_image, "nalvo-ambient-occlusion-geometry-texture");
  ao.depth_image = make_render_target(w, h, s.framebuffer_depth_format, true, "nalvo-ambient-occlusion-depth");
  ao.depth_attachment = make_attachment_view(ao.depth_image, true, "nalvo-ambient-occlusion-depth-attachment");
  ao.raw_image = make_render_target(w, h, format, false, "nalvo-ambient-occlusion-raw");
  ao.raw_attachment = make_attachment_view(ao.raw_image, false, "nalvo-ambient-occlusion-raw-attachment");
  ao.raw_texture = make_texture_view(ao.raw_image, "nalvo-ambient-occlusion-raw-texture");
  ao.filtered_image = make_render_target(w, h, format, false, "nalvo-ambient-occlusion-filtered");
  ao.filtered_attachment = make_attachment_view(ao.filtered_image, false, "nalvo-ambient-occlusion-filtered-attachment");
  ao.filtered_texture = make_texture_view(ao.filtered_image, "nalvo-ambient-occlusion-filtered-texture");
  // One missing image or view fails the whole set, and the caller then leaves the effect off for
  // this frame.
  return ao.geometry_image.id && ao.depth_image.id && ao.raw_image.id && ao.filtered_image.id &&
         ao.geometry_attachment.id && ao.geometry_texture.id && ao.depth_attachment.id && ao.raw_attachment.id &&
         ao.raw_texture.id && ao.filtered_attachment.id && ao.filtered_texture.id;
}

// Packs what the fullscreen shaders need to relate a pixel to a view ray: the camera axes, the
// aspect, the clip range and the tangent of half the vertical field of view. Degrees times pi /
// 360 is the half angle in radians, so 55 degrees gives tan(27.5 degrees), about 0.52. For an
// orthographic camera the flag in clip_far is 1 and the half height beside it gives the extent.
AmbientOcclusionUniforms evaluation_uniforms(const FrameRecords& frame, uint32_t width, uint32_t height) {
  const CameraView& v = frame.camera;
  CameraBasis b = camera_basis(v.eye, v.target, v.up);
  AmbientOcclusionUniforms u{};
  auto set = [](float (&dst)[4], Vec3 a, float w) {
    dst[0] = a.x;
    dst[1] = a.y;
    dst[2] = a.z;
    dst[3] = w;
  };
  set(u.camera_right_aspect, b.right, frame_aspect(frame));
  set(u.camera_up_tan_half_fov, b.up, std::tan(v.fov_y_degrees * 3.14159265358979f / 360.0f));
  set(u.camera_forward_near, b.forward, v.near);
  set(u.clip_far, {v.far, v.orthographic ? 1.0f : 0.0f, v.ortho_half_height}, 0);
  // Converted to float first so that the reciprocals are not integer divisions. A 960 by 540
  // target gives the row 960, 540, 1/960, 1/540. The caller keeps both sides at 1 or more, so
  // neither division is by zero.
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  set(u.target_size, {w, h, 1.0f / w}, 1.0f / h);
  set(u.effect_params, {1.5f, 0.55f, 1.55f}, 0);
  return u;
}

// Runs one complete pass that reads `source` and writes `target`. The two must belong to different
// images, since an image cannot be sampled while it is being rendered to. It opens its own pass,
// so no other pass may be open when it is called.
void fullscreen(sg_view target, sg_pipeline pipeline, sg_view source, const AmbientOcclusionUniforms& u) {
  const RendererState& s = renderer_state();
  sg_pass pass{};
  pass.action.colors[0] = {SG_LOADACTION_CLEAR, SG_STOREACTION_STORE, {1, 1, 0, 1}};
  pass.attachments.colors[0] = target;
  sg_begin_pass(pass);
  sg_apply_pipeline(pipeline);
  sg_bindings b{};
  b.views[0] = source;
  b.samplers[0] = s.ambient_occlusion.sampler;
  sg_apply_bindings(b);
  sg_apply_uniforms(0, sg_range_of(u));
  // Three vertices with no vertex buffer bound: the vertex shader has to produce the positions
  // from the vertex index.
  sg_draw(0, 3, 1);
  sg_end_pass();
}

// Fills the geometry target and must be called inside the open geometry pass. Three sources are
// drawn in turn: dynamic vertices, built-in shapes and retained meshes.
void draw_geometry(FrameRecords& frame, FramePassState& state) {
  RendererState& s = renderer_state();
  AmbientOcclusionResources& ao = s.ambient_occlusion;
  // One camera block is the base for all three sources, and the per-item blocks are derived from
  // it. At this point s.shading still says that ambient occlusion is unavailable, because the
  // caller sets that flag only after the last pass.
  const WorldLitUniforms camera = world_lit_uniforms_for_camera(frame.camera, frame.lights, frame_aspect(frame), s.shading);

  // Dynamic vertices: they are in world space, so every range draws with the camera's axes.
  if (!state.dynamic.vertices.empty() && upload_dynamic_world_lit_vertices(state.dynamic)) {
    // Reached only if there are vertices and their upload succeeded; otherwise this whole group is
    // left out and the other two are still drawn.
    sg_apply_pipeline(ao.geometry_pipeline);
    sg_bindings b{};
    b.vertex_buffers[0] = s.dynamic_world_lit_vertex_buffer;
    sg_apply_bindings(b);
    apply_world_lit_uniforms(camera);
    for (const DynamicWorldLitDrawRange& r : state.dynamic.ranges) {
      // The test is per material slot, not per item, so an item with one decal slot still
      // contributes its other slots.
      if (r.count < 1 || is_decal_render_mode(slot_material(*r.item, r.slot).material->render_mode)) continue;
      sg_draw(static_cast<int>(r.first), static_cast<int>(r.count), 1);
    }
  }

  // Retained primitives.
  AppliedPipeline applied;
  // `applied` starts empty here, after the direct pipeline call above, and is shared with the mesh
  // draws below so that both work from the same record.
  InstancedRuns runs(instanced_draws_enabled(), bind_and_draw(applied, apply_world_lit_uniforms));
  // Nearest first: the depth test then drops hidden fragments before they are shaded (the pass
  // does not blend, so the order changes no pixel).
  std::vector<const RenderItem*> primitives;
  for (const RenderItem& item : frame.items) {
    // Leaves only the built-in shapes. Items with geometry or a mesh are not for this loop, and
    // proxy shells and decals are kept out of the occlusion input.
    if (item.proxy_shell || item.geometry || item.is_mesh || is_decal_render_mode(item.material.render_mode)) continue;
    // The list points into frame.items, which must not change until the loop below is done.
    primitives.push_back(&item);
  }
  order_nearest_first(primitives, frame.camera.eye, normalize(frame.camera.target - frame.camera.eye));
  for (const RenderItem* primitive : primitives) {
    const RenderItem& item = *primitive;
    std::optional<RetainedPrimitiveBuffer> buffer = retained_primitive_buffer(item.shape_kind);
    // A shape kind without a retained buffer, or with an empty one, is skipped without disturbing
    // the run being collected.
    if (!buffer || buffer->vertex_count < 1) continue;
    sg_bindings b{};
    b.vertex_buffers[0] = buffer->buffer;
    const WorldLitUniforms u = world_lit_uniforms_for_item(camera, item);
    runs.add(ao.geometry_pipeline, [&] { return instanced_ambient_occlusion_pipeline(s, InstancedGeometry::WorldLitVertices); },
             b, u, world_instance_of(u), 0, buffer->vertex_count);
  }
  // Issues the shapes still held back before the mesh draws start using the same collector.
  runs.flush();

  // Retained meshes, per material slot; consecutive unskinned draws of one range instanced.
  draw_retained_mesh_geometry(
      frame.retained_submissions,
      {ao.retained_geometry_pipeline, ao.retained_indexed_geometry_pipeline, ao.skinned_geometry_pipeline,
       ao.skinned_indexed_geometry_pipeline},
      camera, runs, applied, apply_world_lit_uniforms,
      [&](InstancedGeometry geometry) { return instanced_ambient_occlusion_pipeline(s, geometry); },
      [](const RenderItem&) { return true; });
  // The last held run has to go out while the caller's pass is still open, because sokol accepts
  // draws only inside a pass.
  runs.flush();
}

}  // namespace

// Runs the chain of geometry, evaluation and blur. Both availability flags are cleared first and
// set only at the end, so every early return leaves the scene shading without the term rather than
// with an image from an earlier frame.
void draw_ambient_occlusion(FrameRecords& frame, FramePassState& state) {
  RendererState& s = renderer_state();
  s.shading.ambient_occlusion_available = false;
  s.current_ambient_occlusion_available = false;
  const RenderPass& plan = frame.plan.pass(RenderPassKind::AmbientOcclusion);
  if (!plan.enabled) return;
  // A plan of zero size becomes one pixel, as a render target needs positive sides.
  const uint32_t width = std::max(plan.width, 1u), height = std::max(plan.height, 1u);
  if (!ensure_targets(width, height)) return;
  AmbientOcclusionResources& ao = s.ambient_occlusion;
  sg_push_debug_group("Vesk Ambient Occlusion");
  // ensure_targets can return early without looking at the attachments, so they are tested here
  // together with the pipelines.
  if (ao.geometry_pipeline.id == 0 || ao.geometry_attachment.id == 0 || ao.depth_attachment.id == 0 ||
      ao.raw_attachment.id == 0 || ao.filtered_attachment.id == 0 || ao.evaluate_pipeline.id == 0 ||
      ao.denoise_pipeline.id == 0) {
    // The debug group is already open, so this exit has to close it to keep push and pop balanced.
    sg_pop_debug_group();
    return;
  }
  {
    TimedScope timed("draw-ambient-occlusion-geometry");
    sg_pass pass{};
    pass.action.colors[0] = {SG_LOADACTION_CLEAR, SG_STOREACTION_STORE, {0.5f, 0.5f, 1.0f, 1.0f}};
    pass.action.depth = {SG_LOADACTION_CLEAR, SG_STOREACTION_STORE, 1.0f};
    pass.attachments.colors[0] = ao.geometry_attachment;
    pass.attachments.depth_stencil = ao.depth_attachment;
    sg_begin_pass(pass);
    draw_geometry(frame, state);
    // The pass must end before the next step, which samples the image it was writing.
    sg_end_pass();
  }
  const AmbientOcclusionUniforms u = evaluation_uniforms(frame, width, height);
  // Evaluation reads the geometry and writes the raw image; the blur then reads the raw image and
  // writes the filtered one. Swapping the two calls would blur the previous contents.
  fullscreen(ao.raw_attachment, ao.evaluate_pipeline, ao.geometry_texture, u);
  fullscreen(ao.filtered_attachment, ao.denoise_pipeline, ao.raw_texture, u);
  s.shading.ambient_occlusion_available = true;
  s.current_ambient_occlusion_available = true;
  sg_pop_debug_group();
}

}  // namespace nalvo::render
