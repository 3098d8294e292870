// Hostile modules: each is stopped or refused with a diagnostic, while a second module in
// the same world keeps running every update and the process goes on.

#include <gtest/gtest.h>
#include <lua.hpp>

#include <chrono>
#include <cstdint>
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

void run_hostile(const HostileCase& c, LuaScriptLimits limits = test_limits()) {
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
    // A failing update is reported for every update it fails in, once with its count; one
    // stopped by a limit is not called again, so it is reported once.
    std::uint64_t reported = 0;
    for (const LuaScriptDiagnostic& d : w.scripts().diagnostics()) {
      if (d.module == "hostile") reported += d.repeats;
    }
    const bool stopped = w.scripts().take_stopped_behaviours().size() == 1;
    EXPECT_EQ(reported, stopped ? 1u : static_cast<std::uint64_t>(ticks)) << w.diagnostics();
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
      // Past the longest text as well as the memory: the text's limit is the one that refuses it.
      {"string.rep past the longest text", hostile_update("local s = ('x'):rep(1e9)"), "a text may be at most 4 MiB"},
      {"string.rep with a separator past the longest text", hostile_update("local s = ('x'):rep(1 << 28, ',')"),
       "a text may be at most 4 MiB"},
      {"memory bomb in the main chunk", "local t = {} for i = 1, 1000 do t[i] = string.rep('y', 1000000 + i) end",
       "not enough memory", true},
  };
  // Small enough that one update fills it before string.rep's charges spend its budget.
  LuaScriptLimits limits = test_limits();
  limits.memory_bytes = 8u * 1024u * 1024u;
  for (const HostileCase& c : cases) run_hostile(c, limits);
}

// Lua's library loops in C where the instruction count does not reach: each of these ran
// for hours (or, for the repetitions, far past the budget) in one update.
TEST(Sandbox, LibraryWorkInCStopsAtTheBudget) {
  const std::string huge_length = "local t = setmetatable({}, { __len = function() return math.maxinteger - 1 end })\n";
  const HostileCase cases[] = {
      {"backtracking pattern in find", hostile_update("string.find(string.rep('a', 5000), '.-.-.-b')"), budget},
      {"backtracking pattern in match", hostile_update("string.match(string.rep('a', 5000), '(.-)(.-)(.-)b')"), budget},
      {"backtracking pattern in gsub", hostile_update("string.gsub(string.rep('a', 5000), '.-.-.-b', '')"), budget},
      {"backtracking pattern in gmatch",
       hostile_update("for m in string.gmatch(string.rep('a', 5000), '.-.-b') do end"), budget},
      {"insert into a table of invented length", hostile_update(huge_length + "table.insert(t, 1, 'x')"), budget},
      {"remove from a table of invented length", hostile_update(huge_length + "table.remove(t, 1)"), budget},
      {"sort of a table of invented length", hostile_update(huge_length + "table.sort(t)"), budget},
      {"unpack of a table of invented length",
       hostile_update("local t = setmetatable({}, { __len = function() return 500000 end })\ntable.unpack(t)"), budget},
      {"repetitions far past the budget", hostile_update("for i = 1, 100 do local s = string.rep('x', 1 << 22) end"),
       budget},
      {"case changes of a long text", hostile_update("local s = string.rep('x', 1 << 22)\nfor i = 1, 100 do s:upper() end"),
       budget},
      // Charged before anything is written, so nothing reaches the output.
      {"printing long texts", hostile_update("local s = string.rep('x', 1 << 22)\nprint(s, s, s, s, s, s, s, s)"), budget},
  };
  for (const HostileCase& c : cases) run_hostile(c);

  // An empty repetition is empty at once, however many times it is asked for.
  ScriptWorld w;
  w.load(SceneBuilder()
             .asset(script_asset("probe", hostile_update("world:state_set('n', #string.rep('', math.maxinteger))\n"
                                                         "world:state_set('m', #string.rep('', math.maxinteger, ''))")))
             .build());
  w.tick();
  ASSERT_TRUE(w.scripts().diagnostics().empty()) << w.diagnostics();
  EXPECT_EQ(w.number("n"), 0.0);
  EXPECT_EQ(w.number("m"), 0.0);
}

