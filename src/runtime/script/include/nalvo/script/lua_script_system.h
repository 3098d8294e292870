#pragma once

// The scene's behaviour scripts in Lua 5.4. Every script asset is one module living in its
// own sandboxed Lua state: only the base, table, string and math libraries, text chunks
// only, a memory limit and an instruction budget per call that a script cannot catch. The
// modules see the world through the `nalvo` global and a world object; lookups read the
// registry at once, structural changes and motions are queued and applied after every
// module of an update has run. Script failures never leave the system as exceptions: they
// become diagnostics. Not thread-safe: the world calls it under the runtime state lock.

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "nalvo/runtime_world/script_system.h"
#include "nalvo/world/cooked_scene.h"

namespace nalvo {

// Processor time the calling thread has used.
std::chrono::nanoseconds thread_processor_time() noexcept;

struct LuaScriptLimits {
  // Bytes one module state may hold; an allocation beyond it fails as a Lua memory error.
  std::size_t memory_bytes = 64u * 1024u * 1024u;
  // Bytes all module states may hold together, whatever their number. The module whose
  // allocation would pass it gets the memory error and is stopped (its memory goes back);
  // the others keep running.
  std::size_t shared_memory_bytes = 224u * 1024u * 1024u;
  // Time one module call may run. Instructions alone do not bound it: allocating and
  // copying, and the work of library functions written in C, run between the instruction
  // counts. The clock is read at the instruction hook, after every MiB a call allocates and
  // after every 1,024 units of library work charged to the call. It is the calling
  // thread's processor time, so a thread the system holds back is not charged for waiting.
  std::chrono::nanoseconds call_time_limit = std::chrono::milliseconds(10);
  // Time the updates of all modules may run together in one tick, so a scene of many
  // modules holds a tick no longer than one module may. Each module keeps an equal share
  // of it for itself; an update may also use what the modules before it left unused, less
  // the shares of those still to come. An update cut short by it fails with the time
  // limit's message and the modules after it still run; the module is stopped only once
  // three of its updates in a row were cut short.
  std::chrono::nanoseconds tick_time_limit = std::chrono::milliseconds(10);
  // The modules' garbage is collected in steps after the updates, in what the updates left
  // of the tick's time, and for at least this long when there is garbage to collect.
  std::chrono::nanoseconds collector_time = std::chrono::milliseconds(1);
  using Clock = std::chrono::nanoseconds (*)() noexcept;
  Clock clock = &thread_processor_time;
};

struct LuaScriptValidationResult {
  bool accepted = true;
  std::vector<LuaScriptDiagnostic> diagnostics;
  std::vector<std::string> errors;  // at most one entry: every diagnostic, one per line
};

class LuaScriptSystem final : public ScriptSystem {
 public:
  LuaScriptSystem();
  explicit LuaScriptSystem(LuaScriptLimits limits);
  ~LuaScriptSystem() override;
  LuaScriptSystem(LuaScriptSystem&&) noexcept;
  LuaScriptSystem& operator=(LuaScriptSystem&&) noexcept;
  LuaScriptSystem(const LuaScriptSystem&) = delete;
  LuaScriptSystem& operator=(const LuaScriptSystem&) = delete;

  void load_snapshot(RuntimeRegistry& registry, const AssetMap& assets) override;
  void apply_patch(RuntimeRegistry& registry, const AssetMap& assets, const LiveEditPatch& patch) override;
  void reset(RuntimeRegistry& registry, const AssetMap& assets) override;
  void tick(RuntimeRegistry& registry, float delta_seconds, const RuntimeInputFrame& input,
            const ScriptPhysicsQueries& queries) override;

  bool has_modules() const override;
  const std::vector<LuaScriptDiagnostic>& diagnostics() const override;

  std::vector<LuaSoundRequest> take_sound_requests() override;
  std::vector<LuaAssetRequest> take_asset_requests() override;
  std::vector<LuaSceneRequest> take_scene_requests() override;
  std::vector<LuaStoppedBehaviour> take_stopped_behaviours() override;
  LuaEntityMutations take_entity_mutations() override;
  bool consume_immediate_physics_step_request() override;
  bool consume_ui_changed() override;
  // Names that are empty or longer than 128 bytes are dropped.
  void queue_event(std::string name, StableEntityId target, LuaValue value) override;

  LuaNativeState capture_native_state() const override;
  void restore_native_state(const LuaNativeState& state) override;

  // The Markdown scripting reference for authors and tools.
  static std::string scripting_reference();
  // Checks every script of the snapshot against the contract text rules; when they all
  // pass, loads them into a scratch world built from the snapshot and runs one update per
  // step. Rejected when any error diagnostic came up.
  static LuaScriptValidationResult validate_snapshot(const CookedSceneSnapshot& snapshot,
                                                     const std::vector<float>& update_steps);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The movement axis of the tick's input: keyboard axis plus touch axis, each component
// clamped to [-1, 1], then scaled down to unit length when longer.
std::array<float, 2> runtime_movement_axis(const RuntimeInputFrame& input);

}  // namespace nalvo
