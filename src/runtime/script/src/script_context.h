#pragma once

// What every native function of the world API reaches through a module's Lua state: the
// module's context (its declarations, random state, input copy and budget counters) and,
// through it, the script system's shared queues and native state. The Lua state's extra
// space holds a pointer to the context; the context keeps one address for the module's
// whole life, so world objects and iterators a script keeps stay valid.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "nalvo/runtime_world/script_system.h"
#include "nalvo/script/lua_script_system.h"
#include "nalvo/state/runtime_capsule.h"
#include "nalvo/ui/runtime_input_frame.h"
#include "nalvo/world/runtime_registry.h"
#include "script_components.h"
#include "script_records.h"

struct lua_State;

namespace nalvo {

class LuaMemoryBudget;
struct LuaMemoryPool;

// The metatables a script has set, read in passes for weak keys (module_collector.h): a
// main list, the list of those set since the last pass began, and the list of those set
// before it, which the pass under way joins to the main one. All three hold their entries
// weakly, and a set (weak both ways) keeps each metatable on one list only.
struct LuaMetatableWatch {
  int set_ref = -2;  // LUA_NOREF until the state is prepared
  int main_ref = -2;
  int fresh_ref = -2;
  int joining_ref = -2;
  std::size_t main = 0;  // entries of each list
  std::size_t fresh = 0;
  std::size_t joining = 0;
  bool scanning = false;  // a pass is under way: in the main list, then the joining one
  bool in_main = true;
  bool clean = false;  // a pass ended, finding no weak keys, since the last cycle started
  std::size_t cursor = 1;
  std::size_t write = 1;
};

// Where the collector of a module state stands: the host runs it in steps (Lua's own
// automatic collection is off), so that no single allocation pays for a whole cycle.
struct LuaCollectorState {
  LuaMetatableWatch metatables;
  bool cycle_running = false;
  bool collecting = false;  // a step runs: the state's memory errors are not raised meanwhile
  std::size_t live = 0;     // bytes the state held when its last cycle ended
  std::size_t live_objects = 0;  // and objects
};

// The script system's own members that every module's world API works on.
struct LuaScriptShared {
  const AssetMap* assets = nullptr;
  std::vector<LuaScriptDiagnostic> diagnostics;
  std::unordered_set<std::string> warning_keys;
  std::vector<LuaSoundRequest> sound_requests;
  std::vector<LuaAssetRequest> asset_requests;
  std::vector<LuaSceneRequest> scene_requests;
  std::vector<LuaSpawnCommand> spawn_commands;
  std::vector<LuaDestroyCommand> destroy_commands;
  std::vector<LuaStructuralCommand> structural_commands;
  // The parent each queued reparent or spawn gives its entity (0: a root), so that a reparent
  // sees the hierarchy the update's earlier calls will leave; emptied with the structural queue.
  std::unordered_map<StableEntityId, StableEntityId> queued_parents;
  std::vector<LuaMotionCommand> motion_commands;
  // Per entity, the positions in motion_commands of its queued transform edits (kinds 0 to
  // 3), so reading a transform replays only its own edits instead of the whole queue.
  // An entry with an empty list stands for no edit; edited_entities counts the non-empty.
  std::unordered_map<StableEntityId, std::vector<std::uint32_t>> transform_edits;
  std::size_t edited_entities = 0;
  std::vector<LuaEvent> incoming_events;  // visible in this update
  std::vector<LuaEvent> outgoing_events;  // delivered in the next update
  std::unordered_set<StableEntityId> reserved_spawn_ids;
  std::unordered_set<std::string> reserved_spawn_paths;
  LuaValueMap shared_state;  // keys "global:" + the script's key
  std::unordered_map<StableEntityId, LuaValueMap> entity_state;
  // What the two state maps hold, counted as state_entry_bytes, and what they may hold: the
  // memory limit of a module state, since scripts fill them as they fill their own memory.
  // The bytes count against the modules' shared memory too (set_state_bytes).
  std::size_t state_bytes = 0;
  std::size_t state_limit = 64u * 1024u * 1024u;
  LuaMemoryPool* pool = nullptr;
  std::unordered_map<std::string, LuaNativeTimerState> timers;  // module + ":timer:" + key
  std::unordered_map<StableEntityId, std::vector<StableEntityId>> overlap_cache;
  LuaEntityMutations mutations;
  std::unordered_map<StableEntityId, std::array<float, 2>> input_offsets;
  double script_clock = 0.0;
  std::uint64_t spawn_counter = 0;
  bool immediate_physics_step = false;
  bool ui_changed = false;
};

// The userdata kinds scripts hold, in the order their metatables are registered.
enum class ScriptObject : std::uint8_t { Entity, RuntimeTransform, AudioSource, World, ViewIterator, EntityIterator, EventIterator };
inline constexpr std::size_t script_object_kinds = 7;

struct LuaScriptContext {
  RuntimeRegistry* registry = nullptr;  // null: lookups find nothing
  // The module's state while it is open, and the budget its memory counts against.
  lua_State* state = nullptr;
  LuaMemoryBudget* memory = nullptr;
  LuaCollectorState collector;
  // Set when the module must stop for a reason of its own: the message its call fails with.
  std::string stop_reason;
  bool memory_stop_pending = false;  // a growth past a memory limit was let through
  LuaScriptShared* shared = nullptr;
  ScriptPhysicsQueries physics;  // set by every tick; empty while loading
  ComponentMask declared_reads = 0;
  ComponentMask declared_writes = 0;
  std::string module_name;
  std::uint32_t random_state = 1;
  RuntimeInputFrame input;
  // The budget of the running call: instructions and native work counted, the time it must
  // end by, and whether it tripped and on which of the two.
  std::int64_t instruction_counter = 0;
  bool budget_exceeded = false;
  bool out_of_time = false;
  bool call_running = false;  // allocations are refused once the budget trips, only inside a call
  std::size_t allocated_since_clock = 0;
  std::int64_t charged_since_clock = 0;
  std::chrono::nanoseconds deadline{};
  // What the running call has put outside its state, held against what one update may:
  // printed bytes, and the bytes and spawns of the events and changes it queued.
  std::size_t printed_bytes = 0;
  std::size_t queued_bytes = 0;
  std::size_t queued_spawns = 0;
  std::size_t queued_spawned_bodies = 0;
  // The module's spawns by their root: the entities each copied and how many of those carry
  // a rigid body, counted against what one script may keep alive. Roots the world no longer
  // holds are dropped when a limit is reached.
  struct SpawnedCopies {
    std::uint32_t entities = 0;
    std::uint32_t bodies = 0;
  };
  std::unordered_map<StableEntityId, SpawnedCopies> spawned;
  std::size_t spawned_entities = 0;
  std::size_t spawned_bodies = 0;
  // Named timers of the module; recounted from the timer map when it reaches its limit.
  std::size_t timers = 0;
  std::chrono::nanoseconds time_limit = std::chrono::milliseconds(10);
  // Set by the tick for an update: the tick's deadline, the time kept back for the modules
  // still to come and the least a call gets. Outside a tick the deadline is unbounded.
  std::chrono::nanoseconds tick_deadline = std::chrono::nanoseconds::max();
  std::chrono::nanoseconds tick_reserve{};
  std::chrono::nanoseconds tick_share{};
  // The running call must end before its own time limit, at the end of what the tick left it.
  bool deadline_from_tick = false;
  LuaScriptLimits::Clock clock = &thread_processor_time;
  // Changes at the start and end of every module call; a component handle made in another
  // call is no longer valid.
  std::uint64_t call_epoch = 1;
  // Working text of a native function, kept here rather than on the C stack so that a Lua
  // error raised while it is in use cannot skip its destructor.
  std::string scratch;
  std::string error_text;
  // The state's metatable of each object kind, by address and by registry reference, so
  // that checking or tagging an object on every call compares addresses instead of looking
  // the metatable up by name.
  std::array<const void*, script_object_kinds> object_metatables{};
  std::array<int, script_object_kinds> object_metatable_refs{};
  // The state's one world object (every call is handed the same), by registry reference
  // and by payload address: a world method whose first argument is that very object skips
  // the metatable check. The registry keeps it alive, so no other object can take its
  // address.
  int world_object_ref = -2;  // LUA_NOREF: not made yet
  const void* world_object = nullptr;

