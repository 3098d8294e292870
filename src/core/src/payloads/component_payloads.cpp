#include "nalvo/payloads/component_payloads.h"

#include <algorithm>

namespace nalvo {

namespace {

void write_bool32(BinaryWriter& writer, bool value) { writer.write_u32(value ? 1u : 0u); }
bool read_bool32(BinaryReader& reader) { return reader.read_u32() != 0; }

// Fields appended in later layouts are read only while the payload still has bytes.
bool has_more(const BinaryReader& reader) { return reader.remaining() > 0; }

// A property holds three texts, so it needs at least their three length prefixes.
constexpr std::uint64_t kMinScriptPropertyBytes = 12;

}  // namespace

Bytes encode_name_payload(const Name& record) {
  BinaryWriter writer;
  writer.write_string(record.value);
  return std::move(writer).bytes();
}

Name decode_name_payload(ByteSpan payload) {
  BinaryReader reader(payload);
  return Name{reader.read_string()};
}

Bytes encode_script_payload(const Script& record) {
  BinaryWriter writer;
  writer.write_string(record.module);
  writer.write_u32(static_cast<std::uint32_t>(record.properties.size()));
  for (const ScriptProperty& property : record.properties) {
    writer.write_string(property.name);
    writer.write_string(property.kind);
    writer.write_string(property.value);
  }
  return std::move(writer).bytes();
}

Script decode_script_payload(ByteSpan payload) {
  BinaryReader reader(payload);
  Script record;
  record.module = reader.read_string();
  if (!has_more(reader)) return record;
  const std::uint32_t count = reader.read_u32();
  reserve_bounded(record.properties, count, reader, kMinScriptPropertyBytes);
  for (std::uint32_t i = 0; i < count; ++i) {
    ScriptProperty property;
    property.name = reader.read_string();
    property.kind = reader.read_string();
    property.value = reader.read_string();
    record.properties.push_back(std::move(property));
  }
  return record;
}

Bytes encode_transform_payload(const Transform& record) {
  BinaryWriter writer;
  write_f32_array(writer, record.translation);
  write_f32_array(writer, record.rotation_radians);
  write_f32_array(writer, record.scale);
  return std::move(writer).bytes();
}

Transform decode_transform_payload(ByteSpan payload) {
  BinaryReader reader(payload);
  Transform record;
  read_f32_array(reader, record.translation);
  read_f32_array(reader, record.rotation_radians);
  read_f32_array(reader, record.scale);
  return record;
}

Bytes encode_render_shape_payload(const RenderShape& record) {
  BinaryWriter writer;
  writer.write_u32(record.kind);
  write_f32_array(writer, record.color);
  write_f32_array(writer, record.dimensions);
  return std::move(writer).bytes();
}

RenderShape decode_render_shape_payload(ByteSpan payload) {
  BinaryReader reader(payload);
  RenderShape record;
  const std::uint32_t kind = reader.read_u32();
  record.kind = kind > 3 ? 0 : kind;
  read_f32_array(reader, record.color);
  read_f32_array(reader, record.dimensions);
  return record;
}

Bytes encode_mesh_asset_payload(const MeshAsset& record) {
  BinaryWriter writer;
  writer.write_u64(record.asset_id.value);
  write_f32_array(writer, record.proxy_dimensions);
  writer.write_string(record.asset_path);
  return std::move(writer).bytes();
}

MeshAsset decode_mesh_asset_payload(ByteSpan payload) {
  BinaryReader reader(payload);
  MeshAsset record;
  record.asset_id = StableAssetId{reader.read_u64()};
  read_f32_array(reader, record.proxy_dimensions);
  if (has_more(reader)) record.asset_path = reader.read_string();
  return record;
}

namespace {
// MeshCollider and MaterialBinding share one layout: an id, then an optional path.
Bytes encode_id_and_path(StableAssetId id, const std::string& path) {
  BinaryWriter writer;
  writer.write_u64(id.value);
  writer.write_string(path);
  return std::move(writer).bytes();
}

void decode_id_and_path(ByteSpan payload, StableAssetId& id, std::string& path) {
  BinaryReader reader(payload);
  id = StableAssetId{reader.read_u64()};
  if (has_more(reader)) path = reader.read_string();
}
}  // namespace

Bytes encode_mesh_collider_payload(const MeshCollider& record) {
  return encode_id_and_path(record.asset_id, record.asset_path);
}

MeshCollider decode_mesh_collider_payload(ByteSpan payload) {
  MeshCollider record;
  decode_id_and_path(payload, record.asset_id, record.asset_path);
  return record;
}

Bytes encode_material_binding_payload(const MaterialBinding& record) {
  return encode_id_and_path(record.material_id, record.material_path);
}

MaterialBinding decode_material_binding_payload(ByteSpan payload) {
  MaterialBinding record;
  decode_id_and_path(payload, record.material_id, record.material_path);
  return record;
}

Bytes encode_audio_source_payload(const AudioSource& record) {
  BinaryWriter writer;
  writer.write_u64(record.asset_id.value);
  write_f32(writer, record.volume);
  write_bool32(writer, record.loop);
  write_bool32(writer, record.autoplay);
  write_bool32(writer, record.spatial);
  write_f32(writer, record.min_distance);
  write_f32(writer, record.max_distance);
  return std::move(writer).bytes();
}

AudioSource decode_audio_source_payload(ByteSpan payload) {
  BinaryReader reader(payload);
  AudioSource record;
  record.asset_id = StableAssetId{reader.read_u64()};
  record.volume = read_f32(reader);
  record.loop = read_bool32(reader);
  if (has_more(reader)) record.autoplay = read_bool32(reader);
  if (has_more(reader)) record.spatial = read_bool32(reader);
  if (has_more(reader)) record.min_distance = read_f32(reader);
  if (has_more(reader)) record.max_distance = read_f32(reader);
  record.playing = record.autoplay;
  return record;
}

Bytes encode_light_payload(const Light& record) {
  BinaryWriter writer;
  writer.write_u32(record.kind);
  write_f32_array(writer, record.color);
  write_f32(writer, record.intensity);
  write_f32(writer, record.range);
  write_bool8(writer, record.casts_shadows);
  return std::move(writer).bytes();
}

Light decode_light_payload(ByteSpan payload) {
  BinaryReader reader(payload);
  Light record;
  const std::uint32_t kind = reader.read_u32();
  record.kind = kind > 1 ? 0 : kind;
  read_f32_array(reader, record.color);
  record.intensity = read_f32(reader);
  record.range = read_f32(reader);
  if (has_more(reader)) record.casts_shadows = read_bool8(reader);
  return record;
}

Bytes encode_camera_payload(const Camera& record) {
  BinaryWriter writer;
  write_f32(writer, record.fov_degrees);
  write_f32(writer, record.near_clip);
  write_f32(writer, record.far_clip);
  write_bool8(writer, record.primary);
  return std::move(writer).bytes();
}

Camera decode_camera_payload(ByteSpan payload) {
  BinaryReader reader(payload);
  Camera record;
  record.fov_degrees = read_f32(reader);
  record.near_clip = read_f32(reader);
  record.far_clip = read_f32(reader);
  if (has_more(reader)) record.primary = read_bool8(reader);
  return record;
}

Bytes encode_rigid_body_payload(const RigidBody& record) {
  BinaryWriter writer;
  writer.write_u32(record.body_type);
  writer.write_u32(record.collider);
  write_f32(writer, record.mass);
  write_f32(writer, record.friction);
  write_f32(writer, record.restitution);
  write_f32(writer, record.gravity_factor);
  write_f32_array(writer, record.collider_dimensions);
  return std::move(writer).bytes();
}

RigidBody decode_rigid_body_payload(ByteSpan payload) {
  BinaryReader reader(payload);
  RigidBody record;
  const std::uint32_t body_type = reader.read_u32();
  const std::uint32_t collider = reader.read_u32();
  record.body_type = body_type > 2 ? 1 : body_type;
  record.collider = collider > 4 ? 0 : collider;
  record.mass = read_f32(reader);
  record.friction = read_f32(reader);
  record.restitution = read_f32(reader);
  record.gravity_factor = read_f32(reader);
  for (float& d : record.collider_dimensions) {
    if (!has_more(reader)) break;
    d = read_f32(reader);
  }
  return record;
}

Bytes encode_ping_pong_motion_payload(const PingPongMotion& record) {
  BinaryWriter writer;
  writer.write_u32(record.axis);
  write_f32(writer, record.amplitude);
  write_f32(writer, record.speed);
  write_f32(writer, record.phase);
  return std::move(writer).bytes();
}

PingPongMotion decode_ping_pong_motion_payload(ByteSpan payload) {
  BinaryReader reader(payload);
  PingPongMotion record;
  record.axis = reader.read_u32();
  record.amplitude = read_f32(reader);
  record.speed = read_f32(reader);
  record.phase = read_f32(reader);
  return record;
}

Bytes encode_orbit2d_payload(const Orbit2D& record) {
  BinaryWriter writer;
  write_f32(writer, record.radius);
  write_f32(writer, record.speed);
  write_f32(writer, record.phase);
  return std::move(writer).bytes();
}

Orbit2D decode_orbit2d_payload(ByteSpan payload) {
  BinaryReader reader(payload);
  Orbit2D record;
  record.radius = read_f32(reader);
  record.speed = read_f32(reader);
  record.phase = read_f32(reader);
  return record;
}

Bytes encode_spin2d_payload(const Spin2D& record) {
  BinaryWriter writer;
  write_f32(writer, record.angular_speed);
  writer.write_u32(std::min<std::uint32_t>(record.axis, 2));
  return std::move(writer).bytes();
}

Spin2D decode_spin2d_payload(ByteSpan payload) {
  BinaryReader reader(payload);
  Spin2D record;
  record.angular_speed = read_f32(reader);
  record.axis = has_more(reader) ? std::min<std::uint32_t>(reader.read_u32(), 2) : 2;
  return record;
}

Bytes encode_pulse_scale_payload(const PulseScale& record) {
  BinaryWriter writer;
  write_f32(writer, record.amplitude);
  write_f32(writer, record.speed);
  write_f32(writer, record.phase);
  return std::move(writer).bytes();
}

PulseScale decode_pulse_scale_payload(ByteSpan payload) {
  BinaryReader reader(payload);
  PulseScale record;
  record.amplitude = read_f32(reader);
  record.speed = read_f32(reader);
  record.phase = read_f32(reader);
  return record;
}

Bytes encode_keyboard_move2d_payload(const KeyboardMove2D& record) {
  BinaryWriter writer;
  write_f32(writer, record.speed);
  return std::move(writer).bytes();
}

KeyboardMove2D decode_keyboard_move2d_payload(ByteSpan payload) {
  BinaryReader reader(payload);
  KeyboardMove2D record;
  record.speed = read_f32(reader);
  return record;
}

}  // namespace nalvo
