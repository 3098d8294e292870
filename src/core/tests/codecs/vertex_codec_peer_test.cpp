// Our version-1 vertex codec against the reference implementation (the meshoptimizer npm
// package run under Node): each side decodes what the other encodes, on real attribute
// streams, and our level-2 encoder produces the reference's bytes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "codec_peer.h"
#include "nalvo/payloads/mesh_geometry_payload.h"
#include "nalvo/payloads/vertex_buffer_codec.h"

namespace nalvo {
namespace {

using test::CodecPeerJob;
using test::run_codec_peer;

// One vertex buffer under test. The vertices field holds count times size raw bytes with no gaps,
// and both codecs are handed exactly these two numbers.
struct Stream {
  std::string name;
  std::size_t count;
  std::size_t size;
  Bytes vertices;
};

// Copies the value's own bytes in host order, so the order of a caller's appends fixes the vertex
// layout. T has to be a plain number type without padding.
template <typename T>
void append(Bytes& out, T value) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}

// A UV sphere in strip order, the order a cooked mesh's vertices come in.
struct Sphere {
  std::vector<std::array<float, 3>> positions, normals;
  std::vector<std::array<float, 2>> uvs;
};

// Returns (rings + 1) * (segments + 1) vertices, ring by ring from the +y pole: 40 by 64 gives 41
// * 65 = 2665. Each ring's last vertex lies on its first one but has u = 1 instead of 0.
Sphere make_sphere(int rings, int segments) {
  Sphere s;
  for (int r = 0; r <= rings; ++r) {
    const float theta = 3.14159265f * static_cast<float>(r) / static_cast<float>(rings);
    for (int g = 0; g <= segments; ++g) {
      const float phi = 6.2831853f * static_cast<float>(g) / static_cast<float>(segments);
      const std::array<float, 3> n = {std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi)};
      s.normals.push_back(n);
      // Radius 2.5 around (1, 0, -3). The skin stream and the bounds in packed_mesh_vertices
      // repeat these numbers, so they have to change together.
      s.positions.push_back({n[0] * 2.5f + 1.0f, n[1] * 2.5f, n[2] * 2.5f - 3.0f});
      s.uvs.push_back({static_cast<float>(g) / static_cast<float>(segments), static_cast<float>(r) / static_cast<float>(rings)});
    }
  }
  return s;
}

std::vector<Stream> attribute_streams() {
  const Sphere sphere = make_sphere(40, 64);
  const std::size_t n = sphere.positions.size();
  std::vector<Stream> streams;

  Stream positions{"positions f32x3", n, 12, {}};
  for (const auto& p : sphere.positions) for (float v : p) append(positions.vertices, v);
  streams.push_back(positions);

  Stream normals{"normals f32x3", n, 12, {}};
  for (const auto& p : sphere.normals) for (float v : p) append(normals.vertices, v);
  streams.push_back(normals);

  Stream packed_normals{"normals 10:10:10", n, 4, {}};
  for (const auto& p : sphere.normals) {
    std::uint32_t word = 1u << 30;
    // The mask keeps the low ten bits of the two's complement value: 1.0 becomes 511, and -1.0
    // becomes -511, stored as 513. Without it a negative component would overwrite the fields
    // above it.
    for (int k = 0; k < 3; ++k) word |= (static_cast<std::uint32_t>(std::lround(p[k] * 511.0f)) & 0x3FFu) << (10 * k);
    append(packed_normals.vertices, word);
  }
  streams.push_back(packed_normals);

  Stream uvs{"uvs f32x2", n, 8, {}};
  for (const auto& t : sphere.uvs) for (float v : t) append(uvs.vertices, v);
  streams.push_back(uvs);

  // Four joints and four weights, blended along the sphere's height like a limb.
  Stream skin{"skin u16x4 + u8x4", n, 12, {}};
  for (const auto& p : sphere.positions) {
    // Maps y from -2.5..2.5 to 0..1. At t = 0.5, t * 7 is 3.5, so the joints are 3 and 4 and the
    // weights 127 and 128. At the top, t = 1 gives joints 7 and 8 with all weight on 7.
    const float t = (p[1] + 2.5f) / 5.0f;
    const auto bone = static_cast<std::uint16_t>(t * 7.0f);
    for (std::uint16_t j : {bone, static_cast<std::uint16_t>(bone + 1), std::uint16_t{0}, std::uint16_t{0}}) append(skin.vertices, j);
    const float w = t * 7.0f - static_cast<float>(bone);
    const auto w1 = static_cast<std::uint8_t>(std::lround(w * 255.0f));
    // The first weight is the remainder from 255, so rounding cannot make the four bytes add up to
    // anything else.
    for (std::uint8_t b : {static_cast<std::uint8_t>(255 - w1), w1, std::uint8_t{0}, std::uint8_t{0}}) append(skin.vertices, b);
  }
  streams.push_back(skin);
  return streams;
}

