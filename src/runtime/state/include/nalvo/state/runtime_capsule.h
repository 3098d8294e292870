#pragma once

// The runtime capsule: the complete saved state of a running world with the identity of
// the run it came from, and its binary form "VKRTCAP1" version 3. Maps are written in
// ascending key order, so equal states always give equal bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "nalvo/binary_stream.h"
#include "nalvo/physics/physics_system.h"
#include "nalvo/state/runtime_component_state.h"
#include "nalvo/ui/runtime_input_frame.h"
#include "nalvo/world/component_record.h"
#include "nalvo/world/cooked_scene.h"
#include "nalvo/world/runtime_components.h"
#include "nalvo/world/stable_id.h"

namespace nalvo {

// A script value: the alternative index is also its tag in the binary form.
using LuaValue = std::variant<bool, double, std::string>;
using LuaValueMap = std::unordered_map<std::string, LuaValue>;

struct LuaNativeTimerState {
  double deadline_seconds = 0.0;
  double interval_seconds = 0.0;
  bool repeating = false;
  bool fired = false;
  friend bool operator==(const LuaNativeTimerState&, const LuaNativeTimerState&) = default;
};

// Script-side state that survives a capture: world and per-entity values, timers, each
// behaviour module's random state and next update time, input offsets and the script clock.
struct LuaNativeState {
  LuaValueMap world_values;
  std::unordered_map<StableEntityId, LuaValueMap> entity_values;
  std::unordered_map<std::string, LuaNativeTimerState> timers;
  std::unordered_map<std::string, std::uint32_t> module_random_states;
  std::unordered_map<std::string, double> module_next_update_seconds;
  std::unordered_map<StableEntityId, std::array<float, 2>> input_offsets;
  double elapsed_seconds = 0.0;
  std::uint64_t spawn_counter = 0;
  friend bool operator==(const LuaNativeState&, const LuaNativeState&) = default;
};

struct RuntimeEntityState {
  StableEntityId id;
  std::optional<StableEntityId> parent;  // absent for a root
  std::string path;
  std::vector<ComponentRecord> authored_components;
  std::vector<RuntimeComponentState> components;
  friend bool operator==(const RuntimeEntityState&, const RuntimeEntityState&) = default;
};

// The world-state part of a capsule; also what the world captures and restores.
struct RuntimeStateFrame {
  std::uint32_t version = 3;
  std::uint64_t revision = 0;
  std::uint64_t tick = 0;
  double elapsed_seconds = 0.0;
  double physics_accumulator_seconds = 0.0;
  bool simulation_enabled = true;
  bool runtime_paused = false;
  std::array<float, 3> background_color{0.03f, 0.035f, 0.045f};
  std::array<float, 3> ambient_color{0.16f, 0.16f, 0.16f};
  bool ambient_occlusion_enabled = false;
  float ambient_occlusion_strength = 1.65f;
  bool shadows_enabled = true;
  RuntimeInputFrame input;
  std::vector<CookedAssetBlob> asset_blobs;  // with or without their compressed payloads
  std::vector<RuntimeEntityState> entities;
  LuaNativeState lua;
  std::vector<PhysicsBodyState> physics_bodies;
  friend bool operator==(const RuntimeStateFrame&, const RuntimeStateFrame&) = default;
};

struct RuntimeCapsule {
  std::uint32_t format_version = 3;
  std::string id;
  std::string runtime_id;
  std::string runtime_instance_id;
  std::string project_id;
  std::string workspace;
  std::string scene_uri;
  std::string build_id;
  std::string platform;
  std::string created_at;
  RuntimeStateFrame state;
  friend bool operator==(const RuntimeCapsule&, const RuntimeCapsule&) = default;
};

// Writes version 3. Throws std::runtime_error only for a list or text too large for its
// 32-bit count or length.
Bytes encode_runtime_capsule(const RuntimeCapsule& capsule);

// Reads versions 1 to 3; fields an older version lacks take fixed defaults. Throws
// std::runtime_error ("not a Vesk runtime capsule", "unsupported Vesk runtime capsule
// version", "runtime capsule contains an unknown Lua value kind", "runtime capsule has
// trailing data", the reader's "cooked binary read exceeded buffer", or the embedded
// snapshot's error) when the bytes are not one complete capsule; nothing partial escapes.
RuntimeCapsule decode_runtime_capsule(ByteSpan bytes);

}  // namespace nalvo
