// Immediate-mode drawing behind gl_immediate.h.
#include "platform/gl_immediate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "gfx_internal.h"
#include "packed_color.h"
#include "textured_shader.h"

using platform_gfx::pack_rgba8;
using platform_gfx::pack_rgba8_bytes;

namespace {

using Mat4 = std::array<float, 16>;  // column-major

constexpr Mat4 kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
// Counts the base entry too, so a matrix stack accepts 31 pushes before it reports overflow.
constexpr int kStackDepth = 32;
constexpr int kPipelineStackDepth = 32;

// Returns a * b, so b acts on a vector first. The element at column c and row `row` sits at c * 4
// + row; r[12], for example, is row 0 of a times column 3 of b, which is the x translation.
Mat4 mul(const Mat4& a, const Mat4& b) {
  Mat4 r{};
  for (int c = 0; c < 4; ++c)
    for (int row = 0; row < 4; ++row) {
      float s = 0;
      for (int k = 0; k < 4; ++k) s += a[k * 4 + row] * b[c * 4 + k];
      r[c * 4 + row] = s;
    }
  return r;
}

// The texture coordinate is extended with w = 1 so that translations in the texture matrix take
// effect. The locations 0 to 3 must agree with the attribute slots set in make_gpu_pipeline(), and
// the uniform block with struct Uniforms.
const char* const kVertexSource = R"(#version 450 core
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 texcoord0;
layout(location = 2) in vec4 color0;
layout(location = 3) in float psize;
layout(std140, binding = 0) uniform sgl_uniforms {
  mat4 mvp;
  mat4 tm;
};
layout(location = 0) out vec4 uv;
layout(location = 1) out vec4 color;
void main() {
  gl_Position = mvp * vec4(position, 1.0);
  gl_PointSize = psize;
  uv = tm * vec4(texcoord0, 0.0, 1.0);
  color = color0;
}
)";

// The texture is sampled for every fragment, even for untextured drawing. With the 1x1 white
// texture bound the product is just the vertex colour, so one shader serves both cases.
const char* const kFragmentSource = R"(#version 450 core
layout(binding = 0) uniform sampler2D tex;
layout(location = 0) in vec4 uv;
layout(location = 1) in vec4 color;
layout(location = 0) out vec4 frag_color;
void main() {
  frag_color = texture(tex, uv.xy) * color;
}
)";

// Goes to the GPU byte for byte: pos at offset 0, uv at 12, rgba at 20 and psize at 24, with a
// stride of 28. A change here also needs a change to the attributes in make_gpu_pipeline() and to
// the shader inputs.
struct Vertex {
  float pos[3];
  float uv[2];
  uint32_t rgba;
  float psize;
};

// Mirrors the std140 block in the vertex shader. Two column-major 4x4 float matrices take 128
// bytes and need no padding, so the struct can be uploaded as it is.
struct Uniforms {
  Mat4 mvp;
  Mat4 tm;
};

enum class Primitive { Points, Lines, LineStrip, Triangles, TriangleStrip, Quads };
enum class CommandKind { Draw, Viewport, Scissor };

// One recorded step, replayed in order by sgl_context_draw(). Draw uses the handles, base, count
// and uniform_index; Viewport and Scissor use only rect (x, y, width, height) and top_left.
struct Command {
  CommandKind kind;
  sg_pipeline pipeline{};
  sg_view view{};
  sg_sampler sampler{};
  // Counted in vertices from the start of the context's own vertex list, not from the start of the
  // GPU buffer.
  int base = 0;
  int count = 0;
  int uniform_index = 0;
  int rect[4] = {};
  bool top_left = true;
};

// One sgl pipeline is three GPU pipelines, one per primitive the recorded vertices can become.
struct PipelineRecord {
  // Id of the owning context; sgl_destroy_context() uses it to find the pipelines it must destroy.
  uint32_t context = 0;
  sg_pipeline points{}, lines{}, triangles{};
};

// Everything one context records between two draws, together with the state that the next vertex
// or sgl_end() will pick up. Drawing empties the three lists but leaves the recording state alone.
struct ContextRecord {
  sgl_context_desc desc{};
  std::vector<Vertex> vertices;
  std::vector<Command> commands;
  // One entry per Draw command, so each draw keeps the matrices that were on top when its
  // sgl_end() ran.
  std::vector<Uniforms> uniforms;
  sg_buffer vertex_buffer{};
  sgl_pipeline default_pipeline{};
  // First error since the last draw; set_error() does not overwrite it.
  sgl_error_t error = SGL_NO_ERROR;
  // Recording state.
  bool in_begin = false;
  Primitive primitive = Primitive::Triangles;
  // Index in vertices where the open primitive starts; sgl_end() takes everything from here to the
  // end as its input.
  size_t begin_vertex = 0;
  float uv[2] = {0, 0};
  uint32_t rgba = 0xFFFFFFFF;
  float point_size = 1.0f;
  bool texturing = false;
  sg_view view{};
  sg_sampler sampler{};
  int matrix_mode = 0;  // 0 modelview, 1 projection, 2 texture
  // Indexed by matrix_mode. reset_state() gives each stack one identity and popping stops at one
  // entry, so back() is valid for a context that sgl_make_context() has returned.
  std::vector<Mat4> stacks[3];
  std::vector<sgl_pipeline> pipeline_stack;
};

