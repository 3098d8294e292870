// On-screen gameplay controls: reserved actions, stick vectors, knob visuals and merging the
// held controls and one-shots into the input frame.

#include <algorithm>
#include <cmath>

#include "nalvo/ui/ui_system.h"

namespace nalvo {
namespace {

// Turns held on-screen controls into frame input. update_analog_pointer() stores one vector per
// pointer in stick_vectors_, and pressed_pointers_ tells which element that pointer holds; the two
// apply functions join both maps with the element's current UiInteraction and add the result to
// the frame. The one-shot flags stay set until clear_gameplay_one_shots(), so that call has to
// come after apply_gameplay_input() has read them. Knobs are moved by patching draw_commands_ in
// place, which spares a layout pass.
constexpr const char* kMoveStick = "input.move.stick";
constexpr const char* kLookStick = "input.look.stick";

bool is_stick(const UiInteraction* interaction) {
  return interaction != nullptr && (interaction->action == kMoveStick || interaction->action == kLookStick);
}

// The laid-out place of a stick control; null for any other element.
const UiComputedLayout* stick_layout(const RuntimeRegistry& registry, StableEntityId id) {
  // prepare() drops old layouts, so a stick that the last pass did not reach has none and yields
  // null here.
  auto e = registry.entt_entity(id);
  if (!e) return nullptr;
  const ecs::Registry& reg = registry.entt_registry();
  return is_stick(reg.try_get<UiInteraction>(*e)) ? reg.try_get<UiComputedLayout>(*e) : nullptr;
}

std::array<float, 2> clamp_length(std::array<float, 2> v) {
  // {1, 1} comes back as about {0.71, 0.71}, while {0.3, 0.4} passes unchanged; a zero vector does
  // not reach the division.
  const float length = std::sqrt(v[0] * v[0] + v[1] * v[1]);
  if (length > 1) v = {v[0] / length, v[1] / length};
  return v;
}

}  // namespace

bool UiSystem::update_analog_pointer(RuntimeRegistry& registry, StableEntityId element, PointerId pointer, float x,
                                     float y) {
  const UiComputedLayout* layout = stick_layout(registry, element);
  if (layout == nullptr) return false;
  const Rect& r = layout->rect;
  // Half the shorter side, and at least 1 so that an empty rect cannot cause a division by zero.
  const float radius = std::max(std::min(r.width, r.height) * 0.5f, 1.0f);
  const float dx = (x - (r.x + r.width * 0.5f)) / radius;
  const float dy = (y - (r.y + r.height * 0.5f)) / radius;
  const float length = std::sqrt(dx * dx + dy * dy);
  std::array<float, 2> vector{0, 0};
  // The inner tenth is a dead zone; beyond it the output rises linearly to 1 at the rim.
  if (length > 0.1f) {
    // At length 0.55 this gives 0.45 / 0.9 = 0.5; a pointer three radii away is held to 1.
    const float magnitude = (std::min(length, 1.0f) - 0.1f) / 0.9f;
    vector = {dx / length * magnitude, dy / length * magnitude};
  }
  // Zero is stored too, so returning to the dead zone replaces the earlier deflection.
  stick_vectors_[pointer] = vector;
  sync_stick_visual(registry, element, vector);
  return true;
}

void UiSystem::sync_stick_visual(RuntimeRegistry& registry, StableEntityId stick, std::array<float, 2> vector) {
  const UiComputedLayout* layout = stick_layout(registry, stick);
  if (layout == nullptr) return;
  // A 120 by 100 stick gives 25, so the vector {1, 0} shifts the knob 25 to the right.
  const float travel = std::min(layout->rect.width, layout->rect.height) * 0.25f;

  auto under_stick = [&](StableEntityId id) {
    // Starting at the parent leaves the stick's own commands in place; the level limit ends the
    // walk in a parent cycle.
    auto parent = registry.parent(id);
    for (int level = 0; parent && level < 256; ++level) {
      if (*parent == stick) return true;
      parent = registry.parent(*parent);
    }
    return false;
  };
  bool moved = false;
  for (UiDrawCommand& command : draw_commands_) {
    if (!under_stick(command.entity)) continue;
    // Offsets start from the laid-out rect, not from the command's last place, so repeated calls
    // do not add up.
    const UiComputedLayout* own = registry.try_get<UiComputedLayout>(command.entity);
    if (own == nullptr) continue;
    // Only the drawn knob moves; hit testing keeps the laid-out rect.
    const float x = own->rect.x + vector[0] * travel;
    const float y = own->rect.y + vector[1] * travel;
    if (std::fabs(command.layout.rect.x - x) > 0.0001f || std::fabs(command.layout.rect.y - y) > 0.0001f) moved = true;
    command.layout.rect.x = x;
    command.layout.rect.y = y;
  }
  if (moved) ++revision_;
}

void UiSystem::sync_all_stick_visuals(RuntimeRegistry& registry) {
  // Two fingers on one stick add their vectors; a new entry starts at {0, 0}.
  std::unordered_map<StableEntityId, std::array<float, 2>> sums;
  for (const auto& [pointer, element] : pressed_pointers_) {
    auto vector = stick_vectors_.find(pointer);
    if (vector == stick_vectors_.end()) continue;
    auto& sum = sums[element];
    sum[0] += vector->second[0];
    sum[1] += vector->second[1];
  }
  for (const auto& [element, sum] : sums) sync_stick_visual(registry, element, clamp_length(sum));
}

void UiSystem::apply_gameplay_input(const RuntimeRegistry& registry, RuntimeInputFrame& frame) const {
  std::array<float, 2> move{0, 0};
  bool primary = false, secondary = false;
  for (const auto& [pointer, element] : pressed_pointers_) {
    const UiInteraction* interaction = registry.try_get<UiInteraction>(element);
    // Read anew on each call, so disabling a held control stops its effect here at once.
    if (interaction == nullptr || !interaction->enabled) continue;
    const std::string& action = interaction->action;
    if (action == "input.primary") primary = true;
    else if (action == "input.secondary") secondary = true;
    else if (action == "input.move.left") move[0] -= 1;
    else if (action == "input.move.right") move[0] += 1;
    else if (action == "input.move.up") move[1] += 1;
    else if (action == "input.move.down") move[1] -= 1;
    else if (action == kMoveStick) {
      if (auto vector = stick_vectors_.find(pointer); vector != stick_vectors_.end()) {
        move[0] += vector->second[0];
        move[1] -= vector->second[1];  // screen y grows downwards; up is positive movement
      }
    }
  }
  // Added, then limited per axis: key 1 with stick 0.5 gives 1, key 1 with a held left control
  // gives 0.
  frame.keyboard_axis[0] = std::clamp(frame.keyboard_axis[0] + move[0], -1.0f, 1.0f);
  frame.keyboard_axis[1] = std::clamp(frame.keyboard_axis[1] + move[1], -1.0f, 1.0f);
  frame.jump_pressed = frame.jump_pressed || jump_pressed_;
  frame.primary_down = frame.primary_down || primary;
  frame.primary_pressed = frame.primary_pressed || primary_pressed_;
  frame.primary_released = frame.primary_released || primary_released_;
  frame.secondary_down = frame.secondary_down || secondary;
  frame.secondary_pressed = frame.secondary_pressed || secondary_pressed_;
  frame.secondary_released = frame.secondary_released || secondary_released_;
}

void UiSystem::apply_gameplay_look(const RuntimeRegistry& registry, RuntimeInputFrame& frame, float dt) const {
  std::array<float, 2> sum{0, 0};
  for (const auto& [pointer, element] : pressed_pointers_) {
    const UiInteraction* interaction = registry.try_get<UiInteraction>(element);
    if (interaction == nullptr || !interaction->enabled || interaction->action != kLookStick) continue;
    if (auto vector = stick_vectors_.find(pointer); vector != stick_vectors_.end()) {
      sum[0] += vector->second[0];
      sum[1] += vector->second[1];
    }
  }
  sum = clamp_length(sum);
  // A long frame counts as at most 0.1 s, so full deflection adds no more than 150 * 0.1 = 15 per
  // call.
  const float seconds = std::clamp(dt, 0.0f, 0.1f);
  frame.look_delta[0] += sum[0] * 150.0f * seconds;
  frame.look_delta[1] += sum[1] * 150.0f * seconds;
}

void UiSystem::clear_gameplay_one_shots() {
  jump_pressed_ = primary_pressed_ = primary_released_ = secondary_pressed_ = secondary_released_ = false;
}

void UiSystem::set_input_capabilities(RuntimeRegistry& registry, bool touch_input, bool gamepad_connected) {
  // Without a change, held pointers and pending one-shots must survive the call.
  if (touch_input == touch_input_available_ && gamepad_connected == gamepad_connected_) return;
  touch_input_available_ = touch_input;
  gamepad_connected_ = gamepad_connected;
  pointer_cancel(registry, std::nullopt);
  // After the cancel, so the releases it produced are dropped.
  clear_gameplay_one_shots();
  // prepare() filters canvases by these two flags, so the next call has to rebuild.
  dirty_ = true;
}

}  // namespace nalvo
