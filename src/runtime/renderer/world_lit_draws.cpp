/*
 * Draws the lit scene one surface pass at a time, from three sources: vertices rebuilt on the CPU,
 * shared buffers for primitive shapes, and retained meshes. Each draw function filters its source
 * by pass and optional decal layer, orders what remains, then sets pipeline, bindings and uniforms
 * for each draw. Material lookup goes through slot_material, so filtering, texture binding and
 * uniforms agree on the material of a range. Dynamic vertices must be built and then uploaded
 * before they can be drawn, while retained opaque draws pass through InstancedRuns, which has to
 * be flushed at the end. A separate function draws selected meshes into a mask.
 */
#include "world_lit_draws.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "instanced_draws.h"
#include "pipeline_catalogue.h"
#include "renderer_state.h"
#include "texture_cache.h"
#include "vector_math.h"

namespace nalvo::render {
namespace {

using namespace vmath;

// Must match the shader's slot for the joint data. The frame images take view slots 0 and 1.
constexpr int kJointMatrixViewSlot = 15;
constexpr size_t kDynamicBufferInitialBytes = 327680;

const WorldLitPipelineSet& pipelines_for_pass(const RendererState& s, RenderSurfacePass pass) {
  return world_lit_pipelines_for_pass(s, pass);
}

// Retained primitives and meshes carry no material record in their vertices, so the uniforms
// fix the draw's material kind and the pipelines built for that kind alone shade it.
const WorldLitPipelineSet& pipelines_for_uniforms(RendererState& s, RenderSurfacePass pass, const WorldLitUniforms& u) {
  const float x = u.material_params[0];
  if (!std::isfinite(x)) return pipelines_for_pass(s, pass);
  // Adding 0.5 and truncating rounds to the nearest kind: 2.0 becomes 2 and 7.6 becomes 8, while
  // -1 gives -0.5 and so 0. Non-finite values leave earlier because converting them to int is
  // undefined.
  return world_lit_kind_pipelines(s, pass, static_cast<int>(std::clamp(x, -1.0f, 8.0f) + 0.5f));
}

bool scene_draws_ready(const RendererState& s) {
  // An id of 0 marks a sokol object that was not made. The fallback textures are required too,
  // since bind_frame_images uses them when a frame has no shadow or occlusion texture.
  return s.world_lit.dynamic.id != 0 && s.shadow_map.sampler.id != 0 && s.ambient_occlusion.sampler.id != 0 &&
         s.shadow_map.fallback_texture.id != 0 && s.ambient_occlusion.fallback_texture.id != 0 &&
         s.material_textures.sampler.id != 0;
}

void bind_frame_images(sg_bindings& b, const WorldLitDrawContext& context) {
  const RendererState& s = renderer_state();
  b.views[0] = context.shadow_texture.id != 0 ? context.shadow_texture : s.shadow_map.fallback_texture;
  b.samplers[0] = s.shadow_map.sampler;
  b.views[1] = context.ambient_occlusion_texture.id != 0 ? context.ambient_occlusion_texture : s.ambient_occlusion.fallback_texture;
  b.samplers[1] = s.ambient_occlusion.sampler;
}

float view_depth(const RenderItem& item, const CameraView& view) {
  // Signed distance along the viewing direction, measured to the item's position and not to its
  // nearest surface. For an eye at the origin looking along +z, an item at (3, 0, 5) has depth 5,
  // and one behind the eye has a negative depth.
  return dot(item.position - view.eye, normalize(view.target - view.eye));
}

uint32_t item_pass(const RenderItem& item, std::optional<uint32_t> slot) {
  // The pass is decided per material slot, so one mesh can have ranges in several passes.
  return surface_pass_for_render_mode(slot_material(item, slot).material->render_mode);
}

int32_t item_layer(const RenderItem& item, std::optional<uint32_t> slot) {
  return slot_material(item, slot).material->decal_layer;
}

bool layer_matches(const RenderItem& item, std::optional<uint32_t> slot, std::optional<int32_t> layer) {
  return !layer || item_layer(item, slot) == *layer;
}

// The per-range uniforms of dynamic vertices: they are already in world space, so only the
// material, texture-mapping and alpha members of the item are taken, and the colour the
// vertices carry is not multiplied by the base colour a second time.
WorldLitUniforms dynamic_range_uniforms(const WorldLitUniforms& camera, const RenderItem& item, std::optional<uint32_t> slot) {
  static const std::array<float, 4> white{1, 1, 1, 1};
  SlotMaterial sm = slot_material(item, slot);
  WorldLitUniforms u = world_lit_uniforms_for_item(camera, item, *sm.material, white, texture_average_while_loading);
  // Replaces the item's transform with the camera block's, as applying the item's own would
  // transform the vertices twice. The copy spans 28 floats and relies on seven consecutive
  // four-float members starting at model_x.
  std::memcpy(u.model_x, camera.model_x, sizeof(float) * 4 * 7);  // model axes, origin, normal axes
  return u;
}

}  // namespace

void apply_world_lit_uniforms(const WorldLitUniforms& u) {
  // The same block goes to both uniform slots. A pipeline must already be applied, because sokol
  // checks and routes uniforms by the current one.
  sg_apply_uniforms(0, sg_range_of(u));
  sg_apply_uniforms(1, sg_range_of(u));
}

SlotMaterial slot_material(const RenderItem& item, std::optional<uint32_t> slot) {
  // A missing slot, an index past the end and an unresolved slot all fall back to the item's own
  // material. The returned pointers refer into the item, so they are valid only while it lives and
  // its slots are not changed.
  if (slot && *slot < item.material_slots.size() && item.material_slots[*slot].resolved) {
    const RenderMaterial& m = item.material_slots[*slot].material;
    return {&m, &m.base_color};
  }
  return {&item.material, &item.base_color};
}

RenderItem render_item_for_material_slot(const RenderItem& item, std::optional<uint32_t> slot) {
  RenderItem copy = item;
  if (slot && *slot < item.material_slots.size() && item.material_slots[*slot].resolved) {
    const RenderMaterial& m = item.material_slots[*slot].material;
    copy.material = m;
    copy.material_asset = m.asset;
    copy.material_generation = m.content_key;
    copy.base_color = m.base_color;
  }
  // With the slots gone, any later slot lookup on the copy falls back to the material just written
  // into it.
  copy.material_slots.clear();
  return copy;
}

bool render_item_is_selected(const RenderItem& item, const std::vector<uint64_t>& ids, const std::vector<std::string>& paths) {
  if (item.entity != 0 && std::find(ids.begin(), ids.end(), item.entity) != ids.end()) return true;
  if (item.path.empty()) return false;
  for (const std::string& p : paths) {
    // The root is skipped because its prefix would select every item below it.
    if (p.empty() || p == "/World") continue;
    if (item.path == p) return true;
    // The slash check keeps the match on whole path parts: "/World/Car" selects "/World/Car/Wheel"
    // but not "/World/Carpet".
    if (item.path.size() > p.size() && item.path.compare(0, p.size(), p) == 0 && item.path[p.size()] == '/') return true;
  }
  return false;
}

bool draws_opaque_in_any_order(const RenderItem& item) {
  const RenderMaterial& m = item.material;
  // Outside alpha_mode 1, a base colour texture rules the item out even at full alpha, since its
  // texels may bring in transparency that the item's colour does not show.
  return m.alpha_mode == 1 || (item.base_color[3] >= 1.0f && m.textures[kBaseColorSlot] == 0);
}

void order_nearest_first(std::vector<const RenderItem*>& items, Vec3 origin, Vec3 forward) {
  // Only pointers are reordered, and items at equal depth keep their list order. The length of
  // forward does not matter for the order as long as it is not zero.
  std::stable_sort(items.begin(), items.end(), [&](const RenderItem* a, const RenderItem* b) {
    return dot(a->position - origin, forward) < dot(b->position - origin, forward);
  });
}

// Gathers the vertices of items that have no ready retained buffer into one array, with one range
// per item that produced any. Ranges store pointers into items, so that vector must stay alive and
// unresized until the last draw of this geometry.
void build_dynamic_world_lit_geometry(DynamicWorldLitGeometry& geometry, const std::vector<RenderItem>& items,
                                      const std::vector<LightItem>& lights) {
  geometry.clear();
  geometry.vertices.reserve(std::min<size_t>(384 * items.size(), 262144));
  ImmediateShapeState& state = immediate_shape_state();
  // draw_render_item takes no output argument. The shared immediate state tells it where to
  // append, so the pointer must be set first and cleared afterwards, or later shapes could be
  // written into this geometry.
  state.active_vertices = &geometry.vertices;
  // Two sweeps put the ranges with render mode 4 after all others, which lets opaque_range_count
  // mark the boundary with a single number.
  for (bool transparent : {false, true}) {
    for (const RenderItem& item : items) {
      if (item.retained_ready || !(item.geometry || item.proxy_shell || item.is_mesh)) continue;
      if ((item.material.render_mode == 4) != transparent) continue;
      const RenderMaterial& m = item.material;
      // The first component packs two facts: surface model 1 is stored as 1, or as 5 when the
      // render mode is 4.
      state.material = {static_cast<float>(m.surface_model) + (m.render_mode == 4 ? 4.0f : 0.0f),
                        std::clamp(m.roughness, 0.04f, 1.0f), std::clamp(m.metallic, 0.0f, 1.0f),
                        shader_vertex_color_mode(m)};
      // The range is found from how far the array grew, so an item that emits nothing leaves no
      // range.
      const uint32_t first = static_cast<uint32_t>(geometry.vertices.size());
      draw_render_item(item, lights);
      const uint32_t count = static_cast<uint32_t>(geometry.vertices.size()) - first;
      if (count > 0) geometry.ranges.push_back({&item, std::nullopt, first, count});
    }
    if (!transparent) geometry.opaque_range_count = geometry.ranges.size();
  }
  state.active_vertices = nullptr;
  state.material = {0, 0.55f, 0, 1};
}

bool upload_dynamic_world_lit_vertices(DynamicWorldLitGeometry& geometry) {
  RendererState& s = renderer_state();
  // Several passes can draw from the same geometry, but sokol allows only one update of a buffer
  // per frame, so repeated calls must stop here.
  if (geometry.uploaded) return s.dynamic_world_lit_vertex_buffer.id != 0;
  const size_t needed = geometry.vertices.size() * sizeof(WorldLitVertex);
  if (needed == 0) return false;
  if (s.dynamic_world_lit_vertex_buffer.id == 0 || s.dynamic_world_lit_vertex_capacity < needed) {
    sg_destroy_buffer(s.dynamic_world_lit_vertex_buffer);
    // Doubling keeps reallocations rare as scenes grow: 700000 bytes needed goes from 327680
    // through 655360 to 1310720. Old contents need not be kept, because the whole array is written
    // below.
    size_t capacity = kDynamicBufferInitialBytes;
    while (capacity < needed) capacity *= 2;
    sg_buffer_desc d{};
    d.size = capacity;
    d.usage.vertex_buffer = true;
    d.usage.stream_update = true;
    d.label = "nalvo-world-lit-vertices";
    s.dynamic_world_lit_vertex_buffer = sg_make_buffer(d);
    // A capacity of 0 after a failed creation makes the next call try again.
    s.dynamic_world_lit_vertex_capacity = s.dynamic_world_lit_vertex_buffer.id != 0 ? capacity : 0;
    if (s.dynamic_world_lit_vertex_buffer.id == 0) return false;
  }
  sg_update_buffer(s.dynamic_world_lit_vertex_buffer, {geometry.vertices.data(), needed});
  geometry.uploaded = true;
  return true;
}

void draw_world_lit_vertices(DynamicWorldLitGeometry& geometry, const WorldLitDrawContext& context, RenderSurfacePass pass,
                             std::optional<int32_t> decal_layer, bool upload) {
  RendererState& s = renderer_state();
  if (!scene_draws_ready(s) || geometry.vertices.empty()) return;
  if (upload && !upload_dynamic_world_lit_vertices(geometry)) return;
  // With upload false the caller must have uploaded this geometry earlier, otherwise nothing is
  // drawn.
  if (!geometry.uploaded || s.dynamic_world_lit_vertex_buffer.id == 0) return;
  const WorldLitUniforms camera = world_lit_uniforms_for_camera(context.view, *context.lights, context.aspect, context.shading);

  std::vector<size_t> order;
  for (size_t i = 0; i < geometry.ranges.size(); ++i) {
    const DynamicWorldLitDrawRange& r = geometry.ranges[i];
    if (r.count > 0 && item_pass(*r.item, r.slot) == pass && layer_matches(*r.item, r.slot, decal_layer)) order.push_back(i);
  }
  // Pass 3 draws far to near so that blending layers correctly. Other passes except 0 go by
  // ascending decal layer, so higher layers land on top. Pass 0 keeps the build order, and stable
  // sorting keeps it for ties.
  if (pass == 3) {
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return view_depth(*geometry.ranges[a].item, context.view) > view_depth(*geometry.ranges[b].item, context.view);
    });
  } else if (pass != 0) {
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return item_layer(*geometry.ranges[a].item, geometry.ranges[a].slot) <
             item_layer(*geometry.ranges[b].item, geometry.ranges[b].slot);
    });
  }
  bool applied = false;
  for (size_t i : order) {
    const DynamicWorldLitDrawRange& r = geometry.ranges[i];
    if (!applied) {
      // One pipeline serves the whole pass, since these vertices carry their own material record.
      // It is applied at the first range, so a pass without ranges leaves the current pipeline
      // alone.
      sg_apply_pipeline(pipelines_for_pass(s, pass).dynamic);
      applied = true;
    }
    sg_bindings b{};
    b.vertex_buffers[0] = s.dynamic_world_lit_vertex_buffer;
    bind_frame_images(b, context);
    bind_material_textures(b, slot_material(*r.item, r.slot).material);
    sg_apply_bindings(b);
    WorldLitUniforms u = dynamic_range_uniforms(camera, *r.item, r.slot);
    apply_world_lit_uniforms(u);
    sg_draw(static_cast<int>(r.first), static_cast<int>(r.count), 1);
  }
}

