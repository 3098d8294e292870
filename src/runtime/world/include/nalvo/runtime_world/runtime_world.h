#pragma once

// The running scene of the player: the entity registry and every system that works on it
// (entity factory inside the live-edit applier, behaviour scripts, runtime UI, physics),
// the scene's cooked assets and world settings, the gameplay input of the current frame,
// the simulation flags and the runtime state recorder. The host builds one empty world,
// fills it from a cooked snapshot, changes it with live-edit patches and ticks it once per
// frame. Not thread-safe: every call is made under the runtime state lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "nalvo/physics/physics_system.h"
#include "nalvo/runtime_world/script_system.h"
#include "nalvo/runtime_world/world_trace.h"
#include "nalvo/state/runtime_capsule.h"
#include "nalvo/state/runtime_capsule_json.h"
#include "nalvo/state/runtime_query.h"
#include "nalvo/state/runtime_state_recorder.h"
#include "nalvo/ui/runtime_input_frame.h"
#include "nalvo/ui/ui_system.h"
#include "nalvo/world/cooked_scene.h"
#include "nalvo/world/live_edit_applier.h"
#include "nalvo/world/runtime_registry.h"
#include "nalvo/world/transform_hierarchy.h"

namespace nalvo {

// Mode 2 records a capsule every recording interval; 0 and 1 record nothing.
enum class RuntimeObservationMode : std::uint8_t { Off = 0, Observe = 1, Record = 2 };

// The background, ambient light, ambient occlusion and shadows of a scene until a snapshot
// or patch brings its own.
WorldSettings default_world_settings();

class RuntimeWorld {
 public:
  // Which asset payload bytes a captured frame carries.
  enum class AssetPayloadCapture : std::uint8_t {
    None = 0,     // every asset without its payload
    Missing = 1,  // payloads only for assets the recorder does not hold yet
    All = 2,
  };

  static constexpr std::uint64_t default_recording_byte_budget = 134'217'728;  // 128 MiB
  static constexpr float fixed_step_seconds = 1.0f / 60.0f;
  static constexpr int max_steps_per_tick = 4;
  static constexpr float max_physics_accumulator_seconds = 0.06666667f;

  RuntimeWorld();
  ~RuntimeWorld();
  RuntimeWorld(const RuntimeWorld&) = delete;
  RuntimeWorld& operator=(const RuntimeWorld&) = delete;

  // Systems -----------------------------------------------------------------------------

  RuntimeRegistry& registry() noexcept { return registry_; }
  const RuntimeRegistry& registry() const noexcept { return registry_; }
  PhysicsSystem& physics_system() noexcept { return physics_system_; }
  UiSystem& ui_system() noexcept { return ui_system_; }
  const UiSystem& ui_system() const noexcept { return ui_system_; }
  ScriptSystem& script_system() noexcept { return *script_system_; }
  // Replaces the script system (never null); the world keeps no other script state.
  void set_script_system(std::unique_ptr<ScriptSystem> scripts);
  // Where the tick reports its trace scopes and counters; null for none. Not owned.
  void set_trace(WorldTrace* trace) noexcept { trace_ = trace; }

  // Content --------------------------------------------------------------------------------

  // Replaces the whole scene; the simulation restarts at tick 0 and the recorder is emptied.
  void load_snapshot(const CookedSceneSnapshot& snapshot);
  // Applies one live-edit patch; false, changing nothing, when its base revision is not the
  // revision shown. A "RenderShape" or "MeshAsset" payload that does not decode while the
  // bodies it affects are worked out throws before anything changes.
  bool apply_patch(const LiveEditPatch& patch, bool rebuild_affected_bodies);
  // Drops everything the simulation accumulated: input, clocks, bodies, script effects,
  // physics commands, animation playback and keyboard offsets.
  void clear_transient_simulation_state();
  std::uint64_t revision() const noexcept { return live_edit_applier_.revision(); }
  // What the content of the last snapshot (and of the patches since) held that the world
  // could not take as it was, one plain sentence each naming the entity or asset: a component
  // whose payload does not decode and was left out, a parent cycle and the entity where it
  // was broken, a mesh larger than one mesh may be once decoded. Taking them empties the list; a snapshot load starts it afresh.
  std::vector<std::string> take_content_notices() { return std::exchange(content_notices_, {}); }
  const WorldSettings& world_settings() const noexcept { return world_settings_; }
  // The entity's current RuntimeTransform; after a tick it is the world pose.
  std::optional<RuntimeTransform> world_transform(StableEntityId id) const;

