#include "nalvo/host/pointer_input.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "authoring_previews.h"
#include "free_camera.h"
#include "gizmo_session.h"
#include "gizmo_targets.h"
#include "host_geometry.h"
#include "host_resets.h"
#include "nalvo/host/runtime_app_state.h"
#include "patch_application.h"
#include "selection_state.h"

namespace nalvo::runtime {
namespace {

constexpr unsigned kShift = 0x1, kAlt = 0x4;

void request_tick_if_playing(RuntimeAppState& s) {
  if (s.simulation_playing) s.input_ready = true;
}

void prepare_ui_locked(RuntimeAppState& s) {
  s.world.prepare_ui(s.viewport_width, s.viewport_height, s.ui_safe_area);
}

// Every drag field back to idle, as a camera drag or the end of a drag leaves them.
void end_gizmo_drag_state_locked(RuntimeAppState& s) {
  s.gizmo_drag_active = false;
  s.gizmo_drag_duplicate_requested = false;
  reset_surface_snap_locked(s);
  s.gizmo_drag_axis = -1;
  s.gizmo_drag_start_target.path.clear();
  s.gizmo_drag_targets.clear();
  s.gizmo_drag_session_id.clear();
}

void click_view_gizmo_locked(RuntimeAppState& s, int endpoint) {
  if (endpoint == 6) {
    stop_camera_transition_locked(s);
    if (!s.free_camera_enabled) {
      const CameraView active = active_camera_locked(s);
      const Vec3 offset = active.eye - active.target;
      SokolFreeCameraState camera;
      camera.target_x = active.target.x;
      camera.target_y = active.target.y;
      camera.target_z = active.target.z;
      camera.distance = std::max(length(offset), 0.1f);
      camera.yaw = std::atan2(offset.x, offset.z);
      camera.pitch = std::asin(std::clamp(offset.y / camera.distance, -0.98f, 0.98f));
      s.free_camera = camera;
      s.free_camera_drag_start = camera;
      s.free_camera_enabled = true;
    }
    s.free_camera_orthographic = !s.free_camera_orthographic;
  } else {
    end_camera_drag_locked(s);
    const int axis = endpoint / 2;
    const float sign = endpoint % 2 == 1 ? -1.0f : 1.0f;
    Vec3 unit{axis == 0 ? 1.0f : 0.0f, axis == 1 ? 1.0f : 0.0f, axis == 2 ? 1.0f : 0.0f};
    // Component by component in single precision, so a negative axis keeps negative zeros.
    Vec3 d = normalize(Vec3{sign * unit.x, sign * unit.y, sign * unit.z});
    const SokolFreeCameraState from = s.free_camera_enabled ? s.free_camera : default_free_camera_state();
    SokolFreeCameraState to = from;
    to.yaw = std::atan2(d.x, d.z);
    to.pitch = std::asin(std::clamp(d.y, -1.0f, 1.0f));
    to = clamp_free_camera(to, 200.0f);
    s.camera_transition_from = from;
    s.camera_transition_to = to;
    s.camera_transition_elapsed = 0.0f;
    s.camera_transition_duration = 0.34f;
    s.camera_transition_active = true;
    s.free_camera_enabled = true;
    s.free_camera = from;
    s.free_camera_drag_start = from;
  }
  s.hover_view_gizmo_endpoint = endpoint;
  s.gizmo_drag_active = false;
  reset_surface_snap_locked(s);
  s.gizmo_drag_axis = -1;
  s.hover_gizmo_axis = -1;
  clear_box_selection_locked(s);
}

// A primary press in tool mode: view gizmo, gizmo handle, camera drag, then selection.
// True when a drag began whose previews go out after the lock.
bool press_in_tool_mode_locked(RuntimeAppState& s, Vec2 p, int button, unsigned modifiers,
                               GizmoSubmission& submission) {
  if (button == 0) {
    if (std::optional<int> endpoint = hit_view_gizmo_endpoint_locked(s, p)) {
      click_view_gizmo_locked(s, *endpoint);
      return false;
    }
  }
  if (button == 0 && s.editing_enabled) {
    if (std::optional<int> handle = hit_gizmo_axis_locked(s, p)) {
      if (std::optional<GizmoTarget> target = selected_gizmo_target_locked(s)) {
        submission = begin_gizmo_drag_locked(s, *target, *handle, p, (modifiers & kAlt) != 0);
        return true;
      }
    }
  }
  if (s.free_camera_enabled && button >= 0 && button <= 2 && (modifiers & kAlt) != 0) {
    stop_camera_transition_locked(s);
    if (s.gizmo_drag_active) {
      apply_deferred_active_drag_patches_locked(s);
      clear_active_drag_preview_state_locked(s);
    }
    s.camera_drag_active = true;
    s.camera_drag_mode = button;
    s.camera_drag_start_pointer = p;
    s.free_camera_drag_start = s.free_camera;
    end_gizmo_drag_state_locked(s);
    s.hover_gizmo_axis = -1;
    clear_box_selection_locked(s);
    return false;
  }
  if (button == 0) {
    s.hover_gizmo_axis = -1;
    s.box_select_pending = true;
    s.box_select_additive = s.box_select_shift_at_press = (modifiers & kShift) != 0;
    s.box_select_start = s.box_select_current = p;
    const CameraView camera = active_camera_locked(s);
    if (std::optional<ScreenRay> ray = screen_ray_locked(s, p, camera)) {
      GpuPickRequest request = point_pick_request_locked(s, kPickClick, p, camera, *ray);
      request.additive = s.box_select_additive;
      s.pointer_pick_request_id = queue_gpu_pick_request_locked(s, std::move(request));
      s.pointer_pick_released = false;
      s.pointer_pick_answered_while_pressed = false;
    }
  }
  return false;
}

}  // namespace

void sokol_renderer_pointer_down(float x, float y, int button, unsigned modifiers) {
  RuntimeAppState& s = app_state();
  const Vec2 p{x, y};
  if (button == 0 && runtime_comment_mode_requested()) {
    TimedStateLock lock("runtime-comment-pick", s.mutex);
    if (!s.tool_mode && s.runtime_comment_mode) {
      const CameraView camera = active_camera_locked(s);
      if (std::optional<ScreenRay> ray = screen_ray_locked(s, p, camera)) {
        queue_gpu_pick_request_locked(s, point_pick_request_locked(s, kPickComment, p, camera, *ray));
        s.runtime_comment_mode = false;
        s.input.pointer_capture_requested = false;
        clear_runtime_comment_mode_request();
        return;
      }
    }
  }

  GizmoSubmission submission;
  bool submit = false;
  {
    TimedStateLock lock("pointer-down", s.mutex);
    s.pointer_modifiers = modifiers;
    s.pointer_position = p;
    if (!s.tool_mode) {
      if (button == 0) {
        prepare_ui_locked(s);
        if (!s.world.ui_pointer_down(x, y, 0)) {
          if (!s.input.primary_held) s.input.primary_pressed = true;
          s.input.primary_held = true;
          s.input.pointer_capture_requested = true;
        }
      } else if (button == 2) {
        if (!s.input.secondary_held) s.input.secondary_pressed = true;
        s.input.secondary_held = true;
      }
      request_tick_if_playing(s);
      return;
    }
    submit = press_in_tool_mode_locked(s, p, button, modifiers, submission);
  }
  if (submit) deliver_gizmo_submission(submission);
}

void sokol_renderer_pointer_move(float x, float y, unsigned modifiers) {
  RuntimeAppState& s = app_state();
  const Vec2 p{x, y};
  GizmoSubmission submission;
  bool submit = false;
  {
    TimedStateLock lock("pointer-move", s.mutex);
    s.pointer_modifiers = modifiers;
    s.pointer_position = p;
    if (!s.tool_mode) {
      prepare_ui_locked(s);
      if (s.world.ui_pointer_move(x, y, 0)) {
        request_tick_if_playing(s);
        return;
      }
    }
    if (s.camera_drag_active) {
      s.hover_gizmo_axis = -1;
      s.hover_view_gizmo_endpoint = -1;
      update_free_camera_drag_locked(s, p);
    } else if (s.box_select_pending || s.box_select_active) {
      s.hover_gizmo_axis = -1;
      s.hover_view_gizmo_endpoint = -1;
      s.box_select_current = p;
      if (s.box_select_pending && length(p - s.box_select_start) >= 5.0f) {
        s.box_select_pending = false;
        s.box_select_active = true;
        s.box_select_pinned_item.reset();
        s.pointer_pick_request_id = 0;
        s.pointer_pick_released = false;
        s.pointer_pick_answered_while_pressed = false;
        if (s.pending_gpu_pick_request && s.pending_gpu_pick_request->kind == kPickClick) {
          s.pending_gpu_pick_request.reset();
        }
      }
    } else if (s.tool_mode && s.gizmo_drag_active && s.gizmo_drag_axis >= 0) {
      s.hover_gizmo_axis = s.gizmo_drag_axis;
      s.hover_view_gizmo_endpoint = -1;
      if (!s.gizmo_drag_targets.empty()) {
        submission = update_gizmo_drag_locked(s, p);
        submit = true;
      }
    } else {
      if (s.tool_mode) {
        if (std::optional<int> endpoint = hit_view_gizmo_endpoint_locked(s, p)) {
          s.hover_view_gizmo_endpoint = *endpoint;
          s.hover_gizmo_axis = -1;
          return;
        }
      }
      s.hover_view_gizmo_endpoint = -1;
      update_hover_gizmo_axis_locked(s, p);
    }
  }
  if (submit) deliver_gizmo_submission(submission);
}

void sokol_renderer_pointer_up(float x, float y, int button, unsigned modifiers) {
  RuntimeAppState& s = app_state();
  const Vec2 p{x, y};
  GizmoSubmission submission;
  bool submit = false;
  std::function<void(const std::vector<std::string>&)> cleared;
  {
    TimedStateLock lock("pointer-up", s.mutex);
    s.pointer_modifiers = modifiers;
    s.pointer_position = p;
    if (!s.tool_mode) {
      if (button == 2) {
        if (s.input.secondary_held) s.input.secondary_released = true;
        s.input.secondary_held = false;
      } else if (button == 0) {
        prepare_ui_locked(s);
        s.world.ui_pointer_up(x, y, 0);
        if (s.input.primary_held) s.input.primary_released = true;
        s.input.primary_held = false;
      }
      request_tick_if_playing(s);
      return;
    }
    if (s.camera_drag_active && button == s.camera_drag_mode) {
      update_free_camera_drag_locked(s, p);
      end_camera_drag_locked(s);
      update_hover_gizmo_axis_locked(s, p);
      return;
    }
    if (button != 0) return;
    if (s.box_select_pending || s.box_select_active) {
      if (s.box_select_active) {
        const Vec2 lo{std::min(s.box_select_start.x, p.x), std::min(s.box_select_start.y, p.y)};
        const Vec2 hi{std::max(s.box_select_start.x, p.x), std::max(s.box_select_start.y, p.y)};
        GpuPickRequest request;
        request.kind = kPickBox;
        request.pointer = (lo + hi) * 0.5f;
        request.camera = active_camera_locked(s);
        request.ray = ScreenRay{{0, 0, 0}, {0, 0, -1}};
        request.view_width = s.viewport_width;
        request.view_height = s.viewport_height;
        const int sizes[2] = {std::max(s.viewport_width, 1), std::max(s.viewport_height, 1)};
        const float lows[2] = {lo.x, lo.y}, highs[2] = {hi.x, hi.y};
        int origin[2], region[2];
        for (int axis = 0; axis < 2; ++axis) {
          origin[axis] = std::clamp(static_cast<int>(std::floor(lows[axis])), 0, sizes[axis] - 1);
          const int far = static_cast<int>(std::ceil(highs[axis]));
          region[axis] = origin[axis] < far ? std::min(sizes[axis], far) - origin[axis] : 1;
        }
        request.pixel_x = origin[0];
        request.pixel_y = origin[1];
        request.region_width = region[0];
        request.region_height = region[1];
        request.additive = s.box_select_additive;
        s.pointer_pick_request_id = queue_gpu_pick_request_locked(s, std::move(request));
        s.pointer_pick_released = true;
        s.pointer_pick_answered_while_pressed = false;
      } else if (s.pointer_pick_request_id != 0) {
        s.pointer_pick_released = true;
      } else if (s.pointer_pick_answered_while_pressed) {
        s.pointer_pick_answered_while_pressed = false;
      } else if (!s.box_select_additive) {
        clear_selection_locked(s);
        cleared = s.callbacks.on_selection_changed;
        if (!cleared) cleared = [](const std::vector<std::string>&) {};
      }
      clear_box_selection_locked(s);
    }
    if (s.gizmo_drag_active && s.gizmo_drag_axis >= 0) {
      if (s.gizmo_drag_targets.empty()) {
        apply_deferred_active_drag_patches_locked(s);
        clear_active_drag_preview_state_locked(s);
      } else {
        submission = end_gizmo_drag_locked(s, p);
        submit = true;
      }
      end_gizmo_drag_state_locked(s);
      update_hover_gizmo_axis_locked(s, p);
    }
  }
  if (submit) deliver_gizmo_submission(submission);
  if (cleared) cleared({});
}

void sokol_renderer_pointer_delta(float dx, float dy) {
  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.tool_mode || !s.simulation_playing) return;
  s.input.pointer_look_delta.x += dx;
  s.input.pointer_look_delta.y += dy;
  if (std::fabs(dx) > 0.0001f || std::fabs(dy) > 0.0001f) s.input_ready = true;
}

bool sokol_renderer_take_pointer_capture_request() {
  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const bool requested = s.input.pointer_capture_requested;
  s.input.pointer_capture_requested = false;
  return requested;
}

bool sokol_renderer_view_gizmo_hit_test(float x, float y) {
  RuntimeAppState& s = app_state();
  TimedStateLock lock("view-gizmo-hit-test", s.mutex);
  if (!s.tool_mode) return false;
  return hit_view_gizmo_endpoint_locked(s, Vec2{x, y}).has_value();
}

}  // namespace nalvo::runtime
