// Two widgets drawn as coloured triangles in normalized device coordinates with the
// box-select pipeline: the view-orientation gizmo near the bottom-right corner (six axis
// endpoints joined to a centre) and the box selection's rectangle. They share one stream
// vertex buffer, written once per frame.
#pragma once

#include <array>
#include <vector>

#include "camera_view.h"
#include "renderer_stages.h"

namespace nalvo::render {

struct ScreenColorVertex {
  float position[2];  // NDC
  float color[4];
};
static_assert(sizeof(ScreenColorVertex) == 24);

// Two triangles covering a pixel rectangle clamped to the screen, at least 2 pixels a side.
void append_box_select_screen_rect(std::vector<ScreenColorVertex>& vertices, const ScreenRect& rect,
                                   const std::array<float, 4>& color, float width, float height);
// A disc of 32 triangles.
void append_view_gizmo_clip_disc(std::vector<ScreenColorVertex>& vertices, Vec2 centre, float radius,
                                 const std::array<float, 4>& color, float width, float height);

// The view gizmo's triangles (stems, centre discs when hovered, endpoint discs), nearest last.
std::vector<ScreenColorVertex> view_gizmo_vertices(const CameraView& view, float width, float height, int hover,
                                                   bool orthographic, bool touch_ui);
// The box selection's 17 rectangles: fill, dark frame, light frame and corner brackets.
std::vector<ScreenColorVertex> box_selection_vertices(Vec2 start, Vec2 current, float width, float height);

// Inside the display pass: the view gizmo in tool mode, then the box selection while one is
// dragged, from one upload of the shared buffer.
void draw_screen_widgets(const FrameRecords& frame);

}  // namespace nalvo::render
