#include "screen_widgets.h"

#include <algorithm>
#include <cmath>

#include "gizmo_geometry.h"
#include "renderer_state.h"
#include "vector_math.h"

namespace nalvo::render {
namespace {

using namespace vmath;
using Colour = std::array<float, 4>;

constexpr float kPi = 3.14159265358979f;

ScreenColorVertex ndc_vertex(float x, float y, const Colour& c, float w, float h) {
  return {{2 * x / w - 1, 1 - 2 * y / h}, {c[0], c[1], c[2], c[3]}};
}

float depth_fade(float depth) {
  if (depth <= -0.08f) return 1.0f;
  if (depth <= 0.32f) return 0.52f;
  return 0.24f;
}

const std::array<float, 3> kAxisColours[3] = {{1.0f, 0.22f, 0.34f}, {0.62f, 0.92f, 0.28f}, {0.3f, 0.62f, 1.0f}};

// Makes sure the shared buffer holds `bytes` and writes the vertices; false when it cannot.
bool upload(const std::vector<ScreenColorVertex>& vertices) {
  RendererState& s = renderer_state();
  const size_t needed = std::max<size_t>(vertices.size(), 1) * sizeof(ScreenColorVertex);
  if (s.box_select_vertex_buffer.id == 0 || s.box_select_vertex_buffer_capacity < needed) {
    sg_destroy_buffer(s.box_select_vertex_buffer);
    size_t capacity = 3072;
    while (capacity < needed) capacity *= 2;
    sg_buffer_desc d{};
    d.size = capacity;
    d.usage.vertex_buffer = true;
    d.usage.stream_update = true;
    d.label = "nalvo-box-select-vertices";
    s.box_select_vertex_buffer = sg_make_buffer(d);
    s.box_select_vertex_buffer_capacity = s.box_select_vertex_buffer.id ? capacity : 0;
    if (s.box_select_vertex_buffer.id == 0) return false;
  }
  if (!vertices.empty()) sg_update_buffer(s.box_select_vertex_buffer, {vertices.data(), vertices.size() * sizeof(ScreenColorVertex)});
  return true;
}

}  // namespace

void append_box_select_screen_rect(std::vector<ScreenColorVertex>& v, const ScreenRect& rect, const Colour& c, float width,
                                   float height) {
  const float w = std::max(width, 1.0f), h = std::max(height, 1.0f);
  float x0 = std::clamp(rect.min_x, 0.0f, w), x1 = std::clamp(rect.max_x, 0.0f, w);
  float y0 = std::clamp(rect.min_y, 0.0f, h), y1 = std::clamp(rect.max_y, 0.0f, h);
  if (x1 - x0 < 2) x1 = std::min(x0 + 2, w);
  if (y1 - y0 < 2) y1 = std::min(y0 + 2, h);
  for (auto [x, y] : {std::pair{x0, y0}, {x1, y0}, {x1, y1}, {x0, y0}, {x1, y1}, {x0, y1}}) v.push_back(ndc_vertex(x, y, c, w, h));
}

void append_view_gizmo_clip_disc(std::vector<ScreenColorVertex>& v, Vec2 centre, float radius, const Colour& c, float width,
                                 float height) {
  const float w = std::max(width, 1.0f), h = std::max(height, 1.0f);
  for (int i = 0; i < 32; ++i) {
    float a0 = 2 * kPi * static_cast<float>(i) / 32, a1 = 2 * kPi * static_cast<float>(i + 1) / 32;
    v.push_back(ndc_vertex(centre.x, centre.y, c, w, h));
    v.push_back(ndc_vertex(centre.x + radius * std::cos(a0), centre.y + radius * std::sin(a0), c, w, h));
    v.push_back(ndc_vertex(centre.x + radius * std::cos(a1), centre.y + radius * std::sin(a1), c, w, h));
  }
}

std::vector<ScreenColorVertex> view_gizmo_vertices(const CameraView& view, float width, float height, int hover,
                                                   bool orthographic, bool touch_ui) {
  std::vector<ViewGizmoEndpoint> endpoints = view_gizmo_endpoints(view, width, height, touch_ui);
  std::sort(endpoints.begin(), endpoints.end(), [](const ViewGizmoEndpoint& a, const ViewGizmoEndpoint& b) { return a.depth > b.depth; });
  const Vec2 m = view_gizmo_center(width, height, touch_ui);
  const float w = std::max(width, 1.0f), h = std::max(height, 1.0f);
  std::vector<ScreenColorVertex> v;
  v.reserve(900);
  for (const ViewGizmoEndpoint& e : endpoints) {
    const Vec2 p{e.x, e.y};
    if (length(p - m) <= 1e-4f) continue;
    const Vec2 d = normalize(p - m), n{-d.y, d.x};
    const float half = e.sign > 0 ? 0.9f : 0.65f;
    const auto& a = kAxisColours[e.axis];
    const Colour c{a[0], a[1], a[2], (e.sign > 0 ? 0.92f : 0.58f) * depth_fade(e.depth)};
    const Vec2 q[4] = {m + n * half, p + n * half, p - n * half, m - n * half};
    for (int k : {0, 1, 2, 0, 2, 3}) v.push_back(ndc_vertex(q[k].x, q[k].y, c, w, h));
  }
  if (hover == 6) {
    append_view_gizmo_clip_disc(v, m, 11, {0.08f, 0.10f, 0.14f, 0.78f}, width, height);
    append_view_gizmo_clip_disc(v, m, 6.5f, orthographic ? Colour{0.38f, 0.72f, 1.0f, 1.0f} : Colour{0.94f, 0.96f, 1.0f, 1.0f},
                                width, height);
  }
  for (const ViewGizmoEndpoint& e : endpoints) {
    const bool hovered = e.index == hover;
    const auto& a = kAxisColours[e.axis];
    float alpha = e.sign > 0 ? (hovered ? 1.0f : 0.86f * depth_fade(e.depth)) : (hovered ? 0.82f : 0.34f * depth_fade(e.depth));
    append_view_gizmo_clip_disc(v, {e.x, e.y}, e.radius * (hovered ? 1.55f : 1.0f), {a[0], a[1], a[2], alpha}, width, height);
  }
  return v;
}

std::vector<ScreenColorVertex> box_selection_vertices(Vec2 start, Vec2 current, float width, float height) {
  const float w = std::max(width, 1.0f), h = std::max(height, 1.0f);
  float x0 = std::clamp(std::min(start.x, current.x), 0.0f, w), x1 = std::clamp(std::max(start.x, current.x), 0.0f, w);
  float y0 = std::clamp(std::min(start.y, current.y), 0.0f, h), y1 = std::clamp(std::max(start.y, current.y), 0.0f, h);
  if (x1 - x0 < 2) x1 = std::min(x0 + 2, w);
  if (y1 - y0 < 2) y1 = std::min(y0 + 2, h);
  std::vector<ScreenColorVertex> v;
  v.reserve(96);
  auto rect = [&](float a, float b, float c, float d, const Colour& colour) {
    append_box_select_screen_rect(v, {a, b, c, d}, colour, width, height);
  };
  rect(x0, y0, x1, y1, {0.16f, 0.48f, 1.0f, 0.18f});
  for (auto [t, colour] : {std::pair{2.1f, Colour{0, 0, 0, 0.6f}}, {1.1f, Colour{0.72f, 0.88f, 1.0f, 1.0f}}}) {
    rect(x0 - t, y0 - t, x1 + t, y0 + t, colour);
    rect(x0 - t, y1 - t, x1 + t, y1 + t, colour);
    rect(x0 - t, y0 - t, x0 + t, y1 + t, colour);
    rect(x1 - t, y0 - t, x1 + t, y1 + t, colour);
  }
  const float l = std::min(0.35f * std::min(x1 - x0, y1 - y0), 18.0f), t = 1.6f;
  const Colour white{1, 1, 1, 1};
  rect(x0 - t, y0 - t, x0 + l, y0 + t, white);
  rect(x0 - t, y0 - t, x0 + t, y0 + l, white);
  rect(x1 - l, y0 - t, x1 + t, y0 + t, white);
  rect(x1 - t, y0 - t, x1 + t, y0 + l, white);
  rect(x1 - l, y1 - t, x1 + t, y1 + t, white);
  rect(x1 - t, y1 - l, x1 + t, y1 + t, white);
  rect(x0 - t, y1 - t, x0 + l, y1 + t, white);
  rect(x0 - t, y1 - l, x0 + t, y1 + t, white);
  return v;
}

void draw_screen_widgets(const FrameRecords& frame) {
  const RendererState& s = renderer_state();
  if (s.box_select_pipeline.id == 0) return;
  const float w = static_cast<float>(frame.width), h = static_cast<float>(frame.height);
  std::vector<ScreenColorVertex> vertices;
  if (frame.editor.tool_mode) {
    vertices = view_gizmo_vertices(frame.camera, w, h, frame.editor.view_gizmo_hover, frame.camera.orthographic,
                                   frame.editor.touch_ui);
  }
  const size_t gizmo_count = vertices.size();
  if (frame.editor.box_select_active) {
    std::vector<ScreenColorVertex> box = box_selection_vertices(frame.editor.box_select_start, frame.editor.box_select_current, w, h);
    vertices.insert(vertices.end(), box.begin(), box.end());
  }
  if (vertices.empty() || !upload(vertices)) return;
  sg_apply_pipeline(s.box_select_pipeline);
  sg_bindings b{};
  b.vertex_buffers[0] = s.box_select_vertex_buffer;
  sg_apply_bindings(b);
  if (gizmo_count > 0) sg_draw(0, static_cast<int>(gizmo_count), 1);
  if (vertices.size() > gizmo_count) sg_draw(static_cast<int>(gizmo_count), static_cast<int>(vertices.size() - gizmo_count), 1);
}

}  // namespace nalvo::render
