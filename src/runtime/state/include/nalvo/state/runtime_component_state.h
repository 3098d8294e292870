#pragma once

// Capture and restore of the runtime components of one entity. Each present runtime
// component becomes a self-describing RuntimeComponentState (type name, encoding version,
// bytes); restore turns such a list back into components. Callers hold the runtime state
// lock; nothing here locks.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nalvo/binary_stream.h"
#include "nalvo/world/runtime_registry.h"

namespace nalvo {

struct RuntimeComponentState {
  std::string type;            // the component type name, e.g. "RuntimeTransform"
  std::uint32_t version = 1;   // encoding version of `bytes`; capture writes 1
  Bytes bytes;
  friend bool operator==(const RuntimeComponentState&, const RuntimeComponentState&) = default;
};

// One state per runtime component type present on the entity, sorted by type name byte by
// byte. Unknown ids give an empty list.
std::vector<RuntimeComponentState> capture_runtime_components(const RuntimeRegistry& registry, StableEntityId entity);

// The runtime components a list of states describes, fully decoded and checked but not yet
// placed anywhere. A later state of a type replaces an earlier one.
struct DecodedRuntimeComponents {
  std::optional<RuntimeTransform> transform;
  bool tag = false;
  bool disabled = false;
  bool disabled_in_hierarchy = false;
  std::optional<RuntimeParentOverride> parent_override;
  std::optional<RuntimeGroups> groups;
  std::optional<AudioSource> audio_source;
  std::optional<AnimationPlayback> animation_playback;
  std::optional<RuntimeUvAnimation> uv_animation;
  std::optional<KeyboardMove2D> keyboard_move;
  std::optional<RuntimePhysicsControl> physics_control;
  std::optional<RuntimeTransformOverride> transform_override;
  std::optional<RuntimeTransformTween> transform_tween;
  std::optional<RuntimeFollowTarget> follow_target;
  std::optional<RuntimeSpinMotion> spin_motion;
  std::optional<RuntimeOrbitMotion> orbit_motion;
  std::optional<RuntimePingPongMotion> ping_pong_motion;
  std::optional<RuntimePulseMotion> pulse_motion;
  std::optional<RuntimeLifetime> lifetime;
};

// Decodes every state of the list. Throws std::runtime_error with
// "unsupported runtime component version for <type>: <version>",
// "unknown runtime component in capsule: <type>",
// "runtime component has trailing data: <type>" or the reader's
// "cooked binary read exceeded buffer".
DecodedRuntimeComponents decode_runtime_components(const std::vector<RuntimeComponentState>& states);

// Replaces the entity's runtime components with the decoded ones: the 16 removable types are
// removed, then every decoded component is placed. RuntimeTransform, AudioSource and
// KeyboardMove2D keep their values when the list held none. Unknown ids are ignored.
void apply_runtime_components(RuntimeRegistry& registry, StableEntityId entity, const DecodedRuntimeComponents& decoded);

// Decodes the whole list first, so a failure leaves the entity untouched, then applies it.
// An id without an entity returns at once without looking at the states.
void restore_runtime_components(RuntimeRegistry& registry, StableEntityId entity,
                                const std::vector<RuntimeComponentState>& states);

// The 10 f32 of a transform: translation x, y, z; rotation w, x, y, z; scale x, y, z.
// Reading fewer bytes than that throws the reader's error.
void write_runtime_transform(BinaryWriter& writer, const RuntimeTransform& transform);
RuntimeTransform read_runtime_transform(BinaryReader& reader);

}  // namespace nalvo