// The packed vertices of a mesh geometry payload, as its encoder laid them out.
Stream packed_mesh_vertices(bool skinned) {
  const Sphere sphere = make_sphere(24, 32);
  MeshGeometry g;
  g.bounds_center = {1.0f, 0.0f, -3.0f};
  g.bounds_dimensions = {5.0f, 5.0f, 5.0f};
  for (std::size_t i = 0; i < sphere.positions.size(); ++i) {
    MeshVertex v;
    v.position = sphere.positions[i];
    v.normal = sphere.normals[i];
    v.uv = sphere.uvs[i];
    // Perpendicular to the normal, since -z * x + x * z cancels; its length shrinks to about zero
    // at the poles.
    v.tangent = {-sphere.normals[i][2], 0.0f, sphere.normals[i][0], 1.0f};
    if (skinned) {
      v.joints = {static_cast<std::uint32_t>(i % 5), static_cast<std::uint32_t>(i % 5 + 1), 0, 0};
      v.weights = {0.75f, 0.25f, 0, 0};
    }
    g.vertices.push_back(v);
  }
  const Bytes payload = encode_mesh_geometry_payload(g, true);
  BinaryReader r(payload);
  // The payload is read in order, so ten words must be consumed before the stride and the vertex
  // stream come up.
  for (int i = 0; i < 10; ++i) r.read_u32();
  const std::uint32_t stride = r.read_u32();
  const ByteSpan stream = r.read_bytes_view();
  Stream out{skinned ? "mesh vertices, skinned" : "mesh vertices", g.vertices.size(), stride, {}};
  out.vertices.resize(out.count * stride);
  // The raw bytes are recovered with our own decoder, which returns 0 on success. The output
  // buffer must already have its full count * stride size.
  EXPECT_EQ(decode_vertex_buffer(out.vertices, out.count, stride, stream), 0);
  return out;
}

// Sizes and contents at the codec's limits. One fixed-seed generator feeds the ramps and then the
// noise, so adding or reordering a ramp changes the bytes of the streams drawn after it.
std::vector<Stream> edge_streams() {
  std::mt19937 rng(1234);
  std::vector<Stream> streams;
  // The format codes bytes in groups of 16 and these vertices in blocks of up to 256, so the
  // counts fall on, just below and just above both borders; 257 leaves a second block with one
  // vertex.
  for (std::size_t count : {1u, 15u, 16u, 255u, 256u, 257u, 1000u}) {
    Stream s{"ramp of " + std::to_string(count), count, 16, {}};
    for (std::size_t i = 0; i < count; ++i) {
      // Byte k climbs by k + 1 per vertex plus a jitter of 0 to 3, so the deltas differ in size
      // from byte to byte. The sum wraps: vertex 20 at k = 15 gives 320, stored as 64 before
      // jitter.
      for (std::size_t k = 0; k < 16; ++k) s.vertices.push_back(static_cast<std::uint8_t>(i * (k + 1) + (rng() % 4)));
    }
    streams.push_back(s);
  }
  Stream noise{"noise", 700, 20, {}};
  for (std::size_t i = 0; i < noise.count * noise.size; ++i) noise.vertices.push_back(static_cast<std::uint8_t>(rng()));
  streams.push_back(noise);
  // The 4000 is 500 * 8 and must follow any change to the count or the size.
  streams.push_back(Stream{"zeros", 500, 8, Bytes(4000, 0)});
  Stream wide{"widest vertex", 40, 256, {}};
  // Here i / 256 is the vertex number. The largest value is 39 * 3 + 6 = 123, so nothing wraps.
  for (std::size_t i = 0; i < wide.count * wide.size; ++i) wide.vertices.push_back(static_cast<std::uint8_t>((i / 256) * 3 + i % 7));
  streams.push_back(wide);
  return streams;
}

