#include "script_hierarchy.h"

#include <algorithm>
#include <unordered_set>

#include "nalvo/world/transform_math.h"

namespace nalvo {

namespace {

constexpr int child_walk_steps = 256;
constexpr int descendant_walk_steps = 64;

}  // namespace

bool has_ancestor(const RuntimeRegistry& registry, StableEntityId id, StableEntityId ancestor, int max_steps) {
  std::optional<StableEntityId> current = registry.parent(id);
  for (int step = 0; current && step < max_steps; ++step) {
    if (*current == ancestor) return true;
    current = registry.parent(*current);
  }
  return false;
}

std::vector<StableEntityId> children_for(const RuntimeRegistry& registry, StableEntityId root, bool recursive,
                                         bool include_disabled) {
  std::vector<StableEntityId> out;
  for (StableEntityId id : registry.entity_ids()) {
    if (id == root) continue;
    const bool related =
        recursive ? has_ancestor(registry, id, root, child_walk_steps) : registry.parent(id) == std::optional(root);
    if (!related) continue;
    if (!include_disabled && !registry.enabled_in_hierarchy(id)) continue;
    out.push_back(id);
  }
  return out;
}

std::vector<StableEntityId> descendants_of(const RuntimeRegistry& registry, StableEntityId root) {
  std::vector<StableEntityId> out;
  for (StableEntityId id : registry.entity_ids()) {
    if (id != root && has_ancestor(registry, id, root, descendant_walk_steps)) out.push_back(id);
  }
  return out;
}

std::optional<RuntimeTransform> world_transform_for(const RuntimeRegistry& registry, StableEntityId id) {
  const ecs::Registry& r = registry.entt_registry();
  // The chain of poses from the entity up to the first ancestor without one.
  std::vector<const RuntimeTransform*> chain;
  std::unordered_set<StableEntityId> visited;
  std::optional<StableEntityId> current = id;
  while (current) {
    if (!visited.insert(*current).second) return std::nullopt;  // a parent cycle
    const std::optional<ecs::Entity> entity = registry.entt_entity(*current);
    const RuntimeTransform* pose = entity ? r.try_get<RuntimeTransform>(*entity) : nullptr;
    if (pose == nullptr) break;
    chain.push_back(pose);
    const Parent* parent = r.try_get<Parent>(*entity);
    current = parent != nullptr ? std::optional<StableEntityId>(parent->parent) : std::nullopt;
  }
  if (chain.empty()) return std::nullopt;
  RuntimeTransform world = *chain.back();
  for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) world = compose_runtime_transform(world, **it);
  return world;
}

RuntimeTransform local_transform_from_world(const RuntimeTransform& world, const RuntimeTransform& parent_world) {
  return local_runtime_transform_from_world(parent_world, world);
}

}  // namespace nalvo
