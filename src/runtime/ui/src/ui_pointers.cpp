// Pointer routing: hit testing, press, hover, release, cancel, focus and click actions.

#include <cmath>

#include "nalvo/ui/ui_system.h"

namespace nalvo {
namespace {

// Tracks, per pointer, the element it holds and the element it is over, and derives presses,
// releases and clicks from those two maps. Hit testing uses the rects and order of the last
// prepare(). A press stays bound to its element until release or cancel, wherever the pointer
// goes. After each change sync_runtime_interactions() copies the maps into RuntimeUiInteraction
// and recolours the affected draw commands, so hover and press need no layout pass. Clicks queue
// up in actions_ until take_actions() is called.
bool contains(const Rect& r, float x, float y) {
  return r.width > 0 && r.height > 0 && x >= r.x && x <= r.x + r.width && y >= r.y && y <= r.y + r.height;
}

std::array<float, 4> tint_for(const UiDrawCommand& command, bool hovered, bool pressed) {
  if (pressed) return command.pressed_tint;
  if (hovered) return command.hover_tint;
  return {1, 1, 1, 1};
}

}  // namespace

// An id with value 0 means that nothing was hit.
StableEntityId UiSystem::hit_test(const RuntimeRegistry& registry, float x, float y) const {
  if (std::isnan(x) || std::isnan(y)) return StableEntityId{};
  const ecs::Registry& reg = registry.entt_registry();
  // Backwards, so that children come before their parents and later canvases before earlier ones.
  for (auto it = interactive_entities_.rbegin(); it != interactive_entities_.rend(); ++it) {
    auto e = registry.entt_entity(*it);
    // The list dates from the last prepare(); entities may have been removed or disabled since, so
    // each is checked again.
    if (!e) continue;
    const UiComputedLayout* layout = reg.try_get<UiComputedLayout>(*e);
    const UiInteraction* interaction = reg.try_get<UiInteraction>(*e);
    if (layout == nullptr || interaction == nullptr || !layout->visible || !interaction->enabled) continue;
    // Edges are inclusive, so a point on an edge shared by two elements goes to the later one.
    if (contains(layout->rect, x, y) && contains(layout->clip_rect, x, y)) return *it;
  }
  return StableEntityId{};
}

void UiSystem::set_pressed_one_shot(const std::string& action) {
  if (action == "input.jump") jump_pressed_ = true;
  else if (action == "input.primary") primary_pressed_ = true;
  else if (action == "input.secondary") secondary_pressed_ = true;
}

void UiSystem::set_released_one_shot(const std::string& action) {
  if (action == "input.primary") primary_released_ = true;
  else if (action == "input.secondary") secondary_released_ = true;
}

bool UiSystem::pointer_down(RuntimeRegistry& registry, float x, float y, PointerId pointer) {
  const StableEntityId hit = hit_test(registry, x, y);
  if (hit.value == 0) return false;
  // A copy, so the action stays usable whatever the calls below do to the registry. hit_test() has
  // already found the component.
  const UiInteraction interaction = *registry.try_get<UiInteraction>(hit);
  // Evaluated before this pointer is recorded: a second finger on a shared action is no new press.
  const bool captured = action_is_captured(registry, interaction.action);
  // The hit element is enabled, so focus() takes it whenever it is focusable.
  focus(registry, hit);
  pressed_pointers_[pointer] = hit;
  hovered_pointers_[pointer] = hit;
  // Does nothing unless the element is a stick; on a stick, a press away from the centre deflects
  // it at once.
  update_analog_pointer(registry, hit, pointer, x, y);
  if (!captured) set_pressed_one_shot(interaction.action);
  // Only elements that already have a RuntimeUiInteraction are updated. focus() may have just
  // added it, so this has to come later for the first press to show.
  sync_runtime_interactions(registry);
  return true;
}

bool UiSystem::pointer_move(RuntimeRegistry& registry, float x, float y, PointerId pointer) {
  auto pressed = pressed_pointers_.find(pointer);
  const bool captured = pressed != pressed_pointers_.end();
  // A held stick follows the pointer even outside its element.
  if (captured) update_analog_pointer(registry, pressed->second, pointer, x, y);
  const StableEntityId hit = hit_test(registry, x, y);
  // Hover follows the element really under the pointer, even while another one is held.
  if (hit.value != 0) hovered_pointers_[pointer] = hit;
  else hovered_pointers_.erase(pointer);
  sync_runtime_interactions(registry);
  return captured || hit.value != 0;
}

bool UiSystem::pointer_up(RuntimeRegistry& registry, float x, float y, PointerId pointer) {
  auto pressed = pressed_pointers_.find(pointer);
  // A release without a press changes hover only; the result tells whether the pointer is over the
  // interface.
  if (pressed == pressed_pointers_.end()) {
    hovered_pointers_.erase(pointer);
    sync_runtime_interactions(registry);
    return hit_test(registry, x, y).value != 0;
  }
  const StableEntityId element = pressed->second;
  // Must happen before action_is_captured() below, or this pointer would still count as holding
  // its own action.
  pressed_pointers_.erase(pressed);
  stick_vectors_.erase(pointer);
  sync_stick_visual(registry, element, {0, 0});
  hovered_pointers_.erase(pointer);
  // An element removed while held gives neither a release nor a click.
  if (!registry.contains(element)) return false;

  const StableEntityId hit = hit_test(registry, x, y);
  if (const UiInteraction* interaction = registry.try_get<UiInteraction>(element); interaction && interaction->enabled) {
    const std::string action = interaction->action;
    // With two fingers on one action, the first to lift reports nothing and the last one sets the
    // release flag.
    if (!action_is_captured(registry, action)) set_released_one_shot(action);
    // A click: press and release on the same element.
    if (hit == element && !action.empty()) actions_.push_back(UiActionEvent{element, action});
  }
  sync_runtime_interactions(registry);
  return true;
}

// Ends presses without a click: one pointer when given, otherwise all of them. Release one-shots
// are still set, so a held action does not stay down.
void UiSystem::pointer_cancel(RuntimeRegistry& registry, std::optional<PointerId> pointer) {
  if (pointer) {
    if (auto pressed = pressed_pointers_.find(*pointer); pressed != pressed_pointers_.end()) {
      const StableEntityId element = pressed->second;
      std::optional<std::string> action;
      if (const UiInteraction* interaction = registry.try_get<UiInteraction>(element)) action = interaction->action;
      pressed_pointers_.erase(pressed);
      stick_vectors_.erase(*pointer);
      sync_stick_visual(registry, element, {0, 0});
      if (action && !action_is_captured(registry, *action)) set_released_one_shot(*action);
    }
    hovered_pointers_.erase(*pointer);
  } else {
    for (const auto& [id, element] : pressed_pointers_) {
      const UiInteraction* interaction = registry.try_get<UiInteraction>(element);
      if (interaction == nullptr) continue;
      // No check for other holders is needed, since every pointer lets go here.
      set_released_one_shot(interaction->action);
      sync_stick_visual(registry, element, {0, 0});
    }
    // Cleared only after the loop, which is still walking this map.
    pressed_pointers_.clear();
    hovered_pointers_.clear();
    stick_vectors_.clear();
  }
  sync_runtime_interactions(registry);
}

std::vector<UiActionEvent> UiSystem::take_actions() {
  std::vector<UiActionEvent> taken;
  // The swap empties the queue, so each event is handed out once.
  taken.swap(actions_);
  return taken;
}

bool UiSystem::focus(RuntimeRegistry& registry, StableEntityId id) {
  const UiInteraction* interaction = registry.try_get<UiInteraction>(id);
  if (interaction == nullptr || !interaction->enabled || !interaction->focusable) return false;
  // Runs only after the checks, so a refused request leaves the present focus alone.
  clear_focus(registry, id);
  ecs::Registry& reg = registry.entt_registry();
  const ecs::Entity e = *registry.entt_entity(id);
  if (auto* state = reg.try_get<RuntimeUiInteraction>(e)) state->focused = true;
  else reg.emplace<RuntimeUiInteraction>(e, RuntimeUiInteraction{false, false, true});
  return true;
}

bool UiSystem::set_enabled(RuntimeRegistry& registry, StableEntityId id, bool enabled) {
  UiInteraction* interaction = registry.try_get<UiInteraction>(id);
  if (interaction == nullptr) return false;
  interaction->enabled = enabled;
  // The next prepare() rebuilds the hit-test list; until then hit_test() reads the flag itself.
  dirty_ = true;
  return true;
}

// An id that matches no element clears the focus everywhere.
void UiSystem::clear_focus(RuntimeRegistry& registry, StableEntityId keep) {
  registry.entt_registry().view<StableIdComponent, RuntimeUiInteraction>().each(
      [&](StableIdComponent& sid, RuntimeUiInteraction& state) {
        if (sid.id != keep) state.focused = false;
      });
}

bool UiSystem::action_is_captured(const RuntimeRegistry& registry, const std::string& action) const {
  for (const auto& [pointer, element] : pressed_pointers_) {
    const UiInteraction* interaction = registry.try_get<UiInteraction>(element);
    // A disabled element does not hold its action, even with a pointer still on it.
    if (interaction != nullptr && interaction->enabled && interaction->action == action) return true;
  }
  return false;
}

void UiSystem::sync_runtime_interactions(RuntimeRegistry& registry) {
  std::vector<StableEntityId> changed;
  registry.entt_registry().view<StableIdComponent, RuntimeUiInteraction>().each(
      [&](StableIdComponent& sid, RuntimeUiInteraction& state) {
        bool hovered = false, pressed = false;
        // Worked out from the maps each time, so an element under two pointers stays hovered or
        // pressed until both have left.
        for (const auto& [pointer, element] : hovered_pointers_) hovered = hovered || element == sid.id;
        for (const auto& [pointer, element] : pressed_pointers_) pressed = pressed || element == sid.id;
        if (hovered != state.hovered || pressed != state.pressed) {
          state.hovered = hovered;
          state.pressed = pressed;
          changed.push_back(sid.id);
        }
      });
  for (StableEntityId id : changed) sync_command_interaction(registry, id);
}

void UiSystem::sync_command_interaction(RuntimeRegistry& registry, StableEntityId id) {
  const RuntimeUiInteraction* state = registry.try_get<RuntimeUiInteraction>(id);
  if (state == nullptr) return;
  bool any = false;
  for (UiDrawCommand& command : draw_commands_) {
    if (command.entity != id || (command.hovered == state->hovered && command.pressed == state->pressed)) continue;
    const auto old_tint = tint_for(command, command.hovered, command.pressed);
    const auto new_tint = tint_for(command, state->hovered, state->pressed);
    for (int i = 0; i < 4; ++i) {
      // Takes the old tint out before applying the new one: colour 0.4 under tint 0.8 has base
      // 0.5, and a new tint of 0.6 gives 0.3. A tint near zero is not divided by.
      const float base = std::fabs(old_tint[i]) > 0.00001f ? command.color[i] / old_tint[i] : command.color[i];
      command.color[i] = new_tint[i] * base;
    }
    // Stored after the recolouring, because the next call needs these flags to know which tint is
    // in the colour.
    command.hovered = state->hovered;
    command.pressed = state->pressed;
    any = true;
  }
  if (any) ++revision_;
}

}  // namespace nalvo
