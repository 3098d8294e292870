/*
 * Checks the physics mesh artifact codec down to its byte layout and exact error messages. One
 * small valid artifact is round-tripped, then serves as the base for the damage cases, where a
 * fresh copy is patched at a known offset and must be refused with one particular message. The
 * offsets depend on the 11-character backend version set in metadata(), so changing that string
 * means changing them too.
 */
#include "nalvo/cooked/physics_mesh_artifact.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace nalvo {
namespace {

const std::vector<std::array<float, 3>> kVertices{{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {1, 0, 1}};
const std::vector<std::uint32_t> kIndices{0, 2, 1, 1, 2, 3};

// Has to agree with the lists above: 4 vertices, 6 / 3 = 2 triangles, and a flat box from 0 to 1
// in x and z, hence centre 0.5 and size 1.
PhysicsMeshArtifactMetadata metadata() {
  PhysicsMeshArtifactMetadata m;
  m.backend_version = "bullet-3.24";
  m.vertex_count = 4;
  m.triangle_count = 2;
  m.bounds_center = {0.5f, 0, 0.5f};
  m.bounds_dimensions = {1, 0, 1};
  m.per_triangle_user_data = true;
  return m;
}

Bytes valid() { return encode_physics_mesh_artifact(make_stable_asset_id("a"), 99, metadata(), kVertices, kIndices); }

TEST(PhysicsMeshArtifact, RoundTripsAndWritesNoAssetId) {
  const Bytes bytes = valid();
  // The 77 fixed bytes are 32 of header, 4 of version length, 8 of counts, 24 of bounds, 1 flag
  // and two 4-byte list lengths. With the geometry the total is 160.
  EXPECT_EQ(bytes.size(), 77u + 11u + 12u * 4u + 4u * 6u);
  EXPECT_TRUE(is_physics_mesh_artifact(bytes));
  // Written unbound, so any expected asset accepts it.
  const auto decoded = decode_physics_mesh_artifact(bytes, make_stable_asset_id("other"), 99);
  EXPECT_EQ(decoded.logical_asset_id, 0u);
  EXPECT_EQ(decoded.source_content_hash, 99u);
  EXPECT_EQ(decoded.vertices, kVertices);
  EXPECT_EQ(decoded.indices, kIndices);
  EXPECT_EQ(decoded.metadata.backend_version, "bullet-3.24");
  EXPECT_TRUE(decoded.metadata.per_triangle_user_data);
}

// Byte offsets of the fields after the 11-byte backend version.
constexpr std::size_t kVertexCountField = 32 + 4 + 11;
// 47 + 8 + 24 + 1 = 80, where the vertex list's own length comes first.
constexpr std::size_t kListsStart = kVertexCountField + 8 + 24 + 1;

void put_u32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

struct RejectCase {
  const char* name;
  std::function<void(Bytes&)> damage;
  std::uint64_t expected_hash;
  const char* message;
};

TEST(PhysicsMeshArtifact, DecoderRejectsDamagedInput) {
  const std::vector<RejectCase> cases{
      {"magic", [](Bytes& b) { b[0] = 'X'; }, 0, "unsupported physics mesh artifact"},
      {"version", [](Bytes& b) { put_u32(b, 4, 3); }, 0, "unsupported physics mesh artifact"},
      {"encoding", [](Bytes& b) { put_u32(b, 24, 1); }, 0, "physics mesh artifact metadata is invalid"},
      {"zero triangles", [](Bytes& b) { put_u32(b, kVertexCountField + 4, 0); }, 0,
       "physics mesh artifact metadata is invalid"},
      {"vertex count", [](Bytes& b) { put_u32(b, kVertexCountField, 5); }, 0,
       "physics mesh artifact vertex count does not match metadata"},
      {"index count", [](Bytes& b) { put_u32(b, kVertexCountField + 4, 3); }, 0,
       "physics mesh artifact index count does not match metadata"},
      {"index range", [](Bytes& b) { put_u32(b, b.size() - 4, 4); }, 0,
       "physics mesh artifact contains an out-of-range vertex index"},
      {"trailing", [](Bytes& b) { b.push_back(0); }, 0, "physics mesh artifact payload is incomplete"},
      {"truncated", [](Bytes& b) { b.resize(b.size() - 1); }, 0, "cooked binary read exceeded buffer"},
      {"huge vertex count", [](Bytes& b) {
         // Both counts change together, or the metadata mismatch would be reported instead. At 12
         // bytes a vertex this asks for 0x300000000 bytes, which wraps to 0 in 32 bits, so the
         // bounds check must use wider arithmetic.
         put_u32(b, kVertexCountField, 0x40000000);
         put_u32(b, kListsStart, 0x40000000);
       }, 0, "cooked binary read exceeded buffer"},
      {"hash", [](Bytes&) {}, 98, "physics mesh artifact source content hash does not match"},
      {"bound to another asset", [](Bytes& b) { b[8] = 7; }, 0,
       "physics mesh artifact belongs to a different logical asset"},
  };
  for (const auto& c : cases) {
    Bytes bytes = valid();
    c.damage(bytes);
    try {
      decode_physics_mesh_artifact(bytes, make_stable_asset_id("a"), c.expected_hash);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), c.message) << c.name;
    }
  }
}

TEST(PhysicsMeshArtifact, EncoderRefusesIncompleteInput) {
  EXPECT_THROW(encode_physics_mesh_artifact(StableAssetId{}, 99, metadata(), kVertices, kIndices), std::runtime_error);
  auto m = metadata();
  // Three triangles need 9 indices, but kIndices holds 6.
  m.triangle_count = 3;
  try {
    encode_physics_mesh_artifact(make_stable_asset_id("a"), 99, m, kVertices, kIndices);
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "physics mesh artifact metadata does not match its geometry");
  }
  EXPECT_FALSE(is_physics_mesh_artifact(Bytes{'P', 'M', 'S', 'H'}));
}

}  // namespace
}  // namespace nalvo