struct GlState {
  bool valid = false;
  sgl_desc desc{};
  platform_gfx::Pool<ContextRecord> contexts;
  platform_gfx::Pool<PipelineRecord> pipelines;
  sgl_context current{};
  sgl_context default_context{};
  sg_shader shader{};
  sg_image white_image{};
  sg_view white_view{};
  sg_sampler nearest_sampler{};
};

GlState& gl() {
  static GlState s;
  return s;
}

// Returns null before setup, after shutdown, or when the current handle has no record. The
// recording functions then do nothing, so callers need no check of their own.
ContextRecord* current_context() { return gl().valid ? gl().contexts.lookup(gl().current.id) : nullptr; }

// Keeps the earliest error, since later ones are often its consequences. A null context is
// accepted and ignored.
void set_error(ContextRecord* ctx, sgl_error_t error) {
  if (ctx && ctx->error == SGL_NO_ERROR) ctx->error = error;
}

Mat4& top(ContextRecord* ctx) { return ctx->stacks[ctx->matrix_mode].back(); }

// Restores the recording state only: recorded vertices, commands and the stored error stay. The
// default pipeline must already exist, because it becomes the bottom entry of the pipeline stack.
void reset_state(ContextRecord& ctx) {
  for (auto& s : ctx.stacks) s.assign(1, kIdentity);
  ctx.matrix_mode = 0;
  ctx.uv[0] = ctx.uv[1] = 0;
  ctx.rgba = 0xFFFFFFFF;
  ctx.point_size = 1.0f;
  ctx.texturing = false;
  ctx.view = {};
  ctx.sampler = {};
  ctx.pipeline_stack.assign(1, ctx.default_pipeline);
}

// Builds one GPU pipeline from the caller's description. Shader, vertex layout, primitive and
// index type are always replaced, because they have to fit struct Vertex and the lists made by
// sgl_end(). Formats, sample count, winding and label are filled in only where the caller left the
// default; the other fields pass through.
sg_pipeline make_gpu_pipeline(const sg_pipeline_desc& base, const sgl_context_desc& cd, sg_primitive_type primitive) {
  sg_pipeline_desc d = base;
  d.shader = gl().shader;
  std::memset(&d.layout, 0, sizeof(d.layout));
  d.layout.buffers[0].stride = sizeof(Vertex);
  d.layout.attrs[0] = {0, offsetof(Vertex, pos), SG_VERTEXFORMAT_FLOAT3};
  d.layout.attrs[1] = {0, offsetof(Vertex, uv), SG_VERTEXFORMAT_FLOAT2};
  // The four bytes reach the shader as floats from 0 to 1, so a byte of 255 becomes 1.0.
  d.layout.attrs[2] = {0, offsetof(Vertex, rgba), SG_VERTEXFORMAT_UBYTE4N};
  d.layout.attrs[3] = {0, offsetof(Vertex, psize), SG_VERTEXFORMAT_FLOAT};
  d.primitive_type = primitive;
  d.index_type = SG_INDEXTYPE_NONE;
  if (d.colors[0].pixel_format == _SG_PIXELFORMAT_DEFAULT) d.colors[0].pixel_format = cd.color_format;
  if (d.depth.pixel_format == _SG_PIXELFORMAT_DEFAULT) d.depth.pixel_format = cd.depth_format;
  if (d.sample_count == 0) d.sample_count = cd.sample_count;
  if (d.face_winding == _SG_FACEWINDING_DEFAULT) d.face_winding = gl().desc.face_winding;
  if (d.label == nullptr) d.label = "sgl-pipeline";
  return sg_make_pipeline(d);
}

// Returns id 0 when setup has not run, the context is unknown, the pool is full or a GPU pipeline
// cannot be made. The context's formats must be resolved beforehand, as they fill the gaps in
// desc.
sgl_pipeline make_pipeline_in(uint32_t context_id, const sg_pipeline_desc& desc) {
  GlState& s = gl();
  ContextRecord* ctx = s.contexts.lookup(context_id);
  if (!s.valid || ctx == nullptr) return {0};
  uint32_t id = s.pipelines.allocate();
  if (id == 0) return {0};
  PipelineRecord* p = s.pipelines.lookup(id);
  p->context = context_id;
  p->points = make_gpu_pipeline(desc, ctx->desc, SG_PRIMITIVETYPE_POINTS);
  p->lines = make_gpu_pipeline(desc, ctx->desc, SG_PRIMITIVETYPE_LINES);
  p->triangles = make_gpu_pipeline(desc, ctx->desc, SG_PRIMITIVETYPE_TRIANGLES);
  // A record survives only with all three pipelines, so sgl_end() can pick one without checking
  // it.
  if (p->points.id == 0 || p->lines.id == 0 || p->triangles.id == 0) {
    sg_destroy_pipeline(p->points);
    sg_destroy_pipeline(p->lines);
    sg_destroy_pipeline(p->triangles);
    s.pipelines.release(id);
    return {0};
  }
  return {id};
}

