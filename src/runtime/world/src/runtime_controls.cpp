// The small members through which the host steers the running world: simulation mode,
// pause and stepping, game reset, the scene-establishment window, and the thin forwarders
// to the UI and script systems.

#include <algorithm>

#include "nalvo/runtime_world/runtime_world.h"

namespace nalvo {

void RuntimeWorld::set_simulation_enabled(bool enabled) {
  if (enabled == simulation_enabled_) return;
  simulation_enabled_ = enabled;
  clear_transient_simulation_state();
}

void RuntimeWorld::step_runtime(std::uint32_t count, float delta_seconds) {
  const bool was_paused = runtime_paused_;
  runtime_paused_ = false;
  const float dt = std::max(delta_seconds, 0.0f);
  try {
    for (std::uint32_t i = 0; i < count; ++i) tick(dt);
  } catch (...) {
    runtime_paused_ = was_paused;
    throw;
  }
  runtime_paused_ = was_paused;
}

void RuntimeWorld::reset_game(bool keep_simulation) {
  simulation_enabled_ = keep_simulation;
  physics_suspended_entities_.clear();
  clear_transient_simulation_state();
  reset_transforms_to_base();
  apply_authored_hierarchy();
  physics_system_.set_suspended_entities(registry_, physics_suspended_entities_);
  if (!simulation_enabled_) physics_system_.prepare(registry_);
  simulation_tick_ = 0;
  recorder_.clear();
  ui_system_.invalidate();
}

void RuntimeWorld::begin_scene_establishment() {
  if (scene_establishing_) return;
  scene_establishing_ = true;
  physics_accumulator_ = 0.0f;
}

void RuntimeWorld::end_scene_establishment() {
  if (!scene_establishing_) return;
  scene_establishing_ = false;
  static_mesh_collision_bootstrap_pending_ = !mesh_colliders_resolved(true);
  physics_accumulator_ = 0.0f;
}

bool RuntimeWorld::consume_runtime_structure_changed() noexcept {
  const bool changed = runtime_structure_changed_;
  runtime_structure_changed_ = false;
  return changed;
}

void RuntimeWorld::set_physics_suspended_entities(std::unordered_set<StableEntityId> entities) {
  if (entities == physics_suspended_entities_) return;
  physics_suspended_entities_ = std::move(entities);
  physics_system_.set_suspended_entities(registry_, physics_suspended_entities_);
}

void RuntimeWorld::prepare_ui(int width, int height, std::array<float, 4> safe_area) {
  ui_system_.prepare(registry_, width, height, safe_area);
}

bool RuntimeWorld::ui_pointer_move(float x, float y, std::uint64_t pointer) {
  return ui_system_.pointer_move(registry_, x, y, pointer);
}

bool RuntimeWorld::ui_pointer_down(float x, float y, std::uint64_t pointer) {
  return ui_system_.pointer_down(registry_, x, y, pointer);
}

bool RuntimeWorld::ui_pointer_up(float x, float y, std::uint64_t pointer) {
  const bool handled = ui_system_.pointer_up(registry_, x, y, pointer);
  for (UiActionEvent& action : ui_system_.take_actions()) {
    script_system_->queue_event("ui.action", action.entity, LuaValue(std::move(action.action)));
  }
  return handled;
}

void RuntimeWorld::ui_pointer_cancel(std::optional<std::uint64_t> pointer) {
  ui_system_.pointer_cancel(registry_, pointer);
}

void RuntimeWorld::set_ui_input_capabilities(bool touch_input, bool gamepad_connected) {
  ui_system_.set_input_capabilities(registry_, touch_input, gamepad_connected);
}

}  // namespace nalvo