// Allocates the worst-case bound, encodes into it and trims to the size returned. A size of 0
// means the encoder failed; the check is not fatal, so the caller then gets an empty stream.
Bytes encode_ours(const Stream& s) {
  Bytes out(vertex_buffer_v1_bound(s.count, s.size));
  const std::size_t size = encode_vertex_buffer_v1(out, s.vertices, s.count, s.size);
  EXPECT_NE(size, 0u) << s.name;
  out.resize(size);
  return out;
}

class VertexCodecPeer : public ::testing::Test {
 protected:
  static std::vector<Stream> all_streams() {
    std::vector<Stream> streams = attribute_streams();
    streams.push_back(packed_mesh_vertices(false));
    streams.push_back(packed_mesh_vertices(true));
    for (Stream& s : edge_streams()) streams.push_back(std::move(s));
    return streams;
  }
};

// Queues three jobs per stream and runs them as one batch, so the results of stream i sit at 3i
// (our stream decoded), 3i + 1 (version 1 encoded) and 3i + 2 (version 0 encoded). The second loop
// relies on that order.
TEST_F(VertexCodecPeer, EachSideDecodesTheOthersStreams) {
  const std::vector<Stream> streams = all_streams();
  std::vector<CodecPeerJob> jobs;
  for (const Stream& s : streams) {
    jobs.push_back({"decode-vertex", s.count, s.size, 2, 1, encode_ours(s)});
    jobs.push_back({"encode-vertex", s.count, s.size, 2, 1, s.vertices});
    jobs.push_back({"encode-vertex", s.count, s.size, 2, 0, s.vertices});
  }
  const auto results = run_codec_peer(jobs);
  ASSERT_EQ(results.size(), jobs.size());
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const Stream& s = streams[i];
    SCOPED_TRACE(s.name);
    const auto& theirs_decoded = results[3 * i];
    ASSERT_TRUE(theirs_decoded.has_value()) << "the reference rejected our stream";
    EXPECT_EQ(*theirs_decoded, s.vertices);

    for (std::size_t version : {0u, 1u}) {
      // Version 1 maps to 3i + 1 and version 0 to 3i + 2, matching the order in which the jobs
      // were pushed.
      const auto& their_stream = results[3 * i + 1 + (1 - version)];
      ASSERT_TRUE(their_stream.has_value());
      EXPECT_EQ((*their_stream)[0], 0xA0 | version);
      // The 0xEE fill exposes bytes the decoder leaves untouched; a zeroed buffer would hide them
      // in the zeros stream.
      Bytes decoded(s.count * s.size, 0xEE);
      EXPECT_EQ(decode_vertex_buffer(decoded, s.count, s.size, *their_stream), 0) << "version " << version;
      EXPECT_EQ(decoded, s.vertices) << "version " << version;
    }
    // The dereference relies on the loop above, which ends the test if the version 1 result is
    // absent.
    EXPECT_EQ(encode_ours(s), *results[3 * i + 1]) << "our level-2 stream differs from the reference's";
  }
}

