#include "nalvo/world/transform_hierarchy.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "nalvo/world/transform_math.h"

namespace nalvo {

namespace {

enum class Visit : unsigned char { None, InProgress, Done };

}  // namespace

void reset_transforms_to_base(RuntimeRegistry& registry) {
  registry.entt_registry().view<RuntimeTransform, BaseRuntimeTransform>().each(
      [](RuntimeTransform& live, const BaseRuntimeTransform& base) { live = base; });
}

void reset_transforms_to_base(RuntimeRegistry& registry, const std::unordered_set<StableEntityId>& ids) {
  ecs::Registry& r = registry.entt_registry();
  for (StableEntityId id : ids) {
    const std::optional<ecs::Entity> entity = registry.entt_entity(id);
    if (!entity) continue;
    RuntimeTransform* live = r.try_get<RuntimeTransform>(*entity);
    const BaseRuntimeTransform* base = r.try_get<BaseRuntimeTransform>(*entity);
    if (live != nullptr && base != nullptr) *live = *base;
  }
}

void apply_runtime_transform_overrides(RuntimeRegistry& registry) {
  registry.entt_registry().view<RuntimeTransform, RuntimeTransformOverride>().each(
      [](RuntimeTransform& live, const RuntimeTransformOverride& o) {
        if (o.translation) live.translation = o.value.translation;
        if (o.rotation) live.rotation = o.value.rotation;
        if (o.scale) live.scale = o.value.scale;
      });
}

std::vector<StableEntityId> build_hierarchy_order(const RuntimeRegistry& registry) {
  // Visits are kept by position in the ascending id list, found by binary search: every
  // entity is in the list, so an id outside it is a parent the registry does not hold.
  const std::vector<StableEntityId> ids = registry.entity_ids();
  std::vector<StableEntityId> order;
  order.reserve(ids.size());
  std::vector<Visit> state(ids.size(), Visit::None);
  std::vector<std::size_t> stack;
  auto position_of = [&](StableEntityId id) -> std::optional<std::size_t> {
    const auto found = std::lower_bound(ids.begin(), ids.end(), id);
    if (found == ids.end() || *found != id) return std::nullopt;
    return static_cast<std::size_t>(found - ids.begin());
  };

  // Depth-first "visit the parent first", with an explicit stack in place of recursion.
  for (std::size_t root = 0; root < ids.size(); ++root) {
    if (state[root] != Visit::None) continue;
    stack.push_back(root);
    while (!stack.empty()) {
      const std::size_t at = stack.back();
      if (state[at] == Visit::None) {
        state[at] = Visit::InProgress;
        if (const std::optional<StableEntityId> parent = registry.parent(ids[at])) {
          const std::optional<std::size_t> parent_at = position_of(*parent);
          if (parent_at && state[*parent_at] == Visit::None) {
            stack.push_back(*parent_at);
            continue;
          }
        }
      }
      // Back from the parent (or no parent to visit): this entity is done.
      state[at] = Visit::Done;
      order.push_back(ids[at]);
      stack.pop_back();
    }
  }
  return order;
}

HierarchyPlan::HierarchyPlan(const RuntimeRegistry& registry, std::vector<StableEntityId> order)
    : order_(std::move(order)), nodes_(order_.size()) {
  index_.reserve(order_.size());
  for (std::size_t i = 0; i < order_.size(); ++i) {
    index_.emplace(order_[i], i);
    nodes_[i].entity = registry.entt_entity(order_[i]).value_or(ecs::null_entity);
  }
}

std::optional<std::size_t> HierarchyPlan::index_of(StableEntityId id) const {
  const auto found = index_.find(id);
  return found == index_.end() ? std::nullopt : std::optional<std::size_t>(found->second);
}

HierarchyPlan::Handles HierarchyPlan::resolve(const RuntimeRegistry& registry, std::size_t i) {
  return resolve(registry, i, registry.entt_registry().storage<Parent>());
}

HierarchyPlan::Handles HierarchyPlan::resolve(const RuntimeRegistry& registry, std::size_t i,
                                              const ecs::Storage<Parent>* parents) {
  const ecs::Registry& r = registry.entt_registry();
  Node& node = nodes_[i];
  if (!r.valid(node.entity)) {
    node.entity = registry.entt_entity(order_[i]).value_or(ecs::null_entity);
    node.parent_resolved = false;
    if (node.entity == ecs::null_entity) return {};
  }
  const Parent* parent = parents != nullptr ? parents->try_get(node.entity) : nullptr;
  if (parent == nullptr) return {node.entity, ecs::null_entity, npos};
  if (!node.parent_resolved || node.parent_id != parent->parent ||
      (node.parent != ecs::null_entity && !r.valid(node.parent))) {
    node.parent_id = parent->parent;
    node.parent = registry.entt_entity(parent->parent).value_or(ecs::null_entity);
    node.parent_position = index_of(parent->parent).value_or(npos);
    node.parent_resolved = true;
  } else if (node.parent == ecs::null_entity) {
    // A missing parent may have been made since.
    node.parent = registry.entt_entity(parent->parent).value_or(ecs::null_entity);
  }
  return {node.entity, node.parent, node.parent_position};
}

void apply_authored_hierarchy(RuntimeRegistry& registry, const std::vector<StableEntityId>& order) {
  HierarchyPlan plan(registry, order);
  apply_authored_hierarchy(registry, plan);
}

void apply_authored_hierarchy(RuntimeRegistry& registry, HierarchyPlan& plan) {
  ecs::Registry& r = registry.entt_registry();
  const ecs::Storage<Parent>* parents = std::as_const(r).storage<Parent>();
  ecs::Storage<RuntimeTransform>& poses = r.storage<RuntimeTransform>();
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const HierarchyPlan::Handles handles = plan.resolve(registry, i, parents);
    if (handles.parent == ecs::null_entity) continue;
    RuntimeTransform* live = poses.try_get(handles.entity);
    const RuntimeTransform* parent_live = poses.try_get(handles.parent);
    if (live == nullptr || parent_live == nullptr) continue;
    // Parents come first, so the parent's live pose already is a world pose.
    *live = compose_runtime_transform(*parent_live, *live);
  }
}

