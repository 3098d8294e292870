// Build tool: rasterises a monospaced TrueType face into 8x8 one-bit cells for the debug-text
// drawer and writes them as a C++ source file. Usage: font_rasteriser <font.ttf> <out.cpp>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kCell = 8;
constexpr int kBaseline = 6;  // rows above the baseline; two rows remain for descenders

bool printable(unsigned code) { return (code >= 0x20 && code < 0x7F) || (code >= 0xA0 && code <= 0xFF); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <font.ttf> <out.cpp>\n", argv[0]);
    return 2;
  }
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  if (FT_Init_FreeType(&library) != 0 || FT_New_Face(library, argv[1], 0, &face) != 0) {
    std::fprintf(stderr, "cannot open font %s\n", argv[1]);
    return 1;
  }
  FT_Set_Pixel_Sizes(face, 0, 9);
  std::vector<unsigned char> cells(256 * kCell, 0);
  for (unsigned code = 0; code < 256; ++code) {
    if (!printable(code)) continue;
    if (FT_Load_Char(face, code, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME) != 0) continue;
    FT_GlyphSlot g = face->glyph;
    const FT_Bitmap& bm = g->bitmap;
    int left = g->bitmap_left;
    if (left < 0) left = 0;
    if (left + static_cast<int>(bm.width) > kCell) left = kCell - static_cast<int>(bm.width);
    if (left < 0) left = 0;
    int top = kBaseline - g->bitmap_top;
    for (unsigned row = 0; row < bm.rows; ++row) {
      int y = top + static_cast<int>(row);
      if (y < 0 || y >= kCell) continue;
      const unsigned char* src = bm.buffer + row * bm.pitch;
      for (unsigned col = 0; col < bm.width; ++col) {
        int x = left + static_cast<int>(col);
        if (x >= kCell) continue;
        bool on = (src[col / 8] >> (7 - col % 8)) & 1;
        if (on) cells[code * kCell + y] |= static_cast<unsigned char>(0x80 >> x);
      }
    }
  }
  FT_Done_Face(face);
  FT_Done_FreeType(library);

  std::ostringstream out;
  out << "// Generated at build time from the debug-text font; do not edit.\n";
  out << "#include <cstdint>\n\n";
  out << "// 256 cells of 8 rows, one byte a row, bit 7 the leftmost pixel.\n";
  out << "extern const uint8_t platform_debug_font_cells[256 * 8] = {\n";
  for (int i = 0; i < 256 * kCell; ++i) {
    out << "0x" << std::hex << static_cast<int>(cells[i]) << (i + 1 < 256 * kCell ? "," : "") << ((i % 16 == 15) ? "\n" : "");
  }
  out << "};\n";
  std::string tmp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file) return 1;
  }
  return std::rename(tmp.c_str(), argv[2]) == 0 ? 0 : 1;
}
