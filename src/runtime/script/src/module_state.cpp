#include "module_state.h"

#include <climits>
#include <cstdio>
#include <string_view>
#include <cstdlib>

#include "bounded_library.h"
#include "lua_bridge.h"
#include "module_collector.h"
#include "script_objects.h"
#include "script_prelude.h"
#include "script_queries.h"

namespace nalvo {

namespace {

// Lua compiles a text at roughly the speed it runs a few instructions a byte.
constexpr std::size_t compile_bytes_per_unit = 8;
// Pairs of labels (and gotos) the compiler matches in the time of about one instruction.
constexpr double label_pairs_per_unit = 200.0;

int panic(lua_State* L) {
  // Every entry into a state is protected; reaching this is a bug in the host code.
  const char* message = lua_tostring(L, -1);
  std::fprintf(stderr, "unprotected error in a script state: %s\n", message != nullptr ? message : "(no message)");
  return 0;  // Lua aborts after the panic function returns
}

// Rethrows the budget error once it has tripped: a script must not be able to catch it and
// keep running.
int rethrow_if_over_budget(lua_State* L) {
  const LuaScriptContext& context = context_of(L);
  if (!context.budget_exceeded) return 0;
  lua_pushstring(L, budget_message(context));
  return lua_error(L);
}

int guarded_pcall(lua_State* L) {
  luaL_checkany(L, 1);
  const int status = lua_pcall(L, lua_gettop(L) - 1, LUA_MULTRET, 0);
  rethrow_if_over_budget(L);
  lua_pushboolean(L, status == LUA_OK);
  lua_insert(L, 1);
  return lua_gettop(L);
}

// The message handler xpcall installs around the script's own. Lua calls a message handler
// before it unwinds, and an error raised by the budget hook leaves hooks switched off until
// the unwinding ends, so the script's handler would run without any budget: it is skipped
// once the budget has tripped.
int budget_aware_handler(lua_State* L) {
  if (context_of(L).budget_exceeded) return 1;
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

int guarded_xpcall(lua_State* L) {
  const int top = lua_gettop(L);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_pushvalue(L, 2);
  lua_pushcclosure(L, budget_aware_handler, 1);
  lua_replace(L, 2);
  // [f, handler, args...] becomes [handler, f, args...].
  lua_pushvalue(L, 1);
  lua_copy(L, 2, 1);
  lua_replace(L, 2);
  const int status = lua_pcall(L, top - 2, LUA_MULTRET, 1);
  rethrow_if_over_budget(L);
  lua_pushboolean(L, status == LUA_OK);
  lua_replace(L, 1);
  return lua_gettop(L);
}

// Lua runs finalizers with hooks switched off, so a __gc metamethod would run outside the
// instruction budget (and at any allocation, even inside a native world method). Scripts get
// no finalizers: a metatable that has a __gc field when it is set is refused, and adding the
// field later has no effect in Lua.
int guarded_setmetatable(lua_State* L) {
  if (lua_type(L, 2) == LUA_TTABLE) {
    lua_pushliteral(L, "__gc");
    if (lua_rawget(L, 2) != LUA_TNIL) return luaL_error(L, "finalizers (__gc) are not available to scripts");
    lua_pop(L, 1);
    if (asks_for_weak_keys(L, 2)) raise_module_stop(L, weak_keys_message);
    watch_metatable(L, context_of(L), 2);
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

// A reader function's piece is compiled at once: charged by its length as it is handed on.
int charged_reader(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_call(L, 0, 1);
  if (lua_type(L, -1) == LUA_TSTRING) {
    charge_script_work(L, static_cast<std::int64_t>(lua_rawlen(L, -1) / compile_bytes_per_unit));
  }
  return 1;
}

// How often `word` occurs in the text (inside strings and comments too, so at least as
// often as the compiler meets it).
std::size_t occurrences(std::string_view text, std::string_view word) noexcept {
  std::size_t count = 0;
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size())) ++count;
  return count;
}

// Lua's compiler matches every label and goto against the labels already seen, so a text of
// many of them compiles in time that grows with the square of their number (30,000 of each
// took most of a second). The pairs are charged before compiling, and a text whose pairs
// pass what an update may do is refused with a message saying so.
// False (with load's two results, nil and the message, pushed) when the text is refused.
bool charge_labels_and_gotos(lua_State* L, std::string_view text) {
  const std::size_t labels = occurrences(text, "::") / 2;
  const std::size_t gotos = occurrences(text, "goto");
  const double pairs = static_cast<double>(labels) * static_cast<double>(labels + gotos);
  const double units = pairs / label_pairs_per_unit;
  if (units > static_cast<double>(budget_instructions)) {
    lua_pushnil(L);
    lua_pushfstring(L, "load: chunk refused: its %d labels and %d gotos take longer to compile than an update may run",
                    static_cast<int>(std::min<std::size_t>(labels, INT_MAX)),
                    static_cast<int>(std::min<std::size_t>(gotos, INT_MAX)));
    return false;
  }
  charge_script_work(L, static_cast<std::int64_t>(units));
  return true;
}

// `load` with its mode forced to text: a precompiled chunk is refused. A reader function
// that trips the budget does not hide the error in load's result either.
int text_only_load(lua_State* L) {
  // Compiling costs what the text is long.
  if (lua_type(L, 1) == LUA_TSTRING) {
    std::size_t length = 0;
    const char* text = lua_tolstring(L, 1, &length);
    charge_script_work(L, static_cast<std::int64_t>(length / compile_bytes_per_unit));
    if (!charge_labels_and_gotos(L, std::string_view(text, length))) return 2;
  } else if (lua_type(L, 1) == LUA_TFUNCTION) {
    lua_pushvalue(L, 1);
    lua_pushcclosure(L, charged_reader, 1);
    lua_replace(L, 1);
  }
  const int count = std::max(lua_gettop(L), 3);
  lua_settop(L, count);
  lua_pushliteral(L, "t");
  lua_replace(L, 3);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, count, LUA_MULTRET);
  rethrow_if_over_budget(L);
  // Lua's message for a text nested past what its compiler takes names its own stack.
  if (lua_isnil(L, 1) && lua_type(L, 2) == LUA_TSTRING) {
    std::size_t length = 0;
    const char* message = lua_tolstring(L, 2, &length);
    if (std::string_view(message, length).ends_with("C stack overflow")) {
      lua_pushfstring(L, "%s (load: chunk refused: it nests blocks, calls or expressions deeper than the compiler takes)",
                      message);
      lua_replace(L, 2);
    }
  }
  return lua_gettop(L);
}

// table.move loops in C over any integer range without running the interpreter, so a huge
// range would run outside the instruction budget; this one runs as Lua and is counted.
constexpr const char* counted_table_move = R"lua(
local math_type = math.type
local error = error
table.move = function(a1, f, e, t, a2)
  if math_type(f) ~= "integer" or math_type(e) ~= "integer" or math_type(t) ~= "integer" then
    error("bad argument to 'move' (number has no integer representation)", 2)
  end
  if a2 == nil then a2 = a1 end
  if e >= f then
    if t > e or t <= f or a1 ~= a2 then
      for i = 0, e - f do a2[t + i] = a1[f + i] end
    else
      for i = e - f, 0, -1 do a2[t + i] = a1[f + i] end
    end
  end
  return a2
end
)lua";

int setup_state(lua_State* L) {
  prepare_collector(L, context_of(L));
  luaL_requiref(L, LUA_GNAME, luaopen_base, 1);
  lua_pop(L, 1);
  luaL_requiref(L, LUA_TABLIBNAME, luaopen_table, 1);
  lua_pop(L, 1);
  luaL_requiref(L, LUA_STRLIBNAME, luaopen_string, 1);
  lua_pop(L, 1);
  luaL_requiref(L, LUA_MATHLIBNAME, luaopen_math, 1);
  lua_pop(L, 1);
  for (const char* name : {"dofile", "loadfile", "require", "collectgarbage"}) {
    lua_pushnil(L);
    lua_setglobal(L, name);
  }
  lua_getglobal(L, LUA_STRLIBNAME);
  lua_pushnil(L);
  lua_setfield(L, -2, "dump");
  lua_pop(L, 1);
  // Every string of a state shares one metatable, whose __index is what s:upper() and the
  // other methods find: getmetatable("") answers false, as for the world's own objects, so a
  // script cannot swap the methods under code that relies on them.
  lua_pushliteral(L, "");
  if (lua_getmetatable(L, -1)) {
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  lua_getglobal(L, "load");
  lua_pushcclosure(L, text_only_load, 1);
  lua_setglobal(L, "load");
  lua_pushcfunction(L, guarded_pcall);
  lua_setglobal(L, "pcall");
  lua_pushcfunction(L, guarded_xpcall);
  lua_setglobal(L, "xpcall");
  install_bounded_library(L);
  // The budget's messages stay interned, so raising one allocates nothing, even once the
  // budget refuses every allocation.
  for (const char* message : {budget_exceeded_message, time_budget_exceeded_message}) {
    lua_pushstring(L, message);
    luaL_ref(L, LUA_REGISTRYINDEX);
  }
  lua_getglobal(L, "setmetatable");
  lua_pushcclosure(L, guarded_setmetatable, 1);
  lua_setglobal(L, "setmetatable");
  if (luaL_loadstring(L, counted_table_move) != LUA_OK) return lua_error(L);
  lua_call(L, 0, 0);

  register_script_metatables(L);

  lua_createtable(L, 0, 3);
  lua_pushcfunction(L, lua_entry<nalvo_random>);
  lua_setfield(L, -2, "random");
  lua_setglobal(L, "nalvo");

  // The prelude defines nalvo.behavior and nalvo.system; a failure leaves them out and the
  // module's own chunk reports what is missing. It is handed the behaviours' view as its
  // argument, which it keeps to itself.
  if (luaL_loadstring(L, script_prelude) == LUA_OK) {
    lua_pushcfunction(L, behaviour_view);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) lua_pop(L, 1);
  } else {
    lua_pop(L, 1);
  }
  return 0;
}

}  // namespace

