// Hostile modules: each is stopped or refused with a diagnostic, while a second module in
// the same world keeps running every update and the process goes on.

#include <gtest/gtest.h>
#include <lua.hpp>

#include <string>

#include "script_fixture.h"

namespace nalvo::test {
namespace {

constexpr const char* budget = "script exceeded instruction budget";

// Counts updates, so a test sees that the world kept running its other modules.
const std::string heartbeat = "return nalvo.system('beat', function(world, dt) world:state_add('beats') end)";

std::string hostile_update(const std::string& body) {
  return "return nalvo.system('hostile', function(world, dt)\n" + body + "\nend)\n";
}

// A real precompiled chunk, made by a plain Lua state with every library open.
std::string precompiled_chunk(const char* source) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  std::string bytes;
  if (luaL_loadstring(L, source) == LUA_OK) {
    lua_dump(
        L,
        [](lua_State*, const void* p, size_t size, void* out) {
          static_cast<std::string*>(out)->append(static_cast<const char*>(p), size);
          return 0;
        },
        &bytes, 0);
  }
  lua_close(L);
  return bytes;
}

struct HostileCase {
  const char* name;
  std::string source;
  const char* message;  // a fragment of the hostile module's diagnostic
  bool refused_at_load = false;
};

void run_hostile(const HostileCase& c, LuaScriptLimits limits = {}) {
  SCOPED_TRACE(c.name);
  ScriptWorld w(limits);
  w.load(SceneBuilder().asset(script_asset("beat", heartbeat)).asset(script_asset("hostile", c.source)).build());
  constexpr int ticks = 3;
  w.tick(ticks);
  EXPECT_EQ(w.number("beats"), ticks) << w.diagnostics();
  EXPECT_TRUE(w.has_diagnostic("hostile", c.message)) << w.diagnostics();
  EXPECT_FALSE(w.has_diagnostic("beat", "")) << w.diagnostics();
  if (c.refused_at_load) {
    EXPECT_EQ(w.scripts().capture_native_state().module_random_states.count("hostile"), 0u) << "module was loaded";
  } else {
    // A failing update is reported for every update it fails in.
    const auto& all = w.scripts().diagnostics();
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const LuaScriptDiagnostic& d) { return d.module == "hostile"; }),
              ticks)
        << w.diagnostics();
  }
}

TEST(Sandbox, RunawayScriptsStopAtTheBudgetAndTheWorldGoesOn) {
  const HostileCase cases[] = {
      {"endless loop", hostile_update("while true do end"), budget},
      {"endless loop in the main chunk", "while true do end", budget, true},
      {"endless recursion", hostile_update("local function f(n) return 1 + f(n + 1) end\nf(1)"), budget},
      {"pcall swallowing the budget error",
       hostile_update("while true do pcall(function() while true do end end) end"), budget},
      {"xpcall with a looping handler",
       hostile_update("while true do xpcall(function() while true do end end, function(e) while true do end end) end"),
       budget},
      {"a load reader swallowing the budget error",
       hostile_update("while true do load(function() while true do end end) end"), budget},
      {"error replaced by a closing handler",
       hostile_update("local guard <close> = setmetatable({}, { __close = function() while true do end end })\n"
                      "while true do end"),
       budget},
      {"table.move over a huge range", hostile_update("table.move({}, 1, math.maxinteger - 1, 2)"), budget},
      {"recursion through metamethods",
       hostile_update("local t = setmetatable({}, { __index = function(t, k) return t[k] end })\nlocal x = t.a"),
       "stack overflow"},
  };
  for (const HostileCase& c : cases) run_hostile(c);
}

TEST(Sandbox, MemoryBombsFailWithAMemoryError) {
  const HostileCase cases[] = {
      {"growing table of large strings",
       hostile_update("local t = {} for i = 1, 1000 do t[i] = string.rep('x', 1000000 + i) end"), "not enough memory"},
      {"string.rep of a huge size", hostile_update("local s = string.rep('x', 1 << 30)"), "not enough memory"},
      {"string.rep beyond any size", hostile_update("local s = string.rep('ab', math.maxinteger)"),
       "resulting string too large"},
      {"memory bomb in the main chunk", "local t = {} for i = 1, 1000 do t[i] = string.rep('y', 1000000 + i) end",
       "not enough memory", true},
  };
  LuaScriptLimits limits;
  limits.memory_bytes = 16u * 1024u * 1024u;
  for (const HostileCase& c : cases) run_hostile(c, limits);
}

