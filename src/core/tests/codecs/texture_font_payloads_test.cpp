/*
 * Encodes small, valid textures and fonts, then patches single fields or lengths in the bytes and
 * compares the decoder's error text exactly. The two sample builders supply the good values, and
 * the byte offsets used for patching depend on their contents, so a change to a sample can move
 * the fields behind it. Most forged payloads keep everything else consistent, because the decoder
 * reports the first check that fails and another defect could hide the one under test. Limits are
 * tried on both sides, with the accepted value next to the rejected one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "nalvo/payloads/cooked_font_payload.h"
#include "nalvo/payloads/texture_image_payload.h"
#include "payload_test_support.h"

namespace nalvo {
namespace {

using test::cut;
using test::error_of;
using test::kReadExceeded;
using test::put_u32_at;

// Three RGBA8 levels of 4 x 2, 2 x 1 and 1 x 1 texels need 32 + 8 + 4 = 44 bytes. The steps of 7
// modulo 256 do not repeat within 44 bytes, so a shifted or swapped byte breaks the comparison.
TextureImage image_4x2_three_levels() {
  TextureImage image;
  image.width = 4;
  image.height = 2;
  image.mip_count = 3;
  image.color_space = 0;
  image.pixels.resize(32 + 8 + 4);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 7);
  return image;
}

TEST(TextureImagePayload, RoundTripsAndLaysOutItsHeader) {
  const TextureImage image = image_4x2_three_levels();
  const Bytes payload = encode_texture_image_payload(image);
  // 24 header bytes, a 4-byte pixel length and 44 pixel bytes make 72. The assertion is fatal
  // because the magic check below slices the first four bytes.
  ASSERT_EQ(payload.size(), 24u + 4u + 44u);
  EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 4), (Bytes{'V', 'T', 'X', 'F'}));
  EXPECT_EQ(decode_texture_image_payload(payload), image);
}

TEST(TextureImagePayload, MipChainSizeIsChecked) {
  // One byte too few and one too many, so the size has to match the mip chain exactly and not
  // merely cover it.
  for (std::size_t size : {43u, 45u}) {
    SCOPED_TRACE(size);
    TextureImage image = image_4x2_three_levels();
    image.pixels.resize(size);
    EXPECT_EQ(error_of([&] { encode_texture_image_payload(image); }), "texture image contains invalid RGBA8 mip data");
    // Forge the payload the encoder refuses to write.
    Bytes payload = encode_texture_image_payload(image_4x2_three_levels());
    // Keeps only the header and appends the pixels with a length that matches them. The reader
    // then gets through all the bytes, and the mismatch with the mip chain is what fails, not a
    // short read or trailing data.
    payload.resize(24);
    BinaryWriter w;
    w.write_bytes(image.pixels);
    payload.insert(payload.end(), w.bytes().begin(), w.bytes().end());
    EXPECT_EQ(error_of([&] { decode_texture_image_payload(payload); }), "cooked texture has invalid dimensions");
  }
  // Zeroes width, height and mip count in turn. They lie side by side at offsets 8, 12 and 16,
  // which is where 8 + 4 * field comes from.
  for (int field : {0, 1, 2}) {
    TextureImage image = image_4x2_three_levels();
    (field == 0 ? image.width : field == 1 ? image.height : image.mip_count) = 0;
    EXPECT_EQ(error_of([&] { encode_texture_image_payload(image); }), "texture image contains invalid RGBA8 mip data");
    Bytes payload = encode_texture_image_payload(image_4x2_three_levels());
    put_u32_at(payload, 8 + 4 * static_cast<std::size_t>(field), 0);
    EXPECT_EQ(error_of([&] { decode_texture_image_payload(payload); }), "cooked texture has invalid dimensions");
  }
}

TEST(TextureImagePayload, HugeDimensionsFailWithoutWrapping) {
  // 2^16 x 2^16 texels at 4 bytes is 2^34: the sum must not wrap to a small number.
  Bytes payload = encode_texture_image_payload(image_4x2_three_levels());
  // With both sides at 2^32 - 1, a single level would need about 2^66 bytes, more than even a
  // 64-bit sum can hold.
  put_u32_at(payload, 8, 0xFFFFFFFFu);
  put_u32_at(payload, 12, 0xFFFFFFFFu);
  put_u32_at(payload, 16, 0xFFFFFFFFu);
  EXPECT_EQ(error_of([&] { decode_texture_image_payload(payload); }), "cooked texture has invalid dimensions");
  // A zero side with the largest mip count must not walk four billion levels.
  Bytes flat = encode_texture_image_payload(image_4x2_three_levels());
  put_u32_at(flat, 8, 0);
  put_u32_at(flat, 16, 0xFFFFFFFFu);
  EXPECT_EQ(error_of([&] { decode_texture_image_payload(flat); }), "cooked texture has invalid dimensions");
  TextureImage image = image_4x2_three_levels();
  // 2^34 is a multiple of 2^32, so a 32-bit size would come out as 0 and match the empty pixel
  // vector. The image is refused only if the size is computed without that wrap.
  image.width = image.height = 1u << 16;
  image.mip_count = 1;
  image.pixels.clear();
  EXPECT_EQ(error_of([&] { encode_texture_image_payload(image); }), "texture image contains invalid RGBA8 mip data");
}

// Each case departs from the good payload in one respect, apart from the color space case, which
// is also cut short to show that this check comes before the pixel read.
TEST(TextureImagePayload, Rejections) {
  const Bytes good = encode_texture_image_payload(image_4x2_three_levels());
  struct Case {
    const char* name;
    Bytes payload;
    const char* message;
  };
  Bytes bad_magic = good;
  bad_magic[3] = 'G';
  Bytes version_two = good;
  put_u32_at(version_two, 4, 2);
  Bytes color_space_two = cut(good, 24);  // fails before the pixels are read
  put_u32_at(color_space_two, 20, 2);
  // The stored length still says 44 while 43 bytes follow, so the reader runs out of input.
  Bytes cut_pixels = cut(good, good.size() - 1);
  // The header cut at 19 bytes ends inside the mip count, which occupies bytes 16 to 19.
  const Case cases[] = {
      {"magic", bad_magic, "unsupported cooked texture payload"},
      {"version", version_two, "unsupported cooked texture payload"},
      {"color space", color_space_two, "cooked texture has an invalid color space"},
      {"trailing", test::with_extra_byte(good), "cooked texture contains trailing data"},
      {"cut pixels", cut_pixels, kReadExceeded},
      {"cut header", cut(good, 19), kReadExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { decode_texture_image_payload(c.payload); }), c.message);
  }
}

// The two 4 x 4 glyph rectangles lie side by side and fill the 8 x 4 atlas, so a rectangle moved
// right or down by one texel leaves it. Negative metrics and kerning check that signs survive the
// round trip.
CookedFont sample_font() {
  CookedFont font;
  font.atlas_width = 8;
  font.atlas_height = 4;
  font.font_size = 32;
  font.ascender = 25;
  font.descender = -7;
  font.line_gap = 2;
  font.atlas_param0 = 0.4f;
  font.atlas_param1 = 8;
  font.glyphs = {CookedFontGlyph{'A', 20, 1, -2, 18, 24, 0, 0, 4, 4}, CookedFontGlyph{'V', 19, 0, -2, 19, 24, 4, 0, 4, 4}};
  font.kerning_pairs = {CookedFontKerningPair{'A', 'V', -1.5f}};
  font.atlas.resize(32);
  for (std::size_t i = 0; i < font.atlas.size(); ++i) font.atlas[i] = static_cast<std::uint8_t>(255 - i);
  return font;
}

// Offsets in the payload of sample_font().
constexpr std::size_t kAtlasWidthAt = 8;
constexpr std::size_t kFontSizeAt = 16;
// Six floats start at offset 16, the font size first, which puts the glyph count at 16 + 24 = 40.
constexpr std::size_t kGlyphCountAt = 40;
constexpr std::size_t kFirstGlyphAt = 44;
// Two glyph records of 40 bytes each give 44 + 80 = 124. This holds only while sample_font() has
// exactly two glyphs.
constexpr std::size_t kKerningCountAt = kFirstGlyphAt + 2 * 40;

TEST(CookedFontPayload, RoundTrips) {
  const CookedFont font = sample_font();
  const Bytes payload = encode_cooked_font_payload(font);
  // After the kerning count come one 12-byte pair, the 4-byte atlas length and 32 atlas bytes: 124
  // + 4 + 12 + 4 + 32 = 176.
  EXPECT_EQ(payload.size(), kKerningCountAt + 4 + 12 + 4 + 32);
  EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 4), (Bytes{'V', 'F', 'N', 'T'}));
  EXPECT_EQ(decode_cooked_font_payload(payload), font);
}

// Each font breaks one rule, and the encoder reports all three with the same message.
TEST(CookedFontPayload, EncoderRefusesInconsistentFonts) {
  CookedFont no_glyphs = sample_font();
  no_glyphs.glyphs.clear();
  CookedFont short_atlas = sample_font();
  short_atlas.atlas.pop_back();
  CookedFont zero_width = sample_font();
  zero_width.atlas_width = 0;
  for (const CookedFont& font : {no_glyphs, short_atlas, zero_width}) {
    EXPECT_EQ(error_of([&] { encode_cooked_font_payload(font); }), "cooked font contains invalid atlas or metric data");
  }
}

TEST(CookedFontPayload, DimensionAndCountLimits) {
  const Bytes good = encode_cooked_font_payload(sample_font());
  // An atlas side of 4096 passes the dimension check (and then fails on the atlas size).
  Bytes wide = good;
  // A wider atlas keeps the glyph rectangles inside it, so the size check is what remains to fail:
  // 4096 x 4 = 16384 bytes are called for and 32 are stored.
  put_u32_at(wide, kAtlasWidthAt, 4096);
  EXPECT_EQ(error_of([&] { decode_cooked_font_payload(wide); }), "cooked font has invalid atlas data");
  for (std::uint32_t width : {0u, 4097u}) {
    Bytes bad = good;
    put_u32_at(bad, kAtlasWidthAt, width);
    EXPECT_EQ(error_of([&] { decode_cooked_font_payload(bad); }), "cooked font has invalid dimensions or glyph count");
  }
  for (std::uint32_t count : {0u, 65537u}) {
    Bytes bad = good;
    put_u32_at(bad, kGlyphCountAt, count);
    EXPECT_EQ(error_of([&] { decode_cooked_font_payload(bad); }), "cooked font has invalid dimensions or glyph count");
  }
  // The largest glyph count passes the limit and then runs out of bytes.
  CookedFont plain = sample_font();
  // With the count raised, the bytes behind the two real glyphs are read as glyphs too. An empty
  // kerning list and a zeroed atlas leave 4 + 4 + 32 = 40 bytes, exactly one record with an empty
  // rectangle, so the fourth glyph hits the end. Nonzero atlas bytes could trip the rectangle
  // check first.
  plain.kerning_pairs.clear();
  std::fill(plain.atlas.begin(), plain.atlas.end(), std::uint8_t{0});
  Bytes many_glyphs = encode_cooked_font_payload(plain);
  put_u32_at(many_glyphs, kGlyphCountAt, 65536);
  EXPECT_EQ(error_of([&] { decode_cooked_font_payload(many_glyphs); }), kReadExceeded);
}

// Patches the first glyph's rectangle against the 8 x 4 atlas. In the wrapping case 0xFFFFFFFE + 4
// would become 2 in 32 bits and look as if it fitted.
TEST(CookedFontPayload, GlyphRectanglesStayInTheAtlas) {
  const Bytes good = encode_cooked_font_payload(sample_font());
  struct Case {
    std::uint32_t atlas_x, rect_width;
    const char* message;
  };
  const Case cases[] = {
      {4, 4, nullptr},  // ends exactly at the atlas edge
      {5, 4, "cooked font glyph exceeds its atlas"},
      {0xFFFFFFFEu, 4, "cooked font glyph exceeds its atlas"},  // would wrap in 32 bits
  };
  for (const Case& c : cases) {
    Bytes payload = good;
    put_u32_at(payload, kFirstGlyphAt + 24, c.atlas_x);
    put_u32_at(payload, kFirstGlyphAt + 32, c.rect_width);
    // A null message marks the case that must decode. It reads the patched value back, which also
    // confirms that the offset hits atlas_x.
    if (c.message) {
      EXPECT_EQ(error_of([&] { decode_cooked_font_payload(payload); }), c.message);
    } else {
      EXPECT_EQ(decode_cooked_font_payload(payload).glyphs[0].atlas_x, c.atlas_x);
    }
  }
  Bytes tall = good;
  put_u32_at(tall, kFirstGlyphAt + 28, 1);  // atlas_y 1 + height 4 > 4
  EXPECT_EQ(error_of([&] { decode_cooked_font_payload(tall); }), "cooked font glyph exceeds its atlas");
}

TEST(CookedFontPayload, KerningCountLimit) {
  CookedFont font = sample_font();
  font.kerning_pairs.assign(kCookedFontMaxKerningPairs, CookedFontKerningPair{1, 2, 0.5f});
  // A font with exactly the largest number of pairs must survive both the encoder and the decoder.
  EXPECT_EQ(decode_cooked_font_payload(encode_cooked_font_payload(font)).kerning_pairs.size(), kCookedFontMaxKerningPairs);
  Bytes bad = encode_cooked_font_payload(sample_font());
  put_u32_at(bad, kKerningCountAt, kCookedFontMaxKerningPairs + 1);
  EXPECT_EQ(error_of([&] { decode_cooked_font_payload(bad); }), "cooked font has too many kerning pairs");
  // The same forged payload with the count at the limit gets past the limit check. Only 48 bytes
  // follow, room for four 12-byte pairs, so it ends as a short read.
  put_u32_at(bad, kKerningCountAt, kCookedFontMaxKerningPairs);
  EXPECT_EQ(error_of([&] { decode_cooked_font_payload(bad); }), kReadExceeded);
}

TEST(CookedFontPayload, AtlasAndMetricRejections) {
  const Bytes good = encode_cooked_font_payload(sample_font());
  Bytes bad_magic = good;
  bad_magic[0] = 'W';
  Bytes version_two = good;
  put_u32_at(version_two, 4, 2);
  EXPECT_EQ(error_of([&] { decode_cooked_font_payload(bad_magic); }), "unsupported cooked font payload");
  EXPECT_EQ(error_of([&] { decode_cooked_font_payload(version_two); }), "unsupported cooked font payload");
  // An extra byte shares its message with a wrong atlas size here, whereas the texture decoder has
  // a separate text for trailing data.
  EXPECT_EQ(error_of([&] { decode_cooked_font_payload(test::with_extra_byte(good)); }), "cooked font has invalid atlas data");
  for (float size : {0.0f, -4.0f}) {
    Bytes bad = good;
    put_u32_at(bad, kFontSizeAt, std::bit_cast<std::uint32_t>(size));
    EXPECT_EQ(error_of([&] { decode_cooked_font_payload(bad); }), "cooked font has invalid atlas data");
  }
  Bytes nan_size = good;
  put_u32_at(nan_size, kFontSizeAt, std::bit_cast<std::uint32_t>(std::numeric_limits<float>::quiet_NaN()));
  // A NaN size decodes without an error, unlike zero and negative sizes, so a caller cannot take a
  // decoded font size to be a number.
  EXPECT_NO_THROW(decode_cooked_font_payload(nan_size));
  // Removes the 4-byte length and the 32 atlas bytes, then adds 31 bytes with a matching length.
  // Only the comparison with 8 x 4 can fail.
  Bytes smaller_atlas = cut(good, good.size() - 36);
  BinaryWriter w;
  w.write_bytes(Bytes(31, 1));
  smaller_atlas.insert(smaller_atlas.end(), w.bytes().begin(), w.bytes().end());
  EXPECT_EQ(error_of([&] { decode_cooked_font_payload(smaller_atlas); }), "cooked font has invalid atlas data");
  // Here the length still says 32 while 31 bytes remain, so the read fails before the atlas size
  // is compared.
  EXPECT_EQ(error_of([&] { decode_cooked_font_payload(cut(good, good.size() - 1)); }), kReadExceeded);
}

}  // namespace
}  // namespace nalvo
