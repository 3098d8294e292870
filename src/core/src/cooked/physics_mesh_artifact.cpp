/*
 * Writes a static collision mesh as one flat blob, with identity, metadata, float vertices and u32
 * triangle indices in sequence, and reads it back with the array counts checked against the
 * metadata. Encoder and decoder must keep the same field order, as the stream has no field tags.
 * The decoder checks magic, metadata and geometry first and the expected identity last, and throws
 * std::runtime_error on a mismatch.
 */
#include "nalvo/cooked/physics_mesh_artifact.h"

#include <stdexcept>

namespace nalvo {
namespace {

// "PMSH" as the little-endian u32 of its four bytes.
constexpr std::uint32_t kMagic = 0x48534D50u;
constexpr std::uint32_t kVersion = 2;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

}  // namespace

Bytes encode_physics_mesh_artifact(StableAssetId asset_id, std::uint64_t source_content_hash,
                                   const PhysicsMeshArtifactMetadata& metadata,
                                   std::span<const std::array<float, 3>> vertices,
                                   std::span<const std::uint32_t> indices) {
  // The size limits let both counts be stored as u32. Whole triangles are required because the
  // metadata counts triangles, not indices.
  if (asset_id.value == 0 || source_content_hash == 0 || vertices.empty() || indices.empty() ||
      indices.size() % 3 != 0 || vertices.size() >= (1ull << 32) || indices.size() >= (1ull << 32)) {
    fail("physics mesh artifact source identity is incomplete");
  }
  // The metadata repeats counts that are also written in front of the arrays, and the decoder
  // compares the two, so they must agree here. For instance, 36 indices need a triangle_count of
  // 12.
  if (metadata.encoding != kPortableStaticMeshEncoding || metadata.artifact_version != 2 ||
      metadata.vertex_count != vertices.size() || metadata.triangle_count != indices.size() / 3) {
    fail("physics mesh artifact metadata does not match its geometry");
  }
  BinaryWriter writer;
  writer.write_u32(kMagic);
  writer.write_u32(kVersion);
  // The artifact is content, not bound to the asset that asked for it.
  writer.write_u64(0);
  writer.write_u64(source_content_hash);
  writer.write_u32(metadata.encoding);
  writer.write_u32(metadata.artifact_version);
  writer.write_string(metadata.backend_version);
  writer.write_u32(metadata.vertex_count);
  writer.write_u32(metadata.triangle_count);
  write_f32_array(writer, metadata.bounds_center);
  write_f32_array(writer, metadata.bounds_dimensions);
  write_bool8(writer, metadata.per_triangle_user_data);
  writer.write_u32(static_cast<std::uint32_t>(vertices.size()));
  for (const auto& vertex : vertices) write_f32_array(writer, vertex);
  writer.write_u32(static_cast<std::uint32_t>(indices.size()));
  for (std::uint32_t index : indices) writer.write_u32(index);
  return std::move(writer).bytes();
}

DecodedPhysicsMeshArtifact decode_physics_mesh_artifact(ByteSpan bytes, StableAssetId expected_asset_id,
                                                        std::uint64_t expected_content_hash) {
  BinaryReader reader(bytes);
  const std::uint32_t magic = reader.read_u32();
  const std::uint32_t version = reader.read_u32();
  if (magic != kMagic || version != kVersion) fail("unsupported physics mesh artifact");

  DecodedPhysicsMeshArtifact artifact;
  artifact.logical_asset_id = reader.read_u64();
  artifact.source_content_hash = reader.read_u64();
  PhysicsMeshArtifactMetadata& meta = artifact.metadata;
  meta.encoding = reader.read_u32();
  meta.artifact_version = reader.read_u32();
  meta.backend_version = reader.read_string();
  meta.vertex_count = reader.read_u32();
  meta.triangle_count = reader.read_u32();
  read_f32_array(reader, meta.bounds_center);
  read_f32_array(reader, meta.bounds_dimensions);
  meta.per_triangle_user_data = read_bool8(reader);
  if (meta.encoding != kPortableStaticMeshEncoding || meta.artifact_version != 2 || meta.backend_version.empty() ||
      meta.vertex_count == 0 || meta.triangle_count == 0) {
    fail("physics mesh artifact metadata is invalid");
  }

  const std::uint32_t vertex_count = reader.read_u32();
  if (vertex_count != meta.vertex_count) fail("physics mesh artifact vertex count does not match metadata");
  // The bytes must be there before anything is allocated for them.
  reader.require(static_cast<std::uint64_t>(vertex_count) * 12);
  artifact.vertices.resize(vertex_count);
  for (auto& vertex : artifact.vertices) read_f32_array(reader, vertex);

  const std::uint32_t index_count = reader.read_u32();
  // The product is taken in 64 bits. In 32 bits, a triangle_count of 1431655766 would wrap to 2
  // and could match a tiny index count.
  if (index_count != 3ull * meta.triangle_count) fail("physics mesh artifact index count does not match metadata");
  reader.require(static_cast<std::uint64_t>(index_count) * 4);
  artifact.indices.resize(index_count);
  for (std::uint32_t& index : artifact.indices) {
    index = reader.read_u32();
    // Tested as each index is read, so a mesh returned from here has no index past its vertex
    // array.
    if (index >= vertex_count) fail("physics mesh artifact contains an out-of-range vertex index");
  }

  // The blob must end right after the last index; trailing bytes count as an error.
  if (reader.remaining() != 0 || artifact.vertices.empty() || artifact.indices.empty()) {
    fail("physics mesh artifact payload is incomplete");
  }
  // Zero means unknown on either side, and the encoder above stores 0, so its artifacts pass for
  // whichever asset asks. The hash test below is skipped for a zero expectation alone.
  if (expected_asset_id.value != 0 && artifact.logical_asset_id != 0 &&
      expected_asset_id.value != artifact.logical_asset_id) {
    fail("physics mesh artifact belongs to a different logical asset");
  }
  if (expected_content_hash != 0 && expected_content_hash != artifact.source_content_hash) {
    fail("physics mesh artifact source content hash does not match");
  }
  return artifact;
}

bool is_physics_mesh_artifact(ByteSpan bytes) noexcept {
  // Magic and version take 4 bytes each, so shorter input cannot match. The catch below keeps a
  // reader exception from leaving a noexcept function, which would end the program.
  if (bytes.size() < 8) return false;
  BinaryReader reader(bytes);
  try {
    return reader.read_u32() == kMagic && reader.read_u32() == kVersion;
  } catch (...) {
    return false;
  }
}

}  // namespace nalvo