void draw_retained_primitive_items(const std::vector<RenderItem>& items, const WorldLitDrawContext& context,
                                   RenderSurfacePass pass, std::optional<int32_t> decal_layer) {
  RendererState& s = renderer_state();
  if (!scene_draws_ready(s)) return;
  std::vector<const RenderItem*> order;
  for (const RenderItem& item : items) {
    // Takes only plain primitive shapes. Meshes, proxy shells and custom geometry are drawn by the
    // other functions.
    if (item.geometry || item.proxy_shell || item.is_mesh) continue;
    if (item_pass(item, std::nullopt) != pass || !layer_matches(item, std::nullopt, decal_layer)) continue;
    order.push_back(&item);
  }
  if (order.empty()) return;
  if (pass == 3) {
    std::stable_sort(order.begin(), order.end(), [&](const RenderItem* a, const RenderItem* b) {
      return view_depth(*a, context.view) > view_depth(*b, context.view);
    });
  } else {
    std::stable_sort(order.begin(), order.end(), [&](const RenderItem* a, const RenderItem* b) {
      bool decal_a = is_decal_render_mode(a->material.render_mode), decal_b = is_decal_render_mode(b->material.render_mode);
      // Decals go after the surfaces they cover, then by ascending layer. A list of decal layer 2,
      // a plain item and decal layer 0 becomes plain, layer 0, layer 2.
      if (decal_a != decal_b) return !decal_a;
      if (decal_a) return a->material.decal_layer < b->material.decal_layer;
      return false;
    });
    // Whole opaque items are drawn nearest first: the software rasteriser then shades far less
    // of what ends up hidden. An item that blends keeps the list order for every item.
    if (pass == 0 && std::all_of(order.begin(), order.end(), [](const RenderItem* i) { return draws_opaque_in_any_order(*i); })) {
      order_nearest_first(order, context.view.eye, normalize(context.view.target - context.view.eye));
    }
  }
  const WorldLitUniforms camera = world_lit_uniforms_for_camera(context.view, *context.lights, context.aspect, context.shading);
  AppliedPipeline applied;
  // Opaque items drawn one after another that share everything but their transform and colour
  // become one instanced draw; other passes keep one draw per item.
  InstancedRuns runs(pass == 0 && instanced_draws_enabled(), bind_and_draw(applied, apply_world_lit_uniforms));
  for (const RenderItem* item : order) {
    std::optional<RetainedPrimitiveBuffer> buffer = retained_primitive_buffer(item->shape_kind);
    // Shapes without a usable buffer are skipped, and the rest of the list is still drawn.
    if (!buffer || buffer->vertex_count < 1) continue;
    WorldLitUniforms u = world_lit_uniforms_for_item(camera, *item, texture_average_while_loading);
    const sg_pipeline pipeline = pipelines_for_uniforms(s, pass, u).dynamic;
    sg_bindings b{};
    b.vertex_buffers[0] = buffer->buffer;
    bind_frame_images(b, context);
    bind_material_textures(b, &item->material);
    const float kind = u.material_params[0];
    runs.add(pipeline, [&] {
      // The instanced pipeline must be built for the same kind as the single-draw one, so the
      // rounding repeats that of pipelines_for_uniforms. A non-finite kind has no kind pipeline,
      // so an empty one is returned.
      return std::isfinite(kind) ? instanced_world_lit_kind_pipeline(s, static_cast<int>(std::clamp(kind, -1.0f, 8.0f) + 0.5f),
                                                                     InstancedGeometry::WorldLitVertices)
                                 : sg_pipeline{};
    }, b, u, world_instance_of(u), 0, buffer->vertex_count);
  }
  // The last run is still being collected when the loop ends and would not be drawn without this.
  runs.flush();
}

