/*
 * Encodes generated grids as mesh artifacts, decodes them and compares the streams, then damages
 * single fields to see which message refuses them. An artifact is a header, ending in a table of
 * 40-byte chunk entries, followed by chunks aligned to 256 bytes: vertices, indices and, for
 * skinned meshes, skin, frames and clips. The offsets to damage are read from the intact artifact
 * first. The same data can also travel as a fragment, the header plus separate chunk ranges, and
 * must decode to the same streams.
 */
#include "nalvo/cooked/gpu_mesh_artifact.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>

namespace nalvo {
namespace {

// The hash and the asset id below must be nonzero, because the encoder refuses a source that lacks
// either.
constexpr std::uint64_t kHash = 0xC0FFEE;
const StableAssetId kAsset{42};

// A grid of (n + 1)^2 vertices with two triangles per cell, two material slots and two
// submeshes, the shape a cooked static mesh has.
MeshGeometry grid(int n) {
  MeshGeometry g;
  for (int y = 0; y <= n; ++y) {
    for (int x = 0; x <= n; ++x) {
      MeshVertex v;
      v.position = {static_cast<float>(x) * 0.5f, std::sin(static_cast<float>(x + y)) * 0.1f, static_cast<float>(y) * 0.5f};
      v.normal = {0.0f, 1.0f, 0.0f};
      v.color = {static_cast<float>(x) / static_cast<float>(n), 0.5f, 1.0f, 1.0f};
      v.uv = {static_cast<float>(x) / static_cast<float>(n), static_cast<float>(y) / static_cast<float>(n)};
      v.tangent = {1.0f, 0.0f, 0.0f, -1.0f};
      g.vertices.push_back(v);
    }
  }
  const auto at = [n](int x, int y) { return static_cast<std::uint32_t>(y * (n + 1) + x); };
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      for (std::uint32_t i : {at(x, y), at(x, y + 1), at(x + 1, y), at(x + 1, y), at(x, y + 1), at(x + 1, y + 1)}) {
        g.indices.push_back(i);
      }
    }
  }
  g.bounds_center = {1, 0, 1};
  g.bounds_dimensions = {2, 0.2f, 2};
  g.material_slots = {{"stone", 7, "Materials/Stone.mat"}, {"moss", 8, "Materials/Moss.mat"}};
  // The split falls on a whole triangle and the second submesh takes the remainder, so the two
  // cover the index list without gap or overlap: 27 and 27 for 54 indices.
  const auto half = static_cast<std::uint32_t>(g.indices.size() / 2 / 3 * 3);
  g.submeshes = {{0, half, 0}, {half, static_cast<std::uint32_t>(g.indices.size()) - half, 1}};
  return g;
}

// The grid with a two-joint skeleton, three frames and one clip over them.
MeshGeometry skinned_grid(int n) {
  MeshGeometry g = grid(n);
  g.skeleton_joints = {{"root", -1}, {"tip", 0}};
  for (std::size_t i = 0; i < g.vertices.size(); ++i) {
    g.vertices[i].joints = {0, 1, 0, 0};
    // t climbs from 0 to 1 in sixths and repeats after seven vertices. Vertex 3 gets exactly one
    // half, the value the skin test uses to check rounding.
    const float t = static_cast<float>(i % 7) / 6.0f;
    g.vertices[i].weights = {1.0f - t, t, 0.0f, 0.0f};
  }
  for (int f = 0; f < 3; ++f) {
    MeshSkinningFrame frame;
    for (int j = 0; j < 2; ++j) {
      std::array<float, 16> m{};
      // Every element gets a different value, so a swapped frame, joint or element is visible. The
      // last one is 2 * 100 + 16 + 15 = 231.
      for (int k = 0; k < 16; ++k) m[k] = static_cast<float>(f * 100 + j * 16 + k);
      frame.joint_matrices.push_back(m);
    }
    g.skinning_frames.push_back(frame);
  }
  g.animation_duration_seconds = 0.1f;
  g.animation_clips = {{"wave", 3, 0, 3, 0.1f, 30.0f}};
  return g;
}

