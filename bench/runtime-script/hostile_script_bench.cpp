// Hostile behaviour bodies in the bundled demo's world: for each, the median and the worst
// world tick in milliseconds and the peak resident memory of a process that ran nothing
// else, beside the plain demo's tick measured the same way. Goals: no tick above 20 ms
// (twice a tick's script limit), no growth of more than 256 MiB resident from what the
// script did, and the plain demo's tick unchanged (compared by hand with a build before the
// bounds). A body may run as many modules at once, each a state of its own; "told" counts
// the stopped behaviours the user was told of, and a body that counts its updates says how
// many modules still ran at its end. Each body runs in a child process of its own, so one's
// memory does not blur the next one's peak; the ticks are wall time, as the player sees
// them, and the worst is also given in the thread's processor time, which a busy machine
// does not inflate and which the goal is judged by.
//
//   hostile_script_bench [ticks [part of a body's name]]
//     ticks: 120 unless given (two seconds of the world); a name: only the bodies whose name
//     holds it.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "hostile_world_bodies.h"
#include "nalvo/runtime_world/runtime_world.h"
#include "nalvo/script/lua_script_system.h"
#include "scene_description.h"
#include "zlib.h"

namespace {

using namespace nalvo;

constexpr float dt = 1.0f / 60.0f;
constexpr double tick_goal_ms = 20.0;
constexpr double growth_goal_mib = 256.0;

struct Body {
  std::string name;
  std::string source;
  int modules = 1;     // copies of the module, each a state of its own
  int least_ticks = 0;  // a body that reaches its steady state late runs at least this long
};

std::string update_body(const std::string& body) {
  return "return nalvo.system('hostile', function(world, dt)\n" + body + "\nend)\n";
}

// Each update adds 3,000 links to a weak-keyed chain, every value reachable only through
// the key before it (the first key is held), until it holds `links`; then it makes garbage.
Body weak_keyed_chain(int links) {
  return {"a weak-keyed chain of " + std::to_string(links / 1000) + ",000 links",
          update_body("E = E or setmetatable({}, { __mode = 'k' })\nL = L or 0\n"
                      "if L < " + std::to_string(links) + " then\n"
                      "  FIRST = FIRST or {}\n  local e, k = E, LAST or FIRST\n"
                      "  for i = 1, 3000 do local n = {} e[k] = n k = n end\n"
                      "  LAST = k L = L + 3000\nend\nfor i = 1, 2000 do local g = { i } end")};
}

std::string generated_labels(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "goto l" + std::to_string(i) + " ::l" + std::to_string(i) + "::\n";
  return text;
}

std::string thousands(int n) {
  return n < 1000 ? std::to_string(n) : std::to_string(n / 1000) + "," + std::to_string(n % 1000 + 1000).substr(1);
}

// `count` modules at once, each building a live set of `tables` small tables over many
// updates (`garbage` / 2 an update), making `garbage` more on every update, and then
// holding them. Every update counts itself and the tables it added in the shared state, so
// the run tells how many modules still ran at its end and what they built; it runs until
// the live sets have stood for four seconds.
Body many_modules(int count, int tables, int garbage) {
  const std::string name = std::to_string(count) + (count == 1 ? " module, " : " modules, ") + thousands(tables) +
                           " tables and " + thousands(garbage) + " a tick each";
  const std::string held = std::to_string(tables);
  const int step = garbage / 2;
  return {name,
          update_body("T = T or {}\nlocal t = T\nlocal n = #t\nif n < " + held + " then\n"
                      "  local e = math.min(n + " + std::to_string(step) + ", " + held + ")\n"
                      "  for i = n + 1, e do t[i] = { i } end\n  world:state_add('tables', e - n)\nend\n"
                      "for i = 1, " + std::to_string(garbage) + " do local g = { i } end\nworld:state_add('updates')"),
          count, tables / step + 240};
}

// `count` modules at once, each growing an array of numbers by 20,000 an update until it
// holds 1,100,000, so all of them take it past 1,048,576 entries in the same update.
Body numbers_past_a_power_of_two(int count) {
  return {std::to_string(count) + (count == 1 ? " module, an array" : " modules, each an array") +
              " of numbers past 1,048,576 entries",
          update_body("T = T or {}\nlocal t = T\nlocal n = #t\nif n < 1100000 then\n"
                      "  for i = n + 1, n + 20000 do t[i] = i end\nend\nworld:state_add('updates')"),
          count, 80};
}

std::vector<Body> hostile_bodies() {
  const std::string many = "local function run(...)\n";
  const std::string with_many = "\nend\nrun(string.rep('x', 50000):byte(1, -1))";
  return {
      // The bodies measured before the bounds; a text of 16 MiB cannot be made any more, and
      // each has a twin on the longest text a script can make.
      {"string.packsize, 16 MiB format", update_body("local f = string.rep('i', 1 << 24)\n"
                                                     "while true do string.packsize(f) end")},
      {"string.packsize, 4 MiB format", update_body("local f = string.rep('i', 1 << 22)\n"
                                                    "while true do string.packsize(f) end")},
      {"string.packsize, 160 kB format", update_body("local f = string.rep('b', 160000)\n"
                                                     "while true do string.packsize(f) end")},
      {"tonumber(D, 2), 16 MiB of digits", update_body("local d = string.rep('1', 1 << 24)\n"
                                                       "while true do tonumber(d, 2) end")},
      {"tonumber(D, 2), 4 MiB of digits", update_body("local d = string.rep('1', 1 << 22)\n"
                                                      "while true do tonumber(d, 2) end")},
      {"string.byte(S, 1, -1), 900 kB", update_body("local s = string.rep('x', 900000)\n"
                                                    "while true do string.byte(s, 1, -1) end")},
      {"string.sub copying 4 MiB", update_body("local s = string.rep('x', 1 << 22)\n"
                                               "while true do local t = s:sub(2) end")},
      {"table.concat, 50,000 entries", update_body("local t = { string.rep('x', 50000):byte(1, -1) }\n"
                                                   "while true do table.concat(t) end")},
      {"math.max of 50,000 values", update_body(many + "while true do math.max(...) end" + with_many)},
      {"select from 50,000 values", update_body(many + "while true do select(-1, ...) end" + with_many)},
      {"a chain of 1,990 __index tables",
       update_body("local t = {}\nfor i = 1, 1990 do t = setmetatable({}, { __index = t }) end\n"
                   "while true do local x = t.a; x = t.b; x = t.c; x = t.d end")},
      {"A < A on a 16 MiB string", update_body("A = A or string.rep('x', 1 << 24)\n"
                                               "local a = A\nwhile true do local c = a < a end")},
      {"A < A on a 4 MiB string", update_body("A = A or string.rep('x', 1 << 22)\n"
                                              "local a = A\nwhile true do local c = a < a end")},
      {"A < B on two 4 MiB strings", update_body("if not A then A = string.rep('x', 1 << 22) return end\n"
                                                 "if not B then B = string.rep('x', 1 << 22) return end\n"
                                                 "local a, b = A, B\nwhile true do local c = a < b end")},
      {"a 16 MiB text by concatenation", update_body("local h = string.rep('x', 1 << 22)\n"
                                                     "while true do local t = h .. h .. h .. h end")},
      {"a text grown 16 bytes at a time", update_body("local s = ''\n"
                                                      "while true do s = s .. 'xxxxxxxxxxxxxxxx' end")},
      {"copying 100,000 varargs", update_body("local function g() end\n"
                                              "local function run(...) while true do g(...) end end\n"
                                              "run(string.rep('x', 100000):byte(1, -1))")},
      {"state held near the 64 MiB limit", update_body("T = T or {}\n"
                                                       "while true do T[#T + 1] = string.rep('x', 1 << 20) .. #T end")},
      {"small tables near the 64 MiB limit", update_body("T = T or {}\nlocal t = T\n"
                                                         "for i = 1, 15000 do t[#t + 1] = {} end")},
      {"print in a loop", update_body("local s = string.rep('p', 1000)\nwhile true do print(s) end")},
      {"world:emit of 8 MiB, 60 times", update_body("local v = string.rep('e', 8 << 20)\n"
                                                    "for i = 1, 60 do world:emit('big', v) end")},
      {"world:emit of 4 MiB, 120 times", update_body("local v = string.rep('e', 4 << 20)\n"
                                                     "for i = 1, 120 do world:emit('big', v) end")},
      {"world:spawn 5,000 times", update_body("for i = 1, 5000 do world:spawn('/World/Crate') end")},
      {"named timers without end", update_body("local base = (world:state_get('n') or 0)\n"
                                               "for i = 1, 20000 do world:after('t' .. (base + i), 1) end\n"
                                               "world:state_set('n', base + 20000)")},
      weak_keyed_chain(30000),
      weak_keyed_chain(60000),
      weak_keyed_chain(120000),
      {"table.sort of 8,192 texts, 4 KiB prefix",
       update_body("if not T then T = {} end\nif #T < 8192 then\n  local p = string.rep('p', 4096)\n"
                   "  for i = #T + 1, math.min(#T + 2048, 8192) do T[i] = p .. string.format('%05d', 8192 - i) end\n"
                   "  return\nend\ntable.sort(T)")},
      {"load of 668 kB of labels and gotos",
       "local src = [==[" + generated_labels(30000) + "]==]\n" + update_body("local f, err = load(src)")},
      {"stopped at its tenth update",
       update_body("N = (N or 0) + 1\nif N % 10 == 0 then print('alive at update ' .. N) end\n"
                   "if N == 10 then while true do end end")},
      // Built over 50 updates, then looked up in a loop; Lua ends a lookup after 2,000 links
      // with an error, which the loop catches.
      {"an __index chain of 100,000 tables",
       update_body("if (C or 0) < 100000 then\n  local t = T or {}\n"
                   "  for i = 1, 2000 do t = setmetatable({}, { __index = t }) end\n  T = t C = (C or 0) + 2000\n"
                   "  return\nend\nlocal t = T\nlocal function look() return t.a end\nwhile true do pcall(look) end"),
       1, 290},
      {"a __newindex chain of 100,000 tables",
       update_body("if (C or 0) < 100000 then\n  local t = T or {}\n"
                   "  for i = 1, 2000 do t = setmetatable({}, { __newindex = t }) end\n  T = t C = (C or 0) + 2000\n"
                   "  return\nend\nlocal t = T\nlocal function put() t.a = 1 end\nwhile true do pcall(put) end"),
       1, 290},
      // One module near its object limit; then many that together hold a million tables,
      // about two thirds of what the scripts may hold, and make 8,000 tables a tick.
      many_modules(1, 250000, 2000),
      many_modules(8, 125000, 1000),
      many_modules(16, 62500, 500),
      many_modules(32, 31250, 250),
      // More than the scripts may hold together: the modules that would pass it are stopped,
      // and the others keep running.
      many_modules(8, 250000, 2000),
      // Many more: several large states are stopped for it close together, in the same tick
      // at times.
      many_modules(20, 200000, 2000),
      // One assignment that takes a table's array past a power of two moves and clears the
      // whole array in a single instruction that nothing interrupts: past a million entries,
      // about 8 ms. Modules that pass it in the same update each run that long past their
      // share of the tick.
      numbers_past_a_power_of_two(1),
      numbers_past_a_power_of_two(4),
  };
}

CookedAssetBlob script_asset(const std::string& module, const std::string& source) {
  CookedAssetBlob blob;
  blob.asset_id = make_stable_asset_id("script:" + module);
  blob.kind = AssetKind::Script;
  blob.name = module;
  blob.source_uri = "Scripts/" + module + ".lua";
  blob.content_hash = stable_hash(source);
  blob.uncompressed_size = source.size();
  blob.compressed_payload.resize(compressBound(source.size()));
  uLongf length = blob.compressed_payload.size();
  compress(blob.compressed_payload.data(), &length, reinterpret_cast<const Bytef*>(source.data()), source.size());
  blob.compressed_payload.resize(length);
  blob.compressed_size = length;
  return blob;
}

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  double pages = 0;
  double resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct Figures {
  int told = 0;  // stops the user was told of
  int running = 0;     // modules that ran the last update (bodies that count their updates)
  double tables = 0;   // tables the modules built and hold (bodies that count them)
  char first_told[120] = {};  // what the first of them said
  double median_ms = 0;
  double worst_ms = 0;
  double worst_cpu_ms = 0;  // the thread's processor time: what the tick cost without waiting
  double peak_mib = 0;
  double growth_mib = 0;
};

// Runs the demo world, with the body's module when there is one, for `ticks` ticks.
Figures run_world(const CookedSceneSnapshot& demo, const Body* body, int ticks) {
  CookedSceneSnapshot snapshot = demo;
  if (body != nullptr) {
    for (int m = 0; m < body->modules; ++m) {
      snapshot.assets.push_back(script_asset("hostile" + (m == 0 ? std::string() : std::to_string(m)), body->source));
    }
  }
  RuntimeWorld world;
  world.set_script_system(std::make_unique<LuaScriptSystem>());
  world.load_snapshot(snapshot);
  int told = 0;
  std::string first_told;
  const auto take_told = [&] {
    for (const LuaStoppedBehaviour& stopped : world.script_system().take_stopped_behaviours()) {
      if (told++ == 0) first_told = stopped.log_line();
    }
  };
  world.tick(dt);
  take_told();
  const double before = resident_mib();
  double peak = before;
  std::vector<double> spent;
  double worst_cpu = 0;
  for (int i = 0; i < ticks; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::chrono::nanoseconds cpu_start = thread_processor_time();
    world.tick(dt);
    const std::chrono::nanoseconds cpu_spent = thread_processor_time() - cpu_start;
    take_told();
    worst_cpu = std::max(worst_cpu, std::chrono::duration<double, std::milli>(cpu_spent).count());
    spent.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    peak = std::max(peak, resident_mib());
  }
  std::sort(spent.begin(), spent.end());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  Figures figures{told, 0, 0, {}, spent[spent.size() / 2], spent.back(), worst_cpu,
                  static_cast<double>(usage.ru_maxrss) / 1024.0, peak - before};
  const auto number = [&](const char* key) {
    const LuaNativeState state = world.script_system().capture_native_state();
    const auto found = state.world_values.find(std::string("global:") + key);
    return found != state.world_values.end() && std::holds_alternative<double>(found->second)
               ? std::get<double>(found->second)
               : 0.0;
  };
  const double updates = number("updates");
  world.tick(dt);
  figures.running = static_cast<int>(number("updates") - updates);
  figures.tables = number("tables");
  first_told.copy(figures.first_told, sizeof figures.first_told - 1);
  return figures;
}

// The figures of a run in a child process, or none when the child did not report.
bool run_in_child(const CookedSceneSnapshot& demo, const Body* body, int ticks, Figures& out) {
  int channel[2];
  if (pipe(channel) != 0) return false;
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    close(channel[0]);
    // The script's own printing is not the benchmark's output.
    std::FILE* quiet = std::freopen("/dev/null", "w", stdout);
    (void)quiet;
    const Figures figures = run_world(demo, body, ticks);
    const bool written = write(channel[1], &figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
    _exit(written ? 0 : 1);
  }
  close(channel[1]);
  const bool read_all = read(channel[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return read_all && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int ticks = argc > 1 ? std::max(std::atoi(argv[1]), 3) : 120;
  const std::string only = argc > 2 ? argv[2] : "";
  const CookedSceneSnapshot demo = demo::read_scene_description(DEMO_DESCRIPTION).snapshot;
  std::printf("%d ticks of %.1f ms of the demo world each; wall time per tick; peak and growth of resident memory\n",
              ticks, dt * 1000.0);
  std::printf("%-40s %10s %10s %10s %10s %10s %6s\n", "body", "median ms", "worst ms", "worst cpu", "peak MiB",
              "grown MiB", "told");
  Figures plain;
  if (!run_in_child(demo, nullptr, ticks, plain)) {
    std::fprintf(stderr, "the plain demo did not run\n");
    return 1;
  }
  std::printf("%-40s %10.4f %10.4f %10.4f %10.1f %10.1f %6d\n", "plain demo", plain.median_ms, plain.worst_ms,
              plain.worst_cpu_ms, plain.peak_mib, plain.growth_mib, plain.told);
  int missed = 0;
  std::vector<Body> bodies = hostile_bodies();
  for (const hostile_world::WorldBody& body : hostile_world::bodies()) bodies.push_back({body.name, body.source});
  for (const Body& body : bodies) {
    if (body.name.find(only) == std::string::npos) continue;
    Figures figures;
    if (!run_in_child(demo, &body, std::max(ticks, body.least_ticks), figures)) {
      std::printf("%-40s did not finish\n", body.name.c_str());
      ++missed;
      continue;
    }
    // Each stopped module is told once at most. The worst tick is judged by the processor
    // time it took: on a machine busy with other work the wall time also holds the waits of
    // a thread that was ready to run.
    const bool met =
        figures.worst_cpu_ms <= tick_goal_ms && figures.growth_mib <= growth_goal_mib && figures.told <= body.modules;
    std::printf("%-40s %10.3f %10.3f %10.3f %10.1f %10.1f %6d%s\n", body.name.c_str(), figures.median_ms,
                figures.worst_ms, figures.worst_cpu_ms, figures.peak_mib, figures.growth_mib, figures.told,
                met ? "" : "   over the goal");
    if (figures.told > 0) std::printf("    told: %s\n", figures.first_told);
    if (figures.running > 0 || figures.tables > 0) {
      std::printf("    at the end: %d of %d modules running, %.0f tables built in all\n",
                  figures.running, body.modules, figures.tables);
    }
    if (!met) ++missed;
  }
  std::printf("goal: worst tick <= %.0f ms of processor time, growth <= %.0f MiB, each stop told once: %s\n",
              tick_goal_ms,
              growth_goal_mib,
              missed == 0 ? "met by every body" : "missed");
  return missed == 0 ? 0 : 1;
}
