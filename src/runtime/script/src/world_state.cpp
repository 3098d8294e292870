// World API: shared and per-entity values and named timers kept in the script system's
// native maps, so they persist across updates, read the same from every module and are
// captured with the runtime state. Changes take effect at once.

#include <algorithm>
#include <cmath>
#include <string>

#include "lua_bridge.h"
#include "module_memory.h"
#include "script_objects.h"

namespace nalvo {

namespace {

constexpr const char* state_value_error = "state values must be numbers, booleans, strings, or nil";

// A number argument kept as a double (counters, timer delays): `fallback` when absent or
// nil, and finite, since a NaN delay fires on every call and a NaN counter never compares.
double finite_double_argument(lua_State* L, int index, const char* name, double fallback) {
  const lua_Number value = luaL_optnumber(L, index, fallback);
  if (!std::isfinite(value)) {
    refuse_number(L, describe_origin(NumberOrigin{index, name}), "must be a finite number, not " + number_text(value));
  }
  return value;
}

std::string state_key(std::string_view key) { return "global:" + std::string(key); }

std::string_view key_argument(lua_State* L, int index) {
  std::size_t length = 0;
  const char* key = luaL_checklstring(L, index, &length);
  return {key, length};
}

// Pushes the stored value, else the default at `default_index` when given, else nil. The
// value is copied out of the map first: a push may run finalizers that change the map.
int push_state_or_default(lua_State* L, LuaScriptContext& context, const LuaValue* stored, int default_index) {
  if (stored == nullptr) {
    if (lua_gettop(L) >= default_index) {
      lua_pushvalue(L, default_index);
    } else {
      lua_pushnil(L);
    }
    return 1;
  }
  if (const bool* b = std::get_if<bool>(stored)) {
    lua_pushboolean(L, *b);
  } else if (const double* d = std::get_if<double>(stored)) {
    lua_pushnumber(L, *d);
  } else {
    context.scratch = std::get<std::string>(*stored);
    lua_pushlstring(L, context.scratch.data(), context.scratch.size());
  }
  return 1;
}

constexpr const char* state_full_error = "script state is over its memory limit";
constexpr const char* shared_state_full_error = "script state is over the memory the scripts may share";

// Counts a change of `removed` bytes to `added` bytes in the state maps, refusing (before
// anything changed) one that takes them over their limit.
void account_state(LuaScriptShared& shared, std::size_t removed, std::size_t added) {
  const std::size_t kept = shared.state_bytes - std::min(removed, shared.state_bytes);
  if (added > shared.state_limit || kept > shared.state_limit - added) script_error(state_full_error);
  if (const LuaMemoryPool* pool = shared.pool; pool != nullptr && kept + added > shared.state_bytes &&
                                               kept + added - shared.state_bytes > pool->limit - std::min(pool->used, pool->limit)) {
    script_error(shared_state_full_error);
  }
  set_state_bytes(shared, kept + added);
}

void forget_state(LuaScriptShared& shared, std::size_t removed) {
  set_state_bytes(shared, shared.state_bytes - std::min(removed, shared.state_bytes));
}

// Stores the value at `index` under `key` in `map`, or erases the key for nil.
void write_state(lua_State* L, int index, LuaScriptShared& shared, LuaValueMap& map, std::string&& key) {
  const auto found = map.find(key);
  const std::size_t old_bytes = found != map.end() ? state_entry_bytes(found->first, found->second) : 0;
  if (lua_isnoneornil(L, index)) {
    if (found == map.end()) return;
    map.erase(found);
    forget_state(shared, old_bytes);
    return;
  }
  std::optional<LuaValue> value = read_state_value(L, index);
  if (!value) script_error(state_value_error);
  account_state(shared, old_bytes, state_entry_bytes(key, *value));
  if (found != map.end()) {
    found->second = std::move(*value);
  } else {
    map.emplace(std::move(key), std::move(*value));
  }
}

int world_state_get(lua_State* L, LuaScriptContext& context) {
  const std::string_view key = key_argument(L, 2);
  if (context.shared == nullptr) return lua_pushnil(L), 1;
  const LuaValue* stored = nullptr;
  {
    const auto found = context.shared->shared_state.find(state_key(key));
    if (found != context.shared->shared_state.end()) stored = &found->second;
  }
  return push_state_or_default(L, context, stored, 3);
}

int world_state_set(lua_State* L, LuaScriptContext& context) {
  const std::string_view key = key_argument(L, 2);
  if (context.shared == nullptr) return 0;
  write_state(L, 3, *context.shared, context.shared->shared_state, state_key(key));
  return 0;
}

int world_state_add(lua_State* L, LuaScriptContext& context) {
  const std::string_view key = key_argument(L, 2);
  const double amount = finite_double_argument(L, 3, "amount", 1.0);
  const double start = finite_double_argument(L, 4, "start", 0.0);
  if (context.shared == nullptr) return lua_pushinteger(L, 0), 1;
  double next = 0.0;
  {
    const std::string map_key = state_key(key);
    if (!context.shared->shared_state.contains(map_key)) {
      account_state(*context.shared, 0, state_entry_bytes(map_key, LuaValue(start)));
    }
    LuaValue& slot = context.shared->shared_state.try_emplace(map_key, LuaValue(start)).first->second;
    const double* current = std::get_if<double>(&slot);
    if (current == nullptr) script_error("state '" + std::string(key) + "' is not numeric");
    next = *current + amount;
    slot = next;
  }
  lua_pushnumber(L, next);
  return 1;
}

int world_state_toggle(lua_State* L, LuaScriptContext& context) {
  const std::string_view key = key_argument(L, 2);
  if (context.shared == nullptr) return lua_pushboolean(L, 0), 1;
  bool next = true;
  {
    LuaValueMap& map = context.shared->shared_state;
    const std::string map_key = state_key(key);
    const auto found = map.find(map_key);
    if (found != map.end()) {
      const bool* current = std::get_if<bool>(&found->second);
      if (current == nullptr) script_error("state '" + std::string(key) + "' is not boolean");
      next = !*current;
      found->second = next;
    } else {
      account_state(*context.shared, 0, state_entry_bytes(map_key, LuaValue(true)));
      map.emplace(map_key, LuaValue(true));
    }
  }
  lua_pushboolean(L, next);
  return 1;
}

int world_entity_state_get(lua_State* L, LuaScriptContext& context) {
  const EntityArgument entity = entity_id_argument(L, 2, context);
  const std::string_view key = key_argument(L, 3);
  if (context.shared == nullptr || !entity.found) return lua_pushnil(L), 1;
  const LuaValue* stored = nullptr;
  {
    const auto values = context.shared->entity_state.find(entity.id);
    if (values != context.shared->entity_state.end()) {
      const auto found = values->second.find(std::string(key));
      if (found != values->second.end()) stored = &found->second;
    }
  }
  return push_state_or_default(L, context, stored, 4);
}

int world_entity_state_set(lua_State* L, LuaScriptContext& context) {
  const EntityArgument entity = required_entity_argument(L, 2, context);
  const std::string_view key = key_argument(L, 3);
  if (context.shared == nullptr || !entity.found) return 0;
  LuaScriptShared& shared = *context.shared;
  auto& all = shared.entity_state;
  auto values = all.find(entity.id);
  if (lua_isnoneornil(L, 4)) {
    if (values == all.end()) return 0;
    write_state(L, 4, shared, values->second, std::string(key));
    if (values->second.empty()) {
      all.erase(values);
      forget_state(shared, state_entry_bytes(std::string(), LuaValue(false)));
    }
    return 0;
  }
  if (!read_state_value(L, 4)) script_error(state_value_error);
  if (values == all.end()) {
    // The entity's own map is counted as one more entry.
    account_state(shared, 0, state_entry_bytes(std::string(), LuaValue(false)));
    values = all.try_emplace(entity.id).first;
  }
  try {
    write_state(L, 4, shared, values->second, std::string(key));
  } catch (...) {
    if (values->second.empty()) {
      all.erase(values);
      forget_state(shared, state_entry_bytes(std::string(), LuaValue(false)));
    }
    throw;
  }
  return 0;
}

int world_time(lua_State* L, LuaScriptContext& context) {
  lua_pushnumber(L, context.shared != nullptr ? context.shared->script_clock : 0.0);
  return 1;
}

// What one script may keep of named timers; a timer also counts against the state limit,
// as the state maps do, for its key.
constexpr std::size_t max_timers_per_script = 4096;

std::size_t timer_bytes(const std::string& timer_key) { return state_entry_bytes(timer_key, LuaValue(false)); }

// Makes room for one more timer of the script, or refuses it; the count is taken again
// from the map once it reaches the limit (a restore or a reload may have changed it).
void hold_timer(LuaScriptContext& context, const std::string& timer_key, const char* method) {
  LuaScriptShared& shared = *context.shared;
  if (context.timers >= max_timers_per_script) {
    charge_native_work(context, static_cast<std::int64_t>(shared.timers.size() / 4));
    const std::string prefix = context.module_name + ":timer:";
    context.timers = static_cast<std::size_t>(std::count_if(shared.timers.begin(), shared.timers.end(), [&](const auto& entry) {
      return entry.first.starts_with(prefix);
    }));
  }
  if (context.timers >= max_timers_per_script) {
    script_error(std::string(method) + ": one script may keep at most " + std::to_string(max_timers_per_script) +
                 " named timers");
  }
  account_state(shared, 0, timer_bytes(timer_key));
  ++context.timers;
}

template <bool Repeating>
int world_timer(lua_State* L, LuaScriptContext& context) {
  const std::string_view key = key_argument(L, 2);
  luaL_checknumber(L, 3);
  const double seconds = finite_double_argument(L, 3, "seconds", 0.0);
  if (context.shared == nullptr) return lua_pushboolean(L, 0), 1;
  const double delay = std::max(seconds, 0.0);
  const double now = context.shared->script_clock;
  bool fired = false;
  {
    auto& timers = context.shared->timers;
    const std::string timer_key = context.module_name + ":timer:" + std::string(key);
    const auto found = timers.find(timer_key);
    if (found == timers.end()) {
      hold_timer(context, timer_key, Repeating ? "world:every" : "world:after");
      timers.emplace(timer_key, LuaNativeTimerState{now + delay, delay, Repeating, false});
    } else {
      LuaNativeTimerState& timer = found->second;
      if (!timer.fired && !(timer.deadline_seconds > now + 1e-7)) {
        if (Repeating) {
          const double interval = std::max(delay, 1e-6);
          const double periods = std::max(std::floor((now - timer.deadline_seconds) / interval) + 1.0, 1.0);
          timer.deadline_seconds += interval * periods;
          timer.interval_seconds = interval;
        } else {
          timer.fired = true;
        }
        fired = true;
      }
    }
  }
  lua_pushboolean(L, fired);
  return 1;
}

int world_cancel_timer(lua_State* L, LuaScriptContext& context) {
  const std::string_view key = key_argument(L, 2);
  if (context.shared == nullptr) return 0;
  const std::string timer_key = context.module_name + ":timer:" + std::string(key);
  if (context.shared->timers.erase(timer_key) == 0) return 0;
  forget_state(*context.shared, timer_bytes(timer_key));
  if (context.timers > 0) --context.timers;
  return 0;
}

}  // namespace

const luaL_Reg world_state_methods[] = {
    {"state_get", world_entry<world_state_get>},
    {"state_set", world_entry<world_state_set>},
    {"state_add", world_entry<world_state_add>},
    {"state_toggle", world_entry<world_state_toggle>},
    {"entity_state_get", world_entry<world_entity_state_get>},
    {"entity_state_set", world_entry<world_entity_state_set>},
    {"time", world_entry<world_time>},
    {"after", world_entry<world_timer<false>>},
    {"every", world_entry<world_timer<true>>},
    {"cancel_timer", world_entry<world_cancel_timer>},
    {nullptr, nullptr},
};

}  // namespace nalvo
