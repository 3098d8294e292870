#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "derived_artifact_counts.h"
#include "nalvo/cooked/derived_artifact.h"

namespace nalvo {

namespace {

constexpr std::uint32_t kManifestMagic = 0x54464144u;  // "DAFT" in file order
constexpr std::uint32_t kWrittenVersion = 9;

// The manifest version from which each optional part is stored.
constexpr std::uint32_t kAudioDetailsSince = 3;
constexpr std::uint32_t kGpuMeshSince = 4;
constexpr std::uint32_t kTextureLevelsSince = 5;
constexpr std::uint32_t kProductionKeySince = 6;
constexpr std::uint32_t kTextureAverageSince = 7;
constexpr std::uint32_t kPhysicsMeshSince = 8;
constexpr std::uint32_t kGenerationAndUsageSince = 9;

enum MetadataKind : std::uint32_t { kNone = 0, kTexture = 1, kAudio = 2, kGpuMesh = 3, kPhysicsMesh = 4 };

// Bytes the shortest entry of each list takes, for bounding what a count reserves.
constexpr std::uint64_t kMinArtifactBytes = 104;
constexpr std::uint64_t kMinDependencyBytes = 16;
constexpr std::uint64_t kMinLevelBytes = 36;
constexpr std::uint64_t kMinSeekPointBytes = 16;
constexpr std::uint64_t kMinChunkBytes = 40;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// Counts are u32 on disk; a longer list cannot be stored.
std::uint32_t list_count(std::size_t size) {
  if (size > UINT32_MAX) fail("derived artifact manifest list is too large to encode");
  return static_cast<std::uint32_t>(size);
}

// ---- writing --------------------------------------------------------------------------

void write_texture(BinaryWriter& w, const TextureArtifactMetadata& t) {
  for (std::uint32_t v : {t.width, t.height, t.mip_count, t.pixel_format, t.color_space, t.semantic, t.alpha_mode,
                          t.block_width, t.block_height, t.bytes_per_block}) {
    w.write_u32(v);
  }
  write_bool8(w, t.hdr);
  w.write_u32(t.maximum_dimension);
  w.write_u32(t.supercompression_scheme);
  write_bool8(w, t.range_addressable);
  w.write_u32(list_count(t.levels.size()));
  for (const TextureArtifactLevelMetadata& level : t.levels) {
    w.write_u32(level.level);
    w.write_u32(level.width);
    w.write_u32(level.height);
    w.write_u64(level.byte_offset);
    w.write_u64(level.byte_size);
    w.write_u64(level.decoded_size);
  }
  write_bool8(w, t.average_rgba.has_value());
  if (t.average_rgba) write_f32_array(w, *t.average_rgba);
}

void write_audio(BinaryWriter& w, const AudioArtifactMetadata& a) {
  w.write_u32(a.encoding);
  w.write_u32(a.sample_rate);
  w.write_u32(a.channels);
  w.write_u64(a.frame_count);
  for (std::uint32_t v : {a.packet_duration_frames, a.target_bitrate, a.pre_skip_frames, a.end_trim_frames,
                          a.seek_preroll_frames, a.ogg_page_count}) {
    w.write_u32(v);
  }
  write_bool8(w, a.vbr);
  write_bool8(w, a.has_loop);
  w.write_u64(a.loop_start_frame);
  w.write_u64(a.loop_end_frame);
  w.write_string(a.codec);
  w.write_string(a.container);
  w.write_string(a.channel_mapping);
  w.write_u64(a.duration_microseconds);
  w.write_u32(a.measured_bitrate);
  w.write_u64(a.final_granule_position);
  w.write_u32(static_cast<std::uint32_t>(a.output_gain_q8));
  w.write_u32(list_count(a.seek_index.size()));
  for (const AudioArtifactSeekPoint& point : a.seek_index) {
    w.write_u64(point.byte_offset);
    w.write_u64(point.granule_position);
  }
  w.write_u64(a.encoded_download_size);
  w.write_u64(a.decoded_working_set_size);
  w.write_string(a.encoder_name);
  w.write_string(a.encoder_version);
}

void write_gpu_mesh(BinaryWriter& w, const GpuMeshArtifactMetadata& m) {
  for (std::uint32_t v : {m.encoding, m.artifact_version, m.vertex_layout_version, m.index_format, m.vertex_stride,
                          m.skin_stride, m.vertex_count, m.index_count, m.joint_count, m.animation_frame_count,
                          m.lod_count}) {
    w.write_u32(v);
  }
  write_f32_array(w, m.bounds_center);
  write_f32_array(w, m.bounds_dimensions);
  write_f32(w, m.animation_duration_seconds);
  w.write_u32(list_count(m.chunks.size()));
  for (const GpuMeshArtifactChunkMetadata& chunk : m.chunks) {
    w.write_u32(chunk.kind);
    w.write_u32(chunk.lod);
    w.write_u64(chunk.byte_offset);
    w.write_u64(chunk.byte_size);
    w.write_u64(chunk.decoded_size);
    w.write_u32(chunk.alignment);
  }
}

void write_physics_mesh(BinaryWriter& w, const PhysicsMeshArtifactMetadata& p) {
  w.write_u32(p.encoding);
  w.write_u32(p.artifact_version);
  w.write_string(p.backend_version);
  w.write_u32(p.vertex_count);
  w.write_u32(p.triangle_count);
  write_f32_array(w, p.bounds_center);
  write_f32_array(w, p.bounds_dimensions);
  write_bool8(w, p.per_triangle_user_data);
}

void write_metadata(BinaryWriter& w, const DerivedArtifactMetadata& metadata) {
  w.write_u32(static_cast<std::uint32_t>(metadata.index()));
  if (const auto* t = std::get_if<TextureArtifactMetadata>(&metadata)) write_texture(w, *t);
  if (const auto* a = std::get_if<AudioArtifactMetadata>(&metadata)) write_audio(w, *a);
  if (const auto* m = std::get_if<GpuMeshArtifactMetadata>(&metadata)) write_gpu_mesh(w, *m);
  if (const auto* p = std::get_if<PhysicsMeshArtifactMetadata>(&metadata)) write_physics_mesh(w, *p);
}

void write_artifact(BinaryWriter& w, const DerivedArtifactDescriptor& d) {
  w.write_u64(d.logical_asset_id.value);
  w.write_u32(d.asset_kind);
  w.write_string(d.artifact_id);
  w.write_string(d.representation);
  w.write_string(d.recipe_key);
  w.write_string(d.production_key);
  w.write_string(d.producer);
  w.write_string(d.producer_version);
  w.write_u32(list_count(d.runtime_requirements.size()));
  for (const std::string& requirement : d.runtime_requirements) w.write_string(requirement);
  w.write_string(d.quality_profile);
  w.write_string(d.content_hash);
  w.write_string(d.content_key);
  w.write_string(d.content_url);
  w.write_u64(d.download_size);
  w.write_u64(d.runtime_resident_size);
  w.write_u32(static_cast<std::uint32_t>(d.state));
  w.write_u32(list_count(d.dependencies.size()));
  for (const DerivedArtifactDependency& dependency : d.dependencies) {
    w.write_u64(dependency.logical_asset_id.value);
    w.write_string(dependency.artifact_id);
    w.write_string(dependency.content_key);
  }
  write_metadata(w, d.metadata);
  w.write_string(d.diagnostic);
  w.write_u32(d.attempt_count);
  w.write_u64(d.created_unix_ms);
  w.write_u64(d.updated_unix_ms);
  w.write_u64(d.source_generation);
  w.write_string(d.usage_semantic);
}

// ---- reading --------------------------------------------------------------------------

bool finite_unit(float value) { return std::isfinite(value) && value >= 0.0f && value <= 1.0f; }

TextureArtifactMetadata read_texture(BinaryReader& r, std::uint32_t version) {
  TextureArtifactMetadata t;
  for (std::uint32_t* v : {&t.width, &t.height, &t.mip_count, &t.pixel_format, &t.color_space, &t.semantic,
                           &t.alpha_mode, &t.block_width, &t.block_height, &t.bytes_per_block}) {
    *v = r.read_u32();
  }
  t.hdr = read_bool8(r);
  if (version >= kTextureLevelsSince) {
    t.maximum_dimension = r.read_u32();
    t.supercompression_scheme = r.read_u32();
    t.range_addressable = read_bool8(r);
    const std::uint32_t level_count = bounded_count(r, kManifestMaxTextureLevels, "texture levels");
    reserve_bounded(t.levels, level_count, r, kMinLevelBytes);
    for (std::uint32_t i = 0; i < level_count; ++i) {
      TextureArtifactLevelMetadata level;
      level.level = r.read_u32();
      level.width = r.read_u32();
      level.height = r.read_u32();
      level.byte_offset = r.read_u64();
      level.byte_size = r.read_u64();
      level.decoded_size = r.read_u64();
      t.levels.push_back(level);
    }
  } else {
    t.maximum_dimension = t.width > t.height ? t.width : t.height;
  }
  if (version >= kTextureAverageSince && read_bool8(r)) {
    std::array<float, 4> average{};
    for (float& component : average) {
      component = read_f32(r);
      if (!finite_unit(component)) fail("invalid texture average in derived artifact manifest");
    }
    t.average_rgba = average;
  }
  if (t.block_width == 0 || t.block_height == 0 || t.bytes_per_block == 0) {
    fail("invalid texture metadata in derived artifact manifest");
  }
  return t;
}

AudioArtifactMetadata read_audio(BinaryReader& r, std::uint32_t version) {
  AudioArtifactMetadata a;
  a.encoding = r.read_u32();
  a.sample_rate = r.read_u32();
  a.channels = r.read_u32();
  a.frame_count = r.read_u64();
  for (std::uint32_t* v : {&a.packet_duration_frames, &a.target_bitrate, &a.pre_skip_frames, &a.end_trim_frames,
                           &a.seek_preroll_frames, &a.ogg_page_count}) {
    *v = r.read_u32();
  }
  a.vbr = read_bool8(r);
  a.has_loop = read_bool8(r);
  a.loop_start_frame = r.read_u64();
  a.loop_end_frame = r.read_u64();
  if (version >= kAudioDetailsSince) {
    a.codec = r.read_string();
    a.container = r.read_string();
    a.channel_mapping = r.read_string();
    a.duration_microseconds = r.read_u64();
    a.measured_bitrate = r.read_u32();
    a.final_granule_position = r.read_u64();
    a.output_gain_q8 = static_cast<std::int32_t>(r.read_u32());
    const std::uint32_t point_count = bounded_count(r, kManifestMaxAudioSeekPoints, "audio seek points");
    reserve_bounded(a.seek_index, point_count, r, kMinSeekPointBytes);
    for (std::uint32_t i = 0; i < point_count; ++i) {
      AudioArtifactSeekPoint point;
      point.byte_offset = r.read_u64();
      point.granule_position = r.read_u64();
      a.seek_index.push_back(point);
    }
    a.encoded_download_size = r.read_u64();
    a.decoded_working_set_size = r.read_u64();
    a.encoder_name = r.read_string();
    a.encoder_version = r.read_string();
  } else {
    a.duration_microseconds = a.sample_rate == 0 ? 0 : a.frame_count * 1'000'000u / a.sample_rate;
    a.final_granule_position = a.frame_count + a.pre_skip_frames;
  }
  const bool valid = a.encoding != 0 && a.sample_rate != 0 && a.channels <= 2 &&
                     (a.channels == 0) == (a.frame_count == 0) && a.packet_duration_frames != 0 &&
                     !a.codec.empty() && !a.container.empty() &&
                     (!a.has_loop || (a.loop_start_frame < a.loop_end_frame && a.loop_end_frame <= a.frame_count));
  if (!valid) fail("invalid audio metadata in derived artifact manifest");
  return a;
}

GpuMeshArtifactMetadata read_gpu_mesh(BinaryReader& r, DerivedArtifactState state) {
  GpuMeshArtifactMetadata m;
  for (std::uint32_t* v : {&m.encoding, &m.artifact_version, &m.vertex_layout_version, &m.index_format,
                           &m.vertex_stride, &m.skin_stride, &m.vertex_count, &m.index_count, &m.joint_count,
                           &m.animation_frame_count, &m.lod_count}) {
    *v = r.read_u32();
  }
  read_f32_array(r, m.bounds_center);
  read_f32_array(r, m.bounds_dimensions);
  m.animation_duration_seconds = read_f32(r);
  const std::uint32_t chunk_count = bounded_count(r, kManifestMaxGpuMeshChunks, "GPU mesh chunks");
  reserve_bounded(m.chunks, chunk_count, r, kMinChunkBytes);
  for (std::uint32_t i = 0; i < chunk_count; ++i) {
    GpuMeshArtifactChunkMetadata chunk;
    chunk.kind = r.read_u32();
    chunk.lod = r.read_u32();
    chunk.byte_offset = r.read_u64();
    chunk.byte_size = r.read_u64();
    chunk.decoded_size = r.read_u64();
    chunk.alignment = r.read_u32();
    m.chunks.push_back(chunk);
  }
  const bool valid = m.encoding != 0 && m.artifact_version != 0 && m.vertex_layout_version != 0 &&
                     m.vertex_stride != 0 && m.lod_count != 0 &&
                     (state != DerivedArtifactState::Ready || (m.vertex_count != 0 && !m.chunks.empty()));
  if (!valid) fail("invalid GPU mesh metadata in derived artifact manifest");
  return m;
}

PhysicsMeshArtifactMetadata read_physics_mesh(BinaryReader& r, DerivedArtifactState state) {
  PhysicsMeshArtifactMetadata p;
  p.encoding = r.read_u32();
  p.artifact_version = r.read_u32();
  p.backend_version = r.read_string();
  p.vertex_count = r.read_u32();
  p.triangle_count = r.read_u32();
  read_f32_array(r, p.bounds_center);
  read_f32_array(r, p.bounds_dimensions);
  p.per_triangle_user_data = read_bool8(r);
  const bool valid = p.encoding != 0 && p.artifact_version != 0 && !p.backend_version.empty() &&
                     (state != DerivedArtifactState::Ready || (p.vertex_count != 0 && p.triangle_count != 0));
  if (!valid) fail("invalid physics mesh metadata in derived artifact manifest");
  return p;
}

DerivedArtifactMetadata read_metadata(BinaryReader& r, std::uint32_t version, DerivedArtifactState state) {
  switch (r.read_u32()) {
    case kNone:
      return std::monostate{};
    case kTexture:
      return read_texture(r, version);
    case kAudio:
      return read_audio(r, version);
    case kGpuMesh:
      if (version < kGpuMeshSince) fail("GPU mesh metadata requires manifest version 4");
      return read_gpu_mesh(r, state);
    case kPhysicsMesh:
      if (version < kPhysicsMeshSince) fail("physics mesh metadata requires manifest version 8");
      return read_physics_mesh(r, state);
    default:
      fail("unknown derived artifact metadata kind");
  }
}

DerivedArtifactDescriptor read_artifact(BinaryReader& r, std::uint32_t version) {
  DerivedArtifactDescriptor d;
  d.logical_asset_id = StableAssetId{r.read_u64()};
  d.asset_kind = r.read_u32();
  d.artifact_id = r.read_string();
  d.representation = r.read_string();
  d.recipe_key = r.read_string();
  if (version >= kProductionKeySince) d.production_key = r.read_string();
  d.producer = r.read_string();
  d.producer_version = r.read_string();
  const std::uint32_t requirement_count =
      bounded_count(r, kManifestMaxRuntimeRequirements, "compatibility requirements");
  reserve_bounded(d.runtime_requirements, requirement_count, r, 4);
  for (std::uint32_t i = 0; i < requirement_count; ++i) d.runtime_requirements.push_back(r.read_string());
  d.quality_profile = r.read_string();
  d.content_hash = r.read_string();
  d.content_key = r.read_string();
  d.content_url = r.read_string();
  d.download_size = r.read_u64();
  d.runtime_resident_size = r.read_u64();
  d.state = static_cast<DerivedArtifactState>(r.read_u32());
  const std::uint32_t dependency_count = bounded_count(r, kManifestMaxDependencies, "dependencies");
  reserve_bounded(d.dependencies, dependency_count, r, kMinDependencyBytes);
  for (std::uint32_t i = 0; i < dependency_count; ++i) {
    DerivedArtifactDependency dependency;
    dependency.logical_asset_id = StableAssetId{r.read_u64()};
    dependency.artifact_id = r.read_string();
    dependency.content_key = r.read_string();
    d.dependencies.push_back(std::move(dependency));
  }
  d.metadata = read_metadata(r, version, d.state);
  d.diagnostic = r.read_string();
  d.attempt_count = r.read_u32();
  d.created_unix_ms = r.read_u64();
  d.updated_unix_ms = r.read_u64();
  if (version >= kGenerationAndUsageSince) {
    d.source_generation = r.read_u64();
    d.usage_semantic = r.read_string();
  }
  return d;
}

}  // namespace

Bytes encode_derived_artifact_manifest(std::span<const DerivedArtifactDescriptor> descriptors) {
  BinaryWriter w;
  w.write_u32(kManifestMagic);
  w.write_u32(kWrittenVersion);
  w.write_u32(list_count(descriptors.size()));
  for (const DerivedArtifactDescriptor& descriptor : descriptors) write_artifact(w, descriptor);
  return std::move(w).bytes();
}

std::vector<DerivedArtifactDescriptor> decode_derived_artifact_manifest(ByteSpan bytes) {
  BinaryReader r(bytes);
  if (r.read_u32() != kManifestMagic) fail("invalid derived artifact manifest magic");
  const std::uint32_t version = r.read_u32();
  if (version == 0 || version > kWrittenVersion) fail("unsupported derived artifact manifest version");
  const std::uint32_t artifact_count = bounded_count(r, kManifestMaxArtifacts, "artifacts");
  std::vector<DerivedArtifactDescriptor> descriptors;
  reserve_bounded(descriptors, artifact_count, r, kMinArtifactBytes);
  for (std::uint32_t i = 0; i < artifact_count; ++i) descriptors.push_back(read_artifact(r, version));
  if (r.remaining() != 0) fail("derived artifact manifest contains trailing bytes");
  return descriptors;
}

}  // namespace nalvo
