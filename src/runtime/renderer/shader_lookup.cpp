/*
 * Finds embedded GLSL by number in a linear scan; requiring an underscore after the number keeps
 * "1" from matching "10_world_lit.vert".
 */
#include <cstring>
#include <stdexcept>
#include <string>

#include "shader_sources.h"

namespace nalvo::render {

const char* shader_source(const char* number) {
  for (const EmbeddedShader& s : embedded_shaders()) {
    if (std::strncmp(s.name, number, std::strlen(number)) == 0 && s.name[std::strlen(number)] == '_') return s.source;
  }
  throw std::out_of_range(std::string("no embedded shader numbered ") + number);
}

}  // namespace nalvo::render
