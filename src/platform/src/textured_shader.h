#pragma once

// The shader wiring the two 2D helpers (debug text and immediate-mode drawing) share: vertex
// attributes `position`, `texcoord0` and `color0` at locations 0 to 2, and one 2D float texture
// with a filtering sampler in the fragment stage, bound at slot 0. Each helper keeps its own
// GLSL: the positions, texture coordinates and what is sampled differ.

#include "platform/gfx.h"

namespace platform_gfx {

// `texture_name` is the sampler2D the fragment source declares at binding 0.
inline sg_shader_desc textured_vertex_color_shader(const char* vertex_source, const char* fragment_source,
                                                   const char* texture_name, const char* label) {
  sg_shader_desc shd{};
  shd.vertex_func = {vertex_source, "main"};
  shd.fragment_func = {fragment_source, "main"};
  shd.attrs[0] = {SG_SHADERATTRBASETYPE_FLOAT, "position", "TEXCOORD", 0};
  shd.attrs[1] = {SG_SHADERATTRBASETYPE_FLOAT, "texcoord0", "TEXCOORD", 1};
  shd.attrs[2] = {SG_SHADERATTRBASETYPE_FLOAT, "color0", "TEXCOORD", 2};
  shd.views[0].texture = {SG_SHADERSTAGE_FRAGMENT, SG_IMAGETYPE_2D, SG_IMAGESAMPLETYPE_FLOAT, false, 0};
  shd.samplers[0] = {SG_SHADERSTAGE_FRAGMENT, SG_SAMPLERTYPE_FILTERING, 0};
  shd.texture_sampler_pairs[0] = {SG_SHADERSTAGE_FRAGMENT, 0, 0, texture_name};
  shd.label = label;
  return shd;
}

}  // namespace platform_gfx
