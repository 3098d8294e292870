#include "free_camera.h"

#include <algorithm>
#include <cmath>

#include "host_geometry.h"

namespace nalvo::runtime {
namespace {

constexpr float kPi = 3.14159265358979323846f;
// Half the free camera's 55° field of view.
const float kHalfFovTan = std::tan(27.5f * kPi / 180.0f);

}  // namespace

SokolFreeCameraState default_free_camera_state() {
  SokolFreeCameraState camera;
  camera.yaw = std::atan2(1.6f, 2.6f);
  camera.pitch = std::asin(0.3525137f);
  camera.distance = 3.2622845f;
  return camera;
}

Vec3 free_camera_target(const SokolFreeCameraState& camera) {
  return {camera.target_x, camera.target_y, camera.target_z};
}

Vec3 free_camera_eye(const SokolFreeCameraState& camera) {
  Vec3 direction{std::cos(camera.pitch) * std::sin(camera.yaw), std::sin(camera.pitch),
                 std::cos(camera.pitch) * std::cos(camera.yaw)};
  return free_camera_target(camera) + direction * camera.distance;
}

SokolFreeCameraState clamp_free_camera(SokolFreeCameraState camera, float max_distance) {
  camera.pitch = std::clamp(camera.pitch, -1.45f, 1.45f);
  camera.distance = std::clamp(camera.distance, 0.08f, max_distance);
  return camera;
}

CameraView active_camera_locked(const RuntimeAppState& s) {
  CameraView view;
  view.up = {0, 1, 0};
  view.fov_y_degrees = 55.0f;
  view.near = 0.01f;
  view.far = 1000.0f;
  view.orthographic = false;
  view.ortho_half_height = 1.0f;
  if (s.tool_mode && s.free_camera_enabled) {
    view.eye = free_camera_eye(s.free_camera);
    view.target = free_camera_target(s.free_camera);
    view.orthographic = s.free_camera_orthographic;
    view.ortho_half_height = std::max(s.free_camera.distance * kHalfFovTan, 0.01f);
    return view;
  }
  const auto& cameras = s.view.cameras;
  if (cameras.empty()) {
    view.eye = {1.6f, 1.15f, 2.6f};
    view.target = {0, 0, 0};
    return view;
  }
  auto chosen = std::find_if(cameras.begin(), cameras.end(), [](const auto& c) { return c.primary; });
  if (chosen == cameras.end()) chosen = cameras.begin();
  view.eye = chosen->position;
  Vec3 forward = normalize(quat_rotate(chosen->rotation, Vec3{0, 0, -1}));
  view.target = view.eye + forward;
  Vec3 up = normalize(quat_rotate(chosen->rotation, Vec3{0, 1, 0}));
  view.up = length(up) == 0.0f ? Vec3{0, 1, 0} : up;
  view.fov_y_degrees = std::clamp(chosen->fov_degrees, 1.0f, 170.0f);
  view.near = chosen->near < 0.001f ? 0.001f : chosen->near;
  view.far = std::max({chosen->near + 0.001f, 0.01f, chosen->far});
  return view;
}

std::optional<ScreenRay> screen_ray_for_camera(Vec2 p, const CameraView& c, int width, int height) {
  if (width < 2 || height < 2) return std::nullopt;
  Vec3 f = normalize(c.target - c.eye);
  Vec3 r = normalize(cross(f, c.up));
  Vec3 u = normalize(cross(r, f));
  float aspect = static_cast<float>(width) / static_cast<float>(height);
  float nx = 2.0f * p.x / static_cast<float>(width) - 1.0f;
  float ny = 1.0f - 2.0f * p.y / static_cast<float>(height);
  ScreenRay ray;
  if (c.orthographic) {
    float h = std::max(c.ortho_half_height, 0.0001f);
    ray.origin = c.eye + r * (aspect * nx * h) + u * (ny * h);
    ray.direction = f;
  } else {
    float t = std::tan(c.fov_y_degrees * kPi / 180.0f / 2.0f);
    ray.origin = c.eye;
    ray.direction = normalize(f + r * (aspect * nx * t) + u * (ny * t));
  }
  return ray;
}

std::optional<ScreenRay> screen_ray_locked(const RuntimeAppState& s, Vec2 point, const CameraView& camera) {
  return screen_ray_for_camera(point, camera, s.viewport_width, s.viewport_height);
}

void stop_camera_transition_locked(RuntimeAppState& s) {
  s.camera_transition_active = false;
  s.camera_transition_elapsed = 0.0f;
}

void end_camera_drag_locked(RuntimeAppState& s) {
  s.camera_drag_active = false;
  s.camera_drag_mode = -1;
}

void update_free_camera_drag_locked(RuntimeAppState& s, Vec2 p) {
  stop_camera_transition_locked(s);
  const float dx = p.x - s.camera_drag_start_pointer.x, dy = p.y - s.camera_drag_start_pointer.y;
  const SokolFreeCameraState s0 = s.free_camera_drag_start;
  SokolFreeCameraState next = s0;
  switch (s.camera_drag_mode) {
    case 0:
      next.yaw = s0.yaw - dx * 0.007f;
      next.pitch = std::clamp(s0.pitch + dy * 0.007f, -1.45f, 1.45f);
      break;
    case 1: {
      Vec3 eye = free_camera_eye(s0);
      Vec3 target = free_camera_target(s0);
      Vec3 f = normalize(target - eye);
      Vec3 r = normalize(cross(f, Vec3{0, 1, 0}));
      Vec3 u = normalize(cross(r, f));
      float k = 2.0f * s0.distance * kHalfFovTan / static_cast<float>(std::max(s.viewport_height, 1));
      Vec3 moved = target - r * (dx * k) + u * (dy * k);
      next.target_x = moved.x;
      next.target_y = moved.y;
      next.target_z = moved.z;
      break;
    }
    case 2:
      next.distance = std::clamp(s0.distance * std::exp(dy * 0.006f), 0.08f, 200.0f);
      break;
    default:
      return;
  }
  s.free_camera = next;
}

void advance_camera_transition_locked(RuntimeAppState& s, float frame_seconds) {
  if (!s.camera_transition_active) return;
  s.camera_transition_elapsed += std::clamp(frame_seconds, 0.0f, 1.0f / 30.0f);
  float t = s.camera_transition_elapsed / std::max(s.camera_transition_duration, 0.001f);
  if (t >= 1.0f) {
    s.free_camera = s.camera_transition_to;
    s.free_camera_drag_start = s.camera_transition_to;
    s.camera_transition_active = false;
    s.camera_transition_elapsed = 0.0f;
    return;
  }
  t = std::clamp(t, 0.0f, 1.0f);
  const float k = t * t * (3.0f - 2.0f * t);
  const SokolFreeCameraState& a = s.camera_transition_from;
  const SokolFreeCameraState& b = s.camera_transition_to;
  float yaw_delta = b.yaw - a.yaw;
  while (yaw_delta > kPi) yaw_delta -= 2.0f * kPi;
  while (yaw_delta < -kPi) yaw_delta += 2.0f * kPi;
  SokolFreeCameraState c;
  c.target_x = a.target_x + k * (b.target_x - a.target_x);
  c.target_y = a.target_y + k * (b.target_y - a.target_y);
  c.target_z = a.target_z + k * (b.target_z - a.target_z);
  c.pitch = a.pitch + k * (b.pitch - a.pitch);
  c.distance = a.distance + k * (b.distance - a.distance);
  c.yaw = a.yaw + k * yaw_delta;
  s.free_camera = c;
}

}  // namespace nalvo::runtime
