/*
 * Writes a font with its glyph metrics, kerning pairs and atlas pixels as one versioned payload,
 * and reads it back. Both directions go through header, metrics, glyphs, kerning pairs and atlas
 * in that order, so a change to one needs the same change in the other and a new version number.
 * The decoder checks dimensions and counts before it reserves memory for them, and any violation
 * throws.
 */
#include "nalvo/payloads/cooked_font_payload.h"

#include <limits>
#include <stdexcept>

namespace nalvo {

namespace {

constexpr std::uint32_t kFontMagic = 0x544E4656u;  // "VFNT"
constexpr std::uint32_t kFontVersion = 1;
// Ten four-byte fields: the codepoint, five floats and four atlas integers.
constexpr std::uint64_t kGlyphBytes = 40;
// Two four-byte glyph references and one float.
constexpr std::uint64_t kKerningPairBytes = 12;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

bool within(std::uint32_t start, std::uint32_t extent, std::uint32_t limit) {
  // The sum is taken in 64 bits, since a start of 0xFFFFFFFF plus an extent of 2 would wrap to 1
  // in 32 bits and pass. Ending exactly at the limit is allowed.
  return static_cast<std::uint64_t>(start) + extent <= limit;
}

}  // namespace

Bytes encode_cooked_font_payload(const CookedFont& font) {
  // Widened before multiplying: 65536 * 65536 would be 0 in 32 bits. The atlas holds one byte per
  // pixel.
  const std::uint64_t atlas_bytes = static_cast<std::uint64_t>(font.atlas_width) * font.atlas_height;
  // At least one glyph is required, but the kerning list may be empty. The two size limits make
  // the casts to 32-bit counts below lossless.
  if (font.atlas_width == 0 || font.atlas_height == 0 || font.atlas.size() != atlas_bytes || font.glyphs.empty() ||
      font.glyphs.size() > std::numeric_limits<std::uint32_t>::max() ||
      font.kerning_pairs.size() > std::numeric_limits<std::uint32_t>::max()) {
    fail("cooked font contains invalid atlas or metric data");
  }
  BinaryWriter writer;
  writer.write_u32(kFontMagic);
  writer.write_u32(kFontVersion);
  writer.write_u32(font.atlas_width);
  writer.write_u32(font.atlas_height);
  // The order of this list is the stored order, and the decoder reads the same six values one by
  // one.
  for (float v : {font.font_size, font.ascender, font.descender, font.line_gap, font.atlas_param0, font.atlas_param1}) {
    write_f32(writer, v);
  }
  writer.write_u32(static_cast<std::uint32_t>(font.glyphs.size()));
  for (const CookedFontGlyph& g : font.glyphs) {
    writer.write_u32(g.codepoint);
    for (float v : {g.advance, g.offset_x, g.offset_y, g.quad_width, g.quad_height}) write_f32(writer, v);
    writer.write_u32(g.atlas_x);
    writer.write_u32(g.atlas_y);
    writer.write_u32(g.atlas_rect_width);
    writer.write_u32(g.atlas_rect_height);
  }
  writer.write_u32(static_cast<std::uint32_t>(font.kerning_pairs.size()));
  for (const CookedFontKerningPair& pair : font.kerning_pairs) {
    writer.write_u32(pair.first);
    writer.write_u32(pair.second);
    write_f32(writer, pair.adjustment);
  }
  writer.write_bytes(font.atlas);
  return std::move(writer).bytes();
}

CookedFont decode_cooked_font_payload(ByteSpan payload) {
  BinaryReader reader(payload);
  // `||` evaluates from left to right, so the magic is read before the version, and a wrong magic
  // stops without reading further.
  if (reader.read_u32() != kFontMagic || reader.read_u32() != kFontVersion) fail("unsupported cooked font payload");
  CookedFont font;
  font.atlas_width = reader.read_u32();
  font.atlas_height = reader.read_u32();
  font.font_size = read_f32(reader);
  font.ascender = read_f32(reader);
  font.descender = read_f32(reader);
  font.line_gap = read_f32(reader);
  font.atlas_param0 = read_f32(reader);
  font.atlas_param1 = read_f32(reader);
  const std::uint32_t glyph_count = reader.read_u32();
  // This has to come before the reservation, and it also gives the glyph check below a non-empty
  // atlas to compare against.
  if (font.atlas_width < 1 || font.atlas_width > kCookedFontMaxAtlasSide || font.atlas_height < 1 ||
      font.atlas_height > kCookedFontMaxAtlasSide || glyph_count < 1 || glyph_count > kCookedFontMaxGlyphs) {
    fail("cooked font has invalid dimensions or glyph count");
  }
  reserve_bounded(font.glyphs, glyph_count, reader, kGlyphBytes);
  for (std::uint32_t i = 0; i < glyph_count; ++i) {
    CookedFontGlyph g;
    g.codepoint = reader.read_u32();
    g.advance = read_f32(reader);
    g.offset_x = read_f32(reader);
    g.offset_y = read_f32(reader);
    g.quad_width = read_f32(reader);
    g.quad_height = read_f32(reader);
    g.atlas_x = reader.read_u32();
    g.atlas_y = reader.read_u32();
    g.atlas_rect_width = reader.read_u32();
    g.atlas_rect_height = reader.read_u32();
    // In an atlas 512 wide, a rectangle at x = 500 may be 12 wide but not 13. A rectangle of zero
    // size passes, as a glyph without pixels needs.
    if (!within(g.atlas_x, g.atlas_rect_width, font.atlas_width) ||
        !within(g.atlas_y, g.atlas_rect_height, font.atlas_height)) {
      fail("cooked font glyph exceeds its atlas");
    }
    font.glyphs.push_back(g);
  }
  const std::uint32_t pair_count = reader.read_u32();
  if (pair_count > kCookedFontMaxKerningPairs) fail("cooked font has too many kerning pairs");
  reserve_bounded(font.kerning_pairs, pair_count, reader, kKerningPairBytes);
  for (std::uint32_t i = 0; i < pair_count; ++i) {
    CookedFontKerningPair pair;
    pair.first = reader.read_u32();
    pair.second = reader.read_u32();
    pair.adjustment = read_f32(reader);
    font.kerning_pairs.push_back(pair);
  }
  // This is a view into the payload, so the pixels are copied below to let the font outlive it.
  const ByteSpan atlas = reader.read_bytes_view();
  // A NaN font size is not "not above zero" here: only zero and negatives are refused.
  if (atlas.size() != static_cast<std::uint64_t>(font.atlas_width) * font.atlas_height || reader.remaining() != 0 ||
      font.font_size <= 0.0f) {
    fail("cooked font has invalid atlas data");
  }
  font.atlas.assign(atlas.begin(), atlas.end());
  return font;
}

}  // namespace nalvo
