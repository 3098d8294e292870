#pragma once

// The records that cross between the world API, the tick and the script system: events,
// the queued structural, spawn, destroy and motion commands, queries and schedules.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nalvo/state/runtime_capsule.h"
#include "nalvo/world/stable_id.h"
#include "script_components.h"

namespace nalvo {

struct LuaEvent {
  std::string name;
  StableEntityId source;  // 0: none
  StableEntityId target;  // 0: none
  std::optional<LuaValue> value;
};

enum class LuaStructuralCommandKind : std::uint32_t { SetEnabled = 0, Reparent = 1, AddToGroup = 2, RemoveFromGroup = 3 };

struct LuaStructuralCommand {
  LuaStructuralCommandKind kind = LuaStructuralCommandKind::SetEnabled;
  StableEntityId entity;
  StableEntityId parent;  // reparent only; 0 makes the entity a root
  std::string group;      // group kinds only
  bool flag = false;      // the enabled value, or whether a reparent keeps the world pose
};

struct LuaDestroyCommand {
  StableEntityId entity;
  bool recursive = true;
};

struct LuaSpawnCommand {
  StableEntityId template_id;
  StableEntityId id;  // make_stable_entity_id(path)
  std::string path;
  std::string name;
  StableEntityId parent;
  bool has_parent = false;
  std::array<float, 3> position{0.0f, 0.0f, 0.0f};
  std::array<float, 3> rotation{0.0f, 0.0f, 0.0f};  // Euler degrees
  std::array<float, 3> scale{1.0f, 1.0f, 1.0f};
  bool has_position = false;
  bool has_rotation = false;
  bool has_scale = false;
  bool include_children = false;
  bool include_scripts = false;
  float lifetime = 0.0f;  // seconds; 0 for none
};

enum class LuaMotionKind : std::uint32_t {
  SetTransform = 0,
  Translate = 1,
  Rotate = 2,
  ScaleBy = 3,
  LookAt = 4,
  Tween = 5,
  Follow = 6,
  Spin = 7,
  Orbit = 8,
  PingPong = 9,
  Pulse = 10,
  StopMotion = 11,
  Lifetime = 12,
};

// One queued transform edit or native motion; what each field means depends on the kind.
struct LuaMotionCommand {
  LuaMotionKind kind = LuaMotionKind::SetTransform;
  StableEntityId entity;
  StableEntityId target;                                  // look-at target, followed entity
  std::array<float, 3> position{0.0f, 0.0f, 0.0f};        // set / tween position
  std::array<float, 3> rotation_degrees{0.0f, 0.0f, 0.0f};  // set / tween rotation
  std::array<float, 3> scale{1.0f, 1.0f, 1.0f};           // set / tween scale
  std::array<float, 3> vector{0.0f, 0.0f, 0.0f};          // offset, degrees, factors, axis, centre
  std::array<float, 3> vector2{0.0f, 0.0f, 0.0f};         // orbit axis
  std::array<float, 4> rotation{1.0f, 0.0f, 0.0f, 0.0f};  // w x y z, with rotation_is_quaternion
  float value_a = 0.0f;
  float value_b = 0.0f;
  float duration = 0.0f;
  std::uint32_t easing = 0;
  bool has_position = false;
  bool has_rotation = false;
  bool has_scale = false;
  bool flag_a = false;
  bool flag_b = false;
  bool flag_c = false;
  bool rotation_is_quaternion = false;
};

// A native query over the component storages; the names were checked when it was read.
struct LuaQuery {
  std::vector<ScriptComponent> all;
  std::vector<ScriptComponent> any;  // empty: always passes
  std::vector<ScriptComponent> none;
  std::vector<std::string> groups;
  bool include_disabled = false;
};

struct LuaSystemSchedule {
  std::optional<LuaQuery> query;
  double interval_seconds = 0.0;     // 0: every update
  double next_update_seconds = 0.0;  // 0: not scheduled yet
};

}  // namespace nalvo
