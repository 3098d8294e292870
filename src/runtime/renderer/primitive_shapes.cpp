#include "primitive_shapes.h"

#include <cmath>

#include "camera_view.h"
#include "platform/gl_immediate.h"
#include "renderer_state.h"
#include "vector_math.h"

namespace nalvo::render {
namespace {

using namespace vmath;

constexpr float kPi = 3.14159265358979f;

RetainedPrimitiveBuffer primitive_buffers[4];

void copy3(float (&dst)[3], Vec3 v) {
  dst[0] = v.x;
  dst[1] = v.y;
  dst[2] = v.z;
}

// Faces of the unit box in the order +z, −z, −x, +x, +y, −y: corners counter-clockwise from
// outside, the face normal and the tangent along the texture's u.
struct BoxFace {
  Vec3 corners[4];
  Vec3 normal;
  Vec3 tangent;
  float shade;
};
const BoxFace kBoxFaces[6] = {
    {{{-0.5f, -0.5f, 0.5f}, {0.5f, -0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, {-0.5f, 0.5f, 0.5f}}, {0, 0, 1}, {1, 0, 0}, 1.0f},
    {{{0.5f, -0.5f, -0.5f}, {-0.5f, -0.5f, -0.5f}, {-0.5f, 0.5f, -0.5f}, {0.5f, 0.5f, -0.5f}}, {0, 0, -1}, {-1, 0, 0}, 0.68f},
    {{{-0.5f, -0.5f, -0.5f}, {-0.5f, -0.5f, 0.5f}, {-0.5f, 0.5f, 0.5f}, {-0.5f, 0.5f, -0.5f}}, {-1, 0, 0}, {0, 0, 1}, 0.76f},
    {{{0.5f, -0.5f, 0.5f}, {0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}}, {1, 0, 0}, {0, 0, -1}, 0.82f},
    {{{-0.5f, 0.5f, -0.5f}, {-0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, -0.5f}}, {0, 1, 0}, {0, 0, 1}, 1.16f},
    {{{-0.5f, -0.5f, -0.5f}, {0.5f, -0.5f, -0.5f}, {0.5f, -0.5f, 0.5f}, {-0.5f, -0.5f, 0.5f}}, {0, -1, 0}, {1, 0, 0}, 0.56f},
};

// --- the immediate drawer -----------------------------------------------------------------

void begin_primitive(int primitive) {
  ImmediateShapeState& s = immediate_shape_state();
  s.primitive = primitive;
  s.quad_count = 0;
  if (s.active_vertices == nullptr) {
    if (primitive == 2) {
      sgl_begin_quads();
    } else {
      sgl_begin_triangles();
    }
  }
}

void end_primitive() {
  ImmediateShapeState& s = immediate_shape_state();
  if (s.active_vertices == nullptr) sgl_end();
  s.primitive = 0;
  s.quad_count = 0;
}

void set_lit_color(const std::array<float, 4>& base, Vec3 world_position, Vec3 world_normal,
                   const std::vector<LightItem>& lights, float shade) {
  ImmediateShapeState& s = immediate_shape_state();
  if (s.active_vertices != nullptr) {
    s.normal = normalize(world_normal);
    s.color = base;
  } else if (s.rendering_selection_mask) {
    float v = s.selection_mask_value;
    sgl_c4f(v, v, v, 1.0f);
  } else {
    std::array<float, 4> c = cpu_lit_color(base, world_position, world_normal, lights, shade);
    sgl_c4f(c[0], c[1], c[2], c[3]);
  }
}

void emit_vertex(Vec3 p) {
  ImmediateShapeState& s = immediate_shape_state();
  if (s.active_vertices == nullptr) {
    sgl_v3f(p.x, p.y, p.z);
    return;
  }
  WorldLitVertex v{};
  copy3(v.position, p);
  copy3(v.normal, s.normal);
  for (int i = 0; i < 4; ++i) {
    v.color[i] = s.color[static_cast<size_t>(i)];
    v.material[i] = s.material[static_cast<size_t>(i)];
  }
  v.tangent[0] = 1;
  v.tangent[3] = 1;
  if (s.primitive == 2) {
    s.quad[s.quad_count++] = v;
    if (s.quad_count == 4) {
      for (int i : {0, 1, 2, 0, 2, 3}) s.active_vertices->push_back(s.quad[i]);
      s.quad_count = 0;
    }
  } else {
    s.active_vertices->push_back(v);
  }
}

Vec3 extents_of(const RenderItem& item) { return abs3(mul(item.dimensions, item.scale)); }

void emit_lit_shape_vertex(Vec3 local, Vec3 normal, const RenderItem& item, const std::vector<LightItem>& lights,
                           float shade) {
  Vec3 e = extents_of(item);
  Vec3 world = transform_point(mul(local, e), item.position, item.rotation);
  auto inv = [](float v) { return v <= 1e-6f ? 1.0f : v; };
  Vec3 n{normal.x / inv(e.x), normal.y / inv(e.y), normal.z / inv(e.z)};
  n = normalize(rotate(quat_normalize(item.rotation), n));
  set_lit_color(item.base_color, world, n, lights, shade);
  emit_vertex(world);
}

Vec3 sphere_point(float theta, float phi) {
  return {0.5f * std::cos(theta) * std::cos(phi), 0.5f * std::sin(theta), 0.5f * std::cos(theta) * std::sin(phi)};
}

void draw_sphere(const RenderItem& item, const std::vector<LightItem>& lights) {
  begin_primitive(0);
  for (int i = 0; i < 24; ++i) {
    float t0 = -kPi / 2 + kPi * i / 24, t1 = -kPi / 2 + kPi * (i + 1) / 24;
    for (int j = 0; j < 48; ++j) {
      float p0 = 2 * kPi * j / 48, p1 = 2 * kPi * (j + 1) / 48;
      auto vertex = [&](float t, float p) {
        Vec3 point = sphere_point(t, p);
        emit_lit_shape_vertex(point, point * 2.0f, item, lights, 0.74f + 0.38f * std::max(std::sin(t), 0.0f));
      };
      vertex(t0, p0);
      vertex(t0, p1);
      vertex(t1, p1);
      vertex(t0, p0);
      vertex(t1, p1);
      vertex(t1, p0);
    }
  }
  end_primitive();
}

void draw_cylinder(const RenderItem& item, const std::vector<LightItem>& lights) {
  begin_primitive(2);
  for (int i = 0; i < 64; ++i) {
    float a0 = 2 * kPi * i / 64, a1 = 2 * kPi * (i + 1) / 64;
    Vec3 n0{std::cos(a0), 0, std::sin(a0)}, n1{std::cos(a1), 0, std::sin(a1)};
    emit_lit_shape_vertex({0.5f * n0.x, -0.5f, 0.5f * n0.z}, n0, item, lights, 0.82f);
    emit_lit_shape_vertex({0.5f * n1.x, -0.5f, 0.5f * n1.z}, n1, item, lights, 0.82f);
    emit_lit_shape_vertex({0.5f * n1.x, 0.5f, 0.5f * n1.z}, n1, item, lights, 0.82f);
    emit_lit_shape_vertex({0.5f * n0.x, 0.5f, 0.5f * n0.z}, n0, item, lights, 0.82f);
  }
  end_primitive();
  begin_primitive(0);
  for (int i = 0; i < 64; ++i) {
    float a0 = 2 * kPi * i / 64, a1 = 2 * kPi * (i + 1) / 64;
    Vec3 top0{0.5f * std::cos(a0), 0.5f, 0.5f * std::sin(a0)}, top1{0.5f * std::cos(a1), 0.5f, 0.5f * std::sin(a1)};
    emit_lit_shape_vertex({0, 0.5f, 0}, {0, 1, 0}, item, lights, 1.12f);
    emit_lit_shape_vertex(top0, {0, 1, 0}, item, lights, 1.12f);
    emit_lit_shape_vertex(top1, {0, 1, 0}, item, lights, 1.12f);
    Vec3 bottom0{top0.x, -0.5f, top0.z}, bottom1{top1.x, -0.5f, top1.z};
    emit_lit_shape_vertex({0, -0.5f, 0}, {0, -1, 0}, item, lights, 0.56f);
    emit_lit_shape_vertex(bottom1, {0, -1, 0}, item, lights, 0.56f);
    emit_lit_shape_vertex(bottom0, {0, -1, 0}, item, lights, 0.56f);
  }
  end_primitive();
}

void draw_cone(const RenderItem& item, const std::vector<LightItem>& lights) {
  begin_primitive(0);
  for (int i = 0; i < 64; ++i) {
    float a0 = 2 * kPi * i / 64, a1 = 2 * kPi * (i + 1) / 64;
    Vec3 n0 = normalize(Vec3{std::cos(a0), 0.5f, std::sin(a0)}), n1 = normalize(Vec3{std::cos(a1), 0.5f, std::sin(a1)});
    Vec3 b0{0.5f * std::cos(a0), -0.5f, 0.5f * std::sin(a0)}, b1{0.5f * std::cos(a1), -0.5f, 0.5f * std::sin(a1)};
    emit_lit_shape_vertex(b0, n0, item, lights, 0.82f);
    emit_lit_shape_vertex(b1, n1, item, lights, 0.82f);
    emit_lit_shape_vertex({0, 0.5f, 0}, normalize(n0 + n1), item, lights, 1.08f);
    emit_lit_shape_vertex({0, -0.5f, 0}, {0, -1, 0}, item, lights, 0.56f);
    emit_lit_shape_vertex(b1, {0, -1, 0}, item, lights, 0.56f);
    emit_lit_shape_vertex(b0, {0, -1, 0}, item, lights, 0.56f);
  }
  end_primitive();
}

void draw_box(const RenderItem& item, const std::vector<LightItem>& lights) {
  Vec3 e = extents_of(item);
  Quat q = quat_normalize(item.rotation);
  begin_primitive(2);
  for (const BoxFace& face : kBoxFaces) {
    Vec3 centre = transform_point(mul(face.normal * 0.5f, e), item.position, item.rotation);
    set_lit_color(item.base_color, centre, rotate(q, face.normal), lights, face.shade);
    for (const Vec3& corner : face.corners) emit_vertex(transform_point(mul(corner, e), item.position, item.rotation));
  }
  end_primitive();
}

}  // namespace

ImmediateShapeState& immediate_shape_state() {
  static ImmediateShapeState state;
  return state;
}

void append_world_lit_vertex(std::vector<WorldLitVertex>& vertices, Vec3 position, Vec3 normal, Vec2 texcoord,
                             std::optional<Vec3> tangent, float tangent_sign) {
  Vec3 n = normalize(normal);
  Vec3 t = tangent ? *tangent : cross(std::fabs(n.x) < 0.75f ? Vec3{1, 0, 0} : Vec3{0, 1, 0}, n);
  t = normalize(t - n * dot(n, t));
  WorldLitVertex v{};
  copy3(v.position, position);
  copy3(v.normal, n);
  v.color[0] = v.color[1] = v.color[2] = v.color[3] = 1;
  v.material[1] = 0.55f;
  v.texcoord[0] = texcoord.x;
  v.texcoord[1] = texcoord.y;
  v.tangent[0] = t.x;
  v.tangent[1] = t.y;
  v.tangent[2] = t.z;
  v.tangent[3] = tangent_sign < 0 ? -1.0f : 1.0f;
  vertices.push_back(v);
}

std::array<float, 4> cpu_lit_color(const std::array<float, 4>& base, Vec3 world_position, Vec3 world_normal,
                                   const std::vector<LightItem>& lights, float shade) {
  if (lights.empty()) {
    return {std::clamp(base[0] * shade, 0.0f, 1.0f), std::clamp(base[1] * shade, 0.0f, 1.0f),
            std::clamp(base[2] * shade, 0.0f, 1.0f), base[3]};
  }
  const ImmediateShapeState& s = immediate_shape_state();
  Vec3 n = normalize(world_normal);
  Vec3 sum{s.current_ambient_color[0], s.current_ambient_color[1], s.current_ambient_color[2]};
  for (const LightItem& light : lights) {
    Vec3 colour{light.color[0], light.color[1], light.color[2]};
    float w = 0;
    if (light.kind == 1) {
      w = light.intensity * std::max(dot(n, light.direction), 0.0f) * 0.85f;
    } else {
      Vec3 to_light = light.position - world_position;
      float d = length(to_light);
      if (d > 0.0001f) {
        float f = std::clamp(1.0f - d / std::max(light.range, 0.0001f), 0.0f, 1.0f);
        w = std::max(dot(n, to_light * (1.0f / d)), 0.0f) * light.intensity * f * f * 1.8f;
      }
    }
    sum = sum + colour * w;
  }
  return {std::clamp(base[0] * sum.x, 0.0f, 1.0f), std::clamp(base[1] * sum.y, 0.0f, 1.0f),
          std::clamp(base[2] * sum.z, 0.0f, 1.0f), base[3]};
}

void draw_asset_proxy_shell(const RenderItem& item, const std::vector<LightItem>& lights) {
  RenderItem box = item;
  float p = 0.5f + 0.5f * std::sin(3.6f * renderer_state().renderer_time_seconds +
                                   static_cast<float>(item.entity % 997) * 0.013f);
  box.base_color = {0.24f, 0.72f + 0.08f * p, 1.0f, 0.22f + 0.24f * p};
  if (item.is_mesh && all_positive(item.bounds_size)) {
    box.position = item.position + rotate(quat_normalize(item.rotation), mul(mul(item.bounds_center, item.dimensions), item.scale));
    Vec3 size = mul(item.bounds_size, item.dimensions);
    box.dimensions = {std::max(size.x, 0.02f), std::max(size.y, 0.02f), std::max(size.z, 0.02f)};
  } else {
    box.dimensions = item.proxy_dimensions;
  }
  draw_box(box, lights);
}

void draw_render_item(const RenderItem& item, const std::vector<LightItem>& lights) {
  if (item.geometry) {
    if (!item.retained_ready) draw_asset_proxy_shell(item, lights);
    return;
  }
  if (item.proxy_shell || item.is_mesh) {
    draw_asset_proxy_shell(item, lights);
    return;
  }
  switch (item.shape_kind) {
    case 1: draw_sphere(item, lights); break;
    case 2: draw_cylinder(item, lights); break;
    case 3: draw_cone(item, lights); break;
    default: draw_box(item, lights); break;
  }
}

int retained_primitive_index(uint32_t shape_kind) {
  switch (shape_kind) {
    case 1: return 0;
    case 2: return 1;
    case 3: return 2;
    default: return 3;
  }
}

std::vector<WorldLitVertex> build_unit_primitive(int index) {
  std::vector<WorldLitVertex> v;
  switch (index) {
    case 0: {  // sphere
      v.reserve(6912);
      for (int i = 0; i < 24; ++i) {
        for (int j = 0; j < 48; ++j) {
          auto vertex = [&](int a, int b) {
            float t = -kPi / 2 + kPi * a / 24, p = 2 * kPi * b / 48;
            Vec3 point = sphere_point(t, p);
            append_world_lit_vertex(v, point, point, {static_cast<float>(b) / 48, static_cast<float>(a) / 24},
                                    Vec3{-std::sin(p), 0, std::cos(p)}, -1);
          };
          vertex(i, j);
          vertex(i + 1, j + 1);
          vertex(i, j + 1);
          vertex(i, j);
          vertex(i + 1, j);
          vertex(i + 1, j + 1);
        }
      }
      break;
    }
    case 1: {  // cylinder
      v.reserve(768);
      for (int i = 0; i < 64; ++i) {
        float a0 = 2 * kPi * i / 64, a1 = 2 * kPi * (i + 1) / 64;
        auto side = [&](float a, int k, float y) {
          Vec3 n{std::cos(a), 0, std::sin(a)};
          append_world_lit_vertex(v, {0.5f * n.x, y, 0.5f * n.z}, n, {static_cast<float>(k) / 64, y > 0 ? 1.0f : 0.0f},
                                  Vec3{-std::sin(a), 0, std::cos(a)}, 1);
        };
        side(a0, i, -0.5f);
        side(a1, i + 1, 0.5f);
        side(a1, i + 1, -0.5f);
        side(a0, i, -0.5f);
        side(a0, i, 0.5f);
        side(a1, i + 1, 0.5f);
        auto cap = [&](Vec3 p, Vec3 n, float sign) {
          append_world_lit_vertex(v, p, n, {p.x + 0.5f, p.z + 0.5f}, std::nullopt, sign);
        };
        Vec3 t0{0.5f * std::cos(a0), 0.5f, 0.5f * std::sin(a0)}, t1{0.5f * std::cos(a1), 0.5f, 0.5f * std::sin(a1)};
        cap({0, 0.5f, 0}, {0, 1, 0}, -1);
        cap(t1, {0, 1, 0}, -1);
        cap(t0, {0, 1, 0}, -1);
        cap({0, -0.5f, 0}, {0, -1, 0}, 1);
        cap({t0.x, -0.5f, t0.z}, {0, -1, 0}, 1);
        cap({t1.x, -0.5f, t1.z}, {0, -1, 0}, 1);
      }
      break;
    }
    case 2: {  // cone
      v.reserve(384);
      for (int i = 0; i < 64; ++i) {
        float a0 = 2 * kPi * i / 64, a1 = 2 * kPi * (i + 1) / 64, am = (a0 + a1) / 2;
        Vec3 n0 = normalize(Vec3{std::cos(a0), 0.5f, std::sin(a0)}), n1 = normalize(Vec3{std::cos(a1), 0.5f, std::sin(a1)});
        Vec3 b0{0.5f * std::cos(a0), -0.5f, 0.5f * std::sin(a0)}, b1{0.5f * std::cos(a1), -0.5f, 0.5f * std::sin(a1)};
        append_world_lit_vertex(v, b0, n0, {static_cast<float>(i) / 64, 0}, Vec3{-std::sin(a0), 0, std::cos(a0)}, -1);
        append_world_lit_vertex(v, {0, 0.5f, 0}, normalize(n0 + n1), {(static_cast<float>(i) + 0.5f) / 64, 1},
                                Vec3{-std::sin(am), 0, std::cos(am)}, -1);
        append_world_lit_vertex(v, b1, n1, {static_cast<float>(i + 1) / 64, 0}, Vec3{-std::sin(a1), 0, std::cos(a1)}, -1);
        auto cap = [&](Vec3 p) { append_world_lit_vertex(v, p, {0, -1, 0}, {p.x + 0.5f, p.z + 0.5f}, std::nullopt, 1); };
        cap({0, -0.5f, 0});
        cap(b0);
        cap(b1);
      }
      break;
    }
    default: {  // box
      v.reserve(36);
      const Vec2 uv[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
      for (const BoxFace& face : kBoxFaces) {
        for (int k : {0, 1, 2, 0, 2, 3}) append_world_lit_vertex(v, face.corners[k], face.normal, uv[k], face.tangent, 1);
      }
      break;
    }
  }
  return v;
}

std::optional<RetainedPrimitiveBuffer> retained_primitive_buffer(uint32_t shape_kind) {
  RetainedPrimitiveBuffer& record = primitive_buffers[retained_primitive_index(shape_kind)];
  if (record.buffer.id == 0) {
    std::vector<WorldLitVertex> vertices = build_unit_primitive(retained_primitive_index(shape_kind));
    sg_buffer_desc d{};
    d.data = {vertices.data(), vertices.size() * sizeof(WorldLitVertex)};
    d.label = "nalvo-retained-primitive-vertices";
    record.buffer = sg_make_buffer(d);
    record.vertex_count = record.buffer.id != 0 ? static_cast<int>(vertices.size()) : 0;
  }
  if (record.buffer.id == 0) return std::nullopt;
  return record;
}

void release_retained_primitive_buffers() {
  for (RetainedPrimitiveBuffer& record : primitive_buffers) {
    sg_destroy_buffer(record.buffer);
    record = {};
  }
}

}  // namespace nalvo::render
