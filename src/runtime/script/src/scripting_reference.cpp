// The Markdown scripting reference handed to authors and tools.

#include "nalvo/script/lua_script_system.h"

namespace nalvo {

namespace {

constexpr const char* reference = R"md(# Nalvo Lua Scripting Reference

Lua is a thin orchestration layer over the native ECS. Scripts select entities with native queries, make coarse decisions once per simulation update and hand continuous work (motions, physics, animation, audio, UI) to native systems through the World object.

Module forms:
- `return nalvo.behavior(module, options, function(world, entity, dt, script) ... end)`: runs once per update for every enabled entity whose Script component names `module`. Reads default to `{ "Script", "RuntimeTransform" }` (Script is always added), writes to `{ "RuntimeTransform" }`.
- `return nalvo.system(module, options, function(world, dt) ... end)`: runs once per due update. `options.reads` and `options.writes` declare components; `options.interval` (seconds) and `options.query` (`all`, `any`, `none`, `groups`, `include_disabled`) are answered natively before Lua runs.
- A hand-written module returns `{ schema = { reads = {...}, writes = {...} }, update = function(world, dt) end }` and may add `schedule`, `init(world)` and `shutdown(world)`.
- `nalvo` is a prebound global: never `require("nalvo")`. `nalvo.random()` returns the module's next deterministic random number in [0, 1].
- The `script` argument holds the entity's authored Script properties, read as `script.<property>` (numbers, booleans, strings) plus `script.module`. It is rebuilt for every call; authoring tools store a property as "nalvo:prop:" followed by its name.

Allowed components:
- Readable and queryable: Entity, Name, Parent, Transform, Script, RuntimeTransform, AudioSource, AnimationPlayback, RuntimeUvAnimation, RigidBody, RenderShape, MeshAsset, MeshCollider, MaterialBinding, Light, Camera, RuntimePhysicsControl, RuntimeLifetime, RuntimeGroups, RuntimeDisabled, UiCanvas, UiLayout, UiVisual, UiImage, UiText, UiInteraction.
- Writable (declare in `schema.writes`): RuntimeTransform, RuntimePhysicsControl, AnimationPlayback, RuntimeUvAnimation, AudioSource, UiText, UiLayout, UiInteraction. Transform is authored data and is query-only.
- `world:view(...)` reads Script (table), RuntimeTransform and AudioSource (live handles, writable when declared), AnimationPlayback and RuntimeUvAnimation (tables). A handle is valid only during the call that produced it.

ECS queries and hierarchy:
- `world:query{ all = {...}, any = {...}, none = {...}, groups = {...}, include_disabled = true }` iterates entities in ascending id order; `world:query_count(q)` and `world:query_first(q)` do not build lists.
- `world:has_component(entity, name)`, `world:find_path(path)`, `world:find_name(name, root?, include_disabled?)`, `world:find_transform_overlap(root, center, half_extents, include_disabled?)`.
- `world:parent(e)`, `world:children(e, recursive?, include_disabled?)`, `world:root(e)`, `world:is_enabled(e, effective?)`.
- `world:reparent(e, parent|nil, preserve_world?)`, `world:set_enabled(e, enabled)`, `world:add_to_group(e, group)`, `world:remove_from_group(e, group)`, `world:is_in_group(e, group)`.
- Entities are handles with `id`, `path`, `name`, `parent`, `enabled` and `enabled_self`; an integer id or a scene path is accepted wherever an entity is expected.

Lifecycle, state, and timing:
- `world:spawn(template, { name, position, rotation, scale, parent, path, include_children, include_scripts, lifetime })` (alias `spawn_effect`) returns the new entity's handle at once; the entity exists after the update.
- `world:destroy(e, recursive?)`, `world:destroy_after(e, seconds)`, `world:is_alive(e)`.
- `world:emit(name, value or { source, target, value })` and `world:events(name, target?)`: an event emitted in one update is delivered to every module in the next.
- `world:state_get/state_set/state_add/state_toggle` share values between modules; `world:entity_state_get/entity_state_set` keep values per entity. Values are numbers, booleans or strings; nil erases.
- `world:time()`, `world:after(key, seconds)` (true once), `world:every(key, seconds)` (true each period), `world:cancel_timer(key)`; timers belong to their module.

Transforms and native motion:
- `world:get_transform(e)` and `world:get_world_transform(e)` return `position = {x, y, z}`, `rotation_quaternion = {w, x, y, z}` and `scale = {x, y, z}` as 1-based arrays; a read shows the module's own queued edits.
- `world:set_transform(e, { position, rotation, scale })`, `world:set_world_transform(e, ...)`, `world:translate(e, x, y, z)`, `world:rotate(e, x, y, z)` (degrees), `world:scale_by(e, x, y?, z?)`, `world:look_at(e, target)`; all need RuntimeTransform in `schema.writes`.
- `world:transform_point(e, p, inverse?)`, `world:transform_direction(e, d, inverse?)`, `world:distance(a, b)`.
- Native motions: `tween_transform` (duration, easing "linear", "smooth", "ease_in", "ease_out"), `follow`, `spin`, `orbit`, `ping_pong`, `pulse`, `stop_motion`.

Input and physics:
- `world:input()` returns `move_x`, `move_y`, `look_x`, `look_y`, `primary_down`, `primary_pressed`, `primary_released`, `secondary_down`, `secondary_pressed`, `secondary_released` and `jump_pressed`; also `world:input_axis()`, `world:look_delta()`, `world:tilt()`, `world:touch()` and the button methods.
- `world:raycast(origin, direction, max_distance, ignore?)` and `world:sweep_box(center, half_extents, rotation, displacement, ignore?)` need RigidBody in `schema.reads`; `world:is_on_ground(e, probe?)`, `world:get_linear_velocity(e)`, `world:get_angular_velocity(e)`.
- `world:set_linear_velocity`, `set_character_velocity`, `set_angular_velocity`, `apply_impulse`, `apply_angular_impulse`, `set_character_movement` and `set_velocity_2d` need RuntimePhysicsControl in `schema.writes`.
- `world:move_by_input(e, speed, dt, jump?)`, `move_by_input_3d` (turns towards the run) and `move_by_input_2d` move bodies with velocities and other entities directly.

Animation, audio, and streaming:
- `world:play_animation(e, clip, fade?, loop?, speed?)`, `play_animation_clip_range`, `play_animation_range`, `stop_animation`, `pause_animation`, `resume_animation` need AnimationPlayback in `schema.writes`.
- `world:tween_uv(e, { offset, scale, offset_u, offset_v, scale_u, scale_v, rotation_degrees, duration, relative })` and `stop_uv_animation` need RuntimeUvAnimation.
- `world:play_sound(asset, volume?)` and `world:set_loop_sound(key, asset, playing, volume?)` accept an asset id, name, path or project-relative source path.
- `world:preload_asset(asset)`, `world:release_asset(asset)` and `world:load_scene("Scenes/Next.usda")`.
- `world:ui_set_text`, `ui_set_visible`, `ui_set_enabled` and `ui_focus` need UiText, UiLayout or UiInteraction in `schema.writes`; a text longer than one MiB fails the call.

Guardrails:
- Unknown components, undeclared reads and undeclared writes fail with diagnostics naming the component.
- Spawn, destroy, reparent, group and enable changes are deferred until all module updates of the update have finished.
- Filesystem, OS, package loading, dynamic require, precompiled chunks and raw native pointers are unavailable.
- Every call runs under an instruction budget; a script that exceeds it stops with "script exceeded instruction budget", and pcall cannot catch that. Every library function whose work grows with its input or its output (pattern matching, repetition, `string.byte`, `sub`, `pack`, `tonumber`, `select`, `math.max`, the table functions and more) and every world call that copies long texts or walks the entities counts that work against the same budget before doing it, and refuses what the budget left cannot pay. A call that runs longer than its time limit stops with "script exceeded time budget", about a millisecond and one instruction after its time is up. When a behaviour is stopped by its time, instruction or memory limit, the player says so once, on its status line and its terminal. The modules of one update share a time limit too: each keeps an equal share of it and may use what the modules before it left. An update cut short by its share fails with "script exceeded time budget"; a behaviour is stopped only when three of its updates in a row are cut short. Each module also has a memory limit, and the values kept with `world:state_set` and `world:entity_state_set` have one of the same size.
- A text is at most 4 MiB and a module's state holds at most 262,144 objects; beyond either, an allocation fails as "not enough memory".
- What a script leaves outside its memory is bounded too: one update may print 16 KiB and queue 8 MiB of events, spawns and world changes, and spawn 1,024 entities, 16 of them rigid bodies; a script keeps at most 10,000 spawned entities alive, 64 of them rigid bodies, and 4,096 named timers (counted with its state values); an entity is in at most 256 groups. A call beyond any of these fails with an error naming the world call.
- Every number a world call takes must be finite: NaN, infinity and numbers beyond the range of a 32-bit float (1e308) fail the call with an error naming the call and the argument ("world:translate: argument 2 (x) must be a finite number, not nan"). A scale may not be zero, and an edit whose result would not be finite (a translation or scale that overflows) fails the same way.
- A world call that answers nothing (a transform edit, a motion, a physics command, an animation or UV change, `entity_state_set`) fails when its entity argument names no entity: an id or a path no entity has, or a value that is no entity at all ("world:rotate: argument 1 (entity) is not an entity (got the path "/No/Such")"). An Entity handle of an entity that has gone still finds nothing, quietly; calls that answer give their answer (nil, false).
- Errors never stop other modules: each failure becomes a diagnostic for its module.
)md";

}  // namespace

std::string LuaScriptSystem::scripting_reference() { return reference; }

}  // namespace nalvo
