#include "probe_scene.h"

namespace probe {
namespace {

const char* const kVertex = R"(#version 450 core
layout(location = 0) in vec3 position;
layout(location = 1) in vec4 color0;
layout(location = 0) out vec4 color;
void main() {
  gl_Position = vec4(position, 1.0);
  color = color0;
}
)";

const char* const kFragment = R"(#version 450 core
layout(location = 0) in vec4 color;
layout(location = 0) out vec4 frag_color;
layout(location = 1) out vec4 frag_depth;
void main() {
  frag_color = color;
  frag_depth = vec4(gl_FragCoord.z);
}
)";

struct Vertex {
  float x, y, z;
  float r, g, b, a;
};

// Normalized device coordinates, y up. Pixel = ((x + 1) / 2 * W, (1 - y) / 2 * H).
const Vertex kVertices[] = {
    // Red, counter-clockwise (front): pixels (16,48) (48,48) (16,16), depth 0.5.
    {-0.5f, -0.5f, 0.5f, 1, 0, 0, 1}, {0.5f, -0.5f, 0.5f, 1, 0, 0, 1}, {-0.5f, 0.5f, 0.5f, 1, 0, 0, 1},
    // Green, clockwise (back face): would cover the top-right corner.
    {0.5f, 1.0f, 0.25f, 0, 1, 0, 1}, {1.0f, 1.0f, 0.25f, 0, 1, 0, 1}, {1.0f, 0.5f, 0.25f, 0, 1, 0, 1},
    // Blue, front-facing but behind the red one (depth 0.75): hidden where they overlap.
    {-0.75f, -0.75f, 0.75f, 0, 0, 1, 1}, {0.0f, -0.75f, 0.75f, 0, 0, 1, 1}, {-0.75f, 0.0f, 0.75f, 0, 0, 1, 1},
    // White, in front of the near plane (depth -0.25): clipped away with a 0..1 depth range.
    {0.25f, -1.0f, -0.25f, 1, 1, 1, 1}, {1.0f, -1.0f, -0.25f, 1, 1, 1, 1}, {1.0f, -0.25f, -0.25f, 1, 1, 1, 1},
    // Magenta full-screen rectangle for the scissor test (two triangles, no depth test).
    {-1, -1, 0, 1, 0, 1, 1}, {1, -1, 0, 1, 0, 1, 1}, {1, 1, 0, 1, 0, 1, 1},
    {-1, -1, 0, 1, 0, 1, 1}, {1, 1, 0, 1, 0, 1, 1}, {-1, 1, 0, 1, 0, 1, 1},
};

}  // namespace

SceneObjects make_scene_objects(sg_pixel_format color_format, bool second_target) {
  SceneObjects o;
  sg_shader_desc sd{};
  sd.vertex_func = {kVertex, "vs_main"};
  sd.fragment_func = {kFragment, "fs_main"};
  sd.attrs[0] = {SG_SHADERATTRBASETYPE_FLOAT, "position", "POSITION", 0};
  sd.attrs[1] = {SG_SHADERATTRBASETYPE_FLOAT, "color0", "COLOR", 0};
  sd.label = "probe-shader";
  o.shader = sg_make_shader(sd);
  sg_buffer_desc bd{};
  bd.data = sg_range_of(kVertices);
  bd.label = "probe-vertices";
  o.vertices = sg_make_buffer(bd);
  sg_pipeline_desc pd{};
  pd.shader = o.shader;
  pd.layout.attrs[0].format = SG_VERTEXFORMAT_FLOAT3;
  pd.layout.attrs[1].format = SG_VERTEXFORMAT_FLOAT4;
  pd.depth.compare = SG_COMPAREFUNC_LESS_EQUAL;
  pd.depth.write_enabled = true;
  pd.cull_mode = SG_CULLMODE_BACK;
  pd.face_winding = SG_FACEWINDING_CCW;
  pd.color_count = second_target ? 2 : 1;
  pd.colors[0].pixel_format = color_format;
  pd.colors[1].pixel_format = SG_PIXELFORMAT_RGBA32F;
  pd.label = "probe-triangles-pipeline";
  o.triangles = sg_make_pipeline(pd);
  pd.depth.compare = SG_COMPAREFUNC_ALWAYS;
  pd.depth.write_enabled = false;
  pd.cull_mode = SG_CULLMODE_NONE;
  pd.label = "probe-overlay-pipeline";
  o.overlay = sg_make_pipeline(pd);
  return o;
}

void destroy_scene_objects(SceneObjects& o) {
  sg_destroy_pipeline(o.overlay);
  sg_destroy_pipeline(o.triangles);
  sg_destroy_buffer(o.vertices);
  sg_destroy_shader(o.shader);
  o = SceneObjects{};
}

void draw_scene(const SceneObjects& o) {
  sg_bindings b{};
  b.vertex_buffers[0] = o.vertices;
  sg_apply_pipeline(o.triangles);
  sg_apply_bindings(b);
  sg_draw(0, 12, 1);
  // The magenta rectangle only inside a 16x8 scissor at the top-left corner.
  sg_apply_scissor_rect(0, 0, 16, 8, true);
  sg_apply_pipeline(o.overlay);
  sg_apply_bindings(b);
  sg_draw(12, 6, 1);
  sg_apply_scissor_rect(0, 0, kWidth, kHeight, true);
}

}  // namespace probe
