/*
 * Projects world points to pixels and builds the screen rectangle around an item by projecting its
 * eight box corners. Both start from a camera basis computed afresh from the eye, target and up
 * vector. When some or all corners lie behind the camera, a square around the item's bounding
 * sphere stands in for what cannot be projected. A missing result means that there is nothing to
 * place on screen.
 */
#include "camera_view.h"

#include <algorithm>
#include <cmath>

#include "platform/gl_immediate.h"

namespace nalvo::render {
namespace {

Vec3 add(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 sub(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 mul(Vec3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
Vec3 mul(Vec3 a, Vec3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
float length(Vec3 a) { return std::sqrt(dot(a, a)); }
Vec3 abs3(Vec3 a) { return {std::fabs(a.x), std::fabs(a.y), std::fabs(a.z)}; }

// A vector too short to have a direction becomes zero instead of dividing by almost nothing.
Vec3 normalize(Vec3 a) {
  float l = length(a);
  return l <= 1e-6f ? Vec3{} : mul(a, 1.0f / l);
}

// One flat or unset axis is enough to reject the bounds; the callers then fall back to the item's
// dimensions and position.
bool mesh_bounds_usable(const RenderItem& item) {
  return item.is_mesh && item.bounds_size.x > 0 && item.bounds_size.y > 0 && item.bounds_size.z > 0;
}

struct Basis {
  Vec3 forward, right, up;
};

Basis camera_basis(const CameraView& view) {
  Basis b;
  b.forward = normalize(sub(view.target, view.eye));
  b.right = normalize(cross(b.forward, view.up));
  b.up = cross(b.right, b.forward);
  return b;
}

// The square a sphere of radius `radius` around `centre` covers on screen.
std::optional<ScreenRect> fallback_square(Vec3 centre, float radius, const CameraView& view, ViewportSize vp) {
  if (vp.width < 2 || vp.height < 2) return std::nullopt;
  float w = static_cast<float>(vp.width), h = static_cast<float>(vp.height);
  float depth = dot(sub(centre, view.eye), normalize(sub(view.target, view.eye)));
  // The whole sphere is behind the camera: depth -3 with radius 2 gives -1, so there is no
  // rectangle.
  if (radius + depth <= 0.01f) return std::nullopt;
  // The sphere reaches the camera plane, where the projection has no bound, so the whole viewport
  // is taken.
  if (depth <= radius + 0.01f) return ScreenRect{0, 0, w, h};
  std::optional<Vec2> p = project_world_with_camera(centre, view, vp);
  if (!p) return std::nullopt;
  float aspect = w / h;
  float sx, sy;
  if (view.orthographic) {
    float hh = std::max(view.ortho_half_height, 1e-4f);
    sy = radius / hh * h / 2;
    sx = radius / (aspect * hh) * w / 2;
  } else {
    // Divides by the depth of the sphere's near side, which makes the square generous: radius 1 at
    // depth 5 gives 1/4, not 1/5.
    float k = radius / std::max(depth - radius, 0.01f);
    float t = std::tan(sgl_rad(view.fov_y_degrees) / 2);
    sy = k / t * h / 2;
    sx = k / (aspect * t) * w / 2;
  }
  float s = std::max(sx, sy);
  // The half side is held between 14 pixels and twice the longer viewport side, which is 3840 for
  // 1920 by 1080.
  s = s < 14.0f ? 14.0f : std::min(s, 2.0f * std::max(w, h));
  return ScreenRect{p->x - s, p->y - s, p->x + s, p->y + s};
}

}  // namespace

// Rotates by two cross products instead of a matrix. The result is a pure rotation only for a unit
// quaternion, so transform_point normalises first.
Vec3 rotate_quat_normalized(Vec3 v, Quat q) {
  Vec3 u{q.x, q.y, q.z};
  Vec3 t = mul(cross(u, v), 2.0f);
  return add(add(v, mul(t, q.w)), cross(u, t));
}

Vec3 transform_point(Vec3 point, Vec3 translation, Quat rotation) {
  float len = std::sqrt(rotation.w * rotation.w + rotation.x * rotation.x + rotation.y * rotation.y +
                        rotation.z * rotation.z);
  Quat q = len <= 1e-6f ? Quat{} : Quat{rotation.w / len, rotation.x / len, rotation.y / len, rotation.z / len};
  return add(translation, rotate_quat_normalized(point, q));
}

std::optional<Vec2> project_world_with_camera(Vec3 point, const CameraView& view, ViewportSize vp) {
  if (vp.width < 2 || vp.height < 2) return std::nullopt;
  Basis b = camera_basis(view);
  Vec3 d = sub(point, view.eye);
  float depth = dot(d, b.forward);
  // Points at or behind the camera plane have no pixel, and the limit also keeps the perspective
  // division finite. It applies to orthographic views too.
  if (depth <= 0.01f) return std::nullopt;
  float x = dot(d, b.right), y = dot(d, b.up);
  float w = static_cast<float>(vp.width), h = static_cast<float>(vp.height);
  float aspect = w / h;
  Vec2 ndc;
  if (view.orthographic) {
    float hh = std::max(view.ortho_half_height, 1e-4f);
    ndc = {x / (aspect * hh), y / hh};
  } else {
    float t = std::tan(sgl_rad(view.fov_y_degrees) / 2);
    ndc = {(x / depth) / (aspect * t), (y / depth) / t};
  }
  // Maps -1..1 to pixels and turns y over, as pixel rows grow downwards. On 800 by 600, (0.5, 0.5)
  // becomes (600, 150).
  return Vec2{(ndc.x * 0.5f + 0.5f) * w, (0.5f - ndc.y * 0.5f) * h};
}

Vec3 item_bounds_corner_to_world(const RenderItem& item, float sx, float sy, float sz) {
  Vec3 s{sx, sy, sz};
  Vec3 local;
  if (mesh_bounds_usable(item)) {
    // The signs pick a corner in mesh space before dimensions and scale apply. With centre 1, size
    // 2 and dimension 3 on an axis, sign +1 gives (1 + 1) * 3 = 6 and sign -1 gives 0.
    local = mul(mul(add(item.bounds_center, mul(mul(s, item.bounds_size), 0.5f)), item.dimensions), item.scale);
  } else {
    Vec3 size = item.is_mesh && !item.geometry ? item.proxy_dimensions : item.dimensions;
    // The absolute value keeps the sign arguments meaningful under a negative scale.
    local = mul(mul(s, abs3(mul(size, item.scale))), 0.5f);
  }
  return transform_point(local, item.position, item.rotation);
}

std::optional<ScreenRect> item_screen_rect(const RenderItem& item, const CameraView& view, ViewportSize vp) {
  Vec3 m = mesh_bounds_usable(item)
               ? transform_point(mul(mul(item.bounds_center, item.dimensions), item.scale), item.position, item.rotation)
               : item.position;
  float radius = 0.08f;
  std::optional<ScreenRect> rect;
  int failed = 0;
  for (float sx : {-1.0f, 1.0f})
    for (float sy : {-1.0f, 1.0f})
      for (float sz : {-1.0f, 1.0f}) {
        Vec3 w = item_bounds_corner_to_world(item, sx, sy, sz);
        // Grown even for corners that fail to project, so the fallback sphere encloses the full
        // box.
        radius = std::max(radius, length(sub(w, m)));
        std::optional<Vec2> p = project_world_with_camera(w, view, vp);
        if (!p) {
          ++failed;
          continue;
        }
        if (!rect) {
          rect = ScreenRect{p->x, p->y, p->x, p->y};
        } else {
          rect->min_x = std::min(rect->min_x, p->x);
          rect->min_y = std::min(rect->min_y, p->y);
          rect->max_x = std::max(rect->max_x, p->x);
          rect->max_y = std::max(rect->max_y, p->y);
        }
      }
  if (rect) {
    // The projected corners alone would cut off the part behind the camera, so the sphere's square
    // is merged in.
    if (failed > 0) {
      if (std::optional<ScreenRect> f = fallback_square(m, radius, view, vp)) {
        rect->min_x = std::min(rect->min_x, f->min_x);
        rect->min_y = std::min(rect->min_y, f->min_y);
        rect->max_x = std::max(rect->max_x, f->max_x);
        rect->max_y = std::max(rect->max_y, f->max_y);
      }
    }
  } else {
    rect = fallback_square(m, radius, view, vp);
  }
  if (rect) {
    // Widens about the middle to at least 12 pixels: 100..104 becomes 96..108.
    if (rect->max_x - rect->min_x < 12.0f) {
      float c = (rect->min_x + rect->max_x) / 2;
      rect->min_x = c - 6;
      rect->max_x = c + 6;
    }
    if (rect->max_y - rect->min_y < 12.0f) {
      float c = (rect->min_y + rect->max_y) / 2;
      rect->min_y = c - 6;
      rect->max_y = c + 6;
    }
  }
  return rect;
}

}  // namespace nalvo::render
