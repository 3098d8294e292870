#pragma once

// The steps that turn live local poses into world poses, parents before children, and
// back for dynamic physics bodies. Every walk over parent links is bounded or cycle-safe
// and iterative, so neither cycles nor long chains from authored data can hang or
// overflow the stack.

#include <cstddef>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "nalvo/world/runtime_components.h"
#include "nalvo/world/runtime_registry.h"
#include "nalvo/world/stable_id.h"

namespace nalvo {

// Whether the physics system holds a body for the entity.
using PhysicsBodyQuery = std::function<bool(StableEntityId)>;

// RuntimeTransform = BaseRuntimeTransform on every entity with both (or on the listed
// ones that exist and have both).
void reset_transforms_to_base(RuntimeRegistry& registry);
void reset_transforms_to_base(RuntimeRegistry& registry, const std::unordered_set<StableEntityId>& ids);

// Copies the flagged channels of every RuntimeTransformOverride into the live pose.
void apply_runtime_transform_overrides(RuntimeRegistry& registry);

// Every entity once, each parent before its children, roots and subtrees in ascending id
// order. A cycle is cut where the walk re-enters an entity still in progress: that entity
// comes after the rest of the cycle.
std::vector<StableEntityId> build_hierarchy_order(const RuntimeRegistry& registry);

// The hierarchy order with each entity's registry handle and its parent's kept beside it,
// so the per-frame passes walk it without a hash lookup per entity. Handles are checked on
// every use and looked up again by id when the registry changed under them (an entity
// destroyed and made again, a new parent), so walking a plan composes exactly what walking
// its order by id would.
class HierarchyPlan {
 public:
  HierarchyPlan() = default;
  HierarchyPlan(const RuntimeRegistry& registry, std::vector<StableEntityId> order);

  const std::vector<StableEntityId>& order() const noexcept { return order_; }
  std::size_t size() const noexcept { return order_.size(); }
  // Position of the id in the order; absent for ids outside it.
  std::optional<std::size_t> index_of(StableEntityId id) const;

  // The handles of the entity at position i and of its parent, as the registry holds them
  // now: null when the entity (or its parent) is missing or it has no parent.
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  struct Handles {
    ecs::Entity entity = ecs::null_entity;
    ecs::Entity parent = ecs::null_entity;
    std::size_t parent_position = npos;  // the parent's position in the order, npos outside it
  };
  Handles resolve(const RuntimeRegistry& registry, std::size_t i);
  // The same with the registry's Parent storage (null when it never held one) looked up
  // by the caller, for passes that resolve every position.
  Handles resolve(const RuntimeRegistry& registry, std::size_t i, const ecs::Storage<Parent>* parents);

 private:
  struct Node {
    ecs::Entity entity = ecs::null_entity;
    StableEntityId parent_id;
    ecs::Entity parent = ecs::null_entity;
    std::size_t parent_position = npos;
    bool parent_resolved = false;
  };
  std::vector<StableEntityId> order_;
  std::vector<Node> nodes_;
  std::unordered_map<StableEntityId, std::size_t> index_;
};

// Local poses by position in a plan; an empty slot means the entity has none.
using PlanPoses = std::vector<std::optional<RuntimeTransform>>;

// Composes each live pose with its parent's, walking `order` (parents first), so every
// live pose becomes a world pose.
void apply_authored_hierarchy(RuntimeRegistry& registry, const std::vector<StableEntityId>& order);
void apply_authored_hierarchy(RuntimeRegistry& registry, HierarchyPlan& plan);

// The same for the listed entities only; entities outside the list count as already
// being in world space. Each entity is composed at most once; a cycle resolves to absent.
void apply_authored_hierarchy(RuntimeRegistry& registry, const std::unordered_set<StableEntityId>& subset);

// The entity's live pose composed with all its ancestors' live poses, treating each as
// local. Absent for a missing entity, one without RuntimeTransform, or one that closes a
// cycle; an ancestor that does not resolve leaves its child's pose standing for itself.
std::optional<RuntimeTransform> resolved_runtime_world_transform(const RuntimeRegistry& registry, StableEntityId id);

// The roots and everything under them at any depth, each once, the roots first: the parent
// links are read once into a map of children, so a chain thousands of levels deep is taken
// whole in time that grows with the registry, and a cycle ends where it closes.
std::vector<StableEntityId> subtrees_of(const RuntimeRegistry& registry, const std::vector<StableEntityId>& roots);

// Adds every entity that has a member of the set among its ancestors, however deep. A
// missing ancestor id still counts when it is in the set.
void expand_with_descendants(const RuntimeRegistry& registry, std::unordered_set<StableEntityId>& ids);

// Turns the world poses that physics just wrote for parented dynamic bodies back into
// local poses, keeping the local scale, so the scripts see local terms.
void localize_dynamic_physics_transforms(RuntimeRegistry& registry, const PhysicsBodyQuery& has_body);

// Re-composes world poses after physics: entities with a dynamic body keep what physics
// wrote; the others take their entry of `local_poses` (when they have one) and are
// composed with their parent's live pose, walking `order`.
void compose_post_physics_hierarchy(RuntimeRegistry& registry, const PhysicsBodyQuery& has_body,
                                    const std::unordered_map<StableEntityId, RuntimeTransform>& local_poses,
                                    const std::vector<StableEntityId>& order);
// The same over a plan, with the local poses by position in the plan. Returns whether a
// second pass with the same poses would change nothing: every entity it composed had a
// local pose and came after its parent.
bool compose_post_physics_hierarchy(RuntimeRegistry& registry, const PhysicsBodyQuery& has_body,
                                    const PlanPoses& local_poses, HierarchyPlan& plan);

}  // namespace nalvo
