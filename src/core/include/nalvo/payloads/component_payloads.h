#pragma once

// The plain authored components and the payload of each. These payloads carry no magic,
// version or length: the component type id fixes the layout, and fields added later are
// only ever appended, so an older, shorter payload still decodes (the missing tail keeps
// its defaults) and bytes after the last known field are ignored.
//
// Every decoder reads through BinaryReader, so a payload cut short anywhere throws
// std::runtime_error("cooked binary read exceeded buffer"). Out-of-range enumerations are
// replaced, never rejected. Encoders write the newest layout and cannot fail.
//
// Member defaults are the values a field keeps when its part of the payload is absent;
// fields that every payload carries start at zero (a transform at the identity).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "nalvo/binary_stream.h"
#include "nalvo/world/stable_id.h"

namespace nalvo {

struct Name {
  std::string value;
  friend bool operator==(const Name&, const Name&) = default;
};

struct ScriptProperty {
  std::string name;
  std::string kind;   // the authored value type, as text
  std::string value;  // the value, as text
  friend bool operator==(const ScriptProperty&, const ScriptProperty&) = default;
};

struct Script {
  std::string module;
  std::vector<ScriptProperty> properties;
  friend bool operator==(const Script&, const Script&) = default;
};

struct Transform {
  std::array<float, 3> translation{0.0f, 0.0f, 0.0f};
  std::array<float, 3> rotation_radians{0.0f, 0.0f, 0.0f};  // Euler X, Y, Z
  std::array<float, 3> scale{1.0f, 1.0f, 1.0f};
  friend bool operator==(const Transform&, const Transform&) = default;
};

struct RenderShape {
  std::uint32_t kind = 0;  // 0 to 3
  std::array<float, 4> color{0.0f, 0.0f, 0.0f, 0.0f};
  std::array<float, 3> dimensions{0.0f, 0.0f, 0.0f};
  friend bool operator==(const RenderShape&, const RenderShape&) = default;
};

struct MeshAsset {
  StableAssetId asset_id;
  std::string asset_path;
  std::array<float, 3> proxy_dimensions{1.0f, 1.0f, 1.0f};
  friend bool operator==(const MeshAsset&, const MeshAsset&) = default;
};

struct MeshCollider {
  StableAssetId asset_id;
  std::string asset_path;
  friend bool operator==(const MeshCollider&, const MeshCollider&) = default;
};

struct MaterialBinding {
  StableAssetId material_id;
  std::string material_path;
  friend bool operator==(const MaterialBinding&, const MaterialBinding&) = default;
};

struct AudioSource {
  StableAssetId asset_id;
  float volume = 0.0f;
  bool loop = false;
  bool autoplay = true;
  bool playing = true;  // runtime state, not stored; starts equal to autoplay
  bool spatial = false;
  float min_distance = 1.0f;
  float max_distance = 50.0f;
  friend bool operator==(const AudioSource&, const AudioSource&) = default;
};

struct Light {
  std::uint32_t kind = 0;  // 0 or 1
  std::array<float, 3> color{0.0f, 0.0f, 0.0f};
  float intensity = 0.0f;
  float range = 0.0f;
  bool casts_shadows = true;
  friend bool operator==(const Light&, const Light&) = default;
};

struct Camera {
  float fov_degrees = 0.0f;
  float near_clip = 0.0f;
  float far_clip = 0.0f;
  bool primary = true;
  friend bool operator==(const Camera&, const Camera&) = default;
};

struct RigidBody {
  std::uint32_t body_type = 1;  // 0 static, 1 dynamic, 2 kinematic
  std::uint32_t collider = 0;   // 0 from the render shape, 1 box, 2 sphere, 3 cylinder, 4 capsule
  float mass = 0.0f;
  float friction = 0.0f;
  float restitution = 0.0f;
  float gravity_factor = 0.0f;
  std::array<float, 3> collider_dimensions{0.0f, 0.0f, 0.0f};
  friend bool operator==(const RigidBody&, const RigidBody&) = default;
};

struct PingPongMotion {
  std::uint32_t axis = 0;
  float amplitude = 0.0f;
  float speed = 0.0f;
  float phase = 0.0f;
  friend bool operator==(const PingPongMotion&, const PingPongMotion&) = default;
};

struct Orbit2D {
  float radius = 0.0f;
  float speed = 0.0f;
  float phase = 0.0f;
  friend bool operator==(const Orbit2D&, const Orbit2D&) = default;
};

struct Spin2D {
  float angular_speed = 0.0f;
  std::uint32_t axis = 2;  // 0 X, 1 Y, 2 Z
  friend bool operator==(const Spin2D&, const Spin2D&) = default;
};

struct PulseScale {
  float amplitude = 0.0f;
  float speed = 0.0f;
  float phase = 0.0f;
  friend bool operator==(const PulseScale&, const PulseScale&) = default;
};

struct KeyboardMove2D {
  float speed = 0.0f;
  std::array<float, 2> runtime_offset{0.0f, 0.0f};  // runtime state, never stored
  friend bool operator==(const KeyboardMove2D&, const KeyboardMove2D&) = default;
};

Bytes encode_name_payload(const Name& record);
Name decode_name_payload(ByteSpan payload);

Bytes encode_script_payload(const Script& record);
Script decode_script_payload(ByteSpan payload);

Bytes encode_transform_payload(const Transform& record);
Transform decode_transform_payload(ByteSpan payload);

Bytes encode_render_shape_payload(const RenderShape& record);
RenderShape decode_render_shape_payload(ByteSpan payload);

Bytes encode_mesh_asset_payload(const MeshAsset& record);
MeshAsset decode_mesh_asset_payload(ByteSpan payload);

Bytes encode_mesh_collider_payload(const MeshCollider& record);
MeshCollider decode_mesh_collider_payload(ByteSpan payload);

Bytes encode_material_binding_payload(const MaterialBinding& record);
MaterialBinding decode_material_binding_payload(ByteSpan payload);

Bytes encode_audio_source_payload(const AudioSource& record);
AudioSource decode_audio_source_payload(ByteSpan payload);

Bytes encode_light_payload(const Light& record);
Light decode_light_payload(ByteSpan payload);

Bytes encode_camera_payload(const Camera& record);
Camera decode_camera_payload(ByteSpan payload);

Bytes encode_rigid_body_payload(const RigidBody& record);
RigidBody decode_rigid_body_payload(ByteSpan payload);

Bytes encode_ping_pong_motion_payload(const PingPongMotion& record);
PingPongMotion decode_ping_pong_motion_payload(ByteSpan payload);

Bytes encode_orbit2d_payload(const Orbit2D& record);
Orbit2D decode_orbit2d_payload(ByteSpan payload);

Bytes encode_spin2d_payload(const Spin2D& record);
Spin2D decode_spin2d_payload(ByteSpan payload);

Bytes encode_pulse_scale_payload(const PulseScale& record);
PulseScale decode_pulse_scale_payload(ByteSpan payload);

Bytes encode_keyboard_move2d_payload(const KeyboardMove2D& record);
KeyboardMove2D decode_keyboard_move2d_payload(ByteSpan payload);

}  // namespace nalvo
