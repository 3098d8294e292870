// What the frame hands to the GPU scene: drawable geometries and their instances.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace nalvo::render {

// The CPU mesh as decoded by the asset streaming: 96-byte vertices whose first three floats
// are the position, triangle indices and skinning frames.
struct MeshVertex {
  std::array<float, 3> position{};
  std::array<float, 21> attributes{};
};
static_assert(sizeof(MeshVertex) == 96, "mesh vertices are 96 bytes");

struct MeshGeometry {
  std::vector<MeshVertex> vertices;
  std::vector<uint32_t> indices;
  std::vector<std::vector<float>> skinning_frames;
};

struct RenderGeometry {
  uint64_t id = 0;  // the render item's mesh asset, or its mesh generation when it has none
  uint64_t generation = 0;
  std::shared_ptr<const MeshGeometry> geometry;
  bool has_skinning_frames = false;
};

struct RenderInstance {
  uint64_t id = 0;  // the entity's stable id
  uint64_t geometry_id = 0;
  uint64_t generation = 0;
  std::array<float, 16> transform{};  // object to world, column-major
  bool enabled = true;
};

struct RenderScene {
  uint64_t revision = 0;
  std::vector<RenderGeometry> geometries;
  std::vector<RenderInstance> instances;
};

}  // namespace nalvo::render
