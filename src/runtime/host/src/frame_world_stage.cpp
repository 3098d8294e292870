#include "frame_world_stage.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "asset_streaming.h"
#include "drop_preview_state.h"
#include "free_camera.h"
#include "view_state.h"

namespace nalvo::runtime {
namespace {

bool world_animates_locked(RuntimeAppState& s) {
  if (!s.simulation_playing) return false;
  if (s.world.script_system().has_modules()) return true;
  if (registry_has_component_locked<Script>(s) || registry_has_component_locked<KeyboardMove2D>(s) ||
      registry_has_component_locked<PingPongMotion>(s) || registry_has_component_locked<Orbit2D>(s)) {
    return true;
  }
  return registry_has_component_locked<Spin2D>(s) || registry_has_component_locked<PulseScale>(s) ||
         registry_has_component_locked<AnimationPlayback>(s) || registry_has_component_locked<RuntimeUvAnimation>(s) ||
         registry_has_component_locked<RuntimeTransformTween>(s) ||
         registry_has_component_locked<RuntimeFollowTarget>(s) || registry_has_component_locked<RuntimeSpinMotion>(s) ||
         registry_has_component_locked<RuntimeOrbitMotion>(s) ||
         registry_has_component_locked<RuntimePingPongMotion>(s) ||
         registry_has_component_locked<RuntimePulseMotion>(s) || registry_has_component_locked<RuntimeLifetime>(s) ||
         registry_has_component_locked<RigidBody>(s);
}

void clear_one_shot_input_locked(RuntimeAppState& s) {
  DeviceInputState& in = s.input;
  in.jump_pressed = false;
  in.pointer_look_delta = {};
  in.touch_delta = {0, 0};
  in.tap_count = 0;
  in.primary_pressed = in.primary_released = false;
  in.secondary_pressed = in.secondary_released = false;
  s.input_ready = false;
}

}  // namespace

RuntimeInputFrame build_input_frame_locked(const RuntimeAppState& s, float delta_seconds) {
  RuntimeInputFrame frame;
  if (!s.simulation_playing) return frame;
  const DeviceInputState& in = s.input;
  const SokolGamepadInput& pad = in.gamepad;
  if (std::max(std::fabs(pad.left_x), std::fabs(pad.left_y)) > 0.0001f) {
    frame.keyboard_axis = {pad.left_x, pad.left_y};
  } else {
    auto bit = [&](std::uint32_t mask) { return (pad.buttons & mask) != 0 ? 1.0f : 0.0f; };
    const float x = (in.move_right_held ? 1.0f : 0.0f) - (in.move_left_held ? 1.0f : 0.0f) + bit(kGamepadDpadRight) -
                    bit(kGamepadDpadLeft);
    const float y = (in.move_up_held ? 1.0f : 0.0f) - (in.move_down_held ? 1.0f : 0.0f) + bit(kGamepadDpadUp) -
                    bit(kGamepadDpadDown);
    frame.keyboard_axis = {x, y};
  }
  frame.keyboard_axis[0] = std::clamp(frame.keyboard_axis[0], -1.0f, 1.0f);
  frame.keyboard_axis[1] = std::clamp(frame.keyboard_axis[1], -1.0f, 1.0f);
  const float stick_scale = 150.0f * std::max(delta_seconds, 0.0f);
  frame.look_delta = {in.pointer_look_delta.x * 0.12f + pad.right_x * stick_scale,
                      in.pointer_look_delta.y * 0.12f + pad.right_y * stick_scale};
  frame.touch_active = in.touch_active;
  frame.touch_position = in.touch_position;
  frame.touch_axis = in.touch_axis;
  frame.touch_delta = in.touch_delta;
  frame.tap_count = in.tap_count;
  frame.tilt = in.tilt;
  frame.jump_pressed = in.jump_pressed;
  frame.primary_down = in.primary_held || pad.right_trigger > 0.2f || (pad.buttons & kGamepadRightShoulder) != 0;
  frame.secondary_down = in.secondary_held || pad.left_trigger > 0.2f || (pad.buttons & kGamepadLeftShoulder) != 0;
  frame.primary_pressed = in.primary_pressed;
  frame.primary_released = in.primary_released;
  frame.secondary_pressed = in.secondary_pressed;
  frame.secondary_released = in.secondary_released;
  return frame;
}

FrameWorldOutcome advance_frame_world_locked(RuntimeAppState& s, float delta_seconds) {
  FrameWorldOutcome outcome;
  s.visual_smoothing_step = delta_seconds;

  request_mesh_colliders_locked(s);
  const bool colliders_ready = s.world.static_mesh_colliders_ready();
  s.world.set_static_mesh_collision_bootstrap_pending(!colliders_ready);
  if (colliders_ready) mark_startup_physics_ready_locked(s);

  const bool animates = world_animates_locked(s);
  bool structure_changed = false;
  if ((animates || s.input_ready) && !s.runtime_paused) {
    s.world.set_input_frame(build_input_frame_locked(s, delta_seconds));
    const auto tick_start = std::chrono::steady_clock::now();
    s.world.tick(delta_seconds);
    s.tick_milliseconds.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - tick_start).count());
    s.ticked_seconds += delta_seconds;
    clear_one_shot_input_locked(s);
    outcome.ticked = true;
    structure_changed = s.world.consume_runtime_structure_changed();
    for (const LuaAssetRequest& request : s.world.take_asset_requests()) {
      const CookedAssetBlob* blob = s.world.asset(request.asset_id);
      if (request.preload && blob != nullptr && blob->kind == AssetKind::Mesh) {
        mesh_geometry_for_asset_locked(s, request.asset_id, true);
      }
    }
    for (LuaSoundRequest& request : s.world.take_sound_requests()) {
      s.assets.sound_requests.push_back(
          SoundRequest{request.asset_id, request.volume, std::move(request.key), request.loop, request.playing});
    }
    // A script's error or warning is told once when it first happens: on the terminal, and
    // an error on the status line too (the list counts repeats in place). A behaviour the
    // scripts' limits stopped is told once by its own lines, on the terminal and the status
    // line, and not again as an error.
    const std::vector<LuaStoppedBehaviour> stopped = s.world.script_system().take_stopped_behaviours();
    const std::vector<LuaScriptDiagnostic>& diagnostics = s.world.script_system().diagnostics();
    s.script_diagnostics_told = std::min(s.script_diagnostics_told, diagnostics.size());
    for (; s.script_diagnostics_told < diagnostics.size(); ++s.script_diagnostics_told) {
      const LuaScriptDiagnostic& d = diagnostics[s.script_diagnostics_told];
      const bool a_stop = std::any_of(stopped.begin(), stopped.end(), [&](const LuaStoppedBehaviour& b) {
        return !b.reason.empty() && d.message.ends_with(b.reason);
      });
      if (a_stop) continue;
      const std::string text = (d.module.empty() ? std::string() : "script " + d.module + ": ") + d.message;
      std::fprintf(stderr, "%s%s\n", d.severity >= 2 ? "Script error, " : "Script warning, ", text.c_str());
      if (d.severity >= 2) s.connection_status = "Script error, " + text;
    }
    for (const LuaStoppedBehaviour& b : stopped) {
      std::fprintf(stderr, "%s\n", b.log_line().c_str());
      s.connection_status = b.status_text();
    }
    // Bodies past the physics system's limit are told on the status line as well as on the
    // terminal (the physics system's own line), once a scene.
    if (const std::size_t without = s.world.physics_system().entities_without_body(); without > 0 && !s.body_limit_told) {
      s.body_limit_told = true;
      s.connection_status = PhysicsSystem::body_limit_notice(without);
    }
    for (const LuaSceneRequest& request : s.world.take_scene_requests()) {
      if (s.scene_request_sent || request.scene_id.empty() || !s.callbacks.on_scene_request) continue;
      s.scene_request_sent = true;
      outcome.scene_request = s.callbacks.on_scene_request;
      outcome.scene_id = request.scene_id;
    }
  } else if (!s.simulation_playing || s.runtime_paused) {
    clear_one_shot_input_locked(s);
  }

  if (s.view_state_dirty || structure_changed) {
    refresh_view_state_locked(s);
    s.view_state_dirty = false;
  } else if (animates || !s.active_previews.empty() || !s.visual_transform_smoothing.empty() ||
             !s.authored_delta_transform_smoothing.empty()) {
    refresh_runtime_transforms_locked(s);
  }

  drop_preview_frame_upkeep_locked(s);
  advance_camera_transition_locked(s, delta_seconds);
  if (!(s.tool_mode && s.free_camera_enabled)) s.world.prepare_ui(s.viewport_width, s.viewport_height, s.ui_safe_area);
  outcome.revision = s.world.revision();
  outcome.tick = s.world.simulation_tick();
  return outcome;
}

std::optional<GpuPickInFlight> take_pending_gpu_pick_locked(RuntimeAppState& s) {
  if (!s.pending_gpu_pick_request || !s.gpu_picks_in_flight.empty()) return std::nullopt;
  if (!s.tool_mode && s.pending_gpu_pick_request->kind != kPickComment) return std::nullopt;
  GpuPickInFlight entry;
  entry.request = std::move(*s.pending_gpu_pick_request);
  s.pending_gpu_pick_request.reset();
  for (const nalvo::render::RenderItem& item : s.view.items) {
    const StableEntityId id{item.entity};
    if (entry.request.excluded_entities.count(id)) continue;
    entry.candidates.push_back(GpuPickTarget{id, item.path});
  }
  entry.submitted_at = std::chrono::steady_clock::now();
  s.gpu_picks_in_flight[entry.request.request_id] = entry;
  return entry;
}

}  // namespace nalvo::runtime
