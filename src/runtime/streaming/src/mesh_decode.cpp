#include "nalvo/streaming/mesh_decode.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "nalvo/cooked/cooked_asset_payload.h"
#include "nalvo/cooked/gpu_mesh_artifact.h"
#include "nalvo/streaming/streaming_log.h"
#include "nalvo/trace/performance_trace.h"

namespace nalvo::runtime {
namespace {

SharedBytes share(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

template <typename T>
void append_raw(std::vector<std::uint8_t>& out, const T& value) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}

std::uint64_t byte_size(const SharedBytes& bytes) { return bytes ? bytes->size() : 0; }

void decode_artifact(const CookedAssetBlob& blob, MeshDecodeResult& result) {
  DecodedGpuMeshArtifact artifact = decode_gpu_mesh_artifact(blob.compressed_payload, blob.asset_id, blob.content_hash);
  const GpuMeshArtifactHeader& h = artifact.header;
  auto metadata = std::make_shared<MeshDrawMetadata>();
  metadata->bounds_center = h.bounds_center;
  metadata->bounds_dimensions = h.bounds_dimensions;
  metadata->material_slots = h.material_slots;
  for (const GpuMeshSubmesh& s : h.submeshes) metadata->submeshes.push_back({s.first_index, s.index_count, s.material_slot});
  metadata->animation_clips = h.animation_clips;
  metadata->animation_duration_seconds = h.animation_duration_seconds;
  metadata->skinned = h.joint_count != 0 && h.animation_frame_count != 0;
  result.draw_metadata = std::move(metadata);
  result.vertex_bytes = share(std::move(artifact.vertices));
  result.index_bytes = share(std::move(artifact.indices));
  if (!artifact.skin.empty()) result.skin_bytes = share(std::move(artifact.skin));
  if (!artifact.animation_frames.empty()) result.joint_matrix_bytes = share(std::move(artifact.animation_frames));
  result.vertex_count = h.vertex_count;
  result.index_count = h.index_count;
  result.joint_count = h.joint_count;
  result.frame_count = h.animation_frame_count;
  result.ready = result.vertex_count != 0 && result.vertex_bytes->size() == std::uint64_t{result.vertex_count} * 32 &&
                 result.index_bytes->size() == std::uint64_t{result.index_count} * 4;
  if (streaming_logs_enabled()) {
    streaming_log_line("[gpu-mesh-artifact] decoded asset=" + std::to_string(blob.asset_id.value) +
                       " vertices=" + std::to_string(h.vertex_count) + " indices=" + std::to_string(h.index_count) +
                       " joints=" + std::to_string(h.joint_count) + " frames=" + std::to_string(h.animation_frame_count) +
                       " upload-bytes=" + std::to_string(artifact.upload_bytes) +
                       " copied-bytes=" + std::to_string(artifact.copied_bytes));
  }
}

// The skin records and joint matrices of skinned geometry, or the reason they are refused.
struct SkinCheck {
  std::vector<std::uint8_t> skin;
  std::vector<std::uint8_t> matrices;
  const char* reason = nullptr;
};

SkinCheck check_skinning(const MeshGeometry& g) {
  SkinCheck check;
  const std::size_t joints = g.skeleton_joints.size();
  if (joints == 0) check.reason = "missing-skeleton";
  check.skin.reserve(g.vertices.size() * 16);
  for (const MeshVertex& v : g.vertices) {
    std::array<std::uint16_t, 4> ids{};
    std::array<std::uint8_t, 4> weights{};
    bool out_of_range = false;
    for (int k = 0; k < 4; ++k) {
      float w = v.weights[k];
      std::uint32_t j = v.joints[k];
      if (std::isnan(w) || w < 0.0f) {
        w = 0.0f;
        j = 0;
      }
      if (w > 1.0f) w = 1.0f;
      if (w == 0.0f) j = 0;
      if (w > 0.0f && (j >= 65536 || j >= joints)) {
        out_of_range = true;
        break;
      }
      ids[k] = static_cast<std::uint16_t>(j);
      weights[k] = static_cast<std::uint8_t>(std::min(255.0f, std::trunc(w * 255.0f)));
    }
    if (out_of_range) {
      check.reason = "joint-index-out-of-range";
      break;
    }
    if (check.reason != nullptr) break;
    for (std::uint16_t id : ids) append_raw(check.skin, id);
    for (std::uint8_t w : weights) check.skin.push_back(w);
    for (int k = 0; k < 4; ++k) check.skin.push_back(0);
  }
  for (const MeshSkinningFrame& frame : g.skinning_frames) {
    if (frame.joint_matrices.size() != joints) {
      check.reason = "frame-joint-count-mismatch";
      break;
    }
    for (const auto& m : frame.joint_matrices) append_raw(check.matrices, m);
  }
  return check;
}

void decode_geometry(const CookedAssetBlob& blob, MeshDecodeResult& result) {
  if (std::optional<std::string> refusal = mesh_payload_size_refusal(blob.uncompressed_size)) {
    result.refusal = std::move(*refusal);
    return;
  }
  const std::vector<std::uint8_t> payload = decompress_cooked_asset_payload(blob);
  auto geometry = std::make_shared<MeshGeometry>(decode_mesh_geometry_payload(payload));
  const MeshGeometry& g = *geometry;
  if (g.vertices.empty()) {
    result.refusal = "it holds no vertices";
    return;
  }

  auto metadata = std::make_shared<MeshDrawMetadata>();
  metadata->bounds_center = g.bounds_center;
  metadata->bounds_dimensions = g.bounds_dimensions;
  metadata->material_slots = g.material_slots;
  for (const MeshSubmesh& s : g.submeshes) metadata->submeshes.push_back({s.first_index, s.index_count, s.material_slot});
  metadata->animation_clips = g.animation_clips;
  metadata->animation_duration_seconds = g.animation_duration_seconds;
  metadata->skinned = !g.skinning_frames.empty();
  result.draw_metadata = std::move(metadata);

  std::vector<std::uint8_t> vertices;
  vertices.reserve(g.vertices.size() * 32);
  for (const MeshVertex& v : g.vertices) append_raw(vertices, pack_gpu_mesh_vertex(v));
  std::vector<std::uint8_t> indices(g.indices.size() * 4);
  if (!indices.empty()) std::memcpy(indices.data(), g.indices.data(), indices.size());
  result.vertex_bytes = share(std::move(vertices));
  result.index_bytes = share(std::move(indices));
  result.vertex_count = static_cast<std::uint32_t>(g.vertices.size());
  result.index_count = static_cast<std::uint32_t>(g.indices.size());

  if (!g.skinning_frames.empty()) {
    SkinCheck check = check_skinning(g);
    const bool accepted = check.reason == nullptr && check.skin.size() == g.vertices.size() * 16 && !check.matrices.empty();
    if (!accepted) {
      if (streaming_logs_enabled()) {
        streaming_log_line(std::string("[gpu-skinning] rejected asset=") + std::to_string(blob.asset_id.value) +
                           " reason=" + (check.reason ? check.reason : "invalid-data") +
                           " vertices=" + std::to_string(g.vertices.size()) +
                           " joints=" + std::to_string(g.skeleton_joints.size()) +
                           " frames=" + std::to_string(g.skinning_frames.size()));
      }
      result.geometry.reset();
      result.ready = false;
      return;
    }
    result.skin_bytes = share(std::move(check.skin));
    result.joint_matrix_bytes = share(std::move(check.matrices));
    result.joint_count = static_cast<std::uint32_t>(g.skeleton_joints.size());
    result.frame_count = static_cast<std::uint32_t>(g.skinning_frames.size());
  }

  result.geometry = std::move(geometry);
  result.ready = true;
  if (streaming_logs_enabled()) {
    streaming_log_line("[retained-mesh] decoded asset=" + std::to_string(blob.asset_id.value) +
                       " vertices=" + std::to_string(result.vertex_count) + " indices=" + std::to_string(result.index_count) +
                       " animated=" + (result.skin_bytes ? "1" : "0") + " joints=" + std::to_string(g.skeleton_joints.size()) +
                       " frames=" + std::to_string(g.skinning_frames.size()) + " upload-bytes=" +
                       std::to_string(byte_size(result.vertex_bytes) + byte_size(result.skin_bytes) +
                                      byte_size(result.index_bytes) + byte_size(result.joint_matrix_bytes)));
  }
}

}  // namespace

MeshDecodeResult decode_mesh_asset_payload(const CookedAssetBlob& blob) {
  PerformanceTraceRecorder::Scope trace(performance_trace_recorder(), "assets", "Decode mesh", blob.asset_id.value,
                                        blob.content_hash);
  MeshDecodeResult result;
  try {
    if (is_gpu_mesh_artifact(blob.compressed_payload)) {
      decode_artifact(blob, result);
    } else {
      decode_geometry(blob, result);
    }
  } catch (const std::exception& error) {
    result.ready = false;
    result.geometry.reset();
    result.refusal = error.what();
  }
  return result;
}

}  // namespace nalvo::runtime
