#pragma once

// One module's Lua state and the sandbox around it: a memory limit enforced by the state's
// allocator, the restricted libraries (text chunks only, no files, processes, packages or
// debug access, no finalizers), and the instruction budget of every call, which no pcall,
// xpcall or load inside the script can swallow.

#include <lua.hpp>

#include <cstddef>
#include <memory>
#include <string>

#include "call_budget.h"
#include "module_memory.h"
#include "script_context.h"

namespace nalvo {

// Closes the state with no registry in its context. Scripts cannot set finalizers, so
// closing runs no script code.
struct LuaStateDeleter {
  void operator()(lua_State* L) const noexcept;
};
using LuaStatePtr = std::unique_ptr<lua_State, LuaStateDeleter>;

// A new sandboxed state whose allocations count against `budget` (which must outlive it),
// with the context in its extra space, the libraries, metatables, the `nalvo` table and the
// prelude installed. Null with the reason in `error` when any of that fails.
LuaStatePtr new_module_state(LuaMemoryBudget& budget, LuaScriptContext& context, std::string& error);

// The error value on top of the stack as text, without raising: a string or number as Lua
// writes it, otherwise a description of its type; a long text is shortened to what a
// diagnostic keeps.
std::string error_text_at(lua_State* L, int index);

// nalvo.random: one xorshift32 step of the calling module's random state (0 and 1 both
// count as 1), returned as state / 4294967295.
int nalvo_random(lua_State* L, LuaScriptContext& context);

// Calls impl(L, context) under lua_pcall with the light userdata `argument` as argument 1
// (and `extra` values already on the stack moved after it). Returns the status; on failure
// the error value is left on top.
int run_protected(lua_State* L, lua_CFunction trampoline, void* argument, int extra = 0);

}  // namespace nalvo
