#include "bounded_library.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "call_budget.h"
#include "lua_patterns.h"
#include "module_collector.h"
#include "module_memory.h"

namespace nalvo {

namespace {

// Bytes a library function copies or scans in the time of about one instruction, and bytes
// it handles one by one (parsing a format or digits, changing case) in that time.
constexpr std::int64_t bytes_per_unit = 256;
constexpr std::int64_t handled_bytes_per_unit = 4;
// Bytes of a new text made and filled in that time.
constexpr std::size_t fresh_bytes_per_unit = 128;
// Values a library function reads, compares or moves in the time of about one instruction.
constexpr std::int64_t values_per_unit = 2;
// What one update may print, so a script printing in a loop cannot fill a terminal or a
// log at the speed of its loop.
constexpr std::size_t print_bytes_per_update = 16u * 1024u;

std::int64_t string_units(std::size_t bytes) noexcept { return static_cast<std::int64_t>(bytes) / bytes_per_unit; }
std::int64_t step_units(std::size_t bytes) noexcept {
  return static_cast<std::int64_t>(bytes) / handled_bytes_per_unit;
}
std::int64_t value_units(std::int64_t values) noexcept { return values / values_per_unit; }

std::size_t string_length(lua_State* L, int index) noexcept {
  return lua_type(L, index) == LUA_TSTRING ? lua_rawlen(L, index) : 0;
}

// A string library position as an index into a text of `size` bytes: a negative one counts
// from the end, and one before the start is 0.
lua_Integer string_position(lua_Integer position, lua_Integer size) noexcept {
  return position >= 0 ? position : (position < -size ? 0 : size + position + 1);
}

// How a wrapped function's work is known before it runs.
enum class Cost : lua_Integer {
  Copies,     // it copies or scans the bytes of its string arguments
  Steps,      // it handles the bytes of its string arguments one by one
  Format,     // string.format: copies, or steps for a %q
  Packing,    // string.unpack, packsize: steps over the format, copies of the rest
  Pack,       // string.pack: as Packing, and the fixed-size fields it pads as new text
  Number,     // tonumber: steps over the digits
  Values,     // it reads, compares or moves each of its arguments
  Bytes,      // string.byte: the values it returns
  Substring,  // string.sub: the bytes it copies
  TypeName,   // tostring: a __name it copies
  Equality,   // rawequal: two texts of one length compared
};

std::int64_t cost_of_call(lua_State* L, Cost cost) {
  const int count = lua_gettop(L);
  std::int64_t units = 0;
  switch (cost) {
    case Cost::Copies:
    case Cost::Steps:
      for (int i = 1; i <= count; ++i) {
        const std::size_t bytes = string_length(L, i);
        units += cost == Cost::Copies ? string_units(bytes) : step_units(bytes);
      }
      return units + value_units(count);
    case Cost::Format: {
      std::size_t format_length = 0;
      const char* format = lua_type(L, 1) == LUA_TSTRING ? lua_tolstring(L, 1, &format_length) : nullptr;
      const bool quoting = format != nullptr && std::memchr(format, 'q', format_length) != nullptr;
      for (int i = 1; i <= count; ++i) {
        units += quoting ? step_units(string_length(L, i)) : string_units(string_length(L, i));
      }
      return units + step_units(format_length) + value_units(count);
    }
    case Cost::Packing:
      units = step_units(string_length(L, 1));
      for (int i = 2; i <= count; ++i) units += string_units(string_length(L, i));
      return units + value_units(count);
    case Cost::Pack: {
      // Lua pads a fixed-size field ("c" and a size) one byte at a time up to its size,
      // however short the text given for it: the sizes are charged as new text.
      std::size_t format_length = 0;
      const char* format = lua_type(L, 1) == LUA_TSTRING ? lua_tolstring(L, 1, &format_length) : nullptr;
      std::uint64_t padded = 0;
      for (std::size_t i = 0; format != nullptr && i < format_length; ++i) {
        if (format[i] != 'c') continue;
        std::uint64_t size = 0;
        while (i + 1 < format_length && format[i + 1] >= '0' && format[i + 1] <= '9') {
          size = std::min<std::uint64_t>(size * 10 + static_cast<std::uint64_t>(format[++i] - '0'), UINT32_MAX);
        }
        padded = std::min<std::uint64_t>(padded + size, UINT64_MAX / 2);
      }
      units = step_units(format_length) + static_cast<std::int64_t>(std::min<std::uint64_t>(
                                              padded / fresh_bytes_per_unit, static_cast<std::uint64_t>(INT32_MAX)));
      for (int i = 2; i <= count; ++i) units += string_units(string_length(L, i));
      return units + value_units(count);
    }
    case Cost::Number:
      return step_units(string_length(L, 1));
    case Cost::Values:
      return value_units(count);
    case Cost::Bytes: {
      // string.byte(s [, i [, j]]): j defaults to i.
      const auto size = static_cast<lua_Integer>(string_length(L, 1));
      if (lua_type(L, 1) != LUA_TSTRING && lua_type(L, 1) != LUA_TNUMBER) return 0;
      const lua_Integer first = std::max<lua_Integer>(string_position(luaL_optinteger(L, 2, 1), size), 1);
      const lua_Integer last = std::min(string_position(luaL_optinteger(L, 3, first), size), size);
      return last >= first ? value_units(last - first + 1) : 0;
    }
    case Cost::Substring: {
      // string.sub(s, i [, j]): j defaults to -1.
      const auto size = static_cast<lua_Integer>(string_length(L, 1));
      if (lua_type(L, 2) != LUA_TNUMBER) return 0;
      const lua_Integer first = std::max<lua_Integer>(string_position(luaL_checkinteger(L, 2), size), 1);
      const lua_Integer last = std::min(string_position(luaL_optinteger(L, 3, -1), size), size);
      return last >= first ? string_units(static_cast<std::size_t>(last - first + 1)) : 0;
    }
    case Cost::TypeName: {
      if (count < 1 || !luaL_getmetafield(L, 1, "__name")) return 0;
      units = string_units(string_length(L, -1));
      lua_pop(L, 1);
      return units;
    }
    case Cost::Equality: {
      const std::size_t a = string_length(L, 1);
      return a == string_length(L, 2) ? string_units(a) : 0;
    }
  }
  return 0;
}

// Calls the original function (upvalue 1) with every argument after charging the work its
// arguments promise (upvalue 2: the Cost).
int charged_call(lua_State* L) {
  charge_script_work(L, cost_of_call(L, static_cast<Cost>(lua_tointeger(L, lua_upvalueindex(2)))));
  const int count = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, count, LUA_MULTRET);
  return lua_gettop(L);
}

void wrap_charged(lua_State* L, int library, const char* name, Cost cost) {
  lua_getfield(L, library, name);
  lua_pushinteger(L, static_cast<lua_Integer>(cost));
  lua_pushcclosure(L, charged_call, 2);
  lua_setfield(L, library, name);
}

// table.concat(t [, sep [, i [, j]]]): its entries and the separators between them, with
// the length read once (a __len metamethod is called once, as Lua's own calls it).
int bounded_concat(lua_State* L) {
  std::size_t separator_length = 0;
  luaL_optlstring(L, 2, "", &separator_length);
  const lua_Integer first = luaL_optinteger(L, 3, 1);
  const lua_Integer last = lua_isnoneornil(L, 4) ? luaL_len(L, 1) : luaL_checkinteger(L, 4);
  if (first <= last) {
    const lua_Unsigned entries = static_cast<lua_Unsigned>(last) - static_cast<lua_Unsigned>(first) + 1;
    const lua_Unsigned cap = static_cast<lua_Unsigned>(budget_instructions) + 1;
    const lua_Unsigned separators = separator_length == 0 ? 0 : std::min(entries, cap) * separator_length;
    const lua_Unsigned units = entries / values_per_unit + separators / bytes_per_unit;
    charge_script_work(L, static_cast<std::int64_t>(std::min(units, cap)));
  }
  lua_settop(L, 2);
  lua_pushinteger(L, first);
  lua_pushinteger(L, last);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, 4, 1);
  return 1;
}

