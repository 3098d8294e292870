// Build tool: cooks the player's built-in signed-distance-field font from a TrueType face.
// Usage: sdf_font_cooker FONT.ttf OUTPUT.cpp
// Renders the glyphs the UI text needs at 48 pixels with FreeType's distance-field renderer,
// packs them into a 1024 × 1024 atlas, writes the cooked font payload ("VFNT", version 1),
// compresses it with zlib and embeds it as base64 text with its two sizes.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MODULE_H
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kPixelSize = 48;
constexpr int kAtlasSide = 1024;
constexpr int kSpread = 8;

struct Glyph {
  uint32_t code;
  float advance, offset_x, offset_y, width, height;
  uint32_t x, y, w, h;
};

struct Writer {
  std::vector<uint8_t> bytes;
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void f32(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    u32(bits);
  }
};

std::vector<uint32_t> code_points() {
  std::vector<uint32_t> codes;
  for (uint32_t c = 0x20; c <= 0x7E; ++c) codes.push_back(c);
  for (uint32_t c = 0xA0; c <= 0xFF; ++c) codes.push_back(c);
  for (uint32_t c : {0x2013u, 0x2014u, 0x2018u, 0x2019u, 0x201Cu, 0x201Du, 0x2022u, 0x2026u, 0x20ACu, 0xFFFDu}) codes.push_back(c);
  return codes;
}

std::string base64(const std::vector<uint8_t>& data) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    uint32_t n = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < data.size()) n |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < data.size()) n |= data[i + 2];
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += i + 1 < data.size() ? table[(n >> 6) & 63] : '=';
    out += i + 2 < data.size() ? table[n & 63] : '=';
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: sdf_font_cooker FONT.ttf OUTPUT.cpp\n");
    return 2;
  }
  FT_Library library;
  FT_Face face;
  if (FT_Init_FreeType(&library) != 0 || FT_New_Face(library, argv[1], 0, &face) != 0) {
    std::fprintf(stderr, "sdf_font_cooker: cannot open %s\n", argv[1]);
    return 1;
  }
  FT_Int spread = kSpread;
  FT_Property_Set(library, "sdf", "spread", &spread);
  FT_Set_Pixel_Sizes(face, 0, kPixelSize);

  std::vector<uint8_t> atlas(static_cast<size_t>(kAtlasSide) * kAtlasSide, 0);
  std::vector<Glyph> glyphs;
  int pen_x = 0, pen_y = 0, row_height = 0;
  for (uint32_t code : code_points()) {
    FT_UInt index = FT_Get_Char_Index(face, code);
    if (index == 0 && code != 0x20 && code != 0xA0) continue;
    if (FT_Load_Glyph(face, index, FT_LOAD_DEFAULT) != 0) continue;
    Glyph g{};
    g.code = code;
    g.advance = static_cast<float>(face->glyph->advance.x) / 64.0f;
    if (face->glyph->outline.n_points > 0 && FT_Render_Glyph(face->glyph, FT_RENDER_MODE_SDF) == 0) {
      const FT_Bitmap& bitmap = face->glyph->bitmap;
      const int w = static_cast<int>(bitmap.width), h = static_cast<int>(bitmap.rows);
      if (pen_x + w + 1 > kAtlasSide) {
        pen_x = 0;
        pen_y += row_height + 1;
        row_height = 0;
      }
      if (pen_y + h > kAtlasSide) {
        std::fprintf(stderr, "sdf_font_cooker: the atlas is full\n");
        return 1;
      }
      for (int y = 0; y < h; ++y) {
        const uint8_t* row = bitmap.buffer + static_cast<ptrdiff_t>(y) * bitmap.pitch;
        std::memcpy(&atlas[static_cast<size_t>(pen_y + y) * kAtlasSide + static_cast<size_t>(pen_x)], row, static_cast<size_t>(w));
      }
      g.x = static_cast<uint32_t>(pen_x);
      g.y = static_cast<uint32_t>(pen_y);
      g.w = static_cast<uint32_t>(w);
      g.h = static_cast<uint32_t>(h);
      g.width = static_cast<float>(w);
      g.height = static_cast<float>(h);
      g.offset_x = static_cast<float>(face->glyph->bitmap_left);
      g.offset_y = -static_cast<float>(face->glyph->bitmap_top);
      pen_x += w + 1;
      row_height = std::max(row_height, h);
    }
    glyphs.push_back(g);
  }

  struct Pair {
    uint32_t first, second;
    float amount;
  };
  std::vector<Pair> kerning;
  if (FT_HAS_KERNING(face)) {
    for (const Glyph& a : glyphs) {
      for (const Glyph& b : glyphs) {
        if (a.code > 0x7E || b.code > 0x7E) continue;
        FT_Vector k;
        if (FT_Get_Kerning(face, FT_Get_Char_Index(face, a.code), FT_Get_Char_Index(face, b.code), FT_KERNING_DEFAULT, &k) == 0 &&
            k.x != 0) {
          kerning.push_back({a.code, b.code, static_cast<float>(k.x) / 64.0f});
        }
      }
    }
  }

  Writer out;
  out.u32(0x544E4656u);
  out.u32(1);
  out.u32(kAtlasSide);
  out.u32(kAtlasSide);
  out.f32(static_cast<float>(kPixelSize));
  out.f32(static_cast<float>(face->size->metrics.ascender) / 64.0f);
  out.f32(static_cast<float>(face->size->metrics.descender) / 64.0f);
  out.f32(0.0f);
  out.f32(128.0f / 255.0f);
  out.f32(static_cast<float>(kSpread) * 8.0f);
  out.u32(static_cast<uint32_t>(glyphs.size()));
  for (const Glyph& g : glyphs) {
    out.u32(g.code);
    for (float v : {g.advance, g.offset_x, g.offset_y, g.width, g.height}) out.f32(v);
    out.u32(g.x);
    out.u32(g.y);
    out.u32(g.w);
    out.u32(g.h);
  }
  out.u32(static_cast<uint32_t>(kerning.size()));
  for (const Pair& p : kerning) {
    out.u32(p.first);
    out.u32(p.second);
    out.f32(p.amount);
  }
  out.u32(static_cast<uint32_t>(atlas.size()));
  out.bytes.insert(out.bytes.end(), atlas.begin(), atlas.end());

  uLongf compressed_size = compressBound(static_cast<uLong>(out.bytes.size()));
  std::vector<uint8_t> compressed(compressed_size);
  if (compress2(compressed.data(), &compressed_size, out.bytes.data(), static_cast<uLong>(out.bytes.size()), 9) != Z_OK) {
    std::fprintf(stderr, "sdf_font_cooker: compression failed\n");
    return 1;
  }
  compressed.resize(compressed_size);
  const std::string text = base64(compressed);

  std::FILE* file = std::fopen(argv[2], "w");
  if (!file) return 1;
  std::fprintf(file, "// Generated from %s by sdf_font_cooker; do not edit.\n", argv[1]);
  std::fprintf(file, "#include \"builtin_font.h\"\nnamespace nalvo::render {\n");
  std::fprintf(file, "const BuiltinFontData kBuiltinFont{%zu, %zu, %zu, %zu,\n", compressed.size(), out.bytes.size(),
               glyphs.size(), kerning.size());
  for (size_t i = 0; i < text.size(); i += 96) std::fprintf(file, "\"%s\"\n", text.substr(i, 96).c_str());
  std::fprintf(file, "};\n}  // namespace nalvo::render\n");
  std::fclose(file);
  FT_Done_Face(face);
  FT_Done_FreeType(library);
  return 0;
}