template <typename T>
Bytes raw_bytes(const std::vector<T>& values) {
  Bytes out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Decoded vertices are compared with the packer's own output, so a round trip shows that nothing
// is lost after packing; the packed numbers themselves are checked in PacksVertexScalars.
Bytes packed_vertices(const MeshGeometry& g) {
  std::vector<PackedGpuMeshVertex> packed;
  for (const MeshVertex& v : g.vertices) packed.push_back(pack_gpu_mesh_vertex(v));
  return raw_bytes(packed);
}

// Cuts out exactly the bytes each chunk entry names, without the padding that follows, because the
// fragment decoder wants ranges of matching size.
std::vector<GpuMeshArtifactRange> chunk_ranges(const Bytes& artifact) {
  const GpuMeshArtifactHeader h = inspect_gpu_mesh_artifact(artifact, true);
  std::vector<GpuMeshArtifactRange> ranges;
  for (const auto& c : h.chunks) {
    ranges.push_back({c.byte_offset, Bytes(artifact.begin() + static_cast<std::ptrdiff_t>(c.byte_offset),
                                           artifact.begin() + static_cast<std::ptrdiff_t>(c.byte_offset + c.byte_size))});
  }
  return ranges;
}

Bytes header_bytes(const Bytes& artifact) {
  const GpuMeshArtifactHeader h = inspect_gpu_mesh_artifact(artifact, true);
  return Bytes(artifact.begin(), artifact.begin() + static_cast<std::ptrdiff_t>(h.header_size));
}

// Overwrites four bytes in place, low byte first on any host, so 65537 becomes 01 00 01 00. The
// vector must already reach at + 4, since operator[] does not check.
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Gives an empty string when nothing is thrown, so a missing error cannot match an expected
// message.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(GpuMeshArtifact, StaticMeshLayoutAndRoundTrip) {
  const MeshGeometry g = grid(12);
  const Bytes artifact = encode_gpu_mesh_artifact(kAsset, kHash, g);
  const GpuMeshArtifactHeader h = inspect_gpu_mesh_artifact(artifact, true);

  std::size_t slot_bytes = 0;
  for (const auto& s : g.material_slots) slot_bytes += 4 + s.name.size() + 8 + 4 + s.material_path.size();
  // A fixed part of 108 bytes is followed by counted lists of slots, submeshes and chunks. The
  // slots take 40 and 38 bytes, so the sum is 108 + 4 + 78 + 4 + 24 + 4 + 80 = 302.
  EXPECT_EQ(h.header_size, 108 + 4 + slot_bytes + 4 + 12 * g.submeshes.size() + 4 + 40 * 2);
  ASSERT_EQ(h.chunks.size(), 2u);
  EXPECT_EQ(h.chunks[0].kind, 0u);
  EXPECT_EQ(h.chunks[1].kind, 1u);
  // The first chunk starts at the next multiple of 256 after the header: (302 + 255) / 256 * 256 =
  // 512.
  EXPECT_EQ(h.chunks[0].byte_offset, (h.header_size + 255) / 256 * 256);
  EXPECT_EQ(h.chunks[1].byte_offset % 256, 0u);
  EXPECT_EQ(h.total_size % 256, 0u);
  EXPECT_EQ(h.total_size, artifact.size());
  EXPECT_EQ(h.skin_stride, 0u);
  // The encoder insists on an asset id but does not record it, so the header reads back as zero.
  EXPECT_EQ(h.logical_asset_id.value, 0u);
  EXPECT_EQ(h.encoding, GpuMeshArtifactEncoding::PackedWorldLitV2);
  EXPECT_EQ(h.vertex_layout_version, 2u);
  // Compressed well below the packed size.
  EXPECT_LT(h.chunks[0].byte_size, h.chunks[0].decoded_size / 2);

  // No asset is named, so any expected asset passes; the content hash must match.
  const DecodedGpuMeshArtifact d = decode_gpu_mesh_artifact(artifact, StableAssetId{999}, kHash);
  EXPECT_EQ(d.vertices, packed_vertices(g));
  EXPECT_EQ(d.indices, raw_bytes(g.indices));
  EXPECT_TRUE(d.skin.empty());
  EXPECT_EQ(d.header.material_slots, g.material_slots);
  ASSERT_EQ(d.header.submeshes.size(), 2u);
  EXPECT_EQ(d.header.submeshes[1].material_slot, 1u);
  EXPECT_EQ(d.upload_bytes, d.vertices.size() + d.indices.size());
  EXPECT_EQ(d.copied_bytes, d.upload_bytes);
  EXPECT_EQ(error_of([&] { decode_gpu_mesh_artifact(artifact, kAsset, kHash + 1); }),
            "GPU mesh artifact source content hash does not match");
  EXPECT_TRUE(is_gpu_mesh_artifact(artifact));
  EXPECT_FALSE(is_gpu_mesh_artifact(Bytes{'V', 'G', 'M'}));
}

