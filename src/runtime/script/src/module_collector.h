#pragma once

// The garbage of the module states, collected in steps the host schedules. Lua's automatic
// collection is off in every module state: left to itself, Lua takes a step at allocations
// inside a script's call, and a full collection whenever an allocation is refused, so a
// state holding a large live set made the ticks of whichever module allocated next pay for
// all of it at once. The tick instead runs incremental steps after the updates, within its
// shared time, and a call that is short of memory takes a few itself. An allocation past a
// limit is let through and settled at the call's next instruction (module_memory.h), so Lua
// collects in full only when one call grows past what it may overdraw.
//
// Weak-keyed tables (ephemerons) are refused: Lua settles them in one step that nothing
// interrupts, and a chain of entries each reachable through the key of the one before takes
// time that grows with the square of its length (seconds for 60,000). setmetatable refuses a
// metatable whose __mode asks for weak keys and not weak values, and the metatables scripts
// set are read again before every collector cycle starts, so one given weak keys later stops
// its module before a cycle can meet it. What remains open: weak keys given to a metatable
// after that reading, while a cycle is under way, are met by that cycle.

#include <lua.hpp>

#include <chrono>
#include <cstddef>

#include "script_context.h"

namespace nalvo {

inline constexpr const char* weak_keys_message =
    "weak-keyed tables (__mode 'k' without 'v') are not available to scripts";

// Switches the state's automatic collection off and makes its set of metatables.
void prepare_collector(lua_State* L, LuaScriptContext& context);

// Whether a metatable (at `index`) asks for weak keys and strong values.
bool asks_for_weak_keys(lua_State* L, int index);
// Adds the table at `index` to the metatables the collector watches.
void watch_metatable(lua_State* L, LuaScriptContext& context, int index);

// Whether the state has garbage enough for a cycle, or one under way.
bool collection_due(const LuaScriptContext& context) noexcept;

enum class CollectionOutcome { CycleEnded, OutOfTime, WeakKeys };

// Runs collector steps until the cycle under way ends or the clock reaches `deadline`; a
// cycle starts only once the metatables the script has set were all read since the last one
// started (reading them goes on in pieces between steps), and weak keys among them end it
// with WeakKeys. With `read_first`, all of them are read before any step, so that none
// changed since: for a call stopped by its memory, where the script ran a moment ago.
CollectionOutcome collect_garbage(lua_State* L, LuaScriptContext& context, std::chrono::nanoseconds deadline,
                                  bool read_first = false);

// Inside a call that is short of room: collects until `bytes` fit or two cycles ended,
// raising the budget's error when the call's time runs out or weak keys were found.
bool collect_for_room(lua_State* L, std::size_t bytes);

// Inside a call, at the instruction hook, once an allocation was let past a memory limit:
// collects (within the call's time) until the state is back within its limits, or raises
// the module's stop with the memory message. A text past the longest is stopped at once.
void settle_memory(lua_State* L, LuaScriptContext& context);

// Inside a call, at the instruction hook: a few steps when the state's garbage would fill
// what room it has left. Raises the module's stop when weak keys were found.
void assist_collection(lua_State* L, LuaScriptContext& context);

}  // namespace nalvo
