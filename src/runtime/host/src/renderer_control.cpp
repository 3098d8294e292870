#include "nalvo/host/renderer_control.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <mutex>

#include "asset_streaming.h"
#include "authoring_previews.h"
#include "camera_view.h"
#include "free_camera.h"
#include "gizmo_targets.h"
#include "host_geometry.h"
#include "host_resets.h"
#include "nalvo/host/host_services.h"
#include "patch_application.h"
#include "renderer_state.h"
#include "selection_state.h"
#include "stream_threads.h"
#include "view_state.h"

namespace nalvo::runtime {
namespace {

constexpr float kPi = 3.14159265358979323846f;
const float kHalfFovTan = std::tan(27.5f * kPi / 180.0f);

std::atomic<bool> comment_mode_requested{false};

struct Bounds {
  Vec3 min{}, max{};
  bool valid = false;
  void include(Vec3 p) {
    if (!valid) {
      min = max = p;
      valid = true;
      return;
    }
    min = {std::min(min.x, p.x), std::min(min.y, p.y), std::min(min.z, p.z)};
    max = {std::max(max.x, p.x), std::max(max.y, p.y), std::max(max.z, p.z)};
  }
  void include(const nalvo::render::RenderItem& item) {
    for (float sx : {-1.0f, 1.0f}) {
      for (float sy : {-1.0f, 1.0f}) {
        for (float sz : {-1.0f, 1.0f}) include(nalvo::render::item_bounds_corner_to_world(item, sx, sy, sz));
      }
    }
  }
};

}  // namespace

bool runtime_comment_mode_requested() { return comment_mode_requested.load(std::memory_order_acquire); }
void clear_runtime_comment_mode_request() { comment_mode_requested.store(false); }

void finish_active_drag_locked(RuntimeAppState& s) {
  if (!s.gizmo_drag_active) return;
  apply_deferred_active_drag_patches_locked(s);
  clear_active_drag_preview_state_locked(s);
}

void clear_held_keys_locked(RuntimeAppState& s) {
  DeviceInputState& in = s.input;
  in.move_left_held = in.move_right_held = in.move_up_held = in.move_down_held = false;
  in.jump_held = false;
  in.jump_pressed = false;
}

void reset_game_locked(RuntimeAppState& s, std::optional<bool> playing) {
  s.active_previews.clear();
  s.held_preview_sessions.clear();
  s.visual_transform_smoothing.clear();
  s.authored_delta_transform_smoothing.clear();
  s.deferred_active_drag_patches.clear();
  s.preview_physics_suspensions.clear();
  s.preview_physics_suspension_keys.clear();
  // With the tables empty the world's suspended set must be empty too, or the previewed
  // bodies would stay out of the simulation after the reset.
  sync_preview_physics_suspension_locked(s);
  reset_gizmo_interaction_locked(s);
  clear_box_selection_locked(s);
  const SokolGamepadInput gamepad = s.input.gamepad;
  s.input = DeviceInputState{};
  s.input.gamepad = gamepad;
  s.assets.sound_requests.clear();
  s.assets.active_sounds.clear();
  retire_audio_output();
  if (playing) {
    s.world.reset_game(*playing);
  } else {
    s.world.reset_game();
  }
  s.view_state_dirty = true;
  s.input_ready = true;
  refresh_view_state_locked(s);
  s.view_state_dirty = true;
  runtime_log(s.client_id, "reset game at revision " + std::to_string(s.world.revision()));
}

void sokol_renderer_set_runtime_scope(const std::string& project_id, const std::string& scene_path,
                                      const std::string& workspace) {
  RuntimeAppState& s = app_state();
  std::string instance;
  {
    TimedStateLock lock("runtime-scope", s.mutex);
    if ((project_id != s.project_id || scene_path != s.scene_path || workspace != s.workspace) &&
        !s.instanced_prim_paths.empty()) {
      s.instanced_prim_paths.clear();
    }
    s.project_id = project_id;
    s.scene_path = scene_path;
    s.workspace = workspace;
    instance = s.runtime_instance_id;
  }
  performance_trace_set_scope(project_id, workspace, scene_path, instance);
}

void sokol_renderer_set_auth_token(const std::string& token) {
  RuntimeAppState& s = app_state();
  {
    TimedStateLock lock("auth-token", s.mutex);
    s.auth_token = token;
  }
  if (transport::LiveUpdateClient* client = host_services().live_updates) client->set_authorization_bearer_token(token);
  set_native_asset_bearer_token(token);
}

void sokol_renderer_connect_to_authoring(const std::string& address, const std::string& scene_path,
                                         const std::string& workspace, const std::string& project_id) {
  RuntimeAppState& s = app_state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.project_id = project_id;
    set_native_asset_request_scope(VeskRequestScope{project_id, scene_path, workspace, s.client_id});
  }
  start_runtime_stream(address, scene_path, workspace);
  start_tool_stream_if_needed(true);
}