  // Assets -------------------------------------------------------------------------------

  // Valid until the next load_snapshot or apply_patch.
  const CookedAssetBlob* asset(StableAssetId id) const;
  std::vector<StableAssetId> asset_ids(AssetKind kind) const;
  std::uint64_t retained_compressed_payload_bytes(AssetKind kind) const;
  // Texture, mesh and sound assets only, with a non-zero hash agreeing with the stored one
  // (or none stored yet): stores the hash and every non-zero size.
  bool set_asset_content_metadata(StableAssetId id, std::uint64_t content_hash, std::uint64_t uncompressed_size,
                                  std::uint64_t compressed_size);
  // Releases the compressed payload once decoded, when the stored hash is this one.
  void clear_asset_payload(StableAssetId id, std::uint64_t content_hash);
  // Installs a static mesh collider for a mesh asset of the scene; false with the reason in
  // *error ("mesh collider source asset is not in the runtime world", "mesh collider
  // artifact source hash is stale" or the physics system's own message).
  bool set_mesh_collider_artifact(StableAssetId id, std::uint64_t content_hash, std::span<const std::uint8_t> artifact,
                                  std::string* error);
  bool has_mesh_collider_artifact(StableAssetId id, std::uint64_t content_hash) const;

  // Physics readiness ---------------------------------------------------------------------

  // Stores the flag when it changes, dropping the unspent physics time.
  void set_static_mesh_collision_bootstrap_pending(bool pending);
  bool physics_bootstrap_pending() const noexcept {
    return scene_establishing_ || static_mesh_collision_bootstrap_pending_;
  }
  bool static_mesh_colliders_ready() const { return mesh_colliders_resolved(true); }
  bool static_mesh_collision_bootstrap_pending() const noexcept { return static_mesh_collision_bootstrap_pending_; }
  bool scene_establishing() const noexcept { return scene_establishing_; }
  // True when every static (and, unless static_only, kinematic) mesh collider of an
  // enabled entity names a mesh asset of the scene whose artifact and body exist.
  bool mesh_colliders_resolved(bool static_only) const;
  bool all_mesh_colliders_resolved() const { return mesh_colliders_resolved(false); }

  // Tick and input ---------------------------------------------------------------------------

  // One frame: base poses and overrides, dynamic bodies read back, scripts, motions, the
  // hierarchy, up to four fixed physics steps, visual followers, recording.
  void tick(float delta_seconds);
  // Replaces the input; on-screen controls add to it; ranges are clamped; a tap is a
  // primary press.
  void set_input_frame(const RuntimeInputFrame& frame);
  void set_keyboard_axis(float x, float y);
  void set_look_delta(float x, float y);
  void set_jump_pressed(bool pressed);
  // `down` is stored; the edges are added to the one-shot flags until the next tick.
  void set_primary_action(bool down, bool pressed, bool released);
  void set_secondary_action(bool down, bool pressed, bool released);
  void set_touch_input(bool active, float x, float y, float axis_x, float axis_y, float delta_x, float delta_y,
                       unsigned tap_count);
  void set_tilt(float x, float y, float z);
  void clear_one_shot_input();
  const RuntimeInputFrame& input() const noexcept { return input_; }

