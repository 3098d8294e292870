/*
 * Lays out and draws the text of UI elements, with a glyph-atlas font where possible and a bitmap
 * font otherwise. A caller compares font_text_signature_of with the stored signature and, when it
 * differs, calls rebuild_font_text_batches, which lays out each visible text and keeps one vertex
 * buffer for it. draw_text_overlays then draws those batches, falls back to the bitmap font for
 * elements that have none, and adds the debug overlay. Shader, pipeline, sampler, cached fonts and
 * batches live in the single font_text() object until release_all. Batches borrow the texture view
 * of a cached font, so a font may leave the cache only when no batch uses it.
 */
#include "text_rendering.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <zlib.h>

#include "builtin_font.h"
#include "platform/debug_text.h"
#include "renderer_state.h"
#include "shader_sources.h"

namespace nalvo::render {
namespace {

// The one-character ellipsis U+2026, used with atlas fonts. Bitmap text gets three dots from
// ellipsize_ui_line instead.
constexpr uint32_t kEllipsis = 0x2026;

// Creates what is still missing on first use, and again after release_all has zeroed the handles.
// The pipeline needs the shader, so the order matters. False means that text cannot be drawn with
// atlas fonts yet, and upload_font then gives up.
bool ensure_font_objects() {
  RendererState& s = renderer_state();
  FontText& t = font_text();
  if (t.shader.id == 0) {
    sg_shader_desc d{};
    d.vertex_func = {shader_source("20"), "vs_main"};
    d.fragment_func = {shader_source("21"), "fs_main"};
    d.attrs[0] = {SG_SHADERATTRBASETYPE_FLOAT, "position", "POSITION", 0};
    d.attrs[1] = {SG_SHADERATTRBASETYPE_FLOAT, "uv", "TEXCOORD", 0};
    d.attrs[2] = {SG_SHADERATTRBASETYPE_FLOAT, "color", "COLOR", 0};
    d.views[0].texture = {SG_SHADERSTAGE_FRAGMENT, SG_IMAGETYPE_2D, SG_IMAGESAMPLETYPE_FLOAT, false, 0};
    d.samplers[0] = {SG_SHADERSTAGE_FRAGMENT, SG_SAMPLERTYPE_FILTERING, 0};
    d.texture_sampler_pairs[0] = {SG_SHADERSTAGE_FRAGMENT, 0, 0, "font_sampler"};
    d.label = "vesk-sdf-font-shader";
    t.shader = sg_make_shader(d);
  }
  if (t.pipeline.id == 0 && t.shader.id != 0) {
    sg_pipeline_desc p{};
    p.shader = t.shader;
    // 32 bytes a vertex: position at 0, uv at 8 and four colour floats at 16. This must match the
    // order in which append_font_vertex fills FontTextVertex.
    p.layout.buffers[0].stride = 32;
    p.layout.attrs[0] = {0, 0, SG_VERTEXFORMAT_FLOAT2};
    p.layout.attrs[1] = {0, 8, SG_VERTEXFORMAT_FLOAT2};
    p.layout.attrs[2] = {0, 16, SG_VERTEXFORMAT_FLOAT4};
    // The formats and sample count are read once, when the pipeline is made. If the framebuffer's
    // change, the pipeline has to be released and made again to match the pass.
    p.colors[0].pixel_format = s.framebuffer_color_format;
    p.colors[0].blend = {true, SG_BLENDFACTOR_SRC_ALPHA, SG_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SG_BLENDOP_ADD,
                         SG_BLENDFACTOR_ONE, SG_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SG_BLENDOP_ADD};
    p.depth.pixel_format = s.framebuffer_depth_format;
    // Text passes the depth test whatever was drawn before it, so the world cannot hide the UI.
    p.depth.compare = SG_COMPAREFUNC_ALWAYS;
    p.sample_count = s.framebuffer_sample_count;
    p.label = "vesk-sdf-font-pipeline";
    t.pipeline = sg_make_pipeline(p);
  }
  if (t.sampler.id == 0) {
    sg_sampler_desc d{};
    d.min_filter = d.mag_filter = SG_FILTER_LINEAR;
    d.mipmap_filter = SG_FILTER_NEAREST;
    d.wrap_u = d.wrap_v = SG_WRAP_CLAMP_TO_EDGE;
    d.label = "vesk-sdf-font-sampler";
    t.sampler = sg_make_sampler(d);
  }
  return t.pipeline.id != 0 && t.sampler.id != 0;
}

// Collects six bits a character and emits a byte once eight are there: after two characters 12
// bits are held, one byte goes out and 4 bits wait. Decoding stops at `limit`, a null or the first
// '='. Characters outside the alphabet add nothing but still count towards the limit.
std::vector<uint8_t> base64_decode(const char* text, size_t limit) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < limit && text[i] != '\0' && text[i] != '='; ++i) {
    int v = value(text[i]);
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<uint8_t>(bits >> count));
    }
  }
  return out;
}

