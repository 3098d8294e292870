#pragma once

// The script system's private state: its modules (one Lua state each), the shared queues
// and native state every module's world API works on, and the steps of loading, calling
// and ticking.

#include <lua.hpp>

#include <map>
#include <memory>
#include <string>
#include <unordered_set>

#include "module_state.h"
#include "nalvo/script/lua_script_system.h"
#include "script_context.h"

namespace nalvo {

struct LuaModule {
  std::string name;
  StableAssetId asset_id;
  std::uint64_t content_hash = 0;
  LuaScriptContext context;
  LuaSystemSchedule schedule;
  LuaMemoryBudget memory;
  LuaStatePtr state;  // declared after what it points at, so it closes first
  int table_ref = LUA_NOREF;
  // The name the module's table gives itself (nalvo.behavior and nalvo.system set it), and
  // the script's source, for what the user is told; whether a stop was told already.
  std::string behaviour;
  std::string source_uri;
  bool stop_told = false;
  // Stopped by a limit: the module is not called again, and its state is closed soon after,
  // until its script is loaded anew (a new scene, a reset or a live edit of its source).
  bool stopped = false;
  int close_wait = 0;  // ticks a stopped module's state has waited to be closed
  // Stopped for the memory the scripts share: the others need its state's memory back, so
  // it is closed before the states that only wait for a tick with the time.
  bool memory_wanted = false;
  int tick_overruns = 0;  // its last updates in a row, cut short at the end of their share of the tick
};

// A module whose update ran past its share of the tick is stopped once it has done so in
// this many updates in a row: one long update (a table doubling, a large level built at
// once) fails alone, a module that never fits its share stops.
inline constexpr int tick_overruns_to_stop = 3;

struct LuaCallResult {
  bool ok = true;
  bool stopped = false;  // ended by the time, instruction or memory limit
  bool tick_overrun = false;  // ended at the end of its share of the tick, before its own time limit
  std::string error;     // the error value as text when the call failed
};

struct LuaScriptSystem::Impl {
  explicit Impl(LuaScriptLimits limits) : limits(limits) {
    shared.state_limit = limits.memory_bytes;
    shared.pool = &pool;
    pool.limit = limits.shared_memory_bytes;
  }
  ~Impl() { modules.clear(); }  // states close while the shared members still exist

  LuaScriptLimits limits;
  LuaScriptShared shared;
  LuaMemoryPool pool;  // declared before the modules, whose blocks it counts
  std::string collect_next;  // the module the collector turns to first in the next tick
  // Heap records, so a context keeps its address for the module's life; a std::map walks
  // the names in byte order, the order modules run in.
  std::map<std::string, std::unique_ptr<LuaModule>> modules;
  std::unordered_set<std::uint64_t> failed_content_hashes;
  std::vector<LuaStoppedBehaviour> stopped_behaviours;  // not yet taken
  // Whether this tick may still close one state past its time. Closing frees every object
  // at once, which nothing interrupts: a state closed without the time for it makes the
  // tick longer by its close, one at most, so several large states stopped together are
  // closed one a tick.
  bool late_close_left = true;

  void clear();
  void refresh(RuntimeRegistry& registry, const AssetMap& assets);
  void remove_missing_modules(const AssetMap& assets);
  void reload_module(RuntimeRegistry& registry, const AssetMap& assets, const std::string& name, StableAssetId asset_id,
                     const CookedAssetBlob& asset);
  void tick(RuntimeRegistry& registry, float dt, const RuntimeInputFrame& input, const ScriptPhysicsQueries& queries);
  void append_diagnostic(LuaScriptDiagnostic diagnostic);
  // Collector steps for the modules with garbage, in turn, until `deadline`.
  void collect(std::chrono::nanoseconds deadline);
  void tell_stopped(LuaModule& module, const std::string& why);
  // Tells the stop; the module's state is closed after the updates (close_stopped), and its
  // memory goes back to the others.
  void stop_module(LuaModule& module, const std::string& why);
  // Closes the states of stopped modules that can be closed before `deadline`, and those
  // that have waited too long or whose memory the others need, one a tick past the time.
  void close_stopped(std::chrono::nanoseconds deadline);
  // Closes a stopped module's state when its close, begun at `now` (which it moves on by
  // what the close is reckoned to take), fits before `deadline`, or when `urgent` and the
  // tick may still close one past its time; true when it was closed. Its memory counts
  // against the shared memory until then.
  bool close_state(LuaModule& module, std::chrono::nanoseconds& now, std::chrono::nanoseconds deadline, bool urgent);
};

// Calls the module table's function `name` with a new world object (and dt for "update")
// under the instruction budget. A missing function is a success unless `required`.
LuaCallResult call_module_function(LuaModule& module, const char* name, float dt, bool required);

// A script asset's source text, inflated. A source that says it is longer than a script may
// be (1 MiB, as the packager takes) is refused by that size before any memory is taken for
// it: a few kilobytes of a stored stream can stand for gigabytes of text.
std::vector<std::uint8_t> script_source(const CookedAssetBlob& asset);

// Applies the queued spawns, structural commands, motions and destructions of an update.
void apply_queued_commands(LuaScriptShared& shared, RuntimeRegistry& registry);

// Whether the schedule lets the module run in this update; advances its next update time.
bool module_due(LuaModule& module, const RuntimeRegistry& registry, double clock);

}  // namespace nalvo