void apply_authored_hierarchy(RuntimeRegistry& registry, const std::unordered_set<StableEntityId>& subset) {
  std::unordered_map<StableEntityId, Visit> memo;
  std::vector<StableEntityId> chain;
  for (StableEntityId start : subset) {
    // Walk up while entities still need resolving; the first one that does not gives the
    // pose the chain is composed onto (or none).
    chain.clear();
    std::optional<RuntimeTransform> above;
    StableEntityId id = start;
    while (true) {
      const RuntimeTransform* live = registry.try_get<RuntimeTransform>(id);
      if (live == nullptr) break;
      if (!subset.contains(id)) {
        above = *live;
        break;
      }
      const auto visited = memo.find(id);
      if (visited != memo.end()) {
        if (visited->second == Visit::Done) above = *live;
        break;  // in progress: a cycle, absent
      }
      memo.emplace(id, Visit::InProgress);
      chain.push_back(id);
      const std::optional<StableEntityId> parent = registry.parent(id);
      if (!parent) break;
      id = *parent;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      RuntimeTransform* live = registry.try_get<RuntimeTransform>(*it);
      if (above) *live = compose_runtime_transform(*above, *live);
      memo[*it] = Visit::Done;
      above = *live;
    }
  }
}

std::optional<RuntimeTransform> resolved_runtime_world_transform(const RuntimeRegistry& registry, StableEntityId id) {
  std::vector<const RuntimeTransform*> chain;
  std::unordered_set<StableEntityId> path;
  std::optional<StableEntityId> current = id;
  while (current) {
    if (!registry.contains(*current) || path.contains(*current)) break;
    path.insert(*current);
    const RuntimeTransform* live = registry.try_get<RuntimeTransform>(*current);
    if (live == nullptr) break;
    chain.push_back(live);
    current = registry.parent(*current);
  }
  if (chain.empty()) return std::nullopt;
  RuntimeTransform pose = *chain.back();
  for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) pose = compose_runtime_transform(pose, **it);
  return pose;
}

std::vector<StableEntityId> subtrees_of(const RuntimeRegistry& registry, const std::vector<StableEntityId>& roots) {
  std::unordered_map<StableEntityId, std::vector<StableEntityId>> children;
  for (StableEntityId id : registry.entity_ids()) {
    if (const std::optional<StableEntityId> parent = registry.parent(id)) children[*parent].push_back(id);
  }
  std::vector<StableEntityId> out;
  std::unordered_set<StableEntityId> seen;
  for (StableEntityId root : roots) {
    if (seen.insert(root).second) out.push_back(root);
  }
  // `out` is the walk's own queue: every entity taken is later asked for its children.
  for (std::size_t next = 0; next < out.size(); ++next) {
    const auto found = children.find(out[next]);
    if (found == children.end()) continue;
    for (StableEntityId child : found->second) {
      if (seen.insert(child).second) out.push_back(child);
    }
  }
  return out;
}

void expand_with_descendants(const RuntimeRegistry& registry, std::unordered_set<StableEntityId>& ids) {
  // Every entity reached from a member joins, however deep: a set cut at some depth would leave
  // the deeper levels of a subtree that goes (an expired lifetime) under a parent that is gone.
  if (ids.empty()) return;
  for (StableEntityId id : subtrees_of(registry, std::vector<StableEntityId>(ids.begin(), ids.end()))) ids.insert(id);
}