float line_width(const FontGpuEntry& e, const std::vector<uint32_t>& line) { return font_line_width(e, line); }

// Folds bytes into a running hash. The multiplication after each xor makes the result depend on
// the order of the bytes, so callers must feed values in a fixed order.
void hash_bytes(uint64_t& h, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    h ^= p[i];
    h *= 0x100000001B3ull;
  }
}
// Hashes the object's raw bytes, so it suits plain values without padding or pointers. Text goes
// through hash_bytes with its characters instead.
template <typename T>
void hash_value(uint64_t& h, const T& v) {
  hash_bytes(h, &v, sizeof(v));
}

// Lines of a text in the bitmap fallback: byte windows of `columns`, broken at spaces.
std::vector<std::string> fallback_lines(const std::string& text, size_t columns, size_t rows, bool& remaining) {
  std::vector<std::string> lines;
  size_t i = 0;
  remaining = false;
  while (i < text.size()) {
    // Checked before a line is added, so `remaining` becomes true only when the rows are full and
    // text is left over.
    if (lines.size() >= rows) {
      remaining = true;
      break;
    }
    while (i < text.size() && text[i] == ' ') ++i;
    size_t newline = text.find('\n', i);
    size_t end = newline == std::string::npos ? text.size() : newline;
    if (end - i <= columns) {
      lines.push_back(text.substr(i, end - i));
      i = end + (newline == std::string::npos ? 0 : 1);
      continue;
    }
    size_t window_end = i + columns;
    // The search starts one past the window, so a word that exactly fills it stays whole. With 5
    // columns "hello world" has its space at index 5 and gives "hello" and "world".
    size_t space = text.rfind(' ', window_end);
    if (space != std::string::npos && space > i && space < window_end + 1) {
      lines.push_back(text.substr(i, space - i));
      i = space;
    } else {
      // No space to break at, so the word is cut at the column limit. The caller passes at least 1
      // column, which keeps `i` moving forward.
      lines.push_back(text.substr(i, columns));
      i = window_end;
    }
    while (i < text.size() && text[i] == ' ') ++i;
    if (i < text.size() && text[i] == '\n') ++i;
  }
  return lines;
}

void draw_batches() {
  RendererState& s = renderer_state();
  FontText& t = font_text();
  if (t.pipeline.id == 0 || t.sampler.id == 0) return;
  bool any = false;
  for (const FontTextBatch& batch : t.batches) {
    if (batch.view.id == 0 || batch.vertex_buffer.id == 0) continue;
    // An element clipped away entirely is skipped. Written as a negation, the test also skips a
    // clip rectangle containing NaN, for which each comparison is false.
    if (!(batch.clip_max_x > batch.clip_min_x && batch.clip_max_y > batch.clip_min_y)) continue;
    sg_apply_pipeline(t.pipeline);
    sg_apply_scissor_rect(static_cast<int>(std::floor(batch.clip_min_x)), static_cast<int>(std::floor(batch.clip_min_y)),
                          std::max(static_cast<int>(std::ceil(batch.clip_max_x - batch.clip_min_x)), 1),
                          std::max(static_cast<int>(std::ceil(batch.clip_max_y - batch.clip_min_y)), 1), true);
    sg_bindings b{};
    b.vertex_buffers[0] = batch.vertex_buffer;
    b.views[0] = batch.view;
    b.samplers[0] = t.sampler;
    sg_apply_bindings(b);
    sg_draw(0, static_cast<int>(batch.vertex_count), 1);
    any = true;
  }
  // The scissor rectangle stays set for later draws in the pass, so it is opened to the whole
  // drawable again, but only if a batch changed it.
  if (any) sg_apply_scissor_rect(0, 0, s.shading.drawable_width, s.shading.drawable_height, true);
}

