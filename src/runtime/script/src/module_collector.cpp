#include "module_collector.h"

#include <algorithm>
#include <cstring>

#include "call_budget.h"
#include "module_memory.h"

namespace nalvo {

namespace {

// The garbage a state makes before a cycle starts: as much as it holds alive, and at least
// a MiB, but no more than the room it has left.
std::size_t cycle_allowance(const LuaScriptContext& context) noexcept {
  return std::min(std::max(context.collector.live, std::size_t{1} << 20), context.memory->room());
}

std::size_t garbage(const LuaScriptContext& context) noexcept {
  const std::size_t used = context.memory->used();
  return used - std::min(context.collector.live, used);
}

// Whether any metatable the script has set asks for weak keys.
bool watched_weak_keys(lua_State* L, const LuaScriptContext& context) {
  if (context.metatables_ref < 0) return false;
  lua_rawgeti(L, LUA_REGISTRYINDEX, context.metatables_ref);
  const int set = lua_gettop(L);
  bool found = false;
  lua_pushnil(L);
  while (lua_next(L, set) != 0) {
    lua_pop(L, 1);
    if (asks_for_weak_keys(L, -1)) {
      found = true;
      lua_pop(L, 1);
      break;
    }
  }
  lua_settop(L, set - 1);
  return found;
}

// A few steps inside a call: a tenth of a call's time at most.
constexpr std::chrono::microseconds assist_slice{250};

}  // namespace

void prepare_collector(lua_State* L, LuaScriptContext& context) {
  lua_gc(L, LUA_GCSTOP);
  lua_gc(L, LUA_GCINC, 0, 0, 0);
  lua_createtable(L, 0, 0);
  lua_createtable(L, 0, 1);
  lua_pushliteral(L, "kv");
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
  context.metatables_ref = luaL_ref(L, LUA_REGISTRYINDEX);
}

bool asks_for_weak_keys(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TTABLE) return false;
  lua_pushliteral(L, "__mode");
  const bool text = lua_rawget(L, index < 0 ? index - 1 : index) == LUA_TSTRING;
  bool weak_keys = false;
  if (text) {
    std::size_t length = 0;
    const char* mode = lua_tolstring(L, -1, &length);
    weak_keys = std::memchr(mode, 'k', length) != nullptr && std::memchr(mode, 'v', length) == nullptr;
  }
  lua_pop(L, 1);
  return weak_keys;
}

void watch_metatable(lua_State* L, LuaScriptContext& context, int index) {
  if (context.metatables_ref < 0 || lua_type(L, index) != LUA_TTABLE) return;
  const int table = lua_absindex(L, index);
  lua_rawgeti(L, LUA_REGISTRYINDEX, context.metatables_ref);
  lua_pushvalue(L, table);
  lua_pushboolean(L, 1);
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

bool collection_due(const LuaScriptContext& context) noexcept {
  if (context.memory == nullptr || context.state == nullptr) return false;
  return context.collector.cycle_running || garbage(context) >= cycle_allowance(context);
}

CollectionOutcome collect_garbage(lua_State* L, LuaScriptContext& context, std::chrono::nanoseconds deadline) {
  // Looked at as a cycle starts: a scene may set a metatable on every one of its objects,
  // and reading them all before every step would cost more than the steps.
  if (!context.collector.cycle_running && watched_weak_keys(L, context)) return CollectionOutcome::WeakKeys;
  context.collector.collecting = true;
  CollectionOutcome outcome = CollectionOutcome::OutOfTime;
  do {
    if (lua_gc(L, LUA_GCSTEP, 0) != 0) {
      context.collector.cycle_running = false;
      context.collector.live = context.memory->used();
      outcome = CollectionOutcome::CycleEnded;
      break;
    }
    context.collector.cycle_running = true;
  } while (context.clock() < deadline);
  context.collector.collecting = false;
  return outcome;
}

bool collect_for_room(lua_State* L, std::size_t bytes) {
  LuaScriptContext& context = context_of(L);
  if (context.memory == nullptr || bytes <= context.memory->room()) return true;
  for (int ended = 0; ended < 2 && bytes > context.memory->room();) {
    const CollectionOutcome outcome = collect_garbage(L, context, context.deadline);
    if (outcome == CollectionOutcome::WeakKeys) raise_module_stop(L, weak_keys_message);
    if (outcome == CollectionOutcome::CycleEnded) ++ended;
    check_script_clock(L);
  }
  return bytes <= context.memory->room();
}

void assist_collection(lua_State* L, LuaScriptContext& context) {
  if (context.memory == nullptr || context.collector.collecting) return;
  if (garbage(context) < context.memory->room()) return;
  const std::chrono::nanoseconds deadline = std::min(context.deadline, context.clock() + assist_slice);
  if (collect_garbage(L, context, deadline) == CollectionOutcome::WeakKeys) raise_module_stop(L, weak_keys_message);
}

}  // namespace nalvo
