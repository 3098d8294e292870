// The device-side view of the frame's scene: remembers what was sent and turns each new scene
// into the list of changes since the previous one.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "render_scene.h"

namespace nalvo::render {

enum class SceneUpdateKind : uint8_t { Upsert = 0, Remove = 1 };

struct GeometryUpdate {
  SceneUpdateKind kind = SceneUpdateKind::Upsert;
  uint64_t id = 0;
  uint64_t generation = 0;
  std::shared_ptr<const MeshGeometry> geometry;
  bool has_skinning_frames = false;
};

struct InstanceUpdate {
  SceneUpdateKind kind = SceneUpdateKind::Upsert;
  RenderInstance instance;
};

struct GpuSceneDelta {
  uint64_t revision = 0;
  std::vector<GeometryUpdate> geometries;
  std::vector<InstanceUpdate> instances;
  bool empty() const { return geometries.empty() && instances.empty(); }
};

class GpuScene {
 public:
  // Upserts come first in scene order, removals after them in map order.
  GpuSceneDelta update(const RenderScene& scene);
  void clear();
  size_t geometry_count() const { return geometries_.size(); }
  size_t instance_count() const { return instances_.size(); }

 private:
  std::unordered_map<uint64_t, RenderGeometry> geometries_;
  std::unordered_map<uint64_t, RenderInstance> instances_;
};

}  // namespace nalvo::render
