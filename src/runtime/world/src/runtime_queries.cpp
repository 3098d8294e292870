// The runtime query: a bounded, filtered look at the running world for tools, without
// capturing a whole capsule.

#include <algorithm>

#include "nalvo/runtime_world/runtime_world.h"

namespace nalvo {

RuntimeQueryResult RuntimeWorld::query_runtime(const RuntimeQuery& query) {
  RuntimeQueryResult result;
  result.revision = revision();
  result.tick = simulation_tick_;
  result.elapsed_seconds = simulation_time_;
  result.simulation_enabled = simulation_enabled_;
  result.runtime_paused = runtime_paused_;
  result.background_color = world_settings_.background_color;
  result.ambient_color = world_settings_.ambient_color;
  result.ambient_occlusion_enabled = world_settings_.ambient_occlusion_enabled;
  result.ambient_occlusion_strength = world_settings_.ambient_occlusion_strength;
  result.shadows_enabled = world_settings_.shadows_enabled;
  result.input = input_;
  result.lua = script_system_->capture_native_state();

  const std::uint64_t limit = std::max<std::uint64_t>(query.max_entities, 1);
  std::unordered_set<StableEntityId> returned;
  for (StableEntityId id : registry_.entity_ids()) {
    if (!runtime_entity_matches_query(registry_, id, query)) continue;
    if (result.entities.size() >= limit) {
      result.truncated = true;
      break;
    }
    result.entities.push_back(capture_entity_state(id));
    returned.insert(id);
  }
  for (PhysicsBodyState& body : physics_system_.capture_body_states(registry_)) {
    if (returned.contains(body.entity)) result.physics_bodies.push_back(std::move(body));
  }
  return result;
}

}  // namespace nalvo
