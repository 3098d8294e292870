#include "nalvo/payloads/mesh_geometry_payload.h"

#include <gtest/gtest.h>
#include <meshoptimizer.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <functional>
#include <set>
#include <tuple>

#include "allocation_probe.h"
#include "nalvo/payloads/vertex_buffer_codec.h"
#include "payload_test_support.h"

namespace nalvo {
namespace {

using test::cut;
using test::error_of;
using test::kReadExceeded;
using test::put_u32_at;

constexpr std::uint32_t kMagic = 0x4652474Du;
constexpr std::uint32_t kClip = 0x50494C43u;

// A grid of (n+1) x (n+1) vertices and 2 n^2 triangles over the unit square, with every
// attribute varying so that a swapped or dropped field shows.
MeshGeometry grid_mesh(int n) {
  MeshGeometry g;
  for (int y = 0; y <= n; ++y) {
    for (int x = 0; x <= n; ++x) {
      MeshVertex v;
      const float fx = static_cast<float>(x) / static_cast<float>(n);
      const float fy = static_cast<float>(y) / static_cast<float>(n);
      v.position = {fx * 2.0f - 1.0f, 0.25f * std::sin(fx * 3.0f), fy * 4.0f};
      const float len = std::sqrt(1.0f + fx * fx);
      v.normal = {fx / len, 1.0f / len, 0.0f};
      v.color = {fx, fy, 0.5f, 1.0f};
      v.uv = {fx, 1.0f - fy};
      v.tangent = {1.0f, 0.0f, 0.0f, (x % 2) ? 1.0f : -1.0f};
      g.vertices.push_back(v);
    }
  }
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const auto i = static_cast<std::uint32_t>(y * (n + 1) + x);
      const auto row = static_cast<std::uint32_t>(n + 1);
      g.indices.insert(g.indices.end(), {i, i + 1, i + row, i + 1, i + row + 1, i + row});
    }
  }
  g.bounds_center = {0.0f, 0.0f, 2.0f};
  g.bounds_dimensions = {2.0f, 0.5f, 4.0f};
  return g;
}

MeshGeometry skinned_grid(int n) {
  MeshGeometry g = grid_mesh(n);
  g.skeleton_joints = {{"root", -1}, {"hip", 0}, {"knee", 1}};
  for (std::size_t i = 0; i < g.vertices.size(); ++i) {
    MeshVertex& v = g.vertices[i];
    v.joints = {0, 1, 2, static_cast<std::uint32_t>(i % 3)};
    v.weights = {0.5f, 0.25f, 0.25f, 0.0f};
  }
  g.animation_duration_seconds = 2.0f;
  g.animation_param = 0.5f;
  for (int f = 0; f < 4; ++f) {
    MeshSkinningFrame frame;
    std::array<float, 16> m{};
    for (int k = 0; k < 16; ++k) m[k] = static_cast<float>(f * 16 + k);
    frame.joint_matrices.assign(3, m);
    g.skinning_frames.push_back(frame);
  }
  g.material_slots = {{"Body", 101, "materials/body"}, {"Eyes", 102, ""}};
  const auto half = static_cast<std::uint32_t>(g.indices.size() / 2 / 3 * 3);
  g.submeshes = {{0, half, 0}, {half, static_cast<std::uint32_t>(g.indices.size()) - half, 1}};
  g.animation_clips = {{"walk", 11, 0, 3, 1.5f, 2.0f}, {"idle", 12, 3, 1, 0.0f, 30.0f}};
  return g;
}

void add_topology(MeshGeometry& g) {
  const std::size_t triangles = g.indices.size() / 3;
  g.adjacency.resize(triangles);
  for (std::size_t t = 0; t < triangles; ++t) {
    g.adjacency[t].neighbor_triangles = {static_cast<std::uint32_t>((t + 1) % triangles), kNoNeighborTriangle, 0};
    g.adjacency[t].neighbor_edges = {1, 2, 0};
    g.adjacency[t].edge_flags = {0, 3, 255};
  }
  SurfacePatchNode node;
  node.words[0] = 0xFFFFFFFFu;
  node.words[5] = std::bit_cast<std::uint32_t>(1.5f);
  g.patch_nodes = {node, SurfacePatchNode{}};
  g.patch_triangles = {0, static_cast<std::uint32_t>(triangles - 1)};
  g.triangle_patches.assign(triangles, 1);
  g.triangle_patches[0] = 0;
}

// Attribute tolerances of the packed layout: 16-bit positions over the bounds, 10-bit
// normals and tangents, 8-bit colours and weights, binary16 texture coordinates.
void expect_vertex_near(const MeshVertex& a, const MeshVertex& b, const MeshGeometry& g) {
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(a.position[k], b.position[k], g.bounds_dimensions[k] / 65535.0f + 1e-6f);
    EXPECT_NEAR(a.normal[k], b.normal[k], 1.0f / 511.0f);
    EXPECT_NEAR(a.tangent[k], b.tangent[k], 1.0f / 511.0f);
  }
  EXPECT_EQ(a.tangent[3], b.tangent[3]);
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(a.color[k], b.color[k], 0.5f / 255.0f + 1e-6f);
    EXPECT_NEAR(a.weights[k], b.weights[k], 0.5f / 255.0f + 1e-6f);
    EXPECT_EQ(a.joints[k], b.joints[k]);
  }
  for (int k = 0; k < 2; ++k) EXPECT_NEAR(a.uv[k], b.uv[k], 1.0f / 2048.0f);
}