void bind_retained_mesh(sg_bindings& b, const RetainedMeshDrawSubmission& sub) {
  const RetainedMeshBuffer& r = sub.record;
  b.vertex_buffers[0] = r.vertex_buffer;
  // The bound offsets make the mesh's data start at element 0, so draw ranges count from the
  // mesh's own first vertex or index.
  b.vertex_buffer_offsets[0] = static_cast<int>(r.vertex_offset);
  if (sub.indexed) {
    b.index_buffer = r.index_buffer;
    b.index_buffer_offset = static_cast<int>(r.index_offset);
  }
  if (sub.skinned) {
    b.vertex_buffers[1] = r.skin_buffer;
    b.vertex_buffer_offsets[1] = static_cast<int>(r.skin_offset);
    b.views[kJointMatrixViewSlot] = r.animation_view;
  }
}

std::vector<MeshDrawRange> retained_mesh_draw_ranges(const RetainedMeshDrawSubmission& submission) {
  std::vector<MeshDrawRange> ranges;
  const MeshDrawMetadata* metadata = submission.item->draw_metadata.get();
  // Submesh ranges count indices, so a mesh without indices cannot use them and is drawn as one
  // range.
  if (submission.indexed && metadata != nullptr && !metadata->submeshes.empty()) {
    for (const MeshDrawSubmesh& sub : metadata->submeshes) ranges.push_back({sub.material_slot, sub.first_index, sub.index_count});
    return ranges;
  }
  MeshDrawRange whole;
  // A whole-mesh range uses slot 0 if the mesh has material slots. Otherwise the slot stays empty
  // and the item's own material applies.
  if (metadata != nullptr && metadata->material_slot_count > 0) whole.slot = 0;
  whole.count = submission.indexed ? submission.record.index_count : submission.record.vertex_count;
  ranges.push_back(whole);
  return ranges;
}

