// One light casts shadows each frame. A directional light gets three cascades fitted along the
// camera's view and drawn into a 2 × 2 atlas of one square texture; any other light gets one
// box around the scene and the whole texture. The texture stores light-space depth and is
// redrawn only when a signature of the light, the cascades and the items changes (or skinned
// items move every frame).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include "frame_passes.h"
#include "frame_timing.h"
#include "geometry_mesh_draws.h"
#include "instanced_draws.h"
#include "pipeline_catalogue.h"
#include "renderer_resources.h"
#include "render_targets.h"
#include "renderer_state.h"
#include "shadow_map.h"
#include "vector_math.h"

namespace nalvo::render {
namespace {

using namespace vmath;


// A box oriented with its item: half holds the extents along the three unit vectors in axes, not
// along the world axes.
struct ItemBox {
  Vec3 centre;
  Vec3 half;
  Vec3 axes[3];
};

// How far a shadow reaches: past the camera's view along the sun, and around a light of any
// other kind however large its range.
constexpr float kShadowReach = 1000.0f;

// Builds the box used for fitting and culling. A mesh with usable bounds is centred on them, and
// everything else is centred on its position. Half extents are 0.5 × size × scale, so a size of 2
// at scale 3 gives 3.
ItemBox item_box(const RenderItem& item) {
  ItemBox box;
  Quat q = quat_normalize(item.rotation);
  Vec3 size;
  if (item.is_mesh && all_positive(item.bounds_size)) {
    // The bounds centre is in mesh space, so it is scaled first and rotated afterwards, before the
    // item's position is added.
    box.centre = item.position + rotate(q, mul(mul(item.bounds_center, item.dimensions), item.scale));
    size = mul(item.bounds_size, item.dimensions);
  } else {
    box.centre = item.position;
    // A mesh without geometry has no real size yet, so the dimensions of its proxy stand for it.
    size = item.is_mesh && !item.geometry ? item.proxy_dimensions : item.dimensions;
  }
  // A mirrored item has a negative scale; taking absolute values keeps the extents positive.
  Vec3 e = abs3(mul(size, item.scale));
  // The minimum gives flat shapes some thickness: a plane of zero height becomes 0.08 thick.
  box.half = {std::max(0.5f * e.x, 0.04f), std::max(0.5f * e.y, 0.04f), std::max(0.5f * e.z, 0.04f)};
  box.axes[0] = rotate(q, {1, 0, 0});
  box.axes[1] = rotate(q, {0, 1, 0});
  box.axes[2] = rotate(q, {0, 0, 1});
  return box;
}

// Mixes one value into the running hash. The result depends on order, so the same items in another
// order give another signature. Callers cast narrower integers and bools to uint64_t, as they
// would otherwise be ambiguous between this overload and the float one.
void combine(uint64_t& seed, uint64_t value) { seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); }
void combine(uint64_t& seed, float value) {
  // Hashes the exact bits, not the numeric value. 0.0 and -0.0 therefore count as different, which
  // costs at most one needless redraw.
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  combine(seed, static_cast<uint64_t>(bits));
}
void combine(uint64_t& seed, Vec3 v) {
  combine(seed, v.x);
  combine(seed, v.y);
  combine(seed, v.z);
}

// Keeps the targets while the size is unchanged and rebuilds the whole set otherwise. False means
// that at least one image or view could not be made, and the caller then goes without shadows.
bool ensure_targets(uint32_t size) {
  RendererState& s = renderer_state();
  ShadowMapResources& m = s.shadow_map;
  if (m.size == size && m.color_image.id && m.depth_image.id && m.color_texture.id) return true;
  destroy_shadow_map_targets();
  m.size = size;
  const int side = static_cast<int>(size);
  m.color_image = make_render_target(side, side, s.shadow_color_format, false, "nalvo-shadow-map-color");
  m.color_attachment = make_attachment_view(m.color_image, false, "nalvo-shadow-map-color-attachment");
  m.color_texture = make_texture_view(m.color_image, "nalvo-shadow-map-color-texture");
  m.depth_image = make_render_target(side, side, s.framebuffer_depth_format, true, "nalvo-shadow-map-depth");
  m.depth_attachment = make_attachment_view(m.depth_image, true, "nalvo-shadow-map-depth-attachment");
  return m.color_image.id && m.color_attachment.id && m.color_texture.id && m.depth_image.id && m.depth_attachment.id;
}

// Turns shadows off for shading and forgets the drawn content. Clearing the validity flag forces a
// redraw once shadows return, even if the scene has not changed meanwhile.
void no_shadow() {
  RendererState& s = renderer_state();
  s.shading.shadow.valid = false;
  s.shading.shadow.active = false;
  s.shadow_map_content_valid = false;
  s.shadow_map_scene_signature = 0;
}

// Copies the frame's dynamic vertices into a stream buffer. False means there is nothing to draw
// from it, either because there are no vertices or because the buffer could not be made; the rest
// of the shadow pass still runs.
bool upload_shadow_vertices(const DynamicWorldLitGeometry& geometry) {
  RendererState& s = renderer_state();
  const size_t needed = geometry.vertices.size() * sizeof(WorldLitVertex);
  if (needed == 0) return false;
  if (s.shadow_map_vertex_buffer.id == 0 || s.shadow_map_vertex_capacity < needed) {
    sg_destroy_buffer(s.shadow_map_vertex_buffer);
    // Capacity doubles from this start, so a slowly growing scene seldom reallocates: a need of
    // 1,000,000 bytes goes through 655,360 to 1,310,720.
    size_t capacity = 327680;
    while (capacity < needed) capacity *= 2;
    sg_buffer_desc d{};
    d.size = capacity;
    d.usage.vertex_buffer = true;
    d.usage.stream_update = true;
    d.label = "nalvo-shadow-map-dynamic-vertices";
    s.shadow_map_vertex_buffer = sg_make_buffer(d);
    s.shadow_map_vertex_capacity = s.shadow_map_vertex_buffer.id ? capacity : 0;
    if (s.shadow_map_vertex_buffer.id == 0) return false;
  }
  // sokol allows one update of a buffer per frame, so this single upload has to serve all
  // cascades.
  sg_update_buffer(s.shadow_map_vertex_buffer, {geometry.vertices.data(), needed});
  return true;
}

// Writes the cascade into the first slot whichever cascade it is, since the map is drawn one
// cascade at a time. Each axis shares its vector with a scalar: extent, bias or depth in w.
WorldLitUniforms cascade_uniforms(WorldLitUniforms u, const ShadowCascade& c) {
  auto set = [](float (&dst)[4], Vec3 a, float w) {
    dst[0] = a.x;
    dst[1] = a.y;
    dst[2] = a.z;
    dst[3] = w;
  };
  set(u.shadow_right_extent[0], c.right, c.half_width);
  set(u.shadow_up_extent[0], c.up, c.half_height);
  set(u.shadow_forward_bias[0], c.forward, c.bias);
  set(u.shadow_origin_far[0], c.origin, c.depth);
  return u;
}

}  // namespace