  // The simulation systems of one tick, in order; called by tick.
  void tick_simulation(float delta_seconds);
  // Runs the script-installed motions: tweens, dynamic followers, spin, orbit, ping-pong,
  // pulse and lifetimes.
  void tick_runtime_orchestration(float delta_seconds);

  // Hierarchy ----------------------------------------------------------------------------

  void reset_transforms_to_base();
  void reset_transforms_to_base(const std::unordered_set<StableEntityId>& ids);
  void apply_runtime_transform_overrides();
  void refresh_hierarchy_order();
  void apply_authored_hierarchy();
  void apply_authored_hierarchy(const std::unordered_set<StableEntityId>& ids);
  // Every entity, parents before children, as of the last rebuild.
  const std::vector<StableEntityId>& hierarchy_order() const noexcept { return hierarchy_plan_.order(); }

  // Runtime controls -----------------------------------------------------------------------

  // Clears the transient simulation state when the value changes.
  void set_simulation_enabled(bool enabled);
  void begin_simulation_from_authored_state() noexcept { simulation_enabled_ = true; }
  bool simulation_enabled() const noexcept { return simulation_enabled_; }
  void set_runtime_paused(bool paused) noexcept { runtime_paused_ = paused; }
  bool runtime_paused() const noexcept { return runtime_paused_; }
  // Runs `count` whole ticks of max(delta_seconds, 0) even while paused; the pause flag is
  // what it was before.
  void step_runtime(std::uint32_t count, float delta_seconds);
  // Back to the authored transforms and hierarchy at tick 0, without reloading the scene.
  void reset_game() { reset_game(simulation_enabled_); }
  void reset_game(bool keep_simulation);
  void begin_scene_establishment();
  void end_scene_establishment();
  bool consume_runtime_structure_changed() noexcept;
  void set_physics_suspended_entities(std::unordered_set<StableEntityId> entities);
  const std::unordered_set<StableEntityId>& physics_suspended_entities() const noexcept {
    return physics_suspended_entities_;
  }
  std::uint64_t simulation_tick() const noexcept { return simulation_tick_; }
  float simulation_time() const noexcept { return simulation_time_; }
  float physics_accumulator() const noexcept { return physics_accumulator_; }

  // Forwarding to the scripts and the UI ----------------------------------------------------

  std::vector<LuaSoundRequest> take_sound_requests() { return script_system_->take_sound_requests(); }
  std::vector<LuaAssetRequest> take_asset_requests() { return script_system_->take_asset_requests(); }
  std::vector<LuaSceneRequest> take_scene_requests() { return script_system_->take_scene_requests(); }
  void prepare_ui(int width, int height, std::array<float, 4> safe_area);
  bool ui_pointer_move(float x, float y, std::uint64_t pointer);
  bool ui_pointer_down(float x, float y, std::uint64_t pointer);
  // Releases the pointer and queues a "ui.action" script event per triggered action.
  bool ui_pointer_up(float x, float y, std::uint64_t pointer);
  void ui_pointer_cancel(std::optional<std::uint64_t> pointer);
  void set_ui_input_capabilities(bool touch_input, bool gamepad_connected);

  // Capture, restore and recording ---------------------------------------------------------

  RuntimeStateFrame capture_state() { return capture_state_impl(AssetPayloadCapture::All); }
  RuntimeStateFrame capture_state_impl(AssetPayloadCapture mode);
  // Fills the build id, platform and creation time the header left empty, captures the
  // state and, when the header has no id, names the capsule by the content key of its bytes.
  RuntimeCapsule capture_capsule(RuntimeCapsule header, bool include_asset_payloads);
  RuntimeCapsule capture_capsule_impl(RuntimeCapsule header, AssetPayloadCapture mode);
  // Puts the world back into the frame. On failure the world is rolled back to a backup
  // taken first, and *error says why ("; rollback also failed: " when that failed too).
  bool restore_state(const RuntimeStateFrame& frame, std::string* error);
  // Refuses a capsule format other than 1 to 3 without touching the world.
  bool restore_capsule(const RuntimeCapsule& capsule, std::string* error);
  void set_observation_mode(RuntimeObservationMode mode);
  RuntimeObservationMode observation_mode() const noexcept { return observation_mode_; }
  void set_recording_byte_budget(std::size_t bytes) { recorder_.set_byte_budget(bytes); }
  const RuntimeStateRecorder& recorder() const noexcept { return recorder_; }
  // The newest recorded capsule at or before the tick, with its asset payloads.
  std::optional<RuntimeCapsule> recorded_state_at_or_before(std::uint64_t tick) const;

