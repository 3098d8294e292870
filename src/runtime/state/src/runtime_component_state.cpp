#include "nalvo/state/runtime_component_state.h"

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nalvo {

namespace {

// Encoders, one per component type ----------------------------------------------------------

void encode(BinaryWriter& w, const RuntimeTransform& c) { write_runtime_transform(w, c); }

void encode(BinaryWriter& w, const RuntimeParentOverride& c) {
  w.write_u64(c.original_parent.value);
  write_bool8(w, c.had_original_parent);
}

void encode(BinaryWriter& w, const RuntimeGroups& c) {
  if (c.groups.size() > UINT32_MAX) throw std::runtime_error("runtime groups have too many names to encode");
  w.write_u32(static_cast<std::uint32_t>(c.groups.size()));
  for (const std::string& group : c.groups) w.write_string(group);
}

void encode(BinaryWriter& w, const AudioSource& c) {
  w.write_u64(c.asset_id.value);
  write_f32(w, c.volume);
  write_bool8(w, c.loop);
  write_bool8(w, c.autoplay);
  write_bool8(w, c.playing);
}

void encode(BinaryWriter& w, const AnimationPlayback& c) {
  w.write_u32(c.start_frame);
  w.write_u32(c.end_frame);
  write_f32(w, c.frames_per_second);
  write_f32(w, c.elapsed_seconds);
  write_bool8(w, c.loop);
  write_bool8(w, c.playing);
  w.write_string(c.clip);
  w.write_string(c.fade_from_clip);
  w.write_u64(c.clip_id);
  w.write_u64(c.fade_from_clip_id);
  write_f32(w, c.fade_from_elapsed_seconds);
  write_f32(w, c.fade_elapsed_seconds);
  write_f32(w, c.fade_duration_seconds);
  write_f32(w, c.speed);
  write_bool8(w, c.clip_range_enabled);
  w.write_u32(c.clip_start_frame);
  w.write_u32(c.clip_end_frame);
  write_bool8(w, c.fade_from_clip_range_enabled);
  w.write_u32(c.fade_from_clip_start_frame);
  w.write_u32(c.fade_from_clip_end_frame);
}

void encode(BinaryWriter& w, const RuntimeUvAnimation& c) {
  write_f32_array(w, c.offset);
  write_f32_array(w, c.scale);
  write_f32(w, c.rotation_radians);
  write_f32_array(w, c.start_offset);
  write_f32_array(w, c.start_scale);
  write_f32(w, c.start_rotation_radians);
  write_f32_array(w, c.target_offset);
  write_f32_array(w, c.target_scale);
  write_f32(w, c.target_rotation_radians);
  write_f32_array(w, c.offset_elapsed_seconds);
  write_f32_array(w, c.offset_duration_seconds);
  write_f32_array(w, c.scale_elapsed_seconds);
  write_f32_array(w, c.scale_duration_seconds);
  write_f32(w, c.rotation_elapsed_seconds);
  write_f32(w, c.rotation_duration_seconds);
  write_bool8(w, c.playing);
}

void encode(BinaryWriter& w, const KeyboardMove2D& c) {
  write_f32(w, c.speed);
  write_f32_array(w, c.runtime_offset);
}

void encode(BinaryWriter& w, const RuntimePhysicsControl& c) {
  write_f32_array(w, c.linear_velocity);
  write_bool8_array(w, c.controlled_axes);
  write_f32_array(w, c.angular_velocity);
  write_bool8_array(w, c.controlled_angular_axes);
  write_f32_array(w, c.linear_impulse);
  write_bool8(w, c.has_linear_impulse);
  write_f32_array(w, c.angular_impulse);
  write_bool8(w, c.has_angular_impulse);
  write_f32_array(w, c.target_position);
  write_bool8(w, c.has_target_position);
  write_f32_array(w, c.target_rotation);
  write_bool8(w, c.has_target_rotation);
}

void encode(BinaryWriter& w, const RuntimeTransformOverride& c) { write_runtime_transform(w, c.value); }

void encode(BinaryWriter& w, const RuntimeTransformTween& c) {
  write_runtime_transform(w, c.start);
  write_runtime_transform(w, c.target);
  write_f32(w, c.elapsed_seconds);
  write_f32(w, c.duration_seconds);
  w.write_u32(c.easing);
  write_bool8(w, c.translation);
  write_bool8(w, c.rotation);
  write_bool8(w, c.scale);
}

void encode(BinaryWriter& w, const RuntimeFollowTarget& c) {
  w.write_u64(c.target_id.value);
  write_f32_array(w, c.offset);
  write_f32(w, c.response);
  write_bool8(w, c.copy_rotation);
  write_bool8(w, c.local_offset);
  write_bool8(w, c.look_at);
}

void encode(BinaryWriter& w, const RuntimeSpinMotion& c) {
  write_f32_array(w, c.axis);
  write_f32(w, c.radians_per_second);
}

void encode(BinaryWriter& w, const RuntimeOrbitMotion& c) {
  write_f32_array(w, c.center);
  write_f32_array(w, c.axis);
  write_f32(w, c.radius);
  write_f32(w, c.radians_per_second);
  write_f32(w, c.angle);
}

void encode(BinaryWriter& w, const RuntimePingPongMotion& c) {
  write_f32_array(w, c.axis);
  write_f32(w, c.amplitude);
  write_f32(w, c.radians_per_second);
  write_f32(w, c.phase);
}

void encode(BinaryWriter& w, const RuntimePulseMotion& c) {
  write_f32(w, c.amplitude);
  write_f32(w, c.radians_per_second);
  write_f32(w, c.phase);
}

void encode(BinaryWriter& w, const RuntimeLifetime& c) { write_f32(w, c.remaining_seconds); }

// Markers carry no bytes.
void encode(BinaryWriter&, const RuntimeTag&) {}
void encode(BinaryWriter&, const RuntimeDisabled&) {}
void encode(BinaryWriter&, const RuntimeDisabledInHierarchy&) {}

template <typename T>
void capture_one(const ecs::Registry& registry, ecs::Entity entity, const char* type_name,
                 std::vector<RuntimeComponentState>& states) {
  const T* component = registry.try_get<T>(entity);
  if (component == nullptr) return;
  BinaryWriter writer;
  encode(writer, *component);
  states.push_back(RuntimeComponentState{type_name, 1, std::move(writer).bytes()});
}

// Decoders ------------------------------------------------------------------------------------

AnimationPlayback decode_animation_playback(BinaryReader& r) {
  AnimationPlayback c;
  c.start_frame = r.read_u32();
  c.end_frame = r.read_u32();
  c.frames_per_second = read_f32(r);
  c.elapsed_seconds = read_f32(r);
  c.loop = read_bool8(r);
  c.playing = read_bool8(r);
  // Older captures end after the first or the second group; the missing ones keep defaults.
  if (r.remaining() == 0) return c;
  c.clip = r.read_string();
  c.fade_from_clip = r.read_string();
  c.clip_id = r.read_u64();
  c.fade_from_clip_id = r.read_u64();
  c.fade_from_elapsed_seconds = read_f32(r);
  c.fade_elapsed_seconds = read_f32(r);
  c.fade_duration_seconds = read_f32(r);
  c.speed = read_f32(r);
  if (r.remaining() == 0) return c;
  c.clip_range_enabled = read_bool8(r);
  c.clip_start_frame = r.read_u32();
  c.clip_end_frame = r.read_u32();
  c.fade_from_clip_range_enabled = read_bool8(r);
  c.fade_from_clip_start_frame = r.read_u32();
  c.fade_from_clip_end_frame = r.read_u32();
  return c;
}

RuntimeUvAnimation decode_uv_animation(BinaryReader& r) {
  RuntimeUvAnimation c;
  c.offset = read_f32_array<2>(r);
  c.scale = read_f32_array<2>(r);
  c.rotation_radians = read_f32(r);
  c.start_offset = read_f32_array<2>(r);
  c.start_scale = read_f32_array<2>(r);
  c.start_rotation_radians = read_f32(r);
  c.target_offset = read_f32_array<2>(r);
  c.target_scale = read_f32_array<2>(r);
  c.target_rotation_radians = read_f32(r);
  c.offset_elapsed_seconds = read_f32_array<2>(r);
  c.offset_duration_seconds = read_f32_array<2>(r);
  c.scale_elapsed_seconds = read_f32_array<2>(r);
  c.scale_duration_seconds = read_f32_array<2>(r);
  c.rotation_elapsed_seconds = read_f32(r);
  c.rotation_duration_seconds = read_f32(r);
  c.playing = read_bool8(r);
  return c;
}

RuntimePhysicsControl decode_physics_control(BinaryReader& r) {
  // The character-movement settings are not captured and restore to their defaults.
  RuntimePhysicsControl c;
  c.linear_velocity = read_f32_array<3>(r);
  c.controlled_axes = read_bool8_array<3>(r);
  c.angular_velocity = read_f32_array<3>(r);
  c.controlled_angular_axes = read_bool8_array<3>(r);
  c.linear_impulse = read_f32_array<3>(r);
  c.has_linear_impulse = read_bool8(r);
  c.angular_impulse = read_f32_array<3>(r);
  c.has_angular_impulse = read_bool8(r);
  c.target_position = read_f32_array<3>(r);
  c.has_target_position = read_bool8(r);
  c.target_rotation = read_f32_array<4>(r);
  c.has_target_rotation = read_bool8(r);
  return c;
}

RuntimeTransformTween decode_transform_tween(BinaryReader& r) {
  RuntimeTransformTween c;
  c.start = read_runtime_transform(r);
  c.target = read_runtime_transform(r);
  c.elapsed_seconds = read_f32(r);
  c.duration_seconds = read_f32(r);
  c.easing = r.read_u32();
  c.translation = read_bool8(r);
  c.rotation = read_bool8(r);
  c.scale = read_bool8(r);
  return c;
}

RuntimeFollowTarget decode_follow_target(BinaryReader& r) {
  RuntimeFollowTarget c;
  c.target_id = StableEntityId{r.read_u64()};
  c.offset = read_f32_array<3>(r);
  c.response = read_f32(r);
  c.copy_rotation = read_bool8(r);
  if (r.remaining() > 0) c.local_offset = read_bool8(r);
  if (r.remaining() > 0) c.look_at = read_bool8(r);
  return c;
}

// Decodes one state into `out`; false when the type name is not a runtime component.
bool decode_state(std::string_view type, BinaryReader& r, DecodedRuntimeComponents& out) {
  if (type == "RuntimeTransform") {
    out.transform = read_runtime_transform(r);
  } else if (type == "RuntimeTag") {
    out.tag = true;
  } else if (type == "RuntimeDisabled") {
    out.disabled = true;
  } else if (type == "RuntimeDisabledInHierarchy") {
    out.disabled_in_hierarchy = true;
  } else if (type == "RuntimeParentOverride") {
    RuntimeParentOverride c;
    c.original_parent = StableEntityId{r.read_u64()};
    c.had_original_parent = read_bool8(r);
    out.parent_override = c;
  } else if (type == "RuntimeGroups") {
    RuntimeGroups c;
    const std::uint32_t count = r.read_u32();
    // Appended one by one: a count larger than the data ends in the reader's error.
    for (std::uint32_t i = 0; i < count; ++i) c.groups.push_back(r.read_string());
    out.groups = std::move(c);
  } else if (type == "AudioSource") {
    // The spatial settings are not captured: they restore to the component defaults.
    AudioSource c;
    c.asset_id = StableAssetId{r.read_u64()};
    c.volume = read_f32(r);
    c.loop = read_bool8(r);
    c.autoplay = read_bool8(r);
    c.playing = read_bool8(r);
    out.audio_source = c;
  } else if (type == "AnimationPlayback") {
    out.animation_playback = decode_animation_playback(r);
  } else if (type == "RuntimeUvAnimation") {
    out.uv_animation = decode_uv_animation(r);
  } else if (type == "KeyboardMove2D") {
    KeyboardMove2D c;
    c.speed = read_f32(r);
    c.runtime_offset = read_f32_array<2>(r);
    out.keyboard_move = c;
  } else if (type == "RuntimePhysicsControl") {
    out.physics_control = decode_physics_control(r);
  } else if (type == "RuntimeTransformOverride") {
    // Which channels the override applies to is not captured: a restored one applies to all.
    RuntimeTransformOverride c;
    c.value = read_runtime_transform(r);
    c.translation = c.rotation = c.scale = true;
    out.transform_override = c;
  } else if (type == "RuntimeTransformTween") {
    out.transform_tween = decode_transform_tween(r);
  } else if (type == "RuntimeFollowTarget") {
    out.follow_target = decode_follow_target(r);
  } else if (type == "RuntimeSpinMotion") {
    RuntimeSpinMotion c;
    c.axis = read_f32_array<3>(r);
    c.radians_per_second = read_f32(r);
    out.spin_motion = c;
  } else if (type == "RuntimeOrbitMotion") {
    RuntimeOrbitMotion c;
    c.center = read_f32_array<3>(r);
    c.axis = read_f32_array<3>(r);
    c.radius = read_f32(r);
    c.radians_per_second = read_f32(r);
    c.angle = read_f32(r);
    out.orbit_motion = c;
  } else if (type == "RuntimePingPongMotion") {
    RuntimePingPongMotion c;
    c.axis = read_f32_array<3>(r);
    c.amplitude = read_f32(r);
    c.radians_per_second = read_f32(r);
    c.phase = read_f32(r);
    out.ping_pong_motion = c;
  } else if (type == "RuntimePulseMotion") {
    RuntimePulseMotion c;
    c.amplitude = read_f32(r);
    c.radians_per_second = read_f32(r);
    c.phase = read_f32(r);
    out.pulse_motion = c;
  } else if (type == "RuntimeLifetime") {
    out.lifetime = RuntimeLifetime{read_f32(r)};
  } else {
    return false;
  }
  return true;
}

template <typename T>
void place(ecs::Registry& registry, ecs::Entity entity, const std::optional<T>& value) {
  if (value) registry.emplace_or_replace<T>(entity, *value);
}

template <typename T>
void place_marker(ecs::Registry& registry, ecs::Entity entity, bool present) {
  if (present) registry.emplace_or_replace<T>(entity);
}

}  // namespace

void write_runtime_transform(BinaryWriter& writer, const RuntimeTransform& transform) {
  write_f32_array(writer, transform.translation);
  write_f32_array(writer, transform.rotation);
  write_f32_array(writer, transform.scale);
}

RuntimeTransform read_runtime_transform(BinaryReader& reader) {
  RuntimeTransform transform;
  read_f32_array(reader, transform.translation);
  read_f32_array(reader, transform.rotation);
  read_f32_array(reader, transform.scale);
  return transform;
}

std::vector<RuntimeComponentState> capture_runtime_components(const RuntimeRegistry& registry, StableEntityId entity) {
  std::vector<RuntimeComponentState> states;
  const std::optional<ecs::Entity> handle = registry.entt_entity(entity);
  if (!handle) return states;
  const ecs::Registry& r = registry.entt_registry();
  const ecs::Entity e = *handle;
  // Visited in ascending byte order of the type names, so the list comes out sorted.
  capture_one<AnimationPlayback>(r, e, "AnimationPlayback", states);
  capture_one<AudioSource>(r, e, "AudioSource", states);
  capture_one<KeyboardMove2D>(r, e, "KeyboardMove2D", states);
  capture_one<RuntimeDisabled>(r, e, "RuntimeDisabled", states);
  capture_one<RuntimeDisabledInHierarchy>(r, e, "RuntimeDisabledInHierarchy", states);
  capture_one<RuntimeFollowTarget>(r, e, "RuntimeFollowTarget", states);
  capture_one<RuntimeGroups>(r, e, "RuntimeGroups", states);
  capture_one<RuntimeLifetime>(r, e, "RuntimeLifetime", states);
  capture_one<RuntimeOrbitMotion>(r, e, "RuntimeOrbitMotion", states);
  capture_one<RuntimeParentOverride>(r, e, "RuntimeParentOverride", states);
  capture_one<RuntimePhysicsControl>(r, e, "RuntimePhysicsControl", states);
  capture_one<RuntimePingPongMotion>(r, e, "RuntimePingPongMotion", states);
  capture_one<RuntimePulseMotion>(r, e, "RuntimePulseMotion", states);
  capture_one<RuntimeSpinMotion>(r, e, "RuntimeSpinMotion", states);
  capture_one<RuntimeTag>(r, e, "RuntimeTag", states);
  capture_one<RuntimeTransform>(r, e, "RuntimeTransform", states);
  capture_one<RuntimeTransformOverride>(r, e, "RuntimeTransformOverride", states);
  capture_one<RuntimeTransformTween>(r, e, "RuntimeTransformTween", states);
  capture_one<RuntimeUvAnimation>(r, e, "RuntimeUvAnimation", states);
  return states;
}

DecodedRuntimeComponents decode_runtime_components(const std::vector<RuntimeComponentState>& states) {
  DecodedRuntimeComponents decoded;
  for (const RuntimeComponentState& state : states) {
    if (state.version != 1) {
      throw std::runtime_error("unsupported runtime component version for " + state.type + ": " +
                               std::to_string(state.version));
    }
    BinaryReader reader(state.bytes);
    if (!decode_state(state.type, reader, decoded)) {
      throw std::runtime_error("unknown runtime component in capsule: " + state.type);
    }
    if (reader.remaining() != 0) throw std::runtime_error("runtime component has trailing data: " + state.type);
  }
  return decoded;
}

void apply_runtime_components(RuntimeRegistry& registry, StableEntityId entity, const DecodedRuntimeComponents& decoded) {
  const std::optional<ecs::Entity> handle = registry.entt_entity(entity);
  if (!handle) return;
  ecs::Registry& r = registry.entt_registry();
  const ecs::Entity e = *handle;
  r.remove<RuntimeTag, RuntimeDisabled, RuntimeDisabledInHierarchy, RuntimeParentOverride, RuntimeGroups,
           AnimationPlayback, RuntimeUvAnimation, RuntimePhysicsControl, RuntimeTransformOverride,
           RuntimeTransformTween, RuntimeFollowTarget, RuntimeSpinMotion, RuntimeOrbitMotion, RuntimePingPongMotion,
           RuntimePulseMotion, RuntimeLifetime>(e);
  place(r, e, decoded.transform);
  place_marker<RuntimeTag>(r, e, decoded.tag);
  place_marker<RuntimeDisabled>(r, e, decoded.disabled);
  place_marker<RuntimeDisabledInHierarchy>(r, e, decoded.disabled_in_hierarchy);
  place(r, e, decoded.parent_override);
  place(r, e, decoded.groups);
  place(r, e, decoded.audio_source);
  place(r, e, decoded.animation_playback);
  place(r, e, decoded.uv_animation);
  place(r, e, decoded.keyboard_move);
  place(r, e, decoded.physics_control);
  place(r, e, decoded.transform_override);
  place(r, e, decoded.transform_tween);
  place(r, e, decoded.follow_target);
  place(r, e, decoded.spin_motion);
  place(r, e, decoded.orbit_motion);
  place(r, e, decoded.ping_pong_motion);
  place(r, e, decoded.pulse_motion);
  place(r, e, decoded.lifetime);
}

void restore_runtime_components(RuntimeRegistry& registry, StableEntityId entity,
                                const std::vector<RuntimeComponentState>& states) {
  if (!registry.entt_entity(entity)) return;
  // Everything is decoded and checked before the entity changes, so a bad state leaves the
  // entity exactly as it was.
  const DecodedRuntimeComponents decoded = decode_runtime_components(states);
  apply_runtime_components(registry, entity, decoded);
}

}  // namespace nalvo