// Text elements without a batch, in the bitmap font; true when any was considered.
bool draw_fallback_text(const FrameRecords& frame) {
  const FontText& t = font_text();
  bool considered = false;
  const float fw = static_cast<float>(frame.width), fh = static_cast<float>(frame.height);
  for (const UiScreenRenderItem& item : ui_screen_items().items) {
    if (item.kind != 2 || !item.visible || item.text.empty() || item.color[3] <= 0) continue;
    // Batches are matched to elements by id. An element has none when its font was unavailable,
    // its layout gave no vertices or its buffer could not be made.
    if (std::any_of(t.batches.begin(), t.batches.end(), [&](const FontTextBatch& b) { return b.id == item.id; })) continue;
    const float x0 = std::max({item.x, item.clip_x, 0.0f}), y0 = std::max({item.y, item.clip_y, 0.0f});
    const float x1 = std::min({item.x + item.width, item.clip_x + item.clip_width, fw});
    const float y1 = std::min({item.y + item.height, item.clip_y + item.clip_height, fh});
    if (x1 <= x0 || y1 <= y0) continue;
    considered = true;
    const float cell = std::clamp(item.font_size, 8.0f, 96.0f), advance = 0.62f * cell;
    // The visible width decides how many bytes fit on a line, at least 1. With 100 visible pixels
    // and size 16 the advance is 9.92, which gives 10 columns.
    const size_t columns = static_cast<size_t>(std::max(std::floor((x1 - x0) / std::max(advance, 1.0f)), 1.0f));
    std::vector<std::string> lines;
    if (item.wrap) {
      const size_t rows = static_cast<size_t>(std::max(std::floor((y1 - y0) / cell), 1.0f));
      bool remaining = false;
      lines = fallback_lines(item.text, columns, rows, remaining);
      if (remaining && !lines.empty()) lines.back() = ellipsize_ui_line(lines.back(), columns, true);
    } else {
      size_t newline = item.text.find('\n');
      std::string line = item.text.substr(0, newline);
      // Unwrapped text shows its first line only. The ellipsis is forced when a newline follows,
      // even if that first line would fit by itself.
      lines.push_back(ellipsize_ui_line(line, columns, newline != std::string::npos || line.size() > columns));
    }
    // Scales the canvas so that 8 of its units cover `cell` pixels: a frame 1280 wide with cell 16
    // gets a canvas 640 wide. Positions below are therefore divided by `cell`.
    sdtx_canvas(fw * 8 / cell, fh * 8 / cell);
    sdtx_color4f(item.color[0], item.color[1], item.color[2], item.color[3]);
    float top = item.y;
    const float text_height = cell * static_cast<float>(lines.size());
    if (item.vertical_alignment == 2) top += item.height - text_height;
    if (item.vertical_alignment == 1) top += (item.height - text_height) / 2;
    for (size_t i = 0; i < lines.size(); ++i) {
      float x = item.x;
      const float width = advance * static_cast<float>(lines[i].size());
      if (item.horizontal_alignment == 2) x += item.width - width;
      if (item.horizontal_alignment == 1) x += (item.width - width) / 2;
      sdtx_pos(std::max(x / cell, 0.0f), std::max((top + static_cast<float>(i) * cell) / cell, 0.0f));
      sdtx_puts(lines[i].c_str());
    }
  }
  return considered;
}

}  // namespace