// Each triangle rotated to start at its smallest index, so rotations compare equal.
std::vector<std::uint32_t> canonical_triangles(std::vector<std::uint32_t> indices) {
  for (std::size_t i = 0; i + 3 <= indices.size(); i += 3) {
    std::rotate(indices.begin() + static_cast<std::ptrdiff_t>(i),
                std::min_element(indices.begin() + static_cast<std::ptrdiff_t>(i), indices.begin() + static_cast<std::ptrdiff_t>(i + 3)),
                indices.begin() + static_cast<std::ptrdiff_t>(i + 3));
  }
  return indices;
}

std::uint32_t payload_flags(const Bytes& payload) {
  BinaryReader r(payload);
  r.read_u32();
  r.read_u32();
  return r.read_u32();
}

// Rebuilds a payload's header words, so tests can set flags the encoder would not.
Bytes with_flags(Bytes payload, std::uint32_t flags) {
  put_u32_at(payload, 8, flags);
  return payload;
}

TEST(MeshGeometryPayload, EmptyGeometry) {
  const Bytes payload = encode_mesh_geometry_payload(MeshGeometry{}, false);
  EXPECT_EQ(payload_flags(payload), 0x119u);
  EXPECT_EQ(payload.size(), 16u + 24u + 4u + 4u + 8u + 4u + 4u + 4u);
  const MeshGeometry decoded = decode_mesh_geometry_payload(payload);
  EXPECT_EQ(decoded, MeshGeometry{});
  EXPECT_TRUE(decoded.material_slots.empty());
}

TEST(MeshGeometryPayload, RoundTripWithTopologyKeepsOrderAndEveryList) {
  MeshGeometry g = skinned_grid(12);
  add_topology(g);
  g.topology_version = 1;
  const Bytes payload = encode_mesh_geometry_payload(g, true);
  EXPECT_EQ(payload_flags(payload), 0x100u | 0x40u | 0x20u | 0x08u | 0x04u | 0x02u | 0x01u);
  const MeshGeometry d = decode_mesh_geometry_payload(payload);
  ASSERT_EQ(d.vertices.size(), g.vertices.size());
  for (std::size_t i = 0; i < g.vertices.size(); ++i) {
    SCOPED_TRACE(i);
    expect_vertex_near(d.vertices[i], g.vertices[i], g);
  }
  // The index codec may rotate a triangle's corners; it keeps triangle order and winding.
  EXPECT_EQ(canonical_triangles(d.indices), canonical_triangles(g.indices));
  EXPECT_EQ(d.bounds_center, g.bounds_center);
  EXPECT_EQ(d.bounds_dimensions, g.bounds_dimensions);
  EXPECT_EQ(d.skeleton_joints, g.skeleton_joints);
  EXPECT_EQ(d.animation_duration_seconds, g.animation_duration_seconds);
  EXPECT_EQ(d.animation_param, g.animation_param);
  EXPECT_EQ(d.skinning_frames, g.skinning_frames);
  EXPECT_EQ(d.animation_clips, g.animation_clips);
  EXPECT_EQ(d.material_slots, g.material_slots);
  EXPECT_EQ(d.submeshes, g.submeshes);
  EXPECT_EQ(d.adjacency, g.adjacency);
  EXPECT_EQ(d.patch_nodes, g.patch_nodes);
  EXPECT_EQ(d.patch_triangles, g.patch_triangles);
  EXPECT_EQ(d.triangle_patches, g.triangle_patches);
}

// Without topology the encoder reorders for rendering: the same triangles, in each
// submesh's own range, over the same vertex values.
TEST(MeshGeometryPayload, ReorderKeepsEveryTriangleInItsSubmesh) {
  const MeshGeometry g = skinned_grid(20);
  const MeshGeometry d = decode_mesh_geometry_payload(encode_mesh_geometry_payload(g, false));
  ASSERT_EQ(d.vertices.size(), g.vertices.size());
  ASSERT_EQ(d.indices.size(), g.indices.size());
  EXPECT_EQ(d.submeshes, g.submeshes);
  EXPECT_EQ(d.animation_clips, g.animation_clips);

  // Identify a vertex by its (exactly representable) uv and position x.
  // A grid vertex is named by its texture coordinates (steps of 0.05, far above binary16 error).
  auto key = [](const MeshVertex& v) { return std::make_tuple(std::lround(v.uv[0] * 100), std::lround(v.uv[1] * 100), 0L); };
  auto triangles_of = [&](const MeshGeometry& m, const MeshSubmesh& s) {
    std::multiset<std::vector<std::tuple<long, long, long>>> set;
    for (std::uint32_t i = s.first_index; i < s.first_index + s.index_count; i += 3) {
      std::vector<std::tuple<long, long, long>> tri = {key(m.vertices[m.indices[i]]), key(m.vertices[m.indices[i + 1]]),
                                                       key(m.vertices[m.indices[i + 2]])};
      std::rotate(tri.begin(), std::min_element(tri.begin(), tri.end()), tri.end());  // keep the winding
      set.insert(tri);
    }
    return set;
  };
  for (const MeshSubmesh& s : g.submeshes) EXPECT_EQ(triangles_of(d, s), triangles_of(g, s));
  EXPECT_NE(d.indices, g.indices) << "the cache optimiser should have reordered a grid";
}

TEST(MeshGeometryPayload, SequentialIndicesAreNotStored) {
  MeshGeometry g = grid_mesh(3);
  g.indices.resize(g.vertices.size());
  for (std::uint32_t i = 0; i < g.indices.size(); ++i) g.indices[i] = i;
  const Bytes payload = encode_mesh_geometry_payload(g, false);
  EXPECT_TRUE(payload_flags(payload) & 0x10u);
  EXPECT_FALSE(payload_flags(payload) & 0x40u);
  EXPECT_EQ(decode_mesh_geometry_payload(payload).indices, g.indices);
}

