/*
 * Declares the UI system and the two value types it hands out, draw commands and action events.
 * Calls that work on UI entities take the registry as an argument; the object itself keeps only
 * its own state, such as the command list, the per-pointer maps and the one-shot flags. The entity
 * ids in that state mean something only with the registry they came from, so callers should keep
 * passing the same one.
 */
#pragma once

// The runtime user interface of a world: the layout of the UI entities into screen rects and
// draw commands, pointer routing with per-pointer press and hover, and on-screen gameplay
// controls (buttons and sticks) merged into the input frame. It owns no entities: the UI is
// ordinary registry entities with UI components under canvas roots. Main thread only, under
// the runtime state lock.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "nalvo/ui/runtime_input_frame.h"
#include "nalvo/world/runtime_registry.h"

namespace nalvo {

enum class UiDrawKind : std::uint8_t { Visual = 0, Image = 1, Text = 2 };

// Carries its own copy of the text and style values instead of pointing back into the registry.
// The defaulted comparison covers every member, including ones added later, and compares floats
// exactly.
struct UiDrawCommand {
  UiDrawKind kind = UiDrawKind::Visual;
  StableEntityId entity;
  UiComputedLayout layout;
  std::array<float, 4> color{0, 0, 0, 0};
  std::array<float, 4> border_color{0, 0, 0, 0};
  float border_width = 0;
  float corner_radius = 0;
  StableAssetId asset_id;
  std::uint32_t fit_mode = 1;
  std::string text;
  float font_size = 18.0f;
  std::uint32_t horizontal_alignment = 0;
  std::uint32_t vertical_alignment = 1;
  bool wrap = false;
  bool hovered = false;
  bool pressed = false;
  std::array<float, 4> hover_tint{1, 1, 1, 1};
  std::array<float, 4> pressed_tint{1, 1, 1, 1};
  friend bool operator==(const UiDrawCommand&, const UiDrawCommand&) = default;
};

// Owns its action string, so an event stays valid after it has been taken from the system.
struct UiActionEvent {
  StableEntityId entity;
  std::string action;
  friend bool operator==(const UiActionEvent&, const UiActionEvent&) = default;
};

class UiSystem {
 public:
  using PointerId = unsigned long long;

  // Layout.
  void prepare(RuntimeRegistry& registry, int width, int height, std::array<float, 4> safe_area);
  // Only sets the flag and does no layout, so repeated calls cost next to nothing.
  void invalidate() { dirty_ = true; }
  void clear(RuntimeRegistry& registry);
  bool has_canvas(const RuntimeRegistry& registry) const;
  bool set_text(RuntimeRegistry& registry, StableEntityId id, std::string text);
  bool set_visible(RuntimeRegistry& registry, StableEntityId id, bool visible);
  // Refers to the member itself, not a copy: later changes to the list show through and may
  // invalidate iterators and element references.
  const std::vector<UiDrawCommand>& draw_commands() const { return draw_commands_; }
  const std::vector<StableEntityId>& interactive_entities() const { return interactive_entities_; }
  std::uint64_t revision() const { return revision_; }

  // Pointers.
  StableEntityId hit_test(const RuntimeRegistry& registry, float x, float y) const;
  bool pointer_down(RuntimeRegistry& registry, float x, float y, PointerId pointer);
  bool pointer_move(RuntimeRegistry& registry, float x, float y, PointerId pointer);
  bool pointer_up(RuntimeRegistry& registry, float x, float y, PointerId pointer);
  // The optional keeps "no particular pointer" apart from pointer 0, which is an ordinary id.
  void pointer_cancel(RuntimeRegistry& registry, std::optional<PointerId> pointer);
  std::vector<UiActionEvent> take_actions();
  bool focus(RuntimeRegistry& registry, StableEntityId id);
  bool set_enabled(RuntimeRegistry& registry, StableEntityId id, bool enabled);

  // Gameplay input from on-screen controls.
  bool update_analog_pointer(RuntimeRegistry& registry, StableEntityId element, PointerId pointer, float x, float y);
  void sync_stick_visual(RuntimeRegistry& registry, StableEntityId stick, std::array<float, 2> vector);
  void sync_all_stick_visuals(RuntimeRegistry& registry);
  // Being const, this cannot reset the one-shot flags; clear_gameplay_one_shots is the separate
  // step for that.
  void apply_gameplay_input(const RuntimeRegistry& registry, RuntimeInputFrame& frame) const;
  void apply_gameplay_look(const RuntimeRegistry& registry, RuntimeInputFrame& frame, float dt) const;
  void clear_gameplay_one_shots();
  void set_input_capabilities(RuntimeRegistry& registry, bool touch_input, bool gamepad_connected);

  // Internal steps, public for the world's diagnostics.
  void sync_runtime_interactions(RuntimeRegistry& registry);
  void sync_command_interaction(RuntimeRegistry& registry, StableEntityId id);
  void clear_focus(RuntimeRegistry& registry, StableEntityId keep);
  bool action_is_captured(const RuntimeRegistry& registry, const std::string& action) const;

 private:
  // Only declared here; references to it need no definition, but code that looks inside does.
  struct ChildLists;
  void layout_element(RuntimeRegistry& registry, const ChildLists& children, StableEntityId id, const Rect& rect,
                      const Rect& clip, float scale, bool visible, int depth);
  void layout_children(RuntimeRegistry& registry, const ChildLists& children, StableEntityId id, const Rect& rect,
                       const Rect& clip, float scale, bool visible, int depth);
  void set_pressed_one_shot(const std::string& action);
  void set_released_one_shot(const std::string& action);

  // Starts true, so a new system counts as out of date before anyone calls invalidate.
  bool dirty_ = true;
  bool touch_input_available_ = false;
  bool gamepad_connected_ = false;
  std::uint64_t revision_ = 1;
  int viewport_width_ = 0;
  int viewport_height_ = 0;
  std::array<float, 4> safe_area_{0, 0, 0, 0};
  std::vector<StableEntityId> interactive_entities_;
  std::vector<UiDrawCommand> draw_commands_;
  std::unordered_set<StableEntityId> layout_path_;

  // Keyed by pointer, not by entity: two pointers can map to the same entity, so the end of one
  // does not mean the entity is free.
  std::unordered_map<PointerId, StableEntityId> pressed_pointers_;
  std::unordered_map<PointerId, StableEntityId> hovered_pointers_;
  // Holds no entity; the pointer id is the only link from a vector to its stick.
  std::unordered_map<PointerId, std::array<float, 2>> stick_vectors_;
  std::vector<UiActionEvent> actions_;

  // These match the one-shot button fields of RuntimeInputFrame. The held states primary_down and
  // secondary_down have no flag here.
  bool jump_pressed_ = false;
  bool primary_pressed_ = false;
  bool primary_released_ = false;
  bool secondary_pressed_ = false;
  bool secondary_released_ = false;
};

}  // namespace nalvo