// One instance for the whole process, created on the first call. It does not free its GPU objects
// by itself; release_all does that and has to run while the graphics context still exists.
FontText& font_text() {
  static FontText text;
  return text;
}

void FontText::release_all() {
  for (FontTextBatch& b : batches) sg_destroy_buffer(b.vertex_buffer);
  batches.clear();
  for (auto& [key, entry] : cache) {
    sg_destroy_view(entry.view);
    sg_destroy_image(entry.image);
  }
  cache.clear();
  sg_destroy_sampler(sampler);
  sg_destroy_pipeline(pipeline);
  sg_destroy_shader(shader);
  // Zeroed handles make ensure_font_objects create the objects again if text is drawn later.
  sampler = {};
  pipeline = {};
  shader = {};
  // The batches are gone, so the stored signature must not match the unchanged UI. Otherwise a
  // caller would skip the rebuild and the text would stay without batches.
  renderer_state().font_text_signature = 0;
}

// Uploads the atlas and puts the font in the cache under `key`. Returns null if a GPU object
// cannot be made, after destroying what was already created, so a failure leaves no entry behind.
// The returned pointer refers to the cache's own entry and must not be used after that entry is
// evicted or release_all has run.
FontGpuEntry* upload_font(const FontKey& key, CookedFont font, const char* image_label, const char* view_label,
                          uint64_t frame) {
  FontText& t = font_text();
  if (!ensure_font_objects()) return nullptr;
  sg_image_desc d{};
  d.width = static_cast<int>(font.atlas_width);
  d.height = static_cast<int>(font.atlas_height);
  d.pixel_format = SG_PIXELFORMAT_R8;
  d.data.mip_levels[0] = {font.atlas.data(), font.atlas.size()};
  d.label = image_label;
  sg_image image = sg_make_image(d);
  if (image.id == 0) return nullptr;
  sg_view_desc v{};
  v.texture.image = image;
  v.label = view_label;
  sg_view view = sg_make_view(v);
  if (view.id == 0) {
    sg_destroy_image(image);
    return nullptr;
  }
  auto [it, inserted] = t.cache.try_emplace(key);
  // The key is already cached: the existing entry wins, because batches may hold its view, and the
  // new image and view are destroyed.
  if (!inserted) {
    sg_destroy_view(view);
    sg_destroy_image(image);
    return &it->second;
  }
  FontGpuEntry& e = it->second;
  e.content_hash = key.content_key;
  e.atlas_bytes = font.atlas.size();
  // The GPU has its copy by now, so the pixels in main memory are dropped. Their size is noted
  // first, and the glyph metrics stay for layout.
  font.atlas = {};
  e.font = std::move(font);
  for (size_t i = 0; i < e.font.glyphs.size(); ++i) e.glyph_index.emplace(e.font.glyphs[i].codepoint, i);
  for (const CookedFontKerningPair& p : e.font.kerning_pairs) {
    // The two code points share one 64-bit key, the left one in the upper half: 'A' (0x41) before
    // 'V' (0x56) is 0x4100000056. Lookups during measuring and layout must build it the same way.
    e.kerning[(static_cast<uint64_t>(p.first) << 32) | p.second] = p.adjustment;
  }
  e.image = image;
  e.view = view;
  e.last_used_frame = frame;
  return &e;
}

CookedFont decode_builtin_font() {
  // Base64 turns each started group of 3 bytes into 4 characters, so 10 compressed bytes need (10
  // + 2) / 3 * 4 = 16 characters.
  std::vector<uint8_t> compressed = base64_decode(kBuiltinFont.base64, (kBuiltinFont.compressed_size + 2) / 3 * 4);
  if (compressed.size() != kBuiltinFont.compressed_size) throw std::runtime_error("the built-in font text is damaged");
  std::vector<uint8_t> payload(kBuiltinFont.uncompressed_size);
  uLongf size = static_cast<uLongf>(payload.size());
  // uncompress takes the buffer's capacity in `size` and writes back the length produced. A
  // payload shorter than declared is refused as well.
  if (uncompress(payload.data(), &size, compressed.data(), static_cast<uLong>(compressed.size())) != Z_OK ||
      size != payload.size()) {
    throw std::runtime_error("zlib failed to decompress cooked asset payload");
  }
  return decode_cooked_font_payload(ByteSpan(payload.data(), payload.size()));
}