void destroy_pipeline_record(uint32_t id) {
  PipelineRecord* p = gl().pipelines.lookup(id);
  if (p == nullptr) return;
  sg_destroy_pipeline(p->points);
  sg_destroy_pipeline(p->lines);
  sg_destroy_pipeline(p->triangles);
  gl().pipelines.release(id);
}

// Appends to the current context and stamps the vertex with the point size in force now, so the
// size may change between the points of one group.
void push_vertex(float x, float y, float z, float u, float v, uint32_t rgba) {
  ContextRecord* ctx = current_context();
  if (ctx == nullptr) return;
  // Counts the vertices as recorded, before strips and quads are expanded; sgl_end() checks the
  // expanded count again. A vertex over the limit is dropped.
  if (static_cast<int>(ctx->vertices.size()) >= ctx->desc.max_vertices) {
    set_error(ctx, SGL_ERROR_VERTICES_FULL);
    return;
  }
  ctx->vertices.push_back(Vertex{{x, y, z}, {u, v}, rgba, ctx->point_size});
}

void begin(Primitive primitive) {
  ContextRecord* ctx = current_context();
  if (ctx == nullptr) return;
  ctx->in_begin = true;
  ctx->primitive = primitive;
  ctx->begin_vertex = ctx->vertices.size();
}

}  // namespace

// Creates the shared shader, white texture and sampler, then a default context that becomes
// current. A second call shuts the first setup down, which destroys its contexts and pipelines.
void sgl_setup(const sgl_desc& desc) {
  GlState& s = gl();
  if (s.valid) sgl_shutdown();
  s.desc = desc;
  if (s.desc.face_winding == _SG_FACEWINDING_DEFAULT) s.desc.face_winding = SG_FACEWINDING_CCW;
  s.contexts.reset(desc.context_pool_size > 0 ? desc.context_pool_size : 4);
  s.pipelines.reset(desc.pipeline_pool_size > 0 ? desc.pipeline_pool_size : 64);
  sg_shader_desc shd = platform_gfx::textured_vertex_color_shader(kVertexSource, kFragmentSource, "tex", "sgl-shader");
  // Slot 3 carries the point size and matches location 3 in the vertex shader.
  shd.attrs[3] = {SG_SHADERATTRBASETYPE_FLOAT, "psize", "TEXCOORD", 3};
  shd.uniform_blocks[0] = {SG_SHADERSTAGE_VERTEX, sizeof(Uniforms), 0, SG_UNIFORMLAYOUT_STD140};
  s.shader = sg_make_shader(shd);
  const uint32_t white = 0xFFFFFFFF;
  sg_image_desc img{};
  img.width = img.height = 1;
  img.pixel_format = SG_PIXELFORMAT_RGBA8;
  img.data.mip_levels[0] = sg_range_of(white);
  img.label = "sgl-white-texture";
  s.white_image = sg_make_image(img);
  sg_view_desc vd{};
  vd.texture.image = s.white_image;
  vd.label = "sgl-white-texture-view";
  s.white_view = sg_make_view(vd);
  sg_sampler_desc sd{};
  sd.label = "sgl-nearest-sampler";
  s.nearest_sampler = sg_make_sampler(sd);
  // Must be set before sgl_make_context() below, which returns id 0 while the state is not valid.
  // The shader must exist by then too, since the default pipeline is built from it.
  s.valid = true;
  sgl_context_desc cd{};
  cd.max_vertices = desc.max_vertices;
  cd.max_commands = desc.max_commands;
  cd.color_format = desc.color_format;
  cd.depth_format = desc.depth_format;
  cd.sample_count = desc.sample_count;
  s.default_context = sgl_make_context(cd);
  s.current = s.default_context;
}

void sgl_shutdown() {
  GlState& s = gl();
  if (!s.valid) return;
  // Ids are gathered first and destroyed afterwards, so that no record is released while the pool
  // is being walked.
  std::vector<uint32_t> ids;
  s.pipelines.for_each([&](uint32_t id, PipelineRecord&) { ids.push_back(id); });
  for (uint32_t id : ids) destroy_pipeline_record(id);
  ids.clear();
  s.contexts.for_each([&](uint32_t id, ContextRecord&) { ids.push_back(id); });
  for (uint32_t id : ids) sgl_destroy_context({id});
  sg_destroy_sampler(s.nearest_sampler);
  sg_destroy_view(s.white_view);
  sg_destroy_image(s.white_image);
  sg_destroy_shader(s.shader);
  // Clears valid and both context handles, so later recording calls find no context and return.
  s = GlState{};
}

float sgl_rad(float degrees) { return degrees * 0.017453292519943295f; }
float sgl_deg(float radians) { return radians * 57.29577951308232f; }

sgl_error_t sgl_error() {
  ContextRecord* ctx = current_context();
  return ctx ? ctx->error : SGL_ERROR_NO_CONTEXT;
}

