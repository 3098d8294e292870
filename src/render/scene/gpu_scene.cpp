#include "gpu_scene.h"

#include <unordered_set>

namespace nalvo::render {
namespace {

bool same_instance(const RenderInstance& a, const RenderInstance& b) {
  if (a.geometry_id != b.geometry_id || a.generation != b.generation || a.enabled != b.enabled) return false;
  // Compared as floats on purpose: NaN never equals itself (so it is re-sent), -0 equals +0.
  for (size_t i = 0; i < a.transform.size(); ++i) {
    if (!(a.transform[i] == b.transform[i])) return false;
  }
  return true;
}

}  // namespace

GpuSceneDelta GpuScene::update(const RenderScene& scene) {
  GpuSceneDelta delta;
  delta.revision = scene.revision;
  std::unordered_set<uint64_t> seen_geometries;
  for (const RenderGeometry& g : scene.geometries) {
    if (g.id == 0 || !g.geometry) continue;
    seen_geometries.insert(g.id);
    auto it = geometries_.find(g.id);
    if (it != geometries_.end() && it->second.generation == g.generation && it->second.geometry == g.geometry &&
        it->second.has_skinning_frames == g.has_skinning_frames) {
      continue;
    }
    geometries_[g.id] = g;
    delta.geometries.push_back({SceneUpdateKind::Upsert, g.id, g.generation, g.geometry, g.has_skinning_frames});
  }
  std::unordered_set<uint64_t> seen_instances;
  for (const RenderInstance& i : scene.instances) {
    if (i.id == 0 || i.geometry_id == 0) continue;
    seen_instances.insert(i.id);
    auto it = instances_.find(i.id);
    if (it != instances_.end() && same_instance(it->second, i)) continue;
    instances_[i.id] = i;
    delta.instances.push_back({SceneUpdateKind::Upsert, i});
  }
  for (auto it = instances_.begin(); it != instances_.end();) {
    if (seen_instances.count(it->first)) {
      ++it;
      continue;
    }
    delta.instances.push_back({SceneUpdateKind::Remove, it->second});
    it = instances_.erase(it);
  }
  for (auto it = geometries_.begin(); it != geometries_.end();) {
    if (seen_geometries.count(it->first)) {
      ++it;
      continue;
    }
    const RenderGeometry& g = it->second;
    delta.geometries.push_back({SceneUpdateKind::Remove, g.id, g.generation, g.geometry, g.has_skinning_frames});
    it = geometries_.erase(it);
  }
  return delta;
}

void GpuScene::clear() {
  geometries_.clear();
  instances_.clear();
}

}  // namespace nalvo::render
