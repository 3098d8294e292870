#include "script_hierarchy.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "nalvo/world/transform_math.h"

namespace nalvo {

namespace {

constexpr int child_walk_steps = 256;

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
  // The subtree is taken whole whatever its depth (a copy cut at some level would leave the
  // deeper entities out of it), then given back in the registry's id order.
  const std::vector<StableEntityId> subtree = subtrees_of(registry, {root});
  const std::unordered_set<StableEntityId> members(subtree.begin(), subtree.end());
  std::vector<StableEntityId> out;
  out.reserve(subtree.size());
  for (StableEntityId id : registry.entity_ids()) {
    if (id != root && members.contains(id)) out.push_back(id);
  }
  return out;
}

std::optional<RuntimeTransform> world_transform_for(const RuntimeRegistry& registry, StableEntityId id) {
  const ecs::Registry& r = registry.entt_registry();
  // The chain of poses from the entity up to the first ancestor without one. Scripts ask
  // for world poses of many entities an update, most of them a few levels deep: the chain
  // lives on the stack up to that depth, and a parent cycle is found by Brent's method
  // (a marker id moved to the walk's position at every power of two; meeting it again
  // means the walk went round), so a walk allocates nothing.
  constexpr std::size_t stack_depth = 16;
  std::array<const RuntimeTransform*, stack_depth> near_chain{};
  std::vector<const RuntimeTransform*> far_chain;
  std::size_t depth = 0;
  StableEntityId marker = id;
  std::size_t since_marker = 0;
  std::size_t marker_span = 1;
  std::optional<StableEntityId> current = id;
  while (current) {
    if (depth > 0) {
      if (*current == marker) return std::nullopt;  // a parent cycle
      if (++since_marker == marker_span) {
        marker = *current;
        marker_span *= 2;
        since_marker = 0;
      }
    }
    const std::optional<ecs::Entity> entity = registry.entt_entity(*current);
    const RuntimeTransform* pose = entity ? r.try_get<RuntimeTransform>(*entity) : nullptr;
    if (pose == nullptr) break;
    if (depth < stack_depth) {
      near_chain[depth] = pose;
    } else {
      far_chain.push_back(pose);
    }
    ++depth;
    const Parent* parent = r.try_get<Parent>(*entity);
    current = parent != nullptr ? std::optional<StableEntityId>(parent->parent) : std::nullopt;
  }
  if (depth == 0) return std::nullopt;
  const auto pose_at = [&](std::size_t i) { return i < stack_depth ? near_chain[i] : far_chain[i - stack_depth]; };
  RuntimeTransform world = *pose_at(depth - 1);
  for (std::size_t i = depth - 1; i-- > 0;) world = compose_runtime_transform(world, *pose_at(i));
  return world;
}

RuntimeTransform local_transform_from_world(const RuntimeTransform& world, const RuntimeTransform& parent_world) {
  return local_runtime_transform_from_world(parent_world, world);
}

}  // namespace nalvo
