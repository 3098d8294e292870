#pragma once

// Dear ImGui drawn over the player's frame: the menus, sheets and pickers of the shell. Input
// comes from the application kit's events, kept in order and handed to the interface at the
// start of each frame; the draw lists are replayed through the immediate drawer into a second
// pass over the frame the renderer just drew.

#include <cstdint>
#include <deque>
#include <string>

#include "platform/app.h"
#include "platform/gfx.h"
#include "platform/gl_immediate.h"

namespace vesk::shell {

class ImGuiOverlay {
 public:
  // After the renderer started (the GPU layer and the immediate drawer exist).
  void setup(const sg_environment& environment);
  void shutdown();
  // Feeds one kit event; true when the interface takes it (the game does not see it).
  bool handle_event(const sapp_event& event, bool modal);
  // Starts the interface's frame with the input that arrived since the last one.
  void new_frame(int width, int height, double seconds);
  // Draws the interface built since `new_frame` over the frame in the swapchain.
  void render(const sg_swapchain& swapchain, int width, int height);

 private:
  // One change of the interface's input state, in the order the kit delivered it.
  struct Input {
    enum class Kind { position, button, wheel, key, character } kind;
    float x = 0, y = 0;     // position; wheel offsets
    int index = 0;          // button or key
    bool down = false;      // button or key
    std::uint32_t modifiers = 0;
    std::uint32_t character = 0;
  };
  void apply_pending_input();

  std::deque<Input> pending_;
  bool ready_ = false;
  sg_image font_image_{};
  sg_view font_view_{};
  sg_sampler sampler_{};
  sgl_context context_{};
  sgl_pipeline pipeline_{};
};

}  // namespace vesk::shell
