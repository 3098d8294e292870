#pragma once

// Scenes built from authored records the way cooked snapshots carry them, a script system
// fake that records what the world asks of it, and a trace that counts physics steps.

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "nalvo/cooked/physics_mesh_artifact.h"
#include "nalvo/runtime_world/runtime_world.h"
#include "nalvo/world/stable_id.h"

namespace nalvo::test {

inline StableEntityId id_of(const std::string& name) { return make_stable_entity_id(name); }

inline ComponentRecord record(std::string_view type, Bytes payload) {
  return ComponentRecord{make_component_type_id(type), std::move(payload)};
}

inline Transform at(float x, float y, float z) {
  Transform t;
  t.translation = {x, y, z};
  return t;
}

inline ComponentRecord transform_record(const Transform& t) { return record("Transform", encode_transform_payload(t)); }
inline ComponentRecord transform_record(float x, float y, float z) { return transform_record(at(x, y, z)); }

// A box body: static (0), dynamic (1) or kinematic (2).
inline ComponentRecord box_body_record(std::uint32_t body_type, std::array<float, 3> size = {1, 1, 1},
                                       float mass = 1.0f) {
  return record("RigidBody", encode_rigid_body_payload(RigidBody{body_type, 1, mass, 0.5f, 0.0f, 1.0f, size}));
}

inline ComponentRecord render_shape_record(std::uint32_t kind, std::array<float, 4> color, std::array<float, 3> size) {
  return record("RenderShape", encode_render_shape_payload(RenderShape{kind, color, size}));
}

// Builds a cooked snapshot entity by entity, in the order given.
class SceneBuilder {
 public:
  SceneBuilder& entity(const std::string& name, std::optional<std::string> parent,
                       std::vector<ComponentRecord> components) {
    CookedEntity entity;
    entity.entity_id = id_of(name);
    if (parent) entity.parent_id = id_of(*parent);
    entity.components = std::move(components);
    entity.entity_path = "/World/" + name;
    snapshot_.entities.push_back(std::move(entity));
    return *this;
  }
  SceneBuilder& asset(CookedAssetBlob blob) {
    snapshot_.assets.push_back(std::move(blob));
    return *this;
  }
  SceneBuilder& revision(std::uint64_t value) {
    snapshot_.revision = value;
    return *this;
  }
  CookedSceneSnapshot build() const {
    CookedSceneSnapshot snapshot = snapshot_;
    if (snapshot.world_settings == WorldSettings{}) snapshot.world_settings = default_world_settings();
    return snapshot;
  }

 private:
  CookedSceneSnapshot snapshot_;
};

inline CookedAssetBlob asset_blob(const std::string& name, AssetKind kind, std::uint64_t content_hash,
                                  Bytes payload = {}) {
  CookedAssetBlob blob;
  blob.asset_id = make_stable_asset_id(name);
  blob.kind = kind;
  blob.source_uri = "assets/" + name;
  blob.content_hash = content_hash;
  blob.compressed_payload = std::move(payload);
  blob.compressed_size = blob.compressed_payload.size();
  return blob;
}

// "PMSH" bytes of a flat square of two triangles, `half` units each way, at y = 0.
inline Bytes ground_artifact(StableAssetId asset, std::uint64_t content_hash, float half = 20.0f) {
  const std::vector<std::array<float, 3>> vertices{{-half, 0, -half}, {half, 0, -half}, {-half, 0, half}, {half, 0, half}};
  const std::vector<std::uint32_t> indices{0, 2, 1, 1, 2, 3};
  PhysicsMeshArtifactMetadata metadata;
  metadata.backend_version = "test";
  metadata.vertex_count = 4;
  metadata.triangle_count = 2;
  return encode_physics_mesh_artifact(asset, content_hash, metadata, vertices, indices);
}

// Adds (or replaces) a runtime component on an entity of the world's registry.
template <typename T>
T& put(RuntimeWorld& world, StableEntityId id, T value) {
  return world.registry().entt_registry().emplace_or_replace<T>(*world.registry().entt_entity(id), std::move(value));
}

inline RuntimeTransform pose(const RuntimeWorld& world, StableEntityId id) {
  const std::optional<RuntimeTransform> t = world.world_transform(id);
  if (!t) throw std::runtime_error("entity has no runtime transform");
  return *t;
}

// Records the calls the world makes; each tick runs `on_tick` (when set) against the
// registry, then hands out `next_mutations` once.
class FakeScriptSystem final : public ScriptSystem {
 public:
  struct Event {
    std::string name;
    StableEntityId target;
    LuaValue value;
  };

