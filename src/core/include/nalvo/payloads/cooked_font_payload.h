#pragma once

// A cooked distance-field font (single-channel glyph atlas, metrics, glyph rectangles and
// kerning pairs) and its "VFNT" payload.

#include <cstdint>
#include <vector>

#include "nalvo/binary_stream.h"

namespace nalvo {

// Sizes are in pixels at the font's font_size.
struct CookedFontGlyph {
  std::uint32_t codepoint = 0;
  float advance = 0.0f;
  float offset_x = 0.0f;
  float offset_y = 0.0f;
  float quad_width = 0.0f;
  float quad_height = 0.0f;
  std::uint32_t atlas_x = 0;
  std::uint32_t atlas_y = 0;
  std::uint32_t atlas_rect_width = 0;
  std::uint32_t atlas_rect_height = 0;
  friend bool operator==(const CookedFontGlyph&, const CookedFontGlyph&) = default;
};

struct CookedFontKerningPair {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  float adjustment = 0.0f;
  friend bool operator==(const CookedFontKerningPair&, const CookedFontKerningPair&) = default;
};

struct CookedFont {
  std::uint32_t atlas_width = 0;
  std::uint32_t atlas_height = 0;
  float font_size = 48.0f;
  float ascender = 0.0f;
  float descender = 0.0f;
  float line_gap = 0.0f;
  float atlas_param0 = 0.5f;
  float atlas_param1 = 64.0f;
  std::vector<CookedFontGlyph> glyphs;
  std::vector<CookedFontKerningPair> kerning_pairs;
  Bytes atlas;  // atlas_width times atlas_height distance values, rows in order
  friend bool operator==(const CookedFont&, const CookedFont&) = default;
};

inline constexpr std::uint32_t kCookedFontMaxAtlasSide = 4096;
inline constexpr std::uint32_t kCookedFontMaxGlyphs = 65536;
inline constexpr std::uint32_t kCookedFontMaxKerningPairs = 1000000;

// Throws std::runtime_error("cooked font contains invalid atlas or metric data") when the
// atlas size does not match its sides or there is no glyph.
Bytes encode_cooked_font_payload(const CookedFont& font);
CookedFont decode_cooked_font_payload(ByteSpan payload);

}  // namespace nalvo
