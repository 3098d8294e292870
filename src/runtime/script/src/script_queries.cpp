#include "script_queries.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "call_budget.h"
#include "lua_bridge.h"
#include "script_objects.h"

namespace nalvo {

namespace detail {

QueryStorages query_storages(const ecs::Registry& registry, const LuaQuery& query) noexcept {
  QueryStorages s;
  s.included[s.included_count++] = registry.storage<StableIdComponent>();
  ComponentMask included_mask = 0;
  for (ScriptComponent c : query.all) {
    if (c == ScriptComponent::Entity || (included_mask & component_bit(c)) != 0) continue;
    included_mask |= component_bit(c);
    s.included[s.included_count++] = component_storage(registry, c);
  }
  ComponentMask excluded_mask = 0;
  for (ScriptComponent c : query.none) {
    if ((excluded_mask & component_bit(c)) != 0) continue;
    excluded_mask |= component_bit(c);
    if (const ecs::SparseSet* storage = component_storage(registry, c)) s.excluded[s.excluded_count++] = storage;
  }
  if (!query.include_disabled) {
    if (const ecs::SparseSet* disabled = registry.storage<RuntimeDisabledInHierarchy>()) {
      s.excluded[s.excluded_count++] = disabled;
    }
  }
  for (std::size_t i = 0; i < s.included_count; ++i) {
    if (s.included[i] == nullptr) {
      s.empty = true;
      return s;
    }
    if (s.lead == nullptr || s.included[i]->size() < s.lead->size()) s.lead = s.included[i];
  }
  return s;
}

bool query_extra_tests(const ecs::Registry& registry, ecs::Entity entity, const LuaQuery& query) noexcept {
  if (!query.any.empty()) {
    const bool any = std::any_of(query.any.begin(), query.any.end(),
                                 [&](ScriptComponent c) { return entity_has_component(registry, entity, c); });
    if (!any) return false;
  }
  for (const std::string& group : query.groups) {
    if (!entity_in_group(registry, entity, group)) return false;
  }
  return true;
}

}  // namespace detail

std::vector<StableEntityId> execute_query(const RuntimeRegistry& registry, const LuaQuery& query) {
  std::vector<StableEntityId> ids;
  for_each_query_match(registry, query, [&](StableEntityId id) {
    ids.push_back(id);
    return true;
  });
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::size_t count_query(const RuntimeRegistry& registry, const LuaQuery& query) {
  std::size_t count = 0;
  for_each_query_match(registry, query, [&](StableEntityId) {
    ++count;
    return true;
  });
  return count;
}

std::optional<StableEntityId> first_query_match(const RuntimeRegistry& registry, const LuaQuery& query) {
  std::optional<StableEntityId> first;
  for_each_query_match(registry, query, [&](StableEntityId id) {
    first = id;
    return false;
  });
  return first;
}

bool lua_text_at(lua_State* L, int index, std::string& out) {
  switch (lua_type(L, index)) {
    case LUA_TSTRING: {
      std::size_t length = 0;
      const char* text = lua_tolstring(L, index, &length);
      out.assign(text, length);
      return true;
    }
    case LUA_TNUMBER: {
      char buffer[64];
      if (lua_isinteger(L, index)) {
        std::snprintf(buffer, sizeof buffer, LUA_INTEGER_FMT, static_cast<LUAI_UACINT>(lua_tointeger(L, index)));
      } else {
        std::snprintf(buffer, sizeof buffer, LUA_NUMBER_FMT, static_cast<LUAI_UACNUMBER>(lua_tonumber(L, index)));
        // Lua writes a float that looks like an integer with ".0".
        if (buffer[std::strspn(buffer, "-0123456789")] == '\0') std::strcat(buffer, ".0");
      }
      out.assign(buffer);
      return true;
    }
    default:
      return false;
  }
}

namespace {

constexpr const char* query_lists[4] = {"all", "any", "none", "groups"};

// Reads the options table at argument 2 into a query. First every list is fetched and
// type-checked (Lua may raise here, so nothing with a destructor is alive); the fetched
// lists stay on the stack and are then read without any call that can raise.
LuaQuery read_query(lua_State* L, const LuaScriptContext& context) {
  luaL_checktype(L, 2, LUA_TTABLE);
  const int first_list = lua_gettop(L) + 1;
  for (const char* key : query_lists) {
    const int type = raw_field(L, 2, key);
    if (type == LUA_TNIL) continue;
    if (type != LUA_TTABLE) {
      lua_pushfstring(L, "query.%s must be an array of strings", key);
      lua_error(L);
    }
    const lua_Integer length = static_cast<lua_Integer>(lua_rawlen(L, -1));
    charge_script_work(L, length / 2);
    for (lua_Integer i = 1; i <= length; ++i) {
      lua_rawgeti(L, -1, i);
      luaL_checklstring(L, -1, nullptr);
      lua_pop(L, 1);
    }
  }
  const bool include_disabled = option_bool(L, 2, "include_disabled");

  LuaQuery query;
  query.include_disabled = include_disabled;
  std::string text;
  std::vector<ScriptComponent>* targets[3] = {&query.all, &query.any, &query.none};
  for (int list = 0; list < 4; ++list) {
    const int index = first_list + list;
    if (lua_type(L, index) != LUA_TTABLE) continue;
    const lua_Integer length = static_cast<lua_Integer>(lua_rawlen(L, index));
    for (lua_Integer i = 1; i <= length; ++i) {
      lua_rawgeti(L, index, i);
      lua_text_at(L, -1, text);
      lua_pop(L, 1);
      if (list == 3) {
        query.groups.push_back(text);
        continue;
      }
      const std::optional<ScriptComponent> component = known_component(text);
      if (!component) script_error("unknown component '" + text + "'");
      require_declared_read(context, *component);
      targets[list]->push_back(*component);
    }
  }
  lua_settop(L, first_list - 1);
  return query;
}

int world_query(lua_State* L, LuaScriptContext& context) {
  // The iterator exists first, so the ids go straight into it and nothing with a
  // destructor is left on this frame when the step function is pushed.
  if (context.registry != nullptr) charge_entity_walk(context);
  EntityIteratorData& iterator = new_entity_iterator(L);
  if (context.registry != nullptr) iterator.ids = execute_query(*context.registry, read_query(L, context));
  push_entity_iterator_function(L);
  return 1;
}

int world_query_count(lua_State* L, LuaScriptContext& context) {
  if (context.registry == nullptr) {
    lua_pushinteger(L, 0);
    return 1;
  }
  charge_entity_walk(context);
  const std::size_t count = count_query(*context.registry, read_query(L, context));
  lua_pushinteger(L, static_cast<lua_Integer>(count));
  return 1;
}

int world_query_first(lua_State* L, LuaScriptContext& context) {
  if (context.registry == nullptr) {
    lua_pushnil(L);
    return 1;
  }
  charge_entity_walk(context);
  const std::optional<StableEntityId> first = first_query_match(*context.registry, read_query(L, context));
  if (first) {
    push_entity(L, *first);
  } else {
    lua_pushnil(L);
  }
  return 1;
}

int world_has_component(lua_State* L, LuaScriptContext& context) {
  if (context.registry == nullptr) {
    lua_pushboolean(L, 0);
    return 1;
  }
  const EntityArgument entity = entity_id_argument(L, 2, context);
  std::size_t length = 0;
  const char* name = luaL_checklstring(L, 3, &length);
  const std::optional<ScriptComponent> component = known_component(std::string_view(name, length));
  if (!component) script_error("unknown component '" + std::string(name, length) + "'");
  require_declared_read(context, *component);
  bool has = false;
  if (entity.found) {
    if (const std::optional<ecs::Entity> e = context.registry->entt_entity(entity.id)) {
      has = entity_has_component(context.registry->entt_registry(), *e, *component);
    }
  }
  lua_pushboolean(L, has);
  return 1;
}

bool directly_readable(ScriptComponent c) {
  return c == ScriptComponent::Script || c == ScriptComponent::AudioSource || c == ScriptComponent::RuntimeTransform ||
         c == ScriptComponent::AnimationPlayback || c == ScriptComponent::RuntimeUvAnimation;
}

// The entities a view visits, by ascending id: those holding every one of its components
// and, for a behaviour's view, whose Script component names `module`.
void fill_view(LuaScriptContext& context, ViewIteratorData& iterator, const std::string_view* module) {
  LuaQuery query;
  query.all = iterator.names;
  std::vector<std::pair<StableEntityId, ecs::Entity>> found;
  const ecs::Registry& r = context.registry->entt_registry();
  for_each_query_entity(*context.registry, query, [&](ecs::Entity entity, StableEntityId id) {
    if (module == nullptr || r.get<Script>(entity).module == *module) found.emplace_back(id, entity);
    return true;
  });
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  iterator.ids.reserve(found.size());
  iterator.entities.reserve(found.size());
  for (const auto& [id, entity] : found) {
    iterator.ids.push_back(id);
    iterator.entities.push_back(entity);
  }
}

int world_view(lua_State* L, LuaScriptContext& context) {
  if (context.registry == nullptr) script_error("world is not bound to a registry");
  const int top = lua_gettop(L);
  if (top < 2) script_error("world:view requires at least one component name");
  // Every name is checked (and a number turned into its text in place) before anything
  // with a destructor exists.
  for (int i = 2; i <= top; ++i) luaL_checklstring(L, i, nullptr);
  charge_script_work(L, top / 2);
  charge_entity_walk(context);
  ViewIteratorData& iterator = new_view_iterator(L);
  iterator.context = &context;
  for (int i = 2; i <= top; ++i) {
    std::size_t length = 0;
    const char* name = lua_tolstring(L, i, &length);
    const std::string_view text(name, length);
    const std::optional<ScriptComponent> component = known_component(text);
    if (!component || !directly_readable(*component)) {
      script_error("component '" + std::string(text) +
                   "' is not directly readable; use world:query/has_component for marker components");
    }
    require_declared_read(context, *component);
    iterator.names.push_back(*component);
  }
  fill_view(context, iterator, nullptr);
  push_view_iterator_function(L);
  return 1;
}

int behaviour_view_entry(lua_State* L, LuaScriptContext& context) {
  if (context.registry == nullptr) script_error("world is not bound to a registry");
  // A module named by anything but a text is named by no Script component: its view is empty.
  std::size_t length = 0;
  const char* module = lua_type(L, 2) == LUA_TSTRING ? lua_tolstring(L, 2, &length) : nullptr;
  charge_script_work(L, 1);
  charge_entity_walk(context);
  ViewIteratorData& iterator = new_view_iterator(L);
  iterator.context = &context;
  require_declared_read(context, ScriptComponent::Script);
  iterator.names.push_back(ScriptComponent::Script);
  if (module != nullptr) {
    const std::string_view name(module, length);
    fill_view(context, iterator, &name);
  }
  push_view_iterator_function(L);
  return 1;
}

}  // namespace

int behaviour_view(lua_State* L) { return world_entry<behaviour_view_entry>(L); }

const luaL_Reg world_query_methods[] = {
    {"view", world_entry<world_view>},
    {"query", world_entry<world_query>},
    {"query_count", world_entry<world_query_count>},
    {"query_first", world_entry<world_query_first>},
    {"has_component", world_entry<world_has_component>},
    {nullptr, nullptr},
};

}  // namespace nalvo