sgl_error_t sgl_context_error(sgl_context context) {
  ContextRecord* ctx = gl().valid ? gl().contexts.lookup(context.id) : nullptr;
  return ctx ? ctx->error : SGL_ERROR_NO_CONTEXT;
}

// Creates the vertex buffer and default pipeline and returns id 0 on failure. The new context does
// not become current; that takes sgl_set_context().
sgl_context sgl_make_context(const sgl_context_desc& desc) {
  GlState& s = gl();
  if (!s.valid) return {0};
  uint32_t id = s.contexts.allocate();
  if (id == 0) return {0};
  ContextRecord* ctx = s.contexts.lookup(id);
  ctx->desc = desc;
  // With this default the buffer takes 65536 * 28 = 1835008 bytes.
  if (ctx->desc.max_vertices <= 0) ctx->desc.max_vertices = 65536;
  if (ctx->desc.max_commands <= 0) ctx->desc.max_commands = 16384;
  sg_environment env = sg_query_environment();
  // What is still default falls back to the environment's values. This has to happen before the
  // pipeline is made, because make_gpu_pipeline() copies these formats.
  if (ctx->desc.color_format == _SG_PIXELFORMAT_DEFAULT) ctx->desc.color_format = env.defaults.color_format;
  if (ctx->desc.depth_format == _SG_PIXELFORMAT_DEFAULT) ctx->desc.depth_format = env.defaults.depth_format;
  if (ctx->desc.sample_count <= 0) ctx->desc.sample_count = env.defaults.sample_count;
  sg_buffer_desc bd{};
  bd.size = sizeof(Vertex) * static_cast<size_t>(ctx->desc.max_vertices);
  bd.usage.stream_update = true;
  bd.label = "sgl-vertex-buffer";
  ctx->vertex_buffer = sg_make_buffer(bd);
  sg_pipeline_desc pd{};
  ctx->default_pipeline = make_pipeline_in(id, pd);
  ctx = s.contexts.lookup(id);
  if (ctx->vertex_buffer.id == 0 || ctx->default_pipeline.id == 0) {
    // Destroying the context also frees a default pipeline that did succeed, since that is found
    // by its context id.
    sgl_destroy_context({id});
    return {0};
  }
  reset_state(*ctx);
  return {id};
}

// Also destroys the pipelines made for this context, including its default one. An unknown handle
// is ignored.
void sgl_destroy_context(sgl_context context) {
  GlState& s = gl();
  ContextRecord* ctx = s.valid ? s.contexts.lookup(context.id) : nullptr;
  if (ctx == nullptr) return;
  std::vector<uint32_t> owned;
  s.pipelines.for_each([&](uint32_t id, PipelineRecord& p) {
    if (p.context == context.id) owned.push_back(id);
  });
  for (uint32_t id : owned) destroy_pipeline_record(id);
  sg_destroy_buffer(ctx->vertex_buffer);
  s.contexts.release(context.id);
  // Without a current context, recording calls do nothing until sgl_set_context() selects another.
  if (s.current.id == context.id) s.current = {0};
}

void sgl_set_context(sgl_context context) { gl().current = context; }
sgl_context sgl_get_context() { return gl().current; }
sgl_context sgl_default_context() { return gl().default_context; }

// The pipeline takes its default formats from the current context and is destroyed along with it.
sgl_pipeline sgl_make_pipeline(const sg_pipeline_desc& desc) { return make_pipeline_in(gl().current.id, desc); }

sgl_pipeline sgl_context_make_pipeline(sgl_context context, const sg_pipeline_desc& desc) {
  return make_pipeline_in(context.id, desc);
}

void sgl_destroy_pipeline(sgl_pipeline pipeline) {
  if (gl().valid) destroy_pipeline_record(pipeline.id);
}

void sgl_defaults() {
  ContextRecord* ctx = current_context();
  if (ctx) reset_state(*ctx);
}

// Recorded rather than applied at once, so that it affects only the draws recorded after it.
void sgl_viewport(int x, int y, int w, int h, bool origin_top_left) {
  ContextRecord* ctx = current_context();
  if (ctx == nullptr) return;
  Command c{CommandKind::Viewport};
  c.rect[0] = x; c.rect[1] = y; c.rect[2] = w; c.rect[3] = h;
  c.top_left = origin_top_left;
  ctx->commands.push_back(c);
}

void sgl_viewportf(float x, float y, float w, float h, bool origin_top_left) {
  // The casts cut off the fraction: 10.9 becomes 10, and -0.5 becomes 0.
  sgl_viewport(static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h), origin_top_left);
}

void sgl_scissor_rect(int x, int y, int w, int h, bool origin_top_left) {
  ContextRecord* ctx = current_context();
  if (ctx == nullptr) return;
  Command c{CommandKind::Scissor};
  c.rect[0] = x; c.rect[1] = y; c.rect[2] = w; c.rect[3] = h;
  c.top_left = origin_top_left;
  ctx->commands.push_back(c);
}

