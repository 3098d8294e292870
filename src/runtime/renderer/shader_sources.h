// The GLSL 4.50 sources the renderer compiles, embedded in the program at build time and
// numbered as the shading stages refer to them ("10_world_lit.vert", "11_world_lit.frag", ...).
#pragma once

#include <vector>

namespace nalvo::render {

enum class ShaderStage { Vertex, Fragment };

struct EmbeddedShader {
  const char* name;
  ShaderStage stage;
  const char* source;
};

const std::vector<EmbeddedShader>& embedded_shaders();

// The source of a shader by its number ("05" ... "23"); throws std::out_of_range when unknown.
const char* shader_source(const char* number);

}  // namespace nalvo::render
