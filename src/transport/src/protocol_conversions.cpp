/*
 * Translates scene snapshots, live edit patches, authoring previews and runtime capabilities
 * between the engine's structs and their protobuf messages. The public to_proto and from_proto
 * overloads walk the top-level lists and hand the elements to paired helpers, one filling a
 * message in place and one returning a struct; an asset passes through its descriptors down to the
 * metadata of a texture, sound or mesh. Reading reports no errors: unknown names, unknown enum
 * numbers and unreadable ids become a fallback value. A new field has to be added to both
 * directions, or it is lost on a round trip.
 */
#include "nalvo/transport/protocol_conversions.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace nalvo::transport {
namespace {

using RepeatedFloat = google::protobuf::RepeatedField<float>;

// Clearing first means that a message already holding values ends with exactly three, not six.
void fill_vec3(RepeatedFloat* field, const std::array<float, 3>& value) {
  field->Clear();
  for (float v : value) field->Add(v);
}

// Copies at most three values and leaves the rest of the target as it was, so the caller's
// starting values stand in for missing ones. A field of two values changes elements 0 and 1 only;
// a fourth value is ignored.
void read_vec3(const RepeatedFloat& field, std::array<float, 3>& value) {
  for (int i = 0; i < std::min(field.size(), 3); ++i) value[static_cast<std::size_t>(i)] = field.Get(i);
}

template <typename Bytes>
std::string to_bytes(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The braces pick the iterator-range constructor, since iterators cannot become single bytes. Each
// char is converted modulo 256, so -1 on a platform with signed char comes back as 255.
std::vector<std::uint8_t> from_bytes(const std::string& bytes) { return {bytes.begin(), bytes.end()}; }

// The cast relies on the engine and the wire numbering the kinds alike from 1 to 7; 0, 8 and above
// become unknown. A new kind needs the bound raised here and in asset_kind_from_wire.
wire::AssetKind asset_kind_to_wire(std::uint32_t code) {
  return code >= 1 && code <= 7 ? static_cast<wire::AssetKind>(code) : wire::ASSET_KIND_UNKNOWN;
}

// Takes an int so that a number without a matching kind can be tested: 9 and -1 both give 0.
std::uint32_t asset_kind_from_wire(int value) { return value >= 1 && value <= 7 ? static_cast<std::uint32_t>(value) : 0; }

wire::DerivedArtifactState state_to_wire(DerivedArtifactState state) {
  switch (state) {
    case DerivedArtifactState::Ready: return wire::DERIVED_ARTIFACT_STATE_READY;
    case DerivedArtifactState::Cooking: return wire::DERIVED_ARTIFACT_STATE_COOKING;
    case DerivedArtifactState::Failed: return wire::DERIVED_ARTIFACT_STATE_FAILED;
  }
  return wire::DERIVED_ARTIFACT_STATE_UNKNOWN;
}

// Unknown and unrecognised states are read as cooking, not as failed or ready. Together with
// state_to_wire this means that a value sent as unknown comes back as Cooking.
DerivedArtifactState state_from_wire(int value) {
  if (value == wire::DERIVED_ARTIFACT_STATE_READY) return DerivedArtifactState::Ready;
  if (value == wire::DERIVED_ARTIFACT_STATE_FAILED) return DerivedArtifactState::Failed;
  return DerivedArtifactState::Cooking;
}

// Used in both directions. Phases 0 to 3 pass unchanged and anything above becomes 1, so 7 is
// sent, or read, as 1.
std::uint32_t preview_phase(std::uint32_t code) { return code <= 3 ? code : 1; }

// Reads the decimal text that fill_texture writes for a code. Empty text, or text with anything
// but digits in it, gives 0, because parse_asset_id does. The mask keeps the low 32 bits.
std::uint32_t texture_code(const std::string& text) {
  return static_cast<std::uint32_t>(parse_asset_id(text) & 0xffffffffu);
}

// The payload travels as opaque bytes: neither direction looks inside it, so a component's layout
// can change without touching this code.
void fill_component(wire::ComponentRecord& out, const ComponentRecord& record) {
  out.set_type_id(record.type_id.value);
  out.set_payload(to_bytes(record.payload));
}

ComponentRecord component_from_proto(const wire::ComponentRecord& record) {
  return ComponentRecord{StableComponentTypeId{record.type_id()}, from_bytes(record.payload())};
}

// Strength and shadows are set even when they equal the defaults, which marks them present; the
// reader can then tell a value of 0 or false from a field that was left out.
void fill_world_settings(wire::WorldSettings& out, const WorldSettings& settings) {
  fill_vec3(out.mutable_background_color(), settings.background_color);
  fill_vec3(out.mutable_ambient_color(), settings.ambient_color);
  out.set_ambient_occlusion_enabled(settings.ambient_occlusion_enabled);
  out.set_shadows_enabled(settings.shadows_enabled);
  out.set_ambient_occlusion_strength(settings.ambient_occlusion_strength);
}

// Starts from the struct's defaults and overwrites what the message states, so a sender that
// leaves out strength or shadows gets the engine's defaults for them.
WorldSettings world_settings_from_proto(const wire::WorldSettings& in) {
  WorldSettings settings;
  read_vec3(in.background_color(), settings.background_color);
  read_vec3(in.ambient_color(), settings.ambient_color);
  // Read without a presence test, so it becomes false when it was left out.
  settings.ambient_occlusion_enabled = in.ambient_occlusion_enabled();
  if (in.has_ambient_occlusion_strength()) {
    // Clamped to the range 0 to 3: 4.5 becomes 3 and -1 becomes 0.
    const float strength = in.ambient_occlusion_strength();
    // A NaN strength is out of range too; it takes the lower bound.
    settings.ambient_occlusion_strength = strength > 3.0f ? 3.0f : (strength >= 0.0f ? strength : 0.0f);
  }
  if (in.has_shadows_enabled()) settings.shadows_enabled = in.shadows_enabled();
  return settings;
}

void fill_entity(wire::CookedEntity& out, const CookedEntity& entity) {
  out.mutable_entity_id()->set_value(entity.entity_id.value);
  // mutable_parent_id creates the sub-message, and that alone makes has_parent_id true for the
  // reader. It is therefore called only for an entity with a parent; a root would otherwise come
  // back with a parent id.
  if (entity.parent_id) out.mutable_parent_id()->set_value(entity.parent_id->value);
  out.set_entity_path(entity.entity_path);
  out.mutable_components()->Reserve(static_cast<int>(entity.components.size()));
  for (const ComponentRecord& component : entity.components) fill_component(*out.add_components(), component);
}

CookedEntity entity_from_proto(const wire::CookedEntity& in) {
  CookedEntity entity;
  // An absent id sub-message reads as its default instance, so the entity gets the default id
  // value and no error is raised.
  entity.entity_id = StableEntityId{in.entity_id().value()};
  if (in.has_parent_id()) entity.parent_id = StableEntityId{in.parent_id().value()};
  entity.entity_path = in.entity_path();
  entity.components.reserve(static_cast<std::size_t>(in.components_size()));
  for (const wire::ComponentRecord& component : in.components()) entity.components.push_back(component_from_proto(component));
  return entity;
}

// Pixel format is sent as a name, while colour space, semantic and alpha mode are sent as decimal
// text, for example 2 as "2". texture_from_proto depends on that difference: it looks the first up
// by name and parses the other three.
void fill_texture(wire::TextureArtifactMetadata& out, const TextureArtifactMetadata& m) {
  out.set_width(m.width);
  out.set_height(m.height);
  out.set_mip_count(m.mip_count);
  out.set_pixel_format(std::string(to_string(static_cast<TextureArtifactEncoding>(m.pixel_format))));
  out.set_color_space(std::to_string(m.color_space));
  out.set_semantic(std::to_string(m.semantic));
  out.set_alpha_mode(std::to_string(m.alpha_mode));
  out.set_block_width(m.block_width);
  out.set_block_height(m.block_height);
  out.set_bytes_per_block(m.bytes_per_block);
  out.set_hdr(m.hdr);
  out.set_maximum_dimension(m.maximum_dimension);
  out.set_supercompression_scheme(m.supercompression_scheme);
  out.set_range_addressable(m.range_addressable);
  for (const TextureArtifactLevelMetadata& level : m.levels) {
    wire::TextureArtifactLevelMetadata* l = out.add_levels();
    l->set_level(level.level);
    l->set_width(level.width);
    l->set_height(level.height);
    l->set_byte_offset(level.byte_offset);
    l->set_byte_size(level.byte_size);
    l->set_decoded_size(level.decoded_size);
  }
  // An unset average is sent as an empty list, which the reader takes as unset.
  if (m.average_rgba) {
    for (float v : *m.average_rgba) out.add_average_rgba(v);
  }
}

TextureArtifactMetadata texture_from_proto(const wire::TextureArtifactMetadata& in) {
  TextureArtifactMetadata m;
  m.width = in.width();
  m.height = in.height();
  m.mip_count = in.mip_count();
  // An unknown name becomes Unset instead of failing the whole message. The struct stores the
  // encoding as a plain number, hence the casts in both directions.
  m.pixel_format = static_cast<std::uint32_t>(texture_encoding_from_string(in.pixel_format()).value_or(TextureArtifactEncoding::Unset));
  m.color_space = texture_code(in.color_space());
  m.semantic = texture_code(in.semantic());
  m.alpha_mode = texture_code(in.alpha_mode());
  m.block_width = in.block_width();
  m.block_height = in.block_height();
  m.bytes_per_block = in.bytes_per_block();
  m.hdr = in.hdr();
  m.maximum_dimension = in.maximum_dimension();
  m.supercompression_scheme = in.supercompression_scheme();
  m.range_addressable = in.range_addressable();
  // Accepted as a whole or not at all: {0.2, 0.4, 0.6, 1} is kept, while three values, a NaN or a
  // 1.5 leave the average unset. The count is part of the test because the indexed reads below
  // rely on four elements.
  if (in.average_rgba_size() == 4 &&
      std::all_of(in.average_rgba().begin(), in.average_rgba().end(),
                  [](float v) { return std::isfinite(v) && v >= 0.0f && v <= 1.0f; })) {
    m.average_rgba = std::array<float, 4>{in.average_rgba(0), in.average_rgba(1), in.average_rgba(2), in.average_rgba(3)};
  }
  m.levels.reserve(static_cast<std::size_t>(in.levels_size()));
  for (const wire::TextureArtifactLevelMetadata& l : in.levels()) {
    // Filled by position, so the order has to follow the struct's members. The arguments are all
    // numbers, and a swap could compile unnoticed.
    m.levels.push_back({l.level(), l.width(), l.height(), l.byte_offset(), l.byte_size(), l.decoded_size()});
  }
  return m;
}

// The loop frames are copied whether or not has_loop is set, here and in audio_from_proto; nothing
// in the conversion ties them together.
void fill_audio(wire::AudioArtifactMetadata& out, const AudioArtifactMetadata& m) {
  out.set_encoding(std::string(to_string(static_cast<AudioArtifactEncoding>(m.encoding))));
  out.set_codec(m.codec);
  out.set_container(m.container);
  out.set_channel_mapping(m.channel_mapping);
  out.set_encoder_name(m.encoder_name);
  out.set_encoder_version(m.encoder_version);
  out.set_sample_rate(m.sample_rate);
  out.set_channels(m.channels);
  out.set_packet_duration_frames(m.packet_duration_frames);
  out.set_pre_skip_frames(m.pre_skip_frames);
  out.set_end_trim_frames(m.end_trim_frames);
  out.set_seek_preroll_frames(m.seek_preroll_frames);
  out.set_ogg_page_count(m.ogg_page_count);
  out.set_target_bitrate(m.target_bitrate);
  out.set_measured_bitrate(m.measured_bitrate);
  out.set_frame_count(m.frame_count);
  out.set_loop_start_frame(m.loop_start_frame);
  out.set_loop_end_frame(m.loop_end_frame);
  out.set_duration_microseconds(m.duration_microseconds);
  out.set_final_granule_position(m.final_granule_position);
  out.set_encoded_download_size(m.encoded_download_size);
  out.set_decoded_working_set_size(m.decoded_working_set_size);
  out.set_output_gain_q8(m.output_gain_q8);
  out.set_vbr(m.vbr);
  out.set_has_loop(m.has_loop);
  out.mutable_seek_index()->Reserve(static_cast<int>(m.seek_index.size()));
  for (const AudioArtifactSeekPoint& p : m.seek_index) {
    wire::AudioArtifactSeekPoint* point = out.add_seek_index();
    point->set_byte_offset(p.byte_offset);
    point->set_granule_position(p.granule_position);
  }
}

AudioArtifactMetadata audio_from_proto(const wire::AudioArtifactMetadata& in) {
  AudioArtifactMetadata m;
  m.encoding = static_cast<std::uint32_t>(audio_encoding_from_string(in.encoding()).value_or(AudioArtifactEncoding::Unset));
  // An empty string is what protobuf returns for a text field that was not sent, so a sender that
  // leaves out codec and container is read as Opus in Ogg. An empty codec therefore does not
  // survive a round trip.
  m.codec = in.codec().empty() ? "opus" : in.codec();
  m.container = in.container().empty() ? "ogg" : in.container();
  m.channel_mapping = in.channel_mapping();
  m.encoder_name = in.encoder_name();
  m.encoder_version = in.encoder_version();
  m.sample_rate = in.sample_rate();
  m.channels = in.channels();
  m.packet_duration_frames = in.packet_duration_frames();
  m.pre_skip_frames = in.pre_skip_frames();
  m.end_trim_frames = in.end_trim_frames();
  m.seek_preroll_frames = in.seek_preroll_frames();
  m.ogg_page_count = in.ogg_page_count();
  m.target_bitrate = in.target_bitrate();
  m.measured_bitrate = in.measured_bitrate();
  m.frame_count = in.frame_count();
  m.loop_start_frame = in.loop_start_frame();
  m.loop_end_frame = in.loop_end_frame();
  m.duration_microseconds = in.duration_microseconds();
  m.final_granule_position = in.final_granule_position();
  m.encoded_download_size = in.encoded_download_size();
  m.decoded_working_set_size = in.decoded_working_set_size();
  m.output_gain_q8 = in.output_gain_q8();
  m.vbr = in.vbr();
  m.has_loop = in.has_loop();
  m.seek_index.reserve(static_cast<std::size_t>(in.seek_index_size()));
  for (const wire::AudioArtifactSeekPoint& p : in.seek_index()) m.seek_index.push_back({p.byte_offset(), p.granule_position()});
  return m;
}

// The encoding goes out as a name and the bounds as two lists of three values; the chunks keep the
// order of the struct's list.
void fill_gpu_mesh(wire::GpuMeshArtifactMetadata& out, const GpuMeshArtifactMetadata& m) {
  out.set_encoding(std::string(to_string(static_cast<GpuMeshArtifactEncoding>(m.encoding))));
  out.set_artifact_version(m.artifact_version);
  out.set_vertex_layout_version(m.vertex_layout_version);
  out.set_index_format(m.index_format);
  out.set_vertex_stride(m.vertex_stride);
  out.set_skin_stride(m.skin_stride);
  out.set_vertex_count(m.vertex_count);
  out.set_index_count(m.index_count);
  out.set_joint_count(m.joint_count);
  out.set_animation_frame_count(m.animation_frame_count);
  out.set_lod_count(m.lod_count);
  fill_vec3(out.mutable_bounds_center(), m.bounds_center);
  fill_vec3(out.mutable_bounds_dimensions(), m.bounds_dimensions);
  out.set_animation_duration_seconds(m.animation_duration_seconds);
  for (const GpuMeshArtifactChunkMetadata& c : m.chunks) {
    wire::GpuMeshArtifactChunkMetadata* chunk = out.add_chunks();
    chunk->set_kind(c.kind);
    chunk->set_lod(c.lod);
    chunk->set_alignment(c.alignment);
    chunk->set_byte_offset(c.byte_offset);
    chunk->set_byte_size(c.byte_size);
    chunk->set_decoded_size(c.decoded_size);
  }
}

GpuMeshArtifactMetadata gpu_mesh_from_proto(const wire::GpuMeshArtifactMetadata& in) {
  GpuMeshArtifactMetadata m;
  m.encoding = static_cast<std::uint32_t>(gpu_mesh_encoding_from_string(in.encoding()).value_or(GpuMeshArtifactEncoding::Unset));
  m.artifact_version = in.artifact_version();
  m.vertex_layout_version = in.vertex_layout_version();
  m.index_format = in.index_format();
  m.vertex_stride = in.vertex_stride();
  m.skin_stride = in.skin_stride();
  m.vertex_count = in.vertex_count();
  m.index_count = in.index_count();
  m.joint_count = in.joint_count();
  m.animation_frame_count = in.animation_frame_count();
  m.lod_count = in.lod_count();
  // When the message has fewer than three values, the missing ones keep what a fresh
  // GpuMeshArtifactMetadata holds. physics_mesh_from_proto differs and zeroes its bounds first.
  read_vec3(in.bounds_center(), m.bounds_center);
  read_vec3(in.bounds_dimensions(), m.bounds_dimensions);
  m.animation_duration_seconds = in.animation_duration_seconds();
  for (const wire::GpuMeshArtifactChunkMetadata& c : in.chunks()) {
    // Filled by position: alignment comes last here although fill_gpu_mesh sets it right after
    // lod. The named setters there can stand in any order, this list cannot.
    m.chunks.push_back({c.kind(), c.lod(), c.byte_offset(), c.byte_size(), c.decoded_size(), c.alignment()});
  }
  return m;
}

void fill_physics_mesh(wire::PhysicsMeshArtifactMetadata& out, const PhysicsMeshArtifactMetadata& m) {
  out.set_encoding(std::string(to_string(static_cast<PhysicsMeshArtifactEncoding>(m.encoding))));
  out.set_artifact_version(m.artifact_version);
  out.set_backend_version(m.backend_version);
  out.set_vertex_count(m.vertex_count);
  out.set_triangle_count(m.triangle_count);
  fill_vec3(out.mutable_bounds_center(), m.bounds_center);
  fill_vec3(out.mutable_bounds_dimensions(), m.bounds_dimensions);
  out.set_per_triangle_user_data(m.per_triangle_user_data);
}

PhysicsMeshArtifactMetadata physics_mesh_from_proto(const wire::PhysicsMeshArtifactMetadata& in) {
  PhysicsMeshArtifactMetadata m;
  m.encoding = static_cast<std::uint32_t>(
      physics_mesh_encoding_from_string(in.encoding()).value_or(PhysicsMeshArtifactEncoding::Unset));
  m.artifact_version = in.artifact_version();
  m.backend_version = in.backend_version();
  m.vertex_count = in.vertex_count();
  m.triangle_count = in.triangle_count();
  // Zeroed so that bounds missing from the message come out as 0 whatever the struct starts with,
  // since read_vec3 leaves missing elements alone. It has to happen before the two reads, or it
  // would erase them.
  m.bounds_center = {0, 0, 0};
  m.bounds_dimensions = {0, 0, 0};
  read_vec3(in.bounds_center(), m.bounds_center);
  read_vec3(in.bounds_dimensions(), m.bounds_dimensions);
  m.per_triangle_user_data = in.per_triangle_user_data();
  return m;
}

// Writes one artifact of an asset. Ids are sent as decimal text here, unlike in fill_asset, where
// they are numbers, and the metadata goes into the sub-message that matches the variant's current
// type.
void fill_descriptor(wire::DerivedArtifactDescriptor& out, const DerivedArtifactDescriptor& d) {
  out.set_logical_asset_id(std::to_string(d.logical_asset_id.value));
  out.set_asset_kind(asset_kind_to_wire(d.asset_kind));
  out.set_artifact_id(d.artifact_id);
  out.set_representation(d.representation);
  out.set_recipe_key(d.recipe_key);
  out.set_producer(d.producer);
  out.set_producer_version(d.producer_version);
  for (const std::string& r : d.runtime_requirements) out.add_runtime_requirements(r);
  out.set_quality_profile(d.quality_profile);
  out.set_content_hash(d.content_hash);
  out.set_content_key(d.content_key);
  out.set_content_url(d.content_url);
  out.set_download_size(d.download_size);
  out.set_runtime_resident_size(d.runtime_resident_size);
  out.set_state(state_to_wire(d.state));
  for (const DerivedArtifactDependency& dep : d.dependencies) {
    wire::DerivedArtifactDependency* w = out.add_dependencies();
    w->set_logical_asset_id(std::to_string(dep.logical_asset_id.value));
    w->set_artifact_id(dep.artifact_id);
    w->set_content_key(dep.content_key);
  }
  // A variant holds one type at a time, so at most one of these four tests succeeds. The mutable
  // call selects that member of the message's oneof, and the reader's metadata_case follows from
  // it. Any other content leaves the case unset.
  if (const auto* t = std::get_if<TextureArtifactMetadata>(&d.metadata)) fill_texture(*out.mutable_texture(), *t);
  if (const auto* a = std::get_if<AudioArtifactMetadata>(&d.metadata)) fill_audio(*out.mutable_audio(), *a);
  if (const auto* g = std::get_if<GpuMeshArtifactMetadata>(&d.metadata)) fill_gpu_mesh(*out.mutable_gpu_mesh(), *g);
  if (const auto* p = std::get_if<PhysicsMeshArtifactMetadata>(&d.metadata)) {
    fill_physics_mesh(*out.mutable_physics_mesh(), *p);
  }
  out.set_diagnostic(d.diagnostic);
  out.set_attempt_count(d.attempt_count);
  out.set_created_unix_ms(d.created_unix_ms);
  out.set_updated_unix_ms(d.updated_unix_ms);
  out.set_production_key(d.production_key);
  out.set_source_generation(d.source_generation);
  out.set_usage_semantic(d.usage_semantic);
}

DerivedArtifactDescriptor descriptor_from_proto(const wire::DerivedArtifactDescriptor& in) {
  DerivedArtifactDescriptor d;
  // Text that is not a plain decimal number within 64 bits gives id 0; the descriptor is still
  // returned with its other fields.
  d.logical_asset_id = StableAssetId{parse_asset_id(in.logical_asset_id())};
  d.asset_kind = asset_kind_from_wire(in.asset_kind());
  d.artifact_id = in.artifact_id();
  d.representation = in.representation();
  d.recipe_key = in.recipe_key();
  d.producer = in.producer();
  d.producer_version = in.producer_version();
  d.runtime_requirements.assign(in.runtime_requirements().begin(), in.runtime_requirements().end());
  d.quality_profile = in.quality_profile();
  d.content_hash = in.content_hash();
  d.content_key = in.content_key();
  d.content_url = in.content_url();
  d.download_size = in.download_size();
  d.runtime_resident_size = in.runtime_resident_size();
  d.state = state_from_wire(in.state());
  for (const wire::DerivedArtifactDependency& dep : in.dependencies()) {
    d.dependencies.push_back({StableAssetId{parse_asset_id(dep.logical_asset_id())}, dep.artifact_id(), dep.content_key()});
  }
  // The case tells which member of the oneof was sent. The variant must be chosen by it, since
  // reading a member that was not sent would give a default-filled struct instead of none.
  switch (in.metadata_case()) {
    case wire::DerivedArtifactDescriptor::kTexture: d.metadata = texture_from_proto(in.texture()); break;
    case wire::DerivedArtifactDescriptor::kAudio: d.metadata = audio_from_proto(in.audio()); break;
    case wire::DerivedArtifactDescriptor::kGpuMesh: d.metadata = gpu_mesh_from_proto(in.gpu_mesh()); break;
    case wire::DerivedArtifactDescriptor::kPhysicsMesh: d.metadata = physics_mesh_from_proto(in.physics_mesh()); break;
    // No metadata, or a kind added later, leaves the variant at its initial value.
    default: break;
  }
  d.diagnostic = in.diagnostic();
  d.attempt_count = in.attempt_count();
  d.created_unix_ms = in.created_unix_ms();
  d.updated_unix_ms = in.updated_unix_ms();
  d.production_key = in.production_key();
  d.source_generation = in.source_generation();
  d.usage_semantic = in.usage_semantic();
  return d;
}

void fill_asset(wire::CookedAssetBlob& out, const CookedAssetBlob& asset) {
  out.mutable_asset_id()->set_value(asset.asset_id.value);
  // The kind passes through its numeric code, so AssetKind and the wire enum both have to agree
  // with the 1 to 7 range of asset_kind_to_wire.
  out.set_kind(asset_kind_to_wire(static_cast<std::uint32_t>(asset.kind)));
  out.set_name(asset.name);
  out.set_source_uri(asset.source_uri);
  out.set_content_hash(asset.content_hash);
  out.set_uncompressed_size(asset.uncompressed_size);
  // Copies the whole payload into the message. compressed_size below is sent as stored and not
  // computed from it, so code that changes the payload has to set the size too.
  out.set_compressed_payload(to_bytes(asset.compressed_payload));
  out.set_compressed_size(asset.compressed_size);
  out.set_content_key(asset.content_key);
  out.set_content_url(asset.content_url);
  fill_vec3(out.mutable_mesh_bounds_center(), asset.mesh_bounds_center);
  fill_vec3(out.mutable_mesh_bounds_dimensions(), asset.mesh_bounds_dimensions);
  out.mutable_representations()->Reserve(static_cast<int>(asset.representations.size()));
  for (const DerivedArtifactDescriptor& d : asset.representations) fill_descriptor(*out.add_representations(), d);
  for (const StableAssetId& dependency : asset.dependencies) out.add_dependencies()->set_value(dependency.value);
  out.set_dependency_generation_complete(asset.dependency_generation_complete);
  out.set_dependency_generation(asset.dependency_generation);
  out.set_source_recipe_hash(asset.source_recipe_hash);
}

CookedAssetBlob asset_from_proto(const wire::CookedAssetBlob& in) {
  CookedAssetBlob asset;
  asset.asset_id = StableAssetId{in.asset_id().value()};
  // A wire kind outside 1 to 7 arrives as AssetKind 0; the asset itself is kept.
  asset.kind = static_cast<AssetKind>(asset_kind_from_wire(in.kind()));
  asset.name = in.name();
  asset.source_uri = in.source_uri();
  asset.content_hash = in.content_hash();
  asset.uncompressed_size = in.uncompressed_size();
  asset.compressed_payload = from_bytes(in.compressed_payload());
  asset.compressed_size = in.compressed_size();
  asset.content_key = in.content_key();
  asset.content_url = in.content_url();
  read_vec3(in.mesh_bounds_center(), asset.mesh_bounds_center);
  read_vec3(in.mesh_bounds_dimensions(), asset.mesh_bounds_dimensions);
  asset.representations.reserve(static_cast<std::size_t>(in.representations_size()));
  for (const wire::DerivedArtifactDescriptor& d : in.representations()) asset.representations.push_back(descriptor_from_proto(d));
  asset.dependencies.reserve(static_cast<std::size_t>(in.dependencies_size()));
  for (const wire::StableAssetId& id : in.dependencies()) asset.dependencies.push_back(StableAssetId{id.value()});
  asset.dependency_generation_complete = in.dependency_generation_complete();
  asset.dependency_generation = in.dependency_generation();
  asset.source_recipe_hash = in.source_recipe_hash();
  return asset;
}

void fill_replacement(wire::ComponentReplacement& out, const ComponentReplacement& r) {
  out.mutable_entity_id()->set_value(r.entity_id.value);
  fill_component(*out.mutable_component(), r.component);
}

// An absent component sub-message gives a component with a default type id and an empty payload,
// as protobuf returns a default instance for it.
ComponentReplacement replacement_from_proto(const wire::ComponentReplacement& in) {
  return ComponentReplacement{StableEntityId{in.entity_id().value()}, component_from_proto(in.component())};
}

}  // namespace

// Parses an unsigned decimal id digit by digit and returns 0 for whatever it cannot represent:
// empty text, a sign, a space, a letter or a number beyond 64 bits. "0042" gives 42. Zero is both
// a parsed "0" and the mark of failure, so callers cannot tell them apart.
std::uint64_t parse_asset_id(std::string_view text) {
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. With value
    // 1844674407370955161, digit 5 passes and gives 18446744073709551615, the largest 64-bit
    // value; digit 6 lowers the limit to 1844674407370955160, so the text is refused.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// World settings are sent with each snapshot, unlike with a patch, where they are optional. The
// returned message is a full copy, payloads included, and does not refer to the snapshot.
wire::CookedSceneSnapshot to_proto(const CookedSceneSnapshot& snapshot) {
  wire::CookedSceneSnapshot out;
  out.set_revision(snapshot.revision);
  out.mutable_entities()->Reserve(static_cast<int>(snapshot.entities.size()));
  for (const CookedEntity& entity : snapshot.entities) fill_entity(*out.add_entities(), entity);
  out.mutable_assets()->Reserve(static_cast<int>(snapshot.assets.size()));
  for (const CookedAssetBlob& asset : snapshot.assets) fill_asset(*out.add_assets(), asset);
  fill_world_settings(*out.mutable_world_settings(), snapshot.world_settings);
  return out;
}

CookedSceneSnapshot from_proto(const wire::CookedSceneSnapshot& in) {
  CookedSceneSnapshot snapshot;
  snapshot.revision = in.revision();
  snapshot.entities.reserve(static_cast<std::size_t>(in.entities_size()));
  for (const wire::CookedEntity& entity : in.entities()) snapshot.entities.push_back(entity_from_proto(entity));
  snapshot.assets.reserve(static_cast<std::size_t>(in.assets_size()));
  for (const wire::CookedAssetBlob& asset : in.assets()) snapshot.assets.push_back(asset_from_proto(asset));
  // A snapshot without world settings keeps the struct's defaults. Without the test,
  // world_settings_from_proto would read a default message and switch ambient occlusion off
  // whatever the default is.
  if (in.has_world_settings()) snapshot.world_settings = world_settings_from_proto(in.world_settings());
  return snapshot;
}

// A patch carries separate lists for what to replace and what to delete, for entities, components
// and assets. The order inside a list is kept, but the message records no order between the lists.
wire::LiveEditPatch to_proto(const LiveEditPatch& patch) {
  wire::LiveEditPatch out;
  out.set_base_revision(patch.base_revision);
  out.set_revision(patch.revision);
  for (const CookedEntity& entity : patch.replace_entities) fill_entity(*out.add_replace_entities(), entity);
  for (const StableEntityId& id : patch.delete_entities) out.add_delete_entities()->set_value(id.value);
  for (const ComponentReplacement& r : patch.replace_components) fill_replacement(*out.add_replace_components(), r);
  // A deletion names the pair of entity and component type, since an entity can hold several
  // components.
  for (const ComponentDeletion& d : patch.delete_components) {
    wire::ComponentDeletion* w = out.add_delete_components();
    w->mutable_entity_id()->set_value(d.entity_id.value);
    w->set_type_id(d.type_id.value);
  }
  for (const CookedAssetBlob& asset : patch.replace_assets) fill_asset(*out.add_replace_assets(), asset);
  for (const StableAssetId& id : patch.delete_assets) out.add_delete_assets()->set_value(id.value);
  // The presence of the sub-message carries the flag. Writing the settings without testing it
  // would make the reader set has_world_settings for a patch that does not change them.
  if (patch.has_world_settings) fill_world_settings(*out.mutable_world_settings(), patch.world_settings);
  out.set_preserve_simulation_state(patch.preserve_simulation_state);
  return out;
}

LiveEditPatch from_proto(const wire::LiveEditPatch& in) {
  LiveEditPatch patch;
  patch.base_revision = in.base_revision();
  patch.revision = in.revision();
  patch.replace_entities.reserve(static_cast<std::size_t>(in.replace_entities_size()));
  for (const wire::CookedEntity& entity : in.replace_entities()) patch.replace_entities.push_back(entity_from_proto(entity));
  for (const wire::StableEntityId& id : in.delete_entities()) patch.delete_entities.push_back(StableEntityId{id.value()});
  patch.replace_components.reserve(static_cast<std::size_t>(in.replace_components_size()));
  for (const wire::ComponentReplacement& r : in.replace_components()) patch.replace_components.push_back(replacement_from_proto(r));
  for (const wire::ComponentDeletion& d : in.delete_components()) {
    patch.delete_components.push_back({StableEntityId{d.entity_id().value()}, StableComponentTypeId{d.type_id()}});
  }
  patch.replace_assets.reserve(static_cast<std::size_t>(in.replace_assets_size()));
  for (const wire::CookedAssetBlob& asset : in.replace_assets()) patch.replace_assets.push_back(asset_from_proto(asset));
  for (const wire::StableAssetId& id : in.delete_assets()) patch.delete_assets.push_back(StableAssetId{id.value()});
  // Sets the flag together with the settings; a patch without them leaves both as the struct
  // starts them.
  if (in.has_world_settings()) {
    patch.world_settings = world_settings_from_proto(in.world_settings());
    patch.has_world_settings = true;
  }
  patch.preserve_simulation_state = in.preserve_simulation_state();
  return patch;
}

wire::AuthoringPreviewPatch to_proto(const AuthoringPreviewPatch& preview) {
  wire::AuthoringPreviewPatch out;
  out.set_session_id(preview.session_id);
  out.set_source_client_id(preview.source_client_id);
  out.set_scene_uri(preview.scene_uri);
  out.set_workspace(preview.workspace);
  out.set_base_revision(preview.base_revision);
  out.set_sequence(preview.sequence);
  // Goes through the number, so a phase beyond 3 is sent as 1. The outer cast relies on the wire
  // enum using the same numbers as AuthoringPreviewPhase.
  out.set_phase(static_cast<wire::AuthoringPreviewPatch_Phase>(preview_phase(static_cast<std::uint32_t>(preview.phase))));
  out.mutable_replace_components()->Reserve(static_cast<int>(preview.replace_components.size()));
  for (const ComponentReplacement& r : preview.replace_components) fill_replacement(*out.add_replace_components(), r);
  for (const std::string& path : preview.entity_paths) out.add_entity_paths(path);
  return out;
}

AuthoringPreviewPatch from_proto(const wire::AuthoringPreviewPatch& in) {
  AuthoringPreviewPatch preview;
  preview.session_id = in.session_id();
  preview.source_client_id = in.source_client_id();
  preview.scene_uri = in.scene_uri();
  preview.workspace = in.workspace();
  preview.base_revision = in.base_revision();
  preview.sequence = in.sequence();
  // A wire number outside 0 to 3 becomes 1, a negative one included, because the cast to unsigned
  // first turns it into a large value.
  preview.phase = static_cast<AuthoringPreviewPhase>(preview_phase(static_cast<std::uint32_t>(in.phase())));
  preview.replace_components.reserve(static_cast<std::size_t>(in.replace_components_size()));
  for (const wire::ComponentReplacement& r : in.replace_components()) preview.replace_components.push_back(replacement_from_proto(r));
  preview.entity_paths.reserve(static_cast<std::size_t>(in.entity_paths_size()));
  preview.entity_paths.assign(in.entity_paths().begin(), in.entity_paths().end());
  return preview;
}

namespace {
// The index is the numeric value of RuntimeGraphicsApi, so the order must match that enum; an
// inserted name would shift those after it. The texts themselves go over the wire, so a peer with
// another spelling would no longer recognise them.
constexpr std::array<std::string_view, 6> kGraphicsApis{"unknown", "metal", "webgpu", "d3d11", "opengl", "gles3"};
}

// Taking a mutable sub-message creates it, so texture, mesh, shader, audio and limits are present
// in the result even when their fields are zero.
wire::RuntimeCapabilities to_proto(const RuntimeCapabilities& c) {
  wire::RuntimeCapabilities out;
  out.set_session_id(c.session_id);
  out.set_cpu_architecture(c.cpu_architecture);
  const auto api = static_cast<std::uint32_t>(c.graphics_api);
  // A value past the end of the table leaves the text empty, which from_proto reads as Unknown.
  if (api < kGraphicsApis.size()) out.set_graphics_api(std::string(kGraphicsApis[api]));
  wire::TextureRuntimeCapabilities* t = out.mutable_texture();
  t->set_rgba8(c.texture.rgba8);
  t->set_bc7(c.texture.bc7);
  t->set_bc5(c.texture.bc5);
  t->set_bc4(c.texture.bc4);
  t->set_etc2(c.texture.etc2);
  t->set_eac(c.texture.eac);
  t->set_astc_4x4(c.texture.astc_4x4);
  t->set_astc_6x6(c.texture.astc_6x6);
  t->set_basis_uastc_transcode(c.texture.basis_uastc_transcode);
  t->set_max_dimension_2d(c.texture.max_dimension_2d);
  t->set_max_mip_count(c.texture.max_mip_count);
  wire::MeshRuntimeCapabilities* m = out.mutable_mesh();
  m->set_uint32_indices(c.mesh.uint32_indices);
  m->set_half_float_vertices(c.mesh.half_float_vertices);
  m->set_mesh_shaders(c.mesh.mesh_shaders);
  m->set_normalized_vertex_formats(c.mesh.normalized_vertex_formats);
  m->set_max_vertex_attributes(c.mesh.max_vertex_attributes);
  m->set_max_vertex_stride(c.mesh.max_vertex_stride);
  wire::ShaderRuntimeCapabilities* s = out.mutable_shader();
  for (const std::string& f : c.shader.formats) s->add_formats(f);
  for (const std::string& f : c.shader.features) s->add_features(f);
  // The struct has one feature level and the message a list. An empty level adds no element, so it
  // does not arrive as a list with one empty text.
  if (!c.shader.feature_level.empty()) s->add_feature_levels(c.shader.feature_level);
  wire::AudioRuntimeCapabilities* a = out.mutable_audio();
  for (const std::string& codec : c.audio.codecs) a->add_codecs(codec);
  a->set_max_channels(c.audio.max_channels);
  a->set_max_sample_rate(c.audio.max_sample_rate);
  a->set_preferred_sample_rate(c.audio.preferred_sample_rate);
  wire::RuntimeResourceLimits* l = out.mutable_limits();
  l->set_texture_resident_bytes(c.limits.texture_resident_bytes);
  l->set_mesh_resident_bytes(c.limits.mesh_resident_bytes);
  l->set_total_resident_bytes(c.limits.total_resident_bytes);
  l->set_max_single_artifact_bytes(c.limits.max_single_artifact_bytes);
  return out;
}

RuntimeCapabilities from_proto(const wire::RuntimeCapabilities& in) {
  RuntimeCapabilities c;
  c.session_id = in.session_id();
  c.cpu_architecture = in.cpu_architecture();
  c.graphics_api = RuntimeGraphicsApi::Unknown;
  // Starts at 1 because Unknown is already set and "unknown" would lead to the same value. The
  // comparison is exact, so "Metal" with a capital stays Unknown.
  for (std::size_t i = 1; i < kGraphicsApis.size(); ++i) {
    if (in.graphics_api() == kGraphicsApis[i]) c.graphics_api = static_cast<RuntimeGraphicsApi>(i);
  }
  // Flags of an absent sub-message read false, as the wire defaults say; limits keep the
  // engine's defaults unless the message states one.
  const wire::TextureRuntimeCapabilities& t = in.texture();
  c.texture.rgba8 = t.rgba8();
  c.texture.bc7 = t.bc7();
  c.texture.bc5 = t.bc5();
  c.texture.bc4 = t.bc4();
  c.texture.etc2 = t.etc2();
  c.texture.eac = t.eac();
  c.texture.astc_4x4 = t.astc_4x4();
  c.texture.astc_6x6 = t.astc_6x6();
  c.texture.basis_uastc_transcode = t.basis_uastc_transcode();
  // A field that was not sent reads as 0 and cannot be told from a stated 0 here; both keep the
  // struct's default. A stated 4096 replaces it.
  if (t.max_dimension_2d() != 0) c.texture.max_dimension_2d = t.max_dimension_2d();
  if (t.max_mip_count() != 0) c.texture.max_mip_count = t.max_mip_count();
  const wire::MeshRuntimeCapabilities& m = in.mesh();
  c.mesh.uint32_indices = m.uint32_indices();
  c.mesh.half_float_vertices = m.half_float_vertices();
  c.mesh.mesh_shaders = m.mesh_shaders();
  c.mesh.normalized_vertex_formats = m.normalized_vertex_formats();
  if (m.max_vertex_attributes() != 0) c.mesh.max_vertex_attributes = m.max_vertex_attributes();
  if (m.max_vertex_stride() != 0) c.mesh.max_vertex_stride = m.max_vertex_stride();
  const wire::ShaderRuntimeCapabilities& s = in.shader();
  c.shader.formats.assign(s.formats().begin(), s.formats().end());
  c.shader.features.assign(s.features().begin(), s.features().end());
  // Takes the first entry and ignores further ones; to_proto writes at most one.
  c.shader.feature_level = s.feature_levels_size() > 0 ? s.feature_levels(0) : std::string();
  const wire::AudioRuntimeCapabilities& a = in.audio();
  c.audio.codecs.assign(a.codecs().begin(), a.codecs().end());
  // Channels and sample rates keep the struct's defaults when 0, while the codec list above is
  // replaced even by an empty one.
  if (a.max_channels() != 0) c.audio.max_channels = a.max_channels();
  if (a.max_sample_rate() != 0) c.audio.max_sample_rate = a.max_sample_rate();
  if (a.preferred_sample_rate() != 0) c.audio.preferred_sample_rate = a.preferred_sample_rate();
  const wire::RuntimeResourceLimits& l = in.limits();
  c.limits.texture_resident_bytes = l.texture_resident_bytes();
  c.limits.mesh_resident_bytes = l.mesh_resident_bytes();
  c.limits.total_resident_bytes = l.total_resident_bytes();
  c.limits.max_single_artifact_bytes = l.max_single_artifact_bytes();
  return c;
}

}  // namespace nalvo::transport