int nalvo_random(lua_State* L, LuaScriptContext& context) {
  std::uint32_t state = context.random_state <= 1 ? 1u : context.random_state;
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  context.random_state = state;
  lua_pushnumber(L, static_cast<double>(state) / 4294967295.0);
  return 1;
}

void LuaStateDeleter::operator()(lua_State* L) const noexcept {
  LuaScriptContext& context = context_of(L);
  context.registry = nullptr;
  context.state = nullptr;  // closing raises no memory error
  arm_instruction_budget(L, context);
  lua_close(L);
  end_call_budget(context);
}

LuaStatePtr new_module_state(LuaMemoryBudget& budget, LuaScriptContext& context, std::string& error) {
  lua_State* raw = lua_newstate(LuaMemoryBudget::allocate, &budget);
  if (raw == nullptr) {
    error = "could not create Lua state";
    return nullptr;
  }
  set_context(raw, &context);
  context.state = raw;
  context.memory = &budget;
  lua_atpanic(raw, panic);
  LuaStatePtr state(raw);
  arm_instruction_budget(raw, context);
  lua_pushcfunction(raw, setup_state);
  const int status = lua_pcall(raw, 0, 0, 0);
  end_call_budget(context);
  if (status != LUA_OK) {
    error = call_error_text(raw, context);
    lua_pop(raw, 1);
    return nullptr;
  }
  return state;
}

std::string error_text_at(lua_State* L, int index) {
  if (lua_type(L, index) == LUA_TSTRING) {
    std::size_t length = 0;
    const char* text = lua_tolstring(L, index, &length);
    return diagnostic_text(std::string_view(text, length));
  }
  std::string text;
  if (lua_text_at(L, index, text)) return text;
  return std::string("error object is a ") + luaL_typename(L, index) + " value";
}

int run_protected(lua_State* L, lua_CFunction trampoline, void* argument, int extra) {
  lua_pushcfunction(L, trampoline);
  lua_pushlightuserdata(L, argument);
  if (extra > 0) {
    // [extra..., trampoline, argument] becomes [trampoline, argument, extra...].
    lua_rotate(L, -(extra + 2), 2);
  }
  return lua_pcall(L, extra + 1, 0, 0);
}

}  // namespace nalvo
