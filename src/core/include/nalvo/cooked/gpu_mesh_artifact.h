#pragma once

// "VGMA": the runtime-ready form of a mesh asset. Vertices packed into the 32-byte layout the
// renderer draws, u32 indices, optional skin records, skeletal animation frames and clips,
// each stored as a chunk at a 256-byte aligned offset behind a self-describing header, so a
// client can fetch the header and then only the byte ranges it needs. A "VGMF" fragment packs
// a header and a set of such ranges into one buffer that decodes like the whole artifact.
//
// Vertex and skin chunks use the vertex codec (version 1 streams), index chunks the index
// codec; frames and clips are raw. Every failure throws std::runtime_error with a fixed
// message and returns nothing partial.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "nalvo/binary_stream.h"
#include "nalvo/cooked/derived_artifact.h"
#include "nalvo/cooked/derived_artifact_selection.h"
#include "nalvo/payloads/mesh_geometry_payload.h"
#include "nalvo/world/stable_id.h"

namespace nalvo {

// The vertex layout "gpu-mesh-packed-world-lit-v2".
struct PackedGpuMeshVertex {
  std::array<float, 3> position{0.0f, 0.0f, 0.0f};
  std::array<std::int8_t, 3> normal{0, 0, 0};  // signed normalised
  std::uint8_t normal_pad = 0;
  std::array<std::uint8_t, 4> color{0, 0, 0, 0};  // unsigned normalised
  std::array<std::uint8_t, 4> reserved{0, 0, 0, 0};
  std::array<std::uint16_t, 2> uv{0, 0};          // IEEE binary16
  std::array<std::int8_t, 4> tangent{0, 0, 0, 0};  // signed normalised; w is the handedness
  friend bool operator==(const PackedGpuMeshVertex&, const PackedGpuMeshVertex&) = default;
};
static_assert(sizeof(PackedGpuMeshVertex) == 32);

inline constexpr std::uint32_t kGpuMeshVertexStride = 32;
inline constexpr std::uint32_t kGpuMeshSkinStride = 16;
inline constexpr std::uint32_t kGpuMeshChunkAlignment = 256;
inline constexpr std::uint32_t kGpuMeshMaxChunks = 64;
inline constexpr std::uint32_t kGpuMeshMaxFragmentRanges = 64;

enum class GpuMeshChunkKind : std::uint32_t { Vertices = 0, Indices = 1, Skin = 2, AnimationFrames = 3, AnimationClips = 4 };
enum class GpuMeshChunkCodec : std::uint32_t { Raw = 0, Vertex = 1, Index = 2 };

struct GpuMeshSubmesh {
  std::uint32_t first_index = 0;
  std::uint32_t index_count = 0;
  std::uint32_t material_slot = 0;
  friend bool operator==(const GpuMeshSubmesh&, const GpuMeshSubmesh&) = default;
};

struct GpuMeshArtifactHeader {
  StableAssetId logical_asset_id{0};
  std::uint64_t source_content_hash = 0;
  GpuMeshArtifactEncoding encoding = GpuMeshArtifactEncoding::Unset;
  std::uint32_t artifact_version = 0;
  std::uint32_t vertex_layout_version = 0;
  std::uint32_t index_format = 1;
  std::uint32_t vertex_stride = 0;
  std::uint32_t skin_stride = 0;
  std::uint32_t vertex_count = 0;
  std::uint32_t index_count = 0;
  std::uint32_t joint_count = 0;
  std::uint32_t animation_frame_count = 0;
  std::uint32_t lod_count = 1;
  std::array<float, 3> bounds_center{0.0f, 0.0f, 0.0f};
  std::array<float, 3> bounds_dimensions{0.0f, 0.0f, 0.0f};
  float animation_duration_seconds = 0.0f;
  std::vector<GpuMeshArtifactChunkMetadata> chunks;
  std::vector<MeshAnimationClip> animation_clips;
  std::vector<MeshMaterialSlot> material_slots;
  std::vector<GpuMeshSubmesh> submeshes;
  std::uint64_t header_size = 0;
  std::uint64_t total_size = 0;
  friend bool operator==(const GpuMeshArtifactHeader&, const GpuMeshArtifactHeader&) = default;
};

// One byte range of a whole artifact: its position there and its bytes.
struct GpuMeshArtifactRange {
  std::uint64_t offset = 0;
  Bytes bytes;
};

struct DecodedGpuMeshArtifact {
  GpuMeshArtifactHeader header;  // animation_clips come from the clip chunk
  Bytes vertices;
  Bytes indices;
  Bytes skin;
  Bytes animation_frames;
  std::uint64_t upload_bytes = 0;
  std::uint64_t copied_bytes = 0;
};

PackedGpuMeshVertex pack_gpu_mesh_vertex(const MeshVertex& vertex);

Bytes encode_gpu_mesh_artifact(StableAssetId asset, std::uint64_t source_content_hash, const MeshGeometry& geometry);

// Parses and checks a header; the bytes may hold more than the header. With require_complete
// the bytes must be exactly the whole artifact.
GpuMeshArtifactHeader inspect_gpu_mesh_artifact(ByteSpan bytes, bool require_complete);

// Decodes a whole artifact or a fragment. An expected value of 0 turns that check off.
DecodedGpuMeshArtifact decode_gpu_mesh_artifact(ByteSpan bytes, StableAssetId expected_asset,
                                                std::uint64_t expected_content_hash);

// Decodes from a header and the byte ranges of its chunks.
DecodedGpuMeshArtifact decode_gpu_mesh_artifact_ranges(ByteSpan header_bytes, std::span<const GpuMeshArtifactRange> ranges,
                                                       StableAssetId expected_asset, std::uint64_t expected_content_hash);

Bytes encode_gpu_mesh_artifact_fragment(ByteSpan header_bytes, std::span<const GpuMeshArtifactRange> ranges);

// True when the bytes begin with "VGMA" or "VGMF"; never throws.
bool is_gpu_mesh_artifact(ByteSpan bytes) noexcept;

}  // namespace nalvo