void sgl_enable_texture() { if (auto* ctx = current_context()) ctx->texturing = true; }
void sgl_disable_texture() { if (auto* ctx = current_context()) ctx->texturing = false; }
// The handles are stored even while texturing is off; sgl_end() uses them only if it is on at that
// moment.
void sgl_texture(sg_view view, sg_sampler sampler) {
  if (auto* ctx = current_context()) {
    ctx->view = view;
    ctx->sampler = sampler;
  }
}

void sgl_load_default_pipeline() {
  if (auto* ctx = current_context()) ctx->pipeline_stack.back() = ctx->default_pipeline;
}

void sgl_load_pipeline(sgl_pipeline pipeline) {
  // Replaces only the top of the stack. The handle is not checked here; if it has no record,
  // sgl_end() uses the default pipeline instead.
  if (auto* ctx = current_context()) ctx->pipeline_stack.back() = pipeline;
}

void sgl_push_pipeline() {
  ContextRecord* ctx = current_context();
  if (ctx == nullptr) return;
  if (ctx->pipeline_stack.size() >= kPipelineStackDepth) {
    set_error(ctx, SGL_ERROR_STACK_OVERFLOW);
    return;
  }
  // Duplicates the top, so the pipeline in use stays the same until another is loaded.
  ctx->pipeline_stack.push_back(ctx->pipeline_stack.back());
}

void sgl_pop_pipeline() {
  ContextRecord* ctx = current_context();
  if (ctx == nullptr) return;
  // The last entry stays, because loading a pipeline and sgl_end() both read back().
  if (ctx->pipeline_stack.size() <= 1) {
    set_error(ctx, SGL_ERROR_STACK_UNDERFLOW);
    return;
  }
  ctx->pipeline_stack.pop_back();
}

void sgl_matrix_mode_modelview() { if (auto* ctx = current_context()) ctx->matrix_mode = 0; }
void sgl_matrix_mode_projection() { if (auto* ctx = current_context()) ctx->matrix_mode = 1; }
void sgl_matrix_mode_texture() { if (auto* ctx = current_context()) ctx->matrix_mode = 2; }
void sgl_load_identity() { if (auto* ctx = current_context()) top(ctx) = kIdentity; }

void sgl_load_matrix(const float m[16]) {
  if (auto* ctx = current_context()) std::memcpy(top(ctx).data(), m, sizeof(float) * 16);
}

// Multiplies on the right, so the matrix given last acts on vertices first: after a translate and
// then a rotate, a vertex is rotated and then moved.
void sgl_mult_matrix(const float m[16]) {
  ContextRecord* ctx = current_context();
  if (ctx == nullptr) return;
  Mat4 b;
  std::memcpy(b.data(), m, sizeof(float) * 16);
  top(ctx) = mul(top(ctx), b);
}

// Takes radians and normalises the axis; a zero axis leaves the matrix unchanged. For a quarter
// turn about z, c = 0 and s = 1, so the first column is (0, 1, 0) and the x axis turns onto the y
// axis.
void sgl_rotate(float angle, float x, float y, float z) {
  float len = std::sqrt(x * x + y * y + z * z);
  if (len <= 0.0f) return;
  x /= len; y /= len; z /= len;
  float c = std::cos(angle), s = std::sin(angle), t = 1.0f - c;
  const float m[16] = {t * x * x + c,     t * x * y + s * z, t * x * z - s * y, 0,
                       t * x * y - s * z, t * y * y + c,     t * y * z + s * x, 0,
                       t * x * z + s * y, t * y * z - s * x, t * z * z + c,     0,
                       0,                 0,                 0,                 1};
  sgl_mult_matrix(m);
}

void sgl_scale(float x, float y, float z) {
  const float m[16] = {x, 0, 0, 0, 0, y, 0, 0, 0, 0, z, 0, 0, 0, 0, 1};
  sgl_mult_matrix(m);
}

void sgl_translate(float x, float y, float z) {
  const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1};
  sgl_mult_matrix(m);
}

// Maps the view volume to clip space with z from -1 at the near plane to 1 at the far plane. At x
// = r, z = -n the result is x = n and w = n, which gives 1 after the divide. Equal l and r, b and
// t, or n and f would divide by zero.
void sgl_frustum(float l, float r, float b, float t, float n, float f) {
  const float m[16] = {2 * n / (r - l), 0, 0, 0, 0, 2 * n / (t - b), 0, 0,
                       (r + l) / (r - l), (t + b) / (t - b), -(f + n) / (f - n), -1,
                       0, 0, -2 * f * n / (f - n), 0};
  sgl_mult_matrix(m);
}

// With l = 0 and r = 800, x = 400 becomes 400 * 2 / 800 - 1 = 0 and x = 800 becomes 1. Each pair
// of bounds must differ, as there is no check before the divisions.
void sgl_ortho(float l, float r, float b, float t, float n, float f) {
  const float m[16] = {2 / (r - l), 0, 0, 0, 0, 2 / (t - b), 0, 0, 0, 0, -2 / (f - n), 0,
                       -(r + l) / (r - l), -(t + b) / (t - b), -(f + n) / (f - n), 1};
  sgl_mult_matrix(m);
}

