#pragma once

// Components that no authored record carries: the ones the runtime registry maintains
// itself (stable id, parent, the runtime poses) and the runtime-only components that the
// script, orchestration, physics, animation and UI systems attach and drive.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "nalvo/payloads/component_payloads.h"
#include "nalvo/world/stable_id.h"

namespace nalvo {

// Registry-maintained ------------------------------------------------------------------

// On every live entity: the way back from a registry handle to the stable id.
struct StableIdComponent {
  StableEntityId id;
  friend bool operator==(const StableIdComponent&, const StableIdComponent&) = default;
};

// The parent link; an entity without it is a root.
struct Parent {
  StableEntityId parent;
  friend bool operator==(const Parent&, const Parent&) = default;
};

// The authored pose as last set from a "Transform" record.
struct BaseTransform : Transform {};

// A pose with the rotation as a quaternion stored w, x, y, z.
struct RuntimeTransform {
  std::array<float, 3> translation{0.0f, 0.0f, 0.0f};
  std::array<float, 4> rotation{1.0f, 0.0f, 0.0f, 0.0f};
  std::array<float, 3> scale{1.0f, 1.0f, 1.0f};
  friend bool operator==(const RuntimeTransform&, const RuntimeTransform&) = default;
};

// The authored local pose that RuntimeTransform is reset to at the start of a tick.
struct BaseRuntimeTransform : RuntimeTransform {};

// Script world API ---------------------------------------------------------------------

// Marks an entity created by a script spawn.
struct RuntimeTag {
  friend bool operator==(const RuntimeTag&, const RuntimeTag&) = default;
};

struct RuntimeGroups {
  std::vector<std::string> groups;  // sorted group names
  friend bool operator==(const RuntimeGroups&, const RuntimeGroups&) = default;
};

// The authored parent an entity had before a script first re-parented it.
struct RuntimeParentOverride {
  StableEntityId original_parent;
  bool had_original_parent = false;
  friend bool operator==(const RuntimeParentOverride&, const RuntimeParentOverride&) = default;
};

// The entity itself is switched off.
struct RuntimeDisabled {
  friend bool operator==(const RuntimeDisabled&, const RuntimeDisabled&) = default;
};

// The entity or one of its ancestors is switched off.
struct RuntimeDisabledInHierarchy {
  friend bool operator==(const RuntimeDisabledInHierarchy&, const RuntimeDisabledInHierarchy&) = default;
};

// Orchestration motions ----------------------------------------------------------------

struct RuntimeLifetime {
  float remaining_seconds = 0.0f;
  friend bool operator==(const RuntimeLifetime&, const RuntimeLifetime&) = default;
};

// Channels of `value` that replace the live pose after every reset to the base pose.
struct RuntimeTransformOverride {
  RuntimeTransform value;
  bool translation = false;
  bool rotation = false;
  bool scale = false;
  friend bool operator==(const RuntimeTransformOverride&, const RuntimeTransformOverride&) = default;
};

struct RuntimeTransformTween {
  RuntimeTransform start;
  RuntimeTransform target;
  float elapsed_seconds = 0.0f;
  float duration_seconds = 0.0f;
  std::uint32_t easing = 0;  // 0 linear, 1 smooth, 2 ease in, 3 ease out
  bool translation = false;
  bool rotation = false;
  bool scale = false;
  friend bool operator==(const RuntimeTransformTween&, const RuntimeTransformTween&) = default;
};

struct RuntimeFollowTarget {
  StableEntityId target_id;
  std::array<float, 3> offset{0.0f, 0.0f, 0.0f};
  float response = 0.0f;  // per second
  bool copy_rotation = false;
  bool local_offset = false;
  bool look_at = false;
  friend bool operator==(const RuntimeFollowTarget&, const RuntimeFollowTarget&) = default;
};

struct RuntimeSpinMotion {
  std::array<float, 3> axis{0.0f, 0.0f, 0.0f};
  float radians_per_second = 0.0f;
  friend bool operator==(const RuntimeSpinMotion&, const RuntimeSpinMotion&) = default;
};

struct RuntimeOrbitMotion {
  std::array<float, 3> center{0.0f, 0.0f, 0.0f};
  std::array<float, 3> axis{0.0f, 0.0f, 0.0f};
  float radius = 0.0f;
  float radians_per_second = 0.0f;
  float angle = 0.0f;
  friend bool operator==(const RuntimeOrbitMotion&, const RuntimeOrbitMotion&) = default;
};

struct RuntimePingPongMotion {
  std::array<float, 3> axis{0.0f, 0.0f, 0.0f};
  float amplitude = 0.0f;
  float radians_per_second = 0.0f;
  float phase = 0.0f;
  friend bool operator==(const RuntimePingPongMotion&, const RuntimePingPongMotion&) = default;
};

struct RuntimePulseMotion {
  float amplitude = 0.0f;
  float radians_per_second = 0.0f;
  float phase = 0.0f;
  friend bool operator==(const RuntimePulseMotion&, const RuntimePulseMotion&) = default;
};

// User interface -----------------------------------------------------------------------

struct Rect {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct UiComputedLayout {
  Rect rect;       // the element's box
  Rect clip_rect;  // the clip inherited from the parent
  float scale = 1.0f;
  bool visible = true;
  friend bool operator==(const UiComputedLayout&, const UiComputedLayout&) = default;
};

struct RuntimeUiInteraction {
  bool hovered = false;
  bool pressed = false;
  bool focused = false;
  friend bool operator==(const RuntimeUiInteraction&, const RuntimeUiInteraction&) = default;
};

// Physics ------------------------------------------------------------------------------

struct CharacterMovementConfig {
  float step_height = 0.0f;
  float ground_snap = 0.0f;
  float step_down_extra = 0.0f;
  float max_slope_degrees = 50.0f;
  friend bool operator==(const CharacterMovementConfig&, const CharacterMovementConfig&) = default;
};

// Physics commands for one entity; the pending flags are cleared when a step applies them.
struct RuntimePhysicsControl {
  std::array<float, 3> linear_velocity{0.0f, 0.0f, 0.0f};
  std::array<bool, 3> controlled_axes{false, false, false};
  std::array<float, 3> angular_velocity{0.0f, 0.0f, 0.0f};
  std::array<bool, 3> controlled_angular_axes{false, false, false};
  std::array<float, 3> linear_impulse{0.0f, 0.0f, 0.0f};
  bool has_linear_impulse = false;
  std::array<float, 3> angular_impulse{0.0f, 0.0f, 0.0f};
  bool has_angular_impulse = false;
  std::array<float, 3> target_position{0.0f, 0.0f, 0.0f};
  bool has_target_position = false;
  std::array<float, 4> target_rotation{1.0f, 0.0f, 0.0f, 0.0f};
  bool has_target_rotation = false;
  CharacterMovementConfig character_movement;
  bool has_character_movement = false;
  friend bool operator==(const RuntimePhysicsControl&, const RuntimePhysicsControl&) = default;
};

// Marks a body moved by keyboard locomotion, which gets softened contacts.
struct RuntimeStableContactMotion {
  friend bool operator==(const RuntimeStableContactMotion&, const RuntimeStableContactMotion&) = default;
};

// Animation ----------------------------------------------------------------------------

struct AnimationPlayback {
  std::uint32_t start_frame = 0;
  std::uint32_t end_frame = 0;
  float frames_per_second = 0.0f;
  float elapsed_seconds = 0.0f;
  bool loop = false;
  bool playing = false;
  std::string clip;
  std::string fade_from_clip;  // the clip fading out
  std::uint64_t clip_id = 0;
  std::uint64_t fade_from_clip_id = 0;  // 0: no cross-fade
  bool clip_range_enabled = false;
  std::uint32_t clip_start_frame = 0;
  std::uint32_t clip_end_frame = 0;
  bool fade_from_clip_range_enabled = false;
  std::uint32_t fade_from_clip_start_frame = 0;
  std::uint32_t fade_from_clip_end_frame = 0;
  float fade_from_elapsed_seconds = 0.0f;
  float fade_elapsed_seconds = 0.0f;
  float fade_duration_seconds = 0.0f;
  float speed = 1.0f;
  friend bool operator==(const AnimationPlayback&, const AnimationPlayback&) = default;
};

// Five independently tweened UV channels: offset u and v, scale u and v, rotation.
struct RuntimeUvAnimation {
  std::array<float, 2> offset{0.0f, 0.0f};
  std::array<float, 2> scale{1.0f, 1.0f};
  float rotation_radians = 0.0f;
  std::array<float, 2> start_offset{0.0f, 0.0f};
  std::array<float, 2> start_scale{1.0f, 1.0f};
  float start_rotation_radians = 0.0f;
  std::array<float, 2> target_offset{0.0f, 0.0f};
  std::array<float, 2> target_scale{1.0f, 1.0f};
  float target_rotation_radians = 0.0f;
  std::array<float, 2> offset_elapsed_seconds{0.0f, 0.0f};
  std::array<float, 2> offset_duration_seconds{0.0f, 0.0f};
  std::array<float, 2> scale_elapsed_seconds{0.0f, 0.0f};
  std::array<float, 2> scale_duration_seconds{0.0f, 0.0f};
  float rotation_elapsed_seconds = 0.0f;
  float rotation_duration_seconds = 0.0f;
  bool playing = false;
  friend bool operator==(const RuntimeUvAnimation&, const RuntimeUvAnimation&) = default;
};

}  // namespace nalvo