TEST(MeshGeometryPayload, IndexCountNotMultipleOfThreeUsesTheSequenceCodec) {
  MeshGeometry g = grid_mesh(4);
  g.indices.resize(g.indices.size() - 1);
  g.indices[0] = 3;  // not the plain sequence
  const Bytes payload = encode_mesh_geometry_payload(g, false);
  const std::uint32_t flags = payload_flags(payload);
  EXPECT_TRUE(flags & 0x80u);
  EXPECT_EQ(decode_mesh_geometry_payload(payload).indices, g.indices);
  EXPECT_EQ(error_of([&] { decode_mesh_geometry_payload(with_flags(payload, flags & ~0x80u)); }),
            "mesh geometry index decompression failed");
}

// The system library would write index codec version 0 unless told otherwise.
TEST(MeshGeometryPayload, IndexStreamsUseCodecVersionOne) {
  for (bool whole_triangles : {true, false}) {
    MeshGeometry g = grid_mesh(3);
    if (!whole_triangles) g.indices.pop_back();
    const Bytes payload = encode_mesh_geometry_payload(g, false);
    BinaryReader r(payload);
    for (int i = 0; i < 10; ++i) r.read_u32();
    r.read_u32();
    r.read_bytes_view();
    r.read_u32();
    const ByteSpan stream = r.read_bytes_view();
    ASSERT_FALSE(stream.empty());
    EXPECT_EQ(stream[0], whole_triangles ? 0xE1 : 0xD1);
  }
}

TEST(MeshGeometryPayload, SkinningFlagsFollowTheJointRange) {
  MeshGeometry g = skinned_grid(2);
  EXPECT_EQ(payload_flags(encode_mesh_geometry_payload(g, false)) & 0x06u, 0x06u);
  g.vertices[3].joints[2] = 70000;
  const Bytes wide = encode_mesh_geometry_payload(g, false);
  EXPECT_EQ(payload_flags(wide) & 0x06u, 0x02u);
  const MeshGeometry d = decode_mesh_geometry_payload(encode_mesh_geometry_payload(g, true));
  EXPECT_EQ(d.vertices[3].joints[2], 70000u);
  // Weights alone make a mesh skinned.
  MeshGeometry weights_only = grid_mesh(2);
  weights_only.vertices[0].weights[0] = 0.1f;
  EXPECT_TRUE(payload_flags(encode_mesh_geometry_payload(weights_only, false)) & 0x02u);
  EXPECT_FALSE(payload_flags(encode_mesh_geometry_payload(grid_mesh(2), false)) & 0x02u);
}

// The packed vertices of a payload, decoded straight from its stream.
Bytes packed_vertices(const Bytes& payload, std::uint32_t* stride_out) {
  BinaryReader r(payload);
  for (int i = 0; i < 3; ++i) r.read_u32();
  const std::uint32_t count = r.read_u32();
  for (int i = 0; i < 6; ++i) r.read_u32();
  const std::uint32_t stride = r.read_u32();
  const ByteSpan stream = r.read_bytes_view();
  Bytes out(static_cast<std::size_t>(count) * stride);
  EXPECT_EQ(decode_vertex_buffer(out, count, stride, stream), 0);
  *stride_out = stride;
  return out;
}

TEST(MeshGeometryPayload, PositionQuantizationEnds) {
  MeshGeometry g;
  g.bounds_center = {1.0f, 0.0f, 5.0f};
  g.bounds_dimensions = {2.0f, 0.0f, 3.0f};
  MeshVertex lowest, highest;
  lowest.position = {0.0f, 7.0f, 3.5f};
  highest.position = {2.0f, -7.0f, 6.5f};
  g.vertices = {lowest, highest};
  std::uint32_t stride = 0;
  const Bytes packed = packed_vertices(encode_mesh_geometry_payload(g, true), &stride);
  ASSERT_EQ(stride, 24u);
  auto u16_at = [&](std::size_t at) { return static_cast<std::uint16_t>(packed[at] | packed[at + 1] << 8); };
  EXPECT_EQ(u16_at(0), 0);
  EXPECT_EQ(u16_at(2), 32768);  // a flat axis sits in the middle
  EXPECT_EQ(u16_at(4), 0);
  EXPECT_EQ(u16_at(24), 65535);
  EXPECT_EQ(u16_at(26), 32768);
  EXPECT_EQ(u16_at(28), 65535);
}

TEST(MeshGeometryPayload, TextureCoordinatesUseBinary16Rules) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    float out;
  };
  const Case cases[] = {
      {1.0f, 1.0f},         {-2.5f, -2.5f},       {65504.0f, 65504.0f}, {65520.0f, kInf},  // ties away: overflow
      {-1e9f, -kInf},       {std::ldexp(1.0f, -24), std::ldexp(1.0f, -24)},             // smallest subnormal
      {std::ldexp(1.0f, -26), 0.0f},                                                    // below the subnormals
      {1.0f + std::ldexp(1.0f, -11), 1.0f + std::ldexp(1.0f, -10)},                     // a tie rounds away
      {std::numeric_limits<float>::quiet_NaN(), kInf},
  };
  MeshGeometry g;
  g.bounds_dimensions = {1, 1, 1};
  for (const Case& c : cases) g.vertices.push_back(MeshVertex{.uv = {c.in, -c.in}});
  const MeshGeometry d = decode_mesh_geometry_payload(encode_mesh_geometry_payload(g, true));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].in);
    EXPECT_EQ(d.vertices[i].uv[0], cases[i].out);
    if (!std::isnan(cases[i].in)) {
      EXPECT_EQ(d.vertices[i].uv[1], -cases[i].out);
    }
  }
  EXPECT_TRUE(std::signbit(d.vertices[6].uv[1]));  // signed zero
}

// ---- hand-built payloads of older layouts --------------------------------------------

