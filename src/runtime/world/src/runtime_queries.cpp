// The runtime query: a bounded, filtered look at the running world for tools, without
// capturing a whole capsule.

#include <algorithm>

#include "nalvo/runtime_world/runtime_world.h"

namespace nalvo {

RuntimeQueryResult RuntimeWorld::query_runtime(const RuntimeQuery& query) {
  RuntimeQueryResult result;
  fill_world_level_state(result);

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