// Tests the sphere around the item's box, so rotation does not matter and an item near a corner
// may pass without touching. With a sphere radius of 1 and a half width of 10, a centre 10.9 to
// the side passes and one at 11.1 fails. Depth is measured from the origin, which lies on the
// cascade's near plane.
bool shadow_cascade_contains_item(const ShadowCascade& c, const RenderItem& item) {
  ItemBox box = item_box(item);
  const float r = length(box.half);
  Vec3 p = box.centre - c.origin;
  return std::fabs(dot(p, c.right)) <= r + c.half_width && std::fabs(dot(p, c.up)) <= r + c.half_height &&
         dot(p, c.forward) + r >= 0 && dot(p, c.forward) - r <= c.depth;
}

std::array<Vec3, 8> camera_frustum_slice_corners(const CameraView& view, float aspect, float near_distance,
                                                 float far_distance) {
  CameraBasis b = camera_basis(view.eye, view.target, view.up);
  std::array<Vec3, 8> corners;
  auto slice = [&](float d, int base) {
    // Multiplying degrees by pi / 360 gives half the field of view in radians: 90 degrees at
    // distance 10 yields a half height of 10. An orthographic view has the same height at every
    // distance.
    float h = view.orthographic ? std::max(view.ortho_half_height, 0.001f)
                                : d * std::tan(view.fov_y_degrees * 3.14159265358979f / 360.0f);
    float w = h * std::max(aspect, 0.001f);
    Vec3 c = view.eye + b.forward * d;
    // The order within a slice is bottom left, bottom right, top right, top left.
    corners[static_cast<size_t>(base)] = c - b.right * w - b.up * h;
    corners[static_cast<size_t>(base + 1)] = c + b.right * w - b.up * h;
    corners[static_cast<size_t>(base + 2)] = c + b.right * w + b.up * h;
    corners[static_cast<size_t>(base + 3)] = c - b.right * w + b.up * h;
  };
  slice(near_distance, 0);
  slice(far_distance, 4);
  return corners;
}

