// Bitmap debug text behind debug_text.h.
#include "platform/debug_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "gfx_internal.h"
#include "packed_color.h"
#include "textured_shader.h"

extern const uint8_t platform_debug_font_cells[256 * 8];

namespace {

constexpr int kAtlasWidth = 256 * 8;
constexpr int kAtlasHeight = 8 * SDTX_MAX_FONTS;

const char* const kVertexSource = R"(#version 450 core
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 texcoord0;
layout(location = 2) in vec4 color0;
layout(location = 0) out vec2 uv;
layout(location = 1) out vec4 color;
void main() {
  gl_Position = vec4(position, 0.0, 1.0);
  uv = texcoord0;
  color = color0;
}
)";

const char* const kFragmentSource = R"(#version 450 core
layout(binding = 0) uniform sampler2D font_atlas;
layout(location = 0) in vec2 uv;
layout(location = 1) in vec4 color;
layout(location = 0) out vec4 frag_color;
void main() {
  frag_color = texture(font_atlas, uv).rrrr * color;
}
)";

struct Vertex {
  float x, y;
  float u, v;
  uint32_t rgba;
};

struct ContextRecord {
  sdtx_context_desc desc{};
  std::vector<Vertex> vertices;
  sg_buffer vertex_buffer{};
  sg_pipeline pipeline{};
  float origin_x = 0, origin_y = 0;
  float pos_x = 0, pos_y = 0;
  float glyph_w = 0, glyph_h = 0;  // one cell in clip units
  int font = 0;
  uint32_t rgba = 0xFF00FFFF;  // yellow, as the classic debug text
};

struct TextState {
  bool valid = false;
  sdtx_desc desc{};
  platform_gfx::Pool<ContextRecord> contexts;
  sdtx_context current{};
  sdtx_context default_context{};
  sg_shader shader{};
  sg_image atlas{};
  sg_view atlas_view{};
  sg_sampler sampler{};
  std::vector<char> printf_buf;
};

TextState& text() {
  static TextState s;
  return s;
}

ContextRecord* current() { return text().valid ? text().contexts.lookup(text().current.id) : nullptr; }

void set_canvas(ContextRecord& ctx, float w, float h) {
  ctx.desc.canvas_width = w > 0 ? w : 640.0f;
  ctx.desc.canvas_height = h > 0 ? h : 480.0f;
  ctx.glyph_w = 8.0f * 2.0f / ctx.desc.canvas_width;
  ctx.glyph_h = 8.0f * 2.0f / ctx.desc.canvas_height;
  ctx.origin_x = ctx.origin_y = ctx.pos_x = ctx.pos_y = 0;
}

void put_glyph(ContextRecord& ctx, uint8_t c) {
  if (ctx.vertices.size() + 6 > static_cast<size_t>(ctx.desc.char_buf_size) * 6) return;
  float x0 = (ctx.origin_x + ctx.pos_x) * ctx.glyph_w - 1.0f;
  float y0 = 1.0f - (ctx.origin_y + ctx.pos_y) * ctx.glyph_h;
  float x1 = x0 + ctx.glyph_w, y1 = y0 - ctx.glyph_h;
  float u0 = static_cast<float>(c) * 8.0f / kAtlasWidth, u1 = u0 + 8.0f / kAtlasWidth;
  float v0 = static_cast<float>(ctx.font) * 8.0f / kAtlasHeight, v1 = v0 + 8.0f / kAtlasHeight;
  const Vertex q[4] = {{x0, y0, u0, v0, ctx.rgba}, {x1, y0, u1, v0, ctx.rgba}, {x1, y1, u1, v1, ctx.rgba},
                       {x0, y1, u0, v1, ctx.rgba}};
  for (int k : {0, 1, 2, 0, 2, 3}) ctx.vertices.push_back(q[k]);
  ctx.pos_x += 1.0f;
}

void put_char(ContextRecord& ctx, char ch) {
  uint8_t c = static_cast<uint8_t>(ch);
  if (c == '\n') {
    ctx.pos_x = 0;
    ctx.pos_y += 1.0f;
  } else if (c == '\r') {
    ctx.pos_x = 0;
  } else if (c == '\t') {
    float tab = static_cast<float>(ctx.desc.tab_width);
    ctx.pos_x = (static_cast<int>(ctx.pos_x / tab) + 1) * tab;
  } else if (c >= 32) {
    put_glyph(ctx, c);
  }
}

}  // namespace

sdtx_font_desc sdtx_font_debug() {
  sdtx_font_desc f{};
  f.data = {platform_debug_font_cells, sizeof(uint8_t) * 256 * 8};
  f.first_char = 0;
  f.last_char = 255;
  return f;
}