// Damaged streams: we accept exactly what the reference accepts, with the same result.
TEST_F(VertexCodecPeer, DamagedStreamsAreJudgedAlike) {
  const Stream s = attribute_streams()[0];
  const Bytes good = encode_ours(s);
  std::vector<Bytes> variants;
  // The trace number identifies a failing variant: 0 to 3 are the hand-made ones, 4 to 11 the
  // channel bytes and 12 to 35 the bit flips.
  variants.push_back(Bytes(good.begin(), good.end() - 1));
  Bytes longer = good;
  longer.push_back(0);
  variants.push_back(longer);
  Bytes version_two = good;
  version_two[0] = 0xA2;
  variants.push_back(version_two);
  Bytes bad_channel = good;
  bad_channel[bad_channel.size() - 1] = 3;
  variants.push_back(bad_channel);
  // Channel bytes beyond the ones our encoder writes: rotated xor, stray high bits, type 3.
  for (std::uint8_t channel : {0x52, 0x04, 0x06, 0x0E, 0xF1, 0xF2, 0x83, 0x40}) {
    Bytes v = good;
    // A version 1 stream ends with one channel byte per four bytes of vertex, so the last byte
    // governs the last float of each position.
    v[v.size() - 1] = channel;
    variants.push_back(v);
  }
  std::mt19937 rng(99);
  for (int i = 0; i < 24; ++i) {
    Bytes flipped = good;
    // Flips one bit anywhere but in the first byte: the index runs from 1 to size - 1, which
    // leaves the header to the version case above.
    flipped[1 + rng() % (flipped.size() - 1)] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    variants.push_back(flipped);
  }
  std::vector<CodecPeerJob> jobs;
  for (const Bytes& v : variants) jobs.push_back({"decode-vertex", s.count, s.size, 2, 1, v});
  const auto results = run_codec_peer(jobs);
  for (std::size_t i = 0; i < variants.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes ours(s.count * s.size);
    const bool we_accept = decode_vertex_buffer(ours, s.count, s.size, variants[i]) == 0;
    EXPECT_EQ(we_accept, results[i].has_value());
    // A damaged stream may still decode, to other vertices, so the output is compared with the
    // reference's and not with the original.
    if (we_accept && results[i]) {
      EXPECT_EQ(ours, *results[i]);
    }
  }
}

// The index streams of a mesh payload come from the system library; the reference reads them.
TEST_F(VertexCodecPeer, MeshIndexStreamsDecodeWithTheReference) {
  MeshGeometry g;
  const Sphere sphere = make_sphere(10, 12);
  for (const auto& p : sphere.positions) g.vertices.push_back(MeshVertex{.position = p});
  g.bounds_dimensions = {5, 5, 5};
  for (std::uint32_t r = 0; r < 10; ++r) {
    for (std::uint32_t k = 0; k < 12; ++k) {
      // Each ring has 13 vertices, so i + 13 lies one ring further on: the first cell gives (0,
      // 13, 1) and (1, 13, 14). The largest index is 128 + 14 = 142, the last of 143 vertices.
      const std::uint32_t i = r * 13 + k;
      g.indices.insert(g.indices.end(), {i, i + 13, i + 1, i + 1, i + 13, i + 14});
    }
  }
  std::vector<CodecPeerJob> jobs;
  std::vector<std::vector<std::uint32_t>> expected;
  for (bool whole_triangles : {true, false}) {
    MeshGeometry m = g;
    // Leaves 719 of 720 indices, no longer a multiple of three, so the stream has to be read as a
    // plain index sequence instead of triangles.
    if (!whole_triangles) m.indices.pop_back();
    const Bytes payload = encode_mesh_geometry_payload(m, true);
    BinaryReader r(payload);
    for (int i = 0; i < 10; ++i) r.read_u32();
    // The stride and the vertex stream come before the index count and have to be read past.
    r.read_u32();
    r.read_bytes_view();
    const std::uint32_t count = r.read_u32();
    const ByteSpan stream = r.read_bytes_view();
    jobs.push_back({whole_triangles ? "decode-index" : "decode-index-sequence", count, 4, 2, 1, Bytes(stream.begin(), stream.end())});
    // The expected indices come from our payload decoder and not from m.indices, so the test
    // checks that both decoders agree on the same stream.
    expected.push_back(decode_mesh_geometry_payload(payload).indices);
  }
  const auto results = run_codec_peer(jobs);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    ASSERT_TRUE(results[i].has_value());
    std::vector<std::uint32_t> theirs(results[i]->size() / 4);
    // Copies the result bytes into properly aligned 32-bit integers, four bytes per index, in host
    // byte order.
    std::memcpy(theirs.data(), results[i]->data(), results[i]->size());
    EXPECT_EQ(theirs, expected[i]);
  }
}

}  // namespace
}  // namespace nalvo