void sgl_perspective(float fov_y, float aspect, float z_near, float z_far) {
  float sine = std::sin(fov_y / 2), cotangent = std::cos(fov_y / 2) / sine, dz = z_far - z_near;
  // Returns with the matrix unchanged for equal planes, a zero angle or a zero aspect. The angle
  // is in radians. With planes 1 and 3 the z terms are -2 and -3, so z = -1 maps to -1 and z = -3
  // maps to 3 / 3 = 1.
  if (dz == 0 || sine == 0 || aspect == 0) return;
  const float m[16] = {cotangent / aspect, 0, 0, 0, 0, cotangent, 0, 0, 0, 0, -(z_far + z_near) / dz, -1,
                       0, 0, -2 * z_near * z_far / dz, 0};
  sgl_mult_matrix(m);
}

void sgl_lookat(float ex, float ey, float ez, float cx, float cy, float cz, float ux, float uy, float uz) {
  float fx = cx - ex, fy = cy - ey, fz = cz - ez;
  float fl = std::sqrt(fx * fx + fy * fy + fz * fz);
  if (fl <= 0) return;
  fx /= fl; fy /= fl; fz /= fl;
  // The side vector is forward x up. Its length is zero when up is parallel to the view direction,
  // and the matrix is then left unchanged.
  float sx = fy * uz - fz * uy, sy = fz * ux - fx * uz, sz = fx * uy - fy * ux;
  float sl = std::sqrt(sx * sx + sy * sy + sz * sz);
  if (sl <= 0) return;
  sx /= sl; sy /= sl; sz /= sl;
  // side x forward gives an up vector at right angles to both, so the up passed in need not be
  // exact.
  float vx = sy * fz - sz * fy, vy = sz * fx - sx * fz, vz = sx * fy - sy * fx;
  const float m[16] = {sx, vx, -fx, 0, sy, vy, -fy, 0, sz, vz, -fz, 0, 0, 0, 0, 1};
  sgl_mult_matrix(m);
  // Applied to vertices before the rotation, because it is multiplied in last; it moves the eye to
  // the origin.
  sgl_translate(-ex, -ey, -ez);
}

// Works on the stack chosen by the matrix mode; the three stacks have separate depths.
void sgl_push_matrix() {
  ContextRecord* ctx = current_context();
  if (ctx == nullptr) return;
  auto& stack = ctx->stacks[ctx->matrix_mode];
  if (stack.size() >= kStackDepth) {
    set_error(ctx, SGL_ERROR_STACK_OVERFLOW);
    return;
  }
  stack.push_back(stack.back());
}

void sgl_pop_matrix() {
  ContextRecord* ctx = current_context();
  if (ctx == nullptr) return;
  auto& stack = ctx->stacks[ctx->matrix_mode];
  if (stack.size() <= 1) {
    set_error(ctx, SGL_ERROR_STACK_UNDERFLOW);
    return;
  }
  stack.pop_back();
}

// Stays in force for later vertices that bring no coordinates of their own.
void sgl_t2f(float u, float v) {
  if (auto* ctx = current_context()) { ctx->uv[0] = u; ctx->uv[1] = v; }
}
void sgl_c3f(float r, float g, float b) { sgl_c4f(r, g, b, 1.0f); }
void sgl_c4f(float r, float g, float b, float a) { if (auto* ctx = current_context()) ctx->rgba = pack_rgba8(r, g, b, a); }
void sgl_c3b(uint8_t r, uint8_t g, uint8_t b) { sgl_c4b(r, g, b, 255); }
void sgl_c4b(uint8_t r, uint8_t g, uint8_t b, uint8_t a) { if (auto* ctx = current_context()) ctx->rgba = pack_rgba8_bytes(r, g, b, a); }
// Stored as given, with red in the first byte in memory: on a little-endian machine 0xFF0000FF is
// opaque red.
void sgl_c1i(uint32_t rgba) { if (auto* ctx = current_context()) ctx->rgba = rgba; }
void sgl_point_size(float size) { if (auto* ctx = current_context()) ctx->point_size = size; }

void sgl_begin_points() { begin(Primitive::Points); }
void sgl_begin_lines() { begin(Primitive::Lines); }
void sgl_begin_line_strip() { begin(Primitive::LineStrip); }
void sgl_begin_triangles() { begin(Primitive::Triangles); }
void sgl_begin_triangle_strip() { begin(Primitive::TriangleStrip); }
void sgl_begin_quads() { begin(Primitive::Quads); }

// Expands to two statements and declares ctx in the calling function, so it must stand directly in
// a function body and not under an unbraced if.
#define CTX_OR_RETURN()                 \
  ContextRecord* ctx = current_context(); \
  if (ctx == nullptr) return

