#include "nalvo/streaming/mesh_decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "nalvo/cooked/cooked_asset_payload.h"
#include "nalvo/cooked/gpu_mesh_artifact.h"

namespace nalvo::runtime {
namespace {

MeshGeometry quad() {
  MeshGeometry g;
  for (int i = 0; i < 4; ++i) {
    MeshVertex v;
    v.position = {static_cast<float>(i % 2), 0.0f, static_cast<float>(i / 2)};
    v.uv = {static_cast<float>(i % 2), static_cast<float>(i / 2)};
    g.vertices.push_back(v);
  }
  g.indices = {0, 2, 1, 1, 2, 3};
  g.material_slots = {{"m", 3, "M.mat"}};
  g.submeshes = {{0, 6, 0}};
  g.bounds_center = {0.5f, 0, 0.5f};
  g.bounds_dimensions = {1, 0, 1};
  return g;
}

MeshGeometry skinned_quad() {
  MeshGeometry g = quad();
  g.skeleton_joints = {{"root", -1}, {"arm", 0}};
  for (MeshVertex& v : g.vertices) {
    v.joints = {0, 1, 0, 0};
    v.weights = {0.5f, 0.5f, 0.0f, 0.0f};
  }
  g.skinning_frames.assign(2, MeshSkinningFrame{std::vector<std::array<float, 16>>(2, std::array<float, 16>{1})});
  g.animation_clips = {{"wave", 1, 0, 2, 0.1f, 20.0f}};
  return g;
}

CookedAssetBlob geometry_blob(const MeshGeometry& g) {
  CookedAssetBlob blob;
  blob.asset_id = StableAssetId{11};
  blob.kind = AssetKind::Mesh;
  blob.content_hash = 99;
  const Bytes payload = encode_mesh_geometry_payload(g, false);
  blob.uncompressed_size = payload.size();
  blob.compressed_payload = compress_cooked_asset_payload(payload);
  blob.compressed_size = blob.compressed_payload.size();
  return blob;
}

CookedAssetBlob artifact_blob(const MeshGeometry& g) {
  CookedAssetBlob blob;
  blob.asset_id = StableAssetId{11};
  blob.kind = AssetKind::Mesh;
  blob.content_hash = 99;
  blob.compressed_payload = encode_gpu_mesh_artifact(StableAssetId{11}, 99, g);
  return blob;
}

std::vector<std::uint8_t> packed(const MeshGeometry& g) {
  std::vector<std::uint8_t> out;
  for (const MeshVertex& v : g.vertices) {
    const PackedGpuMeshVertex p = pack_gpu_mesh_vertex(v);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&p);
    out.insert(out.end(), b, b + sizeof p);
  }
  return out;
}

TEST(MeshDecode, GeometryAndArtifactGiveTheSameUploadStreams) {
  // The geometry payload quantizes positions, so compare with what that payload decodes to.
  const CookedAssetBlob from_geometry = geometry_blob(skinned_quad());
  const MeshDecodeResult a = decode_mesh_asset_payload(from_geometry);
  ASSERT_TRUE(a.ready);
  ASSERT_TRUE(a.geometry);
  const MeshDecodeResult b = decode_mesh_asset_payload(artifact_blob(*a.geometry));
  ASSERT_TRUE(b.ready);
  EXPECT_FALSE(b.geometry);
  EXPECT_EQ(*a.vertex_bytes, packed(*a.geometry));
  EXPECT_EQ(*a.vertex_bytes, *b.vertex_bytes);
  EXPECT_EQ(*a.index_bytes, *b.index_bytes);
  EXPECT_EQ(*a.skin_bytes, *b.skin_bytes);
  EXPECT_EQ(*a.joint_matrix_bytes, *b.joint_matrix_bytes);
  for (const MeshDecodeResult* r : {&a, &b}) {
    EXPECT_EQ(r->vertex_count, 4u);
    EXPECT_EQ(r->index_count, 6u);
    EXPECT_EQ(r->joint_count, 2u);
    EXPECT_EQ(r->frame_count, 2u);
    EXPECT_TRUE(r->draw_metadata->skinned);
    EXPECT_EQ(r->draw_metadata->submeshes.size(), 1u);
    EXPECT_EQ(r->draw_metadata->material_slots.size(), 1u);
    EXPECT_EQ(r->draw_metadata->animation_clips.size(), 1u);
  }
  // The payload stores 0.5 as 128/255, which packs back to 128.
  EXPECT_EQ((*a.skin_bytes)[8], 128);
}

TEST(MeshDecode, SkinningIsCheckedInfluenceByInfluence) {
  struct Case {
    const char* name;
    std::function<void(MeshGeometry&)> change;
    bool ready;
    std::uint8_t first_weight_byte;  // checked when ready; the payload keeps weights in 1/255 steps
  };
  const std::vector<Case> cases{
      {"no skeleton, zero weights", [](MeshGeometry& g) {
         g.skeleton_joints.clear();
         for (auto& v : g.vertices) v.weights = {0, 0, 0, 0};
         for (auto& f : g.skinning_frames) f.joint_matrices.clear();
       }, false, 0},
      {"no skeleton, positive weight", [](MeshGeometry& g) { g.skeleton_joints.clear(); }, false, 0},
      {"zero weight on a huge joint", [](MeshGeometry& g) { g.vertices[0].joints[2] = 70000; }, true, 128},
      {"positive weight on a huge joint", [](MeshGeometry& g) {
         g.vertices[0].joints[2] = 70000;
         g.vertices[0].weights[2] = 0.5f;
       }, false, 0},
      {"joint past the skeleton", [](MeshGeometry& g) { g.vertices[3].joints[1] = 2; }, false, 0},
      {"weight 0.996", [](MeshGeometry& g) { g.vertices[0].weights[0] = 0.996f; }, true, 254},
      {"weight 1.5", [](MeshGeometry& g) { g.vertices[0].weights[0] = 1.5f; }, true, 255},
      {"negative weight", [](MeshGeometry& g) { g.vertices[0].weights[0] = -0.5f; }, true, 0},
      {"frame joint count", [](MeshGeometry& g) { g.skinning_frames[1].joint_matrices.pop_back(); }, false, 0},
  };
  for (const Case& c : cases) {
    MeshGeometry g = skinned_quad();
    c.change(g);
    // Straight from the geometry, so no payload rounding changes the weights.
    CookedAssetBlob blob = geometry_blob(g);
    const MeshDecodeResult r = decode_mesh_asset_payload(blob);
    EXPECT_EQ(r.ready, c.ready) << c.name;
    if (!c.ready) {
      EXPECT_FALSE(r.geometry) << c.name;
      continue;
    }
    ASSERT_TRUE(r.skin_bytes) << c.name;
    EXPECT_EQ((*r.skin_bytes)[8], c.first_weight_byte) << c.name;
  }
}

TEST(MeshDecode, BadPayloadsComeBackNotReady) {
  // Zero vertices in the header: the bytes pass the format but nothing can be drawn.
  MeshGeometry unindexed = quad();
  unindexed.indices.clear();
  unindexed.submeshes.clear();
  CookedAssetBlob empty_artifact = artifact_blob(unindexed);
  auto& bytes = empty_artifact.compressed_payload;
  const GpuMeshArtifactHeader h = inspect_gpu_mesh_artifact(bytes, true);
  const std::size_t chunk0 = h.header_size - 40;
  std::memset(bytes.data() + 60, 0, 4);           // vertex count
  std::memset(bytes.data() + chunk0 + 8, 0, 4);   // raw codec
  std::memset(bytes.data() + chunk0 + 24, 0, 16); // no bytes
  ASSERT_NO_THROW(decode_gpu_mesh_artifact(bytes, {}, 0));
  EXPECT_FALSE(decode_mesh_asset_payload(empty_artifact).ready);

  CookedAssetBlob stale = artifact_blob(quad());
  stale.content_hash = 100;
  EXPECT_FALSE(decode_mesh_asset_payload(stale).ready);

  CookedAssetBlob garbage = geometry_blob(quad());
  garbage.compressed_payload[garbage.compressed_payload.size() / 2] ^= 0x55;
  const MeshDecodeResult r = decode_mesh_asset_payload(garbage);
  EXPECT_FALSE(r.ready);
  EXPECT_FALSE(r.geometry);

  CookedAssetBlob no_vertices = geometry_blob(MeshGeometry{});
  EXPECT_FALSE(decode_mesh_asset_payload(no_vertices).ready);
}

}  // namespace
}  // namespace nalvo::runtime