void sdtx_setup(const sdtx_desc& desc) {
  TextState& s = text();
  if (s.valid) sdtx_shutdown();
  s.desc = desc;
  s.contexts.reset(desc.context_pool_size > 0 ? desc.context_pool_size : 8);
  s.printf_buf.assign(static_cast<size_t>(desc.printf_buf_size > 0 ? desc.printf_buf_size : 4096), 0);
  // One atlas row of 8 pixels per font, every character at x = code * 8.
  std::vector<uint8_t> atlas(static_cast<size_t>(kAtlasWidth) * kAtlasHeight * 4, 0);
  for (int f = 0; f < SDTX_MAX_FONTS; ++f) {
    const sdtx_font_desc& fd = desc.fonts[f];
    if (fd.data.ptr == nullptr) continue;
    const uint8_t* bits = static_cast<const uint8_t*>(fd.data.ptr);
    int last = fd.last_char ? fd.last_char : 255;
    for (int c = fd.first_char; c <= last; ++c) {
      size_t index = static_cast<size_t>(c - fd.first_char) * 8;
      if (index + 8 > fd.data.size) break;
      for (int row = 0; row < 8; ++row) {
        for (int col = 0; col < 8; ++col) {
          bool on = (bits[index + row] >> (7 - col)) & 1;
          size_t px = (static_cast<size_t>(f * 8 + row) * kAtlasWidth + static_cast<size_t>(c * 8 + col)) * 4;
          std::memset(&atlas[px], on ? 0xFF : 0x00, 4);
        }
      }
    }
  }
  sg_image_desc img{};
  img.width = kAtlasWidth;
  img.height = kAtlasHeight;
  img.pixel_format = SG_PIXELFORMAT_RGBA8;
  img.data.mip_levels[0] = {atlas.data(), atlas.size()};
  img.label = "sdtx-font-atlas";
  s.atlas = sg_make_image(img);
  sg_view_desc vd{};
  vd.texture.image = s.atlas;
  vd.label = "sdtx-font-atlas-view";
  s.atlas_view = sg_make_view(vd);
  sg_sampler_desc sd{};
  sd.wrap_u = sd.wrap_v = SG_WRAP_CLAMP_TO_EDGE;
  sd.label = "sdtx-sampler";
  s.sampler = sg_make_sampler(sd);
  s.shader = sg_make_shader(
      platform_gfx::textured_vertex_color_shader(kVertexSource, kFragmentSource, "font_atlas", "sdtx-shader"));
  s.valid = true;
  s.default_context = sdtx_make_context(desc.context);
  s.current = s.default_context;
}

void sdtx_shutdown() {
  TextState& s = text();
  if (!s.valid) return;
  std::vector<uint32_t> ids;
  s.contexts.for_each([&](uint32_t id, ContextRecord&) { ids.push_back(id); });
  for (uint32_t id : ids) sdtx_destroy_context({id});
  sg_destroy_shader(s.shader);
  sg_destroy_sampler(s.sampler);
  sg_destroy_view(s.atlas_view);
  sg_destroy_image(s.atlas);
  s = TextState{};
}

sdtx_context sdtx_make_context(const sdtx_context_desc& desc) {
  TextState& s = text();
  if (!s.valid) return {0};
  uint32_t id = s.contexts.allocate();
  if (id == 0) return {0};
  ContextRecord* ctx = s.contexts.lookup(id);
  ctx->desc = desc;
  if (ctx->desc.max_commands <= 0) ctx->desc.max_commands = 4096;
  if (ctx->desc.char_buf_size <= 0) ctx->desc.char_buf_size = 4096;
  if (ctx->desc.tab_width <= 0) ctx->desc.tab_width = 4;
  set_canvas(*ctx, desc.canvas_width, desc.canvas_height);
  sg_buffer_desc bd{};
  bd.size = sizeof(Vertex) * 6 * static_cast<size_t>(ctx->desc.char_buf_size);
  bd.usage.stream_update = true;
  bd.label = "sdtx-vertex-buffer";
  ctx->vertex_buffer = sg_make_buffer(bd);
  sg_pipeline_desc pd{};
  pd.shader = s.shader;
  pd.layout.attrs[0].format = SG_VERTEXFORMAT_FLOAT2;
  pd.layout.attrs[1].format = SG_VERTEXFORMAT_FLOAT2;
  pd.layout.attrs[2].format = SG_VERTEXFORMAT_UBYTE4N;
  pd.colors[0].pixel_format = desc.color_format;
  pd.colors[0].blend = {true, SG_BLENDFACTOR_SRC_ALPHA, SG_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SG_BLENDOP_ADD,
                        SG_BLENDFACTOR_ONE, SG_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SG_BLENDOP_ADD};
  pd.depth.pixel_format = desc.depth_format;
  pd.sample_count = desc.sample_count;
  pd.label = "sdtx-pipeline";
  ctx->pipeline = sg_make_pipeline(pd);
  if (ctx->vertex_buffer.id == 0 || ctx->pipeline.id == 0) {
    sdtx_destroy_context({id});
    return {0};
  }
  return {id};
}

