#pragma once

// "PMSH" version 2: the derived runtime form of a collision mesh — a static triangle mesh with
// its metadata, tied to the logical asset and the source content it was made from.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "nalvo/binary_stream.h"
#include "nalvo/world/stable_id.h"

namespace nalvo {

// Code 2 is "portable-static-mesh-v1", the only encoding this format carries.
inline constexpr std::uint32_t kPortableStaticMeshEncoding = 2;

struct PhysicsMeshArtifactMetadata {
  std::uint32_t encoding = kPortableStaticMeshEncoding;
  std::uint32_t artifact_version = 2;
  std::string backend_version;
  std::uint32_t vertex_count = 0;
  std::uint32_t triangle_count = 0;
  std::array<float, 3> bounds_center{0, 0, 0};
  std::array<float, 3> bounds_dimensions{0, 0, 0};
  bool per_triangle_user_data = false;
  friend bool operator==(const PhysicsMeshArtifactMetadata&, const PhysicsMeshArtifactMetadata&) = default;
};

struct DecodedPhysicsMeshArtifact {
  std::uint64_t logical_asset_id = 0;  // 0 when not bound to one asset
  std::uint64_t source_content_hash = 0;
  PhysicsMeshArtifactMetadata metadata;
  std::vector<std::array<float, 3>> vertices;
  std::vector<std::uint32_t> indices;  // three per triangle, each below the vertex count
};

// Throws std::runtime_error on incomplete identity or metadata that does not match the geometry.
Bytes encode_physics_mesh_artifact(StableAssetId asset_id, std::uint64_t source_content_hash,
                                   const PhysicsMeshArtifactMetadata& metadata,
                                   std::span<const std::array<float, 3>> vertices,
                                   std::span<const std::uint32_t> indices);

// Expected id and hash of 0 accept any. Throws std::runtime_error on bad input.
DecodedPhysicsMeshArtifact decode_physics_mesh_artifact(ByteSpan bytes, StableAssetId expected_asset_id,
                                                        std::uint64_t expected_content_hash);

// Only looks at the magic and version; never throws.
bool is_physics_mesh_artifact(ByteSpan bytes) noexcept;

}  // namespace nalvo