TEST(GpuMeshArtifact, SkinnedMeshCarriesSkinFramesAndClips) {
  const MeshGeometry g = skinned_grid(6);
  const Bytes artifact = encode_gpu_mesh_artifact(kAsset, kHash, g);
  const DecodedGpuMeshArtifact d = decode_gpu_mesh_artifact(artifact, kAsset, kHash);
  EXPECT_EQ(d.header.skin_stride, 16u);
  EXPECT_EQ(d.header.joint_count, 2u);
  EXPECT_EQ(d.header.animation_frame_count, 3u);
  ASSERT_EQ(d.skin.size(), g.vertices.size() * 16);
  // Vertex 3: joints 0 and 1, weights 0.5 each -> 128 (ties away from zero).
  const std::uint8_t* s = d.skin.data() + 3 * 16;
  // A skin record is 16 bytes: four 16-bit joint numbers, low byte first, then four 8-bit weights
  // and four zero bytes.
  EXPECT_EQ(s[0] | s[1] << 8, 0);
  EXPECT_EQ(s[2] | s[3] << 8, 1);
  // 0.5 * 255 = 127.5 becomes 128. Weights are rounded one by one and not rebalanced, so this pair
  // adds up to 256, not 255.
  EXPECT_EQ(s[8], 128);
  EXPECT_EQ(s[9], 128);
  EXPECT_EQ(s[12] | s[13] | s[14] | s[15], 0);
  ASSERT_EQ(d.animation_frames.size(), 3u * 2u * 64u);
  float last = 0;
  std::memcpy(&last, d.animation_frames.data() + d.animation_frames.size() - 4, 4);
  EXPECT_EQ(last, 200.0f + 16.0f + 15.0f);
  EXPECT_EQ(d.header.animation_clips, g.animation_clips);
}

