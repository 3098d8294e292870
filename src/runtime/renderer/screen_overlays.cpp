// The 2-D overlays in pixel coordinates, recorded into the overlay context after the world
// overlays: the game's UI panels and images, light and camera markers, other users'
// selections, the loading spinners and the debug panel's background; then the context is
// flushed into the display pass.
#include <algorithm>
#include <cmath>

#include "editor_overlays.h"
#include "platform/gl_immediate.h"
#include "renderer_state.h"
#include "ui_screen_items.h"
#include "vector_math.h"
#include "world_lit_draws.h"

namespace nalvo::render {
namespace {

using namespace vmath;
using Colour = std::array<float, 4>;

constexpr float kPi = 3.14159265358979f;

void colour(const Colour& c) { sgl_c4f(c[0], c[1], c[2], force_gizmo_overlay_opaque ? 1.0f : c[3]); }

void quad(Vec2 a, Vec2 b, Vec2 c, Vec2 d) {
  sgl_v2f(a.x, a.y);
  sgl_v2f(b.x, b.y);
  sgl_v2f(c.x, c.y);
  sgl_v2f(d.x, d.y);
}

void draw_screen_segment(Vec2 a, Vec2 b, float w, const Colour& c, bool dark) {
  if (length(b - a) <= 1e-4f) return;
  Vec2 d = normalize(b - a);
  Vec2 n{-d.y, d.x};
  sgl_begin_quads();
  if (dark) {
    colour({0, 0, 0, 0.35f});
    quad(a + n * (w + 2), b + n * (w + 2), b - n * (w + 2), a - n * (w + 2));
  }
  colour(c);
  quad(a + n * w, b + n * w, b - n * w, a - n * w);
  sgl_end();
}

void draw_disc(Vec2 centre, float radius, const Colour& c) {
  sgl_begin_triangles();
  colour(c);
  for (int i = 0; i < 32; ++i) {
    float a0 = 2 * kPi * static_cast<float>(i) / 32, a1 = 2 * kPi * static_cast<float>(i + 1) / 32;
    sgl_v2f(centre.x, centre.y);
    sgl_v2f(centre.x + radius * std::cos(a0), centre.y + radius * std::sin(a0));
    sgl_v2f(centre.x + radius * std::cos(a1), centre.y + radius * std::sin(a1));
  }
  sgl_end();
}

void draw_panel(const UiScreenRenderItem& item) {
  const float x0 = item.x, y0 = item.y, x1 = item.x + item.width, y1 = item.y + item.height;
  float r = std::clamp(item.corner_radius, 0.0f, std::max(std::min(item.width, item.height) / 2, 0.0f));
  const Vec2 centres[4] = {{x0 + r, y0 + r}, {x1 - r, y0 + r}, {x1 - r, y1 - r}, {x0 + r, y1 - r}};
  const float starts[4] = {kPi, 1.5f * kPi, 0, 0.5f * kPi};
  if (item.color[3] > 0) {
    if (r < 0.5f) {
      sgl_begin_quads();
      colour(item.color);
      quad({x0, y0}, {x1, y0}, {x1, y1}, {x0, y1});
      sgl_end();
    } else {
      sgl_begin_quads();
      colour(item.color);
      quad({x0 + r, y0}, {x1 - r, y0}, {x1 - r, y1}, {x0 + r, y1});
      quad({x0, y0 + r}, {x0 + r, y0 + r}, {x0 + r, y1 - r}, {x0, y1 - r});
      quad({x1 - r, y0 + r}, {x1, y0 + r}, {x1, y1 - r}, {x1 - r, y1 - r});
      sgl_end();
      sgl_begin_triangles();
      colour(item.color);
      for (int corner = 0; corner < 4; ++corner) {
        for (int i = 0; i < 8; ++i) {
          float a0 = starts[corner] + kPi / 16 * static_cast<float>(i), a1 = a0 + kPi / 16;
          Vec2 c = centres[corner];
          sgl_v2f(c.x, c.y);
          sgl_v2f(c.x + r * std::cos(a0), c.y + r * std::sin(a0));
          sgl_v2f(c.x + r * std::cos(a1), c.y + r * std::sin(a1));
        }
      }
      sgl_end();
    }
  }
  if (item.border_color[3] > 0 && item.border_width > 0) {
    const float w = item.border_width;
    if (r < 0.5f) {
      draw_screen_segment({x0, y0}, {x1, y0}, w, item.border_color, true);
      draw_screen_segment({x1, y0}, {x1, y1}, w, item.border_color, true);
      draw_screen_segment({x1, y1}, {x0, y1}, w, item.border_color, true);
      draw_screen_segment({x0, y1}, {x0, y0}, w, item.border_color, true);
    } else {
      draw_screen_segment({x0 + r, y0}, {x1 - r, y0}, w, item.border_color, true);
      draw_screen_segment({x1, y0 + r}, {x1, y1 - r}, w, item.border_color, true);
      draw_screen_segment({x1 - r, y1}, {x0 + r, y1}, w, item.border_color, true);
      draw_screen_segment({x0, y1 - r}, {x0, y0 + r}, w, item.border_color, true);
      for (int corner = 0; corner < 4; ++corner) {
        for (int i = 0; i < 8; ++i) {
          float a0 = starts[corner] + kPi / 16 * static_cast<float>(i), a1 = a0 + kPi / 16;
          Vec2 c = centres[corner];
          draw_screen_segment({c.x + r * std::cos(a0), c.y + r * std::sin(a0)}, {c.x + r * std::cos(a1), c.y + r * std::sin(a1)},
                              w, item.border_color, true);
        }
      }
    }
  }
}

void draw_image(const UiScreenRenderItem& item) {
  const RendererState& s = renderer_state();
  if (item.texture_view.id == 0 || s.material_textures.sampler.id == 0) return;
  float x0 = item.x, y0 = item.y, w = item.width, h = item.height;
  if (item.image_fit != 0 && item.texture_size[0] > 0 && item.texture_size[1] > 0 && w > 0 && h > 0) {
    const float a = item.texture_size[0] / item.texture_size[1], b = w / h;
    const bool fit_width = (item.image_fit == 1 && a >= b) || (item.image_fit != 1 && a < b);
    const float iw = fit_width ? w : h * a, ih = fit_width ? w / a : h;
    x0 += (w - iw) / 2;
    y0 += (h - ih) / 2;
    w = iw;
    h = ih;
  }
  sgl_enable_texture();
  sgl_texture(item.texture_view, s.material_textures.sampler);
  sgl_begin_quads();
  sgl_c4f(item.color[0] * item.tint[0], item.color[1] * item.tint[1], item.color[2] * item.tint[2], item.color[3] * item.tint[3]);
  sgl_v2f_t2f(x0, y0, 0, 0);
  sgl_v2f_t2f(x0 + w, y0, 1, 0);
  sgl_v2f_t2f(x0 + w, y0 + h, 1, 1);
  sgl_v2f_t2f(x0, y0 + h, 0, 1);
  sgl_end();
  sgl_disable_texture();
}

void draw_ui(const FrameRecords& frame) {
  const UiScreenItems& ui = ui_screen_items();
  if (!ui.prepared || (frame.editor.tool_mode && frame.editor.editor_camera_active)) return;
  const float vw = static_cast<float>(frame.width), vh = static_cast<float>(frame.height);
  for (const UiScreenRenderItem& item : ui.items) {
    if (item.kind == 2 || !item.visible) continue;
    const float x0 = std::max(item.clip_x, 0.0f), y0 = std::max(item.clip_y, 0.0f);
    const float x1 = std::min(item.clip_x + item.clip_width, vw), y1 = std::min(item.clip_y + item.clip_height, vh);
    if (x1 <= x0 || y1 <= y0) continue;
    sgl_scissor_rect(static_cast<int>(std::floor(x0)), static_cast<int>(std::floor(y0)),
                     std::max(static_cast<int>(std::ceil(x1 - x0)), 1), std::max(static_cast<int>(std::ceil(y1 - y0)), 1), true);
    if (item.kind == 0) {
      draw_panel(item);
    } else {
      draw_image(item);
    }
  }
  sgl_scissor_rect(0, 0, frame.width, frame.height, true);
}

bool selected(const FrameRecords& frame, uint64_t entity) {
  return std::find(frame.selected_ids.begin(), frame.selected_ids.end(), entity) != frame.selected_ids.end();
}

void draw_light_and_camera_markers(const FrameRecords& frame) {
  const ViewportSize viewport{frame.width, frame.height};
  const float vw = static_cast<float>(frame.width), vh = static_cast<float>(frame.height);
  for (const LightItem& light : frame.lights) {
    std::optional<Vec2> p = project_world_with_camera(light.position, frame.camera, viewport);
    if (!p || p->x < 0 || p->y < 0 || p->x > vw || p->y > vh) continue;
    const bool is_selected = selected(frame, light.entity);
    Colour c{std::clamp(0.08f + 0.92f * light.color[0], 0.0f, 1.0f), std::clamp(0.08f + 0.92f * light.color[1], 0.0f, 1.0f),
             std::clamp(0.08f + 0.92f * light.color[2], 0.0f, 1.0f), is_selected ? 0.98f : 0.74f};
    const float radius = is_selected ? 8.2f : 7.0f, w = is_selected ? 1.55f : 1.15f;
    for (int i = 0; i < 36; ++i) {
      float a0 = 2 * kPi * static_cast<float>(i) / 36, a1 = 2 * kPi * static_cast<float>(i + 1) / 36;
      draw_screen_segment(*p + Vec2{std::cos(a0), std::sin(a0)} * radius, *p + Vec2{std::cos(a1), std::sin(a1)} * radius, w, c,
                          true);
    }
    c[3] = is_selected ? 0.92f : 0.58f;
    draw_disc(*p, is_selected ? 2.4f : 1.9f, c);
  }
  for (const CameraItem& camera : frame.cameras) {
    std::optional<Vec2> p = project_world_with_camera(camera.position, frame.camera, viewport);
    if (!p) continue;
    float x = p->x, y = p->y;
    if (frame.width >= 37 && frame.height >= 37) {
      x = std::clamp(x, 18.0f, vw - 18);
      y = std::clamp(y, 18.0f, vh - 18);
    }
    const bool is_selected = selected(frame, camera.entity);
    const float s = is_selected ? 10.0f : 8.5f, h = is_selected ? 6.8f : 5.8f, w = is_selected ? 1.45f : 1.1f;
    const Colour body = is_selected ? Colour{0.94f, 0.98f, 1.0f, 0.98f} : Colour{0.35f, 0.78f, 0.95f, 0.72f};
    const Colour lens = is_selected ? Colour{0.94f, 0.98f, 1.0f, 0.7252f} : Colour{0.35f, 0.78f, 0.95f, 0.5328f};
    const float xl = x - 0.72f * s, xr = x + 0.1f * s, xt = x + 0.88f * s, yt = y - h / 2, yb = y + h / 2;
    draw_screen_segment({xl, yt}, {xr, yt}, w, body, true);
    draw_screen_segment({xr, yt}, {xr, yb}, w, body, true);
    draw_screen_segment({xr, yb}, {xl, yb}, w, body, true);
    draw_screen_segment({xl, yb}, {xl, yt}, w, body, true);
    draw_screen_segment({xr, yt}, {xt, y}, w, body, true);
    draw_screen_segment({xr, yb}, {xt, y}, w, body, true);
    draw_screen_segment({xr, y}, {xt, y}, std::max(0.72f * w, 0.8f), lens, true);
  }
}

void draw_remote_selections(const FrameRecords& frame) {
  const ViewportSize viewport{frame.width, frame.height};
  for (const FrameRemoteSelection& group : frame.remote_selections) {
    if (group.paths.empty()) continue;
    for (const RenderItem& item : frame.items) {
      if (render_item_is_selected(item, frame.selected_ids, frame.selected_paths)) continue;
      if (!render_item_is_selected(item, {}, group.paths)) continue;
      std::optional<ScreenRect> r = item_screen_rect(item, frame.camera, viewport);
      if (!r) continue;
      const float x0 = r->min_x - 3, y0 = r->min_y - 3, x1 = r->max_x + 3, y1 = r->max_y + 3;
      draw_screen_segment({x0, y0}, {x1, y0}, 2.2f, group.color, true);
      draw_screen_segment({x1, y0}, {x1, y1}, 2.2f, group.color, true);
      draw_screen_segment({x1, y1}, {x0, y1}, 2.2f, group.color, true);
      draw_screen_segment({x0, y1}, {x0, y0}, 2.2f, group.color, true);
    }
  }
}

bool first_scene_spinner(const FrameRecords& frame) {
  return frame.editor.awaiting_snapshot && frame.revision == 0 && frame.items.empty();
}

void draw_spinners(const FrameRecords& frame) {
  const float phase = renderer_state().renderer_time_seconds * 5.25f;
  const float w = static_cast<float>(frame.width), h = static_cast<float>(frame.height);
  Vec2 centre;
  float inner, outer, half_width;
  float base_alpha, alpha_range;
  if (first_scene_spinner(frame)) {
    centre = {w / 2, h / 2};
    outer = std::clamp(std::max(std::min(w, h), 1.0f) * 0.035f, 18.0f, 36.0f);
    inner = 0.54f * outer;
    half_width = std::clamp(0.065f * outer, 1.4f, 2.4f);
    base_alpha = 0.12f;
    alpha_range = 0.68f;
  } else if (std::any_of(frame.items.begin(), frame.items.end(), [](const RenderItem& i) { return i.proxy_shell; })) {
    centre = {std::max(w - 28, 26.0f), std::max(h - 28, 26.0f)};
    inner = 7.2f;
    outer = 13;
    half_width = 1.35f;
    base_alpha = 0.1f;
    alpha_range = 0.72f;
  } else {
    return;
  }
  for (int i = 1; i <= 12; ++i) {
    const float t = static_cast<float>(i) / 12, a = 2 * kPi * t + phase;
    const Vec2 d{std::cos(a), std::sin(a)};
    draw_screen_segment(centre + d * inner, centre + d * outer, half_width,
                        {0.86f, 0.90f, 0.96f, base_alpha + alpha_range * t}, false);
  }
}

void draw_debug_panel(const FrameRecords& frame) {
  if (!frame.editor.debug_overlay || first_scene_spinner(frame)) return;
  const float p = std::max(std::min(172.0f + 8.0f * static_cast<float>(frame.status_text.size()), static_cast<float>(frame.width) - 32),
                           160.0f);
  sgl_begin_quads();
  colour({0.1f, 0.12f, 0.15f, 0.92f});
  quad({16, 18}, {16 + p, 18}, {16 + p, 92}, {16, 92});
  const std::array<float, 3> chip =
      frame.items.empty() ? std::array<float, 3>{0.1f, 0.55f, 1.0f}
                          : std::array<float, 3>{frame.items[0].base_color[0], frame.items[0].base_color[1], frame.items[0].base_color[2]};
  colour({chip[0], chip[1], chip[2], 1.0f});
  quad({28, 32}, {46, 32}, {46, 78}, {28, 78});
  sgl_end();
}

}  // namespace

UiScreenItems& ui_screen_items() {
  static UiScreenItems items;
  return items;
}

void draw_screen_overlays(const FrameRecords& frame) {
  const RendererState& s = renderer_state();
  sgl_defaults();
  sgl_load_pipeline(s.screen_overlay_pipeline.id != 0 ? s.screen_overlay_pipeline : s.gizmo_pipeline);
  sgl_matrix_mode_projection();
  sgl_load_identity();
  sgl_ortho(0, static_cast<float>(frame.width), static_cast<float>(frame.height), 0, -1, 1);
  sgl_matrix_mode_modelview();
  sgl_load_identity();
  draw_ui(frame);
  if (frame.editor.tool_mode && (!frame.lights.empty() || !frame.cameras.empty())) draw_light_and_camera_markers(frame);
  if (!frame.remote_selections.empty()) draw_remote_selections(frame);
  draw_spinners(frame);
  draw_debug_panel(frame);
}

}  // namespace nalvo::render