// Decodes and uploads the font on the first call and returns the cached entry afterwards.
// Exceptions from decoding end here as null, which leaves the text to the bitmap fallback. A
// failure is not remembered, so the next call tries again.
FontGpuEntry* builtin_font_entry(uint64_t frame) {
  FontText& t = font_text();
  const FontKey key{7, kBuiltinFontId, 0};
  if (auto found = t.cache.find(key); found != t.cache.end()) return &found->second;
  try {
    return upload_font(key, decode_builtin_font(), "vesk-builtin-sdf-font", "vesk-builtin-sdf-font-view", frame);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// A character the font lacks is shown as '?'. Null means that the font has no '?' either, and
// callers then skip the character without moving the pen.
const CookedFontGlyph* font_glyph(const FontGpuEntry& e, uint32_t code_point) {
  auto found = e.glyph_index.find(code_point);
  if (found == e.glyph_index.end()) found = e.glyph_index.find('?');
  return found == e.glyph_index.end() ? nullptr : &e.font.glyphs[found->second];
}

// Sums advances and the kerning between neighbours in the font's own units, before scaling:
// advances 10 and 12 with kerning -1 give 21. Layout must apply the same kerning, or right-aligned
// and centred lines would be placed wrongly.
float font_line_width(const FontGpuEntry& e, const std::vector<uint32_t>& line) {
  float width = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (i > 0) {
      auto k = e.kerning.find((static_cast<uint64_t>(line[i - 1]) << 32) | line[i]);
      if (k != e.kerning.end()) width += k->second;
    }
    if (const CookedFontGlyph* g = font_glyph(e, line[i])) width += g->advance;
  }
  return width;
}

// Converts pixels with the origin at the top left to clip space with y upwards. In a 160 by 120
// viewport (80, 30) becomes (0, 0.5). The lower bound of 1 avoids dividing by zero for an empty
// viewport.
void append_font_vertex(std::vector<FontTextVertex>& v, float x, float y, float u, float w, const std::array<float, 4>& c,
                        float viewport_width, float viewport_height) {
  v.push_back({2 * x / std::max(viewport_width, 1.0f) - 1, 1 - 2 * y / std::max(viewport_height, 1.0f), u, w,
               {c[0], c[1], c[2], c[3]}});
}

std::vector<uint32_t> decode_utf8(const std::string& text) {
  std::vector<uint32_t> out;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    // The lead byte tells the sequence's length. 0 marks a byte that cannot start one, and like a
    // sequence cut off by the end of the text it becomes U+FFFD.
    int length = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || i + static_cast<size_t>(length) > n) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    uint32_t cp = length == 2 ? (b & 0x1Fu) : length == 3 ? (b & 0x0Fu) : (b & 0x07u);
    size_t k = 1;
    for (; k < static_cast<size_t>(length); ++k) {
      const uint8_t c = static_cast<uint8_t>(text[i + k]);
      if ((c & 0xC0) != 0x80) break;
      // Each continuation byte adds six bits: E2 80 A6 goes from 0x2 to 0x80 to 0x2026.
      cp = (cp << 6) | (c & 0x3Fu);
    }
    if (k < static_cast<size_t>(length)) {
      out.push_back(0xFFFD);
      i += k + 1;
      continue;
    }
    out.push_back(cp);
    i += static_cast<size_t>(length);
  }
  return out;
}

