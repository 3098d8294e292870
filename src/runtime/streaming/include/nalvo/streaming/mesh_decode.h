#pragma once

// Turns the payload of a cooked mesh blob into what the renderer uploads and draws: a GPU
// mesh artifact, whose streams are already packed, or a mesh geometry payload, packed here
// with its skinning checked. Runs on a decode worker and touches no shared state.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nalvo/payloads/mesh_geometry_payload.h"
#include "nalvo/world/cooked_scene.h"

namespace nalvo::runtime {

struct MeshDrawSubmesh {
  std::uint32_t first_index = 0;
  std::uint32_t index_count = 0;
  std::uint32_t material_slot = 0;
  friend bool operator==(const MeshDrawSubmesh&, const MeshDrawSubmesh&) = default;
};

// What drawing needs besides the buffers.
struct MeshDrawMetadata {
  std::array<float, 3> bounds_center{0.0f, 0.0f, 0.0f};
  std::array<float, 3> bounds_dimensions{0.0f, 0.0f, 0.0f};
  std::vector<MeshMaterialSlot> material_slots;
  std::vector<MeshDrawSubmesh> submeshes;
  std::vector<MeshAnimationClip> animation_clips;
  float animation_duration_seconds = 0.0f;
  bool skinned = false;
};

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// Moved from a worker to the main thread; every pointer may be null. The byte arrays are
// shared so that one decode feeds every asset waiting for the same content without copies.
struct MeshDecodeResult {
  std::shared_ptr<const MeshGeometry> geometry;  // only for geometry payloads decoded completely
  std::shared_ptr<MeshDrawMetadata> draw_metadata;
  SharedBytes vertex_bytes;        // 32-byte packed vertices
  SharedBytes skin_bytes;          // 16-byte skin records, one per vertex
  SharedBytes index_bytes;         // u32 indices
  SharedBytes joint_matrix_bytes;  // per frame, one 4x4 f32 matrix per joint
  std::uint32_t vertex_count = 0;
  std::uint32_t index_count = 0;
  std::uint32_t joint_count = 0;
  std::uint32_t frame_count = 0;
  bool ready = false;
  std::string refusal;  // why the payload could not be decoded, when it could not
};

// Never throws for bad data: a failed decode comes back with ready false and, for a payload
// that is damaged or not a mesh, the reason in `refusal`.
MeshDecodeResult decode_mesh_asset_payload(const CookedAssetBlob& blob);

}  // namespace nalvo::runtime
