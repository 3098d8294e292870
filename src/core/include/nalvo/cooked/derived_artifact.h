#pragma once

// Derived artifacts: the runtime-ready forms of one cooked asset (a block-compressed
// texture, an Ogg Opus sound, a packed GPU mesh, a collision mesh), each described by a
// DerivedArtifactDescriptor, and the "DAFT" manifest that stores a list of them (a cooked
// asset record carries its representations as one). The encoder writes version 9; the
// decoder reads versions 1 to 9, checks every list count against its limit before reserving
// and each metadata body against its rules, and throws std::runtime_error naming the fault;
// nothing partly decoded is returned.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "nalvo/audio/audio_seek_point.h"
#include "nalvo/binary_stream.h"
#include "nalvo/cooked/physics_mesh_artifact.h"
#include "nalvo/world/stable_id.h"

namespace nalvo {

// Stored as u32. Any value other than Ready counts as not ready; unknown values are kept.
enum class DerivedArtifactState : std::uint32_t {
  Ready = 0,
  Cooking = 1,
  Failed = 2,
};

struct DerivedArtifactDependency {
  StableAssetId logical_asset_id;
  std::string artifact_id;
  std::string content_key;
  friend bool operator==(const DerivedArtifactDependency&, const DerivedArtifactDependency&) = default;
};

struct TextureArtifactLevelMetadata {
  std::uint32_t level = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t byte_offset = 0;
  std::uint64_t byte_size = 0;
  std::uint64_t decoded_size = 0;
  friend bool operator==(const TextureArtifactLevelMetadata&, const TextureArtifactLevelMetadata&) = default;
};

// The enumeration codes (pixel format, colour space, semantic, alpha mode, supercompression)
// are kept as stored; their meaning belongs to texture selection and preparation.
struct TextureArtifactMetadata {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t mip_count = 0;
  std::uint32_t pixel_format = 0;
  std::uint32_t color_space = 0;
  std::uint32_t semantic = 0;
  std::uint32_t alpha_mode = 0;
  std::uint32_t block_width = 0;
  std::uint32_t block_height = 0;
  std::uint32_t bytes_per_block = 0;
  bool hdr = false;
  std::uint32_t maximum_dimension = 0;
  std::uint32_t supercompression_scheme = 0;
  bool range_addressable = false;
  std::optional<std::array<float, 4>> average_rgba;  // red, green, blue, alpha, each 0 to 1
  std::vector<TextureArtifactLevelMetadata> levels;
  friend bool operator==(const TextureArtifactMetadata&, const TextureArtifactMetadata&) = default;
};

struct AudioArtifactMetadata {
  std::uint32_t encoding = 0;
  std::string codec = "opus";
  std::string container = "ogg";
  std::uint32_t sample_rate = 48000;
  std::uint32_t channels = 0;
  std::string channel_mapping;
  std::uint64_t frame_count = 0;
  std::uint64_t duration_microseconds = 0;
  std::uint32_t packet_duration_frames = 960;
  std::uint32_t target_bitrate = 0;
  std::uint32_t measured_bitrate = 0;
  std::uint32_t pre_skip_frames = 0;
  std::uint32_t end_trim_frames = 0;
  std::uint32_t seek_preroll_frames = 3840;
  std::uint32_t ogg_page_count = 0;
  std::uint64_t final_granule_position = 0;
  std::int32_t output_gain_q8 = 0;
  std::vector<AudioArtifactSeekPoint> seek_index;
  bool vbr = true;
  bool has_loop = false;
  std::uint64_t loop_start_frame = 0;
  std::uint64_t loop_end_frame = 0;
  std::uint64_t encoded_download_size = 0;
  std::uint64_t decoded_working_set_size = 0;
  std::string encoder_name;
  std::string encoder_version;
  friend bool operator==(const AudioArtifactMetadata&, const AudioArtifactMetadata&) = default;
};

struct GpuMeshArtifactChunkMetadata {
  std::uint32_t kind = 0;
  std::uint32_t lod = 0;
  std::uint64_t byte_offset = 0;
  std::uint64_t byte_size = 0;
  std::uint64_t decoded_size = 0;
  std::uint32_t alignment = 0;
  friend bool operator==(const GpuMeshArtifactChunkMetadata&, const GpuMeshArtifactChunkMetadata&) = default;
};

struct GpuMeshArtifactMetadata {
  std::uint32_t encoding = 0;
  std::uint32_t artifact_version = 0;
  std::uint32_t vertex_layout_version = 0;
  std::uint32_t index_format = 0;
  std::uint32_t vertex_stride = 0;
  std::uint32_t skin_stride = 0;
  std::uint32_t vertex_count = 0;
  std::uint32_t index_count = 0;
  std::uint32_t joint_count = 0;
  std::uint32_t animation_frame_count = 0;
  std::uint32_t lod_count = 0;
  std::array<float, 3> bounds_center{0.0f, 0.0f, 0.0f};
  std::array<float, 3> bounds_dimensions{0.0f, 0.0f, 0.0f};
  float animation_duration_seconds = 0.0f;
  std::vector<GpuMeshArtifactChunkMetadata> chunks;
  friend bool operator==(const GpuMeshArtifactMetadata&, const GpuMeshArtifactMetadata&) = default;
};

// The alternative's index is the manifest's metadata kind: 0 none, 1 texture, 2 audio,
// 3 GPU mesh, 4 physics mesh.
using DerivedArtifactMetadata = std::variant<std::monostate, TextureArtifactMetadata, AudioArtifactMetadata,
                                             GpuMeshArtifactMetadata, PhysicsMeshArtifactMetadata>;

struct DerivedArtifactDescriptor {
  StableAssetId logical_asset_id;
  std::uint32_t asset_kind = 0;  // an AssetKind code, kept as stored
  std::uint64_t source_generation = 0;
  std::string usage_semantic;  // empty serves any usage
  std::string artifact_id;
  std::string representation;
  std::string recipe_key;
  std::string production_key;
  std::string producer;
  std::string producer_version;
  std::vector<std::string> runtime_requirements;
  std::string quality_profile;
  std::string content_hash;
  std::string content_key;
  std::string content_url;
  std::uint64_t download_size = 0;
  std::uint64_t runtime_resident_size = 0;
  DerivedArtifactState state = DerivedArtifactState::Cooking;
  std::vector<DerivedArtifactDependency> dependencies;
  DerivedArtifactMetadata metadata;
  std::string diagnostic;
  std::uint32_t attempt_count = 0;
  std::uint64_t created_unix_ms = 0;
  std::uint64_t updated_unix_ms = 0;
  friend bool operator==(const DerivedArtifactDescriptor&, const DerivedArtifactDescriptor&) = default;
};

// The limits on each list of a manifest; a count equal to its limit is accepted.
inline constexpr std::uint32_t kManifestMaxArtifacts = 65536;
inline constexpr std::uint32_t kManifestMaxRuntimeRequirements = 16384;
inline constexpr std::uint32_t kManifestMaxDependencies = 65536;
inline constexpr std::uint32_t kManifestMaxTextureLevels = 32;
inline constexpr std::uint32_t kManifestMaxAudioSeekPoints = 65536;
inline constexpr std::uint32_t kManifestMaxGpuMeshChunks = 64;

// Writes version 9 with whatever the records hold; never fails on content.
Bytes encode_derived_artifact_manifest(std::span<const DerivedArtifactDescriptor> descriptors);
// The descriptors in stored order. The input must end after the last artifact.
std::vector<DerivedArtifactDescriptor> decode_derived_artifact_manifest(ByteSpan bytes);

}  // namespace nalvo
