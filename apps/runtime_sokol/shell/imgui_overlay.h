#pragma once

// Dear ImGui drawn over the player's frame: the menus, sheets and pickers of the shell. Input
// comes from the application kit's events; the draw lists are replayed through the immediate
// drawer into a second pass over the frame the renderer just drew.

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
  void new_frame(int width, int height, double seconds);
  // Draws the interface built since `new_frame` over the frame in the swapchain.
  void render(const sg_swapchain& swapchain, int width, int height);

 private:
  bool ready_ = false;
  sg_image font_image_{};
  sg_view font_view_{};
  sg_sampler sampler_{};
  sgl_context context_{};
  sgl_pipeline pipeline_{};
};

}  // namespace vesk::shell
