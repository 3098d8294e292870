// Render items turned into world-lit draw calls. Three sources of geometry sit side by side:
// the retained unit primitives (one buffer per shape, drawn with the item's transform), the
// retained meshes (drawn per submesh, optionally skinned on the GPU) and the frame's dynamic
// vertices, into which items without ready GPU geometry are tessellated in world space.
// Each source has a draw function that filters the items of one surface pass, orders them and
// issues the draws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "camera_view.h"
#include "primitive_shapes.h"
#include "render_item.h"
#include "retained_meshes.h"
#include "world_uniforms.h"

namespace nalvo::render {

// Surface passes: 0 opaque, 1 decal cutout, 2 decal blend, 3 transparent.
using RenderSurfacePass = uint32_t;

struct DynamicWorldLitDrawRange {
  const RenderItem* item = nullptr;
  std::optional<uint32_t> slot;
  uint32_t first = 0;
  uint32_t count = 0;
};

struct DynamicWorldLitGeometry {
  std::vector<WorldLitVertex> vertices;
  std::vector<DynamicWorldLitDrawRange> ranges;
  size_t opaque_range_count = 0;  // the ranges of items not of render mode 4 come first
  bool uploaded = false;          // the vertex buffer holds this frame's list
  void clear() {
    vertices.clear();
    ranges.clear();
    opaque_range_count = 0;
    uploaded = false;
  }
};

// Tessellates every item whose retained GPU mesh is not ready and that has a geometry, is a
// proxy shell or a mesh item: first the non-transparent ones, then those of render mode 4.
void build_dynamic_world_lit_geometry(DynamicWorldLitGeometry& geometry, const std::vector<RenderItem>& items,
                                      const std::vector<LightItem>& lights);

// Makes sure the dynamic vertex buffer holds the list (grows from 327,680 bytes by doubling);
// false when it cannot be made. Writes at most once per frame.
bool upload_dynamic_world_lit_vertices(DynamicWorldLitGeometry& geometry);

struct RetainedMeshDrawSubmission {
  const RenderItem* item = nullptr;
  RetainedMeshBuffer record;
  bool indexed = false;
  bool skinned = false;
};

// What every scene draw of the frame shares: the lights, the camera and the images bound for
// the shadow map and the ambient occlusion.
struct WorldLitDrawContext {
  const std::vector<LightItem>* lights = nullptr;
  CameraView view;
  float aspect = 1.0f;
  FrameShading shading;
  sg_view shadow_texture{};
  sg_view ambient_occlusion_texture{};
};

void draw_world_lit_vertices(DynamicWorldLitGeometry& geometry, const WorldLitDrawContext& context, RenderSurfacePass pass,
                             std::optional<int32_t> decal_layer, bool upload);
// Whether an opaque-pass item's fragments are whole (alpha 1, or cut out), so that drawing it
// before or after other such items gives the same pixels wherever their depths differ.
bool draws_opaque_in_any_order(const RenderItem& item);
// Orders items nearest first along `forward` from `origin` (stable), so the depth test drops
// hidden fragments before they are shaded.
void order_nearest_first(std::vector<const RenderItem*>& items, Vec3 origin, Vec3 forward);

void draw_retained_primitive_items(const std::vector<RenderItem>& items, const WorldLitDrawContext& context,
                                   RenderSurfacePass pass, std::optional<int32_t> decal_layer);
void draw_retained_mesh_items(const std::vector<RetainedMeshDrawSubmission>& submissions,
                              const WorldLitDrawContext& context, RenderSurfacePass pass,
                              std::optional<int32_t> decal_layer);
// The selection mask of the selected retained meshes, in the mask colour (1, 0, 0, 0).
void draw_retained_mask_items(const std::vector<RetainedMeshDrawSubmission>& submissions,
                              const std::vector<uint64_t>& selected_ids, const std::vector<std::string>& selected_paths,
                              const CameraView& view, float aspect);

// The item's entity is selected, or a selected path (neither empty nor "/World") is its path or
// a prefix of it followed by "/".
bool render_item_is_selected(const RenderItem& item, const std::vector<uint64_t>& selected_ids,
                             const std::vector<std::string>& selected_paths);

// A copy of the item drawn with one material slot's material (when that slot is resolved).
RenderItem render_item_for_material_slot(const RenderItem& item, std::optional<uint32_t> slot);

// The material and base colour a slot view draws with, without copying the item.
struct SlotMaterial {
  const RenderMaterial* material;
  const std::array<float, 4>* base_color;
};
SlotMaterial slot_material(const RenderItem& item, std::optional<uint32_t> slot);

// The world-lit shaders read one uniform block in both stages: it goes to slots 0 and 1.
void apply_world_lit_uniforms(const WorldLitUniforms& u);

// Binds a retained mesh's vertex buffer, and its index buffer, skin stream and joint matrices
// when the submission uses them, at their arena offsets.
void bind_retained_mesh(sg_bindings& bindings, const RetainedMeshDrawSubmission& submission);

// The draw entries of one retained mesh: one per submesh when indexed and split, else one.
struct MeshDrawRange {
  std::optional<uint32_t> slot;
  uint32_t first = 0;
  uint32_t count = 0;
};
std::vector<MeshDrawRange> retained_mesh_draw_ranges(const RetainedMeshDrawSubmission& submission);

}  // namespace nalvo::render