void localize_dynamic_physics_transforms(RuntimeRegistry& registry, const PhysicsBodyQuery& has_body) {
  std::unordered_map<StableEntityId, RuntimeTransform> physics_poses;
  registry.entt_registry().view<StableIdComponent, RuntimeTransform, RigidBody>().each(
      [&](const StableIdComponent& sid, const RuntimeTransform& live, const RigidBody& body) {
        if (body.body_type == 1 && has_body(sid.id)) physics_poses.emplace(sid.id, live);
      });
  if (physics_poses.empty()) return;

  // World pose of any entity, from the poses as they are before anything is localised.
  std::unordered_map<StableEntityId, std::optional<RuntimeTransform>> world_memo;
  const auto world_pose = [&](StableEntityId start) -> std::optional<RuntimeTransform> {
    std::vector<StableEntityId> chain;
    std::unordered_set<StableEntityId> path;
    std::optional<RuntimeTransform> above;
    std::optional<StableEntityId> current = start;
    while (current) {
      if (const auto memo = world_memo.find(*current); memo != world_memo.end()) {
        above = memo->second;
        break;
      }
      if (path.contains(*current) || registry.try_get<RuntimeTransform>(*current) == nullptr) break;
      path.insert(*current);
      chain.push_back(*current);
      current = registry.parent(*current);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const RuntimeTransform& live = *registry.try_get<RuntimeTransform>(*it);
      const auto from_physics = physics_poses.find(*it);
      RuntimeTransform pose = from_physics != physics_poses.end() ? from_physics->second : live;
      if (above) {
        if (from_physics != physics_poses.end()) {
          // Position and rotation from physics are world values already; only the
          // parent's scale still applies.
          for (int i = 0; i < 3; ++i) pose.scale[i] = above->scale[i] * live.scale[i];
        } else {
          pose = compose_runtime_transform(*above, live);
        }
      }
      world_memo[*it] = pose;
      above = pose;
    }
    const auto resolved = world_memo.find(start);
    return resolved == world_memo.end() ? std::nullopt : resolved->second;
  };

  std::vector<std::pair<StableEntityId, RuntimeTransform>> localised;
  for (const auto& [id, pose] : physics_poses) {
    const std::optional<StableEntityId> parent = registry.parent(id);
    if (!parent || !registry.contains(*parent)) continue;
    const std::optional<RuntimeTransform> parent_world = world_pose(*parent);
    if (!parent_world) continue;
    const std::optional<RuntimeTransform> own_world = world_pose(id);
    localised.emplace_back(id, local_runtime_transform_from_world(*parent_world, own_world ? *own_world : pose));
  }
  for (const auto& [id, local] : localised) *registry.try_get<RuntimeTransform>(id) = local;
}

void compose_post_physics_hierarchy(RuntimeRegistry& registry, const PhysicsBodyQuery& has_body,
                                    const std::unordered_map<StableEntityId, RuntimeTransform>& local_poses,
                                    const std::vector<StableEntityId>& order) {
  HierarchyPlan plan(registry, order);
  PlanPoses poses(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (const auto local = local_poses.find(order[i]); local != local_poses.end()) poses[i] = local->second;
  }
  compose_post_physics_hierarchy(registry, has_body, poses, plan);
}

bool compose_post_physics_hierarchy(RuntimeRegistry& registry, const PhysicsBodyQuery& has_body,
                                    const PlanPoses& local_poses, HierarchyPlan& plan) {
  ecs::Registry& r = registry.entt_registry();
  const ecs::Storage<Parent>* parents = std::as_const(r).storage<Parent>();
  const ecs::Storage<RigidBody>* bodies = std::as_const(r).storage<RigidBody>();
  ecs::Storage<RuntimeTransform>& poses = r.storage<RuntimeTransform>();
  bool repeatable = true;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const HierarchyPlan::Handles handles = plan.resolve(registry, i, parents);
    RuntimeTransform* live = poses.try_get(handles.entity);
    if (live == nullptr) continue;
    const RigidBody* body = bodies != nullptr ? bodies->try_get(handles.entity) : nullptr;
    if (body != nullptr && body->body_type == 1 && has_body(plan.order()[i])) continue;  // physics wrote its world pose
    const bool has_local = i < local_poses.size() && local_poses[i];
    if (has_local) *live = *local_poses[i];
    if (handles.parent == ecs::null_entity) continue;
    const RuntimeTransform* parent_live = poses.try_get(handles.parent);
    if (parent_live == nullptr) continue;
    *live = compose_runtime_transform(*parent_live, *live);
    repeatable = repeatable && has_local && handles.parent_position < i;
  }
  return repeatable;
}

}  // namespace nalvo
