#include "bounded_library.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "call_budget.h"
#include "lua_patterns.h"
#include "module_memory.h"

namespace nalvo {

namespace {

// Bytes a library function copies or scans in the time of about one instruction.
constexpr std::int64_t bytes_per_unit = 256;

std::int64_t string_units(std::size_t bytes) noexcept { return static_cast<std::int64_t>(bytes) / bytes_per_unit; }

// Calls the original function (upvalue 1) with every argument after charging for the
// string arguments: the functions wrapped this way do work in proportion to them. Upvalue 2
// is the divisor of that charge.
int charged_by_string_length(lua_State* L) {
  const int count = lua_gettop(L);
  const std::int64_t divisor = lua_tointeger(L, lua_upvalueindex(2));
  std::int64_t units = 0;
  for (int i = 1; i <= count; ++i) {
    if (lua_type(L, i) == LUA_TSTRING) units += static_cast<std::int64_t>(lua_rawlen(L, i)) / divisor;
  }
  charge_script_work(L, units);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, count, LUA_MULTRET);
  return lua_gettop(L);
}

void wrap_charged(lua_State* L, int library, const char* name, lua_Integer divisor) {
  lua_getfield(L, library, name);
  lua_pushinteger(L, divisor);
  lua_pushcclosure(L, charged_by_string_length, 2);
  lua_setfield(L, library, name);
}

// Whether the state's memory limit leaves room for `bytes` more, after a full collection if
// it takes one to make that room.
bool memory_available(lua_State* L, std::size_t bytes) {
  void* user = nullptr;
  lua_getallocf(L, &user);
  const auto& memory = *static_cast<const LuaMemoryBudget*>(user);
  const auto room = [&] { return memory.limit() - std::min(memory.used(), memory.limit()); };
  if (bytes <= room()) return true;
  // A collection walks the state's objects, not the bytes of its strings: it is charged a
  // little by size and timed.
  charge_script_work(L, static_cast<std::int64_t>(memory.used() / 4096));
  lua_gc(L, LUA_GCCOLLECT);
  check_script_clock(L);
  return bytes <= room();
}

// string.rep(s, n [, sep]): the size of the result is known before any work, and the
// copies double, so the work is that size. Lua's own loops once per repetition, even for
// an empty result.
int bounded_rep(lua_State* L) {
  std::size_t length = 0;
  std::size_t separator_length = 0;
  const char* text = luaL_checklstring(L, 1, &length);
  const lua_Integer count = luaL_checkinteger(L, 2);
  const char* separator = luaL_optlstring(L, 3, "", &separator_length);
  const std::size_t unit = length + separator_length;
  if (count <= 0 || unit == 0) {
    lua_pushliteral(L, "");
    return 1;
  }
  const auto repetitions = static_cast<std::uint64_t>(count);
  constexpr std::uint64_t largest = static_cast<std::uint64_t>(PTRDIFF_MAX);
  if (unit < length || repetitions > largest / unit) return luaL_error(L, "resulting string too large");
  // The buffer holds every repetition with its separator; the last separator is dropped.
  const std::size_t filled_size = static_cast<std::size_t>(repetitions * unit);
  // The memory limit answers first, then the budget, and only then is the buffer made. The
  // result is copied out of the buffer, so both need room; a buffer left behind by an error
  // waits for its finalizer, which only a full collection (not an emergency one) runs.
  if (!memory_available(L, 2 * filled_size)) return luaL_error(L, "not enough memory");
  charge_script_work(L, string_units(filled_size));
  luaL_Buffer buffer;
  char* out = luaL_buffinitsize(L, &buffer, filled_size);
  std::memcpy(out, text, length);
  std::memcpy(out + length, separator, separator_length);
  std::size_t done = unit;
  while (done < filled_size) {
    const std::size_t step = done < filled_size - done ? done : filled_size - done;
    std::memcpy(out + done, out, step);
    done += step;
  }
  luaL_pushresultsize(&buffer, filled_size - separator_length);
  return 1;
}

// table.unpack(t [, i [, j]]): the length is read once, and the number of values is
// charged before they are read.
int bounded_unpack(lua_State* L) {
  const lua_Integer first = luaL_optinteger(L, 2, 1);
  const lua_Integer last = lua_isnoneornil(L, 3) ? luaL_len(L, 1) : luaL_checkinteger(L, 3);
  if (first <= last) {
    const lua_Unsigned values = static_cast<lua_Unsigned>(last) - static_cast<lua_Unsigned>(first);
    charge_script_work(L, static_cast<std::int64_t>(values / 2 > static_cast<lua_Unsigned>(budget_instructions)
                                                        ? static_cast<lua_Unsigned>(budget_instructions) + 1
                                                        : values / 2));
  }
  lua_settop(L, 1);
  lua_pushinteger(L, first);
  lua_pushinteger(L, last);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, 3, LUA_MULTRET);
  return lua_gettop(L);
}

