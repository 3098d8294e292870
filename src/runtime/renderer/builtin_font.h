// The built-in distance-field font the player carries: a cooked font payload, compressed with
// zlib and embedded as base64 text when the project is built.
#pragma once

#include <cstddef>

namespace nalvo::render {

struct BuiltinFontData {
  size_t compressed_size;
  size_t uncompressed_size;
  size_t glyph_count;
  size_t kerning_count;
  const char* base64;
};

extern const BuiltinFontData kBuiltinFont;

}  // namespace nalvo::render
