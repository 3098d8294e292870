#pragma once

// Parent walks and pose composition as the world API sees the hierarchy. Every walk over
// parent links is bounded or cycle-checked, so authored or script-made cycles cannot hang.

#include <optional>
#include <vector>

#include "nalvo/world/runtime_components.h"
#include "nalvo/world/runtime_registry.h"
#include "nalvo/world/transform_hierarchy.h"

namespace nalvo {

// Whether `ancestor` is met following parents from `id` (not counting `id`) within
// `max_steps` steps.
bool has_ancestor(const RuntimeRegistry& registry, StableEntityId id, StableEntityId ancestor, int max_steps);

// The direct children (or, recursively, every entity whose first 256 ancestors hold the
// root), in ascending id order, without the root; disabled ones only when asked.
std::vector<StableEntityId> children_for(const RuntimeRegistry& registry, StableEntityId root, bool recursive,
                                         bool include_disabled);

// Every entity other than the root that reaches it following parents, however deep, in id order.
std::vector<StableEntityId> descendants_of(const RuntimeRegistry& registry, StableEntityId root);

// The entity's RuntimeTransform composed with its ancestors' up to the first ancestor
// without one. Absent without a RuntimeTransform, or when the chain closes a cycle.
std::optional<RuntimeTransform> world_transform_for(const RuntimeRegistry& registry, StableEntityId id);

// The local pose that puts the entity at `world` under a parent whose world pose is
// `parent_world` (a parent scale axis of at most 1e-6 gives a zero local translation).
RuntimeTransform local_transform_from_world(const RuntimeTransform& world, const RuntimeTransform& parent_world);

}  // namespace nalvo
