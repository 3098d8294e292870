#include "mesh_shapes.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace nalvo::demo {

namespace {

using Vec3 = std::array<float, 3>;

Vec3 sub(Vec3 a, Vec3 b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

Vec3 normalise(Vec3 v) {
  const float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  return {v[0] / length, v[1] / length, v[2] / length};
}

Vec3 cross(Vec3 a, Vec3 b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Appends one flat polygon (3 or 4 corners, counter-clockwise from outside) as a fan.
void add_face(MeshGeometry& mesh, std::initializer_list<Vec3> corners, std::array<float, 4> color) {
  static constexpr std::array<std::array<float, 2>, 4> quad_uv{{{0, 1}, {1, 1}, {1, 0}, {0, 0}}};
  static constexpr std::array<std::array<float, 2>, 3> triangle_uv{{{0, 1}, {1, 1}, {0.5f, 0}}};
  const Vec3* c = corners.begin();
  const Vec3 edge = sub(c[1], c[0]);
  const Vec3 normal = normalise(cross(edge, sub(c[2], c[0])));
  const Vec3 tangent = normalise(edge);
  const auto first = static_cast<std::uint32_t>(mesh.vertices.size());
  for (std::size_t i = 0; i < corners.size(); ++i) {
    MeshVertex vertex;
    vertex.position = c[i];
    vertex.normal = normal;
    vertex.color = color;
    vertex.uv = corners.size() == 4 ? quad_uv[i] : triangle_uv[i];
    vertex.tangent = {tangent[0], tangent[1], tangent[2], 1.0f};
    mesh.vertices.push_back(vertex);
  }
  for (std::uint32_t i = 1; i + 1 < corners.size(); ++i) {
    mesh.indices.insert(mesh.indices.end(), {first, first + i, first + i + 1});
  }
}

}  // namespace

MeshGeometry make_shape_mesh(const std::string& shape, std::array<float, 3> size, std::array<float, 4> color) {
  for (float s : size) {
    if (!std::isfinite(s) || s <= 0.0f) throw std::runtime_error("a mesh size must be positive");
  }
  const float x = size[0] / 2, y = size[1] / 2, z = size[2] / 2;
  MeshGeometry mesh;
  if (shape == "box") {
    add_face(mesh, {{-x, -y, z}, {x, -y, z}, {x, y, z}, {-x, y, z}}, color);      // +z
    add_face(mesh, {{x, -y, -z}, {-x, -y, -z}, {-x, y, -z}, {x, y, -z}}, color);  // -z
    add_face(mesh, {{x, -y, z}, {x, -y, -z}, {x, y, -z}, {x, y, z}}, color);      // +x
    add_face(mesh, {{-x, -y, -z}, {-x, -y, z}, {-x, y, z}, {-x, y, -z}}, color);  // -x
    add_face(mesh, {{-x, y, z}, {x, y, z}, {x, y, -z}, {-x, y, -z}}, color);      // +y
    add_face(mesh, {{-x, -y, -z}, {x, -y, -z}, {x, -y, z}, {-x, -y, z}}, color);  // -y
  } else if (shape == "pyramid") {
    const Vec3 apex{0, y, 0};
    add_face(mesh, {{-x, -y, z}, {x, -y, z}, apex}, color);
    add_face(mesh, {{x, -y, z}, {x, -y, -z}, apex}, color);
    add_face(mesh, {{x, -y, -z}, {-x, -y, -z}, apex}, color);
    add_face(mesh, {{-x, -y, -z}, {-x, -y, z}, apex}, color);
    add_face(mesh, {{-x, -y, -z}, {x, -y, -z}, {x, -y, z}, {-x, -y, z}}, color);
  } else {
    throw std::runtime_error("unknown mesh shape \"" + shape + "\" (box or pyramid)");
  }
  mesh.bounds_center = {0, 0, 0};
  mesh.bounds_dimensions = size;
  mesh.material_slots.push_back(MeshMaterialSlot{"default", 0, ""});
  mesh.submeshes.push_back(MeshSubmesh{0, static_cast<std::uint32_t>(mesh.indices.size()), 0});
  return mesh;
}

}  // namespace nalvo::demo
