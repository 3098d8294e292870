#pragma once

// The library functions of a module state whose work Lua's instruction count does not see.
// Lua's own versions loop in C, so a script could hand them a repetition, a pattern or a
// length (from a __len metamethod) that keeps one call busy for minutes. The replacements
// charge their work against the call's budget before doing it, or run as counted Lua.

#include <lua.hpp>

namespace nalvo {

// Replaces print, string.rep, find, match, gmatch, gsub, upper, lower, reverse and format,
// and table.insert, remove, unpack and sort in the state's libraries (opened before).
void install_bounded_library(lua_State* L);

}  // namespace nalvo