  bool reads(ScriptComponent c) const noexcept { return ((declared_reads | declared_writes) & component_bit(c)) != 0; }
  bool writes(ScriptComponent c) const noexcept { return (declared_writes & component_bit(c)) != 0; }
};

// What one entry of a state map costs: its key, a string value and the map's bookkeeping.
std::size_t state_entry_bytes(const std::string& key, const LuaValue& value) noexcept;
// Both state maps and the named timers, counted from scratch (after a restore).
std::size_t count_state_bytes(const LuaScriptShared& shared) noexcept;
// Sets what the state maps hold, and the shared memory's count with it.
void set_state_bytes(LuaScriptShared& shared, std::size_t bytes) noexcept;

// The context stored in the state's extra space (never null for a module state).
LuaScriptContext& context_of(lua_State* L) noexcept;
void set_context(lua_State* L, LuaScriptContext* context) noexcept;

// A warning of severity 1 for the context's module, once per distinct module and message,
// and at most 256 distinct ones until the system is cleared.
void report_runtime_warning(LuaScriptContext& context, const std::string& message);
// Appends; a diagnostic already in the list (same severity, module and message) counts one
// more repeat instead, so an update that fails on every tick is listed once. The oldest
// entry makes room once the list holds 1024. Messages are shortened by diagnostic_text.
void push_diagnostic(std::vector<LuaScriptDiagnostic>& diagnostics, LuaScriptDiagnostic diagnostic);
void append_error(std::vector<LuaScriptDiagnostic>& diagnostics, const std::string& module, const std::string& message);
// The text as a diagnostic keeps it: whole up to 1,064 bytes, else cut at 1,000 (not inside a
// UTF-8 sequence) with a note of its full size. A script can raise errors of many MiB.
std::string diagnostic_text(std::string_view text);
// One line per report: "module: message", or the message alone without a module.
std::string diagnostics_to_string(const std::vector<LuaScriptDiagnostic>& diagnostics);

}  // namespace nalvo