void sgl_v2f(float x, float y) { CTX_OR_RETURN(); push_vertex(x, y, 0, ctx->uv[0], ctx->uv[1], ctx->rgba); }
void sgl_v3f(float x, float y, float z) { CTX_OR_RETURN(); push_vertex(x, y, z, ctx->uv[0], ctx->uv[1], ctx->rgba); }
void sgl_v2f_t2f(float x, float y, float u, float v) { CTX_OR_RETURN(); push_vertex(x, y, 0, u, v, ctx->rgba); }
void sgl_v3f_t2f(float x, float y, float z, float u, float v) { CTX_OR_RETURN(); push_vertex(x, y, z, u, v, ctx->rgba); }
// A colour or texture coordinate passed with the vertex applies to that vertex only; the context's
// current values stay as they were.
void sgl_v2f_c3f(float x, float y, float r, float g, float b) { CTX_OR_RETURN(); push_vertex(x, y, 0, ctx->uv[0], ctx->uv[1], pack_rgba8(r, g, b, 1)); }
void sgl_v2f_c4f(float x, float y, float r, float g, float b, float a) { CTX_OR_RETURN(); push_vertex(x, y, 0, ctx->uv[0], ctx->uv[1], pack_rgba8(r, g, b, a)); }
void sgl_v2f_c4b(float x, float y, uint8_t r, uint8_t g, uint8_t b, uint8_t a) { CTX_OR_RETURN(); push_vertex(x, y, 0, ctx->uv[0], ctx->uv[1], pack_rgba8_bytes(r, g, b, a)); }
void sgl_v2f_c1i(float x, float y, uint32_t rgba) { CTX_OR_RETURN(); push_vertex(x, y, 0, ctx->uv[0], ctx->uv[1], rgba); }
void sgl_v3f_c3f(float x, float y, float z, float r, float g, float b) { CTX_OR_RETURN(); push_vertex(x, y, z, ctx->uv[0], ctx->uv[1], pack_rgba8(r, g, b, 1)); }
void sgl_v3f_c4f(float x, float y, float z, float r, float g, float b, float a) { CTX_OR_RETURN(); push_vertex(x, y, z, ctx->uv[0], ctx->uv[1], pack_rgba8(r, g, b, a)); }
void sgl_v3f_c4b(float x, float y, float z, uint8_t r, uint8_t g, uint8_t b, uint8_t a) { CTX_OR_RETURN(); push_vertex(x, y, z, ctx->uv[0], ctx->uv[1], pack_rgba8_bytes(r, g, b, a)); }
void sgl_v3f_c1i(float x, float y, float z, uint32_t rgba) { CTX_OR_RETURN(); push_vertex(x, y, z, ctx->uv[0], ctx->uv[1], rgba); }
void sgl_v2f_t2f_c4f(float x, float y, float u, float v, float r, float g, float b, float a) { CTX_OR_RETURN(); push_vertex(x, y, 0, u, v, pack_rgba8(r, g, b, a)); }
void sgl_v3f_t2f_c4f(float x, float y, float z, float u, float v, float r, float g, float b, float a) { CTX_OR_RETURN(); push_vertex(x, y, z, u, v, pack_rgba8(r, g, b, a)); }
void sgl_v3f_t2f_c4b(float x, float y, float z, float u, float v, uint8_t r, uint8_t g, uint8_t b, uint8_t a) { CTX_OR_RETURN(); push_vertex(x, y, z, u, v, pack_rgba8_bytes(r, g, b, a)); }

#undef CTX_OR_RETURN

