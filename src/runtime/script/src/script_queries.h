#pragma once

// Native queries over the registry's component storages, shared by the world's query
// methods, views and the scheduler of system modules. The storage with the fewest entities
// leads, so a query costs what its rarest required component costs.

#include <lua.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "nalvo/world/runtime_registry.h"
#include "script_context.h"
#include "script_records.h"

namespace nalvo {

// Calls visit(id) for each entity the query accepts, in view order (the leading storage's
// dense array from its end towards its start), until visit returns false.
template <typename Visit>
void for_each_query_match(const RuntimeRegistry& registry, const LuaQuery& query, Visit&& visit);
// As for_each_query_match, calling visit(entity, id) with the entity's handle.
template <typename Visit>
void for_each_query_entity(const RuntimeRegistry& registry, const LuaQuery& query, Visit&& visit);

// The accepted ids, ascending.
std::vector<StableEntityId> execute_query(const RuntimeRegistry& registry, const LuaQuery& query);
std::size_t count_query(const RuntimeRegistry& registry, const LuaQuery& query);
// The first accepted entity in view order (not necessarily the smallest id).
std::optional<StableEntityId> first_query_match(const RuntimeRegistry& registry, const LuaQuery& query);

// behaviour_view(world, module): the iterator of world:view("Script") over the entities
// whose Script component names `module` alone, for the prelude's behaviours. They are
// picked natively, so a behaviour pays for its own entities, not for every Script entity of
// the scene in Lua.
int behaviour_view(lua_State* L);

// Never raises: a string as it is, a number as Lua's tostring writes it; false for other
// values.
bool lua_text_at(lua_State* L, int index, std::string& out);

// Implementation ------------------------------------------------------------------------------

namespace detail {
constexpr std::size_t max_query_storages = 64;
struct QueryStorages {
  const ecs::SparseSet* included[max_query_storages];
  std::size_t included_count = 0;
  const ecs::SparseSet* excluded[max_query_storages];
  std::size_t excluded_count = 0;
  const ecs::SparseSet* lead = nullptr;
  bool empty = false;
};
QueryStorages query_storages(const ecs::Registry& registry, const LuaQuery& query) noexcept;
bool query_extra_tests(const ecs::Registry& registry, ecs::Entity entity, const LuaQuery& query) noexcept;
}  // namespace detail

template <typename Visit>
void for_each_query_match(const RuntimeRegistry& registry, const LuaQuery& query, Visit&& visit) {
  for_each_query_entity(registry, query, [&](ecs::Entity, StableEntityId id) { return visit(id); });
}

template <typename Visit>
void for_each_query_entity(const RuntimeRegistry& registry, const LuaQuery& query, Visit&& visit) {
  const ecs::Registry& r = registry.entt_registry();
  const detail::QueryStorages s = detail::query_storages(r, query);
  if (s.empty) return;
  const std::vector<ecs::Entity>& dense = s.lead->data();
  for (std::size_t offset = dense.size(); offset > 0; --offset) {
    const ecs::Entity entity = dense[offset - 1];
    bool accepted = true;
    for (std::size_t i = 0; i < s.included_count && accepted; ++i) {
      accepted = s.included[i] == s.lead || s.included[i]->contains(entity);
    }
    for (std::size_t i = 0; i < s.excluded_count && accepted; ++i) accepted = !s.excluded[i]->contains(entity);
    if (!accepted || !detail::query_extra_tests(r, entity, query)) continue;
    if (!visit(entity, r.get<StableIdComponent>(entity).id)) return;
  }
}

}  // namespace nalvo
