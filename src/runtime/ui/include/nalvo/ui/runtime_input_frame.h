#pragma once

// One frame of gameplay input. The one-shot fields report edges since the previous tick and
// are cleared at the end of every tick; the others persist until the next frame is set.

#include <array>
#include <cstdint>

namespace nalvo {

struct RuntimeInputFrame {
  std::array<float, 2> keyboard_axis{0, 0};   // each in [-1, 1]
  std::array<float, 2> look_delta{0, 0};      // one-shot
  std::array<float, 2> touch_axis{0, 0};
  std::array<float, 2> touch_position{0, 0};
  std::array<float, 2> touch_delta{0, 0};     // one-shot
  std::array<float, 3> tilt{0, 0, 0};
  std::array<float, 2> tap_position{0, 0};
  std::uint32_t tap_count = 0;                // one-shot
  bool jump_pressed = false;                  // one-shot
  bool primary_down = false;
  bool primary_pressed = false;               // one-shot
  bool primary_released = false;              // one-shot
  bool secondary_down = false;
  bool secondary_pressed = false;             // one-shot
  bool secondary_released = false;            // one-shot
  bool touch_active = false;
  friend bool operator==(const RuntimeInputFrame&, const RuntimeInputFrame&) = default;
};

}  // namespace nalvo