// Breaks the text into lines, shortens the last one with an ellipsis if text was left out, then
// emits six vertices a glyph. An atlas font of size 48 drawn at 24 has scale 0.5. If its ascender
// is 40, descender -10 and line gap 2, a line is 26 pixels high and a wrapped box of height 60
// holds 2 lines.
std::vector<FontTextVertex> layout_text_element(const FontGpuEntry& e, const UiScreenRenderItem& item, float vw, float vh) {
  const CookedFont& f = e.font;
  const float scale = std::max(item.font_size, 1.0f) / f.font_size;
  const float line_height = std::max(scale * (f.ascender - f.descender + f.line_gap), 1.0f);
  const size_t max_lines = item.wrap ? static_cast<size_t>(std::max(std::floor(item.height / line_height), 1.0f)) : 1;
  // Kept in font units so that line_width can be compared without scaling: 200 pixels at scale 0.5
  // are 400 units.
  const float max_width = std::max(item.width / scale, 1.0f);

  std::vector<std::vector<uint32_t>> lines;
  std::vector<uint32_t> current;
  bool truncated = false;
  for (uint32_t cp : decode_utf8(item.text)) {
    // Carriage returns are dropped, so CR LF breaks the line once.
    if (cp == 0x0D) continue;
    if (cp == 0x0A) {
      lines.push_back(std::move(current));
      // A moved-from vector has no guaranteed content, so it is cleared before it collects the
      // next line.
      current.clear();
      if (!item.wrap || lines.size() >= max_lines) {
        truncated = true;
        break;
      }
      continue;
    }
    current.push_back(cp);
    if (item.wrap) {
      // A single character wider than the box stays on its line. Moving it on would only leave an
      // empty line behind.
      if (current.size() >= 2 && line_width(e, current) > max_width) {
        std::vector<uint32_t> next;
        size_t space = current.size();
        // Looks backwards from the character before the one just added. If the 'd' of "ab cd"
        // overflows, the space at index 2 splits it into "ab" and "cd".
        for (size_t i = current.size() - 1; i-- > 0;) {
          if (current[i] == 0x20) {
            space = i;
            break;
          }
        }
        if (space < current.size()) {
          next.assign(current.begin() + static_cast<ptrdiff_t>(space) + 1, current.end());
          current.resize(space);
          while (!current.empty() && current.back() == 0x20) current.pop_back();
        } else {
          next.push_back(current.back());
          current.pop_back();
        }
        lines.push_back(std::move(current));
        current = std::move(next);
        // `next` holds at least the character just read, so a full set of lines here means that
        // text is being left out.
        if (lines.size() >= max_lines) {
          truncated = true;
          break;
        }
      }
    } else if (line_width(e, current) > max_width) {
      current.pop_back();
      truncated = true;
      break;
    }
  }
  // Adds the unfinished last line. After a break caused by the line limit the lines are already
  // full, and the rest is dropped.
  if (!current.empty() && lines.size() < max_lines) lines.push_back(std::move(current));
  // Text made only of carriage returns gives no line, and the code below expects at least one.
  if (lines.empty()) lines.emplace_back();
  if (truncated) {
    const uint32_t ellipsis = font_glyph(e, kEllipsis) ? kEllipsis : 0x2E;
    std::vector<uint32_t>& last = lines.back();
    auto with_ellipsis = [&] {
      std::vector<uint32_t> l = last;
      l.push_back(ellipsis);
      return l;
    };
    while (!last.empty() && line_width(e, with_ellipsis()) > max_width) last.pop_back();
    last.push_back(ellipsis);
  }

  std::vector<FontTextVertex> vertices;
  const float text_height = line_height * static_cast<float>(lines.size());
  float top = item.y;
  if (item.vertical_alignment == 2) top += item.height - text_height;
  if (item.vertical_alignment == 1) top += (item.height - text_height) / 2;
  const float aw = static_cast<float>(f.atlas_width), ah = static_cast<float>(f.atlas_height);
  for (size_t i = 0; i < lines.size(); ++i) {
    const float width = scale * font_line_width(e, lines[i]);
    float pen = item.x;
    if (item.horizontal_alignment == 2) pen += item.width - width;
    if (item.horizontal_alignment == 1) pen += (item.width - width) / 2;
    const float baseline = top + static_cast<float>(i) * line_height + f.ascender * scale;
    std::optional<uint32_t> previous;
    for (uint32_t cp : lines[i]) {
      if (previous) {
        auto k = e.kerning.find((static_cast<uint64_t>(*previous) << 32) | cp);
        if (k != e.kerning.end()) pen += k->second * scale;
      }
      const CookedFontGlyph* g = font_glyph(e, cp);
      if (g == nullptr) continue;
      // A glyph without atlas pixels, such as a space usually is, gets no quad but still moves the
      // pen below.
      if (g->atlas_rect_width != 0 && g->atlas_rect_height != 0) {
        const float left = pen + g->offset_x * scale, glyph_top = baseline + g->offset_y * scale;
        const float right = left + g->quad_width * scale, bottom = glyph_top + g->quad_height * scale;
        const float u0 = static_cast<float>(g->atlas_x) / aw, v0 = static_cast<float>(g->atlas_y) / ah;
        const float u1 = static_cast<float>(g->atlas_x + g->atlas_rect_width) / aw;
        const float v1 = static_cast<float>(g->atlas_y + g->atlas_rect_height) / ah;
        // Two triangles sharing the diagonal from top left to bottom right, because batches are
        // drawn without an index buffer.
        append_font_vertex(vertices, left, glyph_top, u0, v0, item.color, vw, vh);
        append_font_vertex(vertices, right, glyph_top, u1, v0, item.color, vw, vh);
        append_font_vertex(vertices, right, bottom, u1, v1, item.color, vw, vh);
        append_font_vertex(vertices, left, glyph_top, u0, v0, item.color, vw, vh);
        append_font_vertex(vertices, right, bottom, u1, v1, item.color, vw, vh);
        append_font_vertex(vertices, left, bottom, u0, v1, item.color, vw, vh);
      }
      pen += g->advance * scale;
      previous = cp;
    }
  }
  return vertices;
}