// print: every value is turned into text first (a __tostring runs as counted Lua), then
// the whole line is charged and held against what the update may still print, and only
// then written.
int bounded_print(lua_State* L) {
  LuaScriptContext& context = context_of(L);
  const int count = lua_gettop(L);
  luaL_checkstack(L, count, "too many values to print");
  std::size_t bytes = count > 0 ? static_cast<std::size_t>(count) : 1;  // separators and the end of line
  for (int i = 1; i <= count; ++i) {
    std::size_t length = 0;
    luaL_tolstring(L, i, &length);
    bytes += length;
  }
  charge_script_work(L, string_units(bytes) + value_units(count));
  if (bytes > print_bytes_per_update - std::min(context.printed_bytes, print_bytes_per_update)) {
    return luaL_error(L, "print: one update may print at most %d KiB", static_cast<int>(print_bytes_per_update / 1024));
  }
  context.printed_bytes += bytes;
  for (int i = 1; i <= count; ++i) {
    std::size_t length = 0;
    const char* text = lua_tolstring(L, count + i, &length);
    if (i > 1) std::fputc('\t', stdout);
    std::fwrite(text, 1, length, stdout);
  }
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return 0;
}

// Whether the state's memory leaves room for `bytes` more, after collecting its garbage if
// it takes that to make the room (within the call's time).
bool memory_available(lua_State* L, std::size_t bytes) { return collect_for_room(L, bytes); }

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
  // A text past the longest is refused before anything else, as the state's memory error:
  // no memory would let it be made, so the text's limit is the one the user is told of.
  if (filled_size - separator_length > LuaMemoryBudget::longest_text) {
    context_of(L).memory->note_refusal(LuaMemoryRefusal::Text);
    lua_pushliteral(L, "not enough memory");
    return lua_error(L);
  }
  // The memory limit answers next, then the budget, and only then is the buffer made. The
  // result is copied out of the buffer, so both need room; a buffer left behind by an error
  // waits for its finalizer, which only a full collection (not an emergency one) runs.
  if (!memory_available(L, 2 * filled_size)) {
    // The state's own memory error, which Lua raises for its interned message.
    context_of(L).memory->note_refusal(2 * filled_size);
    lua_pushliteral(L, "not enough memory");
    return lua_error(L);
  }
  // The buffer and the result are new memory whose pages are touched for the first time
  // as they are filled, several times slower than a copy between warm ones.
  charge_script_work(L, static_cast<std::int64_t>(filled_size / fresh_bytes_per_unit));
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

