// The machine-readable scripting API contract handed to authoring tools.

#include "nalvo/script/lua_script_contract.h"

namespace nalvo {

namespace {

// Holds the scripting contract as one fixed JSON text, which the function at the end hands out
// whole; nothing here parses it or checks it against the bindings, so a JSON slip still compiles.
// The json delimiter is needed because entries such as "world:input_axis()" contain a parenthesis
// followed by a quote, which would end a plain raw string. Backslashes reach the reader unchanged,
// so \"spinner\" is JSON's own escaping. Method names recur without any link between them:
// tween_transform stands in the transform list, in schemaRequirements and in compositionGuidance,
// so a rename has to touch each place.
constexpr const char* contract_document = R"json({
  "accepted": true,
  "contract": "vesk-lua-api",
  "version": 1,
  "principle": "Lua is a thin orchestration layer over the native ECS: scripts select entities with native queries, make coarse decisions once per update and hand continuous work (motions, physics, animation, audio) to native systems through the World object.",
  "module": {
    "environment": "Each module runs in its own sandboxed Lua 5.4 state with the base, table, string and math libraries only. nalvo is a prebound global; there is no io, os, package, debug, require, dofile, loadfile, collectgarbage or string.dump, load accepts text chunks only, and every call runs under an instruction budget and a memory limit.",
    "behavior": "return nalvo.behavior(module, options, function(world, entity, dt, script) ... end)",
    "system": "return nalvo.system(module, options, function(world, dt) ... end)",
    "scriptArgument": "The script argument of a behavior callback is a read-only table of the entity's authored Script properties (numbers, booleans or strings) plus module; it is rebuilt for every callback, so assignments to it are lost.",
    "runtimeWrites": "Scripts write runtime components only (RuntimeTransform, RuntimePhysicsControl, AnimationPlayback, RuntimeUvAnimation, AudioSource, UiText, UiLayout, UiInteraction), each declared in schema.writes. Transform is authored data and is query-only.",
    "minimal": "return nalvo.behavior(\"spinner\", { writes = { \"RuntimeTransform\" } }, function(world, entity, dt, script) world:rotate(entity, 0, 90 * dt, 0) end)",
    "rule": "A module returns a table with schema.reads, schema.writes and update; options.reads, options.writes, options.query and options.interval configure the constructors. Structural changes are deferred until every module of the update has run."
  },
  "inputContract": {
    "platform": "Every platform shell normalises keyboard, pointer, touch, tilt and gamepad input into one deterministic RuntimeInputFrame per simulation tick; scripts read a copy of it.",
    "movement": {
      "playtest": ["x", "y"],
      "lua": ["move_x", "move_y"],
      "method": "world:input_axis()",
      "runtime": ["moveX", "moveY"]
    },
    "look": {
      "playtest": ["lookX", "lookY"],
      "lua": ["look_x", "look_y"],
      "method": "world:look_delta()",
      "runtime": ["lookX", "lookY"]
    },
    "jump": {
      "playtest": ["jump"],
      "lua": ["jump_pressed"],
      "method": "world:jump_pressed()",
      "runtime": ["jumpPressed"],
      "semantics": "one simulation-tick press edge"
    },
    "actions": {
      "playtest": ["primary", "secondary"],
      "lua": ["primary_down", "primary_pressed", "primary_released", "secondary_down", "secondary_pressed", "secondary_released"]
    },
    "rule": "Playtest JSON and runtime inspection use camelCase names; world:input() returns the snake_case Lua fields listed here and nothing else."
  },
  "world": {
    "lookupAndHierarchy": [
      "world:find_path(path) -> Entity|nil",
      "world:find_name(name, root?, include_disabled?) -> Entity|nil",
      "world:find_transform_overlap(root, center, half_extents, include_disabled?) -> Entity|nil",
      "world:view(component, ...) -> iterator(entity, value, ...)",
      "world:query({all, any, none, groups, include_disabled}) -> iterator(entity)",
      "world:query_count(query) -> integer",
      "world:query_first(query) -> Entity|nil",
      "world:has_component(entity, component) -> boolean",
      "world:parent(entity) -> Entity|nil",
      "world:children(entity, recursive?, include_disabled?) -> iterator(entity)",
      "world:root(entity) -> Entity|nil",
      "world:reparent(entity, parent|nil, preserve_world?) -> boolean",
      "world:set_enabled(entity, enabled) -> boolean",
      "world:is_enabled(entity, effective?) -> boolean",
      "world:add_to_group(entity, group) -> boolean",
      "world:remove_from_group(entity, group) -> boolean",
      "world:is_in_group(entity, group) -> boolean"
    ],
    "stateAndTiming": [
      "world:state_get(key, default?) -> value",
      "world:state_set(key, value|nil)",
      "world:state_add(key, amount?, start?) -> number",
      "world:state_toggle(key) -> boolean",
      "world:entity_state_get(entity, key, default?) -> value",
      "world:entity_state_set(entity, key, value|nil)",
      "world:time() -> seconds",
      "world:after(key, seconds) -> boolean",
      "world:every(key, seconds) -> boolean",
      "world:cancel_timer(key)"
    ],
    "stateContract": [
      "State values are numbers, booleans or strings; nil erases a key.",
      "Shared state is visible to every module; entity state belongs to one entity; timers belong to the module that made them.",
      "State and timers persist across updates and are captured and restored with the runtime state; Lua globals are not."
    ],
    "transform": [
      "world:get_transform(entity) -> {position, rotation_quaternion, scale}|nil",
      "world:get_world_transform(entity) -> {position, rotation_quaternion, scale}|nil",
      "world:set_transform(entity, {position?, rotation?, scale?})",
      "world:set_world_transform(entity, {position?, rotation?, scale?})",
      "world:transform_point(entity, point, inverse?) -> {x, y, z}",
      "world:transform_direction(entity, direction, inverse?) -> {x, y, z}",
      "world:translate(entity, x, y, z)",
      "world:rotate(entity, x_degrees, y_degrees, z_degrees)",
      "world:scale_by(entity, x, y?, z?)",
      "world:look_at(entity, target)",
      "world:distance(a, b) -> number",
      "world:tween_transform(entity, {position?, rotation?, scale?, duration?, easing?})",
      "world:follow(entity, target, {offset?, response?, copy_rotation?, local_offset?, look_at?}?)",
      "world:spin(entity, {axis?, degrees_per_second?}|degrees_per_second?)",
      "world:orbit(entity, {center?, axis?, radius?, degrees_per_second?, phase_degrees?})",
      "world:ping_pong(entity, {axis?, amplitude?, cycles_per_second?, phase?})",
      "world:pulse(entity, {amplitude?, cycles_per_second?, phase?}|amplitude?, cycles_per_second?)",
      "world:stop_motion(entity)"
    ],
    "input": [
      "world:input_axis() -> x, y",
      "world:look_delta() -> x, y",
      "world:input() -> {move_x, move_y, look_x, look_y, primary_down, primary_pressed, primary_released, secondary_down, secondary_pressed, secondary_released, jump_pressed}",
      "world:tilt() -> x, y, z",
      "world:touch() -> {active, x, y, axis_x, axis_y, delta_x, delta_y, tap_count, tap_x, tap_y}",
      "world:jump_pressed() -> boolean",
      "world:primary_pressed() -> boolean",
      "world:primary_down() -> boolean",
      "world:secondary_pressed() -> boolean",
      "world:secondary_down() -> boolean"
    ],
    "physics": [
      "world:is_on_ground(entity, probe_distance?) -> boolean",
      "world:raycast(origin, direction, max_distance, ignore?) -> {entity, position, normal, distance}|nil",
      "world:sweep_box(center, half_extents, rotation_degrees, displacement, ignore?) -> hit|nil",
      "world:get_linear_velocity(entity) -> {x, y, z}|nil",
      "world:get_angular_velocity(entity) -> {x, y, z}|nil",
      "world:set_linear_velocity(entity, x, y, z)",
      "world:set_character_velocity(entity, x, y, z)",
      "world:set_character_movement(entity, {step_height?, ground_snap?, step_down_extra?, max_slope_degrees?})",
      "world:set_angular_velocity(entity, x, y, z)",
      "world:apply_impulse(entity, x, y, z)",
      "world:apply_angular_impulse(entity, x, y, z)",
      "world:set_velocity_2d(entity, x|nil, y|nil)",
      "world:move_by_input(entity, speed|script, dt, jump_velocity?)",
      "world:move_by_input_3d(entity, speed|script, dt, jump_velocity?)",
      "world:move_by_input_2d(entity, speed, dt, jump_velocity?)"
    ],
    "lifecycle": [
      "world:emit(name, value|{source?, target?, value?}?) -> boolean",
      "world:events(name, target?) -> iterator({name, source?, target?, value?})",
      "world:spawn(template, {name?, position?, rotation?, scale?, parent?, path?, include_children?, include_scripts?, lifetime?}?) -> Entity|nil",
      "world:spawn_effect(template, options?) -> Entity|nil",
      "world:destroy(entity, recursive?) -> boolean",
      "world:destroy_after(entity, seconds)",
      "world:is_alive(entity) -> boolean"
    ],
    "scene": [
      "world:preload_asset(asset) -> boolean",
      "world:release_asset(asset) -> boolean",
      "world:load_scene(scene_id) -> boolean"
    ],
    "textureAnimation": [
      "world:tween_uv(entity, {offset?, scale?, offset_u?, offset_v?, scale_u?, scale_v?, rotation_degrees?, duration?, relative?})",
      "world:stop_uv_animation(entity, reset?)"
    ],
    "feedback": [
      "world:play_animation(entity, clip, fade_seconds?, loop?, speed?)",
      "world:play_animation_range(entity, start_frame, end_frame, frames_per_second?, loop?)",
      "world:play_animation_clip_range(entity, clip, start_frame, end_frame, fade_seconds?, loop?, speed?)",
      "world:stop_animation(entity, reset?)",
      "world:pause_animation(entity, reset?)",
      "world:resume_animation(entity)",
      "world:play_sound(asset, volume?)",
      "world:set_loop_sound(key, asset|nil, playing, volume?)",
      "world:ui_set_text(entity, text) -> boolean",
      "world:ui_set_visible(entity, visible) -> boolean",
      "world:ui_set_enabled(entity, enabled) -> boolean",
      "world:ui_focus(entity) -> boolean"
    ]
  },
  "schemaRequirements": {
    "RuntimeTransform": { "writesRequiredFor": ["set_transform", "set_world_transform", "translate", "rotate", "look_at", "tween_transform", "follow", "spin", "orbit", "ping_pong", "pulse"] },
    "RuntimePhysicsControl": { "writesRequiredFor": ["set_linear_velocity", "set_character_velocity", "set_character_movement", "apply_impulse"] },
    "AnimationPlayback": { "writesRequiredFor": ["play_animation", "play_animation_range", "play_animation_clip_range", "pause_animation", "resume_animation", "stop_animation"] },
    "RuntimeUvAnimation": { "writesRequiredFor": ["tween_uv", "stop_uv_animation"] },
    "UiText": { "writesRequiredFor": ["ui_set_text"] },
    "UiLayout": { "writesRequiredFor": ["ui_set_visible"] },
    "UiInteraction": { "writesRequiredFor": ["ui_set_enabled", "ui_focus"] },
    "RigidBody": { "readsRequiredFor": ["raycast", "sweep_box", "is_on_ground", "get_linear_velocity"] }
  },
  "compositionGuidance": [
    "Select entities with world:query or world:view instead of scanning in Lua.",
    "Make one coarse decision per update and hand continuous work to native motions (tween_transform, follow, spin, orbit, ping_pong, pulse).",
    "Keep gameplay state in world:state_* and world:entity_state_*, never in Lua globals or the script argument.",
    "Communicate between modules with world:emit and world:events; an event emitted in one update is seen in the next.",
    "Use groups (add_to_group, is_in_group, query groups) to classify runtime entities."
  ],
  "transformContract": {
    "read": {
      "position": "1-based numeric array {x, y, z}",
      "rotation_quaternion": "1-based numeric array {w, x, y, z}",
      "scale": "1-based numeric array {x, y, z}"
    },
    "write": {
      "position": "vector {x, y, z} or {1, 2, 3}; translation is accepted when position is absent",
      "rotation": "Euler degrees {x, y, z}, applied X, then Y, then Z",
      "scale": "a number for a uniform scale, or a vector"
    }
  },
  "authoringLifecycle": [
    "Write scripts through vesk_change.operations.scriptWrites with module, contents and targetEntities.",
    "Run vesk_validate to check every script against this contract before it runs.",
    "Run vesk_verify to tick the scene with recorded input and assert the requested behavior."
  ],
  "compositionPatterns": [
    {
      "name": "event-to-state",
      "inspect": ["the events a module listens to", "the state keys it owns"],
      "compose": ["read world:events(name)", "update world:state_* or world:entity_state_*", "emit follow-up events"],
      "prove": ["emit the event", "tick twice", "assert the state value"]
    },
    {
      "name": "continuous-simulation",
      "inspect": ["the entities and components that move"],
      "compose": ["start native motions once", "adjust them on events or timers"],
      "prove": ["tick for the motion's period", "assert the transform"]
    },
    {
      "name": "spatial-query-and-effect",
      "inspect": ["colliders and groups in the area"],
      "compose": ["raycast, sweep_box or find_transform_overlap", "spawn or emit on a hit"],
      "prove": ["place the entities", "tick", "assert the spawned entity or event"]
    },
    {
      "name": "runtime-lifecycle",
      "inspect": ["templates and their children"],
      "compose": ["spawn with lifetime or destroy_after", "group the spawned entities"],
      "prove": ["tick past the lifetime", "assert is_alive is false"]
    },
    {
      "name": "scene-transition",
      "inspect": ["the target scene id", "assets it needs"],
      "compose": ["preload_asset ahead of time", "load_scene on the trigger"],
      "prove": ["trigger the transition", "assert the scene request"]
    },
    {
      "name": "project-specific behavior",
      "inspect": ["the project's existing modules and state keys"],
      "compose": ["extend the existing modules instead of duplicating them"],
      "prove": ["run the project's verification steps"]
    }
  ],
  "authoringRules": [
    "Start every module with return nalvo.behavior(...) or return nalvo.system(...); never require(\"nalvo\").",
    "Call World methods with ':' (world:translate), never '.'.",
    "Declare every component a module reads in schema.reads and every component it writes in schema.writes.",
    "Never write Transform; write RuntimeTransform through the World methods.",
    "Read transform tables as 1-based arrays: position[1], rotation_quaternion[1..4], scale[1].",
    "Read input through world:input() snake_case fields or the input methods.",
    "Keep persistent state in world:state_* and world:entity_state_*; the script argument is read-only.",
    "Spawn, destroy, reparent, group and enable changes take effect after all modules of the update ran.",
    "Prefer native motions to per-update transform writes for continuous movement.",
    "Keep each update small: every call runs under an instruction budget that pcall cannot catch.",
    "Refer to assets by id, name, path or project-relative source path."
  ],
  "verificationPattern": {
    "name": "requested-behavior-contract",
    "actions": [
      { "action": "inspect", "detail": "read the entities, components and modules the request concerns" },
      { "action": "input", "detail": "set the RuntimeInputFrame fields the behavior reacts to" },
      { "action": "tick", "detail": "advance the simulation by a fixed number of updates" },
      { "action": "assert", "detail": "compare transforms, state values, events or requests with the requested outcome" }
    ]
  },
  "nonGoals": [
    "No filesystem, operating-system, package or debug access from scripts.",
    "No raw native pointers or direct component storage access.",
    "No per-frame rendering or audio mixing in Lua.",
    "No gameplay state kept only in Lua globals."
  ]
}
)json";

}  // namespace

// Builds a new std::string from the literal on each call, so the caller owns its copy and may
// change it without affecting later calls. The conversion stops at the first zero byte, so a raw
// one in the text would cut the document short. The result is the same every time, "accepted":
// true included, whatever state the runtime is in, and it ends with the newline that stands before
// the closing delimiter, which matters to a byte-for-byte comparison.
std::string lua_script_api_contract_json() { return contract_document; }

}  // namespace nalvo
