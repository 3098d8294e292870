// World API: transform reads straight from the registry, and transform edits and native
// motions queued as motion commands. A read replays the reader's own queued edits, so a
// script sees what it asked for within the same update.

#include <cmath>
#include <limits>
#include <string_view>

#include "lua_bridge.h"
#include "script_hierarchy.h"
#include "script_motion.h"
#include "script_objects.h"

namespace nalvo {

namespace {

constexpr std::array<float, 3> zero3{0.0f, 0.0f, 0.0f};
constexpr std::array<float, 3> one3{1.0f, 1.0f, 1.0f};
constexpr std::array<float, 3> up3{0.0f, 1.0f, 0.0f};

std::optional<RuntimeTransform> local_transform(const LuaScriptContext& context, StableEntityId id) {
  if (context.registry == nullptr) return std::nullopt;
  const RuntimeTransform* live = context.registry->try_get<RuntimeTransform>(id);
  if (live == nullptr) return std::nullopt;
  return *live;
}

std::optional<RuntimeTransform> world_transform(const LuaScriptContext& context, StableEntityId id) {
  if (context.registry == nullptr) return std::nullopt;
  return world_transform_for(*context.registry, id);
}

Vec3 vec(const std::array<float, 3>& a) { return {a[0], a[1], a[2]}; }

// A scale a script gives must leave the entity visible and invertible: no component zero.
void require_nonzero_scale(lua_State* L, const std::array<float, 3>& scale, const NumberOrigin& origin) {
  for (int i = 0; i < 3; ++i) {
    if (scale[static_cast<std::size_t>(i)] == 0.0f) {
      refuse_number(L, describe_origin(origin) + " component " + "xyz"[i], "must not be zero");
    }
  }
}

// The `scale` option of the table at `index`: a number (uniform) or a vector, defaulting
// to `fallback`; finite and never zero.
std::array<float, 3> read_scale_option(lua_State* L, int index, std::array<float, 3> fallback, bool* found) {
  const NumberOrigin origin{index, nullptr, "scale"};
  raw_field(L, index, "scale");
  std::array<float, 3> scale = fallback;
  if (const std::optional<double> uniform = lua_number_at(L, -1)) {
    const float s = finite_float(L, *uniform, origin);
    scale = {s, s, s};
    *found = true;
  } else {
    scale = table_vec3(L, -1, fallback, found, origin);
  }
  lua_pop(L, 1);
  if (*found) require_nonzero_scale(L, scale, origin);
  return scale;
}

// Position, Euler rotation and scale of a set or tween options table at `index`: position
// from `position`, else `translation`; scale a number (uniform) or a vector.
void read_pose_options(lua_State* L, int index, LuaMotionCommand& command) {
  command.position = option_vec3(L, index, "position", zero3, &command.has_position);
  if (!command.has_position) command.position = option_vec3(L, index, "translation", zero3, &command.has_position);
  command.rotation_degrees = option_vec3(L, index, "rotation", zero3, &command.has_rotation);
  command.scale = read_scale_option(L, index, one3, &command.has_scale);
}

bool finite3(const std::array<float, 3>& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// A local edit on top of what the entity's pose will be once the edits queued before it
// apply: refused when the pose it leaves would not be finite, or would have a zero scale
// (a translation or scale that overflows, a factor that underflows).
void check_projected_pose(lua_State* L, LuaScriptContext& context, const LuaMotionCommand& command) {
  if (command.kind > LuaMotionKind::ScaleBy || context.registry == nullptr || context.shared == nullptr) return;
  const RuntimeTransform* live = context.registry->try_get<RuntimeTransform>(command.entity);
  if (live == nullptr) return;
  RuntimeTransform t = replay_transform_edits(*context.shared, command.entity, *live);
  switch (command.kind) {
    case LuaMotionKind::SetTransform:
      if (command.has_position) t.translation = command.position;
      if (command.has_scale) t.scale = command.scale;
      break;
    case LuaMotionKind::Translate:
      for (std::size_t i = 0; i < 3; ++i) t.translation[i] += command.vector[i];
      break;
    case LuaMotionKind::ScaleBy:
      for (std::size_t i = 0; i < 3; ++i) t.scale[i] *= command.vector[i];
      break;
    default:
      return;
  }
  if (!finite3(t.translation)) refuse_number(L, "the translation", "would no longer be finite");
  if (!finite3(t.scale)) refuse_number(L, "the scale", "would no longer be finite");
  // An authored zero scale may stay zero; an edit that makes one is refused.
  for (std::size_t i = 0; i < 3; ++i) {
    if (t.scale[i] == 0.0f && live->scale[i] != 0.0f) refuse_number(L, "the scale", "would become zero");
  }
}

bool motion_queue_ready(const LuaScriptContext& context) { return context.shared != nullptr; }

void require_transform_writes(const LuaScriptContext& context) {
  require_declared_write(context, ScriptComponent::RuntimeTransform);
}

// What a motion call reads after its entity (argument 2), and when.
enum class MotionArguments {
  Free,            // read before a missing entity drops the call, so a malformed one raises either way
  Table,           // argument 3 must be a table, checked before the entity is read; then as Free
  TableWhenFound,  // only for an entity that exists: argument 3 must be a table, then it is read
};

struct MotionCall {
  LuaMotionKind kind = LuaMotionKind::SetTransform;
  MotionArguments arguments = MotionArguments::Free;
  bool has_target = false;       // argument 3 is a second entity, which must exist as well
  bool writes_transform = true;  // the call changes a pose, so the script must declare the write
};

// Whether a motion call goes on: outside an update (no motion queue) it does nothing; the
// write is checked, then a Table call's options.
bool begin_motion_call(lua_State* L, const LuaScriptContext& context, const MotionCall& call) {
  if (!motion_queue_ready(context)) return false;
  if (call.writes_transform) require_transform_writes(context);
  if (call.arguments == MotionArguments::Table) luaL_checktype(L, 3, LUA_TTABLE);
  return true;
}

// One transform edit or native motion: the entity (and the target) are read, `read` fills the
// rest of the command from the other arguments, and a command for an entity or target that
// does not exist is dropped. The call answers nothing.
template <typename Read>
int queue_entity_motion(lua_State* L, LuaScriptContext& context, const MotionCall& call, Read read) {
  if (!begin_motion_call(L, context, call)) return 0;
  const EntityArgument entity = entity_id_argument(L, 2, context);
  const EntityArgument target = call.has_target ? entity_id_argument(L, 3, context) : EntityArgument{};
  const bool found = entity.found && (!call.has_target || target.found);
  // Where a call without its entity would be dropped, a value that names no entity is
  // refused instead (a handle of an entity that has gone is still dropped quietly).
  const auto require_entities = [&] {
    require_entity(L, 2, context, entity);
    if (call.has_target) require_entity(L, 3, context, target, "target");
  };
  LuaMotionCommand command;
  command.kind = call.kind;
  if (call.arguments == MotionArguments::TableWhenFound) {
    require_entities();
    if (!found) return 0;
    luaL_checktype(L, 3, LUA_TTABLE);
  }
  read(command);
  require_entities();
  if (!found) return 0;
  command.entity = entity.id;
  if (call.has_target) command.target = target.id;
  check_projected_pose(L, context, command);
  queue_motion(context, command);
  return 0;
}

void no_options(LuaMotionCommand&) {}

// Reads ------------------------------------------------------------------------------------------------

int world_get_transform(lua_State* L, LuaScriptContext& context) {
  const EntityArgument entity = entity_id_argument(L, 2, context);
  std::optional<RuntimeTransform> t = entity.found ? local_transform(context, entity.id) : std::nullopt;
  if (!t) return lua_pushnil(L), 1;
  if (context.shared != nullptr) t = replay_transform_edits(*context.shared, entity.id, *t);
  push_transform_table(L, *t);
  return 1;
}

int world_get_world_transform(lua_State* L, LuaScriptContext& context) {
  const EntityArgument entity = entity_id_argument(L, 2, context);
  const std::optional<RuntimeTransform> t = entity.found ? world_transform(context, entity.id) : std::nullopt;
  if (!t) return lua_pushnil(L), 1;
  push_transform_table(L, *t);
  return 1;
}

int world_transform_point(lua_State* L, LuaScriptContext& context) {
  const EntityArgument entity = entity_id_argument(L, 2, context);
  const std::array<float, 3> p = vec3_argument(L, 3, "point", zero3);
  const bool inverse = lua_toboolean(L, 4) != 0;
  const std::optional<RuntimeTransform> w = entity.found ? world_transform(context, entity.id) : std::nullopt;
  if (!w) return lua_pushnil(L), 1;
  const Quat q = quat_from_array(w->rotation);
  Vec3 out;
  if (!inverse) {
    const Vec3 moved = rotate_quat({w->scale[0] * p[0], w->scale[1] * p[1], w->scale[2] * p[2]}, q);
    out = {w->translation[0] + moved.x, w->translation[1] + moved.y, w->translation[2] + moved.z};
  } else {
    const Vec3 local = rotate_quat(
        {p[0] - w->translation[0], p[1] - w->translation[1], p[2] - w->translation[2]}, quat_conjugate(q));
    const float values[3] = {local.x, local.y, local.z};
    float scaled[3];
    for (std::size_t i = 0; i < 3; ++i) {
      scaled[i] = std::fabs(w->scale[i]) > transform_epsilon ? values[i] / w->scale[i] : 0.0f;
    }
    out = {scaled[0], scaled[1], scaled[2]};
  }
  push_vec3_array(L, out.x, out.y, out.z);
  return 1;
}

int world_transform_direction(lua_State* L, LuaScriptContext& context) {
  const EntityArgument entity = entity_id_argument(L, 2, context);
  const std::array<float, 3> d = vec3_argument(L, 3, "direction", {0.0f, 0.0f, -1.0f});
  const bool inverse = lua_toboolean(L, 4) != 0;
  const std::optional<RuntimeTransform> w = entity.found ? world_transform(context, entity.id) : std::nullopt;
  if (!w) return lua_pushnil(L), 1;
  const Quat q = quat_from_array(w->rotation);
  const Vec3 out = rotate_quat(vec(d), inverse ? quat_conjugate(q) : q);
  push_vec3_array(L, out.x, out.y, out.z);
  return 1;
}

int world_distance(lua_State* L, LuaScriptContext& context) {
  const EntityArgument a = entity_id_argument(L, 2, context);
  const EntityArgument b = entity_id_argument(L, 3, context);
  const std::optional<RuntimeTransform> wa = a.found ? world_transform(context, a.id) : std::nullopt;
  const std::optional<RuntimeTransform> wb = b.found ? world_transform(context, b.id) : std::nullopt;
  double distance = std::numeric_limits<double>::infinity();
  if (wa && wb) {
    const float dx = wa->translation[0] - wb->translation[0];
    const float dy = wa->translation[1] - wb->translation[1];
    const float dz = wa->translation[2] - wb->translation[2];
    distance = std::sqrt(dx * dx + dy * dy + dz * dz);
  }
  lua_pushnumber(L, distance);
  return 1;
}

// Local edits -----------------------------------------------------------------------------------------

int world_set_transform(lua_State* L, LuaScriptContext& context) {
  return queue_entity_motion(L, context, {.kind = LuaMotionKind::SetTransform, .arguments = MotionArguments::Table},
                             [L](LuaMotionCommand& command) { read_pose_options(L, 3, command); });
}

int world_set_world_transform(lua_State* L, LuaScriptContext& context) {
  if (!begin_motion_call(L, context, {.arguments = MotionArguments::Table})) return 0;
  if (context.registry == nullptr) return 0;
  const EntityArgument entity = required_entity_argument(L, 2, context);
  const std::optional<RuntimeTransform> current = entity.found ? world_transform(context, entity.id) : std::nullopt;
  if (!current) return 0;

  RuntimeTransform target = *current;
  LuaMotionCommand command;
  command.kind = LuaMotionKind::SetTransform;
  target.translation = option_vec3(L, 3, "position", target.translation, &command.has_position);
  if (!command.has_position) {
    target.translation = option_vec3(L, 3, "translation", target.translation, &command.has_position);
  }
  const std::array<float, 3> degrees = option_vec3(L, 3, "rotation", zero3, &command.has_rotation);
  if (command.has_rotation) target.rotation = quat_to_array(quaternion_from_euler_degrees(degrees[0], degrees[1], degrees[2]));
  target.scale = read_scale_option(L, 3, target.scale, &command.has_scale);

  const std::optional<StableEntityId> parent = context.registry->parent(entity.id);
  if (parent) {
    if (const std::optional<RuntimeTransform> parent_world = world_transform(context, *parent)) {
      target = local_transform_from_world(target, *parent_world);
    }
  }
  // Dividing by a tiny parent scale can leave the float range.
  if (!finite_pose(target)) refuse_number(L, "the local pose under the parent", "would not be finite");
  command.entity = entity.id;
  command.position = target.translation;
  command.rotation = target.rotation;
  command.scale = target.scale;
  command.rotation_is_quaternion = command.has_rotation;
  queue_motion(context, command);
  return 0;
}

int queue_vector_edit(lua_State* L, LuaScriptContext& context, LuaMotionKind kind) {
  return queue_entity_motion(L, context, {.kind = kind}, [L](LuaMotionCommand& command) {
    const float x = finite_argument(L, 3, "x");
    const float y = finite_argument(L, 4, "y");
    const float z = finite_argument(L, 5, "z");
    command.vector = {x, y, z};
  });
}

int world_translate(lua_State* L, LuaScriptContext& context) { return queue_vector_edit(L, context, LuaMotionKind::Translate); }

int world_rotate(lua_State* L, LuaScriptContext& context) { return queue_vector_edit(L, context, LuaMotionKind::Rotate); }

int world_scale_by(lua_State* L, LuaScriptContext& context) {
  return queue_entity_motion(L, context, {.kind = LuaMotionKind::ScaleBy}, [L](LuaMotionCommand& command) {
    const float x = finite_argument(L, 3, "x");
    const float y = finite_optional_argument(L, 4, "y", x);
    const float z = finite_optional_argument(L, 5, "z", x);
    command.vector = {x, y, z};
    static constexpr const char* names[3] = {"x", "y", "z"};
    for (int i = 0; i < 3; ++i) {
      if (command.vector[static_cast<std::size_t>(i)] == 0.0f) {
        refuse_number(L, describe_origin(NumberOrigin{3 + i, names[i]}), "must not be zero");
      }
    }
  });
}

int world_look_at(lua_State* L, LuaScriptContext& context) {
  return queue_entity_motion(L, context, {.kind = LuaMotionKind::LookAt, .has_target = true}, no_options);
}

// Native motions ----------------------------------------------------------------------------------------

int world_tween_transform(lua_State* L, LuaScriptContext& context) {
  return queue_entity_motion(
      L, context, {.kind = LuaMotionKind::Tween, .arguments = MotionArguments::Table}, [L](LuaMotionCommand& command) {
        read_pose_options(L, 3, command);
        command.duration = std::max(option_number(L, 3, "duration", 0.25f), 1e-4f);
        command.easing = 1;
        if (push_option_string(L, 3, "easing")) {
          const std::string_view easing = lua_tostring(L, -1);
          if (easing == "linear") command.easing = 0;
          if (easing == "ease_in") command.easing = 2;
          if (easing == "ease_out") command.easing = 3;
          lua_pop(L, 1);
        }
      });
}

int world_follow(lua_State* L, LuaScriptContext& context) {
  return queue_entity_motion(L, context, {.kind = LuaMotionKind::Follow, .has_target = true},
                             [L](LuaMotionCommand& command) {
                               command.value_a = 8.0f;
                               if (lua_type(L, 4) != LUA_TTABLE) return;
                               command.vector = option_vec3(L, 4, "offset", zero3);
                               command.value_a = std::max(option_number(L, 4, "response", 8.0f), 0.0f);
                               command.flag_a = option_bool(L, 4, "copy_rotation");
                               command.flag_b = option_bool(L, 4, "local_offset");
                               command.flag_c = option_bool(L, 4, "look_at");
                             });
}

int world_spin(lua_State* L, LuaScriptContext& context) {
  return queue_entity_motion(L, context, {.kind = LuaMotionKind::Spin}, [L](LuaMotionCommand& command) {
    command.vector = up3;
    command.value_a = 90.0f;
    if (lua_type(L, 3) == LUA_TTABLE) {
      command.vector = option_vec3(L, 3, "axis", up3);
      command.value_a = option_number(L, 3, "degrees_per_second", 90.0f);
    } else if (lua_type(L, 3) == LUA_TNUMBER) {
      command.value_a = finite_argument(L, 3, "degrees_per_second");
    }
  });
}

int world_orbit(lua_State* L, LuaScriptContext& context) {
  return queue_entity_motion(
      L, context, {.kind = LuaMotionKind::Orbit, .arguments = MotionArguments::TableWhenFound},
      [L](LuaMotionCommand& command) {
        command.vector = option_vec3(L, 3, "center", zero3, &command.flag_a);
        command.vector2 = option_vec3(L, 3, "axis", up3);
        command.value_a = std::max(option_number(L, 3, "radius", 1.0f), 0.0f);
        command.value_b = option_number(L, 3, "degrees_per_second", 90.0f);
        command.duration = option_number(L, 3, "phase_degrees", 0.0f);
      });
}

int world_ping_pong(lua_State* L, LuaScriptContext& context) {
  return queue_entity_motion(
      L, context, {.kind = LuaMotionKind::PingPong, .arguments = MotionArguments::TableWhenFound},
      [L](LuaMotionCommand& command) {
        command.vector = option_vec3(L, 3, "axis", up3);
        command.value_a = option_number(L, 3, "amplitude", 0.25f);
        command.value_b = option_number(L, 3, "cycles_per_second", 1.0f);
        command.duration = option_number(L, 3, "phase", 0.0f);
      });
}

int world_pulse(lua_State* L, LuaScriptContext& context) {
  return queue_entity_motion(L, context, {.kind = LuaMotionKind::Pulse}, [L](LuaMotionCommand& command) {
    if (lua_type(L, 3) == LUA_TTABLE) {
      command.value_a = option_number(L, 3, "amplitude", 0.2f);
      command.value_b = option_number(L, 3, "cycles_per_second", 1.0f);
      command.duration = option_number(L, 3, "phase", 0.0f);
    } else {
      const int given = lua_gettop(L);
      command.value_a = given >= 3 ? finite_argument(L, 3, "amplitude") : 0.2f;
      command.value_b = given >= 4 ? finite_argument(L, 4, "cycles_per_second") : 1.0f;
    }
  });
}

// Stopping changes no pose, so it needs no declared write.
int world_stop_motion(lua_State* L, LuaScriptContext& context) {
  return queue_entity_motion(L, context, {.kind = LuaMotionKind::StopMotion, .writes_transform = false}, no_options);
}

}  // namespace

const luaL_Reg world_transform_methods[] = {
    {"get_transform", world_entry<world_get_transform>},
    {"get_world_transform", world_entry<world_get_world_transform>},
    {"set_transform", world_entry<world_set_transform>},
    {"set_world_transform", world_entry<world_set_world_transform>},
    {"transform_point", world_entry<world_transform_point>},
    {"transform_direction", world_entry<world_transform_direction>},
    {"translate", world_entry<world_translate>},
    {"rotate", world_entry<world_rotate>},
    {"scale_by", world_entry<world_scale_by>},
    {"look_at", world_entry<world_look_at>},
    {"distance", world_entry<world_distance>},
    {"tween_transform", world_entry<world_tween_transform>},
    {"follow", world_entry<world_follow>},
    {"spin", world_entry<world_spin>},
    {"orbit", world_entry<world_orbit>},
    {"ping_pong", world_entry<world_ping_pong>},
    {"pulse", world_entry<world_pulse>},
    {"stop_motion", world_entry<world_stop_motion>},
    {nullptr, nullptr},
};

}  // namespace nalvo
