#pragma once

// Device input from the platform shell: keys, game controllers (through SDL2), touch, tilt,
// UI pointers and the UI safe area. Held keys and controller state are kept until the next
// frame builds the world's input from them; UI pointer events go to the world's UI at once.

#include <cstdint>

namespace nalvo::runtime {

enum class SokolRendererKey : std::uint32_t {
  None = 0,
  Reset = 1,  // with Super (0x8), on press: reset the game
  MoveLeft = 2,
  MoveRight = 3,
  MoveUp = 4,
  MoveDown = 5,
  Jump = 6,
};

// Button bits of SokolGamepadInput::buttons.
enum : std::uint32_t {
  kGamepadButtonA = 0x1,
  kGamepadButtonB = 0x2,
  kGamepadButtonX = 0x4,
  kGamepadButtonY = 0x8,
  kGamepadLeftShoulder = 0x10,
  kGamepadRightShoulder = 0x20,
  kGamepadOptions = 0x40,
  kGamepadMenu = 0x80,
  kGamepadLeftThumbstick = 0x100,
  kGamepadRightThumbstick = 0x200,
  kGamepadDpadUp = 0x400,
  kGamepadDpadDown = 0x800,
  kGamepadDpadLeft = 0x1000,
  kGamepadDpadRight = 0x2000,
};

struct SokolGamepadInput {
  bool connected = false;
  float left_x = 0, left_y = 0;  // up is positive y
  float right_x = 0, right_y = 0;
  float left_trigger = 0, right_trigger = 0;
  std::uint32_t buttons = 0;
};

void sokol_renderer_key(SokolRendererKey key, bool down, unsigned int modifiers);
void sokol_renderer_gamepad_input(const SokolGamepadInput& input);
// Position normalised to 0..1; axis a virtual joystick in -1..1; delta and taps since the
// previous call.
void sokol_renderer_touch_input(bool active, float x, float y, float axis_x, float axis_y, float delta_x,
                                float delta_y, unsigned int tap_count);
void sokol_renderer_set_tilt(float x, float y, float z);
// Whether the UI consumed the event; always false in tool mode.
bool sokol_renderer_ui_pointer_move(float x, float y, unsigned long long pointer);
bool sokol_renderer_ui_pointer_down(float x, float y, unsigned long long pointer);
bool sokol_renderer_ui_pointer_up(float x, float y, unsigned long long pointer);
void sokol_renderer_ui_pointer_cancel(unsigned long long pointer);
void sokol_renderer_set_ui_safe_area(float left, float top, float right, float bottom);

// The game-controller adapter over SDL2. Monitoring starts once per process; the frame polls
// the active controller and hands its state to sokol_renderer_gamepad_input.
void initialize_gamepad_input();
void refresh_gamepad_discovery();
bool gamepad_connected();
void poll_gamepad_input();

}  // namespace nalvo::runtime
