// The library functions a module state gets in place of Lua's own loops in C answer as
// Lua's do: the same expressions run in a plain Lua state and in a module state give the
// same results and the same pattern errors.

#include <gtest/gtest.h>
#include <lua.hpp>

#include <string>

#include "module_state.h"

namespace nalvo::test {
namespace {

// Every result as "type:value", comma separated, or "error: message".
constexpr const char* serializer = R"lua(
local function serialize(...)
  local out = {}
  for i = 1, select("#", ...) do
    local v = select(i, ...)
    out[#out + 1] = math.type(v) or type(v)
    out[#out] = out[#out] .. ":" .. tostring(v)
  end
  return table.concat(out, ",")
end
return serialize(
)lua";

std::string evaluate(lua_State* L, const std::string& expression) {
  const std::string chunk = std::string(serializer) + expression + "\n)";
  if (luaL_loadstring(L, chunk.c_str()) != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) {
    std::string error = std::string("error: ") + lua_tostring(L, -1);
    lua_pop(L, 1);
    return error;
  }
  std::string out = lua_tostring(L, -1);
  lua_pop(L, 1);
  return out;
}

TEST(BoundedLibrary, AnswersAsLuasOwnLibrary) {
  const char* expressions[] = {
      // find: plain, patterns, anchors, init, captures, position captures
      "string.find('hello world', 'o w')",
      "string.find('hello world', 'o', 6)",
      "string.find('hello world', 'l+')",
      "string.find('a.b', '.', 1, true)",
      "string.find('abc', '', 10)",
      "string.find('abc', '', 4)",
      "string.find('abc', 'b', -1)",
      "string.find('abc', 'b', -10)",
      "string.find('key = value', '(%w+)%s*=%s*(%w+)')",
      "string.find('abc', '()b()')",
      "string.find('aaa', '^a')",
      "string.find('baaa', '^a')",
      "string.find('a\\0b', '\\0')",
      "string.find('a\\0b', '%z')",
      // match: classes, sets, ranges, negations, quantifiers, frontier, balance, back-references
      "string.match('  trim me  ', '^%s*(.-)%s*$')",
      "string.match('2024-01-05', '(%d+)-(%d+)-(%d+)')",
      "string.match('THE (quick) fox', '%((%a+)%)')",
      "string.match('x = [[a]] y', '%[(%[.-%])%]')",
      "string.match('f(a(b)c)d', '%b()')",
      "string.match('THE (quick) fox', '%f[%a]%a+', 5)",
      "string.match('hello', '[^aeiou]+')",
      "string.match('a]b', '[]]')",
      "string.match('a-b', '[a%-]+')",
      "string.match('abc123', '[a-c]*(%d?)')",
      "string.match('say \"hi\" now', '([\"\\'])(.-)%1')",
      "string.match('aXb', '%u')",
      "string.match('a1_B', '[%w_]+$')",
      "string.match('x', '()')",
      "string.match('abc', '.-$')",
      "string.match('ab$', 'b$')",
      "string.match('a$b', 'a$b')",
      "string.match('abc', 'a?b?c?d?')",
      "string.match('\\1\\2 x', '%c+')",
      "string.match('hex ff0A', '%x+$')",
      "string.match('p.q!', '%p+')",
      "string.match('abc', 'b', 3)",
      // gmatch: captures, empty matches, init, and '^' as a plain character
      "(function() local t = {} for k, v in string.gmatch('a=1, b=2', '(%w+)=(%w+)') do t[#t + 1] = k .. v end "
      "return table.concat(t, ';') end)()",
      "(function() local t = {} for w in string.gmatch('one two  three', '%a*') do t[#t + 1] = '<' .. w .. '>' end "
      "return table.concat(t) end)()",
      "(function() local t = {} for w in string.gmatch('abcabc', 'b', 3) do t[#t + 1] = w end return #t end)()",
      "(function() local t = {} for w in string.gmatch('a^b^', '%^') do t[#t + 1] = w end return #t end)()",
      // gsub: replacement text, table, function, limits, anchors, empty matches
      "string.gsub('hello world', 'o', '0')",
      "string.gsub('hello world', '(%w+)', '<%1>')",
      "string.gsub('hello', '', '-')",
      "string.gsub('abc', '%w', '%0%0')",
      "string.gsub('abc', '%w', '%%')",
      "string.gsub('hello world', '%w+', { hello = 'bye' })",
      "string.gsub('1 2 3', '%d', function(d) return d * 2 end)",
      "string.gsub('1 2 3', '%d', function(d) if d == '2' then return false end return 'n' end)",
      "string.gsub('aaa', 'a', 'b', 2)",
      "string.gsub('aaa', '^a', 'b')",
      "string.gsub('abc', '()', '%1')",
      "string.gsub('abc', 'x*', '-')",
      "string.gsub('abc', 'b', 7)",
      // errors of malformed patterns and replacements
      "string.find('a', '[a')",
      "string.find('a', 'a%')",
      "string.find('a', '%b')",
      "string.find('a', '%f')",
      "string.find('a', '(a')",
      "string.find('a', 'a)')",
      "string.find('aa', '(a)%2')",
      "string.match(string.rep('a', 300), string.rep('(a)', 33))",
      "string.match(string.rep('a', 300), string.rep('a?', 250))",
      "string.gsub('abc', 'b', '%2')",
      "string.gsub('abc', 'b', '%x')",
      "string.gsub('abc', 'b', function() return {} end)",
      // rep, sort, insert, remove, unpack
      "string.rep('ab', 3)",
      "string.rep('ab', 3, ',')",
      "string.rep('ab', 0)",
      "string.rep('ab', -1, ',')",
      "string.rep('', 5, ',')",
      "string.rep('x', 1, ',')",
      "(function() local t = { 5, 2, 8, 1 } table.sort(t) return table.concat(t, ' ') end)()",
      "(function() local t = { 5, 2, 8, 1 } table.sort(t, function(a, b) return a > b end) "
      "return table.concat(t, ' ') end)()",
      "(function() local t = setmetatable({ 3, 1, 2 }, {}) table.sort(t) return table.concat(t, ' ') end)()",
      "(function() local t = { 1, 2, 3 } table.insert(t, 4) table.insert(t, 1, 0) table.insert(t, 3, 9) "
      "return table.concat(t, ' ') end)()",
      "(function() local t = { 1, 2, 3 } table.insert(t, 5, 0) end)()",
      "(function() local t = { 1, 2, 3 } table.insert(t, 2.0, 7) return table.concat(t, ' ') end)()",
      "(function() local t = { 1, 2, 3 } return table.remove(t), table.remove(t, 1), table.concat(t, ' ') end)()",
      "(function() local t = {} return table.remove(t), #t end)()",
      "(function() local t = { 1, 2, 3 } return table.remove(t, 4), table.concat(t, ' ') end)()",
      "(function() local t = { 1, 2, 3 } table.remove(t, 7) end)()",
      "table.unpack({ 1, 2, 3 })",
      "table.unpack({ 1, 2, 3 }, 2)",
      "table.unpack({ 1, 2, 3 }, 2, 5)",
      "table.unpack({ 1, 2, 3 }, 3, 1)",
      "select('#', table.unpack({}, 1, 3))",
      "string.upper('abc'), string.lower('ABC'), string.reverse('abc'), string.format('%d-%s', 4, 'x')",
  };

  lua_State* plain = luaL_newstate();
  luaL_openlibs(plain);
  LuaMemoryBudget budget(64u * 1024u * 1024u);
  LuaScriptContext context;
  std::string error;
  LuaStatePtr module = new_module_state(budget, context, error);
  ASSERT_TRUE(module) << error;
  for (const char* expression : expressions) {
    SCOPED_TRACE(expression);
    const std::string expected = evaluate(plain, expression);
    arm_instruction_budget(module.get(), context);
    const std::string actual = evaluate(module.get(), expression);
    end_call_budget(context);
    if (expected.rfind("error: ", 0) == 0 && expected.find("bad argument") != std::string::npos) {
      // Argument errors of the table functions name the function as Lua's do only when it
      // is Lua's own; the condition is the same.
      EXPECT_EQ(actual.substr(0, 7), "error: ") << actual;
      EXPECT_NE(actual.find(expected.substr(expected.find('(') + 1)), std::string::npos) << expected << " / " << actual;
    } else {
      EXPECT_EQ(actual, expected);
    }
  }
  lua_close(plain);
}

}  // namespace
}  // namespace nalvo::test
