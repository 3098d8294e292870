#pragma once

// The editor's free camera and the camera the view is drawn with: the orbit camera's eye, the
// active camera (free camera, first primary scene camera, or the default view), rays through
// screen points and the camera drags.

#include <optional>

#include "nalvo/host/runtime_app_state.h"

namespace nalvo::runtime {

Vec3 free_camera_eye(const SokolFreeCameraState& camera);
Vec3 free_camera_target(const SokolFreeCameraState& camera);
SokolFreeCameraState clamp_free_camera(SokolFreeCameraState camera, float max_distance);
// The camera the view is drawn, picked and hit-tested with.
CameraView active_camera_locked(const RuntimeAppState& s);
// None unless the view is at least 2 × 2 pixels.
std::optional<ScreenRay> screen_ray_for_camera(Vec2 point, const CameraView& camera, int width, int height);
std::optional<ScreenRay> screen_ray_locked(const RuntimeAppState& s, Vec2 point, const CameraView& camera);
// Applies the running camera drag for the pointer position.
void update_free_camera_drag_locked(RuntimeAppState& s, Vec2 pointer);
// The running view-gizmo transition, advanced by one frame.
void advance_camera_transition_locked(RuntimeAppState& s, float frame_seconds);
void stop_camera_transition_locked(RuntimeAppState& s);
void end_camera_drag_locked(RuntimeAppState& s);

}  // namespace nalvo::runtime
