// Meshes a package carries: which of them the frame that first shows them decodes itself, and
// which wait for the decode workers.
#include <gtest/gtest.h>

#include "frame_snapshot.h"
#include "nalvo/cooked/cooked_asset_payload.h"
#include "nalvo/cooked/cooked_scene_codec.h"
#include "nalvo/payloads/mesh_geometry_payload.h"

namespace nalvo::frame::testing {
namespace {

CookedAssetBlob mesh_blob(const Bytes& payload) {
  CookedAssetBlob b;
  b.asset_id = make_stable_asset_id("mesh");
  b.kind = AssetKind::Mesh;
  b.content_hash = 7;
  b.uncompressed_size = payload.size();
  b.compressed_payload = compress_cooked_asset_payload(payload);
  b.compressed_size = b.compressed_payload.size();
  return b;
}

Bytes strip(std::size_t vertices) {
  MeshGeometry g;
  for (std::size_t i = 0; i < vertices; ++i) {
    MeshVertex v;
    v.position = {static_cast<float>(i % 100), static_cast<float>(i / 100), 0.0f};
    g.vertices.push_back(v);
  }
  for (std::uint32_t i = 0; i + 2 < vertices; ++i) g.indices.insert(g.indices.end(), {i, i + 1, i + 2});
  g.bounds_dimensions = {100, 100, 0};
  return encode_mesh_geometry_payload(g, false);
}

// The frame decodes a small mesh itself; a large one, and a payload whose header says few
// vertices over many megabytes (zeros say none), go to the workers.
TEST(InlineMeshes, OnlyMeshesSmallInVerticesAndPayloadAreDecodedInTheFrame) {
  const struct {
    const char* what;
    CookedAssetBlob blob;
    bool in_the_frame;
  } cases[] = {
      {"a mesh of 1,000 vertices", mesh_blob(strip(1000)), true},
      {"a mesh of 100,000 vertices", mesh_blob(strip(100000)), false},
      {"8 MiB of zeros, saying no vertices", mesh_blob(Bytes(std::size_t{8} << 20, 0)), false},
  };
  for (const auto& c : cases) EXPECT_EQ(inline_mesh_decoded_in_the_frame(c.blob), c.in_the_frame) << c.what;
}

}  // namespace
}  // namespace nalvo::frame::testing