// Turns the open primitive into one Draw command. Matrices, pipeline and texture are read here,
// not at begin, so what is set last before this call applies to the whole group. Without an open
// primitive it does nothing.
void sgl_end() {
  ContextRecord* ctx = current_context();
  if (ctx == nullptr || !ctx->in_begin) return;
  ctx->in_begin = false;
  // Strips and quads become plain lists so that each pipeline needs only three primitives.
  std::vector<Vertex> recorded(ctx->vertices.begin() + static_cast<long>(ctx->begin_vertex), ctx->vertices.end());
  // The raw vertices are removed first, so every early return below drops the whole group and
  // leaves earlier draws intact.
  ctx->vertices.resize(ctx->begin_vertex);
  std::vector<Vertex> list;
  switch (ctx->primitive) {
    case Primitive::LineStrip:
      // Each inner point is written twice: 4 points become 3 segments, or 6 vertices.
      for (size_t i = 1; i < recorded.size(); ++i) { list.push_back(recorded[i - 1]); list.push_back(recorded[i]); }
      break;
    case Primitive::TriangleStrip:
      for (size_t i = 2; i < recorded.size(); ++i) {
        // Every second triangle swaps its first two vertices to keep the winding the same. Points
        // 0 1 2 3 give 0 1 2 and then 2 1 3.
        if (i % 2 == 0) { list.push_back(recorded[i - 2]); list.push_back(recorded[i - 1]); }
        else { list.push_back(recorded[i - 1]); list.push_back(recorded[i - 2]); }
        list.push_back(recorded[i]);
      }
      break;
    case Primitive::Quads:
      // Each quad becomes the triangles 0 1 2 and 0 2 3. Leftovers are dropped: with 6 vertices
      // the loop stops at i = 4, because 7 < 6 fails.
      for (size_t i = 0; i + 3 < recorded.size(); i += 4) {
        const Vertex* q = &recorded[i];
        for (int k : {0, 1, 2, 0, 2, 3}) list.push_back(q[k]);
      }
      break;
    // Integer division drops an unpaired vertex: 5 / 2 * 2 = 4.
    case Primitive::Lines: list.assign(recorded.begin(), recorded.begin() + static_cast<long>(recorded.size() / 2 * 2)); break;
    case Primitive::Triangles: list.assign(recorded.begin(), recorded.begin() + static_cast<long>(recorded.size() / 3 * 3)); break;
    case Primitive::Points: list = recorded; break;
  }
  if (list.empty()) return;
  // Needed besides the check in push_vertex(), since expansion adds vertices. With a limit of 100,
  // 20 quads are recorded as 80 vertices but need 120, and the group is refused.
  if (ctx->vertices.size() + list.size() > static_cast<size_t>(ctx->desc.max_vertices)) {
    set_error(ctx, SGL_ERROR_VERTICES_FULL);
    return;
  }
  if (static_cast<int>(ctx->commands.size()) >= ctx->desc.max_commands) {
    set_error(ctx, SGL_ERROR_COMMANDS_FULL);
    return;
  }
  PipelineRecord* p = gl().pipelines.lookup(ctx->pipeline_stack.back().id);
  // Covers a loaded pipeline that was destroyed or was invalid from the start.
  if (p == nullptr) p = gl().pipelines.lookup(ctx->default_pipeline.id);
  if (p == nullptr) return;
  Command c{CommandKind::Draw};
  c.pipeline = ctx->primitive == Primitive::Points ? p->points
             : (ctx->primitive == Primitive::Lines || ctx->primitive == Primitive::LineStrip) ? p->lines
             : p->triangles;
  // White leaves the vertex colour unchanged when texturing is off or no view was set.
  c.view = ctx->texturing && ctx->view.id ? ctx->view : gl().white_view;
  c.sampler = ctx->texturing && ctx->sampler.id ? ctx->sampler : gl().nearest_sampler;
  // Must be taken before the list is appended below, so that it points to the group's first
  // vertex.
  c.base = static_cast<int>(ctx->vertices.size());
  c.count = static_cast<int>(list.size());
  // Projection * modelview, so a vertex goes through modelview first; the texture matrix is passed
  // separately.
  Uniforms u{mul(ctx->stacks[1].back(), ctx->stacks[0].back()), ctx->stacks[2].back()};
  c.uniform_index = static_cast<int>(ctx->uniforms.size());
  ctx->uniforms.push_back(u);
  ctx->vertices.insert(ctx->vertices.end(), list.begin(), list.end());
  ctx->commands.push_back(c);
}

void sgl_draw() { sgl_context_draw(gl().current); }

// Uploads all recorded vertices at once, replays the commands in order and then empties the
// recording. A second call without new recording draws nothing.
void sgl_context_draw(sgl_context context) {
  GlState& s = gl();
  ContextRecord* ctx = s.valid ? s.contexts.lookup(context.id) : nullptr;
  if (ctx == nullptr) return;
  // Viewport and scissor commands recorded without any geometry are not applied; they are
  // discarded below.
  if (!ctx->vertices.empty()) {
    // The returned byte offset is where this batch starts in the buffer. It goes into the
    // bindings, while c.base stays relative to the batch.
    int base_offset = sg_append_buffer(ctx->vertex_buffer, {ctx->vertices.data(), ctx->vertices.size() * sizeof(Vertex)});
    uint32_t last_pipeline = 0;
    for (const Command& c : ctx->commands) {
      switch (c.kind) {
        case CommandKind::Viewport:
          sg_apply_viewport(c.rect[0], c.rect[1], c.rect[2], c.rect[3], c.top_left);
          break;
        case CommandKind::Scissor:
          sg_apply_scissor_rect(c.rect[0], c.rect[1], c.rect[2], c.rect[3], c.top_left);
          break;
        case CommandKind::Draw: {
          // Consecutive draws with the same pipeline skip the switch; bindings and uniforms are
          // still set for every draw.
          if (c.pipeline.id != last_pipeline) {
            sg_apply_pipeline(c.pipeline);
            last_pipeline = c.pipeline.id;
          }
          sg_bindings b{};
          b.vertex_buffers[0] = ctx->vertex_buffer;
          b.vertex_buffer_offsets[0] = base_offset;
          b.views[0] = c.view;
          b.samplers[0] = c.sampler;
          sg_apply_bindings(b);
          sg_apply_uniforms(0, sg_range_of(ctx->uniforms[c.uniform_index]));
          sg_draw(c.base, c.count, 1);
          break;
        }
      }
    }
  }
  // Clears the error as well, so sgl_error() has to be read before drawing. Matrices, colour and
  // the pipeline stack carry over to the next recording.
  ctx->vertices.clear();
  ctx->commands.clear();
  ctx->uniforms.clear();
  ctx->error = SGL_NO_ERROR;
}
