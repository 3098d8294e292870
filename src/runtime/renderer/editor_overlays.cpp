/*
 * Draws the editor's world-space helpers, namely the ground grid, collider outlines and transform
 * gizmo, as immediate-mode triangles, quads and lines. Each of the three first calls
 * begin_world_gizmo_overlay to load the pipeline and the camera matrices, then sends vertices in
 * world coordinates. Gizmo sizes and collider line widths are given in pixels and converted to
 * world units at a point, so they keep their apparent size at different distances. Colours pass
 * through one helper, which a shared flag can force to full opacity. The caller flushes the
 * recorded geometry afterwards.
 */
#include "editor_overlays.h"

#include <algorithm>
#include <cmath>

#include "platform/gl_immediate.h"
#include "renderer_state.h"
#include "ui_screen_items.h"
#include "vector_math.h"

namespace nalvo::render {

// Read by colour() for each colour it sets. draw_transform_gizmo turns it on and puts the previous
// value back, so the grid and collider outlines are unaffected.
bool force_gizmo_overlay_opaque = false;

namespace {

using namespace vmath;
using Colour = std::array<float, 4>;

constexpr float kPi = 3.14159265358979f;

const Colour kAxisColours[3] = {{1.0f, 0.12f, 0.08f, 1.0f}, {0.18f, 0.88f, 0.24f, 1.0f}, {0.16f, 0.48f, 1.0f, 1.0f}};
const Colour kHighlighted{1.0f, 0.96f, 0.18f, 1.0f};
const Colour kShadow34{0, 0, 0, 0.34f};
const Colour kShadow30{0, 0, 0, 0.3f};
const Colour kWhite{1, 1, 1, 1};

// While the flag is set, the alpha in the colour tables is ignored, so even the shadow colours
// come out solid black.
void colour(const Colour& c) { sgl_c4f(c[0], c[1], c[2], force_gizmo_overlay_opaque ? 1.0f : c[3]); }
void vertex(Vec3 p) { sgl_v3f(p.x, p.y, p.z); }

// Bundles what a pixel-to-world conversion needs. It holds the camera by reference and must not
// outlive the frame.
struct OverlayFrame {
  const CameraView& view;
  int height;
  // The result is valid near `at` only: under perspective the same pixel count is a larger world
  // length further away.
  float px(float pixels, Vec3 at) const { return pixels_to_world(pixels, at, view, height); }
};

// `axes` are expected to be unit vectors and `half` the half extents along them, so a rotated box
// needs no matrix.
void draw_box_edges(Vec3 centre, const Vec3 axes[3], const float half[3], float half_width, const Colour& c,
                    const CameraView& view) {
  Vec3 corners[8];
  for (int k = 0; k < 8; ++k) {
    // The bits of k choose the signs: bit 2 for the first axis, bit 1 for the second, bit 0 for
    // the third. Corner 5, binary 101, is plus, minus, plus.
    float s0 = k < 4 ? -1.0f : 1.0f, s1 = (k & 2) ? 1.0f : -1.0f, s2 = (k & 1) ? 1.0f : -1.0f;
    corners[k] = centre + axes[0] * (s0 * half[0]) + axes[1] * (s1 * half[1]) + axes[2] * (s2 * half[2]);
  }
  // Joined corners differ in exactly one bit. Starting from 0, 3, 5 and 6, no two of which are
  // neighbours, with three edges each, gives all twelve edges once.
  static const int edges[12][2] = {{0, 1}, {0, 2}, {0, 4}, {3, 1}, {3, 2}, {3, 7},
                                   {5, 1}, {5, 4}, {5, 7}, {6, 2}, {6, 4}, {6, 7}};
  for (const auto& e : edges) draw_debug_world_line(corners[e[0]], corners[e[1]], half_width, c, view);
}

// Approximates the circle by 48 chords of 7.5 degrees. `a` and `b` must be perpendicular unit
// vectors, or the outline becomes an ellipse. Each chord starts at the previous end point, so
// there are no gaps.
void draw_circle(Vec3 centre, Vec3 a, Vec3 b, float r, float half_width, const Colour& c, const CameraView& view) {
  Vec3 previous = centre + a * r;
  for (int i = 1; i <= 48; ++i) {
    float t = 2 * kPi * static_cast<float>(i) / 48;
    Vec3 p = centre + (a * std::cos(t) + b * std::sin(t)) * r;
    draw_debug_world_line(previous, p, half_width, c, view);
    previous = p;
  }
}

// --- ground grid --------------------------------------------------------------------------

void draw_grid(const FrameRecords& frame) {
  static const Colour axis_colours[3] = {{0.78f, 0.32f, 0.32f, 0.45f}, {0.42f, 0.70f, 0.36f, 0.45f}, {0.32f, 0.47f, 0.80f, 0.45f}};
  static const Colour minor{0.50f, 0.50f, 0.52f, 0.10f}, major{0.55f, 0.55f, 0.60f, 0.22f};
  const CameraView& v = frame.camera;
  begin_world_gizmo_overlay(v, frame.width, frame.height);
  int first = 0, second = 2;  // the XZ plane
  float c1 = v.target.x, c2 = v.target.z;
  // An orthographic view along a ground axis would see the XZ plane edge-on as a single line, so
  // the grid moves to the plane that faces the camera most. Looking along z gives XY, along x
  // gives YZ; a tie with y stays on XZ.
  if (v.orthographic) {
    Vec3 d = normalize(v.target - v.eye);
    const float ax = std::fabs(d.x), ay = std::fabs(d.y), az = std::fabs(d.z);
    const float dominant = ax > ay ? ax : ay;
    if (az > dominant) {
      first = 0, second = 1, c1 = v.target.x, c2 = v.target.y;
    } else if (ax > ay) {
      first = 1, second = 2, c1 = v.target.y, c2 = v.target.z;
    }
  }
  // The centre moves in steps of 10, so the lines stay on whole world coordinates while the camera
  // moves. A target at 23 centres the grid on 20, which covers -80 to 120.
  c1 = std::round(c1 / 10) * 10;
  c2 = std::round(c2 / 10) * 10;
  auto point = [&](float a, float b) {
    float p[3] = {0, 0, 0};
    p[first] = a;
    p[second] = b;
    return Vec3{p[0], p[1], p[2]};
  };
  auto line_colour = [&](float w, int axis) {
    // A line at coordinate 0 is a world axis and takes the colour of the axis it runs along, which
    // is why the two calls below pass `first` and `second` crosswise to the coordinate they test.
    if (std::fabs(w) < 0.001f) return axis_colours[axis];
    // std::remainder measures to the nearest multiple, so 29.9999 gives about -0.0001 and still
    // counts as a major line; a plain modulo would give 9.9999.
    if (std::fabs(std::remainder(w, 10.0f)) < 0.001f) return major;
    return minor;
  };
  sgl_begin_lines();
  // 201 lines each way, 804 vertices in one batch.
  for (int i = -100; i <= 100; ++i) {
    float w = c2 + static_cast<float>(i);
    colour(line_colour(w, first));
    vertex(point(c1 - 100, w));
    vertex(point(c1 + 100, w));
    float u = c1 + static_cast<float>(i);
    colour(line_colour(u, second));
    vertex(point(u, c2 - 100));
    vertex(point(u, c2 + 100));
  }
  sgl_end();
}

// --- collider outlines --------------------------------------------------------------------

void draw_colliders(const FrameRecords& frame) {
  const FrameEditorState& editor = frame.editor;
  const CameraView& view = frame.camera;
  begin_world_gizmo_overlay(view, frame.width, frame.height);
  const Colour faint{1.0f, 0.72f, 0.18f, 0.42f}, strong{1.0f, 0.78f, 0.24f, 0.95f};
  for (const RenderItem& item : frame.items) {
    if (!item.has_rigid_body) continue;
    // The global switch shows every rigid body; without it an item must have its path on the list.
    if (!editor.rigid_body_debug &&
        std::find(editor.rigid_body_debug_paths.begin(), editor.rigid_body_debug_paths.end(), item.path) ==
            editor.rigid_body_debug_paths.end()) {
      continue;
    }
    const Vec3 visual = item.is_mesh && !item.geometry ? item.proxy_dimensions : item.dimensions;
    Vec3 size = visual;
    // The size comes from the first source that is filled in: explicit collider dimensions, then
    // mesh bounds times dimensions, then the visual size. All three are scaled afterwards.
    if (max_component(item.collider_dimensions) > 0.001f) {
      size = item.collider_dimensions;
    } else if (item.is_mesh && all_positive(item.bounds_size)) {
      size = mul(item.bounds_size, item.dimensions);
    }
    Vec3 e = abs3(mul(size, item.scale));
    // A flat item, such as a plane of height 0, still gets a box 0.02 thick.
    e = {std::max(e.x, 0.02f), std::max(e.y, 0.02f), std::max(e.z, 0.02f)};
    const float half[3] = {e.x / 2, e.y / 2, e.z / 2};
    Quat q = quat_normalize(item.rotation);
    const Vec3 axes[3] = {normalize(rotate(q, {1, 0, 0})), normalize(rotate(q, {0, 1, 0})), normalize(rotate(q, {0, 0, 1}))};
    const Vec3 c = item.position;
    // One line width per item, measured at its centre. A large item close to the camera therefore
    // shows thicker lines at its near end.
    const float t = pixels_to_world(2.4f, c, view, frame.height);
    // The faint box is drawn for every collider kind; the strong outline of the actual shape
    // follows it.
    draw_box_edges(c, axes, half, t, faint, view);
    auto sphere = [&] {
      // The radius comes from the largest extent, so extents of 2, 1, 1 give radius 1 and the
      // outline passes outside the faint box.
      float r = max_component(e) / 2;
      draw_circle(c, axes[0], axes[1], r, t, strong, view);
      draw_circle(c, axes[0], axes[2], r, t, strong, view);
      draw_circle(c, axes[1], axes[2], r, t, strong, view);
    };
    auto cylinder = [&] {
      // The cylinder stands along the local y axis, with the larger of x and z as its diameter.
      float r = std::max(e.x, e.z) / 2, h = e.y / 2;
      draw_circle(c + axes[1] * h, axes[0], axes[2], r, t, strong, view);
      draw_circle(c - axes[1] * h, axes[0], axes[2], r, t, strong, view);
      for (int k = 0; k < 8; ++k) {
        float a = 2 * kPi * static_cast<float>(k) / 8;
        Vec3 start = c - axes[1] * h + (axes[0] * std::cos(a) + axes[2] * std::sin(a)) * r;
        draw_debug_world_line(start, start + axes[1] * (2 * h), t, strong, view);
      }
    };
    auto box = [&] { draw_box_edges(c, axes, half, 1.25f * t, strong, view); };
    // Kind 0 has no shape of its own and follows the item's visual form. Kinds 2, 3 and 4 are
    // sphere, cylinder and capsule, and every other value is drawn as a box.
    switch (item.collider_kind) {
      case 2: sphere(); break;
      case 3: cylinder(); break;
      case 4: {
        // `h` is half the straight part between the two end spheres. Extents 1, 3, 1 give r = 0.5
        // and h = 1, total height 3. If the item is shorter than its diameter, h becomes 0 and the
        // ends fall together as a sphere.
        float r = std::max(e.x, e.z) / 2, h = std::max(e.y / 2 - r, 0.0f);
        Vec3 top = c + axes[1] * h, bottom = c - axes[1] * h;
        draw_circle(top, axes[0], axes[2], r, t, strong, view);
        draw_circle(bottom, axes[0], axes[2], r, t, strong, view);
        draw_circle(top, axes[0], axes[1], r, t, strong, view);
        draw_circle(bottom, axes[0], axes[1], r, t, strong, view);
        draw_circle(top, axes[2], axes[1], r, t, strong, view);
        draw_circle(bottom, axes[2], axes[1], r, t, strong, view);
        for (Vec3 offset : {axes[0] * -r, axes[2] * -r, axes[0] * r, axes[2] * r}) {
          draw_debug_world_line(bottom + offset, top + offset, t, strong, view);
        }
        break;
      }
      case 0:
        if (item.is_mesh) {
          box();
        } else if (item.shape_kind == 1) {
          sphere();
        } else if (item.shape_kind == 2 || item.shape_kind == 3) {
          cylinder();
        } else {
          box();
        }
        break;
      default: box(); break;
    }
  }
}

// --- the transform gizmo ------------------------------------------------------------------

void draw_gizmo_cone(Vec3 base, Vec3 tip, float radius, const Colour& c, Vec3 u, Vec3 v) {
  // `u` and `v` must be perpendicular to the line from base to tip, or the base disc is tilted.
  sgl_begin_triangles();
  colour(c);
  auto ring = [&](int k) {
    float a = 2 * kPi * static_cast<float>(k) / 24;
    return base + (u * std::cos(a) + v * std::sin(a)) * radius;
  };
  // Each of the 24 slices adds a side triangle and a base triangle. The base takes the ring points
  // in reverse order so that it faces away from the tip.
  for (int i = 1; i <= 24; ++i) {
    vertex(tip);
    vertex(ring(i - 1));
    vertex(ring(i));
    vertex(base);
    vertex(ring(i));
    vertex(ring(i - 1));
  }
  sgl_end();
}

void draw_gizmo_cube(Vec3 centre, float half, const Colour& c) {
  sgl_begin_quads();
  colour(c);
  // Corners of a cube from -1 to 1, scaled by `half`. The cube stays aligned with the world axes,
  // whatever the rotation of the gizmo.
  static const Vec3 faces[6][4] = {
      {{-1, -1, 1}, {1, -1, 1}, {1, 1, 1}, {-1, 1, 1}},     {{1, -1, -1}, {-1, -1, -1}, {-1, 1, -1}, {1, 1, -1}},
      {{-1, -1, -1}, {-1, -1, 1}, {-1, 1, 1}, {-1, 1, -1}}, {{1, -1, 1}, {1, -1, -1}, {1, 1, -1}, {1, 1, 1}},
      {{-1, 1, 1}, {1, 1, 1}, {1, 1, -1}, {-1, 1, -1}},     {{-1, -1, -1}, {1, -1, -1}, {1, -1, 1}, {-1, -1, 1}}};
  for (const auto& face : faces)
    for (const Vec3& corner : face) vertex(centre + corner * half);
  sgl_end();
}

void draw_cube_with_shadow(Vec3 centre, float half, const Colour& c) {
  // The dark cube, 24 percent larger, goes first so that the coloured one is laid over it and a
  // rim remains.
  draw_gizmo_cube(centre, half * 1.24f, kShadow30);
  draw_gizmo_cube(centre, half, c);
}

void draw_centre_sphere(Vec3 p, float radius) {
  auto sphere = [&](float r, const Colour& c) {
    sgl_begin_triangles();
    colour(c);
    auto point = [&](int i, int j) {
      // Latitude runs from -90 to 90 degrees in 8 steps and longitude round the circle in 16. At
      // the poles one triangle of each pair has no area, which does no harm.
      float phi = -kPi / 2 + kPi * static_cast<float>(i) / 8, theta = 2 * kPi * static_cast<float>(j) / 16;
      return p + Vec3{std::cos(phi) * std::cos(theta), std::sin(phi), std::cos(phi) * std::sin(theta)} * r;
    };
    for (int i = 0; i < 8; ++i) {
      for (int j = 0; j < 16; ++j) {
        vertex(point(i, j));
        vertex(point(i + 1, j));
        vertex(point(i + 1, j + 1));
        vertex(point(i, j));
        vertex(point(i + 1, j + 1));
        vertex(point(i, j + 1));
      }
    }
    sgl_end();
  };
  sphere(radius * 1.22f, kShadow30);
  sphere(radius, kWhite);
}

void draw_plane_handle(const GizmoPose& pose, int id, bool highlighted, const OverlayFrame& f) {
  std::optional<std::array<Vec3, 4>> quad = translate_plane_quad_world(pose, id, f.view, f.height);
  // Some poses and views yield no quad for a handle, and it is then not drawn.
  if (!quad) return;
  struct Style {
    Colour fill;
    float underlay;
    Colour outline;
  };
  static const Style styles[4] = {{{1.0f, 0.96f, 0.18f, 0.52f}, 0.26f, {1.0f, 0.96f, 0.18f, 1.0f}},
                                  {{1.0f, 0.86f, 0.12f, 0.30f}, 0.16f, {1.0f, 0.86f, 0.12f, 0.88f}},
                                  {{1.0f, 0.18f, 0.92f, 0.26f}, 0.16f, {1.0f, 0.18f, 0.92f, 0.88f}},
                                  {{0.12f, 0.84f, 1.0f, 0.28f}, 0.16f, {0.12f, 0.84f, 1.0f, 0.88f}}};
  // Entry 0 is the highlighted style and ids 10 to 12 map to entries 1 to 3. An id outside 10 to
  // 12 would index past the table.
  const Style& style = highlighted ? styles[0] : styles[id - 9];
  sgl_begin_quads();
  // The underlay uses the same four corners in the same batch, so it relies on being sent before
  // the fill.
  colour({0, 0, 0, style.underlay});
  for (const Vec3& p : *quad) vertex(p);
  colour(style.fill);
  for (const Vec3& p : *quad) vertex(p);
  sgl_end();
  const float radius = f.px(highlighted ? 2.6f : 1.9f, pose.position);
  // The modulo joins the last corner to the first and closes the outline.
  for (int i = 0; i < 4; ++i) draw_gizmo_tube((*quad)[i], (*quad)[(i + 1) % 4], radius, style.outline, f.view, false);
}

void draw_translate_axis(const GizmoPose& pose, int axis, bool highlighted, bool any_highlight, const OverlayFrame& f) {
  const Vec3 p = pose.position;
  const Vec3 dir = gizmo_axis_world_direction(pose, axis);
  const Colour c = highlighted ? kHighlighted : kAxisColours[axis];
  // Measured outwards from the pose: the shaft runs from 15 to 122 pixels and the cone from there
  // to 148. The gap at the start leaves room for the centre sphere.
  const float start = f.px(15, p), end = f.px(122, p), cone = f.px(26, p);
  // All shafts thicken from 4.0 to 4.6 pixels once an axis is highlighted, and that axis grows a
  // further 1.2 times, to 5.52.
  float shaft = f.px(any_highlight ? 4.6f : 4.0f, p);
  if (highlighted) shaft *= 1.2f;
  draw_gizmo_tube(p + dir * start, p + dir * end, shaft, c, f.view, true);
  const Vec3 base = p + dir * end, tip = p + dir * (end + cone);
  float radius = f.px(11.5f, p) * (highlighted ? 1.18f : 1.0f);
  // With no length there is no direction to normalise for the cone; the shaft has already been
  // drawn.
  if (length(tip - base) <= 1e-4f || radius <= 0) return;
  auto [u, v] = perpendicular_basis(normalize(tip - base), normalize(f.view.eye - base));
  draw_gizmo_cone(base, tip, radius * 1.22f, kShadow34, u, v);
  draw_gizmo_cone(base, tip, radius, c, u, v);
}

void draw_scale_axis(const GizmoPose& pose, int axis, bool highlighted, const OverlayFrame& f) {
  const Vec3 p = pose.position;
  const Vec3 dir = gizmo_axis_world_direction(pose, axis);
  const Colour c = highlighted ? kHighlighted : kAxisColours[axis];
  float radius = f.px(4, p) * (highlighted ? 1.25f : 1.0f);
  draw_gizmo_tube(p + dir * f.px(26, p), p + dir * f.px(138, p), radius, c, f.view, true);
  // The cube is centred on the end of the shaft, so half of it reaches beyond the 138 pixels.
  draw_cube_with_shadow(p + dir * f.px(138, p), f.px(8, p) * (highlighted ? 1.24f : 1.0f), c);
}

void draw_ring(const GizmoPose& pose, int axis, bool highlighted, bool full_ring, bool show_ticks, const OverlayFrame& f) {
  const Vec3 p = pose.position;
  const Vec3 n = gizmo_axis_world_direction(pose, axis);
  const Vec3 c = normalize(f.view.eye - p);
  // With the eye at the gizmo's centre, or an axis without direction, the ring has no usable
  // basis.
  if (length(n) <= 1e-6f || length(c) <= 1e-6f) return;
  auto [u, v] = perpendicular_basis(n, c);
  const float radius = f.px(140, p);
  const float w = f.px(highlighted ? 4.2f : 3.0f, p);
  // A cosine above 0.96 means that the view is within about 16 degrees of the ring's axis. The
  // whole ring is then visible as a circle, so no part is hidden.
  const bool facing = std::fabs(dot(n, c)) > 0.96f;
  auto direction = [&](float a) { return normalize(u * std::cos(a) + v * std::sin(a)); };
  auto torus = [&](float tube, const Colour& colour_value) {
    sgl_begin_quads();
    colour(colour_value);
    for (int j = 0; j < 144; ++j) {
      float a0 = 2 * kPi * static_cast<float>(j) / 144, a1 = 2 * kPi * static_cast<float>(j + 1) / 144;
      // Otherwise only the half towards the eye is drawn, judged at the middle of each segment.
      // The small negative limit lets the arc run slightly past its edge.
      if (!full_ring && !facing && dot(direction((a0 + a1) / 2), c) < -0.015f) continue;
      Vec3 d0 = direction(a0), d1 = direction(a1);
      for (int k = 1; k <= 10; ++k) {
        float p0 = 2 * kPi * static_cast<float>(k - 1) / 10, p1 = 2 * kPi * static_cast<float>(k) / 10;
        // The tube's cross-section is a circle spanned by the outward direction and the ring's
        // normal. A complete ring is 144 by 10 quads, 5760 vertices, and it is drawn twice because
        // of the shadow.
        auto corner = [&](Vec3 d, float phi) { return p + d * radius + (d * std::cos(phi) + n * std::sin(phi)) * tube; };
        vertex(corner(d0, p0));
        vertex(corner(d1, p0));
        vertex(corner(d1, p1));
        vertex(corner(d0, p1));
      }
    }
    sgl_end();
  };
  torus(w * 1.55f, kShadow34);
  torus(w, highlighted ? kHighlighted : kAxisColours[axis]);
  if (!highlighted || !show_ticks) return;
  for (int i = 0; i < 24; ++i) {
    // Ticks stand 15 degrees apart, and every sixth, at each quarter turn, is longer and brighter.
    // The spacing is fixed and does not follow a snapping step.
    Vec3 d = direction(2 * kPi * static_cast<float>(i) / 24);
    if (!full_ring && !facing && dot(d, c) < -0.015f) continue;
    const bool major = i % 6 == 0;
    const float half = f.px(major ? 10.5f : 7.5f, p), r = f.px(major ? 1.55f : 1.15f, p);
    const Vec3 at = p + d * radius;
    draw_gizmo_tube(at - d * half, at + d * half, r, major ? Colour{1, 1, 1, 0.96f} : Colour{1, 1, 1, 0.78f}, f.view, false);
  }
}

void draw_transform_gizmo(const FrameRecords& frame) {
  const FrameEditorState& e = frame.editor;
  // Dereferenced without a test: draw_world_overlays calls this only when a target is set.
  const GizmoPose& pose = *e.gizmo_target;
  begin_world_gizmo_overlay(frame.camera, frame.width, frame.height);
  const bool previous_opaque = force_gizmo_overlay_opaque;
  force_gizmo_overlay_opaque = true;
  const OverlayFrame f{frame.camera, frame.height};
  // Handles 0 to 2 are the axes, 3 the scale centre and 10 to 12 the planes. Any other value
  // leaves everything unhighlighted.
  const int hl = e.highlighted_handle;
  const Vec3 p = pose.position;
  // Shared by the move and scale tools. Planes come before axes and the highlighted handle comes
  // last, so that later drawing does not cover it.
  auto axes_and_planes = [&](auto&& axis_drawer) {
    for (int id : {10, 11, 12})
      if (id != hl) draw_plane_handle(pose, id, false, f);
    for (int axis : {0, 1, 2})
      if (axis != hl) axis_drawer(axis, false);
    if (hl >= 0 && hl <= 2) axis_drawer(hl, true);
    if (hl >= 10 && hl <= 12) draw_plane_handle(pose, hl, true, f);
  };
  // Tool 2 scales, tool 1 rotates and every other value moves.
  if (e.transform_tool == 2) {
    axes_and_planes([&](int axis, bool h) { draw_scale_axis(pose, axis, h, f); });
    float half = f.px(10.5f, p) * (hl == 3 ? 1.34f : 1.0f);
    draw_cube_with_shadow(p, half, kWhite);
  } else if (e.transform_tool == 1) {
    // While an axis is being dragged only its ring is shown, complete and with ticks if snapping
    // is on.
    if (e.gizmo_drag_active && hl >= 0 && hl <= 2) {
      draw_ring(pose, hl, true, true, e.snapping, f);
    } else {
      std::vector<int> order;
      for (int axis : {0, 1, 2})
        if (axis != hl) order.push_back(axis);
      if (hl >= 0 && hl <= 2) order.push_back(hl);
      // The highlighted ring, if there is one, is last in the order. Ticks are offered to the last
      // ring only, and draw_ring drops them if that ring is not highlighted.
      for (size_t i = 0; i < order.size(); ++i) {
        draw_ring(pose, order[i], order[i] == hl, false, i + 1 == order.size() && e.snapping, f);
      }
    }
    draw_centre_sphere(p, f.px(7, p));
  } else {
    axes_and_planes([&](int axis, bool h) { draw_translate_axis(pose, axis, h, hl >= 0, f); });
    draw_centre_sphere(p, f.px(7, p));
  }
  // Restores the saved value rather than false, so a caller that had already forced opacity keeps
  // it.
  force_gizmo_overlay_opaque = previous_opaque;
}

}  // namespace

void begin_world_gizmo_overlay(const CameraView& view, int width, int height) {
  const RendererState& s = renderer_state();
  // Comes first because it resets the pipeline and matrices, which would undo the setup below.
  sgl_defaults();
  sgl_load_pipeline(s.screen_overlay_pipeline.id != 0 ? s.screen_overlay_pipeline : s.gizmo_pipeline);
  const float aspect = height > 0 ? static_cast<float>(width) / static_cast<float>(height) : 1.0f;
  sgl_matrix_mode_projection();
  sgl_load_identity();
  if (view.orthographic) {
    // The lower limits keep the box from collapsing to zero width or height, which would make the
    // projection divide by zero.
    float h = std::max(view.ortho_half_height, 1e-4f), a = std::max(aspect, 1e-4f);
    sgl_ortho(-a * h, a * h, -h, h, view.near, view.far);
  } else {
    sgl_perspective(sgl_rad(view.fov_y_degrees), aspect, view.near, view.far);
  }
  sgl_matrix_mode_modelview();
  sgl_load_identity();
  sgl_lookat(view.eye.x, view.eye.y, view.eye.z, view.target.x, view.target.y, view.target.z, view.up.x, view.up.y,
             view.up.z);
}

// Draws the line as a flat quad turned towards the eye. `half_width` is in world units, so callers
// convert from pixels first. Lines without length or width are dropped.
void draw_debug_world_line(Vec3 a, Vec3 b, float half_width, const Colour& c, const CameraView& view) {
  if (half_width <= 0 || length(b - a) <= 1e-4f) return;
  Vec3 dir = normalize(b - a);
  Vec3 to_eye = normalize(view.eye - (a + b) * 0.5f);
  // With the eye exactly at the middle of the line there is no direction to it, so the reversed
  // view direction is used.
  if (length(to_eye) <= 0) to_eye = normalize(view.target - view.eye);
  Vec3 side = cross(dir, to_eye);
  // A line pointing straight at the eye has a zero cross product, and a perpendicular from the
  // basis takes its place.
  side = length(side) <= 1e-6f ? perpendicular_basis(dir, to_eye).first : normalize(side);
  Vec3 o = side * half_width;
  sgl_begin_quads();
  colour(c);
  vertex(a + o);
  vertex(b + o);
  vertex(b - o);
  vertex(a - o);
  sgl_end();
}

// Draws a 16-sided tube without end caps, so it looks solid from any side, unlike the flat line.
// With `outline`, a dark tube 1.7 times as thick is sent first to leave a rim.
void draw_gizmo_tube(Vec3 a, Vec3 b, float radius, const Colour& c, const CameraView& view, bool outline) {
  if (radius <= 0 || length(b - a) <= 1e-4f) return;
  Vec3 dir = normalize(b - a);
  auto [u, v] = perpendicular_basis(dir, normalize(view.eye - a));
  auto tube = [&](float r, const Colour& colour_value) {
    sgl_begin_quads();
    colour(colour_value);
    for (int i = 0; i < 16; ++i) {
      float t0 = 2 * kPi * static_cast<float>(i) / 16, t1 = 2 * kPi * static_cast<float>(i + 1) / 16;
      Vec3 o0 = (u * std::cos(t0) + v * std::sin(t0)) * r, o1 = (u * std::cos(t1) + v * std::sin(t1)) * r;
      vertex(a + o0);
      vertex(b + o0);
      vertex(b + o1);
      vertex(a + o1);
    }
    sgl_end();
  };
  if (outline) tube(radius * 1.7f, kShadow34);
  tube(radius, c);
}

// Decides whether the caller runs the immediate-mode stage at all, so whatever draws in that stage
// needs a matching condition here, or it will not appear outside tool mode.
bool overlay_stage_needed(const FrameRecords& frame) {
  if (frame.editor.tool_mode) return true;
  if (frame.editor.debug_overlay) return true;
  if (!frame.remote_selections.empty()) return true;
  // Covers the moment before the first snapshot arrives: revision 0 with no items.
  if (frame.editor.awaiting_snapshot && frame.revision == 0 && frame.items.empty()) return true;
  for (const RenderItem& item : frame.items)
    if (item.proxy_shell) return true;
  const UiScreenItems& ui = ui_screen_items();
  return ui.prepared && !ui.items.empty();
}

// Every part needs tool mode. The grid goes first and the gizmo last, so that the handles are laid
// over the rest.
void draw_world_overlays(const FrameRecords& frame) {
  const FrameEditorState& e = frame.editor;
  if (e.tool_mode && e.viewport_grid) draw_grid(frame);
  if (e.tool_mode && (e.rigid_body_debug || !e.rigid_body_debug_paths.empty())) draw_colliders(frame);
  if (e.tool_mode && e.editing_enabled && e.gizmo_target) draw_transform_gizmo(frame);
}

}  // namespace nalvo::render