TEST(Sandbox, ForbiddenFacilitiesAreAbsent) {
  const HostileCase cases[] = {
      {"io", hostile_update("io.open('/etc/passwd')"), "global 'io'"},
      {"os", hostile_update("os.exit(1)"), "global 'os'"},
      {"debug", hostile_update("debug.sethook()"), "global 'debug'"},
      {"require", hostile_update("require('os')"), "global 'require'"},
      {"package", hostile_update("package.loadlib('libc.so.6', 'system')"), "global 'package'"},
      {"dofile", hostile_update("dofile('/etc/passwd')"), "global 'dofile'"},
      {"loadfile", hostile_update("loadfile('/etc/passwd')"), "global 'loadfile'"},
      {"collectgarbage", hostile_update("collectgarbage('stop')"), "global 'collectgarbage'"},
      {"string.dump", hostile_update("string.dump(print)"), "field 'dump'"},
      {"coroutines", hostile_update("coroutine.wrap(print)"), "global 'coroutine'"},
      {"require of the prelude table", hostile_update("require('nalvo')"), "global 'require'"},
      // Lua runs finalizers with hooks off, so one that loops would escape the budget.
      {"finalizer", hostile_update("keep = setmetatable({}, { __gc = function() while true do end end })"),
       "finalizers (__gc) are not available to scripts"},
  };
  for (const HostileCase& c : cases) run_hostile(c);
}

TEST(Sandbox, PrecompiledChunksAreRefused) {
  const std::string chunk = precompiled_chunk("return { schema = { reads = {}, writes = {} }, update = function() end }");
  ASSERT_EQ(chunk.substr(0, 4), "\x1bLua");
  run_hostile({"module source", chunk, "attempt to load a binary chunk", true});

  // Handed to load from inside a module, the same bytes are refused too.
  ScriptWorld w;
  std::string escaped;
  for (unsigned char c : chunk) escaped += "\\" + std::to_string(c);
  w.load(SceneBuilder()
             .asset(script_asset("probe", hostile_update("local f, err = load('" + escaped +
                                                         "')\nworld:state_set('loaded', f ~= nil)\n"
                                                         "world:state_set('error', err)")))
             .build());
  w.tick();
  EXPECT_FALSE(w.flag("loaded"));
  EXPECT_NE(w.text("error").find("attempt to load a binary chunk"), std::string::npos) << w.text("error");
}

TEST(Sandbox, ScriptsCannotReachNativeMetatables) {
  ScriptWorld w;
  w.load(SceneBuilder()
             .entity("A", std::nullopt, {transform_record(0, 0, 0)})
             .asset(script_asset("probe", hostile_update("world:state_set('world_mt', getmetatable(world) == false)\n"
                                                         "local e = world:find_path('/World/A')\n"
                                                         "world:state_set('entity_mt', getmetatable(e) == false)\n"
                                                         "local it = world:query({ all = { 'Entity' } })\n"
                                                         "world:state_set('n', select('#', it()))")))
             .build());
  w.tick();
  ASSERT_TRUE(w.scripts().diagnostics().empty()) << w.diagnostics();
  EXPECT_TRUE(w.flag("world_mt"));
  EXPECT_TRUE(w.flag("entity_mt"));
  EXPECT_EQ(w.number("n"), 1.0);
}

TEST(Sandbox, BaseLibraryKeepsWorkingInsideTheSandbox) {
  ScriptWorld w;
  w.load(SceneBuilder()
             .asset(script_asset(
                 "probe", hostile_update("local ok, err = pcall(error, 'boom')\n"
                                         "world:state_set('pcall', (not ok) and err == 'boom')\n"
                                         "local ok2, v = xpcall(function() return 5 end, print)\n"
                                         "world:state_set('xpcall', ok2 and v == 5)\n"
                                         "world:state_set('load', load('return 2 + 3')() == 5)\n"
                                         "local t = table.move({ 1, 2, 3 }, 1, 3, 2)\n"
                                         "world:state_set('move', table.concat(t, ','))\n"
                                         "world:state_set('random', nalvo.random() > 0)")))
             .build());
  w.tick();
  ASSERT_TRUE(w.scripts().diagnostics().empty()) << w.diagnostics();
  EXPECT_TRUE(w.flag("pcall"));
  EXPECT_TRUE(w.flag("xpcall"));
  EXPECT_TRUE(w.flag("load"));
  EXPECT_EQ(w.text("move"), "1,1,2,3");
  EXPECT_TRUE(w.flag("random"));
}

}  // namespace
}  // namespace nalvo::test
