// How the renderer and the editor relate the world to the screen: the camera record, projection
// of world points to pixels (top-left origin, y down), rigid transforms and the screen rectangle
// that encloses a render item.
#pragma once

#include <optional>

#include "render_item.h"

namespace nalvo::render {

struct CameraView {
  Vec3 eye{};
  Vec3 target{};
  Vec3 up{0, 1, 0};
  float fov_y_degrees = 55.0f;
  float near = 0.01f;
  float far = 1000.0f;
  bool orthographic = false;
  float ortho_half_height = 1.0f;
};

struct ScreenRect {
  float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
};

// The drawable size used for projection: the runtime state's viewport, each side at least 1.
struct ViewportSize {
  int width = 1;
  int height = 1;
};

std::optional<Vec2> project_world_with_camera(Vec3 point, const CameraView& view, ViewportSize viewport);
Vec3 transform_point(Vec3 point, Vec3 translation, Quat rotation);
Vec3 rotate_quat_normalized(Vec3 v, Quat q);
Vec3 item_bounds_corner_to_world(const RenderItem& item, float sx, float sy, float sz);
std::optional<ScreenRect> item_screen_rect(const RenderItem& item, const CameraView& view, ViewportSize viewport);

}  // namespace nalvo::render