  std::vector<std::string> calls;
  std::function<void(RuntimeRegistry&, float, const RuntimeInputFrame&, const ScriptPhysicsQueries&)> on_tick;
  LuaEntityMutations next_mutations;
  bool immediate_step_request = false;
  bool ui_changed = false;
  std::vector<Event> events;
  LuaNativeState native_state;
  int restore_failures_left = 0;  // restore_native_state throws this many times
  std::vector<LuaSoundRequest> sounds;

  void reset(RuntimeRegistry& registry, const AssetMap&) override {
    calls.push_back("reset");
    undo_script_effects(registry);
  }
  void load_snapshot(RuntimeRegistry&, const AssetMap&) override { calls.push_back("load_snapshot"); }
  void apply_patch(RuntimeRegistry& registry, const AssetMap&, const LiveEditPatch&) override {
    calls.push_back("apply_patch");
    refresh_disabled_hierarchy(registry);
  }
  void tick(RuntimeRegistry& registry, float dt, const RuntimeInputFrame& input,
            const ScriptPhysicsQueries& queries) override {
    calls.push_back("tick");
    if (on_tick) on_tick(registry, dt, input, queries);
    refresh_disabled_hierarchy(registry);
  }
  bool consume_ui_changed() override { return std::exchange(ui_changed, false); }
  bool consume_immediate_physics_step_request() override { return std::exchange(immediate_step_request, false); }
  LuaEntityMutations take_entity_mutations() override { return std::exchange(next_mutations, {}); }
  void queue_event(std::string name, StableEntityId target, LuaValue value) override {
    events.push_back({std::move(name), target, std::move(value)});
  }
  std::vector<LuaSoundRequest> take_sound_requests() override { return std::exchange(sounds, {}); }
  std::vector<LuaAssetRequest> take_asset_requests() override { return {}; }
  std::vector<LuaSceneRequest> take_scene_requests() override { return {}; }
  LuaNativeState capture_native_state() const override { return native_state; }
  void restore_native_state(const LuaNativeState& state) override {
    if (restore_failures_left > 0) {
      --restore_failures_left;
      throw std::runtime_error("script state does not restore");
    }
    native_state = state;
  }

  int count(const std::string& call) const { return static_cast<int>(std::count(calls.begin(), calls.end(), call)); }
};

// Installs a fake script system in the world and returns it.
inline FakeScriptSystem& install_fake_scripts(RuntimeWorld& world) {
  auto scripts = std::make_unique<FakeScriptSystem>();
  FakeScriptSystem& fake = *scripts;
  world.set_script_system(std::move(scripts));
  return fake;
}

// Remembers the last value of every counter and how often each scope was entered.
class RecordingTrace final : public WorldTrace {
 public:
  std::map<std::string, double> counters;
  std::map<std::string, int> scopes;
  void scope_begin(const char* category, const char* name) override {
    ++scopes[std::string(category) + "/" + name];
  }
  void scope_end(const char*, const char*) override {}
  void counter(const char* category, const char* name, double value) override {
    counters[std::string(category) + "/" + name] = value;
  }
  int physics_steps() const {
    const auto found = counters.find("physics/Physics steps");
    return found == counters.end() ? -1 : static_cast<int>(found->second);
  }
};

// The capsule bytes of the world's full state under a fixed header, for exact comparison.
inline Bytes state_bytes(RuntimeWorld& world) {
  RuntimeCapsule capsule;
  capsule.id = "fixed";
  capsule.build_id = "build";
  capsule.platform = "platform";
  capsule.created_at = "now";
  capsule.state = world.capture_state();
  return encode_runtime_capsule(capsule);
}

}  // namespace nalvo::test