void sokol_renderer_set_connection_status(const std::string& text) {
  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.connection_status = text;
  if (s.view.items.empty()) s.scene_status_text = text;
}

void sokol_renderer_set_global_illumination_mode(nalvo::render::GlobalIlluminationMode mode) {
  nalvo::render::renderer_state().requested_global_illumination_mode = mode;
}

void sokol_renderer_set_surface_patch_debug(bool on) {
  nalvo::render::renderer_state().requested_surface_patch_debug = on ? 1 : 0;
}

void sokol_renderer_set_simulation_state(bool playing, bool reset) {
  RuntimeAppState& s = app_state();
  const auto t0 = std::chrono::steady_clock::now();
  TimedStateLock lock("simulation-transition", s.mutex);
  const bool was_playing = s.simulation_playing;
  s.simulation_playing = playing;
  s.runtime_paused = !(playing || reset);
  bool fast_start = false;
  if (reset) {
    if (playing && !was_playing && !s.world.simulation_enabled()) {
      s.world.begin_simulation_from_authored_state();
      fast_start = true;
    } else {
      reset_game_locked(s, playing);
    }
  } else if (playing) {
    s.world.set_simulation_enabled(true);
  }
  if (playing) {
    s.visual_transform_smoothing.clear();
  } else {
    s.authored_delta_transform_smoothing.clear();
  }
  runtime_log(s.client_id, std::string("simulation ") +
                               (playing && reset ? "restarted" : playing ? "playing" : reset ? "stopped" : "paused"));
  if (!playing) clear_held_keys_locked(s);
  if (timing_logs_enabled()) {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    std::cout << "Nalvo timing simulation-transition playing " << (playing ? 1 : 0) << " reset " << (reset ? 1 : 0)
              << " fast-start " << (fast_start ? 1 : 0) << " duration " << micros << "us\n"
              << std::flush;
  }
}

void sokol_renderer_set_simulation_playing(bool playing) { sokol_renderer_set_simulation_state(playing, !playing); }

void sokol_renderer_reset_game() {
  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  reset_game_locked(s);
}

bool sokol_renderer_runtime_paused() {
  RuntimeAppState& s = app_state();
  TimedStateLock lock("runtime-paused-state", s.mutex);
  return !s.simulation_playing || s.runtime_paused;
}

SokolTickTimings sokol_renderer_tick_timings() {
  RuntimeAppState& s = app_state();
  TimedStateLock lock("tick-timings", s.mutex);
  return SokolTickTimings{s.tick_milliseconds, s.ticked_seconds};
}

void sokol_renderer_set_tool_mode(bool on) {
  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (on == s.tool_mode) return;
  finish_active_drag_locked(s);
  stop_camera_transition_locked(s);
  clear_box_selection_locked(s);
  s.tool_mode = on;
  if (!on && !s.authoring_previews_enabled) {
    s.active_previews.clear();
    s.held_preview_sessions.clear();
    s.preview_physics_suspensions.clear();
    s.preview_physics_suspension_keys.clear();
    s.world.set_physics_suspended_entities({});
  }
  reset_gizmo_interaction_locked(s);
  end_camera_drag_locked(s);
  s.hover_view_gizmo_endpoint = -1;
  runtime_log(s.client_id, std::string("tool mode ") + (on ? "on" : "off"));
}

void sokol_renderer_set_editing_enabled(bool on) {
  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (on == s.editing_enabled) return;
  finish_active_drag_locked(s);
  s.editing_enabled = on;
  reset_gizmo_interaction_locked(s);
  runtime_log(s.client_id, std::string("editing ") + (on ? "on" : "off"));
}

void sokol_renderer_set_transform_tool(SokolTransformTool tool, SokolTransformSpace space) {
  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  finish_active_drag_locked(s);
  s.transform_tool = tool;
  s.transform_space = space;
  reset_gizmo_interaction_locked(s);
  s.hover_view_gizmo_endpoint = -1;
  clear_box_selection_locked(s);
}

void sokol_renderer_set_snap_settings(const SokolSnapSettings& settings) {
  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.snap_settings = settings;
}

void sokol_renderer_set_rigid_body_debug(bool on) {
  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.rigid_body_debug = on;
}

void sokol_renderer_set_rigid_body_debug_path(const std::string& path, bool enabled) {
  if (path.empty()) return;
  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (enabled) {
    s.rigid_body_debug_paths.insert(path);
  } else {
    s.rigid_body_debug_paths.erase(path);
  }
}

void sokol_renderer_set_viewport_grid(bool on) {
  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.viewport_grid = on;
}

void sokol_renderer_set_free_camera_enabled(bool on) {
  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.free_camera_enabled = on;
  stop_camera_transition_locked(s);
  end_camera_drag_locked(s);
  s.hover_view_gizmo_endpoint = -1;
  clear_box_selection_locked(s);
  runtime_log(s.client_id, std::string("camera ") + (on ? "free" : "game"));
}

