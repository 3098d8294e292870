/*
 * Turns keyboard, gamepad, touch, tilt and UI pointer events into the shared input state, under
 * the state mutex. Held values are overwritten by each event, while press and release flags, touch
 * deltas and tap counts only build up here until their reader resets them. A relevant change asks
 * for a simulation tick while the simulation is playing. UI pointer events go to the world
 * instead, and their result says whether the UI took them.
 */
#include "nalvo/host/device_input.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "host_resets.h"
#include "nalvo/host/runtime_app_state.h"

namespace nalvo::runtime {
namespace {

void request_tick(RuntimeAppState& s) {
  if (s.simulation_playing) s.input_ready = true;
}

// A radial dead zone of 0.15, the rest rescaled to 0..1.
void process_stick(float& x, float& y) {
  x = std::clamp(x, -1.0f, 1.0f);
  y = std::clamp(y, -1.0f, 1.0f);
  const float r = std::sqrt(x * x + y * y);
  // Written as a negation so that a NaN stick also ends up at zero.
  if (!(r > 0.15f)) {
    x = y = 0.0f;
    return;
  }
  // Dividing by r keeps the direction and replaces the length. A stick at (0.6, 0) becomes about
  // (0.53, 0), and a full diagonal (1, 1) becomes about (0.71, 0.71), never longer than 1.
  const float k = std::min((r - 0.15f) / 0.85f, 1.0f) / r;
  x *= k;
  y *= k;
}

bool differs(float a, float b) { return std::fabs(a - b) > 0.0001f; }

// Trigger and shoulder form one action: with both held, letting go of one causes no release.
bool primary_down(const SokolGamepadInput& g) {
  return g.right_trigger > 0.2f || (g.buttons & kGamepadRightShoulder) != 0;
}
bool secondary_down(const SokolGamepadInput& g) {
  return g.left_trigger > 0.2f || (g.buttons & kGamepadLeftShoulder) != 0;
}

template <typename Route>
bool route_ui_pointer(const char* lock_name, Route route) {
  RuntimeAppState& s = app_state();
  TimedStateLock lock(lock_name, s.mutex);
  if (s.tool_mode) return false;
  // The layout is prepared with the current viewport and safe area before the pointer is tested
  // against it.
  s.world.prepare_ui(s.viewport_width, s.viewport_height, s.ui_safe_area);
  const bool consumed = route(s.world);
  if (consumed) request_tick(s);
  return consumed;
}

}  // namespace

void sokol_renderer_key(SokolRendererKey key, bool down, unsigned int modifiers) {
  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  DeviceInputState& in = s.input;
  // Key repeat leaves the held value unchanged and so asks for no tick.
  auto hold = [&](bool& held) {
    const bool changed = held != down;
    held = down;
    if (changed) request_tick(s);
  };
  switch (key) {
    case SokolRendererKey::Reset:
      if (down && (modifiers & 0x8u) != 0) reset_game_locked(s);
      break;
    case SokolRendererKey::MoveLeft: hold(in.move_left_held); break;
    case SokolRendererKey::MoveRight: hold(in.move_right_held); break;
    case SokolRendererKey::MoveUp: hold(in.move_up_held); break;
    case SokolRendererKey::MoveDown: hold(in.move_down_held); break;
    case SokolRendererKey::Jump:
      // Only the first down event counts as a press; repeats and the release go through hold. The
      // release leaves jump_pressed set, so a tap shorter than a tick is not lost.
      if (down && !in.jump_held) {
        in.jump_pressed = true;
        in.jump_held = true;
        request_tick(s);
      } else {
        hold(in.jump_held);
      }
      break;
    default:
      break;
  }
}

void sokol_renderer_gamepad_input(const SokolGamepadInput& raw) {
  SokolGamepadInput input;
  // For a disconnected pad the raw values are ignored and a default input takes their place, which
  // is then compared with the previous one like any other.
  if (raw.connected) {
    input = raw;
    process_stick(input.left_x, input.left_y);
    process_stick(input.right_x, input.right_y);
    input.left_trigger = std::clamp(input.left_trigger, 0.0f, 1.0f);
    input.right_trigger = std::clamp(input.right_trigger, 0.0f, 1.0f);
  }
  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  DeviceInputState& in = s.input;
  const SokolGamepadInput previous = in.gamepad;
  bool pressed = false;
  // Edges are only ever set here, so a press and a release between two ticks both survive.
  if (!primary_down(previous) && primary_down(input)) in.primary_pressed = pressed = true;
  if (primary_down(previous) && !primary_down(input)) in.primary_released = true;
  if (!secondary_down(previous) && secondary_down(input)) in.secondary_pressed = pressed = true;
  if (secondary_down(previous) && !secondary_down(input)) in.secondary_released = true;
  if ((input.buttons & kGamepadButtonA) != 0 && (previous.buttons & kGamepadButtonA) == 0) {
    in.jump_pressed = true;
    pressed = true;
  }
  // Finds newly set bits: going from 01 to 11 leaves 10.
  if ((input.buttons & ~previous.buttons) != 0) pressed = true;
  // Compared after the dead zone, so jitter around the stick's centre asks for no tick.
  const bool changed = input.connected != previous.connected || input.buttons != previous.buttons ||
                       differs(input.left_x, previous.left_x) || differs(input.left_y, previous.left_y) ||
                       differs(input.right_x, previous.right_x) || differs(input.right_y, previous.right_y) ||
                       differs(input.left_trigger, previous.left_trigger) ||
                       differs(input.right_trigger, previous.right_trigger);
  in.gamepad = input;
  s.world.set_ui_input_capabilities(s.ui_input_capabilities, input.connected);
  if (pressed || changed) request_tick(s);
}

void sokol_renderer_touch_input(bool active, float x, float y, float axis_x, float axis_y, float delta_x,
                                float delta_y, unsigned int tap_count) {
  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  DeviceInputState& in = s.input;
  const std::array<float, 2> axis =
      active ? std::array<float, 2>{std::clamp(axis_x, -1.0f, 1.0f), std::clamp(axis_y, -1.0f, 1.0f)}
             : std::array<float, 2>{0.0f, 0.0f};
  // Starting, ending, an axis change or a tap asks for a tick; position and delta alone just
  // update the state.
  bool changed;
  if (active != in.touch_active) {
    changed = true;
  } else {
    changed = differs(in.touch_axis[0], axis[0]) || differs(in.touch_axis[1], axis[1]) || tap_count > 0;
  }
  in.touch_active = active;
  in.touch_position = {std::clamp(x, 0.0f, 1.0f), std::clamp(y, 0.0f, 1.0f)};
  in.touch_axis = axis;
  // Deltas and taps add up because several events can arrive between two reads.
  in.touch_delta[0] += delta_x;
  in.touch_delta[1] += delta_y;
  in.tap_count += tap_count;
  if (changed) request_tick(s);
}

void sokol_renderer_set_tilt(float x, float y, float z) {
  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.input.tilt = {std::clamp(x, -1.0f, 1.0f), std::clamp(y, -1.0f, 1.0f), std::clamp(z, -1.0f, 1.0f)};
  request_tick(s);
}

bool sokol_renderer_ui_pointer_move(float x, float y, unsigned long long pointer) {
  return route_ui_pointer("ui-pointer-move", [&](RuntimeWorld& w) { return w.ui_pointer_move(x, y, pointer); });
}

bool sokol_renderer_ui_pointer_down(float x, float y, unsigned long long pointer) {
  return route_ui_pointer("ui-pointer-down", [&](RuntimeWorld& w) { return w.ui_pointer_down(x, y, pointer); });
}

bool sokol_renderer_ui_pointer_up(float x, float y, unsigned long long pointer) {
  return route_ui_pointer("ui-pointer-up", [&](RuntimeWorld& w) { return w.ui_pointer_up(x, y, pointer); });
}

void sokol_renderer_ui_pointer_cancel(unsigned long long pointer) {
  RuntimeAppState& s = app_state();
  TimedStateLock lock("ui-pointer-cancel", s.mutex);
  // Cancel skips the tool mode check, so a pointer pressed before tool mode began can still be let
  // go.
  s.world.ui_pointer_cancel(pointer);
  request_tick(s);
}

void sokol_renderer_set_ui_safe_area(float left, float top, float right, float bottom) {
  // NaN, infinite and negative insets become 0. The stored values take effect at the next routed
  // pointer event.
  auto sane = [](float v) { return std::isfinite(v) && v > 0.0f ? v : 0.0f; };
  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.ui_safe_area = {sane(left), sane(top), sane(right), sane(bottom)};
}

}  // namespace nalvo::runtime
