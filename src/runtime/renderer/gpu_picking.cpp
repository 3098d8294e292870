/*
 * Draws the frame's items into an offscreen float target with a numeric token sent along for each
 * item, then reads the requested pixels back to the CPU. The pass builds or reuses its target and
 * pipelines, draws dynamic ranges, primitives and retained meshes, and queues a readback of its
 * rectangle. After the frame is committed the queue is drained, the pixels are copied into
 * completed results, and a later poll hands them out. Both queues sit behind one mutex, and the
 * request id ties a result to its request.
 */
#include "gpu_picking.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "frame_passes.h"
#include "frame_timing.h"
#include "instanced_draws.h"
#include "pipeline_catalogue.h"
#include "renderer_resources.h"
#include "render_targets.h"
#include "renderer_state.h"
#include "shader_sources.h"

namespace nalvo::render {
namespace {


struct PendingPickReadback {
  sg_image image{};
  uint64_t request_id = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

std::mutex gpu_pick_mutex;
std::deque<PendingPickReadback> pending_readbacks;
std::deque<GpuPickReadback> completed_readbacks;
// Set once the float format or a resource creation has failed, after which each request returns
// early; shutdown_gpu_pick_backend clears it.
bool picking_unsupported = false;

// Indices into GpuPickingResources::pipelines. kDynamic also serves the retained primitives, which
// are drawn with the same pipeline.
enum PickPipeline { kDynamic = 0, kRetained = 1, kRetainedIndexed = 2, kSkinned = 3, kSkinnedIndexed = 4 };

sg_shader_desc pick_shader_desc(const char* label) {
  sg_shader_desc d = make_world_vertex_shader_desc("13", label);
  // Sixteen bytes for the four floats apply_token sends; the two must change together.
  d.uniform_blocks[1] = {SG_SHADERSTAGE_FRAGMENT, 16, 0, SG_UNIFORMLAYOUT_STD140};
  return d;
}

// Covers only the target, the unskinned shader and the dynamic pipeline. The skinned shader and
// the four other pipelines are left out, so a failure there does not switch picking off; the draw
// pass tests those pipelines per submission and skips the meshes.
bool resources_valid(const GpuPickingResources& p) {
  return sg_query_image_state(p.images[0]) == SG_RESOURCESTATE_VALID &&
         sg_query_image_state(p.images[1]) == SG_RESOURCESTATE_VALID &&
         sg_query_view_state(p.attachment_views[0]) == SG_RESOURCESTATE_VALID &&
         sg_query_view_state(p.attachment_views[1]) == SG_RESOURCESTATE_VALID &&
         sg_query_shader_state(p.shaders[0]) == SG_RESOURCESTATE_VALID &&
         sg_query_pipeline_state(p.pipelines[kDynamic]) == SG_RESOURCESTATE_VALID;
}

// The pick target and pipelines for a viewport of width × height; false when picking cannot
// run (and, once that is certain, for the rest of the run).
bool ensure_pick_resources(int width, int height) {
  RendererState& s = renderer_state();
  GpuPickingResources& p = s.gpu_picking;
  if (picking_unsupported) return false;
  const uint32_t w = static_cast<uint32_t>(std::max(width, 1)), h = static_cast<uint32_t>(std::max(height, 1));
  // A zero width means nothing has been built. Any size other than the present one drops the whole
  // set, which is then rebuilt below.
  if (p.target_width != 0 && (p.target_width != w || p.target_height != h)) destroy_gpu_picking_resources();
  if (p.images[0].id && p.images[1].id && p.attachment_views[0].id && p.attachment_views[1].id &&
      p.pipelines[kDynamic].id && resources_valid(p)) {
    return true;
  }
  if (!sg_query_pixelformat(SG_PIXELFORMAT_RGBA32F).render) {
    picking_unsupported = true;
    return false;
  }
  // Clears what is left of a partly valid set before its handles are overwritten, which would
  // otherwise leak them.
  destroy_gpu_picking_resources();
  p.target_width = w;
  p.target_height = h;
  p.images[0] = make_sokol_gpu_pick_color_image(static_cast<int>(w), static_cast<int>(h));
  p.images[1] = make_render_target(static_cast<int>(w), static_cast<int>(h), s.framebuffer_depth_format, true,
                                   "vesk-editor-gpu-pick-depth");
  p.attachment_views[0] = make_attachment_view(p.images[0], false, "vesk-editor-gpu-pick-color-attachment");
  p.attachment_views[1] = make_attachment_view(p.images[1], true, "vesk-editor-gpu-pick-depth-attachment");
  sg_shader_desc shader = pick_shader_desc("vesk-editor-gpu-pick-shader");
  p.shaders[0] = sg_make_shader(shader);
  p.shaders[1] = sg_make_shader(make_skinned_shader_desc(shader, shader_source("12"), "vesk-editor-gpu-pick-skinned-shader"));
  auto pipeline = [&](sg_shader sh, VertexLayout layout, bool indexed, const char* label) {
    sg_pipeline_desc d{};
    d.shader = sh;
    apply_vertex_layout(d, layout);
    d.colors[0].pixel_format = SG_PIXELFORMAT_RGBA32F;
    d.depth.pixel_format = s.framebuffer_depth_format;
    d.depth.compare = SG_COMPAREFUNC_LESS_EQUAL;
    d.depth.write_enabled = true;
    d.cull_mode = SG_CULLMODE_BACK;
    d.face_winding = SG_FACEWINDING_CCW;
    d.sample_count = 1;
    d.index_type = indexed ? SG_INDEXTYPE_UINT32 : SG_INDEXTYPE_NONE;
    d.label = label;
    return sg_make_pipeline(d);
  };
  p.pipelines[kDynamic] = pipeline(p.shaders[0], VertexLayout::DynamicWorldLit, false, "vesk-editor-gpu-pick-pipeline");
  p.pipelines[kRetained] = pipeline(p.shaders[0], VertexLayout::Retained, false, "vesk-editor-gpu-pick-pipeline");
  p.pipelines[kRetainedIndexed] =
      pipeline(p.shaders[0], VertexLayout::Retained, true, "vesk-editor-gpu-pick-indexed-pipeline");
  p.pipelines[kSkinned] =
      pipeline(p.shaders[1], VertexLayout::RetainedSkinned, false, "vesk-editor-gpu-pick-skinned-pipeline");
  p.pipelines[kSkinnedIndexed] =
      pipeline(p.shaders[1], VertexLayout::RetainedSkinned, true, "vesk-editor-gpu-pick-skinned-indexed-pipeline");
  if (!resources_valid(p)) {
    destroy_gpu_picking_resources();
    picking_unsupported = true;
    return false;
  }
  return true;
}

bool excluded(const FramePickRequest& request, uint64_t entity) {
  return entity != 0 && std::find(request.excluded_entities.begin(), request.excluded_entities.end(), entity) !=
                            request.excluded_entities.end();
}

float token_of(const FrameRecords& frame, const RenderItem* item) {
  const FramePickRequest& request = *frame.pick;
  // Tokens run parallel to frame.items, so item must point into that vector. With 3 tokens, the
  // item at index 3 gets 0, which the pass counts as unresolved.
  const size_t index = static_cast<size_t>(item - frame.items.data());
  return index < request.item_tokens.size() ? request.item_tokens[index] : 0.0f;
}

void apply_token(float token) {
  const float values[4] = {token, 0, 0, 0};
  sg_apply_uniforms(1, {values, sizeof(values)});
}

}  // namespace

// Octahedral encoding: the unit normal is projected onto the surface where the absolute
// coordinates sum to 1, and two coordinates are stored in the range 0 to 1. +Z gives (0.5, 0.5),
// +X gives (1, 0.5), and a zero vector is treated as +Z.
std::array<float, 2> encode_pick_normal(float x, float y, float z) {
  float l = std::sqrt(x * x + y * y + z * z);
  if (l > 0) {
    x /= l;
    y /= l;
    z /= l;
  } else {
    x = y = 0;
    z = 1;
  }
  float sum = std::max(std::fabs(x) + std::fabs(y) + std::fabs(z), 0.000001f);
  float ex = x / sum, ey = y / sum;
  if (z / sum < 0) {
    // Normals with negative z are folded over the diagonals into the outer corners. Zero counts as
    // positive here, so -Z goes to (1, 1) and not back to the centre, where it would be taken for
    // +Z.
    float sx = ex >= 0 ? 1.0f : -1.0f, sy = ey >= 0 ? 1.0f : -1.0f;
    float nx = (1 - std::fabs(ey)) * sx, ny = (1 - std::fabs(ex)) * sy;
    ex = nx;
    ey = ny;
  }
  return {ex * 0.5f + 0.5f, ey * 0.5f + 0.5f};
}

sg_image make_sokol_gpu_pick_color_image(int width, int height) {
  return make_render_target(std::max(width, 1), std::max(height, 1), SG_PIXELFORMAT_RGBA32F, false, "vesk-gpu-pick-color");
}

void enqueue_sokol_gpu_pick_readback(sg_image color, uint64_t request_id, int x, int y, int width, int height,
                                     int target_width, int target_height) {
  // A request id of 0 is refused here and an empty clipped rectangle is dropped below; neither
  // gives a completed result.
  if (color.id == 0 || request_id == 0) return;
  // The request's rectangle clipped to the target.
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  // With x = -2 and width 5 the clip keeps columns 0 to 2, so a result can be smaller than what
  // was asked for.
  const int x1 = std::min(x + width, target_width), y1 = std::min(y + height, target_height);
  if (x1 <= x0 || y1 <= y0) return;
  std::lock_guard<std::mutex> lock(gpu_pick_mutex);
  pending_readbacks.push_back({color, request_id, x0, y0, x1 - x0, y1 - y0});
}

void sokol_gpu_pick_after_commit() {
  std::deque<PendingPickReadback> work;
  {
    std::lock_guard<std::mutex> lock(gpu_pick_mutex);
    // Taking the whole queue in one swap keeps the pixel reads outside the lock, so enqueueing and
    // polling are not held up by them.
    work.swap(pending_readbacks);
  }
  for (const PendingPickReadback& copy : work) {
    GpuPickReadback result;
    result.request_id = copy.request_id;
    std::vector<uint8_t> bytes;
    // A pixel is four 32-bit floats, 16 bytes, so a 1 by 1 read must return exactly 16. After a
    // failed or short read the result is still queued under its id, without pixels, so the
    // requester can stop waiting.
    if (sg_read_image_pixels(copy.image, copy.x, copy.y, copy.width, copy.height, bytes) &&
        bytes.size() == static_cast<size_t>(copy.width) * copy.height * 16) {
      result.width = copy.width;
      result.height = copy.height;
      result.pixels.resize(bytes.size() / 4);
      std::memcpy(result.pixels.data(), bytes.data(), bytes.size());
      result.ok = true;
    }
    std::lock_guard<std::mutex> lock(gpu_pick_mutex);
    completed_readbacks.push_back(std::move(result));
  }
}

void poll_sokol_gpu_pick_readbacks(std::vector<GpuPickReadback>& out) {
  std::lock_guard<std::mutex> lock(gpu_pick_mutex);
  for (GpuPickReadback& r : completed_readbacks) out.push_back(std::move(r));
  completed_readbacks.clear();
}

void shutdown_sokol_gpu_pick_backend() {
  std::lock_guard<std::mutex> lock(gpu_pick_mutex);
  pending_readbacks.clear();
  completed_readbacks.clear();
}

void draw_gpu_pick_pass(FrameRecords& frame, FramePassState& state) {
  // A pick exists outside tool mode only for a game comment's placement.
  if (!frame.pick) return;
  const FramePickRequest& request = *frame.pick;
  if (!ensure_pick_resources(request.target_width, request.target_height)) return;
  RendererState& s = renderer_state();
  GpuPickingResources& p = s.gpu_picking;
  const int tw = static_cast<int>(p.target_width), th = static_cast<int>(p.target_height);
  // A request that is not a rectangle reads a single pixel, whatever its width and height say.
  const int pick_width = request.rectangle ? request.width : 1, pick_height = request.rectangle ? request.height : 1;
  const WorldLitUniforms camera =
      world_lit_uniforms_for_camera(request.camera, {}, static_cast<float>(tw) / static_cast<float>(th), FrameShading{});

  sg_push_debug_group("Vesk Editor GPU Pick");
  sg_pass pass{};
  pass.action.colors[0] = {SG_LOADACTION_CLEAR, SG_STOREACTION_STORE, {0, 1, 0.5f, 0.5f}};
  pass.action.depth = {SG_LOADACTION_CLEAR, SG_STOREACTION_STORE, 1.0f};
  pass.attachments.colors[0] = p.attachment_views[0];
  pass.attachments.depth_stencil = p.attachment_views[1];
  sg_begin_pass(pass);
  // The viewport spans the whole target so that items project as in the full view, while the
  // scissor limits drawing to the pixels that will be read back. Both use a top-left origin.
  sg_apply_viewport(0, 0, request.target_width, request.target_height, true);
  sg_apply_scissor_rect(request.x, request.y, pick_width, pick_height, true);

  // Dynamic vertices are in world space: every range draws with the camera's axes.
  if (!state.dynamic.vertices.empty() && upload_dynamic_world_lit_vertices(state.dynamic)) {
    sg_apply_pipeline(p.pipelines[kDynamic]);
    sg_bindings b{};
    b.vertex_buffers[0] = s.dynamic_world_lit_vertex_buffer;
    sg_apply_bindings(b);
    for (const DynamicWorldLitDrawRange& r : state.dynamic.ranges) {
      if (r.count < 1 || excluded(request, r.item->entity)) continue;
      sg_apply_uniforms(0, sg_range_of(camera));
      apply_token(token_of(frame, r.item));
      sg_draw(static_cast<int>(r.first), static_cast<int>(r.count), 1);
    }
  }
  // Primitives and unskinned meshes: consecutive draws of one shape or mesh range as instanced
  // draws that carry each item's token in its instance.
  AppliedPipeline applied;
  InstancedRuns runs(instanced_draws_enabled(),
                     [&](sg_pipeline pipeline, const sg_bindings& b, const WorldLitUniforms& u, const WorldInstance* instance,
                         int base, int count, int instances) {
                       applied.use(pipeline);
                       sg_apply_bindings(b);
                       sg_apply_uniforms(0, sg_range_of(u));
                       // The item is no longer at hand when a run is drawn, so its token comes
                       // from the instance; a null instance sends 0.
                       apply_token(instance != nullptr ? instance->color[0] : 0.0f);
                       sg_draw(base, count, instances);
                     });
  auto token_instance = [&](const WorldLitUniforms& u, const RenderItem* item) {
    WorldInstance instance = world_instance_of(u);
    // The token takes the place of the colour in the first channel; the other three are cleared so
    // that no material colour remains.
    instance.color[0] = token_of(frame, item);
    instance.color[1] = instance.color[2] = instance.color[3] = 0.0f;
    return instance;
  };
  for (const RenderItem& item : frame.items) {
    if (excluded(request, item.entity) || item.geometry || item.proxy_shell || item.is_mesh) continue;
    std::optional<RetainedPrimitiveBuffer> buffer = retained_primitive_buffer(item.shape_kind);
    if (!buffer || buffer->vertex_count < 1) continue;
    sg_bindings b{};
    b.vertex_buffers[0] = buffer->buffer;
    const WorldLitUniforms u = world_lit_uniforms_for_item(camera, item);
    runs.add(p.pipelines[kDynamic], [&] { return instanced_pick_pipeline(s, InstancedGeometry::WorldLitVertices); }, b, u,
             token_instance(u, &item), 0, buffer->vertex_count);
  }
  // Retained meshes.
  int skipped = 0, unresolved = 0, skinned_draws = 0, static_draws = 0;
  for (const RetainedMeshDrawSubmission& sub : frame.retained_submissions) {
    if (excluded(request, sub.item->entity)) continue;
    sg_pipeline pipeline = p.pipelines[sub.skinned ? (sub.indexed ? kSkinnedIndexed : kSkinned)
                                                   : (sub.indexed ? kRetainedIndexed : kRetained)];
    // Catches the pipelines resources_valid does not test: a failed skinned pipeline loses the
    // skinned meshes but keeps the other picks working.
    if (pipeline.id == 0 || sg_query_pipeline_state(pipeline) != SG_RESOURCESTATE_VALID) {
      ++skipped;
      continue;
    }
    const RetainedMeshBuffer& r = sub.record;
    sg_bindings b{};
    bind_retained_mesh(b, sub);
    WorldLitUniforms u = world_lit_uniforms_for_item(camera, *sub.item);
    const float token = token_of(frame, sub.item);
    // The whole mesh is drawn in one go, not slot by slot, since all of its materials share one
    // token.
    const int count = static_cast<int>(sub.indexed ? r.index_count : r.vertex_count);
    (sub.skinned ? skinned_draws : static_draws)++;
    // A mesh without a token is still drawn, so it hides what lies behind it instead of letting
    // the pick fall through.
    if (token == 0) ++unresolved;
    if (!sub.skinned) {
      const InstancedGeometry geometry = sub.indexed ? InstancedGeometry::IndexedMeshVertices : InstancedGeometry::MeshVertices;
      runs.add(pipeline, [&] { return instanced_pick_pipeline(s, geometry); }, b, u, token_instance(u, sub.item), 0, count);
      continue;
    }
    // Runs go out first because they set their own pipeline, bindings and uniforms, which would
    // overwrite those of this draw.
    runs.flush();
    applied.use(pipeline);
    sg_apply_bindings(b);
    sg_apply_uniforms(0, sg_range_of(u));
    SkinUniforms skin = gpu_skinning_uniforms_for_item(*sub.item, r.joint_count, r.frame_count);
    sg_apply_uniforms(2, sg_range_of(skin));
    apply_token(token);
    sg_draw(0, count, 1);
  }
  // Ranges still pending must be drawn before sg_end_pass closes the pass.
  runs.flush();
  if (runtime_logs_enabled() && (unresolved > 0 || skipped > 0)) {
    std::fprintf(stderr,
                 "[gpu-pick] static-pipeline=%d skinned-pipeline=%d static-draws=%d skinned-draws=%d skipped-draws=%d "
                 "unresolved-identity-draws=%d\n",
                 static_cast<int>(sg_query_pipeline_state(p.pipelines[kRetainedIndexed])),
                 static_cast<int>(sg_query_pipeline_state(p.pipelines[kSkinnedIndexed])), static_draws, skinned_draws,
                 skipped, unresolved);
  }
  sg_end_pass();
  sg_pop_debug_group();
  // Only queued here: the pixels can be read once the commit has run. The rectangle is the same as
  // the scissor above.
  enqueue_sokol_gpu_pick_readback(p.images[0], request.request_id, request.x, request.y, pick_width, pick_height,
                                  request.target_width, request.target_height);
}

void FramePasses::gpu_pick_after_commit() { sokol_gpu_pick_after_commit(); }

void FramePasses::shutdown_gpu_pick_backend() {
  shutdown_sokol_gpu_pick_backend();
  // Lets a backend that is started again test for support afresh instead of keeping the earlier
  // refusal.
  picking_unsupported = false;
}

}  // namespace nalvo::render
