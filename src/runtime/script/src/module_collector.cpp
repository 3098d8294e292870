#include "module_collector.h"

#include <algorithm>
#include <cstring>

#include "call_budget.h"
#include "module_memory.h"

namespace nalvo {

namespace {

std::size_t garbage(const LuaScriptContext& context) noexcept {
  const std::size_t used = context.memory->used();
  return used - std::min(context.collector.live, used);
}

std::size_t garbage_objects(const LuaScriptContext& context) noexcept {
  const std::size_t objects = context.memory->objects();
  return objects - std::min(context.collector.live_objects, objects);
}

std::size_t object_room(const LuaScriptContext& context) noexcept {
  const std::size_t limit = context.memory->object_limit();
  return limit - std::min(context.memory->objects(), limit);
}

// Whether the state's garbage fills the room it has left, in bytes or in objects: a cycle
// started later may not end before the state reaches a limit.
bool short_of_room(const LuaScriptContext& context) noexcept {
  return garbage(context) >= context.memory->room() || garbage_objects(context) >= object_room(context);
}

// Whether the states together hold three quarters of the memory they may share.
bool pool_pressed(const LuaScriptContext& context) noexcept {
  const LuaMemoryPool* pool = context.memory->pool();
  return pool != nullptr && pool->used >= pool->limit / 4 * 3;
}

// Whether the state made garbage enough for a cycle: as much as it holds alive, and at least
// a MiB (or 8,192 objects), or as much as the room it has left. Once the shared memory is
// pressed, an eighth of what it holds alive (at least 64 KiB, a slab of its allocator) is
// enough: what a state takes from the system stays its own until it closes, so garbage left
// to grow to a MiB in each of twenty modules holds twenty MiB of what they share, and the
// module that grows next is stopped for memory that nothing uses. Collected sooner, a state's
// garbage serves its own next allocations; a cycle still comes no more often than an eighth
// of its live set is made anew.
bool cycle_due(const LuaScriptContext& context) noexcept {
  const std::size_t live = context.collector.live;
  const std::size_t enough =
      pool_pressed(context) ? std::max(live / 8, std::size_t{64} << 10) : std::max(live, std::size_t{1} << 20);
  return garbage(context) >= enough ||
         garbage_objects(context) >= std::max(context.collector.live_objects, std::size_t{8192}) ||
         short_of_room(context);
}

enum class ScanOutcome { Done, WeakKeys, More };

// Reads up to `count` more entries of the pass under way (starting one when none is), and
// compacts the lists as it goes: the live entries of the main list move down over the
// holes its collected metatables left, and those set since the last pass join them.
ScanOutcome scan_metatables(lua_State* L, LuaScriptContext& context, int count) {
  LuaMetatableWatch& watch = context.collector.metatables;
  if (watch.set_ref == LUA_NOREF) return ScanOutcome::Done;
  if (!watch.scanning) {
    // The metatables set from now on join the next pass; those set before join this one.
    std::swap(watch.fresh_ref, watch.joining_ref);
    std::swap(watch.fresh, watch.joining);
    watch.scanning = true;
    watch.in_main = true;
    watch.cursor = 1;
    watch.write = 1;
  }
  lua_rawgeti(L, LUA_REGISTRYINDEX, watch.main_ref);
  lua_rawgeti(L, LUA_REGISTRYINDEX, watch.joining_ref);
  const int main = lua_gettop(L) - 1;
  const int joining = main + 1;
  ScanOutcome outcome = ScanOutcome::More;
  for (int read = 0; read < count;) {
    if (watch.in_main && watch.cursor > watch.main) {
      watch.in_main = false;
      watch.cursor = 1;
    }
    if (!watch.in_main && watch.cursor > watch.joining) {
      watch.main = watch.write - 1;
      watch.joining = 0;
      watch.scanning = false;
      watch.clean = true;
      outcome = ScanOutcome::Done;
      break;
    }
    const int list = watch.in_main ? main : joining;
    const auto at = static_cast<lua_Integer>(watch.cursor);
    ++read;
    ++watch.cursor;
    if (lua_rawgeti(L, list, at) == LUA_TNIL) {
      lua_pop(L, 1);
      continue;
    }
    if (asks_for_weak_keys(L, -1)) {
      lua_pop(L, 1);
      outcome = ScanOutcome::WeakKeys;
      break;
    }
    const auto to = static_cast<lua_Integer>(watch.write++);
    if (list != main || to != at) {
      lua_pushnil(L);
      lua_rawseti(L, list, at);
      lua_rawseti(L, main, to);
    } else {
      lua_pop(L, 1);
    }
  }
  lua_settop(L, main - 1);
  return outcome;
}

// Entries of the metatable scan read between two collector steps of a running cycle, and
// while no cycle may start yet.
constexpr int scan_during_cycle = 64;
constexpr int scan_before_cycle = 256;

// A few steps inside a call: a tenth of a call's time at most.
constexpr std::chrono::microseconds assist_slice{250};

}  // namespace

void prepare_collector(lua_State* L, LuaScriptContext& context) {
  lua_gc(L, LUA_GCSTOP);
  lua_gc(L, LUA_GCINC, 0, 0, 0);
  LuaMetatableWatch& watch = context.collector.metatables;
  const auto weak_table = [&](const char* mode) {
    lua_createtable(L, 0, 0);
    lua_createtable(L, 0, 1);
    lua_pushstring(L, mode);
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    return luaL_ref(L, LUA_REGISTRYINDEX);
  };
  watch.set_ref = weak_table("kv");
  watch.main_ref = weak_table("v");
  watch.fresh_ref = weak_table("v");
  watch.joining_ref = weak_table("v");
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
  LuaMetatableWatch& watch = context.collector.metatables;
  if (watch.set_ref == LUA_NOREF || lua_type(L, index) != LUA_TTABLE) return;
  const int table = lua_absindex(L, index);
  lua_rawgeti(L, LUA_REGISTRYINDEX, watch.set_ref);
  lua_pushvalue(L, table);
  if (lua_rawget(L, -2) == LUA_TNIL) {
    lua_pushvalue(L, table);
    lua_pushboolean(L, 1);
    lua_rawset(L, -4);
    lua_rawgeti(L, LUA_REGISTRYINDEX, watch.fresh_ref);
    lua_pushvalue(L, table);
    lua_rawseti(L, -2, static_cast<lua_Integer>(++watch.fresh));
    lua_pop(L, 1);
  }
  lua_pop(L, 2);
}

bool collection_due(const LuaScriptContext& context) noexcept {
  if (context.memory == nullptr || context.state == nullptr) return false;
  return context.collector.cycle_running || cycle_due(context);
}

CollectionOutcome collect_garbage(lua_State* L, LuaScriptContext& context, std::chrono::nanoseconds deadline,
                                  bool read_first) {
  LuaCollectorState& collector = context.collector;
  collector.collecting = true;
  CollectionOutcome outcome = CollectionOutcome::OutOfTime;
  if (read_first) {
    // The pass under way read some metatables before the script last ran: it is finished,
    // and then every metatable is read once more before any step.
    for (int passes = collector.metatables.scanning ? 2 : 1; passes > 0 && context.clock() < deadline;) {
      const ScanOutcome scanned = scan_metatables(L, context, scan_before_cycle);
      if (scanned == ScanOutcome::WeakKeys) {
        collector.collecting = false;
        return CollectionOutcome::WeakKeys;
      }
      if (scanned == ScanOutcome::Done) --passes;
    }
    if (collector.metatables.scanning) {
      collector.collecting = false;
      return outcome;
    }
  }
  do {
    // A cycle starts only once every metatable the script has set was read since the last
    // one started: reading them all at once takes 10 ms for 100,000 of them, so the reading
    // goes on in pieces between the steps, and stops the module as soon as it meets weak
    // keys, before a cycle can reach them.
    if (!collector.cycle_running && !collector.metatables.clean) {
      if (scan_metatables(L, context, scan_before_cycle) == ScanOutcome::WeakKeys) {
        outcome = CollectionOutcome::WeakKeys;
        break;
      }
      continue;
    }
    // The pass for the next cycle goes on during this one.
    if (!collector.metatables.clean && scan_metatables(L, context, scan_during_cycle) == ScanOutcome::WeakKeys) {
      outcome = CollectionOutcome::WeakKeys;
      break;
    }
    if (!collector.cycle_running) {
      collector.cycle_running = true;
      collector.metatables.clean = false;
      continue;
    }
    if (lua_gc(L, LUA_GCSTEP, 0) != 0) {
      collector.cycle_running = false;
      collector.live = context.memory->used();
      collector.live_objects = context.memory->objects();
      outcome = CollectionOutcome::CycleEnded;
      break;
    }
  } while (context.clock() < deadline);
  collector.collecting = false;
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

void settle_memory(lua_State* L, LuaScriptContext& context) {
  LuaMemoryBudget& memory = *context.memory;
  // Collecting does not make a text shorter.
  if (memory.last_refusal() != LuaMemoryRefusal::Text) {
    for (int ended = 0; ended < 2 && memory.over_limits() && context.clock() < context.deadline;) {
      const CollectionOutcome outcome = collect_garbage(L, context, context.deadline, ended == 0);
      if (outcome == CollectionOutcome::WeakKeys) raise_module_stop(L, weak_keys_message);
      if (outcome == CollectionOutcome::CycleEnded) ++ended;
    }
    if (!memory.over_limits()) {
      context.memory_stop_pending = false;
      memory.clear_refusal();
      return;
    }
  }
  context.stop_reason = memory_refusal_text(memory);
  raise_module_stop(L, nullptr);
}

void assist_collection(lua_State* L, LuaScriptContext& context) {
  if (context.memory == nullptr || context.collector.collecting) return;
  if (!short_of_room(context)) return;
  const std::chrono::nanoseconds deadline = std::min(context.deadline, context.clock() + assist_slice);
  if (collect_garbage(L, context, deadline) == CollectionOutcome::WeakKeys) raise_module_stop(L, weak_keys_message);
}

}  // namespace nalvo
