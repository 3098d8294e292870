#pragma once

// The compact JSON view of a runtime capsule and of a runtime entity query result. Authored
// and runtime component values are shown as named fields; a value that cannot be decoded is
// shown by its size. Maps are written in ascending key order, so equal states give equal text.

#include <cstdint>
#include <string>
#include <vector>

#include "nalvo/state/runtime_capsule.h"

namespace nalvo {

struct RuntimeQueryResult {
  std::uint64_t revision = 0;
  std::uint64_t tick = 0;
  double elapsed_seconds = 0.0;
  bool simulation_enabled = true;
  bool runtime_paused = false;
  std::array<float, 3> background_color{0.03f, 0.035f, 0.045f};
  std::array<float, 3> ambient_color{0.16f, 0.16f, 0.16f};
  bool ambient_occlusion_enabled = false;
  float ambient_occlusion_strength = 1.65f;
  bool shadows_enabled = true;
  RuntimeInputFrame input;
  LuaNativeState lua;
  std::vector<PhysicsBodyState> physics_bodies;
  bool truncated = false;
  std::vector<RuntimeEntityState> entities;
  friend bool operator==(const RuntimeQueryResult&, const RuntimeQueryResult&) = default;
};

// The summary (identity, clock, flags, world settings, input, counts) and, with
// include_details, the script state, every entity and the physics bodies. Never throws for
// any capsule content.
std::string runtime_capsule_json(const RuntimeCapsule& capsule, bool include_details);

// The result rendered as a detailed capsule of the current build, with "truncated" appended.
std::string runtime_query_result_json(const RuntimeQueryResult& result);

}  // namespace nalvo
