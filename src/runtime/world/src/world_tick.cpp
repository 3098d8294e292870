// The per-frame tick: its fixed order of steps, the fixed physics step rule, the authored
// motions, the visual followers and the input record with its one-shot fields.

#include <algorithm>
#include <cmath>

#include "nalvo/runtime_world/runtime_world.h"
#include "nalvo/runtime_world/script_physics.h"
#include "nalvo/world/transform_hierarchy.h"
#include "nalvo/world/transform_math.h"

namespace nalvo {

namespace {

constexpr float two_pi = 6.2831855f;

float clamp_unit(float v) { return std::clamp(v, -1.0f, 1.0f); }
float clamp_01(float v) { return std::clamp(v, 0.0f, 1.0f); }

bool is_dynamic_body(const ecs::Registry& registry, ecs::Entity entity) {
  const RigidBody* body = registry.try_get<RigidBody>(entity);
  return body != nullptr && body->body_type == 1;
}

bool any_axis(const std::array<bool, 3>& axes) { return axes[0] || axes[1] || axes[2]; }

// Pending events live until a fixed step consumes them; velocity holds do not.
bool has_pending_event(const RuntimePhysicsControl& control) {
  return control.has_linear_impulse || control.has_angular_impulse || control.has_target_position ||
         control.has_target_rotation || control.has_character_movement;
}

// A control that holds velocities for this tick (rather than only carrying pending events).
bool drives_velocity(const RuntimePhysicsControl& control) {
  return any_axis(control.controlled_axes) || any_axis(control.controlled_angular_axes);
}

// Advances one tweened UV channel; true while it has not reached its target.
bool advance_uv_channel(float& value, float start, float target, float& elapsed, float duration, float dt) {
  elapsed = std::min(elapsed + dt, std::max(duration, 0.0f));
  const float p = duration > 1e-6f ? clamp_01(elapsed / duration) : 1.0f;
  value = std::lerp(start, target, p);
  return p < 1.0f;
}

}  // namespace

// Input ------------------------------------------------------------------------------------------

void RuntimeWorld::set_input_frame(const RuntimeInputFrame& frame) {
  input_ = frame;
  ui_system_.apply_gameplay_input(registry_, input_);
  for (float& v : input_.keyboard_axis) v = clamp_unit(v);
  for (float& v : input_.touch_axis) v = clamp_unit(v);
  for (float& v : input_.tilt) v = clamp_unit(v);
  for (float& v : input_.touch_position) v = clamp_01(v);
  if (!input_.touch_active) input_.touch_axis = {0.0f, 0.0f};
  if (input_.tap_count != 0) {
    input_.tap_position = input_.touch_position;
    input_.primary_pressed = true;
  }
}

void RuntimeWorld::set_keyboard_axis(float x, float y) { input_.keyboard_axis = {clamp_unit(x), clamp_unit(y)}; }

void RuntimeWorld::set_look_delta(float x, float y) { input_.look_delta = {x, y}; }

void RuntimeWorld::set_jump_pressed(bool pressed) { input_.jump_pressed = pressed; }

void RuntimeWorld::set_primary_action(bool down, bool pressed, bool released) {
  input_.primary_down = down;
  input_.primary_pressed = input_.primary_pressed || pressed;
  input_.primary_released = input_.primary_released || released;
}

void RuntimeWorld::set_secondary_action(bool down, bool pressed, bool released) {
  input_.secondary_down = down;
  input_.secondary_pressed = input_.secondary_pressed || pressed;
  input_.secondary_released = input_.secondary_released || released;
}

void RuntimeWorld::set_touch_input(bool active, float x, float y, float axis_x, float axis_y, float delta_x,
                                   float delta_y, unsigned tap_count) {
  input_.touch_active = active;
  input_.touch_position = {clamp_01(x), clamp_01(y)};
  input_.touch_axis = active ? std::array<float, 2>{clamp_unit(axis_x), clamp_unit(axis_y)}
                             : std::array<float, 2>{0.0f, 0.0f};
  input_.touch_delta = {delta_x, delta_y};
  if (tap_count != 0) {
    input_.tap_count = tap_count;
    input_.tap_position = input_.touch_position;
    input_.primary_pressed = true;
  }
}

void RuntimeWorld::set_tilt(float x, float y, float z) { input_.tilt = {clamp_unit(x), clamp_unit(y), clamp_unit(z)}; }

void RuntimeWorld::clear_one_shot_input() {
  input_.jump_pressed = false;
  input_.look_delta = {0.0f, 0.0f};
  input_.primary_pressed = false;
  input_.primary_released = false;
  input_.secondary_pressed = false;
  input_.secondary_released = false;
  input_.tap_count = 0;
  input_.touch_delta = {0.0f, 0.0f};
  ui_system_.clear_gameplay_one_shots();
}

// Tick ---------------------------------------------------------------------------------------------

void RuntimeWorld::drop_spent_physics_controls() {
  // Velocity holds last one tick and are re-issued by whoever holds them; an impulse,
  // teleport, rotation or movement setting waits for the step that applies it, so a command
  // issued while no step ran (a short frame, a physics hold-back) is not lost.
  ecs::Registry& r = registry_.entt_registry();
  r.view<RuntimePhysicsControl>().each([&](ecs::Entity entity, RuntimePhysicsControl& control) {
    if (!has_pending_event(control)) {
      r.remove<RuntimePhysicsControl>(entity);
      return;
    }
    control.controlled_axes = {false, false, false};
    control.controlled_angular_axes = {false, false, false};
  });
}

void RuntimeWorld::tick(float delta_seconds) {
  WorldTraceScope traced(trace_, "simulation", "RuntimeWorld::tick");
  if (runtime_paused_) {
    clear_one_shot_input();
    return;
  }
  drop_spent_physics_controls();
  reset_transforms_to_base();
  apply_runtime_transform_overrides();

  bool forced_step_requested = false;
  if (simulation_enabled_) {
    if (!physics_bootstrap_pending()) {
      physics_system_.sync_dynamic_transforms(registry_);
      localize_dynamic_physics_transforms(registry_, [this](StableEntityId id) { return physics_system_.has_body(id); });
    }
    ++simulation_tick_;
    ui_system_.apply_gameplay_look(registry_, input_, delta_seconds);
    const bool jump_pressed = input_.jump_pressed;
    tick_simulation(delta_seconds);
    forced_step_requested = jump_pressed || script_system_->consume_immediate_physics_step_request();
    pre_physics_local_transforms_.clear();
    if (simulation_enabled_) {
      // The order the hierarchy step is about to use; only its entities' poses are read back.
      refresh_hierarchy_order();
      const ecs::Registry& r = registry_.entt_registry();
      const ecs::Storage<Parent>* parents = r.storage<Parent>();
      const ecs::Storage<RuntimeTransform>* poses = r.storage<RuntimeTransform>();
      pre_physics_local_transforms_.resize(hierarchy_plan_.size());
      for (std::size_t i = 0; poses != nullptr && i < hierarchy_plan_.size(); ++i) {
        if (const auto* live = poses->try_get(hierarchy_plan_.resolve(registry_, i, parents).entity)) {
          pre_physics_local_transforms_[i] = *live;
        }
      }
    }
  } else {
    pre_physics_local_transforms_.clear();
  }

  apply_authored_hierarchy();
  if (!simulation_enabled_) {
    clear_one_shot_input();
    return;
  }

  const bool composed = run_physics_phase(delta_seconds, forced_step_requested);
  const bool followers_moved = tick_visual_followers(delta_seconds);
  // Composing again puts the children of followers in place. When no follower moved and
  // the first pass was one that repeats to the same result, the second would change
  // nothing and is left out.
  if (!composed || followers_moved) {
    compose_post_physics_hierarchy(registry_, [this](StableEntityId id) { return physics_system_.has_body(id); },
                                   pre_physics_local_transforms_, hierarchy_plan_);
  }
  clear_one_shot_input();

  if (observation_mode_ == RuntimeObservationMode::Record && recording_interval_ticks_ != 0 &&
      simulation_tick_ % recording_interval_ticks_ == 0) {
    recorder_.record(capture_capsule_impl(RuntimeCapsule{}, AssetPayloadCapture::Missing));
  }
}

bool RuntimeWorld::run_physics_phase(float delta_seconds, bool forced_step_requested) {
  int steps = 0;
  bool repeatable = false;
  if (physics_bootstrap_pending()) {
    // Held back: bodies follow the live poses and no simulated time is banked.
    physics_system_.adopt_dynamic_runtime_transforms(registry_);
    if (physics_bootstrap_pending()) physics_accumulator_ = 0.0f;
  } else {
    physics_accumulator_ =
        std::min(physics_accumulator_ + std::max(delta_seconds, 0.0f), max_physics_accumulator_seconds);
    if (forced_step_requested) {
      bool commands_waiting = false;
      registry_.entt_registry().view<RuntimePhysicsControl>().each([&](const RuntimePhysicsControl& control) {
        commands_waiting = commands_waiting || any_axis(control.controlled_axes) ||
                           any_axis(control.controlled_angular_axes) || control.has_linear_impulse ||
                           control.has_angular_impulse;
      });
      // A jump or a script's immediate request reaches the bodies in this very frame.
      if (commands_waiting) physics_accumulator_ = std::max(physics_accumulator_, fixed_step_seconds);
    }
    {
      WorldTraceScope traced(trace_, "physics", "Physics fixed steps");
      while (physics_accumulator_ >= fixed_step_seconds && steps < max_steps_per_tick) {
        physics_system_.fixed_step(registry_, fixed_step_seconds);
        physics_accumulator_ -= fixed_step_seconds;
        ++steps;
      }
    }
    physics_system_.sync_dynamic_transforms(registry_);
    repeatable =
        compose_post_physics_hierarchy(registry_, [this](StableEntityId id) { return physics_system_.has_body(id); },
                                       pre_physics_local_transforms_, hierarchy_plan_);
  }
  if (trace_ != nullptr) trace_->counter("physics", "Physics steps", steps);
  return repeatable;
}

void RuntimeWorld::tick_simulation(float delta_seconds) {
  WorldTraceScope traced(trace_, "simulation", "Simulation systems");
  simulation_time_ += delta_seconds;
  ecs::Registry& r = registry_.entt_registry();
  r.clear<RuntimeStableContactMotion>();
  {
    WorldTraceScope lua(trace_, "lua", "Lua behaviors");
    script_system_->tick(registry_, delta_seconds, input_, runtime_world_physics_queries(&physics_system_));
  }
  if (script_system_->consume_ui_changed()) ui_system_.invalidate();

  const LuaEntityMutations mutations = script_system_->take_entity_mutations();
  if (!mutations.empty()) {
    runtime_structure_changed_ = true;
    hierarchy_order_dirty_ = true;
    std::unordered_set<StableEntityId> rebuild;
    for (const auto* list : {&mutations.spawned, &mutations.destroyed, &mutations.rescaled, &mutations.body_rebuild}) {
      rebuild.insert(list->begin(), list->end());
    }
    physics_system_.set_suspended_entities(registry_, physics_suspended_entities_);
    rebuild_bodies_within_tick(rebuild);
  }
  {
    WorldTraceScope orchestration(trace_, "simulation", "Runtime orchestration");
    tick_runtime_orchestration(delta_seconds);
  }
  run_authored_motions(delta_seconds);
}

void RuntimeWorld::rebuild_bodies_within_tick(const std::unordered_set<StableEntityId>& ids) {
  if (ids.empty()) return;
  // Bodies live in world terms, while at this point of the tick the live pose of an entity
  // under a parent is local. A rebuilt body is made where its entity is in the world (a
  // reparented or spawned child included), and every entity under a parent keeps its local
  // pose for the hierarchy step, also the moving bodies the rebuild reads back.
  ecs::Registry& r = registry_.entt_registry();
  struct Kept {
    ecs::Entity entity;
    RuntimeTransform local;
    std::optional<RuntimeTransform> world;  // for a body being rebuilt
  };
  std::vector<Kept> kept;
  r.view<StableIdComponent, RigidBody, RuntimeTransform, Parent>().each(
      [&](ecs::Entity entity, const StableIdComponent& sid, const RigidBody& body, const RuntimeTransform& live,
          const Parent&) {
        const bool rebuilt = ids.contains(sid.id);
        if (!rebuilt && body.body_type != 1) return;
        kept.push_back({entity, live, rebuilt ? resolved_runtime_world_transform(registry_, sid.id) : std::nullopt});
      });
  // Resolved first, written after: a parent's resolution reads its own local pose.
  for (const Kept& k : kept) {
    if (k.world) r.get<RuntimeTransform>(k.entity) = *k.world;
  }
  physics_system_.rebuild_bodies_for(registry_, ids);
  for (const Kept& k : kept) {
    if (r.valid(k.entity) && r.all_of<RuntimeTransform>(k.entity)) r.get<RuntimeTransform>(k.entity) = k.local;
  }
}

void RuntimeWorld::run_authored_motions(float delta_seconds) {
  ecs::Registry& r = registry_.entt_registry();
  const auto enabled = ecs::exclude<RuntimeDisabledInHierarchy>;
  const float dt = std::max(delta_seconds, 0.0f);
  const float t = simulation_time_;

  r.view<AnimationPlayback>(enabled).each([dt](AnimationPlayback& playback) {
    if (!playback.playing) return;
    const float rate = std::max(playback.speed, 0.001f);
    playback.elapsed_seconds += dt * rate;
    if (playback.fade_from_clip_id != 0 && playback.fade_duration_seconds > 0.0f) {
      playback.fade_from_elapsed_seconds += dt * rate;
      playback.fade_elapsed_seconds += dt;
      if (playback.fade_elapsed_seconds >= playback.fade_duration_seconds) {
        playback.fade_from_clip.clear();
        playback.fade_from_clip_id = 0;
        playback.fade_from_elapsed_seconds = 0.0f;
        playback.fade_elapsed_seconds = 0.0f;
        playback.fade_duration_seconds = 0.0f;
      }
    }
  });

  r.view<RuntimeUvAnimation>(enabled).each([dt](RuntimeUvAnimation& uv) {
    if (!uv.playing) return;
    bool running = false;
    for (int i = 0; i < 2; ++i) {
      running |= advance_uv_channel(uv.offset[i], uv.start_offset[i], uv.target_offset[i], uv.offset_elapsed_seconds[i],
                                    uv.offset_duration_seconds[i], dt);
    }
    for (int i = 0; i < 2; ++i) {
      running |= advance_uv_channel(uv.scale[i], uv.start_scale[i], uv.target_scale[i], uv.scale_elapsed_seconds[i],
                                    uv.scale_duration_seconds[i], dt);
    }
    running |= advance_uv_channel(uv.rotation_radians, uv.start_rotation_radians, uv.target_rotation_radians,
                                  uv.rotation_elapsed_seconds, uv.rotation_duration_seconds, dt);
    uv.playing = running;
  });

  // Keyboard movement: a dynamic body walks on the ground plane through a velocity command
  // (input y drives world z, so gravity and jumps keep the vertical axis); anything else
  // slides in the x-y plane by an offset it keeps between ticks.
  std::array<float, 2> direction{clamp_unit(input_.keyboard_axis[0] + input_.touch_axis[0]),
                                 clamp_unit(input_.keyboard_axis[1] + input_.touch_axis[1])};
  const float length = std::sqrt(direction[0] * direction[0] + direction[1] * direction[1]);
  if (length > 1.0f) direction = {direction[0] / length, direction[1] / length};
  r.view<KeyboardMove2D>(enabled).each([&](ecs::Entity entity, KeyboardMove2D& move) {
    if (!is_dynamic_body(r, entity)) {
      move.runtime_offset[0] += direction[0] * move.speed * delta_seconds;
      move.runtime_offset[1] += direction[1] * move.speed * delta_seconds;
      return;
    }
    RuntimePhysicsControl* existing = r.try_get<RuntimePhysicsControl>(entity);
    if (existing != nullptr && drives_velocity(*existing)) return;  // a script's command wins
    RuntimePhysicsControl control = existing != nullptr ? *existing : RuntimePhysicsControl{};
    control.linear_velocity = {move.speed * direction[0], 0.0f, move.speed * direction[1]};
    control.controlled_axes = {true, false, true};
    r.emplace_or_replace<RuntimePhysicsControl>(entity, control);
    if (!r.all_of<RuntimeStableContactMotion>(entity)) r.emplace<RuntimeStableContactMotion>(entity);
  });
  r.view<RuntimeTransform, KeyboardMove2D>(enabled).each(
      [&](ecs::Entity entity, RuntimeTransform& live, const KeyboardMove2D& move) {
        if (is_dynamic_body(r, entity)) return;
        live.translation[0] += move.runtime_offset[0];
        live.translation[1] += move.runtime_offset[1];
      });

  r.view<RuntimeTransform, PingPongMotion>(enabled).each([t](RuntimeTransform& live, const PingPongMotion& motion) {
    const int axis = motion.axis <= 1 ? static_cast<int>(motion.axis) : 2;
    live.translation[axis] += motion.amplitude * std::sin(t * motion.speed * two_pi + motion.phase);
  });

  r.view<RuntimeTransform, Orbit2D>(enabled).each([t](RuntimeTransform& live, const Orbit2D& orbit) {
    const float theta = t * orbit.speed * two_pi + orbit.phase;
    live.translation[0] += orbit.radius * std::cos(theta);
    live.translation[1] += orbit.radius * std::sin(theta);
  });

  r.view<RuntimeTransform, Spin2D>(enabled).each([t](RuntimeTransform& live, const Spin2D& spin) {
    const float half = t * spin.angular_speed * two_pi * 0.5f;
    const float s = std::sin(half);
    Quat q{std::cos(half), 0.0f, 0.0f, 0.0f};
    if (spin.axis == 1) {
      q.y = s;
    } else if (spin.axis == 2) {
      q.z = s;
    } else {
      q.x = s;
    }
    live.rotation = quat_to_array(quat_multiply(quat_from_array(live.rotation), quat_normalize(q)));
  });

  r.view<RuntimeTransform, PulseScale>(enabled).each([t](RuntimeTransform& live, const PulseScale& pulse) {
    const float f = 1.0f + pulse.amplitude * std::sin(t * pulse.speed * two_pi + pulse.phase);
    live.scale[0] *= f;
    live.scale[1] *= f;
  });
}

// Visual followers ---------------------------------------------------------------------------------

bool RuntimeWorld::tick_visual_followers(float delta_seconds) {
  ecs::Registry& r = registry_.entt_registry();
  std::vector<StableEntityId> followers;
  r.view<StableIdComponent, RuntimeFollowTarget>().each(
      [&](const StableIdComponent& sid, const RuntimeFollowTarget&) { followers.push_back(sid.id); });
  if (followers.empty()) return false;
  bool moved = false;
  std::sort(followers.begin(), followers.end());

  enum class Visit : unsigned char { InProgress, Done };
  std::unordered_map<StableEntityId, Visit> visits;
  const float dt = std::max(delta_seconds, 0.0f);

  // Moves one follower whose target and parent have been visited.
  const auto move = [&](StableEntityId id) {
    const ecs::Entity entity = *registry_.entt_entity(id);
    const RuntimeFollowTarget follow = r.get<RuntimeFollowTarget>(entity);
    const std::optional<ecs::Entity> target_entity = registry_.entt_entity(follow.target_id);
    if (!target_entity || !registry_.enabled_in_hierarchy(follow.target_id)) return;
    const RuntimeTransform* target_pose = r.try_get<RuntimeTransform>(*target_entity);
    if (target_pose == nullptr) return;
    const RuntimeTransform target = *target_pose;
    const RuntimeTransform current = r.get<RuntimeTransform>(entity);

    const float alpha = follow.response > 0.0f ? 1.0f - std::exp(-follow.response * dt) : 1.0f;
    Vec3 offset{follow.offset[0], follow.offset[1], follow.offset[2]};
    if (follow.local_offset) offset = rotate_quat(offset, quat_from_array(target.rotation));
    RuntimeTransform world = current;
    world.translation = {
        current.translation[0] + (target.translation[0] + offset.x - current.translation[0]) * alpha,
        current.translation[1] + (target.translation[1] + offset.y - current.translation[1]) * alpha,
        current.translation[2] + (target.translation[2] + offset.z - current.translation[2]) * alpha};
    const Quat from = quat_from_array(current.rotation);
    if (follow.look_at) {
      RuntimeTransform eye = current;
      eye.translation = world.translation;
      world.rotation = quat_to_array(quat_slerp(from, look_rotation(eye, target), alpha));
    } else if (follow.copy_rotation) {
      world.rotation = quat_to_array(quat_slerp(from, quat_from_array(target.rotation), alpha));
    }

    RuntimeTransform local = world;
    if (const std::optional<StableEntityId> parent = registry_.parent(id)) {
      if (const RuntimeTransform* parent_pose = registry_.try_get<RuntimeTransform>(*parent)) {
        local = local_runtime_transform_from_world(*parent_pose, world);
      }
    }
    if (!finite_pose(world) || !finite_pose(local)) return;
    // The override carries the smoothing on: the next tick's base reset starts from here.
    r.emplace_or_replace<RuntimeTransformOverride>(entity, RuntimeTransformOverride{local, true, true, true});
    if (const std::optional<std::size_t> index = hierarchy_plan_.index_of(id);
        index && *index < pre_physics_local_transforms_.size()) {
      pre_physics_local_transforms_[*index] = local;
    }
    r.get<RuntimeTransform>(entity) = world;
    moved = true;
  };

  const auto eligible = [&](StableEntityId id) {
    const std::optional<ecs::Entity> entity = registry_.entt_entity(id);
    return entity && r.all_of<RuntimeFollowTarget, RuntimeTransform>(*entity) && !is_dynamic_body(r, *entity) &&
           !visits.contains(id);
  };

  // Targets and parents first, without recursion: a frame per follower being visited. A
  // follower met again while in progress closes a follow cycle and is left where it is.
  struct Frame {
    StableEntityId id;
    int stage;
  };
  std::vector<Frame> stack;
  for (StableEntityId start : followers) {
    stack.push_back({start, 0});
    while (!stack.empty()) {
      Frame& frame = stack.back();
      const StableEntityId id = frame.id;
      switch (frame.stage) {
        case 0:
          if (!eligible(id)) {
            stack.pop_back();
            break;
          }
          visits.emplace(id, Visit::InProgress);
          frame.stage = 1;
          stack.push_back({registry_.try_get<RuntimeFollowTarget>(id)->target_id, 0});
          break;
        case 1: {
          frame.stage = 2;
          const std::optional<StableEntityId> parent = registry_.parent(id);
          if (parent) stack.push_back({*parent, 0});
          break;
        }
        default:
          move(id);
          visits[id] = Visit::Done;
          stack.pop_back();
          break;
      }
    }
  }
  return moved;
}

}  // namespace nalvo