void draw_retained_mesh_items(const std::vector<RetainedMeshDrawSubmission>& submissions,
                              const WorldLitDrawContext& context, RenderSurfacePass pass,
                              std::optional<int32_t> decal_layer) {
  RendererState& s = renderer_state();
  if (!scene_draws_ready(s) || submissions.empty()) return;
  struct Entry {
    const RetainedMeshDrawSubmission* submission;
    MeshDrawRange range;
  };
  std::vector<Entry> entries;
  for (const RetainedMeshDrawSubmission& sub : submissions) {
    for (const MeshDrawRange& range : retained_mesh_draw_ranges(sub)) {
      if (range.count < 1 || item_pass(*sub.item, range.slot) != pass || !layer_matches(*sub.item, range.slot, decal_layer)) {
        continue;
      }
      // The range is copied because the vector it comes from lasts only for the inner loop, while
      // the submission is kept by pointer.
      entries.push_back({&sub, range});
    }
  }
  if (entries.empty()) return;
  if (pass == 3) {
    // Depth is taken per item, so all ranges of one mesh tie and stay in submesh order.
    std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
      return view_depth(*a.submission->item, context.view) > view_depth(*b.submission->item, context.view);
    });
  } else if (pass != 0) {
    std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
      return item_layer(*a.submission->item, a.range.slot) < item_layer(*b.submission->item, b.range.slot);
    });
  }
  const WorldLitUniforms camera = world_lit_uniforms_for_camera(context.view, *context.lights, context.aspect, context.shading);
  AppliedPipeline applied;
  // In the opaque pass, consecutive unskinned draws of the same mesh range and material become
  // one instanced draw; skinned draws and other passes keep one draw per entry.
  InstancedRuns runs(pass == 0 && instanced_draws_enabled(), bind_and_draw(applied, apply_world_lit_uniforms));
  for (const Entry& e : entries) {
    const RetainedMeshDrawSubmission& sub = *e.submission;
    const RetainedMeshBuffer& r = sub.record;
    SlotMaterial sm = slot_material(*sub.item, e.range.slot);
    WorldLitUniforms u = world_lit_uniforms_for_item(camera, *sub.item, *sm.material, *sm.base_color, texture_average_while_loading);
    const WorldLitPipelineSet& set = pipelines_for_uniforms(s, pass, u);
    sg_pipeline pipeline = sub.skinned ? (sub.indexed ? set.skinned_indexed : set.skinned)
                                       : (sub.indexed ? set.indexed : set.retained);
    // A variant whose pipeline does not exist is skipped, as sokol could not draw with it.
    if (pipeline.id == 0) continue;
    sg_bindings b{};
    bind_retained_mesh(b, sub);
    bind_frame_images(b, context);
    bind_material_textures(b, sm.material);
    if (!sub.skinned) {
      const float kind = u.material_params[0];
      const InstancedGeometry geometry = sub.indexed ? InstancedGeometry::IndexedMeshVertices : InstancedGeometry::MeshVertices;
      runs.add(pipeline, [&] {
        return std::isfinite(kind)
                   ? instanced_world_lit_kind_pipeline(s, static_cast<int>(std::clamp(kind, -1.0f, 8.0f) + 0.5f), geometry)
                   : sg_pipeline{};
      }, b, u, world_instance_of(u), static_cast<int>(e.range.first), static_cast<int>(e.range.count));
      continue;
    }
    // Draws collected so far must go out before this skinned one, or the sorted order would be
    // lost. The pipeline is chosen after the flush because the flush may apply a different one.
    runs.flush();
    applied.use(pipeline);
    sg_apply_bindings(b);
    SkinUniforms skin = gpu_skinning_uniforms_for_item(*sub.item, r.joint_count, r.frame_count);
    sg_apply_uniforms(2, sg_range_of(skin));
    apply_world_lit_uniforms(u);
    sg_draw(static_cast<int>(e.range.first), static_cast<int>(e.range.count), 1);
  }
  runs.flush();
}