// Lua's sort on a table without a metatable, whose length is then its raw length; the
// comparisons are charged first (a comparison function's own code is counted as it runs).
int raw_sort(lua_State* L) {
  if (lua_type(L, 1) == LUA_TTABLE) {
    const auto count = static_cast<std::uint64_t>(lua_rawlen(L, 1));
    const std::int64_t comparisons = static_cast<std::int64_t>(count * static_cast<std::uint64_t>(std::bit_width(count)));
    charge_script_work(L, comparisons / 4);
  }
  const int count = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, count, 0);
  return 0;
}

// Whether the value has a metatable, whatever its __metatable field says.
int has_metatable(lua_State* L) {
  const bool has = lua_getmetatable(L, 1) != 0;
  lua_pushboolean(L, has);
  return 1;
}

// Insert and remove move entries one by one over a length a __len metamethod may invent;
// as Lua code every move is counted. A table with a metatable is sorted through a plain
// copy, so its length and entries are read once, by counted code.
constexpr const char* counted_table_functions = R"lua(
local raw_sort, has_metatable = ...
local select, error, type, tointeger = select, error, type, math.tointeger

local function integer_argument(value, position, name)
  local integer = tointeger(value)
  if integer == nil then
    local got = type(value) == "number" and "number has no integer representation"
      or ("number expected, got " .. (value == nil and "no value" or type(value)))
    error("bad argument #" .. position .. " to '" .. name .. "' (" .. got .. ")", 3)
  end
  return integer
end

table.insert = function(t, ...)
  local count = select("#", ...)
  local e = #t + 1
  if count == 1 then
    t[e] = ...
    return
  end
  if count ~= 2 then error("wrong number of arguments to 'insert'", 2) end
  local position, value = ...
  position = integer_argument(position, 2, "insert")
  if position < 1 or position > e then error("bad argument #2 to 'insert' (position out of bounds)", 2) end
  for i = e, position + 1, -1 do t[i] = t[i - 1] end
  t[position] = value
end

table.remove = function(t, position)
  local size = #t
  if position == nil then
    position = size
  else
    position = integer_argument(position, 2, "remove")
    if position ~= size and (position < 1 or position > size + 1) then
      error("bad argument #2 to 'remove' (position out of bounds)", 2)
    end
  end
  local result = t[position]
  while position < size do
    t[position] = t[position + 1]
    position = position + 1
  end
  t[position] = nil
  return result
end

table.sort = function(t, comparison)
  if not has_metatable(t) then return raw_sort(t, comparison) end
  local n = #t
  local copy = {}
  for i = 1, n do copy[i] = t[i] end
  raw_sort(copy, comparison)
  for i = 1, n do t[i] = copy[i] end
end
)lua";

}  // namespace

void install_bounded_library(lua_State* L) {
  lua_getglobal(L, LUA_STRLIBNAME);
  const int strings = lua_gettop(L);
  lua_pushcfunction(L, bounded_rep);
  lua_setfield(L, strings, "rep");
  install_bounded_patterns(L, strings);
  wrap_charged(L, strings, "upper", bytes_per_unit);
  wrap_charged(L, strings, "lower", bytes_per_unit);
  wrap_charged(L, strings, "reverse", bytes_per_unit);
  wrap_charged(L, strings, "format", bytes_per_unit);
  lua_pop(L, 1);

  lua_pushglobaltable(L);
  wrap_charged(L, lua_gettop(L), "print", bytes_per_unit);
  lua_pop(L, 1);

  lua_getglobal(L, LUA_TABLIBNAME);
  const int tables = lua_gettop(L);
  lua_getfield(L, tables, "unpack");
  lua_pushcclosure(L, bounded_unpack, 1);
  lua_setfield(L, tables, "unpack");
  if (luaL_loadstring(L, counted_table_functions) != LUA_OK) lua_error(L);
  lua_getfield(L, tables, "sort");
  lua_pushcclosure(L, raw_sort, 1);
  lua_pushcfunction(L, has_metatable);
  lua_call(L, 2, 0);
  lua_pop(L, 1);
}

}  // namespace nalvo
