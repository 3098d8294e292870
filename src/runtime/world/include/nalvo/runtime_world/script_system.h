#pragma once

// What the runtime world needs of its behaviour scripts: the script system it owns and
// ticks, the physics queries it hands to the scripts, and the records that cross between
// them. The world only talks to this interface; the Lua implementation plugs in here and
// tests put fakes in its place. A world without scripts uses EmptyScriptSystem.

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "nalvo/state/runtime_capsule.h"
#include "nalvo/ui/runtime_input_frame.h"
#include "nalvo/world/cooked_scene.h"
#include "nalvo/world/runtime_registry.h"

namespace nalvo {

// The scene's cooked assets by id, as the world holds them.
using AssetMap = std::unordered_map<StableAssetId, CookedAssetBlob>;

// The hit of a script raycast or box sweep, filled field for field from the physics hit.
struct LuaRaycastHit {
  StableEntityId entity;
  std::array<float, 3> position{0, 0, 0};
  std::array<float, 3> normal{0, 0, 0};
  float distance = 0;
  friend bool operator==(const LuaRaycastHit&, const LuaRaycastHit&) = default;
};

// The physics queries scripts reach through the world API. Each takes `context` first (the
// world's physics system, or null, which answers false and leaves the out-arguments alone).
using ScriptGroundQuery = bool (*)(void* context, RuntimeRegistry& registry, StableEntityId entity, float probe_distance);
using ScriptRaycastQuery = bool (*)(void* context, RuntimeRegistry& registry, const std::array<float, 3>& origin,
                                    const std::array<float, 3>& direction, float max_distance, StableEntityId ignored,
                                    LuaRaycastHit& hit);
using ScriptBoxSweepQuery = bool (*)(void* context, RuntimeRegistry& registry, const std::array<float, 3>& center,
                                     const std::array<float, 3>& half_extents, const std::array<float, 4>& rotation,
                                     const std::array<float, 3>& displacement, StableEntityId ignored,
                                     LuaRaycastHit& hit);
using ScriptVelocityQuery = bool (*)(void* context, RuntimeRegistry& registry, StableEntityId entity, bool angular,
                                     std::array<float, 3>& velocity);

struct ScriptPhysicsQueries {
  void* context = nullptr;
  ScriptGroundQuery ground = nullptr;
  ScriptRaycastQuery raycast = nullptr;
  ScriptBoxSweepQuery box_sweep = nullptr;
  ScriptVelocityQuery velocity = nullptr;
};

// Entity changes made by the scripts' queued commands in the last tick.
struct LuaEntityMutations {
  std::vector<StableEntityId> spawned;
  std::vector<StableEntityId> destroyed;
  std::vector<StableEntityId> rescaled;           // a transform command changed the scale
  std::vector<StableEntityId> hierarchy_changed;  // enabled flag or parent changed
  std::vector<StableEntityId> body_rebuild;       // the same entities as hierarchy_changed
  bool empty() const noexcept {
    return spawned.empty() && destroyed.empty() && rescaled.empty() && hierarchy_changed.empty() &&
           body_rebuild.empty();
  }
  friend bool operator==(const LuaEntityMutations&, const LuaEntityMutations&) = default;
};

struct LuaSoundRequest {
  StableAssetId asset_id;  // 0: none
  float volume = 1.0f;     // 0 to 16
  std::string key;         // empty for a one-shot
  bool loop = false;
  bool playing = true;
  friend bool operator==(const LuaSoundRequest&, const LuaSoundRequest&) = default;
};

struct LuaAssetRequest {
  StableAssetId asset_id;
  bool preload = true;  // false: release
  friend bool operator==(const LuaAssetRequest&, const LuaAssetRequest&) = default;
};

struct LuaSceneRequest {
  std::string scene_id;
  friend bool operator==(const LuaSceneRequest&, const LuaSceneRequest&) = default;
};

// A script load error or run-time error (severity 2) or a warning of the world API
// (severity 1). `module` is empty when no module is concerned.
struct LuaScriptDiagnostic {
  std::uint32_t severity = 2;
  std::string module;
  std::string message;
  std::uint64_t repeats = 1;  // how many times it was reported
  friend bool operator==(const LuaScriptDiagnostic&, const LuaScriptDiagnostic&) = default;
};

// A behaviour the script system stopped at its time, instruction or memory limit.
struct LuaStoppedBehaviour {
  std::string behaviour;   // the name its module gives it
  std::string module;      // the script asset's module name
  std::string source_uri;  // the script's source, when known
  std::string reason;      // the limit's message
  // "Script behaviour 'B' of module 'M' (SOURCE) was stopped: REASON", for the log.
  std::string log_line() const;
  // "Behaviour 'B' stopped: REASON", short enough for a status line.
  std::string status_text() const;
  friend bool operator==(const LuaStoppedBehaviour&, const LuaStoppedBehaviour&) = default;
};

class ScriptSystem {
 public:
  virtual ~ScriptSystem() = default;