struct LegacyVertex {
  std::array<float, 3> position;
  std::array<float, 3> normal{0, 1, 0};
};

// Version 0 (headerless) to 7 with plain vertex fields, as the respective writers laid them out.
Bytes legacy_payload(std::uint32_t version, std::uint32_t flags, const std::vector<LegacyVertex>& vertices,
                     const std::vector<std::uint32_t>& indices, const std::function<void(BinaryWriter&)>& tail) {
  BinaryWriter w;
  if (version > 0) {
    w.write_u32(kMagic);
    w.write_u32(version);
  }
  if (version >= 6) w.write_u32(flags);
  w.write_u32(static_cast<std::uint32_t>(vertices.size()));
  auto bounds = [&] {
    for (float v : {0.0f, 0.0f, 0.0f, 2.0f, 2.0f, -1.0f}) write_f32(w, v);
  };
  if (version >= 7) bounds();
  for (const LegacyVertex& v : vertices) {
    for (float p : v.position) write_f32(w, p);
    if (version < 6) {
      for (float n : v.normal) write_f32(w, n);
    } else {
      for (float n : v.normal) w.write_u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(n * 32767)));
      w.write_u16(0);
    }
    if (version >= 2) {
      for (int k = 0; k < 4; ++k) {
        if (version < 6) {
          write_f32(w, 0.5f);
        } else {
          w.write_u8(255);
        }
      }
    }
    if (version >= 3) {
      if (version < 6) {
        for (float t : {0.25f, 0.75f, 0.0f, 1.0f, 0.0f, 1.0f}) write_f32(w, t);
      } else {
        w.write_u16(0x3400);  // 0.25
        w.write_u16(0x3A00);  // 0.75
        for (int k = 0; k < 4; ++k) w.write_u16(k == 3 ? 0x8001 : 0x7FFF);
      }
    }
    // Before flags existed every vertex carried four joints and four weights.
    if (version < 6) {
      for (std::uint32_t j : {1u, 2u, 3u, 4u}) w.write_u32(j);
      for (float wt : {0.25f, 0.25f, 0.25f, 0.25f}) write_f32(w, wt);
    }
  }
  w.write_u32(static_cast<std::uint32_t>(indices.size()));
  for (std::uint32_t i : indices) {
    if (version >= 6 && (flags & 1)) {
      w.write_u16(static_cast<std::uint16_t>(i));
    } else {
      w.write_u32(i);
    }
  }
  if (version <= 6) bounds();
  if (tail) tail(w);
  return std::move(w).bytes();
}

const std::vector<LegacyVertex> kTriangle = {{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}};