// Works in stages: bounds of the items, choice of the light, a basis looking along the light, then
// either one box or three cascades. Every result shares that basis, and light_index refers to the
// lights passed in.
std::optional<ShadowFrame> fit_shadow_frame(const std::vector<RenderItem>& items, const std::vector<LightItem>& lights,
                                            const CameraView& view, float aspect, uint32_t size) {
  // The box around the items that are not proxy shells, each cut to [cut.first, cut.second]
  // when given (an item outside it is left out); false when there is none.
  Vec3 lo{}, hi{};
  // Writes its result into lo and hi, so a second call replaces the bounds of the first.
  const auto item_bounds = [&](const std::optional<std::pair<Vec3, Vec3>>& cut) {
    bool any = false;
    for (const RenderItem& item : items) {
      if (item.proxy_shell) continue;
      ItemBox box = item_box(item);
      Vec3 a = box.centre - box.half, b = box.centre + box.half;
      if (cut) {
        a = {std::max(a.x, cut->first.x), std::max(a.y, cut->first.y), std::max(a.z, cut->first.z)};
        b = {std::min(b.x, cut->second.x), std::min(b.y, cut->second.y), std::min(b.z, cut->second.z)};
        // The negated comparison also leaves out an item whose clipped box contains a NaN, since
        // every comparison with NaN is false.
        if (!(a.x <= b.x && a.y <= b.y && a.z <= b.z)) continue;
      }
      // The first box is taken as it is. Merging it with the zero-initialized lo and hi would
      // always stretch the bounds to the world origin.
      if (!any) {
        lo = a;
        hi = b;
        any = true;
      } else {
        lo = {std::min(lo.x, a.x), std::min(lo.y, a.y), std::min(lo.z, a.z)};
        hi = {std::max(hi.x, b.x), std::max(hi.y, b.y), std::max(hi.z, b.z)};
      }
    }
    return any;
  };
  if (!item_bounds(std::nullopt)) return std::nullopt;

  // The light: the first shadow-casting directional one among the first eight, else the
  // first shadow-casting light of any kind.
  const size_t count = std::min<size_t>(lights.size(), 8);
  // The index is into the full list. With a casting point light at 0 and a casting directional one
  // at 3, the result is 3; a directional light at 8 is not considered.
  std::optional<size_t> chosen;
  for (size_t i = 0; i < count && !chosen; ++i)
    if (lights[i].kind == 1 && lights[i].casts_shadow && lights[i].intensity > 0.0001f) chosen = i;
  for (size_t i = 0; i < count && !chosen; ++i)
    if (lights[i].casts_shadow && lights[i].intensity > 0.0001f) chosen = i;
  if (!chosen) return std::nullopt;
  const LightItem& light = lights[*chosen];
  const bool directional = light.kind == 1;
  if (!directional) {
    // Its light ends at its range, so only what lies within that reach can shadow or be
    // shadowed by it: the box is fitted to the items cut to it. One item as large or as far as
    // a float allows made the box around the whole scene infinite and its cascade NaN.
    const float reach = std::clamp(light.range, 0.0001f, kShadowReach);
    const Vec3 around{reach, reach, reach};
    // This replaces the whole-scene bounds with the clipped ones. When no item lies within reach
    // there is nothing to shadow.
    if (!item_bounds(std::pair{light.position - around, light.position + around})) return std::nullopt;
  }
  const Vec3 scene_centre = (lo + hi) * 0.5f;
  // forward is the way the light travels. A directional light stores the direction towards itself,
  // hence the minus; other lights look from their position to the middle of the bounds.
  Vec3 forward = directional ? -normalize(light.direction) : normalize(scene_centre - light.position);
  // A zero direction, or a light exactly at the centre, leaves no axis to build on, so a fixed
  // unit vector slanting downwards is used.
  if (length(forward) < 0.000001f) forward = {-0.356291f, -0.814379f, -0.4580879f};
  // Within about 23 degrees of vertical, the cross product with the y axis would become short and
  // unstable, so z takes over as the reference.
  Vec3 reference = std::fabs(forward.y) > 0.92f ? Vec3{0, 0, 1} : Vec3{0, 1, 0};
  Vec3 right = normalize(cross(reference, forward));
  Vec3 up = normalize(cross(forward, right));

  ShadowFrame frame;
  frame.valid = true;
  frame.active = true;
  frame.directional = directional;
  frame.light_index = *chosen;
  frame.texel_size = 1.0f / static_cast<float>(size);
  // Intensity 1 gives 0.42, while 0.5 is raised to 0.25 and 2 is held at 0.72.
  frame.strength = std::clamp(light.intensity * 0.42f, 0.25f, 0.72f);

  if (!directional) {
    // The box encloses the sphere around the bounds and is centred on it, wherever the light
    // stands. A radius of 10 gives an extent of 12.05 and a depth of 33.74, with the origin 16.87
    // before the centre.
    float radius = std::max(length(hi - scene_centre), 0.5f);
    float extent = 1.18f * radius + 0.25f;
    float depth = std::max(2.8f * extent, 1.0f);
    ShadowCascade& c = frame.cascades[0];
    c.origin = scene_centre - forward * (depth / 2);
    c.right = right;
    c.up = up;
    c.forward = forward;
    c.half_width = c.half_height = extent;
    c.depth = depth;
    // The one cascade spans the camera's whole depth range, so no view distance falls outside its
    // splits.
    c.near_split = view.near;
    c.far_split = view.far;
    // The bias is 0.65 of a texel in world units, divided by the depth to fit the map's 0 to 1
    // range. At extent 12.05, depth 33.74 and size 2048 it is about 0.00023.
    c.bias = std::clamp(std::max(0.65f * 2 * extent / static_cast<float>(size), 0.001f) / depth, 0.000002f, 0.0015f);
    frame.cascade_count = 1;
    frame.atlas_scale = 1.0f;
    frame.filter_texels = 1.5f;
    frame.cascade_blend = 0.0f;
    return frame;
  }

  frame.cascade_count = 3;
  frame.atlas_scale = 0.5f;
  frame.filter_texels = 1.35f;
  frame.cascade_blend = 0.12f;
  // Texels along one side of a cascade, which is half the texture because the atlas is two cells
  // wide.
  const float cell = std::max(static_cast<float>(size) / 2, 1.0f);
  CameraBasis view_basis = camera_basis(view.eye, view.target, view.up);
  const float camera_near = view.near;
  const float n = std::max(camera_near, 0.05f);
  float farthest = camera_near + 1;
  for (const RenderItem& item : items) {
    if (item.proxy_shell) continue;
    ItemBox box = item_box(item);
    float d = dot(box.centre - view.eye, view_basis.forward);
    // Adds the box's reach along the view direction, so d becomes the distance to its far side.
    // Items wholly nearer than the near plane are ignored below.
    for (int k = 0; k < 3; ++k) d += (k == 0 ? box.half.x : k == 1 ? box.half.y : box.half.z) * std::fabs(dot(box.axes[k], view_basis.forward));
    if (d >= camera_near) farthest = std::max(farthest, d);
  }
  const float max_far = std::max(camera_near + 0.01f, std::min(view.far, 250.0f));
  // Shadows end a little past the farthest item. With near 0.1 and far 1000, a farthest item at 30
  // gives 34, one at 5 gives the minimum of 20, and one at 400 gives the limit of 250.
  const float shadow_far = std::clamp(std::max(std::min(max_far, 20.0f), farthest + 4), camera_near + 0.01f, max_far);
  float previous = n;
  for (int i = 0; i < 3; ++i) {
    float split = shadow_far;
    if (i < 2) {
      float t = static_cast<float>(i + 1) / 3;
      // Blends 35% even spacing with 65% logarithmic spacing, which gives near slices more
      // resolution. For n = 0.1 and shadow_far = 34 the splits fall at about 4.4, 11.1 and 34. The
      // lower bound on n keeps the division valid.
      split = 0.35f * (n + (shadow_far - n) * t) + 0.65f * n * std::pow(shadow_far / n, t);
    }
    ShadowCascade& c = frame.cascades[i];
    c.near_split = previous;
    c.far_split = split;
    // Each slice is fitted slightly beyond its splits, so neighbouring cascades overlap where one
    // passes into the next.
    const float margin = std::max(0.1f * (split - previous), 0.05f);
    std::array<Vec3, 8> corners = camera_frustum_slice_corners(view, aspect, std::max(previous - margin, view.near),
                                                               std::min(split + margin, view.far));
    Vec3 centroid{};
    for (const Vec3& p : corners) centroid = centroid + p * 0.125f;
    // The width comes from a sphere around the slice, so it does not change as the camera turns.
    // Rounding up to a sixteenth absorbs small numeric noise: 10 becomes 10.4 and then 10.4375.
    float radius = 0.25f;
    for (const Vec3& p : corners) radius = std::max(radius, length(p - centroid));
    c.half_width = c.half_height = std::ceil(radius * 1.04f * 16) / 16;
    const float texel = 2 * c.half_width / cell;
    // Snapping the centre to whole texels makes the map move in texel steps, which keeps shadow
    // edges from shimmering as the camera moves. With a texel of 0.0204, a centre at 5 moves to
    // about 4.994.
    const float x = texel * std::round(dot(centroid, right) / texel);
    const float y = texel * std::round(dot(centroid, up) / texel);
    float depth_lo = dot(corners[0], forward), depth_hi = depth_lo;
    for (const Vec3& p : corners) {
      depth_lo = std::min(depth_lo, dot(p, forward));
      depth_hi = std::max(depth_hi, dot(p, forward));
    }
    // The slice's own range is kept, because the items widen depth_lo and depth_hi next and the
    // limits afterwards are measured from the slice.
    const float slice_lo = depth_lo, slice_hi = depth_hi;
    for (const RenderItem& item : items) {
      if (item.proxy_shell) continue;
      ItemBox box = item_box(item);
      float r = length(box.half);
      // Only items whose sphere overlaps the cascade's column along the light extend its depth;
      // others could not cast into it.
      if (std::fabs(dot(box.centre, right) - x) <= c.half_width + r && std::fabs(dot(box.centre, up) - y) <= c.half_width + r) {
        depth_lo = std::min(depth_lo, dot(box.centre, forward) - r);
        depth_hi = std::max(depth_hi, dot(box.centre, forward) + r);
      }
    }
    // An item reaches at most so far past the slice along the light. A caster nearer the light
    // is flattened onto the cascade's near plane (the shadow shader clamps depth), where it
    // shadows as before; nothing beyond the slice receives a shadow. Without the bound one item
    // as large as a float allows (a bounding radius whose square overflows) made the depth
    // range infinite and the cascade NaN, and merely huge ones left no depth precision.
    depth_lo = std::max(depth_lo, slice_lo - kShadowReach);
    depth_hi = std::min(depth_hi, slice_hi + kShadowReach);
    const float m = std::max(0.025f * (depth_hi - depth_lo), 0.5f);
    // Both ends are rounded outwards to whole texels, so the margin is never reduced. A range of
    // -10 to 30 has a margin of 1 and gives a depth of at least 42.
    const float start = texel * std::floor((depth_lo - m) / texel);
    c.depth = std::max(texel * std::ceil((depth_hi + m) / texel) - start, 1.0f);
    // x, y and start are coordinates along the three perpendicular axes, so their sum is the world
    // position of the middle of the near plane.
    c.origin = right * x + up * y + forward * start;
    c.right = right;
    c.up = up;
    c.forward = forward;
    c.bias = std::clamp(std::max(0.65f * texel, 0.001f) / c.depth, 0.000002f, 0.0015f);
    // Cascades 0, 1 and 2 take cells (0,0), (1,0) and (0,1); the fourth cell stays empty.
    c.atlas_x = i % 2;
    c.atlas_y = i / 2;
    previous = split;
  }
  return frame;
}