// A clock that moves 3 ms every time it is read: a call whose budget checks the clock four
// times has run past a 10 ms limit, whatever the machine's speed.
std::chrono::nanoseconds stepping_clock() noexcept {
  static std::chrono::nanoseconds now{0};
  now += std::chrono::milliseconds(3);
  return now;
}

// Instructions alone do not bound a call's time: copying and allocating run between the
// instruction counts. These stay under the instruction budget and never stopped.
TEST(Sandbox, CallsStopAtTheirTimeLimit) {
  constexpr const char* out_of_time = "script exceeded time budget";
  const HostileCase cases[] = {
      {"a loop under the instruction budget, checked at the instruction hook",
       hostile_update("for i = 1, 60000 do end"), out_of_time},
      {"copies of a large text, checked as the memory grows",
       hostile_update("local s = string.rep('x', 1 << 18)\nfor i = 1, 64 do local t = s .. i end"), out_of_time},
      {"a pcall around the copies",
       hostile_update("local s = string.rep('x', 1 << 18)\n"
                      "while true do pcall(function() for i = 1, 64 do local t = s .. i end end) end"),
       out_of_time},
  };
  LuaScriptLimits limits;
  limits.call_time_limit = std::chrono::milliseconds(10);
  // The call's own limit alone, not the share of the tick the module beside it leaves.
  limits.tick_time_limit = std::chrono::minutes(10);
  limits.clock = stepping_clock;
  for (const HostileCase& c : cases) run_hostile(c, limits);
}

// A clock that moves 0.1 ms every time it is read, and can be read without moving it.
std::chrono::nanoseconds fine_clock_now{0};
std::chrono::nanoseconds fine_stepping_clock() noexcept {
  fine_clock_now += std::chrono::microseconds(100);
  return fine_clock_now;
}

// Every module's update has its own time limit, but the modules of one tick share the
// tick's: six modules that each copy text until stopped take the tick's time together,
// not six times a call's, and the modules around them still run on every tick.
TEST(Sandbox, ModulesShareTheTicksTimeLimit) {
  constexpr const char* out_of_time = "script exceeded time budget";
  const std::string copier = hostile_update("local s = string.rep('x', 1 << 18)\nwhile true do local t = s .. 'y' end");
  LuaScriptLimits limits;
  limits.call_time_limit = std::chrono::milliseconds(10);
  limits.tick_time_limit = std::chrono::milliseconds(3);
  limits.clock = fine_stepping_clock;
  ScriptWorld w(limits);
  SceneBuilder scene;
  scene.asset(script_asset("a.beat", heartbeat)).asset(script_asset("z.beat", heartbeat));
  const char* hostile[] = {"h1", "h2", "h3", "h4", "h5", "h6"};
  for (const char* name : hostile) scene.asset(script_asset(name, copier));
  w.load(scene.build());
  constexpr int ticks = 3;
  for (int i = 0; i < ticks; ++i) {
    const std::chrono::nanoseconds before = fine_clock_now;
    w.tick();
    const std::chrono::nanoseconds spent = fine_clock_now - before;
    // A clock read may come up to one step late in each call.
    EXPECT_LE(spent, limits.tick_time_limit + std::chrono::microseconds(100) * 16)
        << "a tick's scripts ran " << std::chrono::duration<double, std::milli>(spent).count() << " ms";
  }
  EXPECT_EQ(w.number("beats"), 2.0 * ticks) << w.diagnostics();
  for (const char* name : hostile) EXPECT_TRUE(w.has_diagnostic(name, out_of_time)) << name << "\n" << w.diagnostics();
  EXPECT_FALSE(w.has_diagnostic("a.beat", "")) << w.diagnostics();
  EXPECT_FALSE(w.has_diagnostic("z.beat", "")) << w.diagnostics();
}

