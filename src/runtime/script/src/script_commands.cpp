// Applying what the modules of an update queued, in a fixed order: spawns first (so later
// commands find the new entities), then structural changes, motions and, last, destruction
// (so every other command of the update still sees its entities).

#include <algorithm>
#include <climits>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "lua_bridge.h"
#include "nalvo/runtime_world/script_physics.h"
#include "script_hierarchy.h"
#include "script_motion.h"
#include "script_system_impl.h"

namespace nalvo {

namespace {

// Turns the queues in LuaScriptShared into registry changes. apply_queued_commands walks one queue
// after another and hands each command to a helper, while destroys are gathered and taken as one
// batch. A command whose entity is not in the registry is dropped without an error. A pose set
// here goes both into RuntimeTransformOverride, whose flags tell which channels a script has taken
// over, and into the live RuntimeTransform; motions that run over time are only stored as
// components. What was spawned, destroyed, rescaled, reparented or switched on or off is noted in
// shared.mutations.
constexpr float degrees_to_radians = 0.017453292f;
constexpr float two_pi = 6.2831855f;

// Gives the pose an edit starts from: the live pose, with the flagged channels of the override
// laid over it. With a live translation of (5,0,0) and an override flagged for translation at
// (1,0,0), the result has (1,0,0) and the live rotation and scale. It also makes sure that an
// override exists, which write_override relies on.
RuntimeTransform ensure_transform_override(ecs::Registry& r, ecs::Entity entity) {
  const RuntimeTransform* live = r.try_get<RuntimeTransform>(entity);
  RuntimeTransform base = live != nullptr ? *live : RuntimeTransform{};
  if (const RuntimeTransformOverride* o = r.try_get<RuntimeTransformOverride>(entity)) {
    if (o->translation) base.translation = o->value.translation;
    if (o->rotation) base.rotation = o->value.rotation;
    if (o->scale) base.scale = o->value.scale;
    return base;
  }
  // The new override has no flag set, so it claims no channel yet: an edit given up after this
  // point leaves the live pose in charge.
  r.emplace<RuntimeTransformOverride>(entity, RuntimeTransformOverride{base, false, false, false});
  return base;
}

// Stores `value` as the entity's override (adding the given channels to its flags) and as
// its live pose.
void write_override(ecs::Registry& r, ecs::Entity entity, const RuntimeTransform& value, bool position, bool rotation,
                    bool scale) {
  // get needs the component to be there, so ensure_transform_override has to run on the entity
  // first.
  RuntimeTransformOverride& o = r.get<RuntimeTransformOverride>(entity);
  o.value = value;
  // Flags are only added: a Rotate after a Translate leaves both translation and rotation
  // overridden.
  o.translation = o.translation || position;
  o.rotation = o.rotation || rotation;
  o.scale = o.scale || scale;
  r.emplace_or_replace<RuntimeTransform>(entity, value);
}

// `local` is the pose just written to the entity: without a parent it is the world pose.
RuntimeTransform world_or_local(const RuntimeRegistry& registry, StableEntityId id, ecs::Entity entity,
                                const RuntimeTransform& local) {
  if (!registry.entt_registry().all_of<Parent>(entity)) return local;
  return world_transform_for(registry, id).value_or(local);
}

// Spawns ---------------------------------------------------------------------------------------------

void apply_spawn(LuaScriptShared& shared, RuntimeRegistry& registry, const LuaSpawnCommand& command) {
  // A template that is gone, or an id already in use, drops the whole spawn before any path is
  // reserved or any entity touched.
  if (!registry.contains(command.template_id) || registry.contains(command.id)) return;
  std::vector<StableEntityId> sources{command.template_id};
  // Each source's depth under the template, at any depth: the walk meets a parent before its
  // children, so the copies are made from the top down and each finds its parent's copy.
  std::unordered_map<StableEntityId, int> depths{{command.template_id, 0}};
  if (command.include_children) {
    for (StableEntityId id : subtrees_of(registry, {command.template_id})) {
      if (id == command.template_id) continue;
      const std::optional<StableEntityId> parent = registry.parent(id);
      // A direct child finds the template at depth 0 and gets 1, its own child gets 2. An id whose
      // parent has no depth is treated as a direct child.
      const auto above = parent ? depths.find(*parent) : depths.end();
      depths.emplace(id, above != depths.end() ? above->second + 1 : 1);
    }
    // The rest of the subtree, in the registry's id order.
    for (StableEntityId id : registry.entity_ids()) {
      if (id != command.template_id && depths.contains(id)) sources.push_back(id);
    }
  }
  std::vector<std::pair<int, StableEntityId>> by_depth;
  by_depth.reserve(sources.size());
  for (StableEntityId id : sources) by_depth.emplace_back(depths.at(id), id);
  // Only the depth is compared, and the stable sort keeps id order within a depth, so siblings get
  // their names and suffixes in a repeatable order. Depths 0, 2, 1, 1 for T, A, B, C give T, B, C,
  // A.
  std::stable_sort(by_depth.begin(), by_depth.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  struct Copy {
    StableEntityId id;
    std::string path;
  };
  // Maps each source to the id and path of its copy. It is filled completely before the first
  // entity is made, so the second loop can look up any parent's copy.
  std::unordered_map<StableEntityId, Copy> copies;
  copies.emplace(command.template_id, Copy{command.id, command.path});
  const std::string template_path = registry.entity_path(command.template_id).value_or(std::string());
  for (const auto& [depth, source] : by_depth) {
    if (source == command.template_id) continue;
    std::string rest = registry.entity_path(source).value_or(std::string());
    // Keeps the part of the path below the template: with template "/Tree", source "/Tree/Leaf"
    // and spawn path "/Tree_2", the rest is "/Leaf" and the copy becomes "/Tree_2/Leaf".
    if (!template_path.empty() && rest.compare(0, template_path.size(), template_path) == 0) {
      rest.erase(0, template_path.size());
    }
    // The prefix test compares characters, not path segments: "/Treehouse" under "/Tree" leaves
    // "house". Anything that does not start a new segment is replaced by the entity's sanitized
    // name, or by "Child" when it has none.
    if (rest.empty() || rest.front() != '/') {
      rest.assign(1, '/');
      rest += sanitize_runtime_name(registry.name(source).value_or("Child"));
    }
    const std::string first = command.path + rest;
    std::string candidate = first;
    // The copies do not exist in the registry yet, so two siblings with the same path would both
    // pass the first test; the reserved set tells them apart. The suffix is added to `first` each
    // time, giving Leaf, Leaf_2, Leaf_3 and not Leaf_2_3.
    for (int suffix = 2; registry.contains(make_stable_entity_id(candidate)) || shared.reserved_spawn_paths.contains(candidate);
         ++suffix) {
      candidate = first + "_" + std::to_string(suffix);
    }
    shared.reserved_spawn_paths.insert(candidate);
    copies.emplace(source, Copy{make_stable_entity_id(candidate), candidate});
  }

  const StableComponentTypeId script_type = make_component_type_id("Script");
  for (const auto& [depth, source] : by_depth) {
    const Copy& copy = copies.at(source);
    const std::optional<Transform> template_transform =
        source == command.template_id ? registry.transform(source) : std::nullopt;
    const std::optional<StableEntityId> source_parent = registry.parent(source);
    // The records are copied because the loop below moves them into the new entity; moving them
    // out of the stored vector would empty the source's components.
    std::vector<ComponentRecord> records;
    if (const std::vector<ComponentRecord>* stored = registry.components(source)) records = *stored;

    const ecs::Entity entity = registry.ensure_entity(copy.id);
    registry.set_entity_path(copy.id, copy.path);
    for (ComponentRecord& record : records) {
      // Holds for every copy in the subtree, not just the top one.
      if (record.type_id == script_type && !command.include_scripts) continue;
      registry.set_component(copy.id, std::move(record));
    }
    registry.entt_registry().emplace_or_replace<RuntimeTag>(entity);

    if (source == command.template_id) {
      // Without a parent in the command the copy becomes a root, even when the template itself has
      // a parent.
      registry.set_parent(copy.id, command.has_parent ? std::optional(command.parent) : std::nullopt);
      if (!command.name.empty()) {
        registry.set_component(copy.id, ComponentRecord{make_component_type_id("Name"), encode_name_payload(Name{command.name})});
      }
      // Starts from the template's transform so that channels the command leaves out keep its
      // values: a spawn with only a position keeps the template's rotation and scale. With no
      // channel given, the Transform record copied above stays as it is.
      Transform transform = template_transform.value_or(Transform{});
      if (command.has_position) transform.translation = command.position;
      if (command.has_rotation) {
        for (std::size_t i = 0; i < 3; ++i) transform.rotation_radians[i] = command.rotation[i] * degrees_to_radians;
      }
      if (command.has_scale) transform.scale = command.scale;
      if (command.has_position || command.has_rotation || command.has_scale) {
        registry.set_component(copy.id,
                               ComponentRecord{make_component_type_id("Transform"), encode_transform_payload(transform)});
      }
      // Only the top copy gets a lifetime, and zero or less means none.
      if (command.lifetime > 0.0f) {
        registry.entt_registry().emplace_or_replace<RuntimeLifetime>(*registry.entt_entity(copy.id),
                                                                     RuntimeLifetime{command.lifetime});
      }
    } else if (source_parent) {
      // A child goes under the copy of its own parent, which the top-down order has already made.
      // If that parent was not copied, it goes under the parent named by the command, beside the
      // top copy.
      const auto cloned = copies.find(*source_parent);
      if (cloned != copies.end()) {
        registry.set_parent(copy.id, cloned->second.id);
      } else {
        registry.set_parent(copy.id, command.has_parent ? std::optional(command.parent) : std::nullopt);
      }
    }
    shared.mutations.spawned.push_back(copy.id);
  }
}

// Structural commands ----------------------------------------------------------------------------------

void apply_structural(LuaScriptShared& shared, RuntimeRegistry& registry, const LuaStructuralCommand& command) {
  const std::optional<ecs::Entity> entity = registry.entt_entity(command.entity);
  if (!entity) return;
  ecs::Registry& r = registry.entt_registry();
  switch (command.kind) {
    case LuaStructuralCommandKind::SetEnabled:
      // The presence of RuntimeDisabled is the disabled state, so enabling removes it. The test
      // before emplace keeps a second disable from adding a component that is already there.
      if (command.flag) {
        r.remove<RuntimeDisabled>(*entity);
      } else if (!r.all_of<RuntimeDisabled>(*entity)) {
        r.emplace<RuntimeDisabled>(*entity);
      }
      shared.mutations.hierarchy_changed.push_back(command.entity);
      shared.mutations.body_rebuild.push_back(command.entity);
      break;
    case LuaStructuralCommandKind::Reparent: {
      // The world pose has to be read before set_parent below, because afterwards it would be
      // computed through the new parent.
      const std::optional<RuntimeTransform> world =
          command.flag ? world_transform_for(registry, command.entity) : std::nullopt;
      const bool has_parent = command.parent.value != 0;
      if (has_parent) {
        if (!registry.contains(command.parent)) return;
        // Up to the root, as the call's own check went: a bounded walk would let a deep
        // descendant take its ancestor as a child.
        const int longest_chain = static_cast<int>(std::min<std::size_t>(registry.entity_count(), INT_MAX - 1)) + 1;
        // Checked again here because an earlier command of the same batch may have changed the
        // tree: once A is under B, a queued move of B under A would close a loop. The refusal
        // returns before any mutation is noted.
        if (command.parent == command.entity || has_ancestor(registry, command.parent, command.entity, longest_chain)) {
          return;
        }
      }
      // Only the first reparent records the original parent: moving from P to Q and then to R
      // still remembers P.
      if (!r.all_of<RuntimeParentOverride>(*entity)) {
        const std::optional<StableEntityId> original = registry.parent(command.entity);
        r.emplace<RuntimeParentOverride>(*entity,
                                         RuntimeParentOverride{original.value_or(StableEntityId{}), original.has_value()});
      }
      registry.set_parent(command.entity, has_parent ? std::optional(command.parent) : std::nullopt);
      if (world) {
        // Stays empty when the new parent has no world pose; the entity is then reparented with
        // its local pose unchanged.
        std::optional<RuntimeTransform> local;
        if (!has_parent) {
          local = *world;
        } else if (const std::optional<RuntimeTransform> parent_world = world_transform_for(registry, command.parent)) {
          local = local_transform_from_world(*world, *parent_world);
        }
        if (local) {
          // All three channels are flagged, since keeping the world pose can change each of them
          // under the new parent. The override is replaced as a whole, so it need not exist
          // beforehand.
          r.emplace_or_replace<RuntimeTransformOverride>(*entity, RuntimeTransformOverride{*local, true, true, true});
          r.emplace_or_replace<RuntimeTransform>(*entity, *local);
        }
      }
      shared.mutations.hierarchy_changed.push_back(command.entity);
      shared.mutations.body_rebuild.push_back(command.entity);
      break;
    }
    case LuaStructuralCommandKind::AddToGroup: {
      RuntimeGroups* groups = r.try_get<RuntimeGroups>(*entity);
      if (groups == nullptr) groups = &r.emplace<RuntimeGroups>(*entity);
      // Keeps the list sorted and free of duplicates; adding a group twice changes nothing.
      if (std::find(groups->groups.begin(), groups->groups.end(), command.group) == groups->groups.end()) {
        groups->groups.push_back(command.group);
        std::sort(groups->groups.begin(), groups->groups.end());
      }
      break;
    }
    case LuaStructuralCommandKind::RemoveFromGroup: {
      RuntimeGroups* groups = r.try_get<RuntimeGroups>(*entity);
      if (groups == nullptr) break;
      std::erase(groups->groups, command.group);
      // An empty list is not kept: an entity that leaves its last group loses the component.
      if (groups->groups.empty()) r.remove<RuntimeGroups>(*entity);
      break;
    }
  }
}

// Motions -------------------------------------------------------------------------------------------------

Quat look_rotation_towards(const RuntimeTransform& from, const RuntimeTransform& to) {
  // Yaw and pitch that turn the local -Z axis towards the target. A target straight along -Z gives
  // yaw 0, one along +X gives atan2(-1, 0), which is -90 degrees, and one at (0, 1, -1) gives a
  // pitch of 45 degrees.
  const float dx = to.translation[0] - from.translation[0];
  const float dy = to.translation[1] - from.translation[1];
  const float dz = to.translation[2] - from.translation[2];
  const float length = std::sqrt(dx * dx + dy * dy + dz * dz);
  // Two points this close have no usable direction, so the present rotation is kept and the
  // division below never meets a zero length.
  if (length <= transform_epsilon) return quat_from_array(from.rotation);
  const float yaw = std::atan2(-dx, -dz);
  // Rounding can push the ratio slightly past 1, for which asin would return NaN.
  const float pitch = std::asin(std::clamp(dy / length, -1.0f, 1.0f));
  // Quaternions are written w first, each built from half its angle.
  const Quat q_yaw{std::cos(yaw * 0.5f), 0.0f, std::sin(yaw * 0.5f), 0.0f};
  const Quat q_pitch{std::cos(pitch * 0.5f), std::sin(pitch * 0.5f), 0.0f, 0.0f};
  return quat_normalize(quat_multiply(q_yaw, q_pitch));
}

void apply_motion(LuaScriptShared& shared, RuntimeRegistry& registry, const LuaMotionCommand& c) {
  // This test and the one on Pulse compare enumerators, so they depend on the order in which
  // LuaMotionKind declares them. Kinds up to Pulse need a live pose and are dropped without one.
  if (c.kind > LuaMotionKind::Lifetime) return;
  const std::optional<ecs::Entity> found = registry.entt_entity(c.entity);
  if (!found) return;
  const ecs::Entity entity = *found;
  ecs::Registry& r = registry.entt_registry();
  if (c.kind <= LuaMotionKind::Pulse && !r.all_of<RuntimeTransform>(entity)) return;

  switch (c.kind) {
    case LuaMotionKind::SetTransform: {
      RuntimeTransform t = ensure_transform_override(r, entity);
      if (c.has_position) t.translation = c.position;
      if (c.has_rotation) {
        t.rotation = quat_to_array(c.rotation_is_quaternion
                                       ? quat_from_array(c.rotation)
                                       : quaternion_from_euler_degrees(c.rotation_degrees[0], c.rotation_degrees[1],
                                                                       c.rotation_degrees[2]));
      }
      if (c.has_scale) t.scale = c.scale;
      // Leaves before anything is written, so a pose with an infinite or NaN part reaches neither
      // the override nor the live transform.
      if (!finite_pose(t)) break;
      write_override(r, entity, t, c.has_position, c.has_rotation, c.has_scale);
      // The override holds a local pose, while the physics control is given a world pose, so a
      // parented entity's pose is converted first. That has to follow write_override, which stores
      // the pose in the registry.
      const RuntimeTransform world = world_or_local(registry, c.entity, entity, t);
      if (c.has_position) apply_dynamic_position_control(r, entity, world.translation);
      if (c.has_rotation) apply_dynamic_rotation_control(r, entity, world.rotation);
      if (c.has_scale) shared.mutations.rescaled.push_back(c.entity);
      break;
    }
    case LuaMotionKind::Translate: {
      RuntimeTransform t = ensure_transform_override(r, entity);
      // Translates of one batch add up, because each starts from the pose the one before it wrote:
      // x = 1 moved by 2 and then by 3 ends at 6.
      for (std::size_t i = 0; i < 3; ++i) t.translation[i] += c.vector[i];
      if (!finite_pose(t)) break;  // the call refused what it could foresee; this is the rest
      write_override(r, entity, t, true, false, false);
      apply_dynamic_position_control(r, entity, world_or_local(registry, c.entity, entity, t).translation);
      break;
    }
    case LuaMotionKind::Rotate: {
      RuntimeTransform t = ensure_transform_override(r, entity);
      const Quat current{t.rotation[0], t.rotation[1], t.rotation[2], t.rotation[3]};
      // The new turn is multiplied on the right of the current rotation, so it is made about the
      // entity's own axes, not its parent's.
      t.rotation = quat_to_array(
          quat_multiply(current, quaternion_from_euler_degrees(c.vector[0], c.vector[1], c.vector[2])));
      write_override(r, entity, t, false, true, false);
      apply_dynamic_rotation_control(r, entity, world_or_local(registry, c.entity, entity, t).rotation);
      break;
    }
    case LuaMotionKind::ScaleBy: {
      RuntimeTransform t = ensure_transform_override(r, entity);
      // Factors build on each other: scaling by 2 and then by 3 gives 6 times the size.
      for (std::size_t i = 0; i < 3; ++i) t.scale[i] *= c.vector[i];
      if (!finite_pose(t)) break;
      write_override(r, entity, t, false, false, true);
      shared.mutations.rescaled.push_back(c.entity);
      break;
    }
    case LuaMotionKind::LookAt: {
      const std::optional<RuntimeTransform> from = world_transform_for(registry, c.entity);
      const std::optional<RuntimeTransform> to = world_transform_for(registry, c.target);
      // Without both world poses there is no direction to look in, and the entity keeps its
      // rotation and override untouched.
      if (!from || !to) return;
      const Quat world_rotation = look_rotation_towards(*from, *to);
      Quat local_rotation = world_rotation;
      if (const std::optional<StableEntityId> parent = registry.parent(c.entity)) {
        if (const std::optional<RuntimeTransform> parent_world = world_transform_for(registry, *parent)) {
          // World rotation is parent times local, so local is the parent's inverse times world,
          // and the conjugate is the inverse of a unit quaternion. With a parent yawed 90 degrees
          // and a wanted yaw of 120, the local yaw is 30.
          local_rotation =
              quat_normalize(quat_multiply(quat_conjugate(quat_from_array(parent_world->rotation)), world_rotation));
        }
      }
      RuntimeTransform t = ensure_transform_override(r, entity);
      t.rotation = quat_to_array(local_rotation);
      write_override(r, entity, t, false, true, false);
      // The body takes the world rotation, although the override above stores the local one.
      apply_dynamic_rotation_control(r, entity, quat_to_array(world_rotation));
      break;
    }
    case LuaMotionKind::Tween: {
      const RuntimeTransform from = ensure_transform_override(r, entity);
      // Channels the command leaves out end where they start. The pose itself is not changed here,
      // and a new tween replaces a running one, starting from the pose the entity has now.
      RuntimeTransform to = from;
      if (c.has_position) to.translation = c.position;
      if (c.has_rotation) {
        to.rotation = quat_to_array(
            quaternion_from_euler_degrees(c.rotation_degrees[0], c.rotation_degrees[1], c.rotation_degrees[2]));
      }
      if (c.has_scale) to.scale = c.scale;
      r.emplace_or_replace<RuntimeTransformTween>(
          entity, RuntimeTransformTween{from, to, 0.0f, c.duration, c.easing, c.has_position, c.has_rotation, c.has_scale});
      break;
    }
    case LuaMotionKind::Follow:
      // An entity holds one motion of each type: a second Follow replaces the first, but a Follow
      // and a Spin can exist side by side.
      r.emplace_or_replace<RuntimeFollowTarget>(
          entity, RuntimeFollowTarget{c.target, c.vector, c.value_a, c.flag_a, c.flag_b, c.flag_c});
      break;
    case LuaMotionKind::Spin:
      r.emplace_or_replace<RuntimeSpinMotion>(entity, RuntimeSpinMotion{c.vector, c.value_a * degrees_to_radians});
      break;
    case LuaMotionKind::Orbit: {
      // Without a given centre the entity circles the place where it stands now, including any
      // move made earlier in this batch.
      const std::array<float, 3> center = c.flag_a ? c.vector : r.get<RuntimeTransform>(entity).translation;
      // For an orbit, `duration` carries an angle in degrees and is converted like value_b: 180
      // becomes about 3.1416.
      r.emplace_or_replace<RuntimeOrbitMotion>(
          entity, RuntimeOrbitMotion{center, c.vector2, c.value_a, c.value_b * degrees_to_radians,
                                     c.duration * degrees_to_radians});
      break;
    }
    case LuaMotionKind::PingPong:
      // value_b is multiplied by a full turn, so 0.5 becomes about 3.1416 radians; `duration` is
      // passed on unconverted.
      r.emplace_or_replace<RuntimePingPongMotion>(
          entity, RuntimePingPongMotion{c.vector, c.value_a, c.value_b * two_pi, c.duration});
      break;
    case LuaMotionKind::Pulse:
      r.emplace_or_replace<RuntimePulseMotion>(entity, RuntimePulseMotion{c.value_a, c.value_b * two_pi, c.duration});
      break;
    case LuaMotionKind::StopMotion:
      // Types the entity does not have are skipped. The pose stays where the motions left it, and
      // a RuntimeLifetime is not removed.
      r.remove<RuntimeTransformTween, RuntimeFollowTarget, RuntimeSpinMotion, RuntimeOrbitMotion, RuntimePingPongMotion,
               RuntimePulseMotion>(entity);
      break;
    case LuaMotionKind::Lifetime:
      r.emplace_or_replace<RuntimeLifetime>(entity, RuntimeLifetime{c.duration});
      break;
  }
}

// Destruction ---------------------------------------------------------------------------------------------

// A recursive destroy takes the entity's whole subtree, however deep: one that stopped at
// some depth would leave the rest in the world under a parent that is gone.
void apply_destroys(LuaScriptShared& shared, RuntimeRegistry& registry) {
  std::vector<StableEntityId> roots;
  std::vector<StableEntityId> single;
  for (const LuaDestroyCommand& command : shared.destroy_commands) {
    if (registry.contains(command.entity)) (command.recursive ? roots : single).push_back(command.entity);
  }
  std::vector<StableEntityId> doomed = roots.empty() ? std::vector<StableEntityId>{} : subtrees_of(registry, roots);
  // Starts with the ids of the recursive destroys, so an entity asked for twice, or both alone and
  // within a subtree, is destroyed and reported once.
  std::unordered_set<StableEntityId> seen(doomed.begin(), doomed.end());
  for (StableEntityId id : single) {
    if (seen.insert(id).second) doomed.push_back(id);
  }
  // The children an entity destroyed alone leaves behind become roots where they stand in the
  // world, as a reparent that keeps the world pose makes them: kept under the id of a parent
  // that is gone, they would be placed as if their pose were a world pose, and would follow
  // whatever entity later takes that id.
  if (!single.empty()) {
    for (StableEntityId id : registry.entity_ids()) {
      const std::optional<StableEntityId> parent = registry.parent(id);
      // Picks survivors whose parent is about to go. Their own children need nothing, since their
      // parent stays.
      if (!parent || !seen.contains(*parent) || seen.contains(id)) continue;
      // The empty parent makes the entity a root and the final true keeps its world pose. This has
      // to come before the destroy loop, because that pose is computed through the parent that is
      // about to go.
      apply_structural(shared, registry, LuaStructuralCommand{LuaStructuralCommandKind::Reparent, id, {}, {}, true});
    }
  }
  for (StableEntityId id : doomed) {
    registry.destroy_entity(id);
    shared.mutations.destroyed.push_back(id);
  }
}

}  // namespace

// Each queue is emptied right after its pass, so no command is applied again on the next call.
// Motions run after the reparents, so a queued local pose is taken relative to the new parent.
void apply_queued_commands(LuaScriptShared& shared, RuntimeRegistry& registry) {
  for (const LuaSpawnCommand& command : shared.spawn_commands) apply_spawn(shared, registry, command);
  shared.spawn_commands.clear();
  for (const LuaStructuralCommand& command : shared.structural_commands) apply_structural(shared, registry, command);
  shared.structural_commands.clear();
  shared.queued_parents.clear();
  for (const LuaMotionCommand& command : shared.motion_commands) apply_motion(shared, registry, command);
  clear_motion_queue(shared);
  apply_destroys(shared, registry);
  shared.destroy_commands.clear();
}

}  // namespace nalvo