  // Whether at least one module is loaded.
  virtual bool has_modules() const { return false; }
  // Every load error, run-time error and warning since the modules were last cleared.
  virtual const std::vector<LuaScriptDiagnostic>& diagnostics() const;

  // Undoes what scripts did to the registry (undo_script_effects) and starts every
  // module over.
  virtual void reset(RuntimeRegistry& registry, const AssetMap& assets) = 0;
  // Drops every module and loads those the scene calls for.
  virtual void load_snapshot(RuntimeRegistry& registry, const AssetMap& assets) = 0;
  // Refreshes the modules after a live edit and runs refresh_disabled_hierarchy.
  virtual void apply_patch(RuntimeRegistry& registry, const AssetMap& assets, const LiveEditPatch& patch) = 0;
  // One scripting update; applies the scripts' queued commands and runs
  // refresh_disabled_hierarchy.
  virtual void tick(RuntimeRegistry& registry, float delta_seconds, const RuntimeInputFrame& input,
                    const ScriptPhysicsQueries& queries) = 0;

  // Each returns its flag once and clears it.
  virtual bool consume_ui_changed() = 0;
  virtual bool consume_immediate_physics_step_request() = 0;
  // Moves the last tick's mutations out, leaving the lists empty.
  virtual LuaEntityMutations take_entity_mutations() = 0;
  // Queues an event for the entity's scripts, delivered on their next tick.
  virtual void queue_event(std::string name, StableEntityId target, LuaValue value) = 0;

  virtual std::vector<LuaSoundRequest> take_sound_requests() = 0;
  virtual std::vector<LuaAssetRequest> take_asset_requests() = 0;
  virtual std::vector<LuaSceneRequest> take_scene_requests() = 0;
  // Each behaviour the system stopped (at its time, instruction or memory limit) since the
  // last call; a behaviour is told once, however often it is stopped again.
  virtual std::vector<LuaStoppedBehaviour> take_stopped_behaviours() { return {}; }

  virtual LuaNativeState capture_native_state() const = 0;
  virtual void restore_native_state(const LuaNativeState& state) = 0;
};

// The registry side of a script reset: destroys the entities scripts spawned (RuntimeTag),
// gives re-parented entities their recorded parents back, and removes every runtime
// component the script world API installs (overrides, tweens, followers, motions, UV
// animations, lifetimes, groups and the two disabled tags).
void undo_script_effects(RuntimeRegistry& registry);

// Gives each entity RuntimeDisabledInHierarchy when it or any of its ancestors, however far
// up, carries RuntimeDisabled, and removes the tag otherwise.
void refresh_disabled_hierarchy(RuntimeRegistry& registry);

// A scene without behaviour scripts: no modules, no requests, no native state; a reset
// still undoes script effects and the hierarchy refresh still runs.
class EmptyScriptSystem final : public ScriptSystem {
 public:
  void reset(RuntimeRegistry& registry, const AssetMap& assets) override;
  void load_snapshot(RuntimeRegistry& registry, const AssetMap& assets) override;
  void apply_patch(RuntimeRegistry& registry, const AssetMap& assets, const LiveEditPatch& patch) override;
  void tick(RuntimeRegistry& registry, float delta_seconds, const RuntimeInputFrame& input,
            const ScriptPhysicsQueries& queries) override;
  bool consume_ui_changed() override { return false; }
  bool consume_immediate_physics_step_request() override { return false; }
  LuaEntityMutations take_entity_mutations() override { return {}; }
  void queue_event(std::string, StableEntityId, LuaValue) override {}
  std::vector<LuaSoundRequest> take_sound_requests() override { return {}; }
  std::vector<LuaAssetRequest> take_asset_requests() override { return {}; }
  std::vector<LuaSceneRequest> take_scene_requests() override { return {}; }
  LuaNativeState capture_native_state() const override { return {}; }
  void restore_native_state(const LuaNativeState&) override {}
};

}  // namespace nalvo