TEST(GpuMeshArtifact, EncoderEdgeCases) {
  MeshGeometry unindexed = grid(2);
  unindexed.indices.clear();
  // Submeshes are ranges over the indices, so they have to go too, or they would point past an
  // empty list. Without indices the artifact has no index chunk at all.
  unindexed.submeshes.clear();
  // An expected hash of 0 turns the hash comparison off; later tests rely on that to reach the
  // check they are after.
  const DecodedGpuMeshArtifact d = decode_gpu_mesh_artifact(encode_gpu_mesh_artifact(kAsset, kHash, unindexed), {}, 0);
  EXPECT_EQ(d.header.index_count, 0u);
  EXPECT_EQ(d.header.chunks.size(), 1u);

  MeshGeometry joints = skinned_grid(2);
  // 65535 is the largest number a 16-bit field holds. The encoder tests against that width, not
  // against the two joints of the skeleton, and it does so even for a slot whose weight is 0.
  joints.vertices[0].joints[3] = 65535;
  EXPECT_NO_THROW(encode_gpu_mesh_artifact(kAsset, kHash, joints));
  joints.vertices[0].joints[3] = 65536;
  EXPECT_EQ(error_of([&] { encode_gpu_mesh_artifact(kAsset, kHash, joints); }),
            "GPU mesh skin joint index exceeds portable layout");

  // Clips without frames encode, but no clip then fits the (empty) frame range.
  MeshGeometry clips_only = grid(2);
  clips_only.animation_clips = {{"idle", 1, 0, 1, 1.0f, 30.0f}};
  const Bytes clip_artifact = encode_gpu_mesh_artifact(kAsset, kHash, clips_only);
  EXPECT_EQ(error_of([&] { decode_gpu_mesh_artifact(clip_artifact, {}, 0); }),
            "GPU mesh artifact animation clip metadata is invalid");

  struct Case {
    const char* name;
    std::function<void(MeshGeometry&, StableAssetId&, std::uint64_t&)> change;
    const char* message;
  };
  // skinned_grid(2) has 9 vertices, numbered 0 to 8, so index 9 is the first one out of range. The
  // frame case removes one matrix from the second frame, leaving it one joint short of the
  // skeleton.
  const std::vector<Case> cases{
      {"no asset", [](MeshGeometry&, StableAssetId& a, std::uint64_t&) { a = {}; },
       "GPU mesh artifact source is incomplete or too large"},
      {"no hash", [](MeshGeometry&, StableAssetId&, std::uint64_t& h) { h = 0; },
       "GPU mesh artifact source is incomplete or too large"},
      {"no vertices", [](MeshGeometry& g, StableAssetId&, std::uint64_t&) { g.vertices.clear(); },
       "GPU mesh artifact source is incomplete or too large"},
      {"index out of range", [](MeshGeometry& g, StableAssetId&, std::uint64_t&) { g.indices[4] = 9; },
       "GPU mesh artifact source contains an out-of-range index"},
      {"frame joints", [](MeshGeometry& g, StableAssetId&, std::uint64_t&) { g.skinning_frames[1].joint_matrices.pop_back(); },
       "GPU mesh animation frame joint count is inconsistent"},
      {"too many clips",
       [](MeshGeometry& g, StableAssetId&, std::uint64_t&) { g.animation_clips.assign(4097, g.animation_clips[0]); },
       "GPU mesh artifact has too many animation clips"},
  };
  for (const Case& c : cases) {
    MeshGeometry g = skinned_grid(2);
    StableAssetId asset = kAsset;
    std::uint64_t hash = kHash;
    c.change(g, asset, hash);
    EXPECT_EQ(error_of([&] { encode_gpu_mesh_artifact(asset, hash, g); }), c.message) << c.name;
  }
}

TEST(GpuMeshArtifact, PacksVertexScalars) {
  MeshVertex v;
  // Signed parts are clamped to -1..1 and scaled by 127, so -1 gives -127, and a NaN becomes 0.
  v.normal = {1.5f, -1.0f, std::numeric_limits<float>::quiet_NaN()};
  // Colours are clamped to 0..1 and scaled by 255: 0.5 gives 127.5, which rounds to 128.
  v.color = {0.5f, -3.0f, 2.0f, std::numeric_limits<float>::quiet_NaN()};
  // 70000 is above 65504, the largest finite half float, and becomes infinity. The float just
  // below 2 has too many mantissa bits, so rounding carries into the exponent and gives exactly 2.
  v.uv = {70000.0f, std::nextafter(2.0f, 0.0f)};
  v.tangent = {0.5f, -0.5f, 0.0f, -1.0f};
  const PackedGpuMeshVertex p = pack_gpu_mesh_vertex(v);
  EXPECT_EQ(p.normal, (std::array<std::int8_t, 3>{127, -127, 0}));
  EXPECT_EQ(p.color, (std::array<std::uint8_t, 4>{128, 0, 255, 0}));
  EXPECT_EQ(p.uv[0], 0x7C00);  // half infinity
  EXPECT_EQ(p.uv[1], 0x4000);  // half 2.0
  EXPECT_EQ(p.tangent, (std::array<std::int8_t, 4>{64, -64, 0, -127}));

  MeshVertex tiny;
  // Half floats step by 2^-24 near zero. 2^-26 is less than half a step and rounds to zero but
  // keeps its sign; 2^-20 is sixteen steps.
  tiny.uv = {-std::ldexp(1.0f, -26), std::ldexp(1.0f, -20)};
  const PackedGpuMeshVertex t = pack_gpu_mesh_vertex(tiny);
  EXPECT_EQ(t.uv[0], 0x8000);  // negative zero
  EXPECT_EQ(t.uv[1], 0x0010);  // subnormal 16 * 2^-24
}

