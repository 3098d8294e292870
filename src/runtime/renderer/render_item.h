// The render item as the projection helpers read it: the view state's record of one drawable
// entity. View extraction fills the rest of its fields.
#pragma once

#include <memory>

#include "render_scene.h"

namespace nalvo::render {

struct Vec2 {
  float x = 0, y = 0;
};

struct Vec3 {
  float x = 0, y = 0, z = 0;
};

// (w, x, y, z)
struct Quat {
  float w = 1, x = 0, y = 0, z = 0;
};

struct RenderItem {
  Vec3 position{};
  Quat rotation{};
  Vec3 scale{1, 1, 1};
  Vec3 dimensions{1, 1, 1};
  bool is_mesh = false;
  std::shared_ptr<const MeshGeometry> geometry;
  Vec3 bounds_center{};
  Vec3 bounds_size{};
  Vec3 proxy_dimensions{1, 1, 1};
};

}  // namespace nalvo::render
