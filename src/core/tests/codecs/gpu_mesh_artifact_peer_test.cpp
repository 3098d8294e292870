// The compressed chunks of a GPU mesh artifact against the reference codecs (the meshoptimizer
// npm package under Node): the reference decodes our vertex, skin and index chunks to the
// streams our decoder yields.

#include <gtest/gtest.h>

#include <cmath>

#include "codec_peer.h"
#include "nalvo/cooked/gpu_mesh_artifact.h"

namespace nalvo {
namespace {

using test::CodecPeerJob;
using test::run_codec_peer;

// A skinned sphere-like strip: smooth positions and normals, varied colours and weights.
MeshGeometry skinned_strip(int rings, int segments) {
  MeshGeometry g;
  for (int r = 0; r <= rings; ++r) {
    for (int s = 0; s <= segments; ++s) {
      const float theta = 3.14159265f * static_cast<float>(r) / static_cast<float>(rings);
      const float phi = 6.2831853f * static_cast<float>(s) / static_cast<float>(segments);
      MeshVertex v;
      v.normal = {std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi)};
      v.position = {v.normal[0] * 3.0f, v.normal[1] * 3.0f, v.normal[2] * 3.0f};
      v.uv = {static_cast<float>(s) / static_cast<float>(segments), static_cast<float>(r) / static_cast<float>(rings)};
      v.color = {0.2f + 0.6f * v.uv[0], 0.5f, 0.9f - 0.5f * v.uv[1], 1.0f};
      v.tangent = {-std::sin(phi), 0.0f, std::cos(phi), 1.0f};
      v.joints = {static_cast<std::uint32_t>(r * 3 / (rings + 1)), static_cast<std::uint32_t>(r * 3 / (rings + 1) + 1), 0, 0};
      v.weights = {1.0f - v.uv[1], v.uv[1], 0.0f, 0.0f};
      g.vertices.push_back(v);
    }
  }
  const auto at = [segments](int r, int s) { return static_cast<std::uint32_t>(r * (segments + 1) + s); };
  for (int r = 0; r < rings; ++r) {
    for (int s = 0; s < segments; ++s) {
      for (std::uint32_t i : {at(r, s), at(r + 1, s), at(r, s + 1), at(r, s + 1), at(r + 1, s), at(r + 1, s + 1)}) {
        g.indices.push_back(i);
      }
    }
  }
  g.skeleton_joints = {{"a", -1}, {"b", 0}, {"c", 1}, {"d", 2}};
  g.skinning_frames.assign(2, MeshSkinningFrame{std::vector<std::array<float, 16>>(4, std::array<float, 16>{1})});
  return g;
}

TEST(GpuMeshArtifactPeer, ReferenceDecodesEveryCompressedChunk) {
  const MeshGeometry g = skinned_strip(24, 48);
  const Bytes artifact = encode_gpu_mesh_artifact(StableAssetId{5}, 77, g);
  const DecodedGpuMeshArtifact ours = decode_gpu_mesh_artifact(artifact, StableAssetId{5}, 77);
  const GpuMeshArtifactHeader& h = ours.header;

  std::vector<CodecPeerJob> jobs;
  std::vector<const Bytes*> expected;
  for (const GpuMeshArtifactChunkMetadata& c : h.chunks) {
    const auto first = artifact.begin() + static_cast<std::ptrdiff_t>(c.byte_offset);
    Bytes stream(first, first + static_cast<std::ptrdiff_t>(c.byte_size));
    if (c.kind == 0) {
      jobs.push_back({"decode-vertex", h.vertex_count, 32, 2, 1, std::move(stream)});
      expected.push_back(&ours.vertices);
    } else if (c.kind == 2) {
      jobs.push_back({"decode-vertex", h.vertex_count, 16, 2, 1, std::move(stream)});
      expected.push_back(&ours.skin);
    } else if (c.kind == 1) {
      jobs.push_back({"decode-index", h.index_count, 4, 2, 1, std::move(stream)});
      expected.push_back(&ours.indices);
    }
  }
  ASSERT_EQ(jobs.size(), 3u);
  const auto results = run_codec_peer(jobs);
  ASSERT_EQ(results.size(), jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    ASSERT_TRUE(results[i].has_value()) << "the reference rejected chunk " << i;
    EXPECT_EQ(*results[i], *expected[i]) << jobs[i].op << " " << i;
  }
}

}  // namespace
}  // namespace nalvo