// An update cut short by its share of the tick fails alone: modules that each take one long
// update now and then (a table doubling as it grows) run on, while one that overruns its
// share in every update is stopped, and told as stopped, after a few.
TEST(Sandbox, OneLongUpdateFailsAloneAndOverrunsInARowStopTheModule) {
  constexpr const char* out_of_time = "script exceeded time budget";
  // Long on its second and fourth updates: past its share of the tick, within a call's limit.
  const std::string grower =
      "return nalvo.system('grower', function(world, dt)\n"
      "  N = (N or 0) + 1\n"
      "  world:state_add(MODULE)\n"
      "  if N == 2 or N == 4 then for i = 1, 80000 do end end\n"
      "end)\n";
  const struct {
    const char* module;
    std::string source;
  } runaways[] = {
      {"spin", hostile_update("while true do end")},
      {"spin.copies", hostile_update("local s = string.rep('x', 1 << 18)\nwhile true do local t = s .. 'y' end")},
  };
  LuaScriptLimits limits;
  limits.call_time_limit = std::chrono::milliseconds(10);
  limits.tick_time_limit = std::chrono::milliseconds(3);
  limits.clock = fine_stepping_clock;
  for (const auto& runaway : runaways) {
    SCOPED_TRACE(runaway.module);
    ScriptWorld w(limits);
    SceneBuilder scene;
    const char* growers[] = {"g1", "g2", "g3", "g4", "g5", "g6"};
    for (const char* name : growers) {
      scene.asset(script_asset(name, "local MODULE = '" + std::string(name) + "'\n" + grower));
    }
    scene.asset(script_asset(runaway.module, runaway.source));
    w.load(scene.build());
    constexpr int ticks = 6;
    std::vector<LuaStoppedBehaviour> told;
    for (int i = 0; i < ticks; ++i) {
      w.tick();
      for (LuaStoppedBehaviour& stopped : w.scripts().take_stopped_behaviours()) told.push_back(std::move(stopped));
    }
    for (const char* name : growers) {
      EXPECT_EQ(w.number(name), ticks) << name << "\n" << w.diagnostics();
      EXPECT_TRUE(w.has_diagnostic(name, out_of_time)) << name << "\n" << w.diagnostics();
    }
    ASSERT_EQ(told.size(), 1u) << w.diagnostics();
    EXPECT_EQ(told[0].module, runaway.module);
    EXPECT_NE(told[0].reason.find("script exceeded"), std::string::npos) << told[0].reason;
  }
}

// Memory a script fills outside its Lua state: the state maps count against the memory
// limit, and an error text is kept and printed shortened, once for all its repeats. Each
// value is made once: a world call is charged for the text it copies, and so is
// string.rep, and the updates here fill the state before they spend their budget.
TEST(Sandbox, NativeStateAndErrorTextsAreBounded) {
  const HostileCase cases[] = {
      {"shared state of large strings",
       hostile_update("local v = string.rep('x', 1 << 20)\nfor i = 1, 60 do world:state_set('k' .. i, v) end"),
       "script state is over its memory limit"},
      {"entity state of large strings",
       hostile_update("local e = world:find_path('/World/A')\n"
                      "local v = string.rep('x', 1 << 20)\n"
                      "for i = 1, 60 do world:entity_state_set(e, 'k' .. i, v) end"),
       "script state is over its memory limit"},
  };
  LuaScriptLimits limits = test_limits();
  limits.memory_bytes = 16u * 1024u * 1024u;
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptWorld w(limits);
    w.load(SceneBuilder()
               .entity("A", std::nullopt, {transform_record(0, 0, 0)})
               .asset(script_asset("hostile", c.source))
               .build());
    w.tick(3);
    EXPECT_TRUE(w.has_diagnostic("hostile", c.message)) << w.diagnostics();
    const LuaNativeState native = w.scripts().capture_native_state();
    std::size_t stored = 0;
    for (const auto& [key, value] : native.world_values) stored += std::get<std::string>(value).size();
    for (const auto& [entity, values] : native.entity_values) {
      for (const auto& [key, value] : values) stored += std::get<std::string>(value).size();
    }
    EXPECT_LE(stored, limits.memory_bytes);
    EXPECT_GE(stored, limits.memory_bytes / 2) << "state below the limit was refused";
  }

  // Erasing gives the room back: twenty MiB pass through a limit of sixteen.
  ScriptWorld w(limits);
  w.load(SceneBuilder()
             .asset(script_asset("cycle", hostile_update("local v = string.rep('x', 1 << 20)\n"
                                                         "for i = 1, 20 do\n"
                                                         "  world:state_set('big', v .. i)\n"
                                                         "  world:state_set('big', nil)\n"
                                                         "end\nworld:state_set('done', true)")))
             .build());
  w.tick();
  EXPECT_TRUE(w.flag("done")) << w.diagnostics();

  // A warning quoting a long text keeps it shortened too.
  ScriptWorld warnings;
  warnings.load(SceneBuilder()
                    .asset(script_asset("quiet", hostile_update("world:play_sound(string.rep('y', 1 << 20))")))
                    .build());
  warnings.tick(2);
  ASSERT_EQ(warnings.scripts().diagnostics().size(), 1u);
  EXPECT_LT(warnings.scripts().diagnostics()[0].message.size(), 1100u);
  EXPECT_EQ(warnings.scripts().diagnostics()[0].message.substr(0, 20), "world:play_sound cou");

  ScriptWorld errors;
  errors.load(SceneBuilder().asset(script_asset("loud", hostile_update("error(string.rep('x', 4 << 20))"))).build());
  constexpr int ticks = 5;
  errors.tick(ticks);
  const auto& all = errors.scripts().diagnostics();
  ASSERT_EQ(all.size(), 1u) << errors.diagnostics().substr(0, 4000);
  EXPECT_EQ(all[0].repeats, static_cast<std::uint64_t>(ticks));
  EXPECT_LT(all[0].message.size(), 1100u);
  const std::string where = "[string \"loud\"]:2: ";
  EXPECT_EQ(all[0].message.substr(0, where.size() + 3), where + "xxx");
  EXPECT_NE(all[0].message.find("xxx... (" + std::to_string((4 << 20) + where.size()) + " bytes)"), std::string::npos)
      << all[0].message.substr(900);
}