// Decides whether the stored texture can be reused, so anything new that affects the drawn depths
// has to be mixed in here, or an outdated map would be kept.
uint64_t shadow_scene_signature(const ShadowFrame& frame, uint32_t size, const LightItem& light,
                                const std::vector<RenderItem>& items) {
  uint64_t seed = 0;
  combine(seed, static_cast<uint64_t>(size));
  combine(seed, frame.light_index);
  combine(seed, static_cast<uint64_t>(frame.cascade_count));
  combine(seed, static_cast<uint64_t>(frame.directional));
  combine(seed, frame.atlas_scale);
  combine(seed, frame.filter_texels);
  // Only the cascades in use are hashed. Their axes are not included, but the light's position and
  // direction are mixed in below.
  for (uint32_t i = 0; i < frame.cascade_count; ++i) {
    const ShadowCascade& c = frame.cascades[i];
    combine(seed, c.origin);
    combine(seed, c.half_width);
    combine(seed, c.half_height);
    combine(seed, c.depth);
    combine(seed, c.near_split);
    combine(seed, c.far_split);
  }
  combine(seed, static_cast<uint64_t>(light.kind));
  combine(seed, light.position);
  combine(seed, light.direction);
  combine(seed, Vec3{light.color[0], light.color[1], light.color[2]});
  combine(seed, light.intensity);
  combine(seed, light.range);
  combine(seed, static_cast<uint64_t>(light.casts_shadow));
  for (const RenderItem& item : items) {
    if (item.proxy_shell) continue;
    combine(seed, item.entity);
    combine(seed, static_cast<uint64_t>(item.shape_kind));
    combine(seed, static_cast<uint64_t>(item.is_mesh));
    combine(seed, item.mesh_asset);
    combine(seed, item.mesh_generation);
    // Geometry is identified by its address rather than its vertices, which keeps the hash cheap
    // for large meshes.
    combine(seed, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(item.geometry.get())));
    combine(seed, item.position);
    combine(seed, Vec3{item.rotation.x, item.rotation.y, item.rotation.z});
    combine(seed, item.rotation.w);
    combine(seed, item.scale);
    combine(seed, item.dimensions);
    combine(seed, item.bounds_center);
    combine(seed, item.bounds_size);
  }
  return seed;
}

