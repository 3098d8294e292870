// The drawing program shared by the headless test and the windowed probe: a clear colour, a
// front-facing triangle at a known place and depth, a back-facing one that must be culled, one
// behind the near plane that must be clipped, a scissored rectangle and a line of debug text.
#pragma once

#include "platform/gfx.h"

namespace probe {

constexpr int kWidth = 64;
constexpr int kHeight = 64;
inline constexpr sg_color kClear = {0.1f, 0.2f, 0.3f, 1.0f};

struct SceneObjects {
  sg_shader shader{};
  sg_pipeline triangles{};
  sg_pipeline overlay{};
  sg_buffer vertices{};
};

// `second_target` adds a float attachment receiving each fragment's depth.
SceneObjects make_scene_objects(sg_pixel_format color_format, bool second_target);
void destroy_scene_objects(SceneObjects& objects);
// Records the whole scene inside an open pass.
void draw_scene(const SceneObjects& objects);

}  // namespace probe
