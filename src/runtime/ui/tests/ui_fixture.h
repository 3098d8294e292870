/*
 * Builds small UI scenes straight from components, so a test can set up a canvas and buttons, run
 * a layout and read the resulting rects. The builders write into the scene's own registry, and
 * prepare() hands that registry to the UI system. Components can still be edited through get() in
 * between, and rect() shows what the last prepare() stored.
 */
#pragma once

#include <string>

#include "nalvo/ui/ui_system.h"

namespace nalvo::test {

// A registry holding UI entities made directly from components, and its UI system.
struct UiScene {
  RuntimeRegistry registry;
  UiSystem ui;
  int width = 800;
  int height = 600;

  StableEntityId add(const std::string& name, std::optional<StableEntityId> parent = std::nullopt) {
    const StableEntityId id = make_stable_entity_id(name);
    registry.ensure_entity(id);
    registry.set_parent(id, parent);
    return id;
  }

  // A canvas whose reference size is the viewport, so one reference pixel is one pixel.
  StableEntityId canvas(const std::string& name, std::int32_t sort_order = 0) {
    const StableEntityId id = add(name);
    UiCanvas canvas;
    canvas.reference_width = float(width);
    canvas.reference_height = float(height);
    canvas.use_safe_area = false;
    canvas.sort_order = sort_order;
    set(id, canvas);
    return id;
  }

  template <typename T>
  T& set(StableEntityId id, T value) {
    return registry.entt_registry().emplace_or_replace<T>(*registry.entt_entity(id), std::move(value));
  }

  template <typename T>
  T* get(StableEntityId id) {
    // Null when the entity has no such component, for example a UiComputedLayout on an element too
    // deep to be laid out.
    return registry.try_get<T>(id);
  }

  StableEntityId button(const std::string& name, StableEntityId parent, Rect rect, std::string action = "click") {
    const StableEntityId id = add(name, parent);
    UiLayout layout;
    layout.positioning = UiPositioning::Absolute;
    layout.left = {rect.x, UiLengthUnit::Pixels};
    layout.top = {rect.y, UiLengthUnit::Pixels};
    layout.width = {rect.width, UiLengthUnit::Pixels};
    layout.height = {rect.height, UiLengthUnit::Pixels};
    set(id, layout);
    set(id, UiVisual{});
    UiInteraction interaction;
    interaction.action = std::move(action);
    set(id, interaction);
    set(id, RuntimeUiInteraction{});
    return id;
  }

  // Reads width and height at this moment, so a test may change them up to this call.
  void prepare() { ui.prepare(registry, width, height, {0, 0, 0, 0}); }

  // Dereferences without a check, so the entity must already have a computed layout.
  Rect rect(StableEntityId id) { return get<UiComputedLayout>(id)->rect; }
};

inline UiLength px(float value) { return {value, UiLengthUnit::Pixels}; }
inline UiLength percent(float value) { return {value, UiLengthUnit::Percent}; }

}  // namespace nalvo::test
