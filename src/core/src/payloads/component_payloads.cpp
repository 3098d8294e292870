/*
 * Converts component records to bytes and back. Each record type has one generic layout that is
 * passed to both `encode_fields` and `decode_fields`, so the order of writing and the order of
 * reading cannot drift apart. Some decoders then correct the record, replacing unknown kinds,
 * limiting an axis or deriving a field that is not stored. The layouts are the stored format: a
 * new field goes at the end behind its own `io.more()`, and existing fields keep their order and
 * width.
 */
#include "nalvo/payloads/component_payloads.h"

#include <algorithm>

#include "nalvo/binary_fields.h"

namespace nalvo {

namespace {

// Each layout names its fields once, in stored order; `io.more()` guards the fields that
// later layouts appended. Decoders fix up what was read (out-of-range kinds are replaced)
// after the layout has run.

// A property holds three texts, so it needs at least their three length prefixes.
constexpr std::uint64_t kMinScriptPropertyBytes = 12;

constexpr auto kNameLayout = [](auto& io, auto& r) { io.string(r.value); };

constexpr auto kScriptLayout = [](auto& io, auto& r) {
  io.string(r.module);
  // A payload that ends after the module name leaves the properties as the record initialises
  // them.
  if (!io.more()) return;
  // Three empty texts take 3 * 4 = 12 bytes, so 120 remaining bytes can hold ten properties at
  // most.
  io.list(r.properties, kMinScriptPropertyBytes, [](auto& item_io, auto& property) {
    item_io.string(property.name);
    item_io.string(property.kind);
    item_io.string(property.value);
  });
};

// None of the three fields is guarded, so a stored transform has to contain them all.
constexpr auto kTransformLayout = [](auto& io, auto& r) {
  io.f32s(r.translation);
  io.f32s(r.rotation_radians);
  io.f32s(r.scale);
};

constexpr auto kRenderShapeLayout = [](auto& io, auto& r) {
  io.u32(r.kind);
  io.f32s(r.color);
  io.f32s(r.dimensions);
};

constexpr auto kMeshAssetLayout = [](auto& io, auto& r) {
  io.id(r.asset_id);
  io.f32s(r.proxy_dimensions);
  // The path is optional in the payload, while the id and the proxy dimensions are required.
  if (io.more()) io.string(r.asset_path);
};

// MeshCollider and MaterialBinding share one layout: an id, then an optional path.
constexpr auto kIdAndPathLayout = [](auto& io, auto& id, auto& path) {
  // The id and path come in as separate arguments because the two records name their id and path
  // fields differently.
  io.id(id);
  if (io.more()) io.string(path);
};
constexpr auto kMeshColliderLayout = [](auto& io, auto& r) { kIdAndPathLayout(io, r.asset_id, r.asset_path); };
constexpr auto kMaterialBindingLayout = [](auto& io, auto& r) { kIdAndPathLayout(io, r.material_id, r.material_path); };

constexpr auto kAudioSourceLayout = [](auto& io, auto& r) {
  io.id(r.asset_id);
  io.f32(r.volume);
  io.bool32(r.loop);
  // Each of these four fields has its own guard, so a payload may end after any one of them and
  // the rest keep their initial values. `playing` is not stored; the decoder derives it.
  if (io.more()) io.bool32(r.autoplay);
  if (io.more()) io.bool32(r.spatial);
  if (io.more()) io.f32(r.min_distance);
  if (io.more()) io.f32(r.max_distance);
};

constexpr auto kLightLayout = [](auto& io, auto& r) {
  io.u32(r.kind);
  io.f32s(r.color);
  io.f32(r.intensity);
  io.f32(r.range);
  // This flag is stored with `bool8`, while the audio flags use `bool32`. The width is part of the
  // format, so the two calls are not interchangeable.
  if (io.more()) io.bool8(r.casts_shadows);
};

constexpr auto kCameraLayout = [](auto& io, auto& r) {
  io.f32(r.fov_degrees);
  io.f32(r.near_clip);
  io.f32(r.far_clip);
  if (io.more()) io.bool8(r.primary);
};

constexpr auto kRigidBodyLayout = [](auto& io, auto& r) {
  io.u32(r.body_type);
  io.u32(r.collider);
  io.f32(r.mass);
  io.f32(r.friction);
  io.f32(r.restitution);
  io.f32(r.gravity_factor);
  // Each dimension came on its own; an older payload stops anywhere among them.
  for (auto& d : r.collider_dimensions) {
    // Stopping here leaves the remaining dimensions at the values the record starts with.
    if (!io.more()) break;
    io.f32(d);
  }
};

constexpr auto kPingPongMotionLayout = [](auto& io, auto& r) {
  io.u32(r.axis);
  io.f32(r.amplitude);
  io.f32(r.speed);
  io.f32(r.phase);
};

constexpr auto kOrbit2DLayout = [](auto& io, auto& r) {
  io.f32(r.radius);
  io.f32(r.speed);
  io.f32(r.phase);
};

constexpr auto kSpin2DLayout = [](auto& io, auto& r) {
  io.f32(r.angular_speed);
  if (io.more()) io.u32(r.axis);
};

constexpr auto kPulseScaleLayout = [](auto& io, auto& r) {
  io.f32(r.amplitude);
  io.f32(r.speed);
  io.f32(r.phase);
};

constexpr auto kKeyboardMove2DLayout = [](auto& io, auto& r) { io.f32(r.speed); };

// The stored kind when it is known, else `fallback`.
std::uint32_t known_or(std::uint32_t value, std::uint32_t max, std::uint32_t fallback) {
  // `max` is itself a known value: with max 3 and fallback 0, a stored 3 stays 3 and a 4 becomes
  // 0.
  return value > max ? fallback : value;
}

}  // namespace

Bytes encode_name_payload(const Name& record) { return encode_fields(record, kNameLayout); }
Name decode_name_payload(ByteSpan payload) { return decode_fields<Name>(payload, kNameLayout); }

Bytes encode_script_payload(const Script& record) { return encode_fields(record, kScriptLayout); }
Script decode_script_payload(ByteSpan payload) { return decode_fields<Script>(payload, kScriptLayout); }

Bytes encode_transform_payload(const Transform& record) { return encode_fields(record, kTransformLayout); }
Transform decode_transform_payload(ByteSpan payload) { return decode_fields<Transform>(payload, kTransformLayout); }

// The kind is written as it is given; the range check happens on decoding.
Bytes encode_render_shape_payload(const RenderShape& record) { return encode_fields(record, kRenderShapeLayout); }
RenderShape decode_render_shape_payload(ByteSpan payload) {
  RenderShape record = decode_fields<RenderShape>(payload, kRenderShapeLayout);
  record.kind = known_or(record.kind, 3, 0);
  return record;
}

Bytes encode_mesh_asset_payload(const MeshAsset& record) { return encode_fields(record, kMeshAssetLayout); }
// `runtime_asset_roots` and `runtime_visual_mesh_roots` take their mesh ids from this decoder and
// skip the component if it throws.
MeshAsset decode_mesh_asset_payload(ByteSpan payload) { return decode_fields<MeshAsset>(payload, kMeshAssetLayout); }

Bytes encode_mesh_collider_payload(const MeshCollider& record) { return encode_fields(record, kMeshColliderLayout); }
MeshCollider decode_mesh_collider_payload(ByteSpan payload) {
  return decode_fields<MeshCollider>(payload, kMeshColliderLayout);
}

Bytes encode_material_binding_payload(const MaterialBinding& record) {
  return encode_fields(record, kMaterialBindingLayout);
}
MaterialBinding decode_material_binding_payload(ByteSpan payload) {
  return decode_fields<MaterialBinding>(payload, kMaterialBindingLayout);
}

Bytes encode_audio_source_payload(const AudioSource& record) { return encode_fields(record, kAudioSourceLayout); }
AudioSource decode_audio_source_payload(ByteSpan payload) {
  AudioSource record = decode_fields<AudioSource>(payload, kAudioSourceLayout);
  // Whether the source is playing follows from autoplay, so a record with `playing` set and
  // `autoplay` clear comes back with both clear.
  record.playing = record.autoplay;
  return record;
}

Bytes encode_light_payload(const Light& record) { return encode_fields(record, kLightLayout); }
Light decode_light_payload(ByteSpan payload) {
  Light record = decode_fields<Light>(payload, kLightLayout);
  // Kinds 0 and 1 are known; a larger value becomes 0.
  record.kind = known_or(record.kind, 1, 0);
  return record;
}

Bytes encode_camera_payload(const Camera& record) { return encode_fields(record, kCameraLayout); }
Camera decode_camera_payload(ByteSpan payload) { return decode_fields<Camera>(payload, kCameraLayout); }

Bytes encode_rigid_body_payload(const RigidBody& record) { return encode_fields(record, kRigidBodyLayout); }
RigidBody decode_rigid_body_payload(ByteSpan payload) {
  RigidBody record = decode_fields<RigidBody>(payload, kRigidBodyLayout);
  // An unknown body type falls back to 1, not 0: a stored 3 becomes 1, while 0, 1 and 2 are kept.
  // An unknown collider, 5 or above, falls back to 0.
  record.body_type = known_or(record.body_type, 2, 1);
  record.collider = known_or(record.collider, 4, 0);
  return record;
}

Bytes encode_ping_pong_motion_payload(const PingPongMotion& record) {
  return encode_fields(record, kPingPongMotionLayout);
}
PingPongMotion decode_ping_pong_motion_payload(ByteSpan payload) {
  return decode_fields<PingPongMotion>(payload, kPingPongMotionLayout);
}

Bytes encode_orbit2d_payload(const Orbit2D& record) { return encode_fields(record, kOrbit2DLayout); }
Orbit2D decode_orbit2d_payload(ByteSpan payload) { return decode_fields<Orbit2D>(payload, kOrbit2DLayout); }

// The axis is clamped both ways, so a stored axis is always one of X, Y and Z; an older
// payload without it spins about Z.
Bytes encode_spin2d_payload(const Spin2D& record) {
  // The caller's record is const, so the limit is applied to a copy.
  Spin2D stored = record;
  stored.axis = std::min<std::uint32_t>(stored.axis, 2);
  return encode_fields(stored, kSpin2DLayout);
}
Spin2D decode_spin2d_payload(ByteSpan payload) {
  Spin2D record = decode_fields<Spin2D>(payload, kSpin2DLayout);
  // The encoder's limit does not cover bytes produced elsewhere, so it is repeated here: a stored
  // axis of 7 becomes 2.
  record.axis = std::min<std::uint32_t>(record.axis, 2);
  return record;
}

Bytes encode_pulse_scale_payload(const PulseScale& record) { return encode_fields(record, kPulseScaleLayout); }
PulseScale decode_pulse_scale_payload(ByteSpan payload) {
  return decode_fields<PulseScale>(payload, kPulseScaleLayout);
}

Bytes encode_keyboard_move2d_payload(const KeyboardMove2D& record) {
  return encode_fields(record, kKeyboardMove2DLayout);
}
KeyboardMove2D decode_keyboard_move2d_payload(ByteSpan payload) {
  return decode_fields<KeyboardMove2D>(payload, kKeyboardMove2DLayout);
}

}  // namespace nalvo