TEST(GpuMeshArtifact, FragmentsDecodeLikeTheWholeArtifact) {
  const Bytes artifact = encode_gpu_mesh_artifact(kAsset, kHash, skinned_grid(8));
  const DecodedGpuMeshArtifact whole = decode_gpu_mesh_artifact(artifact, kAsset, kHash);
  const Bytes header = header_bytes(artifact);
  std::vector<GpuMeshArtifactRange> ranges = chunk_ranges(artifact);

  const Bytes fragment = encode_gpu_mesh_artifact_fragment(header, ranges);
  EXPECT_TRUE(is_gpu_mesh_artifact(fragment));
  const DecodedGpuMeshArtifact from_fragment = decode_gpu_mesh_artifact(fragment, kAsset, kHash);
  EXPECT_EQ(from_fragment.header, whole.header);
  EXPECT_EQ(from_fragment.vertices, whole.vertices);
  EXPECT_EQ(from_fragment.indices, whole.indices);
  EXPECT_EQ(from_fragment.skin, whole.skin);
  EXPECT_EQ(from_fragment.animation_frames, whole.animation_frames);

  // One byte appended breaks a whole artifact; its header and chunk ranges still decode.
  Bytes longer = artifact;
  longer.push_back(0);
  EXPECT_EQ(error_of([&] { decode_gpu_mesh_artifact(longer, {}, 0); }),
            "GPU mesh artifact metadata is incompatible or incomplete");
  EXPECT_NO_THROW(decode_gpu_mesh_artifact_ranges(longer, ranges, {}, 0));

  // Extra ranges are ignored; a chunk without its exact range is missing.
  std::vector<GpuMeshArtifactRange> padded = ranges;
  while (padded.size() < 64) padded.push_back({1 << 20, Bytes{1}});
  // The list is filled to exactly 64 ranges, which is still accepted; the 65th, added next, is
  // refused while encoding.
  EXPECT_NO_THROW(decode_gpu_mesh_artifact(encode_gpu_mesh_artifact_fragment(header, padded), {}, 0));
  padded.push_back({1 << 20, Bytes{1}});
  EXPECT_EQ(error_of([&] { encode_gpu_mesh_artifact_fragment(header, padded); }), "GPU mesh artifact fragment is incomplete");

  std::vector<GpuMeshArtifactRange> missing(ranges.begin() + 1, ranges.end());
  EXPECT_EQ(error_of([&] { decode_gpu_mesh_artifact(encode_gpu_mesh_artifact_fragment(header, missing), {}, 0); }),
            "GPU mesh artifact fragment is missing a required chunk");
  std::vector<GpuMeshArtifactRange> overlong = ranges;
  // A range one byte too long does not count for its chunk, although it contains all of the
  // chunk's bytes.
  overlong[1].bytes.push_back(0);
  EXPECT_EQ(error_of([&] { decode_gpu_mesh_artifact(encode_gpu_mesh_artifact_fragment(header, overlong), {}, 0); }),
            "GPU mesh artifact fragment is missing a required chunk");
  std::vector<GpuMeshArtifactRange> empty_range = ranges;
  empty_range[0].bytes.clear();
  EXPECT_EQ(error_of([&] { encode_gpu_mesh_artifact_fragment(header, empty_range); }),
            "GPU mesh artifact fragment contains an empty range");

  // 65 ranges written by hand are refused by the reader too.
  Bytes hand = fragment;
  // A fragment starts with 16 bytes, the version at 4 and the header size at 8; then come 4 bytes,
  // the header itself and the range count. The copy is reset from the good fragment before the
  // next field is changed, so one damage cannot hide another.
  const std::size_t count_at = 16 + 4 + header.size();
  put_u32(hand, count_at, 65);
  EXPECT_EQ(error_of([&] { decode_gpu_mesh_artifact(hand, {}, 0); }), "GPU mesh artifact fragment range count is invalid");
  hand = fragment;
  put_u64(hand, 8, header.size() + 1);
  EXPECT_EQ(error_of([&] { decode_gpu_mesh_artifact(hand, {}, 0); }), "GPU mesh artifact fragment header size is inconsistent");
  hand = fragment;
  put_u32(hand, 4, 2);
  EXPECT_EQ(error_of([&] { decode_gpu_mesh_artifact(hand, {}, 0); }), "unsupported GPU mesh artifact fragment");
}

