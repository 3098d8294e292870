#pragma once

// Behaviour bodies that hand the world hostile values rather than hostile work: every
// numeric argument of every world call (and every number field a script writes) given NaN,
// the infinities and a number beyond the float range, hundreds of times an update, each
// refusal caught by the script; and bodies reparented every update,
// under a moving body and back, with the cycle that would close refused, and bodies spawned
// under a parent; finite numbers at the edges (zero, negative, huge); spawns reparented and
// destroyed in the update that made them. Their ticks and memory go beside the goals like
// the other bodies'.

#include <string>
#include <vector>

namespace hostile_world {

struct WorldBody {
  const char* name;
  std::string source;
};

inline std::string world_module(const std::string& options, const std::string& body) {
  return "return nalvo.system('hostile', {" + options + "}, function(world, dt)\n" + body + "\nend)\n";
}

inline std::vector<WorldBody> bodies() {
  const std::string writes =
      "reads = { 'RigidBody', 'RuntimeTransform' }, writes = { 'RuntimeTransform', 'RuntimePhysicsControl', "
      "'RuntimeUvAnimation', 'AnimationPlayback', 'AudioSource' }";
  const std::string non_finite_calls =
      "local crate, camera = world:find_path('/World/Crate'), world:find_path('/World/Camera')\n"
      "local calls = {\n"
      "  function(x) world:translate(crate, x, 0, 0) end, function(x) world:rotate(crate, 0, x, 0) end,\n"
      "  function(x) world:scale_by(crate, x) end,\n"
      "  function(x) world:set_transform(crate, { position = { 0, x, 0 } }) end,\n"
      "  function(x) world:set_world_transform(crate, { scale = x }) end,\n"
      "  function(x) world:tween_transform(crate, { position = { 0, 1, 0 }, duration = x }) end,\n"
      "  function(x) world:follow(camera, crate, { offset = { 0, x, 0 } }) end,\n"
      "  function(x) world:spin(crate, x) end, function(x) world:orbit(camera, { radius = x }) end,\n"
      "  function(x) world:ping_pong(camera, { amplitude = x }) end, function(x) world:pulse(camera, x) end,\n"
      "  function(x) world:set_linear_velocity(crate, x, 0, 0) end, function(x) world:apply_impulse(crate, 0, x, 0) end,\n"
      "  function(x) world:set_angular_velocity(crate, 0, 0, x) end,\n"
      "  function(x) world:raycast({ 0, x, 0 }, { 0, -1, 0 }, 10) end, function(x) world:sweep_box({ 0, 5, 0 }, { x, 1, 1 }) end,\n"
      "  function(x) world:is_on_ground(crate, x) end, function(x) world:spawn(crate, { position = { x, 0, 0 } }) end,\n"
      "  function(x) world:destroy_after(crate, x) end, function(x) world:play_sound(1, x) end,\n"
      "  function(x) world:play_animation(crate, 'Run', 0.1, true, x) end,\n"
      "  function(x) world:tween_uv(crate, { offset_u = x }) end, function(x) world:after('t', x) end,\n"
      "  function(x) world:move_by_input(camera, x, 0.1) end,\n"
      // Every other numeric argument of every world call, and the component fields a script writes.
      "  function(x) world:translate(crate, 0, x, 0) end, function(x) world:translate(crate, 0, 0, x) end,\n"
      "  function(x) world:rotate(crate, x, 0, 0) end, function(x) world:rotate(crate, 0, 0, x) end,\n"
      "  function(x) world:scale_by(crate, 1, x, 1) end, function(x) world:scale_by(crate, 1, 1, x) end,\n"
      "  function(x) world:set_transform(crate, { rotation = { x, 0, 0 } }) end,\n"
      "  function(x) world:set_transform(crate, { scale = { 1, 1, x } }) end,\n"
      "  function(x) world:set_world_transform(crate, { position = { x, 0, 0 } }) end,\n"
      "  function(x) world:set_world_transform(crate, { rotation = { 0, 0, x } }) end,\n"
      "  function(x) world:transform_point(crate, { 0, x, 0 }) end, function(x) world:transform_direction(crate, { x, 0, 0 }) end,\n"
      "  function(x) world:tween_transform(crate, { position = { x, 0, 0 } }) end,\n"
      "  function(x) world:tween_transform(crate, { rotation = { 0, x, 0 }, scale = { 1, x, 1 } }) end,\n"
      "  function(x) world:follow(camera, crate, { response = x }) end,\n"
      "  function(x) world:spin(crate, { axis = { 0, x, 0 }, degrees_per_second = x }) end,\n"
      "  function(x) world:orbit(camera, { center = { x, 0, 0 }, axis = { 0, 1, 0 }, degrees_per_second = x }) end,\n"
      "  function(x) world:orbit(camera, { axis = { x, 1, 0 }, phase_degrees = x }) end,\n"
      "  function(x) world:ping_pong(camera, { axis = { 0, x, 0 }, cycles_per_second = x, phase = x }) end,\n"
      "  function(x) world:pulse(camera, 0.2, x) end, function(x) world:pulse(camera, { amplitude = x, phase = x }) end,\n"
      "  function(x) world:find_transform_overlap(crate, { x, 0, 0 }, { 1, x, 1 }) end,\n"
      "  function(x) world:spawn(crate, { rotation = { 0, x, 0 }, scale = x, lifetime = x }) end,\n"
      "  function(x) world:raycast({ 0, 5, 0 }, { 0, x, 0 }, x) end,\n"
      "  function(x) world:sweep_box({ x, 5, 0 }, { 1, 1, 1 }, { 0, x, 0 }, { 0, x, 0 }) end,\n"
      "  function(x) world:set_linear_velocity(crate, 0, x, x) end, function(x) world:apply_impulse(crate, x, 0, x) end,\n"
      "  function(x) world:set_angular_velocity(crate, x, x, 0) end,\n"
      "  function(x) world:apply_angular_impulse(crate, x, 0, x) end,\n"
      "  function(x) world:set_character_velocity(crate, x, 0, 0) end,\n"
      "  function(x) world:set_character_movement(crate, { step_height = x, ground_snap = x, step_down_extra = x,\n"
      "    max_slope_degrees = x }) end,\n"
      "  function(x) world:set_velocity_2d(crate, x, x) end,\n"
      "  function(x) world:move_by_input(camera, 2, x, x) end, function(x) world:move_by_input(camera, { speed = x }, 0.1) end,\n"
      "  function(x) world:move_by_input_3d(camera, x, 0.1, x) end, function(x) world:move_by_input_2d(camera, x, x, x) end,\n"
      "  function(x) world:play_animation(crate, 'Run', x) end,\n"
      "  function(x) world:play_animation_range(crate, x, 10, x) end, function(x) world:play_animation_range(crate, 0, x) end,\n"
      "  function(x) world:play_animation_clip_range(crate, 'Run', x, x, x, true, x) end,\n"
      "  function(x) world:tween_uv(crate, { offset = { x, x }, scale = { x, 1 }, duration = x }) end,\n"
      "  function(x) world:tween_uv(crate, { offset_v = x, scale_u = x, scale_v = x, rotation_degrees = x }) end,\n"
      "  function(x) world:play_sound('chime', x) end, function(x) world:set_loop_sound('hum', 'chime', true, x) end,\n"
      "  function(x) world:every('u', x) end, function(x) world:state_add('n', x, x) end,\n"
      "  function(x) for e, t in world:view('RuntimeTransform') do t.translation_y = x; t.scale_x = x end end,\n"
      "  function(x) for e, t in world:view('RuntimeTransform') do t:translate(x, 0, 0); t:rotate(0, 0, x) end end,\n"
      "  function(x) for e, a in world:view('AudioSource') do a.volume = x end end,\n"
      "}\n"
      "local bad = { 0/0, 1/0, -1/0, 1e300 }\n";
  return {
      {"non-finite arguments, 292 an update",
       world_module(writes, non_finite_calls +
                                "for _, call in ipairs(calls) do for _, x in ipairs(bad) do pcall(call, x) end end")},
      // Finite numbers at the edges the refusals leave open: zero, a negative zero, negative,
      // huge within and at the float range, and a subnormal.
      {"zero, negative and huge arguments, 584 an update",
       world_module(writes, non_finite_calls +
                                "local edges = { 0, -0.0, -1, -1e30, 1e30, 3.4e38, -3.4e38, 1e-310 }\n"
                                "for _, call in ipairs(calls) do for _, x in ipairs(edges) do pcall(call, x) end end")},
      {"non-finite arguments, one an update",
       world_module(writes, non_finite_calls +
                                "local n = (world:state_get('n') or 0) % (#calls * #bad)\n"
                                "world:state_set('n', n + 1)\n"
                                "calls[n // #bad + 1](bad[n % #bad + 1])")},
      {"bodies reparented every update",
       world_module("", "local n = (world:state_get('n') or 0) + 1\nworld:state_set('n', n)\n"
                        "if n % 2 == 0 then world:reparent('/World/Crate', '/World/Ball')\n"
                        "else world:reparent('/World/Crate', nil) end\n"
                        "world:reparent('/World/Ball', '/World/Crate')\n"
                        "if n % 30 == 0 then\n"
                        "  world:spawn('/World/Crate', { parent = '/World/Ball', position = { 0, 1, 0 }, lifetime = 1 })\n"
                        "end")},
      // Spawned entities reparented, destroyed and named as parents again in the update that
      // made them: the destroy comes last, and takes what was put under the destroyed.
      {"spawn, reparent and destroy in one update",
       world_module("", "local s = world:spawn('/World/Crate', { position = { 0, 3, 0 } })\n"
                        "local t = world:spawn('/World/Crate', { parent = s, position = { 0, 1, 0 } })\n"
                        "world:reparent(t, nil)\nworld:destroy(s)\nworld:reparent(t, s)\n"
                        "world:reparent(s, t)\nworld:destroy(t)")},
  };
}

}  // namespace hostile_world