void sdtx_destroy_context(sdtx_context context) {
  TextState& s = text();
  ContextRecord* ctx = s.valid ? s.contexts.lookup(context.id) : nullptr;
  if (ctx == nullptr) return;
  sg_destroy_pipeline(ctx->pipeline);
  sg_destroy_buffer(ctx->vertex_buffer);
  s.contexts.release(context.id);
  if (s.current.id == context.id) s.current = {0};
}

void sdtx_set_context(sdtx_context context) { text().current = context; }
sdtx_context sdtx_get_context() { return text().current; }
sdtx_context sdtx_default_context() { return text().default_context; }

void sdtx_draw() { sdtx_context_draw(text().current); }

void sdtx_context_draw(sdtx_context context) {
  TextState& s = text();
  ContextRecord* ctx = s.valid ? s.contexts.lookup(context.id) : nullptr;
  if (ctx == nullptr) return;
  if (!ctx->vertices.empty()) {
    int offset = sg_append_buffer(ctx->vertex_buffer, {ctx->vertices.data(), ctx->vertices.size() * sizeof(Vertex)});
    sg_apply_pipeline(ctx->pipeline);
    sg_bindings b{};
    b.vertex_buffers[0] = ctx->vertex_buffer;
    b.vertex_buffer_offsets[0] = offset;
    b.views[0] = s.atlas_view;
    b.samplers[0] = s.sampler;
    sg_apply_bindings(b);
    sg_draw(0, static_cast<int>(ctx->vertices.size()), 1);
  }
  ctx->vertices.clear();
}

void sdtx_font(int font_index) {
  if (auto* ctx = current(); ctx && font_index >= 0 && font_index < SDTX_MAX_FONTS) ctx->font = font_index;
}
void sdtx_canvas(float w, float h) { if (auto* ctx = current()) set_canvas(*ctx, w, h); }
void sdtx_origin(float x, float y) { if (auto* ctx = current()) { ctx->origin_x = x; ctx->origin_y = y; } }
void sdtx_home() { if (auto* ctx = current()) { ctx->pos_x = 0; ctx->pos_y = 0; } }
void sdtx_pos(float x, float y) { if (auto* ctx = current()) { ctx->pos_x = x; ctx->pos_y = y; } }
void sdtx_pos_x(float x) { if (auto* ctx = current()) ctx->pos_x = x; }
void sdtx_pos_y(float y) { if (auto* ctx = current()) ctx->pos_y = y; }
void sdtx_move(float dx, float dy) { if (auto* ctx = current()) { ctx->pos_x += dx; ctx->pos_y += dy; } }
void sdtx_move_x(float dx) { if (auto* ctx = current()) ctx->pos_x += dx; }
void sdtx_move_y(float dy) { if (auto* ctx = current()) ctx->pos_y += dy; }
void sdtx_crlf() { if (auto* ctx = current()) { ctx->pos_x = 0; ctx->pos_y += 1; } }
void sdtx_color3b(uint8_t r, uint8_t g, uint8_t b) { sdtx_color4b(r, g, b, 255); }
void sdtx_color3f(float r, float g, float b) { sdtx_color4f(r, g, b, 1.0f); }
void sdtx_color4b(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  if (auto* ctx = current()) ctx->rgba = platform_gfx::pack_rgba8_bytes(r, g, b, a);
}
void sdtx_color4f(float r, float g, float b, float a) { if (auto* ctx = current()) ctx->rgba = platform_gfx::pack_rgba8(r, g, b, a); }
void sdtx_color1i(uint32_t rgba) { if (auto* ctx = current()) ctx->rgba = rgba; }
void sdtx_putc(char c) { if (auto* ctx = current()) put_char(*ctx, c); }
void sdtx_puts(const char* str) {
  ContextRecord* ctx = current();
  if (ctx == nullptr || str == nullptr) return;
  while (*str) put_char(*ctx, *str++);
}
void sdtx_putr(const char* str, int len) {
  ContextRecord* ctx = current();
  if (ctx == nullptr || str == nullptr) return;
  for (int i = 0; i < len && str[i]; ++i) put_char(*ctx, str[i]);
}

int sdtx_vprintf(const char* fmt, va_list args) {
  TextState& s = text();
  if (!s.valid) return 0;
  int n = std::vsnprintf(s.printf_buf.data(), s.printf_buf.size(), fmt, args);
  sdtx_puts(s.printf_buf.data());
  return n;
}

int sdtx_printf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = sdtx_vprintf(fmt, args);
  va_end(args);
  return n;
}