// The sort's own comparison of two values when the script gives none. Two texts compare
// over their common prefix, in C, within one call of the sort: each comparison is charged
// the bytes it reads, so a sort of many long texts that share a prefix is charged for the
// work it does rather than for the number of comparisons alone.
int charged_less_than(lua_State* L) {
  if (lua_type(L, 1) == LUA_TSTRING && lua_type(L, 2) == LUA_TSTRING) {
    std::size_t a_length = 0;
    std::size_t b_length = 0;
    const char* a = lua_tolstring(L, 1, &a_length);
    const char* b = lua_tolstring(L, 2, &b_length);
    const std::size_t shortest = std::min(a_length, b_length);
    const auto common = static_cast<std::size_t>(std::mismatch(a, a + shortest, b).first - a);
    if (common >= static_cast<std::size_t>(bytes_per_unit)) charge_script_work(L, string_units(common));
  }
  lua_pushboolean(L, lua_compare(L, 1, 2, LUA_OPLT));
  return 1;
}

// Whether the first `count` entries of the table at index 1 hold a text long enough for
// its comparisons to cost more than a step.
bool holds_long_text(lua_State* L, std::uint64_t count) {
  for (std::uint64_t i = 1; i <= count; ++i) {
    const bool long_text = lua_rawgeti(L, 1, static_cast<lua_Integer>(i)) == LUA_TSTRING &&
                           lua_rawlen(L, -1) >= static_cast<std::size_t>(bytes_per_unit);
    lua_pop(L, 1);
    if (long_text) return true;
  }
  return false;
}

// Lua's sort on a table without a metatable, whose length is then its raw length; the
// comparisons are charged first (a comparison function's own code is counted as it runs),
// and each comparison of long texts is charged again by what it reads.
int raw_sort(lua_State* L) {
  if (lua_type(L, 1) == LUA_TTABLE) {
    const auto count = static_cast<std::uint64_t>(lua_rawlen(L, 1));
    const std::int64_t comparisons = static_cast<std::int64_t>(count * static_cast<std::uint64_t>(std::bit_width(count)));
    charge_script_work(L, comparisons / 4);
    if (lua_isnoneornil(L, 2) && holds_long_text(L, count)) {
      lua_settop(L, 1);
      lua_pushcfunction(L, charged_less_than);
    }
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
  wrap_charged(L, strings, "upper", Cost::Steps);
  wrap_charged(L, strings, "lower", Cost::Steps);
  wrap_charged(L, strings, "reverse", Cost::Steps);
  wrap_charged(L, strings, "format", Cost::Format);
  wrap_charged(L, strings, "pack", Cost::Pack);
  wrap_charged(L, strings, "packsize", Cost::Packing);
  wrap_charged(L, strings, "unpack", Cost::Packing);
  wrap_charged(L, strings, "byte", Cost::Bytes);
  wrap_charged(L, strings, "char", Cost::Values);
  wrap_charged(L, strings, "sub", Cost::Substring);
  lua_pop(L, 1);

  lua_pushglobaltable(L);
  const int base = lua_gettop(L);
  lua_pushcfunction(L, bounded_print);
  lua_setfield(L, base, "print");
  wrap_charged(L, base, "tonumber", Cost::Number);
  wrap_charged(L, base, "tostring", Cost::TypeName);
  wrap_charged(L, base, "select", Cost::Values);
  wrap_charged(L, base, "assert", Cost::Values);
  wrap_charged(L, base, "rawequal", Cost::Equality);
  wrap_charged(L, base, "warn", Cost::Values);
  lua_pop(L, 1);

  lua_getglobal(L, LUA_MATHLIBNAME);
  const int maths = lua_gettop(L);
  wrap_charged(L, maths, "max", Cost::Values);
  wrap_charged(L, maths, "min", Cost::Values);
  lua_pop(L, 1);

  lua_getglobal(L, LUA_TABLIBNAME);
  const int tables = lua_gettop(L);
  lua_getfield(L, tables, "unpack");
  lua_pushcclosure(L, bounded_unpack, 1);
  lua_setfield(L, tables, "unpack");
  lua_getfield(L, tables, "concat");
  lua_pushcclosure(L, bounded_concat, 1);
  lua_setfield(L, tables, "concat");
  wrap_charged(L, tables, "pack", Cost::Values);
  if (luaL_loadstring(L, counted_table_functions) != LUA_OK) lua_error(L);
  lua_getfield(L, tables, "sort");
  lua_pushcclosure(L, raw_sort, 1);
  lua_pushcfunction(L, has_metatable);
  lua_call(L, 2, 0);
  lua_pop(L, 1);
}

}  // namespace nalvo
