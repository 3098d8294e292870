#pragma once

// The budget of one module call. Lua counts the instructions a call runs: the count hook
// fires every 10,000 of them and trips after 110,000. Work Lua does not count is charged
// against the same count by the library functions that do it (pattern matching, repetition,
// sorting, moving table entries), and the clock bounds what neither covers: a call also
// ends when its time limit has passed, checked at every hook firing, after every MiB the
// call allocates and after every 1,024 units charged. Once the budget trips, the call's allocations are
// refused, pcall and xpcall rethrow, and the call fails with the budget's message.

#include <lua.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "module_memory.h"
#include "script_context.h"

namespace nalvo {

inline constexpr const char* budget_exceeded_message = "script exceeded instruction budget";
inline constexpr const char* time_budget_exceeded_message = "script exceeded time budget";
inline constexpr int budget_hook_interval = 10000;
inline constexpr std::int32_t budget_threshold = 90000;  // the hook trips on its eleventh firing
inline constexpr std::int64_t budget_instructions = budget_threshold + 2 * budget_hook_interval;
inline constexpr std::size_t clock_check_bytes = std::size_t{1} << 20;
inline constexpr std::int64_t clock_check_units = 1024;

// Starts a call: resets the counter and flags, sets the deadline from the context's clock
// and limit, and restarts the hook's count, so every call gets the whole budget.
void arm_instruction_budget(lua_State* L, LuaScriptContext& context) noexcept;
// Ends a call: the host may allocate in the state again whatever happened in it.
void end_call_budget(LuaScriptContext& context) noexcept;

// The message of the budget that tripped (the instruction budget unless the time ran out).
const char* budget_message(const LuaScriptContext& context) noexcept;

// Counts `units` instruction-equivalents of native work against the running call (and
// checks the clock once 1,024 have gathered since it was last read); raises the budget error (a Lua error, so the caller must hold no
// object with a destructor) once either is spent.
void charge_script_work(lua_State* L, std::int64_t units);

// The same without raising: false (with the budget tripped) once either is spent, for
// native code that must unwind its own objects before the error is raised.
bool charge_work(LuaScriptContext& context, std::int64_t units) noexcept;

// Reads the clock at once, raising the budget error when the call's time is up.
void check_script_clock(lua_State* L);

// Stops the running call for a reason of the module's own, as a tripped budget stops it:
// no pcall catches it, and the module is stopped with `reason` as its message (null: the
// context's stop_reason, already set).
[[noreturn]] void raise_module_stop(lua_State* L, const char* reason);

// The allocator's overdraw inside a call (user data: the context): lets one growth past a
// memory limit, or past the end of the call's budget, through, and settles it at the call's
// next instruction: the room is made by collecting, or the call ends with the memory
// message or the budget's.
bool stop_at_next_instruction(void* context) noexcept;

// The allocator's check of a module state (user data: the context), asked once a call has
// grown the state by a MiB since the clock was last read: reads it, and true refuses the
// growth. The gate of the context refuses nothing outside a call and everything once the
// budget tripped inside one.
bool allocation_over_budget(void* context, std::size_t grown) noexcept;
LuaMemoryBudget::WatchGate allocation_gate(LuaScriptContext& context) noexcept;

// What a failed call reports: the budget's message when it tripped, else the error value
// on top of the stack as text, shortened to what a diagnostic keeps.
std::string call_error_text(lua_State* L, const LuaScriptContext& context);

}  // namespace nalvo
