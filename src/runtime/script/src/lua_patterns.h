#pragma once

// Lua's pattern functions (string.find, match, gmatch and gsub) with the same patterns,
// results and messages, on a matcher that charges its steps against the call's budget:
// Lua's own backtracks in C without limit, so "a" repeated 5,000 times matched against
// ".-.-.-b" would run for hours.

#include <lua.hpp>

namespace nalvo {

// Sets the four functions in the string library table at `string_library`.
void install_bounded_patterns(lua_State* L, int string_library);

}  // namespace nalvo
