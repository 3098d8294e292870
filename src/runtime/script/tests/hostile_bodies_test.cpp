// Hostile update bodies, each run for a few ticks beside a module that counts its updates:
// every one is stopped with its message, the other module runs on every tick, no tick takes
// more than a bounded time (loops over a library call: no more than a few of the calls
// return) and the process's resident memory, the world's entities and the script output stay
// bounded. The bodies that only loop in library code run under a clock
// that never moves, so the work they are charged for stops them, whatever the machine's
// speed; those whose cost lies in single instructions of the interpreter (comparing long
// strings, walking metatable chains, copying varargs) run under the thread's real clock.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "direct_scripts.h"
#include "script_fixture.h"

namespace nalvo::test {
namespace {

constexpr const char* instructions = "script exceeded instruction budget";
constexpr const char* time_up = "script exceeded time budget";

const std::string heartbeat = "return nalvo.system('beat', function(world, dt) world:state_add('beats') end)";

std::string update_body(const std::string& body) {
  return "return nalvo.system('hostile', function(world, dt)\n" + body + "\nend)\n";
}

std::chrono::nanoseconds frozen_clock() noexcept { return std::chrono::nanoseconds{0}; }

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// The script output of a run: the process's standard output goes to a file meanwhile.
class CapturedOutput {
 public:
  CapturedOutput() {
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_ = dup(STDOUT_FILENO);
    dup2(fileno(file_), STDOUT_FILENO);
  }
  ~CapturedOutput() {
    restore();
    std::fclose(file_);
  }
  std::size_t bytes() {
    restore();
    return static_cast<std::size_t>(std::ftell(file_) < 0 ? 0 : lseek(fileno(file_), 0, SEEK_END));
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
  }
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

enum class Clock { Frozen, Real };

struct HostileBody {
  const char* name;
  std::string source;
  const char* message;  // a fragment of the hostile module's diagnostic
  Clock clock = Clock::Frozen;
  int ticks = 3;
  std::size_t memory_bytes = 64u * 1024u * 1024u;
  // When set, the body counts the library calls that returned in the state 'returned', and
  // at most this many may return before it is stopped; the ticks' time is not judged then.
  int most_returned = -1;
};

// Ten times the limit of a call, far below what each body took before it was bounded (a
// tenth of a second to minutes a tick); the clock is the thread's processor time, so a busy
// machine does not move it.
constexpr std::chrono::milliseconds tick_bound{100};
// Growth of the process while the bodies run: the module's own memory limit, the memory
// the sanitizer keeps back from what was freed, and room for the world.
constexpr std::size_t growth_bound = std::size_t{512} << 20;
constexpr std::size_t entity_bound = 10100;  // the spawns one script may keep, and the scene
constexpr std::size_t output_bound = std::size_t{1} << 20;

void run_body(const HostileBody& body) {
  SCOPED_TRACE(body.name);
  LuaScriptLimits limits;
  limits.memory_bytes = body.memory_bytes;
  if (body.clock == Clock::Frozen) limits.clock = frozen_clock;
  ScriptWorld w(limits);
  w.load(SceneBuilder()
             .entity("Template", std::nullopt, {transform_record(0, 0, 0), name_record("Crate")})
             .entity("Body", std::nullopt, {transform_record(0, 2, 0), box_body_record(1)})
             .asset(script_asset("beat", heartbeat))
             .asset(script_asset("hostile", body.source))
             .build());
  const std::size_t resident_before = resident_bytes();
  std::size_t resident_peak = resident_before;
  std::size_t printed = 0;
  std::vector<std::chrono::nanoseconds> spent;
  {
    // The test's own output waits until the script's is measured.
    CapturedOutput output;
    for (int i = 0; i < body.ticks; ++i) {
      const std::chrono::nanoseconds before = thread_processor_time();
      w.tick();
      spent.push_back(thread_processor_time() - before);
      resident_peak = std::max(resident_peak, resident_bytes());
    }
    printed = output.bytes();
  }
  if (body.most_returned >= 0) {
    EXPECT_LE(w.number("returned"), body.most_returned) << w.diagnostics();
  }
  for (std::size_t i = 0; i < spent.size() && body.most_returned < 0; ++i) {
    EXPECT_LE(spent[i], tick_bound) << "tick " << i << " took "
                                    << std::chrono::duration<double, std::milli>(spent[i]).count() << " ms";
  }
  EXPECT_EQ(w.number("beats"), body.ticks) << w.diagnostics();
  // A message may name alternatives: "a|b".
  bool reported = false;
  for (std::string_view rest = body.message; !reported;) {
    const std::size_t bar = rest.find('|');
    reported = w.has_diagnostic("hostile", std::string(rest.substr(0, bar)));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  EXPECT_TRUE(reported) << w.diagnostics();
  EXPECT_FALSE(w.has_diagnostic("beat", "")) << w.diagnostics();
  EXPECT_LE(resident_peak - resident_before, growth_bound) << "grew by " << ((resident_peak - resident_before) >> 20)
                                                           << " MiB";
  EXPECT_LE(w.registry().entity_count(), entity_bound);
  EXPECT_LE(printed, output_bound);
}

// The library functions a behaviour reaches that loop in C over their input or output
// without allocating (or allocating less than they touch): each is charged before it works.
// What shows it is how many of the calls returned before the module was stopped, which no
// machine's speed or load moves, not how long the ticks took: a call charged before its work
// is stopped within a few calls, where one that is not returns thousands of times (a turn of
// the loop is about a dozen of the 110,000 instructions) over minutes of work. The most that
// return is that of printing: the 16 lines that fill what an update may print, in each of
// the three ticks.
TEST(HostileBodies, LibraryWorkIsChargedBeforeItIsDone) {
  constexpr int most_returned = 64;
  // Arguments made natively: a long vararg list, without a long Lua loop to build it.
  const std::string many = "local function run(...)\n";
  const std::string with_many = "\nend\nrun(string.rep('x', 50000):byte(1, -1))";
  // `call` runs over and over after `setup` (and `after` closes what `setup` opened), or once,
  // counting each return.
  struct ChargedCall {
    const char* name;
    std::string setup;
    std::string call;
    const char* message;
    bool once;
    std::string after;
    bool writes_ui;
  };
  const auto looped = [](const char* name, std::string setup, std::string call, std::string after = {},
                         const char* message = instructions) {
    return ChargedCall{name, std::move(setup), std::move(call), message, false, std::move(after), false};
  };
  const auto once = [](const char* name, std::string setup, std::string call, const char* message = instructions) {
    return ChargedCall{name, std::move(setup), std::move(call), message, true, {}, false};
  };
  const ChargedCall calls[] = {
      looped("string.packsize of a 4 MiB format", "local f = string.rep('i', 1 << 22)", "string.packsize(f)"),
      looped("string.packsize of a 160 kB format", "local f = string.rep('b', 160000)", "string.packsize(f)"),
      looped("string.pack of a 1 MiB padding format", "local f = string.rep('x', 1 << 20)", "string.pack(f)"),
      once("string.pack of a fixed-size field of 2 GB", "", "local s = string.pack('c2000000000', '')"),
      once("string.pack of many fixed-size fields of 1 MB", "local a = {}\nfor i = 1, 40 do a[i] = '' end",
           "local s = string.pack(string.rep('c1000000', 40), table.unpack(a))"),
      looped("string.unpack of a 1 MiB padding format",
             "local f = string.rep('x', 1 << 20)\nlocal s = string.rep('\\0', 1 << 20)", "string.unpack(f, s)"),
      looped("tonumber of 4 MiB of binary digits", "local d = string.rep('1', 1 << 22)", "tonumber(d, 2)"),
      looped("tonumber of 4 MiB of decimal digits", "local d = string.rep('1', 1 << 22)", "tonumber(d)"),
      looped("string.byte of 900 kB", "local s = string.rep('x', 900000)", "string.byte(s, 1, -1)"),
      looped("string.sub copying 4 MiB", "local s = string.rep('x', 1 << 22)", "local t = s:sub(2)"),
      looped("string.char of many codes", many, "string.char(...)", with_many),
      looped("string.len and string.format of a 4 MiB text", "local s = string.rep('x', 1 << 22)",
             "local t = string.format('%s', s)"),
      looped("table.concat of many entries", "local t = { string.rep('x', 50000):byte(1, -1) }", "table.concat(t)"),
      looped("table.pack of many values", many, "table.pack(...)", with_many),
      looped("math.max of many values", many, "math.max(...)", with_many),
      looped("math.min of many values", many, "math.min(...)", with_many),
      looped("select from many values", many, "select(-1, ...)", with_many),
      looped("tostring of a value with a 4 MiB type name",
             "local t = setmetatable({}, { __name = string.rep('n', 1 << 22) })", "tostring(t)"),
      looped("rawequal of two 4 MiB texts", "local a, b = string.rep('x', 1 << 22), string.rep('x', 1 << 22)",
             "rawequal(a, b)"),
      looped("assert passing many values", many, "assert(...)", with_many),
      once("a text longer than 4 MiB, made by concatenation", "local h = string.rep('x', 1 << 21)",
           "local t = h .. h .. h", "not enough memory"),
      looped("world:find_path with a 4 MiB path", "local p = string.rep('/', 1 << 22)", "world:find_path(p)"),
      looped("world:play_sound with a 4 MiB name", "local p = string.rep('s', 1 << 22)", "world:play_sound(p)"),
      looped("world:state_get with a 4 MiB key", "local p = string.rep('k', 1 << 22)", "world:state_get(p)"),
      once("table.sort of long texts sharing a prefix",
           "if not T then T = {} end\nif #T < 8192 then\n  local p = string.rep('p', 4096)\n"
           "  for i = #T + 1, #T + 4096 do T[i] = p .. string.format('%05d', 8192 - i) end\n  return\nend",
           "table.sort(T)"),
      ChargedCall{"world:ui_set_text with a 1 MiB text", "local p = string.rep('t', 1 << 20)",
                  "world:ui_set_text('/World/Nothing', p)", instructions, false, {}, true},
      // Printing stops at what one update may print, before the instruction budget.
      looped("print of a long text in a loop", "local s = string.rep('p', 1000)", "print(s)", {}, "print"),
  };
  for (const ChargedCall& c : calls) {
    const std::string counted = c.call + "\nworld:state_add('returned')";
    const std::string body = c.setup + "\n" + (c.once ? counted : "while true do\n" + counted + "\nend") + c.after;
    const std::string source =
        c.writes_ui ? "return nalvo.system('hostile', { reads = {}, writes = { 'UiText' } }, function(world, dt)\n" + body +
                          "\nend)\n"
                    : update_body(body);
    HostileBody hostile{c.name, source, c.message};
    hostile.most_returned = most_returned;
    run_body(hostile);
  }
}

// Memory outside the module's Lua state that world calls fill: each is bounded per update
// and per script, with an error naming what was refused.
TEST(HostileBodies, NativeMemoryReachedFromScriptsIsBounded) {
  const HostileBody bodies[] = {
      {"world:emit of a 4 MiB value 120 times an update",
       update_body("local v = string.rep('e', 4 << 20)\nfor i = 1, 120 do world:emit('big', v) end"), "world:emit"},
      {"world:spawn 5,000 times an update",
       update_body("for i = 1, 5000 do world:spawn('/World/Template') end"), "world:spawn", Clock::Frozen, 12},
      // A pile of bodies spawned in one place: the physics of a thousand of them takes a
      // second a step.
      {"world:spawn of a rigid body 5,000 times an update",
       update_body("for i = 1, 5000 do world:spawn('/World/Body') end"), "rigid bodies", Clock::Frozen, 8},
      {"world:spawn with a 4 MiB name",
       update_body("local n = string.rep('n', 4 << 20)\nfor i = 1, 60 do world:spawn('/World/Template', { name = n }) end"),
       "world:spawn"},
      {"named timers without end", update_body("local base = (world:state_get('n') or 0)\n"
                                               "for i = 1, 20000 do world:after('t' .. (base + i), 1) end\n"
                                               "world:state_set('n', base + 20000)"),
       "world:after", Clock::Frozen, 8},
  };
  for (const HostileBody& body : bodies) run_body(body);
}

// The work of single instructions: no count of instructions sees it, only the clock does.
TEST(HostileBodies, SingleInstructionsDoNotOvershootTheTimeLimit) {
  const HostileBody bodies[] = {
      {"comparing two 4 MiB texts",
       update_body("if not A then A = string.rep('x', 1 << 22) return end\n"
                   "if not B then B = string.rep('x', 1 << 22) return end\n"
                   "local a, b = A, B\nwhile true do local c = a < b; c = a <= b; c = a > b; c = a >= b end"),
       time_up, Clock::Real, 5},
      {"a chain of 1,990 __index tables",
       update_body("local t = {}\nfor i = 1, 1990 do t = setmetatable({}, { __index = t }) end\n"
                   "while true do local x = t.a; x = t.b; x = t.c; x = t.d; x = t.e; x = t.f; x = t.g; x = t.h end"),
       time_up, Clock::Real},
      {"copying 100,000 varargs",
       update_body("local function g() end\nlocal function run(...) while true do g(...) end end\n"
                   "run(string.rep('x', 100000):byte(1, -1))"),
       time_up, Clock::Real},
      {"a state held near its memory limit",
       update_body("T = T or {}\nwhile true do T[#T + 1] = string.rep('x', 1 << 20) .. #T end"),
       "not enough memory|script exceeded", Clock::Real, 8},
      {"many small tables near the memory limit",
       update_body("T = T or {}\nlocal t = T\nfor i = 1, 15000 do t[#t + 1] = {} end"), "not enough memory",
       Clock::Real, 12, std::size_t{8} << 20},
  };
  for (const HostileBody& body : bodies) run_body(body);
}

// A module's own source holding a generated text, and an update that loads it and fails
// with load's message.
std::string loading(const std::string& text) {
  return "local src = [==[" + text + "]==]\n" +
         update_body("local f, err = load(src)\nif not f then error(err) end");
}

std::string generated_labels(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "goto l" + std::to_string(i) + " ::l" + std::to_string(i) + "::\n";
  return text;
}

std::string nested_blocks(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "do ";
  for (int i = 0; i < depth; ++i) text += "end ";
  return text;
}

// Work that nothing interrupts once it has started: Lua settling the weak-keyed tables of a
// state in one step of its collector, and compiling a text. What cannot be bounded is
// refused, with a message saying what.
TEST(HostileBodies, WorkNothingInterruptsIsRefusedBeforeItStarts) {
  // Each update adds 3,000 links to a chain whose every value is reachable only through the
  // key before it (the first key is held), and makes garbage so that the collector runs.
  const std::string chain = "FIRST = FIRST or {}\nlocal e = E\nlocal k = LAST or FIRST\n"
                            "for i = 1, 3000 do local n = {} e[k] = n k = n end\nLAST = k\n"
                            "for i = 1, 2000 do local g = { i } end";
  const HostileBody bodies[] = {
      {"a weak-keyed chain", update_body("E = E or setmetatable({}, { __mode = 'k' })\n" + chain),
       "weak-keyed tables", Clock::Real, 12},
      {"a metatable given weak keys once it is set",
       update_body("if not E then MT = {} E = setmetatable({}, MT) MT.__mode = 'k' end\n" + chain),
       "weak-keyed tables", Clock::Real, 12},
      // A live set large enough that the chain's garbage starts no collection, weak keys
      // given once a collection has passed, a chain of 60,000 links, and then the module's own
      // memory limit: Lua would settle the chain in the collection it makes before refusing.
      {"weak keys given after a collection, then the module's memory limit",
       update_body("N = (N or 0) + 1\nA = A or {}\n"
                   "if N <= 6 then for i = 1, 5 do A[#A + 1] = string.rep(string.char(64 + #A), 1 << 20) end return end\n"
                   "if N <= 16 then for i = 1, 10000 do A[#A + 1] = {} end return end\n"
                   "if N == 20 then MT = {} E = setmetatable({}, MT) MT.__mode = 'k' end\n"
                   "if N >= 20 and N < 40 then\n"
                   "  FIRST = FIRST or {}\n  local e, k = E, LAST or FIRST\n"
                   "  for i = 1, 3000 do local n = {} e[k] = n k = n end\n"
                   "  LAST = k\n  return\nend\n"
                   "if N >= 40 then local s = string.rep('b', 1 << 21) for i = 1, 20 do A[#A + 1] = s .. i end end"),
       "weak-keyed tables", Clock::Frozen, 42},
      {"load of 30,000 generated labels and gotos", loading(generated_labels(30000)), "30000 labels and 30000 gotos",
       Clock::Real},
      {"load of blocks nested 300 deep", loading(nested_blocks(300)), "nests blocks", Clock::Real},
  };
  for (const HostileBody& body : bodies) run_body(body);
}

// All module states share one memory budget: the module whose growth would pass it gets the
// memory error and is stopped, naming the shared limit, and the others keep running. The
// budget counts what the states take from the system, their free blocks too: a state keeps
// the blocks its collected garbage leaves for itself, so modules that make a large garbage
// in turn would otherwise hold many times the budget together.
TEST(HostileBodies, TheScriptsShareOneMemoryBudget) {
  const auto holding = [](const std::string& key) {
    return update_body("if not T then T = {} for i = 1, 6 do T[i] = string.rep('a', 1 << 20) .. i end end\n"
                       "world:state_add('" + key + "')");
  };
  // 9 MiB of garbage once, in three updates from update `first` on.
  const auto in_turn = [](const std::string& key, int first) {
    return update_body("local n = world:state_add('" + key + "')\n"
                       "if n >= " + std::to_string(first) + " and n < " + std::to_string(first + 3) + " then\n"
                       "  G = G or {}\n  local s = string.rep('g', 400)\n"
                       "  for i = 1, 6600 do G[#G + 1] = s .. i end\n"
                       "elseif n == " + std::to_string(first + 3) + " then\n  G = nil\nend");
  };
  // Up to `count` small tables, 5,000 an update.
  const auto objects = [](const std::string& key, int count) {
    return update_body("L = L or {}\nif #L < " + std::to_string(count) + " then for i = 1, 5000 do L[#L + 1] = {} end end\n"
                       "world:state_add('" + key + "')");
  };
  struct SharedCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> modules;  // beside the heartbeat; each counts its updates
    std::string stopped;
    // A tick without the time to close a state of many objects at once: the clock does not
    // move and the tick's time is shorter than the close takes.
    bool short_ticks = false;
  };
  const SharedCase cases[] = {
      {"two modules holding 6 MiB each and one growing a MiB an update",
       {{"keep1", holding("keep1")},
        {"keep2", holding("keep2")},
        {"grow", update_body("G = G or {}\nG[#G + 1] = string.rep('g', 1 << 20) .. #G")}},
       "grow"},
      {"three modules making 9 MiB of garbage one after the other",
       {{"first", in_turn("first", 1)}, {"second", in_turn("second", 11)}, {"third", in_turn("third", 21)}},
       "third"},
      // The one stopped gives its memory back at once, however long its state takes to close,
      // so the others, which fit without it, are not stopped one after another.
      {"three modules of 100,000 tables, one more than fits",
       {{"many1", objects("many1", 100000)}, {"many2", objects("many2", 100000)}, {"many3", objects("many3", 100000)}},
       "many1", true},
  };
  for (const SharedCase& c : cases) {
    SCOPED_TRACE(c.name);
    LuaScriptLimits limits = test_limits();
    limits.shared_memory_bytes = std::size_t{24} << 20;
    if (c.short_ticks) {
      limits.tick_time_limit = std::chrono::milliseconds(1);
      limits.collector_time = std::chrono::milliseconds(1);
      limits.clock = frozen_clock;
    }
    ScriptWorld w(limits);
    SceneBuilder scene;
    scene.asset(script_asset("beat", heartbeat));
    for (const auto& [name, source] : c.modules) scene.asset(script_asset(name, source));
    w.load(scene.build());
    std::vector<LuaStoppedBehaviour> told;
    for (int i = 0; i < 30; ++i) {
      w.tick();
      for (LuaStoppedBehaviour& stopped : w.scripts().take_stopped_behaviours()) told.push_back(std::move(stopped));
    }
    ASSERT_EQ(told.size(), 1u) << w.diagnostics();
    EXPECT_EQ(told[0].module, c.stopped);
    EXPECT_NE(told[0].reason.find("the scripts together hold the 24 MiB"), std::string::npos) << told[0].reason;
    EXPECT_EQ(w.number("beats"), 30.0);
    for (const auto& [name, source] : c.modules) {
      if (name == c.stopped) continue;
      EXPECT_EQ(w.number(name), 30.0) << name;
      EXPECT_FALSE(w.has_diagnostic(name, "")) << w.diagnostics();
    }
  }
}

// Twenty modules each keeping 15,000 tables (a MiB) and making a little garbage every update
// hold 70% of the 30 MiB they share alive: none is stopped for the shared memory, which their
// garbage, each module's own until its state closes, had filled. The clock does not move, so
// the ticks collect all that is due.
TEST(HostileBodies, ModulesWhoseLiveSetsFitAreNotStoppedForTheirGarbage) {
  LuaScriptLimits limits;
  limits.shared_memory_bytes = std::size_t{30} << 20;
  limits.clock = frozen_clock;
  ScriptWorld w(limits);
  SceneBuilder scene;
  scene.asset(script_asset("beat", heartbeat));
  const int modules = 20;
  for (int m = 0; m < modules; ++m) {
    const std::string key = "keep" + std::to_string(m);
    scene.asset(script_asset(key, update_body("L = L or {}\nfor i = 1, 300 do if #L >= 15000 then break end L[#L + 1] = {} end\n"
                                              "for i = 1, 200 do local t = {} end\nworld:state_add('" + key + "')")));
  }
  w.load(scene.build());
  std::vector<std::string> stopped;
  for (int i = 0; i < 120; ++i) {
    w.tick();
    for (const LuaStoppedBehaviour& b : w.scripts().take_stopped_behaviours()) stopped.push_back(b.module + ": " + b.reason);
  }
  EXPECT_TRUE(stopped.empty()) << stopped.size() << " stopped, the first " << stopped.front();
  for (int m = 0; m < modules; ++m) EXPECT_EQ(w.number("keep" + std::to_string(m)), 120.0) << m;
  EXPECT_EQ(w.number("beats"), 120.0);
}

// Twelve modules each growing to 20,000 tables, more than the 16 MiB they share holds: those
// stopped for it give back all their state took, small blocks too, so the others grow into
// it and run on. Their slabs kept counting against the share while the stopped modules
// stayed, and every module was stopped in turn. The clock does not move.
TEST(HostileBodies, ModulesStoppedForTheSharedMemoryGiveItAllBack) {
  LuaScriptLimits limits;
  limits.shared_memory_bytes = std::size_t{16} << 20;
  limits.clock = frozen_clock;
  ScriptWorld w(limits);
  SceneBuilder scene;
  scene.asset(script_asset("beat", heartbeat));
  const int modules = 12;
  const auto key = [](int m) { return "grow" + std::to_string(m); };
  for (int m = 0; m < modules; ++m) {
    scene.asset(script_asset(key(m), update_body("T = T or {}\nlocal n = #T\n"
                                                 "for i = n + 1, math.min(n + 500, 20000) do T[i] = { i } end\n"
                                                 "for i = 1, 300 do local g = { i } end\nworld:state_add('" + key(m) + "')")));
  }
  w.load(scene.build());
  std::vector<LuaStoppedBehaviour> stopped;
  for (int i = 0; i < 120; ++i) {
    w.tick();
    for (LuaStoppedBehaviour& b : w.scripts().take_stopped_behaviours()) stopped.push_back(std::move(b));
  }
  for (const LuaStoppedBehaviour& b : stopped) {
    EXPECT_NE(b.reason.find("the scripts together hold the 16 MiB"), std::string::npos) << b.module << ": " << b.reason;
  }
  int running = 0;
  for (int m = 0; m < modules; ++m) running += w.number(key(m)) == 120.0 ? 1 : 0;
  EXPECT_GT(running, 0) << stopped.size() << " of " << modules << " stopped";
  EXPECT_EQ(running + static_cast<int>(stopped.size()), modules);
  EXPECT_EQ(w.number("beats"), 120.0);
}

// Two modules of 60,000 tables each ask for more than the 24 MiB the scripts share in the same
// update, and a tick of 1 ms has no time to close either state (1.5 ms each, reckoned): the
// first is closed at once, past the tick's time, the second a tick later. Its memory counts
// until then: the module asking for a MiB after it in that tick is refused. Once it is
// closed all of it is the others' again, slabs too, and a module takes 19 MiB of it.
// The clock does not move.
TEST(HostileBodies, AStateClosedATickLaterHoldsItsMemoryUntilThen) {
  LuaScriptLimits limits = test_limits();
  limits.shared_memory_bytes = std::size_t{24} << 20;
  limits.tick_time_limit = std::chrono::milliseconds(1);
  limits.collector_time = std::chrono::milliseconds(1);
  limits.clock = frozen_clock;
  ScriptWorld w(limits);
  SceneBuilder scene;
  scene.asset(script_asset("beat", heartbeat));
  // On update `at`, a text of a MiB and up to `texts` more, after `tables` small tables
  // built 5,000 an update.
  const auto asking = [](const std::string& key, int tables, int at, int texts) {
    return update_body("N = (N or 0) + 1\nT = T or {}\n"
                       "for i = #T + 1, math.min(#T + 5000, " + std::to_string(tables) + ") do T[i] = { i } end\n"
                       "if N == " + std::to_string(at) + " then\n  H = { string.rep('x', 1 << 20) }\n"
                       "  for i = 1, " + std::to_string(texts) + " do H[i + 1] = H[1] .. i end\n"
                       "  world:state_add('" + key + " held')\nend\nworld:state_add('" + key + "')");
  };
  scene.asset(script_asset("a_many", asking("a_many", 60000, 20, 24)));
  scene.asset(script_asset("b_many", asking("b_many", 60000, 20, 24)));
  scene.asset(script_asset("c_asks", asking("c_asks", 0, 20, 0)));
  scene.asset(script_asset("d_later", asking("d_later", 0, 21, 18)));
  w.load(scene.build());
  std::vector<std::string> stopped;
  for (int i = 0; i < 30; ++i) {
    w.tick();
    for (const LuaStoppedBehaviour& b : w.scripts().take_stopped_behaviours()) {
      EXPECT_NE(b.reason.find("the scripts together hold the 24 MiB"), std::string::npos) << b.module << ": " << b.reason;
      stopped.push_back(b.module);
    }
  }
  EXPECT_EQ(stopped, (std::vector<std::string>{"a_many", "b_many", "c_asks"})) << w.diagnostics();
  EXPECT_EQ(w.number("c_asks held"), -1.0);
  EXPECT_EQ(w.number("d_later held"), 1.0) << w.diagnostics();
  EXPECT_EQ(w.number("d_later"), 30.0);
  EXPECT_EQ(w.number("beats"), 30.0);
}

// The values scripts keep in the world's state count against the shared memory as well.
TEST(HostileBodies, StateValuesCountAgainstTheSharedMemory) {
  LuaScriptLimits limits = test_limits();
  limits.shared_memory_bytes = std::size_t{8} << 20;
  ScriptWorld w(limits);
  w.load(SceneBuilder()
             .asset(script_asset("beat", heartbeat))
             .asset(script_asset("keeper", update_body("local v = string.rep('v', 1 << 16)\n"
                                                       "local base = world:state_get('kept') or 0\n"
                                                       "for i = 1, 20 do world:state_set('v' .. (base + i), v) end\n"
                                                       "world:state_set('kept', base + 20)")))
             .build());
  w.tick(10);
  EXPECT_TRUE(w.has_diagnostic("keeper", "script state is over the memory the scripts may share")) << w.diagnostics();
  EXPECT_LT(w.number("kept"), 128.0);
  EXPECT_EQ(w.number("beats"), 10.0) << w.diagnostics();
}

// The user is told of a stopped behaviour once, with its name, its module and the reason,
// however many updates it is stopped in; a behaviour that fails for its own reasons is not
// told as stopped.
TEST(HostileBodies, AStoppedBehaviourIsToldOnce) {
  ScriptWorld w;
  w.load(SceneBuilder()
             .entity("Spinner", std::nullopt, {transform_record(0, 0, 0), script_record("spinner")})
             .asset(script_asset("beat", heartbeat))
             .asset(script_asset("spinning", "return nalvo.behavior('spinner', function(world, entity, dt)\n"
                                             "  while true do end\nend)\n"))
             .asset(script_asset("broken", update_body("error('not a limit')")))
             .build());
  std::vector<LuaStoppedBehaviour> told;
  for (int i = 0; i < 5; ++i) {
    w.tick();
    for (LuaStoppedBehaviour& stopped : w.scripts().take_stopped_behaviours()) told.push_back(std::move(stopped));
  }
  EXPECT_EQ(w.number("beats"), 5.0);
  ASSERT_EQ(told.size(), 1u) << w.diagnostics();
  EXPECT_EQ(told[0].log_line(),
            "Script behaviour 'spinner' of module 'spinning' (scripts/spinning.lua) was stopped: "
            "script exceeded instruction budget");
  EXPECT_EQ(told[0].status_text(), "Behaviour 'spinner' stopped: script exceeded instruction budget");
  EXPECT_TRUE(w.has_diagnostic("broken", "not a limit")) << w.diagnostics();
}

// A behaviour stopped by a limit is not called again: a script that trips on every update
// would otherwise cost its whole budget on every update. A new version of its script (a
// live edit) starts it again.
TEST(HostileBodies, AStoppedBehaviourStaysStoppedUntilItsScriptChanges) {
  const auto looping_at_tenth = [](const std::string& version) {
    return update_body("-- " + version + "\nlocal n = (world:state_get('updates') or 0) + 1\n"
                       "world:state_set('updates', n)\nif n == 10 then while true do end end");
  };
  DirectScripts s;
  s.script("beat", heartbeat).script("hostile", looping_at_tenth("v1")).load();
  s.tick(1.0f / 60.0f, 60);
  EXPECT_EQ(s.number("beats"), 60.0);
  EXPECT_EQ(s.number("updates"), 10.0) << s.diagnostics();
  EXPECT_EQ(s.messages("hostile"), std::vector<std::string>{instructions});
  EXPECT_EQ(s.scripts.take_stopped_behaviours().size(), 1u);

  s.script("hostile", looping_at_tenth("v2"));
  s.scripts.apply_patch(s.registry, s.assets, LiveEditPatch{});
  s.tick(1.0f / 60.0f, 5);
  EXPECT_EQ(s.number("updates"), 15.0) << s.diagnostics();
  EXPECT_EQ(s.number("beats"), 65.0);
}

}  // namespace
}  // namespace nalvo::test