void draw_retained_mask_items(const std::vector<RetainedMeshDrawSubmission>& submissions,
                              const std::vector<uint64_t>& selected_ids, const std::vector<std::string>& selected_paths,
                              const CameraView& view, float aspect) {
  RendererState& s = renderer_state();
  // The mask needs only the camera transform, so the light list is empty and the shading is the
  // default.
  const WorldLitUniforms camera = world_lit_uniforms_for_camera(view, {}, aspect, FrameShading{});
  const float mask_colour[4] = {1, 0, 0, 0};
  int applied = -1;
  for (const RetainedMeshDrawSubmission& sub : submissions) {
    if (!render_item_is_selected(*sub.item, selected_ids, selected_paths)) continue;
    const RetainedMeshBuffer& r = sub.record;
    // Numbers the four pipeline variants from 0 to 3: indexed adds 1, skinned adds 2. The pipeline
    // is switched only when this number changes, and the starting value of -1 matches none, so the
    // first draw always applies one.
    int combination = (sub.indexed ? 1 : 0) | (sub.skinned ? 2 : 0);
    sg_pipeline pipeline = sub.skinned ? (sub.indexed ? s.retained_mask_skinned_indexed_pipeline : s.retained_mask_skinned_pipeline)
                                       : (sub.indexed ? s.retained_mask_indexed_pipeline : s.retained_mask_pipeline);
    if (pipeline.id == 0) continue;
    if (combination != applied) {
      sg_apply_pipeline(pipeline);
      applied = combination;
    }
    sg_bindings b{};
    bind_retained_mesh(b, sub);
    sg_apply_bindings(b);
    WorldLitUniforms u = world_lit_uniforms_for_item(camera, *sub.item);
    sg_apply_uniforms(0, sg_range_of(u));
    // Slot 1 takes the constant mask colour here, where lit draws repeat the world uniforms, so
    // apply_world_lit_uniforms cannot be used.
    sg_apply_uniforms(1, {mask_colour, sizeof(mask_colour)});
    if (sub.skinned) {
      SkinUniforms skin = gpu_skinning_uniforms_for_item(*sub.item, r.joint_count, r.frame_count);
      sg_apply_uniforms(2, sg_range_of(skin));
    }
    // The whole mesh is drawn at once, since its material slots make no difference to the mask.
    sg_draw(0, static_cast<int>(sub.indexed ? r.index_count : r.vertex_count), 1);
  }
}

}  // namespace nalvo::render
