// The game UI as the renderer draws it: one record per laid-out UI element (panels, images,
// texts) plus the drawing fields the frame fills in (the image's texture view and size, a tint
// while it loads). Built under the runtime state lock when the world's UI revision changes;
// drawn by the screen overlays and the text stage.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/gfx.h"

namespace nalvo::render {

struct UiScreenRenderItem {
  uint8_t kind = 0;  // 0 panel, 1 image, 2 text
  uint64_t id = 0;
  float x = 0, y = 0, width = 0, height = 0;
  float clip_x = 0, clip_y = 0, clip_width = 0, clip_height = 0;
  bool visible = true;
  std::array<float, 4> color{1, 1, 1, 1};
  std::array<float, 4> border_color{0, 0, 0, 0};
  float border_width = 0;
  float corner_radius = 0;
  int32_t image_fit = 0;  // 0 stretch, 1 fit inside, other fill
  uint64_t texture_asset = 0;
  uint64_t font = 0;  // 0: the built-in font
  std::string text;
  float font_size = 18.0f;
  uint32_t horizontal_alignment = 0;  // 0 left, 1 centre, 2 right
  uint32_t vertical_alignment = 0;    // 0 top, 1 middle, 2 bottom
  bool wrap = false;

  // Drawing fields, reset every frame.
  sg_view texture_view{};
  std::array<float, 2> texture_size{1, 1};
  std::array<float, 4> tint{1, 1, 1, 1};
};

struct UiScreenItems {
  std::vector<UiScreenRenderItem> items;
  uint64_t generation = 0;  // the world UI revision the list was built from
  bool prepared = false;    // the game UI is shown this frame
};

UiScreenItems& ui_screen_items();

}  // namespace nalvo::render