// A label takes a text of up to one MiB, the most its component can carry; a longer one
// fails the call and leaves the label as it was.
TEST(Sandbox, UiTextIsBoundedByItsComponentLimit) {
  struct SizeCase {
    const char* name;
    const char* size;  // Lua expression
    bool accepted;
    const char* refusal = "Vesk UI text exceeds the one MiB component limit";
  };
  const SizeCase cases[] = {
      {"exactly one MiB", "1 << 20", true},
      {"one byte more", "(1 << 20) + 1", false},
      // Longer than any text a script may make: refused as it is made.
      {"many MiB, set on every update", "24 << 20", false, "a text may be at most 4 MiB"},
  };
  UiText label_text;
  label_text.text = "Hi";
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptWorld w;
    w.load(SceneBuilder()
               .entity("Label", std::nullopt, {record("UiText", encode_ui_text_payload(label_text))})
               .asset(script_asset("beat", heartbeat))
               .asset(script_asset("label", std::string("return nalvo.system('label', { reads = {}, writes = { 'UiText' } },"
                                                        " function(world, dt)\n"
                                                        "  world:ui_set_text('/World/Label', string.rep('x', ") +
                                                c.size + "))\nend)\n"))
               .build());
    w.tick(2);
    EXPECT_EQ(w.number("beats"), 2.0) << w.diagnostics();
    const UiText* label = w.component<UiText>("Label");
    ASSERT_NE(label, nullptr);
    if (c.accepted) {
      EXPECT_TRUE(w.scripts().diagnostics().empty()) << w.diagnostics();
      EXPECT_EQ(label->text.size(), std::size_t{1} << 20);
    } else {
      EXPECT_TRUE(w.has_diagnostic("label", c.refusal)) << w.diagnostics();
      EXPECT_TRUE(label->text == "Hi") << "the label holds " << label->text.size() << " bytes";
    }
  }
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

// Strings share a metatable within a state: a script replacing its __index would change
// every string method under the code of its module that relies on them.
TEST(Sandbox, TheStringMetatableIsProtected) {
  ScriptWorld w;
  w.load(SceneBuilder()
             .asset(script_asset("beat", hostile_update("world:state_set('beat', ('b'):upper())")))
             .asset(script_asset("probe", hostile_update("local ok = pcall(function() getmetatable('').__index = {} end)\n"
                                                         "world:state_set('replaced', ok)\n"
                                                         "world:state_set('mt', getmetatable('') == false)\n"
                                                         "world:state_set('upper', ('x'):upper())")))
             .build());
  w.tick(2);
  EXPECT_FALSE(w.flag("replaced"));
  EXPECT_TRUE(w.flag("mt"));
  EXPECT_EQ(w.text("upper"), "X") << w.diagnostics();
  EXPECT_EQ(w.text("beat"), "B") << w.diagnostics();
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
