// What a script hands the world. Every world call that takes a number refuses NaN and the
// infinities (and doubles beyond the float range where the world keeps a float) with an
// error naming the call and the argument, refuses a scale of zero and an edit whose result
// leaves the float range, and the world never keeps a number that is not finite. A call that
// answers nothing refuses a value that names no entity; one that answers gives its answer.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "nalvo/world/transform_math.h"
#include "script_fixture.h"

namespace nalvo::test {
namespace {

constexpr const char* module_options =
    "reads = { 'RigidBody', 'RuntimeTransform' }, "
    "writes = { 'RuntimeTransform', 'RuntimePhysicsControl', 'AnimationPlayback', 'RuntimeUvAnimation', "
    "'AudioSource' }";

// A ground, a crate resting on it, a camera and a speaker; the module runs `body` once, on
// its first update.
CookedSceneSnapshot numbers_scene(const std::string& body) {
  const std::string source = "return nalvo.system('numbers', {" + std::string(module_options) +
                             "}, function(world, dt)\n"
                             "  if world:state_get('ran') then return end\n"
                             "  world:state_set('ran', true)\n"
                             "  local crate = world:find_path('/World/Crate')\n"
                             "  local camera = world:find_path('/World/Camera')\n" +
                             body + "\nend)\n";
  return SceneBuilder()
      .entity("Ground", std::nullopt, {transform_record(0, -0.5f, 0), box_body_record(0, {20, 1, 20})})
      .entity("Crate", std::nullopt, {transform_record(0, 0.5f, 0), box_body_record(1)})
      .entity("Camera", std::nullopt, {transform_record(0, 4, 10)})
      .entity("Speaker", std::nullopt,
              {transform_record(0, 0, 0), record("AudioSource", encode_audio_source_payload(AudioSource{}))})
      .asset(script_asset("numbers", source))
      .build();
}

bool finite3(const std::array<float, 3>& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// Every number the world holds for its entities, checked; the names of those that are not
// finite.
std::string non_finite_state(RuntimeWorld& world) {
  std::string bad;
  ecs::Registry& r = world.registry().entt_registry();
  r.view<StableIdComponent, RuntimeTransform>().each([&](const StableIdComponent& sid, const RuntimeTransform& t) {
    if (!finite_pose(t)) bad += "transform of " + world.registry().entity_path(sid.id).value_or("?") + "; ";
  });
  r.view<RuntimePhysicsControl>().each([&](const RuntimePhysicsControl& c) {
    if (!finite3(c.linear_velocity) || !finite3(c.angular_velocity) || !finite3(c.linear_impulse) ||
        !finite3(c.angular_impulse) || !std::isfinite(c.character_movement.step_height)) {
      bad += "physics control; ";
    }
  });
  r.view<AnimationPlayback>().each([&](const AnimationPlayback& p) {
    if (!std::isfinite(p.speed) || !std::isfinite(p.frames_per_second) || !std::isfinite(p.fade_duration_seconds)) {
      bad += "animation; ";
    }
  });
  r.view<RuntimeUvAnimation>().each([&](const RuntimeUvAnimation& uv) {
    if (!std::isfinite(uv.offset[0]) || !std::isfinite(uv.target_offset[0]) || !std::isfinite(uv.offset_duration_seconds[0])) {
      bad += "uv animation; ";
    }
  });
  r.view<AudioSource>().each([&](const AudioSource& a) {
    if (!std::isfinite(a.volume)) bad += "audio source; ";
  });
  return bad;
}

struct Refusal {
  std::string call;      // the body's call, with X where the bad number goes
  std::string expected;  // what the message names: the call and the argument
  bool double_kept = false;  // the value stays a double: 1e300 is a number it takes
};

// Runs the call with each bad number in place of X: the module's one diagnostic names the
// call and the argument, and after a second of ticks the world holds nothing non-finite.
void expect_refusals(const std::vector<Refusal>& cases) {
  static const struct {
    const char* lua;
    const char* shown;
  } bad_numbers[] = {{"0/0", "nan"}, {"1/0", "inf"}, {"-1/0", "-inf"}, {"1e300", "1e+300"}};
  for (const Refusal& c : cases) {
    for (const auto& bad : bad_numbers) {
      if (c.double_kept && std::string(bad.lua) == "1e300") continue;
      std::string call = c.call;
      for (std::size_t at = call.find('X'); at != std::string::npos; at = call.find('X', at)) {
        call.replace(at, 1, bad.lua);
      }
      SCOPED_TRACE(call);
      ScriptWorld w;
      w.load(numbers_scene(call));
      w.tick(60);
      const std::string diagnostics = w.diagnostics();
      EXPECT_NE(diagnostics.find(c.expected + " must be a finite number, not " + bad.shown), std::string::npos)
          << diagnostics;
      EXPECT_EQ(non_finite_state(w.world), "");
    }
  }
}

TEST(WorldArguments, TransformCallsRefuseNonFiniteNumbers) {
  expect_refusals({
      {"world:translate(crate, X, 0, 0)", "world:translate: argument 2 (x)"},
      {"world:translate('/World/Camera', 0, 0, X)", "world:translate: argument 4 (z)"},
      {"world:rotate(crate, 0, X, 0)", "world:rotate: argument 3 (y)"},
      {"world:scale_by(crate, X)", "world:scale_by: argument 2 (x)"},
      {"world:scale_by(crate, 2, 2, X)", "world:scale_by: argument 4 (z)"},
      {"world:set_transform(crate, { position = { 0, X, 0 } })", "world:set_transform: option 'position' component y"},
      {"world:set_transform(crate, { translation = { x = X } })",
       "world:set_transform: option 'translation' component x"},
      {"world:set_transform(crate, { rotation = { 0, 0, X } })", "world:set_transform: option 'rotation' component z"},
      {"world:set_transform(crate, { scale = X })", "world:set_transform: option 'scale'"},
      {"world:set_world_transform(camera, { position = { X, 1, 1 } })",
       "world:set_world_transform: option 'position' component x"},
      {"world:set_world_transform(camera, { scale = { 1, X, 1 } })",
       "world:set_world_transform: option 'scale' component y"},
      {"world:transform_point(crate, { X, 0, 0 })", "world:transform_point: argument 2 (point) component x"},
      {"world:transform_direction(crate, { 0, 0, X })", "world:transform_direction: argument 2 (direction) component z"},
      {"world:tween_transform(crate, { position = { 0, 2, 0 }, duration = X })", "world:tween_transform: option 'duration'"},
      {"world:tween_transform(crate, { scale = { X, 1, 1 } })", "world:tween_transform: option 'scale' component x"},
      {"world:follow(camera, crate, { offset = { 0, X, 0 } })", "world:follow: option 'offset' component y"},
      {"world:follow(camera, crate, { response = X })", "world:follow: option 'response'"},
      {"world:spin(camera, X)", "world:spin: argument 2 (degrees_per_second)"},
      {"world:spin(camera, { axis = { X, 1, 0 } })", "world:spin: option 'axis' component x"},
      {"world:orbit(camera, { radius = X })", "world:orbit: option 'radius'"},
      {"world:orbit(camera, { center = { 0, 0, X } })", "world:orbit: option 'center' component z"},
      {"world:orbit(camera, { phase_degrees = X })", "world:orbit: option 'phase_degrees'"},
      {"world:ping_pong(camera, { amplitude = X })", "world:ping_pong: option 'amplitude'"},
      {"world:ping_pong(camera, { cycles_per_second = X })", "world:ping_pong: option 'cycles_per_second'"},
      {"world:pulse(camera, X)", "world:pulse: argument 2 (amplitude)"},
      {"world:pulse(camera, 0.2, X)", "world:pulse: argument 3 (cycles_per_second)"},
      {"world:pulse(camera, { phase = X })", "world:pulse: option 'phase'"},
      {"world:translate(crate, 0, X, 0)", "world:translate: argument 3 (y)"},
      {"world:rotate(crate, X, 0, 0)", "world:rotate: argument 2 (x)"},
      {"world:rotate(crate, 0, 0, X)", "world:rotate: argument 4 (z)"},
      {"world:scale_by(crate, 2, X)", "world:scale_by: argument 3 (y)"},
      {"world:set_world_transform(camera, { translation = { 0, X, 0 } })",
       "world:set_world_transform: option 'translation' component y"},
      {"world:set_world_transform(camera, { rotation = { X, 0, 0 } })",
       "world:set_world_transform: option 'rotation' component x"},
      {"world:set_world_transform(camera, { scale = X })", "world:set_world_transform: option 'scale'"},
      {"world:transform_point(crate, { 0, X, 0 })", "world:transform_point: argument 2 (point) component y"},
      {"world:tween_transform(crate, { position = { X, 1, 0 } })", "world:tween_transform: option 'position' component x"},
      {"world:tween_transform(crate, { rotation = { 0, X, 0 } })", "world:tween_transform: option 'rotation' component y"},
      {"world:tween_transform(crate, { scale = X })", "world:tween_transform: option 'scale'"},
      {"world:spin(camera, { degrees_per_second = X })", "world:spin: option 'degrees_per_second'"},
      {"world:orbit(camera, { axis = { 0, X, 0 } })", "world:orbit: option 'axis' component y"},
      {"world:orbit(camera, { degrees_per_second = X })", "world:orbit: option 'degrees_per_second'"},
      {"world:ping_pong(camera, { axis = { 0, 0, X } })", "world:ping_pong: option 'axis' component z"},
      {"world:ping_pong(camera, { phase = X })", "world:ping_pong: option 'phase'"},
      {"world:pulse(camera, { amplitude = X })", "world:pulse: option 'amplitude'"},
      {"world:pulse(camera, { cycles_per_second = X })", "world:pulse: option 'cycles_per_second'"},
  });
}

TEST(WorldArguments, EntityPhysicsAndMediaCallsRefuseNonFiniteNumbers) {
  expect_refusals({
      {"world:find_transform_overlap(crate, { X, 0, 0 }, { 1, 1, 1 })",
       "world:find_transform_overlap: argument 2 (center) component x"},
      {"world:find_transform_overlap(crate, { 0, 0, 0 }, { 1, X, 1 })",
       "world:find_transform_overlap: argument 3 (half_extents) component y"},
      {"world:spawn(crate, { position = { 0, X, 0 } })", "world:spawn: option 'position' component y"},
      {"world:spawn(crate, { scale = X })", "world:spawn: option 'scale'"},
      {"world:spawn(crate, { lifetime = X })", "world:spawn: option 'lifetime'"},
      {"world:destroy_after(crate, X)", "world:destroy_after: argument 2 (seconds)"},
      {"world:is_on_ground(crate, X)", "world:is_on_ground: argument 2 (probe_distance)"},
      {"world:raycast({ 0, X, 0 }, { 0, -1, 0 }, 10)", "world:raycast: argument 1 (origin) component y"},
      {"world:raycast({ 0, 5, 0 }, { 0, -1, 0 }, X)", "world:raycast: argument 3 (max_distance)"},
      {"world:sweep_box({ 0, 5, 0 }, { X, 1, 1 })", "world:sweep_box: argument 2 (half_extents) component x"},
      {"world:sweep_box({ 0, 5, 0 }, { 1, 1, 1 }, { 0, X, 0 })", "world:sweep_box: argument 3 (rotation) component y"},
      {"world:sweep_box({ 0, 5, 0 }, { 1, 1, 1 }, { 0, 0, 0 }, { 0, X, 0 })",
       "world:sweep_box: argument 4 (displacement) component y"},
      {"world:set_linear_velocity(crate, X, 0, 0)", "world:set_linear_velocity: argument 2 (x)"},
      {"world:set_character_velocity(crate, 0, 0, X)", "world:set_character_velocity: argument 4 (z)"},
      {"world:set_angular_velocity(crate, 0, X, 0)", "world:set_angular_velocity: argument 3 (y)"},
      {"world:apply_impulse(crate, 0, X, 0)", "world:apply_impulse: argument 3 (y)"},
      {"world:apply_angular_impulse(crate, X, 0, 0)", "world:apply_angular_impulse: argument 2 (x)"},
      {"world:set_character_movement(crate, { step_height = X })", "world:set_character_movement: option 'step_height'"},
      {"world:set_velocity_2d(crate, nil, X)", "world:set_velocity_2d: argument 3 (y)"},
      {"world:move_by_input(crate, X, 0.1)", "world:move_by_input: argument 2 (speed)"},
      {"world:move_by_input(crate, { speed = X }, 0.1)", "world:move_by_input: option 'speed'"},
      {"world:move_by_input_3d(camera, 2, X)", "world:move_by_input_3d: argument 3 (dt)"},
      {"world:move_by_input_2d(camera, 2, 0.1, X)", "world:move_by_input_2d: argument 4 (jump_velocity)"},
      {"world:play_animation(crate, 'Run', X)", "world:play_animation: argument 3 (fade_seconds)"},
      {"world:play_animation(crate, 'Run', 0.1, true, X)", "world:play_animation: argument 5 (speed)"},
      {"world:play_animation_clip_range(crate, 'Run', X, 10)", "world:play_animation_clip_range: argument 3 (start_frame)"},
      {"world:play_animation_range(crate, 0, 10, X)", "world:play_animation_range: argument 4 (frames_per_second)"},
      {"world:tween_uv(crate, { offset_u = X })", "world:tween_uv: option 'offset_u'"},
      {"world:tween_uv(crate, { scale = { 1, X } })", "world:tween_uv: option 'scale' component y"},
      {"world:tween_uv(crate, { offset_u = 1, duration = X })", "world:tween_uv: option 'duration'"},
      {"world:play_sound(1, X)", "world:play_sound: argument 2 (volume)"},
      {"world:set_loop_sound('hum', 1, true, X)", "world:set_loop_sound: argument 4 (volume)"},
      {"world:after('t', X)", "world:after: argument 2 (seconds)", true},
      {"world:every('t', X)", "world:every: argument 2 (seconds)", true},
      {"world:state_add('n', X)", "world:state_add: argument 2 (amount)", true},
      {"world:state_add('n', 1, X)", "world:state_add: argument 3 (start)", true},
      {"world:spawn(crate, { rotation = { X, 0, 0 } })", "world:spawn: option 'rotation' component x"},
      {"world:spawn(crate, { translation = { 0, 0, X } })", "world:spawn: option 'translation' component z"},
      // The alias is told by the name of the call it stands for.
      {"world:spawn_effect(crate, { position = { X, 0, 0 } })", "world:spawn: option 'position' component x"},
      {"world:raycast({ 0, 5, 0 }, { 0, X, 0 }, 10)", "world:raycast: argument 2 (direction) component y"},
      {"world:sweep_box({ X, 5, 0 }, { 1, 1, 1 })", "world:sweep_box: argument 1 (center) component x"},
      {"world:set_linear_velocity(crate, 0, 0, X)", "world:set_linear_velocity: argument 4 (z)"},
      {"world:apply_impulse(crate, 0, 0, X)", "world:apply_impulse: argument 4 (z)"},
      {"world:apply_angular_impulse(crate, 0, X, 0)", "world:apply_angular_impulse: argument 3 (y)"},
      {"world:set_character_movement(crate, { ground_snap = X })", "world:set_character_movement: option 'ground_snap'"},
      {"world:set_character_movement(crate, { step_down_extra = X })",
       "world:set_character_movement: option 'step_down_extra'"},
      {"world:set_character_movement(crate, { max_slope_degrees = X })",
       "world:set_character_movement: option 'max_slope_degrees'"},
      {"world:set_velocity_2d(crate, X, 0)", "world:set_velocity_2d: argument 2 (x)"},
      {"world:move_by_input(crate, 2, X)", "world:move_by_input: argument 3 (dt)"},
      {"world:move_by_input(crate, 2, 0.1, X)", "world:move_by_input: argument 4 (jump_velocity)"},
      {"world:move_by_input_3d(camera, X, 0.1)", "world:move_by_input_3d: argument 2 (speed)"},
      {"world:move_by_input_2d(camera, X, 0.1)", "world:move_by_input_2d: argument 2 (speed)"},
      {"world:move_by_input_2d(camera, 2, X)", "world:move_by_input_2d: argument 3 (dt)"},
      {"world:play_animation_range(crate, X, 10)", "world:play_animation_range: argument 2 (start_frame)"},
      {"world:play_animation_range(crate, 0, X)", "world:play_animation_range: argument 3 (end_frame)"},
      {"world:play_animation_clip_range(crate, 'Run', 0, X)", "world:play_animation_clip_range: argument 4 (end_frame)"},
      {"world:play_animation_clip_range(crate, 'Run', 0, 10, X)",
       "world:play_animation_clip_range: argument 5 (fade_seconds)"},
      {"world:play_animation_clip_range(crate, 'Run', 0, 10, 0.1, true, X)",
       "world:play_animation_clip_range: argument 7 (speed)"},
      {"world:tween_uv(crate, { offset = { X, 0 } })", "world:tween_uv: option 'offset' component x"},
      {"world:tween_uv(crate, { offset_v = X })", "world:tween_uv: option 'offset_v'"},
      {"world:tween_uv(crate, { scale_u = X })", "world:tween_uv: option 'scale_u'"},
      {"world:tween_uv(crate, { scale_v = X })", "world:tween_uv: option 'scale_v'"},
      {"world:tween_uv(crate, { rotation_degrees = X })", "world:tween_uv: option 'rotation_degrees'"},
  });
}

TEST(WorldArguments, ComponentHandlesRefuseNonFiniteNumbers) {
  expect_refusals({
      {"for e, t in world:view('RuntimeTransform') do t.translation_y = X end", "RuntimeTransform.translation_y"},
      {"for e, t in world:view('RuntimeTransform') do t.scale_x = X end", "RuntimeTransform.scale_x"},
      {"for e, t in world:view('RuntimeTransform') do t:translate(0, X, 0) end",
       "RuntimeTransform:translate: argument 2 (y)"},
      {"for e, t in world:view('RuntimeTransform') do t:rotate(X, 0, 0) end", "RuntimeTransform:rotate: argument 1 (x)"},
      {"for e, a in world:view('AudioSource') do a.volume = X end", "AudioSource.volume"},
      {"for e, t in world:view('RuntimeTransform') do t.translation_x = X end", "RuntimeTransform.translation_x"},
      {"for e, t in world:view('RuntimeTransform') do t.scale_z = X end", "RuntimeTransform.scale_z"},
      {"for e, t in world:view('RuntimeTransform') do t:translate(0, 0, X) end",
       "RuntimeTransform:translate: argument 3 (z)"},
      {"for e, t in world:view('RuntimeTransform') do t:rotate(0, X, 0) end", "RuntimeTransform:rotate: argument 2 (y)"},
  });
}

// Finite numbers whose result would not be: a zero scale, and edits that overflow the float
// range or underflow a scale to zero, added up over the calls of one update.
TEST(WorldArguments, ScalesAndResultsOutsideTheFloatRangeAreRefused) {
  const struct {
    const char* body;
    const char* expected;
  } cases[] = {
      {"world:scale_by(crate, 0)", "world:scale_by: argument 2 (x) must not be zero"},
      {"world:scale_by(crate, 1, 1e-50)", "world:scale_by: argument 3 (y) must not be zero"},
      {"world:set_transform(crate, { scale = 0 })", "world:set_transform: option 'scale' component x must not be zero"},
      {"world:set_world_transform(camera, { scale = { 1, 1, 0 } })",
       "world:set_world_transform: option 'scale' component z must not be zero"},
      {"world:tween_transform(crate, { scale = { 1, 0, 1 } })",
       "world:tween_transform: option 'scale' component y must not be zero"},
      {"world:spawn(crate, { scale = { 0, 1, 1 } })", "world:spawn: option 'scale' component x must not be zero"},
      {"for e, t in world:view('RuntimeTransform') do t.scale_z = 0 end", "RuntimeTransform.scale_z must not be zero"},
      {"world:translate(camera, 3e38, 0, 0)\nworld:translate(camera, 3e38, 0, 0)",
       "world:translate: the translation would no longer be finite"},
      {"world:set_transform(camera, { position = { 0, 3e38, 0 } })\nworld:translate(camera, 0, 3e38, 0)",
       "world:translate: the translation would no longer be finite"},
      {"world:scale_by(crate, 1e30)\nworld:scale_by(crate, 1e30)", "world:scale_by: the scale would no longer be finite"},
      {"world:scale_by(crate, 1e-30)\nworld:scale_by(crate, 1e-30)", "world:scale_by: the scale would become zero"},
      {"for e, t in world:view('RuntimeTransform') do t:translate(3e38, 0, 0); t:translate(3e38, 0, 0) end",
       "RuntimeTransform:translate: the translation would no longer be finite"},
      {"world:move_by_input_2d(camera, 3e38, 3e38, 0)", "world:move_by_input_2d: the move would leave"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ScriptWorld w;
    w.load(numbers_scene(c.body));
    w.world.set_keyboard_axis(1, 0);
    w.tick(60);
    EXPECT_TRUE(w.has_diagnostic("numbers", c.expected)) << w.diagnostics();
    EXPECT_EQ(non_finite_state(w.world), "");
  }
}

// Handles that name nothing: 123456789, a path no entity has, a boolean, a table, NaN, nil.
TEST(WorldArguments, CallsThatAnswerNothingRefuseValuesThatNameNoEntity) {
  static const struct {
    const char* lua;
    const char* shown;
  } handles[] = {{"123456789", "the id 123456789"}, {"'/No/Such'", "the path \"/No/Such\""}, {"true", "boolean"},
                 {"{}", "table"}, {"0/0", "the number nan"}, {"nil", "nil"}};
  const struct {
    const char* call;  // H where the handle goes
    const char* expected;
  } cases[] = {
      {"world:rotate(H, 0, 90, 0)", "world:rotate: argument 1 (entity)"},
      {"world:translate(H, 1, 0, 0)", "world:translate: argument 1 (entity)"},
      {"world:set_transform(H, { position = { 0, 1, 0 } })", "world:set_transform: argument 1 (entity)"},
      {"world:set_world_transform(H, { position = { 0, 1, 0 } })", "world:set_world_transform: argument 1 (entity)"},
      {"world:tween_transform(H, { position = { 0, 1, 0 } })", "world:tween_transform: argument 1 (entity)"},
      {"world:orbit(H, { radius = 2 })", "world:orbit: argument 1 (entity)"},
      {"world:look_at(camera, H)", "world:look_at: argument 2 (target)"},
      {"world:follow(camera, H)", "world:follow: argument 2 (target)"},
      {"world:stop_motion(H)", "world:stop_motion: argument 1 (entity)"},
      {"world:destroy_after(H, 1)", "world:destroy_after: argument 1 (entity)"},
      {"world:set_linear_velocity(H, 0, 1, 0)", "world:set_linear_velocity: argument 1 (entity)"},
      {"world:apply_impulse(H, 0, 1, 0)", "world:apply_impulse: argument 1 (entity)"},
      {"world:set_character_movement(H, {})", "world:set_character_movement: argument 1 (entity)"},
      {"world:set_velocity_2d(H, 1, 1)", "world:set_velocity_2d: argument 1 (entity)"},
      {"world:stop_animation(H)", "world:stop_animation: argument 1 (entity)"},
      {"world:resume_animation(H)", "world:resume_animation: argument 1 (entity)"},
      {"world:tween_uv(H, { offset_u = 1 })", "world:tween_uv: argument 1 (entity)"},
      {"world:stop_uv_animation(H)", "world:stop_uv_animation: argument 1 (entity)"},
      {"world:entity_state_set(H, 'k', 1)", "world:entity_state_set: argument 1 (entity)"},
  };
  for (const auto& c : cases) {
    for (const auto& handle : handles) {
      std::string call = c.call;
      call.replace(call.find('H'), 1, handle.lua);
      SCOPED_TRACE(call);
      ScriptWorld w;
      w.load(numbers_scene(call));
      w.tick(2);
      EXPECT_TRUE(w.has_diagnostic("numbers", std::string(c.expected) + " is not an entity (got " + handle.shown + ")"))
          << w.diagnostics();
    }
  }
}

// Calls that answer keep answering; an entity a spawn of this update reserved is one; the
// handle of an entity that has gone finds nothing, quietly.
TEST(WorldArguments, AnswersReservedSpawnsAndHandlesOfEntitiesThatHaveGone) {
  ScriptWorld w;
  w.load(numbers_scene(
      "world:state_set('transform', world:get_transform('/No/Such') == nil)\n"
      "world:state_set('reparent', world:reparent(123456789, crate))\n"
      "world:state_set('alive', world:is_alive({}))\n"
      "world:state_set('distance', world:distance(true, crate) == math.huge)\n"
      "world:translate(world:spawn(crate), 1, 0, 0)"));
  w.tick();
  EXPECT_EQ(w.diagnostics(), "");
  EXPECT_TRUE(w.flag("transform"));
  EXPECT_TRUE(w.state("reparent") == LuaValue(false));
  EXPECT_TRUE(w.state("alive") == LuaValue(false));
  EXPECT_TRUE(w.flag("distance"));

  CookedSceneSnapshot scene = numbers_scene("");
  scene.assets.push_back(script_asset("gone", "return nalvo.system('gone', { writes = { 'RuntimeTransform' } }, "
                                              "function(world, dt)\n"
                                              "  if not E then E = world:spawn('/World/Crate') return end\n"
                                              "  if not D then D = world:destroy(E) return end\n"
                                              "  world:translate(E, 1, 0, 0)\n"
                                              "  world:state_add('after')\n"
                                              "end)\n"));
  ScriptWorld gone;
  gone.load(scene);
  gone.tick(4);
  EXPECT_EQ(gone.diagnostics(), "");
  EXPECT_EQ(gone.number("after"), 2);
}

}  // namespace
}  // namespace nalvo::test
