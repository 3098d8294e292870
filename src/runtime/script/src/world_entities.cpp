// World API: finding entities, walking and changing the hierarchy, groups, events, and
// spawning and destroying. Lookups answer at once; every structural change is queued and
// applied after all modules of the update have run, so iterators stay valid meanwhile.

#include <cmath>
#include <string>

#include "lua_bridge.h"
#include "script_hierarchy.h"
#include "script_motion.h"
#include "script_objects.h"

namespace nalvo {

namespace {

constexpr int parent_walk_steps = 256;
constexpr std::size_t max_name_bytes = 128;
constexpr std::size_t max_groups_per_entity = 256;
// What one script may spawn: in one update, and alive at once (entities it spawned that
// the world still holds, their copied descendants included). Rigid bodies have limits of
// their own: a pile of a thousand bodies spawned in one place takes the physics a second a
// step to resolve, and memory by the hundred MiB.
constexpr std::size_t max_spawns_per_update = 1024;
constexpr std::size_t max_live_spawns = 10000;
constexpr std::size_t max_body_spawns_per_update = 16;
constexpr std::size_t max_live_body_spawns = 64;

// Refuses a spawn of `copies` entities (`bodies` of them rigid bodies) beyond what the
// script may spawn; spawns the world no longer holds are forgotten when a limit is reached.
void hold_spawns(LuaScriptContext& context, std::size_t copies, std::size_t bodies) {
  if (context.queued_spawns + copies > max_spawns_per_update) {
    script_error("world:spawn: one update may spawn at most " + std::to_string(max_spawns_per_update) + " entities");
  }
  if (context.queued_spawned_bodies + bodies > max_body_spawns_per_update) {
    script_error("world:spawn: one update may spawn at most " + std::to_string(max_body_spawns_per_update) +
                 " rigid bodies");
  }
  const auto over = [&] {
    return context.spawned_entities + copies > max_live_spawns ||
           context.spawned_bodies + bodies > max_live_body_spawns;
  };
  if (over()) {
    charge_native_work(context, static_cast<std::int64_t>(context.spawned.size() / 4));
    std::erase_if(context.spawned, [&](const auto& entry) {
      if (context_contains_entity(context, entry.first)) return false;
      context.spawned_entities -= std::min<std::size_t>(entry.second.entities, context.spawned_entities);
      context.spawned_bodies -= std::min<std::size_t>(entry.second.bodies, context.spawned_bodies);
      return true;
    });
  }
  if (context.spawned_entities + copies > max_live_spawns) {
    script_error("world:spawn: one script may keep at most " + std::to_string(max_live_spawns) +
                 " spawned entities alive");
  }
  if (context.spawned_bodies + bodies > max_live_body_spawns) {
    script_error("world:spawn: one script may keep at most " + std::to_string(max_live_body_spawns) +
                 " spawned rigid bodies alive");
  }
}

void push_entity_or_nil(lua_State* L, std::optional<StableEntityId> id) {
  if (id) {
    push_entity(L, *id);
  } else {
    lua_pushnil(L);
  }
}

bool argument_present(lua_State* L, int index) { return !lua_isnoneornil(L, index); }

// What an event holds outside the state while it waits for its delivery.
std::size_t event_bytes(const LuaEvent& event) {
  const std::string* text = event.value ? std::get_if<std::string>(&*event.value) : nullptr;
  return sizeof(LuaEvent) + event.name.size() + (text != nullptr ? text->size() : 0);
}

// Lookup and hierarchy ---------------------------------------------------------------------------

int world_find_path(lua_State* L, LuaScriptContext& context) {
  std::size_t length = 0;
  const char* path = luaL_checklstring(L, 2, &length);
  std::optional<StableEntityId> found;
  if (context.registry != nullptr) found = context.registry->entity_id_for_path(std::string(path, length));
  push_entity_or_nil(L, found);
  return 1;
}

int world_find_name(lua_State* L, LuaScriptContext& context) {
  std::size_t length = 0;
  const char* name = luaL_checklstring(L, 2, &length);
  EntityArgument root;
  if (argument_present(L, 3)) root = entity_id_argument(L, 3, context);
  const bool include_disabled = lua_toboolean(L, 4) != 0;
  std::optional<StableEntityId> found;
  if (context.registry != nullptr) {
    charge_entity_walk(context);
    const RuntimeRegistry& registry = *context.registry;
    const std::string_view wanted(name, length);
    for (StableEntityId id : registry.entity_ids()) {
      if (root.found && id != root.id && !has_ancestor(registry, id, root.id, parent_walk_steps)) continue;
      if (!include_disabled && !registry.enabled_in_hierarchy(id)) continue;
      const Name* entity_name = registry.try_get<Name>(id);
      if (entity_name != nullptr && entity_name->value == wanted) {
        found = id;
        break;
      }
    }
  }
  push_entity_or_nil(L, found);
  return 1;
}

int world_find_transform_overlap(lua_State* L, LuaScriptContext& context) {
  if (context.registry == nullptr || context.shared == nullptr) {
    lua_pushnil(L);
    return 1;
  }
  if (!context.reads(ScriptComponent::RuntimeTransform)) {
    script_error("RuntimeTransform was not declared in schema.reads or schema.writes");
  }
  const EntityArgument root = entity_id_argument(L, 2, context);
  if (!root.found) {
    lua_pushnil(L);
    return 1;
  }
  const std::array<float, 3> center = vec3_argument(L, 3, "center", {0.0f, 0.0f, 0.0f});
  std::array<float, 3> half = vec3_argument(L, 4, "half_extents", {0.0f, 0.0f, 0.0f});
  for (float& h : half) h = std::min(std::fabs(h), 10000.0f);
  const bool include_disabled = lua_toboolean(L, 5) != 0;

  std::optional<StableEntityId> found;
  {
    RuntimeRegistry& registry = *context.registry;
    auto cached = context.shared->overlap_cache.find(root.id);
    if (cached == context.shared->overlap_cache.end()) {
      charge_entity_walk(context);
      cached = context.shared->overlap_cache.emplace(root.id, children_for(registry, root.id, true, true)).first;
    }
    charge_native_work(context, static_cast<std::int64_t>(cached->second.size() / 2));
    for (StableEntityId candidate : cached->second) {
      if (!registry.contains(candidate)) continue;
      if (!include_disabled && !registry.enabled_in_hierarchy(candidate)) continue;
      const std::optional<RuntimeTransform> world = world_transform_for(registry, candidate);
      if (!world) continue;
      bool overlaps = true;
      for (std::size_t axis = 0; axis < 3 && overlaps; ++axis) {
        const float reach = 0.5f * std::fabs(world->scale[axis]) + half[axis];
        overlaps = std::fabs(center[axis] - world->translation[axis]) <= reach;
      }
      if (overlaps) {
        found = candidate;
        break;
      }
    }
  }
  push_entity_or_nil(L, found);
  return 1;
}

int world_parent(lua_State* L, LuaScriptContext& context) {
  const EntityArgument entity = entity_id_argument(L, 2, context);
  std::optional<StableEntityId> parent;
  if (entity.found && context.registry != nullptr) parent = context.registry->parent(entity.id);
  push_entity_or_nil(L, parent);
  return 1;
}

int world_children(lua_State* L, LuaScriptContext& context) {
  const EntityArgument entity = entity_id_argument(L, 2, context);
  const bool recursive = lua_toboolean(L, 3) != 0;
  const bool include_disabled = lua_toboolean(L, 4) != 0;
  if (entity.found) charge_entity_walk(context);
  EntityIteratorData& iterator = new_entity_iterator(L);
  if (entity.found && context.registry != nullptr) {
    iterator.ids = children_for(*context.registry, entity.id, recursive, include_disabled);
  }
  push_entity_iterator_function(L);
  return 1;
}

int world_root(lua_State* L, LuaScriptContext& context) {
  const EntityArgument entity = entity_id_argument(L, 2, context);
  if (!entity.found) {
    lua_pushnil(L);
    return 1;
  }
  StableEntityId current = entity.id;
  if (context.registry != nullptr) {
    for (int step = 0; step < parent_walk_steps; ++step) {
      const std::optional<StableEntityId> parent = context.registry->parent(current);
      if (!parent) break;
      current = *parent;
    }
  }
  push_entity(L, current);
  return 1;
}

int world_is_enabled(lua_State* L, LuaScriptContext& context) {
  const EntityArgument entity = entity_id_argument(L, 2, context);
  bool enabled = false;
  if (entity.found && context.registry != nullptr) {
    const bool effective = lua_gettop(L) < 3 || lua_toboolean(L, 3) != 0;
    enabled = effective ? context.registry->enabled_in_hierarchy(entity.id)
                        : context.registry->locally_enabled(entity.id);
  }
  lua_pushboolean(L, enabled);
  return 1;
}

bool structural_queue_ready(const LuaScriptContext& context) {
  return context.registry != nullptr && context.shared != nullptr;
}

// Whether `ancestor` is met following parents up from `id`, through the parents that the
// reparents queued earlier in this update give. The walk goes up to the root however deep
// the chain is: one stopped short would let a reparent under a deep descendant close a cycle.
// A chain longer than there are entities already goes round a cycle without `ancestor` on it.
// The walk is charged as the entities it passes.
bool has_queued_ancestor(LuaScriptContext& context, StableEntityId id, StableEntityId ancestor) {
  const std::unordered_map<StableEntityId, StableEntityId>& queued = context.shared->queued_parents;
  const std::size_t longest_chain = context.registry->entity_count() + queued.size();
  StableEntityId current = id;
  bool met = false;
  std::size_t step = 0;
  for (; step <= longest_chain; ++step) {
    std::optional<StableEntityId> parent;
    if (const auto found = queued.find(current); found != queued.end()) {
      if (found->second.value != 0) parent = found->second;
    } else {
      parent = context.registry->parent(current);
    }
    if (!parent) break;
    if (*parent == ancestor) {
      met = true;
      break;
    }
    current = *parent;
  }
  charge_native_work(context, static_cast<std::int64_t>(step / 4));
  return met;
}

int world_reparent(lua_State* L, LuaScriptContext& context) {
  if (!structural_queue_ready(context)) return lua_pushboolean(L, 0), 1;
  const EntityArgument entity = entity_id_argument(L, 2, context);
  EntityArgument parent;
  const bool parent_given = argument_present(L, 3);
  if (parent_given) parent = entity_id_argument(L, 3, context);
  const bool preserve_world = lua_gettop(L) < 4 || lua_toboolean(L, 4) != 0;

  bool queued = false;
  if (entity.found && context_contains_entity(context, entity.id)) {
    bool parent_ok = true;
    if (parent_given) {
      parent_ok = parent.found && context_contains_entity(context, parent.id) && parent.id != entity.id;
      // Under its own descendant, as the hierarchy stands once this update's earlier
      // reparents apply: the second of reparent(A, B) and reparent(B, A) is refused.
      if (parent_ok) parent_ok = !has_queued_ancestor(context, parent.id, entity.id);
    }
    if (parent_ok) {
      LuaStructuralCommand command;
      command.kind = LuaStructuralCommandKind::Reparent;
      command.entity = entity.id;
      command.parent = parent_given ? parent.id : StableEntityId{};
      command.flag = preserve_world;
      charge_queued_bytes(context, sizeof(LuaStructuralCommand) + sizeof(std::pair<StableEntityId, StableEntityId>),
                          "world:reparent");
      context.shared->queued_parents[entity.id] = command.parent;
      context.shared->structural_commands.push_back(std::move(command));
      queued = true;
    }
  }
  lua_pushboolean(L, queued);
  return 1;
}

int world_set_enabled(lua_State* L, LuaScriptContext& context) {
  if (!structural_queue_ready(context)) return lua_pushboolean(L, 0), 1;
  const EntityArgument entity = entity_id_argument(L, 2, context);
  const bool enabled = lua_toboolean(L, 3) != 0;
  bool queued = false;
  if (entity.found && context_contains_entity(context, entity.id)) {
    LuaStructuralCommand command;
    command.kind = LuaStructuralCommandKind::SetEnabled;
    command.entity = entity.id;
    command.flag = enabled;
    charge_queued_bytes(context, sizeof(LuaStructuralCommand), "world:set_enabled");
    context.shared->structural_commands.push_back(std::move(command));
    queued = true;
  }
  lua_pushboolean(L, queued);
  return 1;
}

int group_command(lua_State* L, LuaScriptContext& context, LuaStructuralCommandKind kind) {
  if (!structural_queue_ready(context)) return lua_pushboolean(L, 0), 1;
  const EntityArgument entity = entity_id_argument(L, 2, context);
  std::size_t length = 0;
  const char* group = luaL_checklstring(L, 3, &length);
  bool queued = false;
  if (entity.found && context_contains_entity(context, entity.id) && length >= 1 && length <= max_name_bytes) {
    if (kind == LuaStructuralCommandKind::AddToGroup) {
      const RuntimeGroups* groups = context.registry->try_get<RuntimeGroups>(entity.id);
      if (groups != nullptr && groups->groups.size() >= max_groups_per_entity) {
        script_error("world:add_to_group: an entity may be in at most " + std::to_string(max_groups_per_entity) +
                     " groups");
      }
    }
    const bool adding = kind == LuaStructuralCommandKind::AddToGroup;
    charge_queued_bytes(context, sizeof(LuaStructuralCommand) + length,
                        adding ? "world:add_to_group" : "world:remove_from_group");
    LuaStructuralCommand command;
    command.kind = kind;
    command.entity = entity.id;
    command.group.assign(group, length);
    context.shared->structural_commands.push_back(std::move(command));
    queued = true;
  }
  lua_pushboolean(L, queued);
  return 1;
}

int world_add_to_group(lua_State* L, LuaScriptContext& context) {
  return group_command(L, context, LuaStructuralCommandKind::AddToGroup);
}

int world_remove_from_group(lua_State* L, LuaScriptContext& context) {
  return group_command(L, context, LuaStructuralCommandKind::RemoveFromGroup);
}

int world_is_in_group(lua_State* L, LuaScriptContext& context) {
  const EntityArgument entity = entity_id_argument(L, 2, context);
  std::size_t length = 0;
  const char* group = luaL_checklstring(L, 3, &length);
  bool member = false;
  if (entity.found && context.registry != nullptr) {
    if (const std::optional<ecs::Entity> e = context.registry->entt_entity(entity.id)) {
      member = entity_in_group(context.registry->entt_registry(), *e, std::string_view(group, length));
    }
  }
  lua_pushboolean(L, member);
  return 1;
}

// Events -------------------------------------------------------------------------------------------

int world_emit(lua_State* L, LuaScriptContext& context) {
  if (context.shared == nullptr) return lua_pushboolean(L, 0), 1;
  std::size_t length = 0;
  const char* name = luaL_checklstring(L, 2, &length);
  if (length < 1 || length > max_name_bytes) return lua_pushboolean(L, 0), 1;
  EntityArgument source;
  EntityArgument target;
  int value_index = 0;
  if (lua_type(L, 3) == LUA_TTABLE) {
    if (raw_field(L, 3, "source") != LUA_TNIL) source = entity_id_argument(L, -1, context);
    if (raw_field(L, 3, "target") != LUA_TNIL) target = entity_id_argument(L, -1, context);
    raw_field(L, 3, "value");
    value_index = lua_gettop(L);
  } else if (argument_present(L, 3)) {
    value_index = 3;
  }
  LuaEvent event;
  event.name.assign(name, length);
  if (source.found) event.source = source.id;
  if (target.found) event.target = target.id;
  if (value_index != 0) event.value = read_state_value(L, value_index);
  charge_queued_bytes(context, event_bytes(event), "world:emit");
  context.shared->outgoing_events.push_back(std::move(event));
  lua_pushboolean(L, 1);
  return 1;
}

int world_events(lua_State* L, LuaScriptContext& context) {
  std::size_t length = 0;
  const char* name = luaL_checklstring(L, 2, &length);
  EntityArgument target;
  if (argument_present(L, 3)) target = entity_id_argument(L, 3, context);
  EventIteratorData& iterator = new_event_iterator(L);
  if (context.shared != nullptr) {
    charge_native_work(context, static_cast<std::int64_t>(context.shared->incoming_events.size() / 4));
    const std::string_view wanted(name, length);
    for (const LuaEvent& event : context.shared->incoming_events) {
      if (event.name != wanted) continue;
      if (target.found && event.target != target.id) continue;
      charge_native_work(context, static_cast<std::int64_t>(event_bytes(event) / 256));
      iterator.events.push_back(event);
    }
  }
  push_event_iterator_function(L);
  return 1;
}

// Lifecycle -------------------------------------------------------------------------------------------

int world_spawn(lua_State* L, LuaScriptContext& context) {
  if (context.registry == nullptr || context.shared == nullptr) return lua_pushnil(L), 1;
  const EntityArgument template_entity = entity_id_argument(L, 2, context);
  if (!template_entity.found || !context.registry->contains(template_entity.id)) return lua_pushnil(L), 1;

  // Every option is read (and every conversion Lua makes is done) before the command exists.
  const bool has_options = lua_type(L, 3) == LUA_TTABLE;
  int name_index = 0;
  int path_index = 0;
  bool include_children = false;
  bool include_scripts = false;
  float lifetime = 0.0f;
  bool has_position = false;
  bool has_rotation = false;
  bool has_scale = false;
  std::array<float, 3> position{0.0f, 0.0f, 0.0f};
  std::array<float, 3> rotation{0.0f, 0.0f, 0.0f};
  std::array<float, 3> scale{1.0f, 1.0f, 1.0f};
  EntityArgument parent;
  if (has_options) {
    if (push_option_string(L, 3, "name")) name_index = lua_gettop(L);
    include_children = option_bool(L, 3, "include_children");
    include_scripts = option_bool(L, 3, "include_scripts");
    lifetime = std::max(option_number(L, 3, "lifetime", 0.0f), 0.0f);
    if (raw_field(L, 3, "position") != LUA_TNIL) {
      position = table_vec3(L, -1, position, &has_position, NumberOrigin{3, nullptr, "position"});
    } else {
      position = option_vec3(L, 3, "translation", position, &has_position);
    }
    lua_pop(L, 1);
    rotation = option_vec3(L, 3, "rotation", rotation, &has_rotation);
    const NumberOrigin scale_origin{3, nullptr, "scale"};
    raw_field(L, 3, "scale");
    if (const std::optional<double> number = lua_number_at(L, -1)) {
      const float uniform = finite_float(L, *number, scale_origin);
      scale = {uniform, uniform, uniform};
      has_scale = true;
    } else {
      scale = table_vec3(L, -1, scale, &has_scale, scale_origin);
    }
    lua_pop(L, 1);
    for (int i = 0; i < 3 && has_scale; ++i) {
      if (scale[static_cast<std::size_t>(i)] == 0.0f) {
        refuse_number(L, describe_origin(scale_origin) + " component " + "xyz"[i], "must not be zero");
      }
    }
    if (raw_field(L, 3, "parent") != LUA_TNIL) parent = entity_id_argument(L, -1, context);
    lua_pop(L, 1);
    if (push_option_string(L, 3, "path")) path_index = lua_gettop(L);
  }

  LuaScriptShared& shared = *context.shared;
  const RuntimeRegistry& registry = *context.registry;
  // A copy of the template, and of each of its descendants when they come along.
  std::size_t copies = 1;
  std::size_t bodies = registry.try_get<RigidBody>(template_entity.id) != nullptr ? 1 : 0;
  if (include_children) {
    charge_entity_walk(context);
    for (StableEntityId child : descendants_of(registry, template_entity.id)) {
      ++copies;
      if (registry.try_get<RigidBody>(child) != nullptr) ++bodies;
    }
  }
  hold_spawns(context, copies, bodies);
  StableEntityId id;
  {
    LuaSpawnCommand command;
    command.template_id = template_entity.id;
    if (name_index != 0) {
      std::size_t length = 0;
      const char* text = lua_tolstring(L, name_index, &length);
      command.name.assign(text, length);
    } else if (const Name* name = registry.try_get<Name>(template_entity.id)) {
      command.name = name->value;
    } else {
      command.name = "Spawn";
    }
    std::string options_path;
    if (path_index != 0) {
      std::size_t length = 0;
      const char* text = lua_tolstring(L, path_index, &length);
      options_path.assign(text, length);
    }
    const std::string sanitized_name = sanitize_runtime_name(command.name);
    const std::string sanitized_module = sanitize_runtime_name(context.module_name);
    while (true) {
      const std::uint64_t n = ++shared.spawn_counter;
      command.path = !options_path.empty()
                         ? options_path
                         : "/Runtime/" + sanitized_module + "/" + sanitized_name + "_" + std::to_string(n);
      command.id = make_stable_entity_id(command.path);
      const bool free = !registry.contains(command.id) && !shared.reserved_spawn_ids.contains(command.id) &&
                        !shared.reserved_spawn_paths.contains(command.path);
      if (free) break;
      options_path.clear();
    }
    command.parent = parent.found ? parent.id : StableEntityId{};
    command.has_parent = parent.found;
    command.position = position;
    command.rotation = rotation;
    command.scale = scale;
    command.has_position = has_position;
    command.has_rotation = has_rotation;
    command.has_scale = has_scale;
    command.include_children = include_children;
    command.include_scripts = include_scripts;
    command.lifetime = lifetime;
    charge_queued_bytes(context, copies * (sizeof(LuaSpawnCommand) + command.name.size() + 2 * command.path.size()),
                        "world:spawn");
    shared.reserved_spawn_ids.insert(command.id);
    shared.reserved_spawn_paths.insert(command.path);
    // The spawn's parent is where a reparent later in the update finds it, so one that
    // would put the parent under this copy is refused with false, as it is when applied.
    if (command.has_parent) shared.queued_parents[command.id] = command.parent;
    context.spawned[command.id] = {static_cast<std::uint32_t>(copies), static_cast<std::uint32_t>(bodies)};
    context.spawned_entities += copies;
    context.spawned_bodies += bodies;
    context.queued_spawns += copies;
    context.queued_spawned_bodies += bodies;
    id = command.id;
    shared.spawn_commands.push_back(std::move(command));
  }
  push_entity(L, id);
  return 1;
}

int world_destroy(lua_State* L, LuaScriptContext& context) {
  if (context.shared == nullptr) return lua_pushboolean(L, 0), 1;
  const EntityArgument entity = entity_id_argument(L, 2, context);
  const bool recursive = lua_gettop(L) < 3 || lua_toboolean(L, 3) != 0;
  if (!entity.found) return lua_pushboolean(L, 0), 1;
  charge_queued_bytes(context, sizeof(LuaDestroyCommand), "world:destroy");
  context.shared->destroy_commands.push_back(LuaDestroyCommand{entity.id, recursive});
  lua_pushboolean(L, 1);
  return 1;
}

int world_destroy_after(lua_State* L, LuaScriptContext& context) {
  const EntityArgument entity = required_entity_argument(L, 2, context);
  const float seconds = finite_argument(L, 3, "seconds");
  if (context.shared == nullptr || !entity.found) return 0;
  LuaMotionCommand command;
  command.kind = LuaMotionKind::Lifetime;
  command.entity = entity.id;
  command.duration = std::max(seconds, 0.0f);
  queue_motion(context, command);
  return 0;
}

int world_is_alive(lua_State* L, LuaScriptContext& context) {
  const EntityArgument entity = entity_id_argument(L, 2, context);
  bool alive = false;
  if (entity.found && context.registry != nullptr) {
    alive = (context.shared != nullptr && context.shared->reserved_spawn_ids.contains(entity.id)) ||
            context.registry->contains(entity.id);
  }
  lua_pushboolean(L, alive);
  return 1;
}

}  // namespace

const luaL_Reg world_entity_methods[] = {
    {"find_path", world_entry<world_find_path>},
    {"find_name", world_entry<world_find_name>},
    {"find_transform_overlap", world_entry<world_find_transform_overlap>},
    {"parent", world_entry<world_parent>},
    {"children", world_entry<world_children>},
    {"root", world_entry<world_root>},
    {"reparent", world_entry<world_reparent>},
    {"set_enabled", world_entry<world_set_enabled>},
    {"is_enabled", world_entry<world_is_enabled>},
    {"add_to_group", world_entry<world_add_to_group>},
    {"remove_from_group", world_entry<world_remove_from_group>},
    {"is_in_group", world_entry<world_is_in_group>},
    {"emit", world_entry<world_emit>},
    {"events", world_entry<world_events>},
    {"spawn", world_entry<world_spawn>},
    {"spawn_effect", world_entry<world_spawn>},
    {"destroy", world_entry<world_destroy>},
    {"destroy_after", world_entry<world_destroy_after>},
    {"is_alive", world_entry<world_is_alive>},
    {nullptr, nullptr},
};

}  // namespace nalvo
