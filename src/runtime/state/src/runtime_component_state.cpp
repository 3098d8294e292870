/*
 * Turns the runtime components of one entity into named, versioned byte records and puts them
 * back. One layout per component type serves both directions, so writer and reader walk the same
 * fields in the same order. kRuntimeKinds ties a type name to its layout and to its slot in
 * DecodedRuntimeComponents: capture walks that table against the registry, and decoding searches
 * it by name. A restore decodes the whole list of records first and only then changes the entity.
 */
#include "nalvo/state/runtime_component_state.h"

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "nalvo/binary_fields.h"

namespace nalvo {

namespace {

// The layout of each captured runtime component, in stored order (see nalvo/binary_fields.h).
// `io.more()` guards what later encodings appended.

constexpr auto kRuntimeTransformLayout = [](auto& io, auto& t) {
  // The order of these calls is the stored format. The transform override and both ends of a tween
  // reuse this layout, so a change here changes their records too.
  io.f32s(t.translation);
  io.f32s(t.rotation);
  io.f32s(t.scale);
};

// The id is written whether or not the flag is set, so the sequence of fields never varies.
constexpr auto kParentOverrideLayout = [](auto& io, auto& c) {
  io.id(c.original_parent);
  io.bool8(c.had_original_parent);
};

constexpr auto kGroupsLayout = [](auto& io, auto& c) {
  // Only a record being written can hold this many; one being read is still empty here.
  if (c.groups.size() > UINT32_MAX) throw std::runtime_error("runtime groups have too many names to encode");
  // No room is reserved: a count larger than the data ends in the reader's error.
  io.list(c.groups, 0, [](auto& item_io, auto& group) { item_io.string(group); });
};

// The spatial settings are not captured: they restore to the component defaults.
constexpr auto kAudioSourceLayout = [](auto& io, auto& c) {
  io.id(c.asset_id);
  io.f32(c.volume);
  io.bool8(c.loop);
  io.bool8(c.autoplay);
  io.bool8(c.playing);
};

// New fields may only go at the end, behind a more() check of their own. A field put in the middle
// would shift the bytes that follow it, and existing captures would be read into the wrong
// members.
constexpr auto kAnimationPlaybackLayout = [](auto& io, auto& c) {
  io.u32(c.start_frame);
  io.u32(c.end_frame);
  io.f32(c.frames_per_second);
  io.f32(c.elapsed_seconds);
  io.bool8(c.loop);
  io.bool8(c.playing);
  // Older captures end after the first or the second group; the missing ones keep defaults.
  if (!io.more()) return;
  // more() is asked once for the whole group, so the group from clip to speed is either absent or
  // read in full.
  io.string(c.clip);
  io.string(c.fade_from_clip);
  io.u64(c.clip_id);
  io.u64(c.fade_from_clip_id);
  io.f32(c.fade_from_elapsed_seconds);
  io.f32(c.fade_elapsed_seconds);
  io.f32(c.fade_duration_seconds);
  io.f32(c.speed);
  if (!io.more()) return;
  io.bool8(c.clip_range_enabled);
  io.u32(c.clip_start_frame);
  io.u32(c.clip_end_frame);
  io.bool8(c.fade_from_clip_range_enabled);
  io.u32(c.fade_from_clip_start_frame);
  io.u32(c.fade_from_clip_end_frame);
};

// Holds the current values, the start and target values, and the elapsed and duration times, so an
// animation captured partway can carry on from the same point. Offset and scale store their times
// as arrays, while rotation has a single time.
constexpr auto kUvAnimationLayout = [](auto& io, auto& c) {
  io.f32s(c.offset);
  io.f32s(c.scale);
  io.f32(c.rotation_radians);
  io.f32s(c.start_offset);
  io.f32s(c.start_scale);
  io.f32(c.start_rotation_radians);
  io.f32s(c.target_offset);
  io.f32s(c.target_scale);
  io.f32(c.target_rotation_radians);
  io.f32s(c.offset_elapsed_seconds);
  io.f32s(c.offset_duration_seconds);
  io.f32s(c.scale_elapsed_seconds);
  io.f32s(c.scale_duration_seconds);
  io.f32(c.rotation_elapsed_seconds);
  io.f32(c.rotation_duration_seconds);
  io.bool8(c.playing);
};

constexpr auto kKeyboardMoveLayout = [](auto& io, auto& c) {
  io.f32(c.speed);
  io.f32s(c.runtime_offset);
};

// The character-movement settings are not captured and restore to their defaults.
constexpr auto kPhysicsControlLayout = [](auto& io, auto& c) {
  // Impulse and target values are written even when their has_ flag is false. The flag, not the
  // value, tells a reader whether the entry counts.
  io.f32s(c.linear_velocity);
  io.bool8s(c.controlled_axes);
  io.f32s(c.angular_velocity);
  io.bool8s(c.controlled_angular_axes);
  io.f32s(c.linear_impulse);
  io.bool8(c.has_linear_impulse);
  io.f32s(c.angular_impulse);
  io.bool8(c.has_angular_impulse);
  io.f32s(c.target_position);
  io.bool8(c.has_target_position);
  io.f32s(c.target_rotation);
  io.bool8(c.has_target_rotation);
};

// Which channels the override applies to is not captured: decode_transform_override makes a
// restored one apply to all.
constexpr auto kTransformOverrideLayout = [](auto& io, auto& c) { kRuntimeTransformLayout(io, c.value); };

// Two nested transforms come first, then timing, easing and the channel flags. These flags are
// stored, unlike those of the override, so a tween that moves only the translation still does so
// after a restore.
constexpr auto kTransformTweenLayout = [](auto& io, auto& c) {
  kRuntimeTransformLayout(io, c.start);
  kRuntimeTransformLayout(io, c.target);
  io.f32(c.elapsed_seconds);
  io.f32(c.duration_seconds);
  io.u32(c.easing);
  io.bool8(c.translation);
  io.bool8(c.rotation);
  io.bool8(c.scale);
};

constexpr auto kFollowTargetLayout = [](auto& io, auto& c) {
  io.id(c.target_id);
  io.f32s(c.offset);
  io.f32(c.response);
  io.bool8(c.copy_rotation);
  // Each flag has its own check, so a record may end before local_offset, between the two flags,
  // or after look_at. A flag that is absent keeps its default.
  if (io.more()) io.bool8(c.local_offset);
  if (io.more()) io.bool8(c.look_at);
};

constexpr auto kSpinMotionLayout = [](auto& io, auto& c) {
  io.f32s(c.axis);
  io.f32(c.radians_per_second);
};

constexpr auto kOrbitMotionLayout = [](auto& io, auto& c) {
  io.f32s(c.center);
  io.f32s(c.axis);
  io.f32(c.radius);
  io.f32(c.radians_per_second);
  io.f32(c.angle);
};

constexpr auto kPingPongMotionLayout = [](auto& io, auto& c) {
  io.f32s(c.axis);
  io.f32(c.amplitude);
  io.f32(c.radians_per_second);
  io.f32(c.phase);
};

constexpr auto kPulseMotionLayout = [](auto& io, auto& c) {
  io.f32(c.amplitude);
  io.f32(c.radians_per_second);
  io.f32(c.phase);
};

constexpr auto kLifetimeLayout = [](auto& io, auto& c) { io.f32(c.remaining_seconds); };

// Markers carry no bytes.
constexpr auto kMarkerLayout = [](auto&, auto&) {};

// One runtime component type: its name, its layout and where a decoded one goes.
template <typename T, typename Slot, typename Layout>
struct RuntimeKind {
  // This text is stored in the record and compared when decoding, so renaming an entry makes
  // existing captures fail as unknown.
  const char* name;
  // The slot type also steers decode_one: a bool slot records mere presence, any other slot
  // receives the decoded value.
  Slot DecodedRuntimeComponents::*slot;
  Layout layout;
};

// T appears in no parameter, so the caller must name it. Slot and Layout are deduced from the
// arguments.
template <typename T, typename Slot, typename Layout>
constexpr RuntimeKind<T, Slot, Layout> runtime_kind(const char* name, Slot DecodedRuntimeComponents::*slot,
                                                    Layout layout) {
  return {name, slot, layout};
}

using Decoded = DecodedRuntimeComponents;

// In ascending byte order of the type names, the order of a capture.
constexpr auto kRuntimeKinds = std::make_tuple(
    runtime_kind<AnimationPlayback>("AnimationPlayback", &Decoded::animation_playback, kAnimationPlaybackLayout),
    runtime_kind<AudioSource>("AudioSource", &Decoded::audio_source, kAudioSourceLayout),
    runtime_kind<KeyboardMove2D>("KeyboardMove2D", &Decoded::keyboard_move, kKeyboardMoveLayout),
    runtime_kind<RuntimeDisabled>("RuntimeDisabled", &Decoded::disabled, kMarkerLayout),
    runtime_kind<RuntimeDisabledInHierarchy>("RuntimeDisabledInHierarchy", &Decoded::disabled_in_hierarchy,
                                             kMarkerLayout),
    runtime_kind<RuntimeFollowTarget>("RuntimeFollowTarget", &Decoded::follow_target, kFollowTargetLayout),
    runtime_kind<RuntimeGroups>("RuntimeGroups", &Decoded::groups, kGroupsLayout),
    runtime_kind<RuntimeLifetime>("RuntimeLifetime", &Decoded::lifetime, kLifetimeLayout),
    runtime_kind<RuntimeOrbitMotion>("RuntimeOrbitMotion", &Decoded::orbit_motion, kOrbitMotionLayout),
    runtime_kind<RuntimeParentOverride>("RuntimeParentOverride", &Decoded::parent_override, kParentOverrideLayout),
    runtime_kind<RuntimePhysicsControl>("RuntimePhysicsControl", &Decoded::physics_control, kPhysicsControlLayout),
    runtime_kind<RuntimePingPongMotion>("RuntimePingPongMotion", &Decoded::ping_pong_motion, kPingPongMotionLayout),
    runtime_kind<RuntimePulseMotion>("RuntimePulseMotion", &Decoded::pulse_motion, kPulseMotionLayout),
    runtime_kind<RuntimeSpinMotion>("RuntimeSpinMotion", &Decoded::spin_motion, kSpinMotionLayout),
    runtime_kind<RuntimeTag>("RuntimeTag", &Decoded::tag, kMarkerLayout),
    runtime_kind<RuntimeTransform>("RuntimeTransform", &Decoded::transform, kRuntimeTransformLayout),
    runtime_kind<RuntimeTransformOverride>("RuntimeTransformOverride", &Decoded::transform_override,
                                           kTransformOverrideLayout),
    runtime_kind<RuntimeTransformTween>("RuntimeTransformTween", &Decoded::transform_tween, kTransformTweenLayout),
    runtime_kind<RuntimeUvAnimation>("RuntimeUvAnimation", &Decoded::uv_animation, kUvAnimationLayout));

// Appends a record only when the entity has the component. Absence is thus shown by a missing
// record, and for a marker the record itself is the whole information.
template <typename T, typename Slot, typename Layout>
void capture_one(const ecs::Registry& registry, ecs::Entity entity, const RuntimeKind<T, Slot, Layout>& kind,
                 std::vector<RuntimeComponentState>& states) {
  const T* component = registry.try_get<T>(entity);
  if (component == nullptr) return;
  // Version 1 is the only one decode_runtime_components accepts, so the two places have to change
  // together.
  states.push_back(RuntimeComponentState{kind.name, 1, encode_fields(*component, kind.layout)});
}

// Hook that runs after a component's fields are read. The general form does nothing.
template <typename T>
void settle_restored(T&) {}

// Being a non-template, this overload is preferred over the template for this one type. The layout
// reads just the value, so the channel flags have to be set after read_fields.
void settle_restored(RuntimeTransformOverride& c) { c.translation = c.rotation = c.scale = true; }

// Decodes the state into `out` when it is of this kind.
template <typename T, typename Slot, typename Layout>
bool decode_one(std::string_view type, BinaryReader& r, const RuntimeKind<T, Slot, Layout>& kind,
                DecodedRuntimeComponents& out) {
  // False only means "not this kind", which lets decode_state go on to the next entry. Malformed
  // data is reported by exception instead.
  if (type != kind.name) return false;
  // A marker reads nothing from the reader. Bytes found in its record are therefore still there
  // afterwards, and decode_runtime_components rejects them as trailing data.
  if constexpr (std::is_same_v<Slot, bool>) {
    out.*kind.slot = true;
  } else {
    T c = read_fields<T>(r, kind.layout);
    settle_restored(c);
    // A second record of the same type replaces the first, so the later one wins.
    out.*kind.slot = std::move(c);
  }
  return true;
}

// Decodes one state into `out`; false when the type name is not a runtime component.
bool decode_state(std::string_view type, BinaryReader& r, DecodedRuntimeComponents& out) {
  // The fold over || stops at the first match, so at most one kind consumes the reader. For
  // "AudioSource", the AnimationPlayback entry returns false, the AudioSource entry decodes and
  // returns true, and the rest are not tried.
  return std::apply([&](const auto&... kinds) { return (decode_one(type, r, kinds, out) || ...); }, kRuntimeKinds);
}

// An empty optional changes nothing. Whether the entity then lacks the component depends on
// apply_runtime_components having removed it beforehand.
template <typename T>
void place(ecs::Registry& registry, ecs::Entity entity, const std::optional<T>& value) {
  if (value) registry.emplace_or_replace<T>(entity, *value);
}

// The bool carries no component type, so T must be given explicitly, unlike in place.
template <typename T>
void place_marker(ecs::Registry& registry, ecs::Entity entity, bool present) {
  if (present) registry.emplace_or_replace<T>(entity);
}

}  // namespace

// Uses the layout alone and adds no type name or version. The bytes do not identify themselves, so
// read_runtime_transform must be called at the matching position of the stream.
void write_runtime_transform(BinaryWriter& writer, const RuntimeTransform& transform) {
  write_fields(writer, transform, kRuntimeTransformLayout);
}

RuntimeTransform read_runtime_transform(BinaryReader& reader) {
  return read_fields<RuntimeTransform>(reader, kRuntimeTransformLayout);
}

// An id that has no entity gives an empty list, the same result as an entity with none of the
// captured components.
std::vector<RuntimeComponentState> capture_runtime_components(const RuntimeRegistry& registry, StableEntityId entity) {
  std::vector<RuntimeComponentState> states;
  const std::optional<ecs::Entity> handle = registry.entt_entity(entity);
  if (!handle) return states;
  const ecs::Registry& r = registry.entt_registry();
  const ecs::Entity e = *handle;
  // A fold over the comma operator runs left to right, so the records come out in table order,
  // however the components were added to the entity.
  std::apply([&](const auto&... kinds) { (capture_one(r, e, kinds, states), ...); }, kRuntimeKinds);
  return states;
}

// Works without a registry and throws at the first bad record, in which case the caller receives
// no partial result.
DecodedRuntimeComponents decode_runtime_components(const std::vector<RuntimeComponentState>& states) {
  DecodedRuntimeComponents decoded;
  for (const RuntimeComponentState& state : states) {
    // Checked before any byte is read, because the layouts describe version 1 only. Appended
    // fields are handled by more() within that version.
    if (state.version != 1) {
      throw std::runtime_error("unsupported runtime component version for " + state.type + ": " +
                               std::to_string(state.version));
    }
    BinaryReader reader(state.bytes);
    if (!decode_state(state.type, reader, decoded)) {
      throw std::runtime_error("unknown runtime component in capsule: " + state.type);
    }
    // Catches a record longer than its layout, for example a RuntimeTag record that holds one
    // byte.
    if (reader.remaining() != 0) throw std::runtime_error("runtime component has trailing data: " + state.type);
  }
  return decoded;
}

// Makes the entity match the decoded set, apart from the types the removal below leaves out. An id
// without an entity is silently ignored.
void apply_runtime_components(RuntimeRegistry& registry, StableEntityId entity,
                              const DecodedRuntimeComponents& decoded) {
  const std::optional<ecs::Entity> handle = registry.entt_entity(entity);
  if (!handle) return;
  ecs::Registry& r = registry.entt_registry();
  const ecs::Entity e = *handle;
  // Clears state that the capture does not mention; without this, a tween started after the
  // capture would survive the restore. RuntimeTransform, AudioSource and KeyboardMove2D are not
  // listed: a captured one replaces the current one, but if none was captured the entity keeps
  // what it has. A new runtime kind needs an entry here if its absence should be restored too.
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
  // Returns before decoding, so for an id without an entity even malformed states raise no error.
  if (!registry.entt_entity(entity)) return;
  // Everything is decoded and checked before the entity changes, so a bad state leaves the
  // entity exactly as it was.
  const DecodedRuntimeComponents decoded = decode_runtime_components(states);
  apply_runtime_components(registry, entity, decoded);
}

}  // namespace nalvo
