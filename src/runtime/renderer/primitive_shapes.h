// The primitive shapes (box, sphere, cylinder, cone) and the proxy shells of meshes still
// loading. One set of shape routines emits vertices either to the immediate drawer, lit on the
// CPU (the fallback without the world-lit pipeline, the masks and overlays), or into the
// frame's dynamic world-lit vertex list; the unit shapes are also built once as retained
// vertex buffers for the world-lit draws.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/gfx.h"
#include "render_item.h"

namespace nalvo::render {

// The 80-byte vertex of the world-lit shaders.
struct WorldLitVertex {
  float position[3];
  float normal[3];
  float color[4];
  float material[4];  // surface model (+4 transparent), roughness, metallic, vertex-colour mode
  float texcoord[2];
  float tangent[4];
};
static_assert(sizeof(WorldLitVertex) == 80, "the world-lit vertex is 80 bytes");

// Appends a vertex with colour white and the default material; the tangent is the given one or
// one perpendicular to the normal, made orthogonal to it; w is the sign.
void append_world_lit_vertex(std::vector<WorldLitVertex>& vertices, Vec3 position, Vec3 normal, Vec2 texcoord,
                             std::optional<Vec3> tangent, float tangent_sign);

// Process-wide state of the shape routines.
struct ImmediateShapeState {
  std::vector<WorldLitVertex>* active_vertices = nullptr;  // set: shapes go into this list
  int primitive = 0;                                       // 0 triangles, 2 quads
  WorldLitVertex quad[4]{};
  int quad_count = 0;
  Vec3 normal{};
  std::array<float, 4> color{1, 1, 1, 1};
  std::array<float, 4> material{0, 0.55f, 0, 1};
  bool rendering_selection_mask = false;
  float selection_mask_value = 1.0f;
  std::array<float, 3> current_ambient_color{0.16f, 0.16f, 0.16f};
};
ImmediateShapeState& immediate_shape_state();

// Draws one item's shape (box, sphere, cylinder, cone) or its proxy shell; nothing for an item
// whose retained mesh draws it.
void draw_render_item(const RenderItem& item, const std::vector<LightItem>& lights);
void draw_asset_proxy_shell(const RenderItem& item, const std::vector<LightItem>& lights);

// The colour the CPU lighting gives a vertex (no lights: base × shade).
std::array<float, 4> cpu_lit_color(const std::array<float, 4>& base, Vec3 world_position, Vec3 world_normal,
                                   const std::vector<LightItem>& lights, float shade);

// The unit shape of a retained primitive (0 sphere, 1 cylinder, 2 cone, 3 box) as world-lit
// vertices, counter-clockwise from outside.
std::vector<WorldLitVertex> build_unit_primitive(int index);
int retained_primitive_index(uint32_t shape_kind);

struct RetainedPrimitiveBuffer {
  sg_buffer buffer{};
  int vertex_count = 0;
};
// The kind's retained buffer, made on first use; nothing when it cannot be made.
std::optional<RetainedPrimitiveBuffer> retained_primitive_buffer(uint32_t shape_kind);
void release_retained_primitive_buffers();

}  // namespace nalvo::render
