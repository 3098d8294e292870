// World API: the update's input, physics queries through the world's callbacks, physics
// control written straight into RuntimePhysicsControl, and the engine-owned movement
// helpers.

#include <cmath>

#include "lua_bridge.h"
#include "nalvo/script/lua_script_system.h"
#include "script_objects.h"

namespace nalvo {

std::array<float, 2> runtime_movement_axis(const RuntimeInputFrame& input) {
  std::array<float, 2> a{std::clamp(input.keyboard_axis[0] + input.touch_axis[0], -1.0f, 1.0f),
                         std::clamp(input.keyboard_axis[1] + input.touch_axis[1], -1.0f, 1.0f)};
  const float length = std::sqrt(a[0] * a[0] + a[1] * a[1]);
  if (length > 1.0f) {
    a[0] /= length;
    a[1] /= length;
  }
  return a;
}

namespace {

constexpr float movement_epsilon = 1e-6f;
constexpr const char* rigid_body_not_declared = "RigidBody was not declared in schema.reads";

bool is_dynamic_body(const ecs::Registry& registry, ecs::Entity entity) {
  const RigidBody* body = registry.try_get<RigidBody>(entity);
  return body != nullptr && body->body_type == 1;
}

std::array<float, 4> yaw_rotation(float yaw) { return {std::cos(yaw * 0.5f), 0.0f, std::sin(yaw * 0.5f), 0.0f}; }

std::array<float, 4> facing_rotation_for_2d_x(float x) {
  if (std::fabs(x) <= movement_epsilon) return {1.0f, 0.0f, 0.0f, 0.0f};
  constexpr float half = 0.70710677f;  // cos 45°, sin 45°
  return {half, 0.0f, x > 0.0f ? half : -half, 0.0f};
}

// Speeds and time steps are finite one by one, but their products and sums may not be: a
// move that would leave the entity somewhere that is not a number is refused whole.
void require_finite_move(lua_State* L, float offset_x, float offset_y, const std::array<float, 3>& moved) {
  if (std::isfinite(offset_x) && std::isfinite(offset_y) && std::isfinite(moved[0]) && std::isfinite(moved[1]) &&
      std::isfinite(moved[2])) {
    return;
  }
  refuse_number(L, "the move", "would leave the entity's translation not finite");
}

// Input ---------------------------------------------------------------------------------------

int world_input_axis(lua_State* L, LuaScriptContext& context) {
  const std::array<float, 2> axis = runtime_movement_axis(context.input);
  lua_pushnumber(L, axis[0]);
  lua_pushnumber(L, axis[1]);
  return 2;
}

int world_look_delta(lua_State* L, LuaScriptContext& context) {
  lua_pushnumber(L, context.input.look_delta[0]);
  lua_pushnumber(L, context.input.look_delta[1]);
  return 2;
}

int world_input(lua_State* L, LuaScriptContext& context) {
  const RuntimeInputFrame in = context.input;
  const std::array<float, 2> axis = runtime_movement_axis(in);
  lua_createtable(L, 0, 11);
  set_number_field(L, "move_x", axis[0]);
  set_number_field(L, "move_y", axis[1]);
  set_number_field(L, "look_x", in.look_delta[0]);
  set_number_field(L, "look_y", in.look_delta[1]);
  set_boolean_field(L, "primary_down", in.primary_down);
  set_boolean_field(L, "primary_pressed", in.primary_pressed);
  set_boolean_field(L, "primary_released", in.primary_released);
  set_boolean_field(L, "secondary_down", in.secondary_down);
  set_boolean_field(L, "secondary_pressed", in.secondary_pressed);
  set_boolean_field(L, "secondary_released", in.secondary_released);
  set_boolean_field(L, "jump_pressed", in.jump_pressed);
  return 1;
}

int world_tilt(lua_State* L, LuaScriptContext& context) {
  for (float v : context.input.tilt) lua_pushnumber(L, v);
  return 3;
}

int world_touch(lua_State* L, LuaScriptContext& context) {
  const RuntimeInputFrame in = context.input;
  lua_createtable(L, 0, 10);
  set_boolean_field(L, "active", in.touch_active);
  set_number_field(L, "x", in.touch_position[0]);
  set_number_field(L, "y", in.touch_position[1]);
  set_number_field(L, "axis_x", in.touch_axis[0]);
  set_number_field(L, "axis_y", in.touch_axis[1]);
  set_number_field(L, "delta_x", in.touch_delta[0]);
  set_number_field(L, "delta_y", in.touch_delta[1]);
  set_number_field(L, "tap_count", in.tap_count);
  set_number_field(L, "tap_x", in.tap_position[0]);
  set_number_field(L, "tap_y", in.tap_position[1]);
  return 1;
}

template <bool RuntimeInputFrame::*Flag>
int world_input_flag(lua_State* L, LuaScriptContext& context) {
  lua_pushboolean(L, context.input.*Flag);
  return 1;
}

// Queries -------------------------------------------------------------------------------------

void push_hit(lua_State* L, const LuaRaycastHit& hit) {
  lua_createtable(L, 0, 4);
  push_entity(L, hit.entity);
  lua_setfield(L, -2, "entity");
  push_vec3_array(L, hit.position[0], hit.position[1], hit.position[2]);
  lua_setfield(L, -2, "position");
  push_vec3_array(L, hit.normal[0], hit.normal[1], hit.normal[2]);
  lua_setfield(L, -2, "normal");
  set_number_field(L, "distance", hit.distance);
}

LuaRaycastHit preset_hit() {
  LuaRaycastHit hit;
  hit.normal = {0.0f, 1.0f, 0.0f};
  return hit;
}

int world_is_on_ground(lua_State* L, LuaScriptContext& context) {
  const StableEntityId id{*static_cast<std::uint64_t*>(check_object(L, 2, ScriptObject::Entity))};
  const float probe = lua_gettop(L) >= 3 ? std::max(finite_argument(L, 3, "probe_distance"), 0.0f) : 0.08f;
  bool grounded = false;
  if (context.registry != nullptr && context.physics.ground != nullptr) {
    grounded = context.physics.ground(context.physics.context, *context.registry, id, probe);
  }
  lua_pushboolean(L, grounded);
  return 1;
}

int world_raycast(lua_State* L, LuaScriptContext& context) {
  if (context.registry == nullptr || context.physics.raycast == nullptr) return lua_pushnil(L), 1;
  if ((context.declared_reads & component_bit(ScriptComponent::RigidBody)) == 0) script_error(rigid_body_not_declared);
  const std::array<float, 3> origin = vec3_argument(L, 2, "origin", {0.0f, 0.0f, 0.0f});
  const std::array<float, 3> direction = vec3_argument(L, 3, "direction", {0.0f, 0.0f, -1.0f});
  const float max_distance = std::max(finite_argument(L, 4, "max_distance"), 0.0f);
  EntityArgument ignored;
  if (!lua_isnoneornil(L, 5)) ignored = entity_id_argument(L, 5, context);
  LuaRaycastHit hit = preset_hit();
  const bool found = context.physics.raycast(context.physics.context, *context.registry, origin, direction,
                                             max_distance, ignored.found ? ignored.id : StableEntityId{}, hit);
  if (!found) return lua_pushnil(L), 1;
  push_hit(L, hit);
  return 1;
}

int world_sweep_box(lua_State* L, LuaScriptContext& context) {
  if (context.registry == nullptr || context.physics.box_sweep == nullptr) return lua_pushnil(L), 1;
  if ((context.declared_reads & component_bit(ScriptComponent::RigidBody)) == 0) script_error(rigid_body_not_declared);
  const std::array<float, 3> center = vec3_argument(L, 2, "center", {0.0f, 0.0f, 0.0f});
  std::array<float, 3> half = vec3_argument(L, 3, "half_extents", {0.5f, 0.5f, 0.5f});
  for (float& h : half) h = std::clamp(std::fabs(h), 0.001f, 10000.0f);
  const std::array<float, 3> degrees = vec3_argument(L, 4, "rotation", {0.0f, 0.0f, 0.0f});
  const std::array<float, 3> displacement = vec3_argument(L, 5, "displacement", {0.0f, 0.0f, 0.0f});
  EntityArgument ignored;
  if (!lua_isnoneornil(L, 6)) ignored = entity_id_argument(L, 6, context);
  const std::array<float, 4> rotation = quat_to_array(quaternion_from_euler_degrees(degrees[0], degrees[1], degrees[2]));
  LuaRaycastHit hit = preset_hit();
  const bool found = context.physics.box_sweep(context.physics.context, *context.registry, center, half, rotation,
                                               displacement, ignored.found ? ignored.id : StableEntityId{}, hit);
  if (!found) return lua_pushnil(L), 1;
  push_hit(L, hit);
  return 1;
}

template <bool Angular>
int world_get_velocity(lua_State* L, LuaScriptContext& context) {
  if (context.registry == nullptr || context.physics.velocity == nullptr) return lua_pushnil(L), 1;
  const bool allowed = (context.declared_reads & component_bit(ScriptComponent::RigidBody)) != 0 ||
                       context.writes(ScriptComponent::RuntimePhysicsControl);
  if (!allowed) script_error(rigid_body_not_declared);
  const EntityArgument entity = entity_id_argument(L, 2, context);
  std::array<float, 3> velocity{0.0f, 0.0f, 0.0f};
  const bool found = entity.found && context.physics.velocity(context.physics.context, *context.registry, entity.id,
                                                              Angular, velocity);
  if (!found) return lua_pushnil(L), 1;
  push_vec3_array(L, velocity[0], velocity[1], velocity[2]);
  return 1;
}

// Control ---------------------------------------------------------------------------------------

// The entity's control, created with defaults when it has none; null when there is no such
// entity. Raises when RuntimePhysicsControl was not declared in schema.writes.
RuntimePhysicsControl* physics_control_for(LuaScriptContext& context, const EntityArgument& entity) {
  require_declared_write(context, ScriptComponent::RuntimePhysicsControl);
  if (context.registry == nullptr || !entity.found) return nullptr;
  const std::optional<ecs::Entity> e = context.registry->entt_entity(entity.id);
  if (!e) return nullptr;
  ecs::Registry& r = context.registry->entt_registry();
  if (RuntimePhysicsControl* control = r.try_get<RuntimePhysicsControl>(*e)) return control;
  return &r.emplace<RuntimePhysicsControl>(*e);
}

std::optional<ecs::Entity> control_entity(LuaScriptContext& context, const EntityArgument& entity) {
  if (context.registry == nullptr || !entity.found) return std::nullopt;
  return context.registry->entt_entity(entity.id);
}

template <int Kind>
int world_physics_vector(lua_State* L, LuaScriptContext& context) {
  const EntityArgument entity = required_entity_argument(L, 2, context);
  if (physics_control_for(context, entity) == nullptr) return 0;
  // The control exists before the numbers are read, as callers observe when one is missing.
  const float x = finite_argument(L, 3, "x");
  const float y = finite_argument(L, 4, "y");
  const float z = finite_argument(L, 5, "z");
  RuntimePhysicsControl* control = physics_control_for(context, entity);
  if (control == nullptr) return 0;
  const std::optional<ecs::Entity> e = control_entity(context, entity);
  ecs::Registry& r = context.registry->entt_registry();
  switch (Kind) {
    case 0:  // linear velocity of a body
    case 1:  // linear velocity of a character
      control->linear_velocity = {x, y, z};
      control->controlled_axes = {true, true, true};
      if (Kind == 0) {
        r.remove<RuntimeStableContactMotion>(*e);
      } else {
        r.emplace_or_replace<RuntimeStableContactMotion>(*e);
      }
      break;
    case 2:
      control->angular_velocity = {x, y, z};
      control->controlled_angular_axes = {true, true, true};
      break;
    case 3:
      control->linear_impulse = {x, y, z};
      control->has_linear_impulse = true;
      context.shared->immediate_physics_step = true;
      break;
    default:
      control->angular_impulse = {x, y, z};
      control->has_angular_impulse = true;
      context.shared->immediate_physics_step = true;
      break;
  }
  return 0;
}

int world_set_character_movement(lua_State* L, LuaScriptContext& context) {
  const EntityArgument entity = required_entity_argument(L, 2, context);
  if (physics_control_for(context, entity) == nullptr) return 0;
  luaL_checktype(L, 3, LUA_TTABLE);
  CharacterMovementConfig config;
  static constexpr const char* keys[4] = {"step_height", "ground_snap", "step_down_extra", "max_slope_degrees"};
  float* fields[4] = {&config.step_height, &config.ground_snap, &config.step_down_extra, &config.max_slope_degrees};
  for (int i = 0; i < 4; ++i) {
    if (raw_field(L, 3, keys[i]) != LUA_TNIL) {
      *fields[i] = finite_float(L, luaL_checknumber(L, -1), NumberOrigin{3, nullptr, keys[i]});
    }
    lua_pop(L, 1);
  }
  RuntimePhysicsControl* control = physics_control_for(context, entity);
  if (control == nullptr) return 0;
  control->character_movement = config;
  control->has_character_movement = true;
  return 0;
}

int world_set_velocity_2d(lua_State* L, LuaScriptContext& context) {
  if (context.registry == nullptr) return 0;
  require_declared_write(context, ScriptComponent::RuntimePhysicsControl);
  const EntityArgument entity = required_entity_argument(L, 2, context);
  const bool has_x = !lua_isnoneornil(L, 3);
  const bool has_y = !lua_isnoneornil(L, 4);
  const float x = has_x ? finite_argument(L, 3, "x") : 0.0f;
  const float y = has_y ? finite_argument(L, 4, "y") : 0.0f;
  const std::optional<ecs::Entity> e = control_entity(context, entity);
  if (!e) return 0;
  ecs::Registry& r = context.registry->entt_registry();
  const RuntimePhysicsControl* current = r.try_get<RuntimePhysicsControl>(*e);
  RuntimePhysicsControl control = current != nullptr ? *current : RuntimePhysicsControl{};
  if (has_x) {
    control.linear_velocity[0] = x;
    control.controlled_axes[0] = true;
  }
  if (has_y) {
    control.linear_velocity[1] = y;
    control.controlled_axes[1] = true;
  }
  control.linear_velocity[2] = 0.0f;
  control.controlled_axes[2] = true;
  r.emplace_or_replace<RuntimePhysicsControl>(*e, control);
  return 0;
}

// Movement ---------------------------------------------------------------------------------------

template <bool Turn>
int world_move_by_input(lua_State* L, LuaScriptContext& context) {
  const StableEntityId id{*static_cast<std::uint64_t*>(check_object(L, 2, ScriptObject::Entity))};
  float speed = 0.0f;
  if (lua_type(L, 3) == LUA_TTABLE) {
    speed = option_number(L, 3, "speed", 0.0f);
  } else {
    speed = finite_argument(L, 3, "speed");
  }
  const float dt = finite_argument(L, 4, "dt");
  const float jump = lua_gettop(L) >= 5 ? finite_argument(L, 5, "jump_velocity") : 0.0f;

  if (context.registry == nullptr) return 0;
  const std::optional<ecs::Entity> e = context.registry->entt_entity(id);
  ecs::Registry& r = context.registry->entt_registry();
  if (!e || !r.all_of<RuntimeTransform>(*e)) return 0;
  require_declared_write(context, ScriptComponent::RuntimeTransform);
  if (context.shared == nullptr) return 0;

  const std::array<float, 2> axis = runtime_movement_axis(context.input);
  const bool moving = std::fabs(axis[0]) > movement_epsilon || std::fabs(axis[1]) > movement_epsilon;
  const bool jumping = context.input.jump_pressed && std::fabs(jump) > movement_epsilon;
  const std::array<float, 4> facing = yaw_rotation(std::atan2(axis[0], axis[1]));
  if (is_dynamic_body(r, *e)) {
    const RuntimePhysicsControl* current = r.try_get<RuntimePhysicsControl>(*e);
    RuntimePhysicsControl control = current != nullptr ? *current : RuntimePhysicsControl{};
    control.linear_velocity[0] = speed * axis[0];
    control.linear_velocity[2] = speed * axis[1];
    control.controlled_axes[0] = true;
    control.controlled_axes[2] = true;
    if (jumping) {
      control.linear_velocity[1] = jump;
      control.controlled_axes[1] = true;
    }
    // The body turns to face its run through the one-shot rotation of its control.
    if (Turn && moving) {
      control.target_rotation = facing;
      control.has_target_rotation = true;
    }
    r.emplace_or_replace<RuntimePhysicsControl>(*e, control);
    r.emplace_or_replace<RuntimeStableContactMotion>(*e);
    return 0;
  }
  std::array<float, 2>& offset = context.shared->input_offsets[id];
  const std::array<float, 2> next{offset[0] + axis[0] * speed * dt, offset[1] + axis[1] * speed * dt};
  RuntimeTransform& t = r.get<RuntimeTransform>(*e);
  std::array<float, 3> moved = t.translation;
  moved[0] += next[0];
  moved[1] += next[1];
  if (jumping) moved[1] += jump * dt;
  require_finite_move(L, next[0], next[1], moved);
  offset = next;
  t.translation = moved;
  if (Turn && moving) t.rotation = facing;
  return 0;
}

int world_move_by_input_2d(lua_State* L, LuaScriptContext& context) {
  const StableEntityId id{*static_cast<std::uint64_t*>(check_object(L, 2, ScriptObject::Entity))};
  const float speed = finite_argument(L, 3, "speed");
  const float dt = finite_argument(L, 4, "dt");
  const float jump = lua_gettop(L) >= 5 ? finite_argument(L, 5, "jump_velocity") : 0.0f;

  if (context.registry == nullptr) return 0;
  const std::optional<ecs::Entity> e = context.registry->entt_entity(id);
  ecs::Registry& r = context.registry->entt_registry();
  if (!e || !r.all_of<RuntimeTransform>(*e)) return 0;
  require_declared_write(context, ScriptComponent::RuntimeTransform);

  const float x = runtime_movement_axis(context.input)[0];
  const bool moving = std::fabs(x) > movement_epsilon;
  const bool jumping = context.input.jump_pressed && std::fabs(jump) > movement_epsilon;
  if (is_dynamic_body(r, *e)) {
    const RuntimePhysicsControl* current = r.try_get<RuntimePhysicsControl>(*e);
    RuntimePhysicsControl control = current != nullptr ? *current : RuntimePhysicsControl{};
    control.linear_velocity[0] = x * speed;
    control.linear_velocity[2] = 0.0f;
    control.controlled_axes[0] = true;
    control.controlled_axes[2] = true;
    if (moving) {
      control.target_rotation = facing_rotation_for_2d_x(x);
      control.has_target_rotation = true;
    }
    if (jumping) {
      control.linear_velocity[1] = jump;
      control.controlled_axes[1] = true;
    }
    r.emplace_or_replace<RuntimePhysicsControl>(*e, control);
    r.emplace_or_replace<RuntimeStableContactMotion>(*e);
    return 0;
  }
  RuntimeTransform& t = r.get<RuntimeTransform>(*e);
  std::array<float, 3> moved = t.translation;
  moved[0] += x * speed * dt;
  if (jumping) moved[1] += jump * dt;
  moved[2] = 0.0f;
  require_finite_move(L, 0.0f, 0.0f, moved);
  t.translation = moved;
  if (moving) t.rotation = facing_rotation_for_2d_x(x);
  return 0;
}

}  // namespace

const luaL_Reg world_physics_methods[] = {
    {"input_axis", world_entry<world_input_axis>},
    {"look_delta", world_entry<world_look_delta>},
    {"input", world_entry<world_input>},
    {"tilt", world_entry<world_tilt>},
    {"touch", world_entry<world_touch>},
    {"jump_pressed", world_entry<world_input_flag<&RuntimeInputFrame::jump_pressed>>},
    {"primary_pressed", world_entry<world_input_flag<&RuntimeInputFrame::primary_pressed>>},
    {"primary_down", world_entry<world_input_flag<&RuntimeInputFrame::primary_down>>},
    {"secondary_pressed", world_entry<world_input_flag<&RuntimeInputFrame::secondary_pressed>>},
    {"secondary_down", world_entry<world_input_flag<&RuntimeInputFrame::secondary_down>>},
    {"is_on_ground", world_entry<world_is_on_ground>},
    {"raycast", world_entry<world_raycast>},
    {"sweep_box", world_entry<world_sweep_box>},
    {"get_linear_velocity", world_entry<world_get_velocity<false>>},
    {"get_angular_velocity", world_entry<world_get_velocity<true>>},
    {"set_linear_velocity", world_entry<world_physics_vector<0>>},
    {"set_character_velocity", world_entry<world_physics_vector<1>>},
    {"set_angular_velocity", world_entry<world_physics_vector<2>>},
    {"apply_impulse", world_entry<world_physics_vector<3>>},
    {"apply_angular_impulse", world_entry<world_physics_vector<4>>},
    {"set_character_movement", world_entry<world_set_character_movement>},
    {"set_velocity_2d", world_entry<world_set_velocity_2d>},
    {"move_by_input", world_entry<world_move_by_input<false>>},
    {"move_by_input_3d", world_entry<world_move_by_input<true>>},
    {"move_by_input_2d", world_entry<world_move_by_input_2d>},
    {nullptr, nullptr},
};

}  // namespace nalvo
