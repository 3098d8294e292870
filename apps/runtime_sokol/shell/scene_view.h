#pragma once

// The application window's 3D view: the part of the window below the menu bar. The renderer
// draws each frame into a target of the view's size, as it would into a window of that size,
// so its projection, picking and HUD layout all start at the view's top-left corner; the
// frame is then copied into the window below the menu bar, where the interface is drawn over
// it.

#include "platform/gfx.h"
#include "platform/gl_immediate.h"

namespace vesk::shell {

class SceneView {
 public:
  // After the renderer started (the GPU layer and the immediate drawer exist).
  void setup(const sg_environment& environment);
  void shutdown();
  // The pass the renderer draws a frame of `width` x `height` pixels into; the target is
  // made again when the size changed. A pass of no attachments when it cannot be made.
  sg_pass pass(int width, int height);
  // Copies the last frame into the swapchain, its top-left corner at (0, `top`), and clears
  // the rest of the window.
  void present(const sg_swapchain& swapchain, int window_width, int window_height, int top);

 private:
  void release_target();

  bool ready_ = false;
  sg_pixel_format color_format_ = SG_PIXELFORMAT_NONE;
  sg_pixel_format depth_format_ = SG_PIXELFORMAT_NONE;
  int width_ = 0, height_ = 0;
  sg_image color_{}, depth_{};
  sg_view color_attachment_{}, depth_attachment_{}, texture_{};
  sg_sampler sampler_{};
  sgl_context context_{};
  sgl_pipeline pipeline_{};
};

}  // namespace vesk::shell