  // Queries ----------------------------------------------------------------------------------

  // A bounded, filtered list of entity states with the world-level state; changes nothing.
  RuntimeQueryResult query_runtime(const RuntimeQuery& query);

 private:
  struct PreparedRestore;
  // Decodes and checks everything a restore needs, changing nothing; throws when the frame
  // is refused.
  PreparedRestore prepare_restore(const RuntimeStateFrame& frame) const;
  void apply_restore(PreparedRestore prepared, const RuntimeStateFrame& frame);
  void restore_state_impl(const RuntimeStateFrame& frame);
  void sync_physics_mesh_asset_bounds();
  void hand_empty_suspension_set_to_physics(bool physics_held_members);
  void drop_spent_physics_controls();
  // Notes the mesh assets whose header states more vertices than one mesh may decode to.
  void note_oversized_meshes();
  // Notes the components the registry refused since the last look.
  void note_component_refusals();
  // Makes a root of one entity of every parent cycle (of those through `starts`, or of
  // all), noting each; true when it changed a parent.
  bool break_parent_cycles(const std::vector<StableEntityId>* starts);
  std::string entity_label(StableEntityId id) const;
  // Rebuilds the bodies of the listed entities while the live poses are local (between the
  // base reset and the hierarchy step).
  void rebuild_bodies_within_tick(const std::unordered_set<StableEntityId>& ids);
  void run_authored_motions(float delta_seconds);
  // Returns whether any follower moved.
  bool tick_visual_followers(float delta_seconds);
  // Returns whether it composed the post-physics hierarchy such that a second pass over
  // the same poses would change nothing.
  bool run_physics_phase(float delta_seconds, bool forced_step_requested);
  RuntimeEntityState capture_entity_state(StableEntityId id) const;
  // The clock, flags, world settings, input and script state that a captured frame and a
  // query result both carry under the same names.
  template <typename Record>
  void fill_world_level_state(Record& record) const;

  RuntimeRegistry registry_;
  AssetMap assets_;
  WorldSettings world_settings_;
  LiveEditApplier live_edit_applier_;
  std::unique_ptr<ScriptSystem> script_system_;
  UiSystem ui_system_;
  PhysicsSystem physics_system_;
  float simulation_time_ = 0.0f;
  float physics_accumulator_ = 0.0f;
  RuntimeInputFrame input_;
  bool simulation_enabled_ = true;
  bool runtime_paused_ = false;
  bool scene_establishing_ = false;
  bool static_mesh_collision_bootstrap_pending_ = false;
  RuntimeObservationMode observation_mode_ = RuntimeObservationMode::Off;
  std::uint64_t simulation_tick_ = 0;
  std::uint32_t recording_interval_ticks_ = 1;
  RuntimeStateRecorder recorder_{default_recording_byte_budget};
  bool runtime_structure_changed_ = false;
  bool hierarchy_order_dirty_ = true;
  HierarchyPlan hierarchy_plan_;
  // Each entity's local pose from before this tick's hierarchy step, by position in the plan.
  PlanPoses pre_physics_local_transforms_;
  std::unordered_set<StableEntityId> physics_suspended_entities_;
  WorldTrace* trace_ = nullptr;
  std::vector<std::string> content_notices_;
};

}  // namespace nalvo
