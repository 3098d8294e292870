#pragma once

// Small closed meshes built from a size, for described mesh assets: a box and a square
// pyramid, centred on the origin, with flat normals, tangents and per-face UVs, wound
// counter-clockwise seen from outside.

#include <array>
#include <string>

#include "nalvo/payloads/mesh_geometry_payload.h"

namespace nalvo::demo {

// "box" or "pyramid"; throws std::runtime_error for another shape or a size that is not
// positive and finite.
MeshGeometry make_shape_mesh(const std::string& shape, std::array<float, 3> size, std::array<float, 4> color);

}  // namespace nalvo::demo
