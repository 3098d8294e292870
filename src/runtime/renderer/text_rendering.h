// The game UI's text, drawn with signed-distance-field fonts: each text element becomes one
// vertex buffer of textured quads, laid out with its font, size, wrapping and alignment and
// clipped to its clip rectangle. Fonts are uploaded once per content and shared; the built-in
// font stands in while a font is missing. Elements without a batch fall back to the bitmap
// debug text. The debug text block closes the display pass's drawing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "nalvo/payloads/cooked_font_payload.h"
#include "platform/gfx.h"
#include "renderer_stages.h"
#include "ui_screen_items.h"

namespace nalvo::render {

// The built-in font's asset id, content hash and key.
inline constexpr uint64_t kBuiltinFontId = 0xCAA8760079897937ull;

struct FontKey {
  uint32_t kind = 7;
  uint64_t content_key = 0;
  uint64_t variant = 0;
  friend bool operator==(const FontKey&, const FontKey&) = default;
};
struct FontKeyHash {
  size_t operator()(const FontKey& k) const noexcept { return std::hash<uint64_t>{}(k.content_key ^ (uint64_t{k.kind} << 56)); }
};

struct FontGpuEntry {
  uint64_t content_hash = 0;
  CookedFont font;  // metrics, glyphs and kerning; the atlas bytes are released once uploaded
  std::unordered_map<uint32_t, size_t> glyph_index;
  std::unordered_map<uint64_t, float> kerning;  // (first << 32 | second) → amount
  sg_image image{};
  sg_view view{};
  uint64_t atlas_bytes = 0;
  uint64_t last_used_frame = 0;
};

struct FontTextVertex {
  float x, y;  // clip space
  float u, v;
  float color[4];
};
static_assert(sizeof(FontTextVertex) == 32);

struct FontTextBatch {
  uint64_t id = 0;
  FontKey font;
  sg_view view{};
  sg_buffer vertex_buffer{};
  uint32_t vertex_count = 0;
  float clip_min_x = 0, clip_min_y = 0, clip_max_x = 0, clip_max_y = 0;
};

struct FontText {
  std::unordered_map<FontKey, FontGpuEntry, FontKeyHash> cache;
  std::vector<FontTextBatch> batches;
  sg_shader shader{};
  sg_pipeline pipeline{};
  sg_sampler sampler{};
  void release_all();
};
FontText& font_text();

// Uploads a font under its key (an existing entry stays); null when the font objects, the atlas
// image or its view cannot be made.
FontGpuEntry* upload_font(const FontKey& key, CookedFont font, const char* image_label, const char* view_label,
                          uint64_t frame);
// The built-in font, decoded and uploaded on first use; null when that fails.
FontGpuEntry* builtin_font_entry(uint64_t frame);
// The built-in font's cooked payload, decoded from the embedded text.
CookedFont decode_builtin_font();

const CookedFontGlyph* font_glyph(const FontGpuEntry& entry, uint32_t code_point);
float font_line_width(const FontGpuEntry& entry, const std::vector<uint32_t>& code_points);
void append_font_vertex(std::vector<FontTextVertex>& vertices, float x, float y, float u, float v,
                        const std::array<float, 4>& color, float viewport_width, float viewport_height);
// UTF-8 into code points; every malformed byte sequence gives U+FFFD.
std::vector<uint32_t> decode_utf8(const std::string& text);
// The vertices of one text element laid out with a font (wrapping, ellipsis, alignment).
std::vector<FontTextVertex> layout_text_element(const FontGpuEntry& entry, const UiScreenRenderItem& item,
                                                float viewport_width, float viewport_height);
// Bytes of a line cut to `max_chars` with "..." (always when forced).
std::string ellipsize_ui_line(std::string line, size_t max_chars, bool force);

// The signature the batches are rebuilt on: every text element's fields, its font's content
// hash (`font_hash` of its font asset) and the viewport.
uint64_t font_text_signature_of(const std::vector<UiScreenRenderItem>& items, int viewport_width, int viewport_height,
                                const std::function<uint64_t(uint64_t font_asset)>& font_hash);
// Rebuilds the batches, choosing each element's font with `choose_font` (null: no batch).
void rebuild_font_text_batches(const std::vector<UiScreenRenderItem>& items, int viewport_width, int viewport_height,
                               const std::function<FontGpuEntry*(const UiScreenRenderItem&)>& choose_font, uint64_t frame);

// Inside the display pass: the batches, the bitmap fallback and the debug text block.
void draw_text_overlays(const FrameRecords& frame);

}  // namespace nalvo::render