TEST(MeshGeometryPayload, ReadsEveryOlderLayout) {
  for (std::uint32_t version : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u}) {
    SCOPED_TRACE(version);
    const std::uint32_t flags = version >= 6 ? 0x01u : 0u;
    const MeshGeometry d = decode_mesh_geometry_payload(legacy_payload(version, flags, kTriangle, {0, 1, 2}, nullptr));
    ASSERT_EQ(d.vertices.size(), 3u);
    EXPECT_EQ(d.vertices[1].position, (std::array<float, 3>{1, 0, 0}));
    EXPECT_NEAR(d.vertices[2].normal[1], 1.0f, 1e-4f);
    EXPECT_EQ(d.indices, (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(d.bounds_dimensions, (std::array<float, 3>{2, 2, 0}));  // negative raised to 0
    EXPECT_EQ(d.vertices[0].color[0], version >= 2 ? (version < 6 ? 0.5f : 1.0f) : 1.0f);
    EXPECT_EQ(d.vertices[0].uv[1], version >= 3 ? 0.75f : 0.0f);
    if (version >= 6) {
      EXPECT_EQ(d.vertices[0].tangent[3], -1.0f);
    } else {
      EXPECT_EQ(d.vertices[2].joints, (std::array<std::uint32_t, 4>{1, 2, 3, 4}));
    }
    // Defaults: a slot for the vertices and a submesh over all indices.
    ASSERT_EQ(d.material_slots.size(), 1u);
    EXPECT_EQ(d.material_slots[0].name, "Default Material");
    EXPECT_EQ(d.submeshes, (std::vector<MeshSubmesh>{{0, 3, 0}}));
  }
}

// Version 8: compressed streams but 16-bit normals and tangents (a 32-byte packed vertex,
// here with 16-bit skinning data).
TEST(MeshGeometryPayload, ReadsVersionEightCompressedLayout) {
  const std::uint32_t flags = 0x01 | 0x02 | 0x04 | 0x08 | 0x20 | 0x40;
  const std::size_t stride = 32 + 12;
  Bytes packed;
  auto u16 = [&](std::uint16_t v) {
    packed.push_back(static_cast<std::uint8_t>(v));
    packed.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  for (std::uint16_t i = 0; i < 6; ++i) {
    for (std::uint16_t q : {static_cast<std::uint16_t>(i * 10000), std::uint16_t{0}, std::uint16_t{65535}}) u16(q);
    for (std::uint16_t n : {std::uint16_t{0}, std::uint16_t{32767}, std::uint16_t{0x8000}, std::uint16_t{0}}) u16(n);
    for (std::uint8_t c : {std::uint8_t{255}, std::uint8_t{0}, std::uint8_t{51}, std::uint8_t{255}}) packed.push_back(c);
    u16(0x3800);  // 0.5
    u16(0xBC00);  // -1
    for (std::uint16_t t : {std::uint16_t{32767}, std::uint16_t{0}, std::uint16_t{0}, std::uint16_t{0x8001}}) u16(t);
    u16(0);
    for (std::uint16_t j : {i, std::uint16_t{1}, std::uint16_t{2}, std::uint16_t{3}}) u16(j);
    for (std::uint8_t w : {std::uint8_t{255}, std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{0}}) packed.push_back(w);
  }
  ASSERT_EQ(packed.size(), 6 * stride);
  Bytes vertex_stream(vertex_buffer_v1_bound(6, stride));
  vertex_stream.resize(encode_vertex_buffer_v1(vertex_stream, packed, 6, stride));
  const std::vector<std::uint32_t> indices = {0, 1, 2, 3, 4, 5, 5, 4, 0};
  Bytes index_stream(meshopt_encodeIndexBufferBound(indices.size(), 6));
  index_stream.resize(meshopt_encodeIndexBuffer(index_stream.data(), index_stream.size(), indices.data(), indices.size()));

  BinaryWriter w;
  w.write_u32(kMagic);
  w.write_u32(8);
  w.write_u32(flags | 0x100);  // 0x100 means nothing before version 9
  w.write_u32(6);
  for (float v : {0.0f, 0.0f, 0.0f, 65535.0f, 2.0f, 4.0f}) write_f32(w, v);
  w.write_u32(static_cast<std::uint32_t>(stride));
  w.write_bytes(vertex_stream);
  w.write_u32(static_cast<std::uint32_t>(indices.size()));
  w.write_bytes(index_stream);
  const MeshGeometry d = decode_mesh_geometry_payload(w.bytes());

  ASSERT_EQ(d.vertices.size(), 6u);
  EXPECT_EQ(canonical_triangles(d.indices), canonical_triangles(indices));
  const MeshVertex& v = d.vertices[3];
  EXPECT_NEAR(v.position[0], -65535.0f / 2 + 30000.0f, 1e-2f);
  EXPECT_NEAR(v.position[1], -1.0f, 1e-6f);
  EXPECT_NEAR(v.position[2], 2.0f, 1e-6f);
  EXPECT_EQ(v.normal, (std::array<float, 3>{0.0f, 1.0f, -1.0f}));
  EXPECT_NEAR(v.color[2], 0.2f, 1e-6f);
  EXPECT_EQ(v.uv, (std::array<float, 2>{0.5f, -1.0f}));
  EXPECT_EQ(v.tangent, (std::array<float, 4>{1.0f, 0.0f, 0.0f, -1.0f}));
  EXPECT_EQ(v.joints, (std::array<std::uint32_t, 4>{3, 1, 2, 3}));
  EXPECT_EQ(v.weights, (std::array<float, 4>{1.0f, 0.0f, 0.0f, 0.0f}));

  // The same payload claiming version 9 must carry 10:10:10 normals and a 36-byte stride.
  Bytes as_nine = w.bytes();
  put_u32_at(as_nine, 4, 9);
  EXPECT_EQ(error_of([&] { decode_mesh_geometry_payload(as_nine); }), "mesh geometry packed vertex stride is invalid");
}

TEST(MeshGeometryPayload, LegacySkinningIsReadOnlyWhileBytesRemain) {
  // Version 1: position and normal only; the per-vertex skinning is present.
  BinaryWriter w;
  w.write_u32(kMagic);
  w.write_u32(1);
  w.write_u32(1);
  for (float v : {1.0f, 2.0f, 3.0f, 0.0f, 1.0f, 0.0f}) write_f32(w, v);
  for (std::uint32_t j : {4u, 5u, 6u, 7u}) w.write_u32(j);
  for (float v : {0.5f, 0.5f, 0.0f, 0.0f}) write_f32(w, v);
  w.write_u32(0);
  for (int i = 0; i < 6; ++i) write_f32(w, 1.0f);
  const MeshGeometry d = decode_mesh_geometry_payload(w.bytes());
  EXPECT_EQ(d.vertices[0].joints, (std::array<std::uint32_t, 4>{4, 5, 6, 7}));
  EXPECT_EQ(d.vertices[0].weights[1], 0.5f);
}

TEST(MeshGeometryPayload, HeaderlessLayoutStartsWithTheVertexCount) {
  const Bytes payload = legacy_payload(0, 0, kTriangle, {2, 1, 0}, nullptr);
  EXPECT_EQ(payload[0], 3);
  EXPECT_EQ(decode_mesh_geometry_payload(payload).indices, (std::vector<std::uint32_t>{2, 1, 0}));
}

TEST(MeshGeometryPayload, VersionTenClipsAreUnchecked) {
  // A version-10 payload is the version-9 layout with clips right after the skinning frames.
  auto clips_after_frames = [](BinaryWriter& w) {
    w.write_u32(0);  // joints
    write_f32(w, 0);
    write_f32(w, 0);
    w.write_u32(0);  // frames
    w.write_u32(1);
    w.write_string("bad");
    w.write_u64(0);
    w.write_u32(5);
    w.write_u32(0);
    write_f32(w, -1.0f);
    write_f32(w, 0.0f);
  };
  Bytes payload = legacy_payload(7, 0x09u, {}, {}, clips_after_frames);
  put_u32_at(payload, 4, 10);
  const MeshGeometry d = decode_mesh_geometry_payload(payload);
  ASSERT_EQ(d.animation_clips.size(), 1u);
  EXPECT_EQ(d.animation_clips[0].frames_per_second, 0.0f);
  EXPECT_EQ(d.animation_clips[0].name, "bad");
}

TEST(MeshGeometryPayload, VersionFiveTopologyChecksItsWideEdgeFields) {
  auto topology = [](std::uint32_t edge, std::uint32_t flag) {
    return [edge, flag](BinaryWriter& w) {
      w.write_u32(0);  // joints
      write_f32(w, 0);
      write_f32(w, 0);
      w.write_u32(0);  // frames
      w.write_u32(0);  // slots
      w.write_u32(0);  // submeshes
      w.write_u32(1);  // topology version
      w.write_u32(1);  // one adjacency record for the one triangle
      for (std::uint32_t v : {kNoNeighborTriangle, kNoNeighborTriangle, kNoNeighborTriangle, edge, 0u, 0u, flag, 0u, 0u}) {
        w.write_u32(v);
      }
      w.write_u32(0);  // nodes
      w.write_u32(0);  // patch triangles
      w.write_u32(1);  // triangle patches: one, but there is no node
      w.write_u32(0);
    };
  };
  EXPECT_EQ(error_of([&] { decode_mesh_geometry_payload(legacy_payload(5, 0, kTriangle, {0, 1, 2}, topology(256, 0))); }),
            "mesh surface topology neighbor edge is invalid");
  EXPECT_EQ(error_of([&] { decode_mesh_geometry_payload(legacy_payload(5, 0, kTriangle, {0, 1, 2}, topology(2, 256))); }),
            "mesh surface topology edge flags are invalid");
  EXPECT_EQ(error_of([&] { decode_mesh_geometry_payload(legacy_payload(5, 0, kTriangle, {0, 1, 2}, topology(2, 255))); }),
            "mesh surface topology patch mapping is invalid");
}

// ---- rejections -----------------------------------------------------------------------

TEST(MeshGeometryPayload, HeaderAndStreamRejections) {
  const Bytes good = encode_mesh_geometry_payload(skinned_grid(3), false);
  Bytes v11 = good;
  put_u32_at(v11, 4, 11);
  EXPECT_EQ(error_of([&] { decode_mesh_geometry_payload(v11); }), "mesh geometry has unsupported payload version");

  // The stride follows the bounds: magic, version, flags, count, six floats.
  Bytes stride28 = good;
  put_u32_at(stride28, 40, 28);
  EXPECT_EQ(error_of([&] { decode_mesh_geometry_payload(stride28); }), "mesh geometry packed vertex stride is invalid");

  Bytes bad_stream = good;
  bad_stream[48] ^= 0x5A;  // the stream's first bytes: header and control
  bad_stream[49] ^= 0xFF;
  const std::string error = error_of([&] { decode_mesh_geometry_payload(bad_stream); });
  EXPECT_TRUE(error == "mesh geometry vertex decompression failed" || error == "mesh geometry index is out of range")
      << error;
  Bytes bad_header = good;
  bad_header[48] = 0xa7;
  EXPECT_EQ(error_of([&] { decode_mesh_geometry_payload(bad_header); }), "mesh geometry vertex decompression failed");

  // Without quantized positions the packed stride cannot be read consistently.
  EXPECT_EQ(error_of([&] { decode_mesh_geometry_payload(with_flags(good, payload_flags(good) & ~0x08u)); }),
            kReadExceeded);
}

// The codecs shrink uniform data to almost nothing: a stream of a few hundred kilobytes can
// describe millions of vertices or indices. Such counts are refused before anything is
// allocated for them, however well-formed their streams are.
TEST(MeshGeometryPayload, CountsAboveTheLimitAreRefusedBeforeAllocating) {
  constexpr std::size_t kStride = 24;
  const std::size_t too_many_vertices = kMeshMaxVertices + 1;
  Bytes zeros(too_many_vertices * kStride);
  Bytes vertex_stream(meshopt_encodeVertexBufferBound(too_many_vertices, kStride));
  vertex_stream.resize(meshopt_encodeVertexBuffer(vertex_stream.data(), vertex_stream.size(), zeros.data(),
                                                  too_many_vertices, kStride));
  ASSERT_GT(vertex_stream.size(), 0u);
  zeros = Bytes();

  auto header = [](BinaryWriter& w, std::uint32_t flags, std::size_t vertex_count) {
    w.write_u32(kMagic);
    w.write_u32(9);
    w.write_u32(flags);
    w.write_u32(static_cast<std::uint32_t>(vertex_count));
    for (float v : {0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f}) write_f32(w, v);
  };
  BinaryWriter many_vertices;
  header(many_vertices, 0x100 | 0x20 | 0x10 | 0x08, too_many_vertices);
  many_vertices.write_u32(kStride);
  many_vertices.write_bytes(vertex_stream);
  many_vertices.write_u32(0);
  const Bytes vertices_payload = std::move(many_vertices).bytes();

  // One vertex and a stream of degenerate triangles that all name it: every index is valid.
  const std::size_t too_many_indices = kMeshMaxIndices + 3;
  std::vector<std::uint32_t> indices(too_many_indices, 0);
  Bytes index_stream(meshopt_encodeIndexBufferBound(too_many_indices, 1));
  index_stream.resize(meshopt_encodeIndexBuffer(index_stream.data(), index_stream.size(), indices.data(), indices.size()));
  ASSERT_GT(index_stream.size(), 0u);
  indices = {};
  Bytes one_vertex(vertex_buffer_v1_bound(1, kStride));
  one_vertex.resize(encode_vertex_buffer_v1(one_vertex, Bytes(kStride, 0), 1, kStride));
  BinaryWriter many_indices;
  header(many_indices, 0x100 | 0x40 | 0x20 | 0x08, 1);
  many_indices.write_u32(kStride);
  many_indices.write_bytes(one_vertex);
  many_indices.write_u32(static_cast<std::uint32_t>(too_many_indices));
  many_indices.write_bytes(index_stream);
  const Bytes indices_payload = std::move(many_indices).bytes();

  for (const Bytes* payload : {&vertices_payload, &indices_payload}) {
    test::AllocationProbe probe;
    EXPECT_EQ(error_of([&] { decode_mesh_geometry_payload(*payload); }), "mesh geometry is too large to decode");
    probe.stop();
    EXPECT_LT(probe.largest(), std::size_t{1} << 20) << "payload of " << payload->size() << " bytes";
  }

  // The encoder never writes what the decoder refuses.
  MeshGeometry long_strip;
  long_strip.vertices.resize(1);
  long_strip.indices.assign(kMeshMaxIndices + 3, 0);
  EXPECT_EQ(error_of([&] { encode_mesh_geometry_payload(long_strip, false); }), "mesh geometry is too large to encode");
}

// A mesh is bounded by what it takes once decoded: the most vertices the counts allow, all
// identical (a blob of some 100 KB), are refused before anything is allocated for them; a
// million vertices with the most indices once the index count is read, having taken no more
// than the bound. The header alone tells the vertex count.
TEST(MeshGeometryPayload, WhatAMeshTakesDecodedIsBounded) {
  constexpr std::size_t kStride = 24;
  const auto identical_vertices = [](std::size_t count) {
    Bytes zeros(count * kStride);
    Bytes stream(meshopt_encodeVertexBufferBound(count, kStride));
    stream.resize(meshopt_encodeVertexBuffer(stream.data(), stream.size(), zeros.data(), count, kStride));
    return stream;
  };
  const auto payload = [](std::size_t vertex_count, const Bytes& vertex_stream, std::size_t index_count) {
    BinaryWriter w;
    w.write_u32(kMagic);
    w.write_u32(9);
    w.write_u32(0x100 | 0x40 | 0x20 | 0x10 | 0x08);
    w.write_u32(static_cast<std::uint32_t>(vertex_count));
    for (float v : {0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f}) write_f32(w, v);
    w.write_u32(kStride);
    w.write_bytes(vertex_stream);
    std::vector<std::uint32_t> indices(index_count, 0);
    Bytes index_stream(meshopt_encodeIndexBufferBound(index_count, vertex_count));
    index_stream.resize(meshopt_encodeIndexBuffer(index_stream.data(), index_stream.size(), indices.data(), indices.size()));
    w.write_u32(static_cast<std::uint32_t>(index_count));
    w.write_bytes(index_stream);
    return std::move(w).bytes();
  };
  const struct {
    const char* label;
    std::size_t vertices;
    std::size_t indices;
    const char* refusal;
    std::size_t largest_allocation;
  } cases[] = {
      {"the most vertices, identical", kMeshMaxVertices, 0,
       "mesh geometry would take 384 MiB decoded, more than the 128 MiB one mesh may", std::size_t{1} << 20},
      {"a million vertices and the most indices", std::size_t{1} << 20, kMeshMaxIndices,
       "mesh geometry would take 144 MiB decoded, more than the 128 MiB one mesh may", kMeshMaxDecodedBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Bytes bytes = payload(c.vertices, identical_vertices(c.vertices), c.indices);
    EXPECT_EQ(mesh_geometry_payload_vertex_count(ByteSpan(bytes.data(), 16)), c.vertices);
    test::AllocationProbe probe;
    EXPECT_EQ(error_of([&] { decode_mesh_geometry_payload(bytes); }), c.refusal);
    probe.stop();
    EXPECT_LT(probe.largest(), c.largest_allocation) << "payload of " << bytes.size() << " bytes";
  }
  EXPECT_EQ(mesh_geometry_payload_vertex_count(ByteSpan()), std::nullopt);
}

TEST(MeshGeometryPayload, IndexOutOfRange) {
  EXPECT_EQ(error_of([&] { decode_mesh_geometry_payload(legacy_payload(6, 1, kTriangle, {0, 1, 3}, nullptr)); }),
            "mesh geometry index is out of range");
  MeshGeometry g = grid_mesh(2);
  g.indices[4] = static_cast<std::uint32_t>(g.vertices.size());
  EXPECT_EQ(error_of([&] { encode_mesh_geometry_payload(g, false); }), "mesh geometry index is out of range");
  // A sequential index count beyond the vertices.
  Bytes sequential = legacy_payload(7, 0x10, kTriangle, {}, nullptr);
  put_u32_at(sequential, 16 + 24 + 3 * 36, 4);
  EXPECT_EQ(error_of([&] { decode_mesh_geometry_payload(sequential); }), "mesh geometry index is out of range");
}

TEST(MeshGeometryPayload, SubmeshAndTopologyRejections) {
  struct Case {
    const char* name;
    std::function<void(MeshGeometry&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"submesh past the indices", [](MeshGeometry& g) { g.submeshes[1].index_count += 3; },
       "mesh geometry submesh is out of range"},
      {"submesh slot", [](MeshGeometry& g) { g.submeshes[0].material_slot = 2; }, "mesh geometry submesh is out of range"},
      {"topology version", [](MeshGeometry& g) { g.topology_version = 2; },
       "mesh surface topology has unsupported version"},
      {"adjacency count", [](MeshGeometry& g) { g.adjacency.pop_back(); },
       "mesh surface topology adjacency count does not match geometry"},
      {"partial data", [](MeshGeometry& g) { g.adjacency.clear(); g.patch_triangles.clear(); g.triangle_patches.clear(); },
       "mesh surface topology contains partial unavailable data"},
      {"triangle reference", [](MeshGeometry& g) { g.patch_triangles[1] = static_cast<std::uint32_t>(g.indices.size() / 3); },
       "mesh surface topology triangle reference is invalid"},
      {"mapping count", [](MeshGeometry& g) { g.triangle_patches.pop_back(); },
       "mesh surface topology patch mapping does not match geometry"},
      {"mapping value", [](MeshGeometry& g) { g.triangle_patches[2] = 2; }, "mesh surface topology patch mapping is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeshGeometry g = skinned_grid(2);
    add_topology(g);
    c.change(g);
    EXPECT_EQ(error_of([&] { decode_mesh_geometry_payload(encode_mesh_geometry_payload(g, true)); }), c.message);
  }
  // Two triangles with one adjacency record.
  MeshGeometry two = grid_mesh(1);
  add_topology(two);
  two.adjacency.resize(1);
  EXPECT_EQ(error_of([&] { decode_mesh_geometry_payload(encode_mesh_geometry_payload(two, true)); }),
            "mesh surface topology adjacency count does not match geometry");
  // No adjacency but a patch node.
  MeshGeometry one_node = grid_mesh(1);
  one_node.patch_nodes.resize(1);
  EXPECT_EQ(error_of([&] { decode_mesh_geometry_payload(encode_mesh_geometry_payload(one_node, true)); }),
            "mesh surface topology contains partial unavailable data");
}

TEST(MeshGeometryPayload, ClipChecks) {
  const MeshGeometry base = skinned_grid(2);
  struct Case {
    const char* name;
    std::function<void(MeshAnimationClip&)> change;
  };
  const Case invalid[] = {
      {"empty name", [](MeshAnimationClip& c) { c.name.clear(); }},
      {"zero id", [](MeshAnimationClip& c) { c.clip_id = 0; }},
      {"zero frames", [](MeshAnimationClip& c) { c.frame_count = 0; }},
      {"past the frames", [](MeshAnimationClip& c) { c.first_frame = 2; c.frame_count = 3; }},
      {"negative duration", [](MeshAnimationClip& c) { c.duration_seconds = -1; }},
      {"nan duration", [](MeshAnimationClip& c) { c.duration_seconds = std::numeric_limits<float>::quiet_NaN(); }},
      {"zero fps", [](MeshAnimationClip& c) { c.frames_per_second = 0; }},
      {"infinite fps", [](MeshAnimationClip& c) { c.frames_per_second = std::numeric_limits<float>::infinity(); }},
  };
  const Bytes good = encode_mesh_geometry_payload(base, false);
  const std::size_t last_fps_at = good.size() - 4;
  for (const Case& c : invalid) {
    SCOPED_TRACE(c.name);
    MeshGeometry g = base;
    c.change(g.animation_clips.back());
    EXPECT_EQ(error_of([&] { encode_mesh_geometry_payload(g, false); }), "mesh geometry animation clip is invalid");
  }
  Bytes zero_fps = good;
  put_u32_at(zero_fps, last_fps_at, 0);
  EXPECT_EQ(error_of([&] { decode_mesh_geometry_payload(zero_fps); }), "mesh geometry animation clip is invalid");

  MeshGeometry many = base;
  many.animation_clips.assign(kMeshMaxAnimationClips + 1, base.animation_clips[0]);
  EXPECT_EQ(error_of([&] { encode_mesh_geometry_payload(many, false); }), "mesh geometry has too many animation clips");

  // The clip section header: "CLIP", version, count.
  const std::size_t clip_section_at = good.size() - (12 + 2 * 28 + 4 + 4);
  ASSERT_EQ(good[clip_section_at], 'C');
  Bytes version_two = good;
  put_u32_at(version_two, clip_section_at + 4, 2);
  EXPECT_EQ(error_of([&] { decode_mesh_geometry_payload(version_two); }),
            "mesh animation clip metadata has unsupported version");
  Bytes too_many = good;
  put_u32_at(too_many, clip_section_at + 8, kMeshMaxAnimationClips + 1);
  EXPECT_EQ(error_of([&] { decode_mesh_geometry_payload(too_many); }), "mesh geometry has too many animation clips");
  // Any other word where the section would start is ignored.
  Bytes other = good;
  put_u32_at(other, clip_section_at, 0x12345678u);
  EXPECT_TRUE(decode_mesh_geometry_payload(other).animation_clips.empty());
}

TEST(MeshGeometryPayload, PayloadEndsAfterSubmeshesWithoutTopologyOrClips) {
  MeshGeometry g = grid_mesh(3);
  g.material_slots = {{"Only", 1, ""}};
  g.submeshes = {{0, static_cast<std::uint32_t>(g.indices.size()), 0}};
  const Bytes payload = encode_mesh_geometry_payload(g, false);
  BinaryReader tail(ByteSpan(payload).last(12));
  EXPECT_EQ(tail.read_u32(), 0u);
  EXPECT_EQ(tail.read_u32(), static_cast<std::uint32_t>(g.indices.size()));
  EXPECT_EQ(tail.read_u32(), 0u);
  const MeshGeometry d = decode_mesh_geometry_payload(payload);
  EXPECT_EQ(d.submeshes, g.submeshes);
  EXPECT_TRUE(d.adjacency.empty());
  // Any further byte announces a topology section, which must then be whole.
  EXPECT_EQ(error_of([&] { decode_mesh_geometry_payload(test::with_extra_byte(payload, 7)); }), kReadExceeded);
}

TEST(MeshGeometryPayload, EveryTruncationFailsCleanly) {
  MeshGeometry g = skinned_grid(3);
  add_topology(g);
  const Bytes payload = encode_mesh_geometry_payload(g, true);
  for (std::size_t size = 0; size < payload.size(); ++size) {
    try {
      decode_mesh_geometry_payload(cut(payload, size));
    } catch (const std::runtime_error&) {
    }
  }
  // Cut inside the always-present part: the reader's message or the stream's.
  for (std::size_t size : {std::size_t{3}, std::size_t{30}, std::size_t{60}}) {
    const std::string error = error_of([&] { decode_mesh_geometry_payload(cut(payload, size)); });
    EXPECT_TRUE(error == kReadExceeded || error == "mesh geometry vertex decompression failed") << error;
  }
}

}  // namespace
}  // namespace nalvo