// Header field offsets.
constexpr std::size_t kEncoding = 40, kVertexStride = 52, kSkinStride = 56, kVertexCount = 60, kIndexCount = 64,
                      kLodCount = 76, kSlotCount = 108;

TEST(GpuMeshArtifact, DamagedArtifactsAreRefused) {
  const MeshGeometry g = skinned_grid(6);
  const Bytes good = encode_gpu_mesh_artifact(kAsset, kHash, g);
  const GpuMeshArtifactHeader h = inspect_gpu_mesh_artifact(good, true);
  // The table is the last part of the header, so its start is found by counting back 40 bytes per
  // chunk. Within an entry the kind is at 0, the codec at 8, the offset at 16, the stored size at
  // 24 and the decoded size at 32.
  const std::size_t chunk_table = h.header_size - 40 * h.chunks.size();
  const auto chunk_field = [&](std::size_t chunk, std::size_t field) { return chunk_table + 40 * chunk + field; };

  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    const char* message;
  };
  // The expected message also records which check fires first. An index count of 0 is caught by
  // the submesh ranges, while three indices too many pass that check and fail in the index chunk.
  // With the unknown kind 9 the frame chunk no longer supplies the frames, so the stream sizes
  // stop matching the header. The clip case raises the stored and the decoded size together, so
  // that they still agree and the extra byte is found as trailing data.
  const std::vector<Case> cases{
      {"magic", [](Bytes& b) { b[0] = 'X'; }, "unsupported GPU mesh artifact header"},
      {"truncated header", [](Bytes& b) { b.resize(60); }, "cooked binary read exceeded buffer"},
      {"truncated", [](Bytes& b) { b.erase(b.end() - 256, b.end()); }, "GPU mesh artifact metadata is incompatible or incomplete"},
      {"encoding", [](Bytes& b) { put_u32(b, kEncoding, 2); }, "GPU mesh artifact metadata is incompatible or incomplete"},
      {"stride", [](Bytes& b) { put_u32(b, kVertexStride, 16); }, "GPU mesh artifact metadata is incompatible or incomplete"},
      {"skin stride", [](Bytes& b) { put_u32(b, kSkinStride, 8); }, "GPU mesh artifact metadata is incompatible or incomplete"},
      {"no lods", [](Bytes& b) { put_u32(b, kLodCount, 0); }, "GPU mesh artifact chunk metadata is invalid"},
      {"slot count", [](Bytes& b) { put_u32(b, kSlotCount, 65537); }, "GPU mesh artifact has too many material slots"},
      {"vertex count up", [](Bytes& b) { put_u32(b, kVertexCount, 300); }, "GPU mesh vertex chunk failed meshopt validation"},
      {"vertex count down", [](Bytes& b) { put_u32(b, kVertexCount, 3); }, "GPU mesh vertex chunk failed meshopt validation"},
      {"index count", [&](Bytes& b) { put_u32(b, kIndexCount, static_cast<std::uint32_t>(g.indices.size() + 3)); }, "GPU mesh index chunk failed meshopt validation"},
      {"index count past submesh", [](Bytes& b) { put_u32(b, kIndexCount, 0); }, "GPU mesh artifact submesh range is invalid"},
      {"chunk codec", [&](Bytes& b) { put_u32(b, chunk_field(0, 8), 7); }, "GPU mesh artifact uses an unsupported chunk codec"},
      {"chunk raw", [&](Bytes& b) { put_u32(b, chunk_field(0, 8), 0); }, "GPU mesh raw chunk size is inconsistent"},
      {"chunk misaligned", [&](Bytes& b) { put_u64(b, chunk_field(0, 16), h.chunks[0].byte_offset + 4); },
       "GPU mesh artifact chunk metadata is invalid"},
      {"chunk past end", [&](Bytes& b) { put_u64(b, chunk_field(1, 24), h.total_size); },
       "GPU mesh artifact chunk metadata is invalid"},
      {"decoded size huge", [&](Bytes& b) { put_u64(b, chunk_field(0, 32), std::uint64_t{1} << 40); },
       "GPU mesh vertex chunk failed meshopt validation"},
      {"vertex stream bytes", [&](Bytes& b) { b[h.chunks[0].byte_offset] ^= 0xFF; },
       "GPU mesh vertex chunk failed meshopt validation"},
      {"index stream bytes", [&](Bytes& b) { b[h.chunks[1].byte_offset] ^= 0xFF; },
       "GPU mesh index chunk failed meshopt validation"},
      {"frames chunk dropped", [&](Bytes& b) { put_u32(b, chunk_field(3, 0), 9); },
       "GPU mesh artifact decoded stream sizes are inconsistent"},
      {"clip trailing", [&](Bytes& b) { put_u64(b, chunk_field(4, 24), h.chunks[4].byte_size + 1); put_u64(b, chunk_field(4, 32), h.chunks[4].byte_size + 1); },
       "GPU mesh artifact animation clip metadata has trailing data"},
  };
  for (const Case& c : cases) {
    // Damage goes into a fresh copy, so the cases do not add up and their order does not matter.
    Bytes b = good;
    c.damage(b);
    EXPECT_EQ(error_of([&] { decode_gpu_mesh_artifact(b, {}, 0); }), c.message) << c.name;
  }

}