// Cuts a line to at most max_chars bytes, dots included: "hello world" with 8 gives "hello...".
// `force` adds the dots to a line that would fit, for when text after it was dropped. Limits of 1
// to 3 leave room for dots only.
std::string ellipsize_ui_line(std::string line, size_t max_chars, bool force) {
  if (max_chars == 0) return {};
  if (!force && line.size() <= max_chars) return line;
  if (max_chars <= 3) return std::string(max_chars, '.');
  line.resize(std::min(line.size(), max_chars - 3));
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line + "...";
}

// Covers what the batches are built from, so an equal signature lets a caller keep them. The id is
// included because batches are matched to elements by it, and the font hash because a font's
// content can change under the same reference.
uint64_t font_text_signature_of(const std::vector<UiScreenRenderItem>& items, int vw, int vh,
                                const std::function<uint64_t(uint64_t)>& font_hash) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (const UiScreenRenderItem& i : items) {
    if (i.kind != 2) continue;
    hash_value(h, i.id);
    hash_value(h, i.font);
    for (float v : {i.x, i.y, i.width, i.height, i.clip_x, i.clip_y, i.clip_width, i.clip_height, i.font_size}) hash_value(h, v);
    hash_value(h, i.visible);
    hash_value(h, i.color);
    hash_value(h, i.horizontal_alignment);
    hash_value(h, i.vertical_alignment);
    hash_value(h, i.wrap);
    hash_bytes(h, i.text.data(), i.text.size());
    hash_value(h, font_hash(i.font));
  }
  // Vertices are stored in clip space for one viewport size, so a resize must lead to a rebuild
  // even if no element changed.
  hash_value(h, vw);
  hash_value(h, vh);
  return h;
}