void sokol_renderer_camera_gesture(SokolCameraGesture gesture, float dx, float dy) {
  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.tool_mode || !s.free_camera_enabled) return;
  clear_box_selection_locked(s);
  SokolFreeCameraState& c = s.free_camera;
  switch (gesture) {
    case SokolCameraGesture::Orbit:
      stop_camera_transition_locked(s);
      c.yaw -= dx * 0.007f;
      c.pitch = std::clamp(c.pitch + dy * 0.007f, -1.45f, 1.45f);
      break;
    case SokolCameraGesture::Pan: {
      stop_camera_transition_locked(s);
      const Vec3 target = free_camera_target(c);
      const Vec3 forward = normalize(target - free_camera_eye(c));
      const Vec3 right = normalize(cross(forward, Vec3{0, 1, 0}));
      const Vec3 up = normalize(cross(right, forward));
      const float k = 2.0f * c.distance * kHalfFovTan / static_cast<float>(std::max(s.viewport_height, 1));
      const Vec3 moved = target - right * (dx * k) + up * (dy * k);
      c.target_x = moved.x;
      c.target_y = moved.y;
      c.target_z = moved.z;
      break;
    }
    case SokolCameraGesture::Zoom:
      stop_camera_transition_locked(s);
      c.distance = std::clamp(c.distance * std::exp(dy * 0.006f), 0.08f, 200.0f);
      break;
    case SokolCameraGesture::TurnTable:
      stop_camera_transition_locked(s);
      c.yaw -= dx * kPi / 180.0f;
      break;
    default:
      break;
  }
}

SokolFreeCameraState sokol_renderer_get_free_camera() {
  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.free_camera_enabled ? s.free_camera : default_free_camera_state();
}

void sokol_renderer_set_free_camera(const SokolFreeCameraState& camera) {
  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  clear_box_selection_locked(s);
  s.free_camera = clamp_free_camera(camera, 200.0f);
  s.free_camera_drag_start = s.free_camera;
  s.free_camera_enabled = true;
}

void sokol_renderer_frame(SokolFrameTarget target) {
  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.tool_mode) return;
  s.free_camera_enabled = true;
  s.camera_drag_active = false;
  clear_box_selection_locked(s);

  Bounds bounds;
  auto all_items = [&] {
    for (const auto& item : s.view.items) bounds.include(item);
  };
  if (target == SokolFrameTarget::Selection) {
    std::vector<StableEntityId> ids = top_level_selected_transform_ids_locked(s);
    for (const auto& item : s.view.items) {
      if (std::find(ids.begin(), ids.end(), StableEntityId{item.entity}) != ids.end()) bounds.include(item);
    }
    if (!bounds.valid) {
      if (std::optional<GizmoTarget> gizmo = selected_gizmo_target_locked(s)) {
        const Vec3 c = to_vec3(gizmo->world_transform.translation);
        bounds.include(c - Vec3{0.35f, 0.35f, 0.35f});
        bounds.include(c + Vec3{0.35f, 0.35f, 0.35f});
      } else {
        all_items();
      }
    }
  } else {
    all_items();
  }

  SokolFreeCameraState end = default_free_camera_state();
  if (bounds.valid) {
    const Vec3 center = (bounds.min + bounds.max) * 0.5f;
    const float radius = std::max(0.5f * length(bounds.max - bounds.min), 0.25f);
    const float aspect = static_cast<float>(std::max(s.viewport_width, 1)) / static_cast<float>(std::max(s.viewport_height, 1));
    const float h = std::max(std::min(kHalfFovTan, kHalfFovTan * aspect), 0.05f);
    end = s.free_camera;
    end.target_x = center.x;
    end.target_y = center.y;
    end.target_z = center.z;
    end.distance = std::clamp(radius * 1.35f / h, 0.08f, 500.0f);
  }
  s.camera_drag_mode = -1;
  s.camera_transition_from = s.free_camera;
  s.free_camera_drag_start = s.free_camera;
  s.camera_transition_to = end;
  s.camera_transition_elapsed = 0.0f;
  s.camera_transition_duration = 0.34f;
  s.camera_transition_active = true;
}

void sokol_renderer_set_runtime_comment_mode(bool on) {
  RuntimeAppState& s = app_state();
  bool effective;
  {
    TimedStateLock lock("set-runtime-comment-mode", s.mutex);
    effective = on && !s.tool_mode;
    s.runtime_comment_mode = effective;
    if (effective) {
      s.input.pointer_capture_requested = false;
      s.connection_status = "Click an object or place in the game to comment";
    }
  }
  comment_mode_requested.store(effective);
}

bool sokol_renderer_runtime_comment_mode() { return comment_mode_requested.load(std::memory_order_acquire); }

}  // namespace nalvo::runtime