// Prepares targets, fits the frame and then draws only if the signature calls for it. Every
// failure goes through no_shadow, so shading does not use an outdated map.
void draw_shadow_map(FrameRecords& frame, FramePassState& state) {
  RendererState& s = renderer_state();
  const RenderPass& plan = frame.plan.pass(RenderPassKind::ShadowMap);
  if (!plan.enabled || s.shadow_map_pipeline.id == 0 || s.shadow_map_indexed_pipeline.id == 0) {
    no_shadow();
    return;
  }
  const uint32_t size = std::clamp(plan.width, 256u, 4096u);
  if (!ensure_targets(size)) {
    no_shadow();
    return;
  }
  std::optional<ShadowFrame> fitted = fit_shadow_frame(frame.items, frame.lights, frame.camera, frame_aspect(frame), size);
  if (!fitted) {
    no_shadow();
    return;
  }
  // Stored even when the texture is reused below, because shading needs the current frame's values
  // either way.
  s.shading.shadow = *fitted;
  const ShadowFrame& shadow = s.shading.shadow;
  const uint64_t signature = shadow_scene_signature(shadow, size, frame.lights[shadow.light_index], frame.items);
  const bool skinned = std::any_of(frame.items.begin(), frame.items.end(),
                                   [](const RenderItem& i) { return !i.proxy_shell && i.skinned; });
  // The signature does not include skinned poses, so a single skinned item forces a redraw every
  // frame.
  if (s.shadow_map_content_valid && s.shadow_map_scene_signature == signature && !skinned) return;

  sg_push_debug_group("Vesk Shadow Map");
  const bool dynamic = !state.dynamic.vertices.empty() && upload_shadow_vertices(state.dynamic);
  sg_pass pass{};
  // Clearing to 1, the farthest depth, means that texels no caster covers shadow nothing. One
  // clear covers the whole atlas, so the cascades must share this pass.
  pass.action.colors[0] = {SG_LOADACTION_CLEAR, SG_STOREACTION_STORE, {1, 1, 1, 1}};
  pass.action.depth = {SG_LOADACTION_CLEAR, SG_STOREACTION_STORE, 1.0f};
  pass.attachments.colors[0] = s.shadow_map.color_attachment;
  pass.attachments.depth_stencil = s.shadow_map.depth_attachment;
  sg_begin_pass(pass);
  const int cell = std::max(static_cast<int>(std::lround(static_cast<float>(size) * shadow.atlas_scale)), 1);
  const WorldLitUniforms base;
  for (uint32_t i = 0; i < shadow.cascade_count; ++i) {
    const ShadowCascade& c = shadow.cascades[i];
    // The viewport places the cascade in its cell, and the scissor keeps its fragments out of the
    // neighbouring cells. A 2048 atlas has cells of 1024.
    sg_apply_viewport(c.atlas_x * cell, c.atlas_y * cell, cell, cell, true);
    sg_apply_scissor_rect(c.atlas_x * cell, c.atlas_y * cell, cell, cell, true);
    const WorldLitUniforms cascade = cascade_uniforms(base, c);
    if (dynamic) {
      // The dynamic vertices are in world space: every range draws with the cascade alone.
      sg_apply_pipeline(s.shadow_map_pipeline);
      sg_bindings b{};
      b.vertex_buffers[0] = s.shadow_map_vertex_buffer;
      sg_apply_bindings(b);
      sg_apply_uniforms(0, sg_range_of(cascade));
      for (const DynamicWorldLitDrawRange& r : state.dynamic.ranges) {
        if (r.count < 1 || !shadow_cascade_contains_item(c, *r.item)) continue;
        // Decals cast no shadow; the primitive loop below leaves them out as well.
        if (is_decal_render_mode(slot_material(*r.item, r.slot).material->render_mode)) continue;
        sg_draw(static_cast<int>(r.first), static_cast<int>(r.count), 1);
      }
    }
    // The primitives of the cascade, consecutive ones of one shape as instanced draws.
    AppliedPipeline applied;
    // Both the run collector and the applied-pipeline record start afresh for each cascade,
    // because the dynamic draws above set their pipeline without going through them.
    InstancedRuns runs(instanced_draws_enabled(),
                       bind_and_draw(applied, [](const WorldLitUniforms& u) { sg_apply_uniforms(0, sg_range_of(u)); }));
    // Nearest the light first, so the depth test drops hidden fragments early (the pass does not
    // blend: the order changes no texel).
    std::vector<const RenderItem*> primitives;
    for (const RenderItem& item : frame.items) {
      // Meshes and items with geometry are left to the retained mesh draws below, so nothing is
      // drawn twice.
      if (item.proxy_shell || item.geometry || item.is_mesh || is_decal_render_mode(item.material.render_mode)) continue;
      if (shadow_cascade_contains_item(c, item)) primitives.push_back(&item);
    }
    order_nearest_first(primitives, c.origin, c.forward);
    for (const RenderItem* primitive : primitives) {
      const RenderItem& item = *primitive;
      std::optional<RetainedPrimitiveBuffer> buffer = retained_primitive_buffer(item.shape_kind);
      if (!buffer || buffer->vertex_count < 1) continue;
      sg_bindings b{};
      b.vertex_buffers[0] = buffer->buffer;
      // Combines the cascade's uniforms with the item's own; the instance data is taken from the
      // same result, so both ways of drawing agree.
      WorldLitUniforms u = world_lit_uniforms_for_item(cascade, item);
      runs.add(s.shadow_map_pipeline,
               [&] { return instanced_shadow_map_pipeline(s, InstancedGeometry::WorldLitVertices); }, b, u,
               world_instance_of(u), 0, buffer->vertex_count);
    }
    runs.flush();
    // Meshes: consecutive unskinned draws of one mesh range as instanced draws too.
    draw_retained_mesh_geometry(
        frame.retained_submissions,
        {s.shadow_map_retained_pipeline, s.shadow_map_indexed_pipeline, s.shadow_map_skinned_pipeline,
         s.shadow_map_skinned_indexed_pipeline},
        cascade, runs, applied, [](const WorldLitUniforms& u) { sg_apply_uniforms(0, sg_range_of(u)); },
        [&](InstancedGeometry geometry) { return instanced_shadow_map_pipeline(s, geometry); },
        [&](const RenderItem& item) { return shadow_cascade_contains_item(c, item); });
    // Pending draws have to go out while this cascade's viewport and scissor still apply, before
    // the loop moves to the next cell.
    runs.flush();
  }
  sg_end_pass();
  sg_pop_debug_group();
  // Recorded only after the pass has been drawn, so an earlier return never marks undrawn content
  // as current.
  s.shadow_map_scene_signature = signature;
  s.shadow_map_content_valid = true;
}

}  // namespace nalvo::render