// Replaces all batches, destroying the old vertex buffers first. An element for which any step
// fails simply gets no batch and is left to draw_fallback_text, which applies the same test for
// visible text.
void rebuild_font_text_batches(const std::vector<UiScreenRenderItem>& items, int vw, int vh,
                               const std::function<FontGpuEntry*(const UiScreenRenderItem&)>& choose_font, uint64_t frame) {
  FontText& t = font_text();
  for (FontTextBatch& b : t.batches) sg_destroy_buffer(b.vertex_buffer);
  t.batches.clear();
  std::vector<FontKey> in_use;
  for (const UiScreenRenderItem& item : items) {
    if (item.kind != 2 || !item.visible || item.text.empty() || item.color[3] <= 0) continue;
    FontGpuEntry* entry = choose_font(item);
    if (entry == nullptr) continue;
    // Updated here and at upload, not while drawing, so it tells when a font was last laid out
    // with.
    entry->last_used_frame = frame;
    std::vector<FontTextVertex> vertices = layout_text_element(*entry, item, static_cast<float>(vw), static_cast<float>(vh));
    if (vertices.empty()) continue;
    sg_buffer_desc d{};
    d.data = {vertices.data(), vertices.size() * sizeof(FontTextVertex)};
    d.label = "vesk-cached-font-text-vertices";
    sg_buffer buffer = sg_make_buffer(d);
    if (buffer.id == 0) continue;
    // Has to equal the key under which the font was cached, since the eviction below compares the
    // two.
    FontKey key{7, entry->content_hash, 0};
    in_use.push_back(key);
    FontTextBatch batch;
    batch.id = item.id;
    batch.font = key;
    batch.view = entry->view;
    batch.vertex_buffer = buffer;
    batch.vertex_count = static_cast<uint32_t>(vertices.size());
    // The element's clip rectangle cut to the viewport: clip_x -20 with width 100 leaves 0 to 80.
    batch.clip_min_x = std::max(item.clip_x, 0.0f);
    batch.clip_min_y = std::max(item.clip_y, 0.0f);
    batch.clip_max_x = std::min(item.clip_x + item.clip_width, static_cast<float>(vw));
    batch.clip_max_y = std::min(item.clip_y + item.clip_height, static_cast<float>(vh));
    t.batches.push_back(batch);
  }
  // At most 16 fonts that no element uses stay cached.
  while (t.cache.size() >= 17) {
    auto victim = t.cache.end();
    for (auto it = t.cache.begin(); it != t.cache.end(); ++it) {
      // Batches just built hold this font's view, so it is kept however old its last_used_frame
      // is. Of the others, the one used longest ago goes first.
      if (std::find(in_use.begin(), in_use.end(), it->first) != in_use.end()) continue;
      if (victim == t.cache.end() || it->second.last_used_frame < victim->second.last_used_frame) victim = it;
    }
    // All cached fonts are in use, so the cache stays above the limit instead of looping forever.
    if (victim == t.cache.end()) break;
    sg_destroy_view(victim->second.view);
    sg_destroy_image(victim->second.image);
    t.cache.erase(victim);
  }
}

// Draws the atlas batches at once, while bitmap text is only queued and goes out in the single
// sdtx_draw at the end, on top of them. Game UI is left out when tool mode shows the editor
// camera, but the debug overlay can still appear.
void draw_text_overlays(const FrameRecords& frame) {
  const bool ui_hidden = frame.editor.tool_mode && frame.editor.editor_camera_active;
  bool text_written = false;
  if (!ui_hidden) {
    draw_batches();
    text_written = draw_fallback_text(frame);
  }
  // While the first snapshot is awaited and nothing is in the frame, the overlay is held back even
  // if it is switched on.
  const bool spinner = frame.editor.awaiting_snapshot && frame.revision == 0 && frame.items.empty();
  if (frame.editor.debug_overlay && !spinner) {
    sdtx_canvas(96, 54);
    sdtx_pos(3, 3);
    sdtx_color4f(0.88f, 0.92f, 0.98f, 1);
    sdtx_puts("Nalvo Player");
    sdtx_crlf();
    sdtx_color4f(0.62f, 0.70f, 0.82f, 1);
    // Status texts are passed to sdtx_puts rather than sdtx_printf, so a percent sign in them is
    // printed as it stands.
    sdtx_puts(frame.loading_status_text.c_str());
    if (frame.revision != 0) {
      sdtx_crlf();
      sdtx_printf("revision %llu", static_cast<unsigned long long>(frame.revision));
    }
    if (!frame.status_text.empty()) {
      sdtx_crlf();
      sdtx_puts(frame.status_text.c_str());
    }
    text_written = true;
  }
  if (text_written) sdtx_draw();
}

}  // namespace nalvo::render
