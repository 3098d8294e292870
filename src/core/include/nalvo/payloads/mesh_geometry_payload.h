#pragma once

// Decoded mesh geometry and its "MGRF" payload. The encoder writes version 9: positions
// quantized to the bounds, normals and tangents packed 10:10:10, vertices compressed with
// the vertex codec (version 1) and indices with the index codec. The decoder reads every
// version from 0 to 10 and the headerless legacy layout, and throws std::runtime_error with
// a message naming the fault; nothing partly decoded is returned.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nalvo/binary_stream.h"

namespace nalvo {

struct MeshVertex {
  std::array<float, 3> position{0.0f, 0.0f, 0.0f};
  std::array<float, 3> normal{0.0f, 1.0f, 0.0f};
  std::array<float, 4> color{1.0f, 1.0f, 1.0f, 1.0f};
  std::array<float, 2> uv{0.0f, 0.0f};
  std::array<float, 4> tangent{1.0f, 0.0f, 0.0f, 1.0f};  // w is the handedness, +1 or -1
  std::array<std::uint32_t, 4> joints{0, 0, 0, 0};
  std::array<float, 4> weights{0.0f, 0.0f, 0.0f, 0.0f};
  friend bool operator==(const MeshVertex&, const MeshVertex&) = default;
};

struct MeshSkeletonJoint {
  std::string name;
  std::int32_t parent = -1;  // -1 for a root
  friend bool operator==(const MeshSkeletonJoint&, const MeshSkeletonJoint&) = default;
};

struct MeshSkinningFrame {
  std::vector<std::array<float, 16>> joint_matrices;  // 4 by 4, in stored order
  friend bool operator==(const MeshSkinningFrame&, const MeshSkinningFrame&) = default;
};

struct MeshAnimationClip {
  std::string name;
  std::uint64_t clip_id = 0;
  std::uint32_t first_frame = 0;
  std::uint32_t frame_count = 0;
  float duration_seconds = 0.0f;
  float frames_per_second = 0.0f;
  friend bool operator==(const MeshAnimationClip&, const MeshAnimationClip&) = default;
};

struct MeshMaterialSlot {
  std::string name;
  std::uint64_t material_id = 0;
  std::string material_path;
  friend bool operator==(const MeshMaterialSlot&, const MeshMaterialSlot&) = default;
};

struct MeshSubmesh {
  std::uint32_t first_index = 0;
  std::uint32_t index_count = 0;
  std::uint32_t material_slot = 0;
  friend bool operator==(const MeshSubmesh&, const MeshSubmesh&) = default;
};

inline constexpr std::uint32_t kNoNeighborTriangle = 0xFFFFFFFFu;

struct TriangleAdjacency {
  std::array<std::uint32_t, 3> neighbor_triangles{kNoNeighborTriangle, kNoNeighborTriangle, kNoNeighborTriangle};
  std::array<std::uint8_t, 3> neighbor_edges{0, 0, 0};
  std::array<std::uint8_t, 3> edge_flags{0, 0, 0};
  friend bool operator==(const TriangleAdjacency&, const TriangleAdjacency&) = default;
};

// Fourteen 32-bit words whose meaning belongs to the renderer's surface lighting. Word 0
// is signed; words 5, 6 and 7 are floats that are never negative; the rest are raw bits.
struct SurfacePatchNode {
  std::array<std::uint32_t, 14> words{0xFFFFFFFFu, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x3F800000u, 0};
  friend bool operator==(const SurfacePatchNode&, const SurfacePatchNode&) = default;
};

struct MeshGeometry {
  std::vector<MeshVertex> vertices;
  std::vector<std::uint32_t> indices;
  std::array<float, 3> bounds_center{0.0f, 0.0f, 0.0f};
  std::array<float, 3> bounds_dimensions{0.0f, 0.0f, 0.0f};
  std::vector<MeshSkeletonJoint> skeleton_joints;
  float animation_duration_seconds = 0.0f;
  float animation_param = 0.0f;
  std::vector<MeshSkinningFrame> skinning_frames;
  std::vector<MeshAnimationClip> animation_clips;
  std::vector<MeshMaterialSlot> material_slots;
  std::vector<MeshSubmesh> submeshes;
  std::uint32_t topology_version = 1;
  std::vector<TriangleAdjacency> adjacency;  // empty, or one per triangle
  std::vector<SurfacePatchNode> patch_nodes;
  std::vector<std::uint32_t> patch_triangles;
  std::vector<std::uint32_t> triangle_patches;  // one patch node per triangle
  friend bool operator==(const MeshGeometry&, const MeshGeometry&) = default;
};

inline constexpr std::size_t kMeshMaxAnimationClips = 4096;

// The largest geometry either side accepts. The vertex and index codecs turn a few bytes
// into many entries (all-equal vertices cost almost nothing), so the payload's size does
// not bound what a stored count makes the decoder allocate; these fixed limits do.
inline constexpr std::size_t kMeshMaxVertices = std::size_t{1} << 22;     // 4,194,304
inline constexpr std::size_t kMeshMaxIndices = 3 * (std::size_t{1} << 22);  // 4,194,304 triangles
// What one decoded mesh's vertices and indices may take: a sixth of the renderer's CPU budget
// for content (768 MiB), about 1.4 million vertices (96 bytes each) without indices. The
// player keeps a packed copy for the GPU besides (32 bytes a vertex), so the limit on counts
// alone let a 98 KB blob of identical vertices cost more than a gigabyte.
inline constexpr std::uint64_t kMeshMaxDecodedBytes = std::uint64_t{128} << 20;
// The most a mesh's payload may inflate to. The payload keeps its vertices and indices in no
// more room than they take decoded (a stored vertex is at most the 96 bytes of a decoded one),
// so they fit in kMeshMaxDecodedBytes; as much again leaves room for the skeleton and its
// frames, the material slots and the surface topology. A few hundred kilobytes of zeros can
// say gigabytes, all of which would be taken and inflated before finding no mesh in them.
inline constexpr std::uint64_t kMeshMaxPayloadBytes = 2 * kMeshMaxDecodedBytes;

Bytes encode_mesh_geometry_payload(const MeshGeometry& geometry, bool include_surface_topology);
// Throws std::runtime_error for a payload that is not a mesh geometry or would decode past
// the limits above ("mesh geometry would take 384 MiB decoded, more than the 128 MiB one mesh
// may"), before allocating for it.
MeshGeometry decode_mesh_geometry_payload(ByteSpan payload);
// The vertex count the payload's header states (every layout keeps it in its first 16 bytes),
// or none when the bytes are too few for the header or name an unknown version.
std::optional<std::uint32_t> mesh_geometry_payload_vertex_count(ByteSpan header);
// The refusal decode_mesh_geometry_payload gives for a mesh of these counts, or none when
// they fit.
std::optional<std::string> mesh_decoded_size_refusal(std::uint64_t vertex_count, std::uint64_t index_count);
// Why a mesh whose payload says it inflates to this many bytes is not inflated ("it says it is
// 536870912 bytes, more than the 256 MiB a mesh may be"), or none when it fits.
std::optional<std::string> mesh_payload_size_refusal(std::uint64_t payload_bytes);

}  // namespace nalvo
