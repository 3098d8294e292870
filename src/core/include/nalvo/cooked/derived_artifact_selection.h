#pragma once

// Picking the derived artifact this runtime can use best: what a runtime can do
// (RuntimeCapabilities, also sent with a scene load request), the selection request and
// result, and the text names of the artifact encodings used on the wire and in requirement
// strings. Selection is a pure function: it never fails and returns copies of the winners.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nalvo/cooked/derived_artifact.h"

namespace nalvo {

enum class RuntimeGraphicsApi : std::uint32_t { Unknown = 0, Metal = 1, WebGpu = 2, D3d11 = 3, OpenGl = 4, Gles3 = 5 };

struct TextureRuntimeCapabilities {
  bool rgba8 = true;
  bool basis_uastc_transcode = false;
  bool astc_4x4 = false;
  bool astc_6x6 = false;
  bool bc7 = false;
  bool bc5 = false;
  bool bc4 = false;
  bool etc2 = false;
  bool eac = false;
  std::uint32_t max_dimension_2d = 4096;
  std::uint32_t max_mip_count = 16;
};

struct MeshRuntimeCapabilities {
  bool uint32_indices = true;
  bool normalized_vertex_formats = true;
  bool half_float_vertices = true;
  bool mesh_shaders = false;
  std::uint32_t max_vertex_attributes = 16;
  std::uint32_t max_vertex_stride = 256;
};

struct ShaderRuntimeCapabilities {
  std::vector<std::string> formats;
  std::vector<std::string> features;
  std::string feature_level;
};

struct AudioRuntimeCapabilities {
  std::vector<std::string> codecs;
  std::uint32_t max_channels = 2;
  std::uint32_t max_sample_rate = 192000;
  std::uint32_t preferred_sample_rate = 48000;
};

struct RuntimeResourceLimits {
  std::uint64_t texture_resident_bytes = 0;
  std::uint64_t mesh_resident_bytes = 0;
  std::uint64_t total_resident_bytes = 0;
  std::uint64_t max_single_artifact_bytes = 0;
};

struct RuntimeCapabilities {
  std::string session_id;
  RuntimeGraphicsApi graphics_api = RuntimeGraphicsApi::Unknown;
  TextureRuntimeCapabilities texture;
  MeshRuntimeCapabilities mesh;
  ShaderRuntimeCapabilities shader;
  AudioRuntimeCapabilities audio;
  std::string cpu_architecture;
  RuntimeResourceLimits limits;
};

enum class DerivedArtifactSelectionPreference : std::uint32_t { Quality = 0, Balanced = 1, Memory = 2, Bandwidth = 3 };

struct DerivedArtifactSelectionRequest {
  StableAssetId logical_asset_id;
  std::uint32_t asset_kind = 0;  // 1 texture and 3 sound have rules of their own
  std::string usage_semantic;    // empty: any usage
  RuntimeCapabilities capabilities;
  DerivedArtifactSelectionPreference preference = DerivedArtifactSelectionPreference::Balanced;
  std::uint32_t demanded_dimension = 0;  // 0: the runtime maximum
  std::optional<std::uint32_t> alpha_mode;
};

struct DerivedArtifactSelection {
  std::optional<DerivedArtifactDescriptor> selected;   // the best ready candidate
  std::optional<DerivedArtifactDescriptor> preferred;  // the best candidate in any state
  std::string reason;
};

enum class TextureArtifactEncoding : std::uint32_t {
  Unset = 0,
  Ktx2Uastc = 1,
  Ktx2Astc4x4 = 2,
  Ktx2Astc6x6 = 3,
  Ktx2Bc7 = 4,
  Ktx2Bc5 = 5,
  Ktx2Bc4 = 6,
  Ktx2Etc2 = 7,
  Ktx2Eac = 8,
  Ktx2Rgba8 = 9,
  Rgba8MipTail = 10,
};
enum class AudioArtifactEncoding : std::uint32_t { Unset = 0, OggOpus = 1 };
enum class GpuMeshArtifactEncoding : std::uint32_t { Unset = 0, PackedWorldLitV2 = 1 };
enum class PhysicsMeshArtifactEncoding : std::uint32_t { Unset = 0, JoltStaticMeshV1 = 1, PortableStaticMeshV1 = 2 };

DerivedArtifactSelection select_derived_artifact(const DerivedArtifactSelectionRequest& request,
                                                 std::span<const DerivedArtifactDescriptor> candidates);

// The wire names; "unknown" for every value without one.
std::string_view to_string(TextureArtifactEncoding encoding);
std::string_view to_string(AudioArtifactEncoding encoding);
std::string_view to_string(GpuMeshArtifactEncoding encoding);
std::string_view to_string(PhysicsMeshArtifactEncoding encoding);

// Exact (case and length) matches only; "unknown" and anything else give nothing.
std::optional<TextureArtifactEncoding> texture_encoding_from_string(std::string_view text);
std::optional<AudioArtifactEncoding> audio_encoding_from_string(std::string_view text);
std::optional<GpuMeshArtifactEncoding> gpu_mesh_encoding_from_string(std::string_view text);
std::optional<PhysicsMeshArtifactEncoding> physics_mesh_encoding_from_string(std::string_view text);

}  // namespace nalvo