TEST(GpuMeshArtifact, IndexPastTheVerticesIsRefused) {
  // The index chunk (the last one of a static mesh) rewritten as raw indices, one of them
  // naming the vertex count itself.
  const MeshGeometry g = grid(3);
  Bytes b = encode_gpu_mesh_artifact(kAsset, kHash, g);
  const GpuMeshArtifactHeader h = inspect_gpu_mesh_artifact(b, true);
  const std::size_t chunk1 = h.header_size - 40;
  std::vector<std::uint32_t> indices = g.indices;
  const Bytes fine_indices = raw_bytes(indices);
  // Replaces the index chunk with raw bytes and updates what that changes: the padding to 256, the
  // total size at byte 16, the codec (0 for raw) and the stored size. The decoded size stays right
  // because the index count does not change: 54 * 4 = 216 bytes.
  const auto rewrite = [&](const Bytes& raw) {
    Bytes out(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(h.chunks[1].byte_offset));
    out.insert(out.end(), raw.begin(), raw.end());
    out.resize((out.size() + 255) / 256 * 256, 0);
    put_u64(out, 16, out.size());
    put_u32(out, chunk1 + 8, 0);
    put_u64(out, chunk1 + 24, raw.size());
    return out;
  };
  // The unchanged list has to decode first. That shows the rewriting is valid, so the failure
  // below comes from the index alone: 16, where 16 vertices allow 0 to 15.
  EXPECT_EQ(decode_gpu_mesh_artifact(rewrite(fine_indices), {}, 0).indices, fine_indices);
  indices[5] = static_cast<std::uint32_t>(g.vertices.size());
  EXPECT_EQ(error_of([&] { decode_gpu_mesh_artifact(rewrite(raw_bytes(indices)), {}, 0); }),
            "GPU mesh artifact contains an out-of-range index");
}

TEST(GpuMeshArtifact, ZeroVertexHeaderDecodesToNothingDrawable) {
  // A header promising no vertices and one empty raw vertex chunk passes the format checks;
  // the mesh decode then refuses it as not ready.
  MeshGeometry g = grid(1);
  g.indices.clear();
  g.submeshes.clear();
  Bytes b = encode_gpu_mesh_artifact(kAsset, kHash, g);
  const GpuMeshArtifactHeader h = inspect_gpu_mesh_artifact(b, true);
  const std::size_t chunk0 = h.header_size - 40;
  // The encoder refuses a mesh without vertices, so the count is patched afterwards. The count,
  // the stored size and the decoded size go to 0 together, since a raw chunk whose sizes disagree
  // is refused. The artifact's length and its recorded total size stay as they were, and the old
  // vertex bytes remain but are no longer referenced.
  put_u32(b, kVertexCount, 0);
  put_u32(b, chunk0 + 8, 0);      // codec raw
  put_u64(b, chunk0 + 24, 0);     // byte size
  put_u64(b, chunk0 + 32, 0);     // decoded size
  const DecodedGpuMeshArtifact d = decode_gpu_mesh_artifact(b, {}, 0);
  EXPECT_EQ(d.header.vertex_count, 0u);
  EXPECT_TRUE(d.vertices.empty());
}

}  // namespace
}  // namespace nalvo
