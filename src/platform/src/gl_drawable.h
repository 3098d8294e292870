// The off-screen framebuffer that stands for a window's or a headless run's drawable. Rendering
// into it follows the GPU layer's top-left convention; presenting copies it to a window's
// bottom-up default framebuffer with a y-flip.
#pragma once

#include <cstdint>
#include <vector>

namespace platform_gfx {

class GlDrawable {
 public:
  GlDrawable() = default;
  GlDrawable(const GlDrawable&) = delete;
  GlDrawable& operator=(const GlDrawable&) = delete;
  ~GlDrawable();

  // Makes or remakes the attachments for a size; needs a current GL context.
  void ensure(int width, int height, int sample_count);
  void release();
  uint32_t framebuffer() const { return fbo_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int sample_count() const { return samples_; }
  // Copies the drawable to the default framebuffer of the current window, flipped.
  void present(int window_width, int window_height);
  // The drawable's pixels as RGBA8, rows top to bottom.
  std::vector<uint8_t> read_rgba() const;

 private:
  uint32_t fbo_ = 0;
  uint32_t color_ = 0;
  uint32_t depth_ = 0;
  uint32_t resolve_fbo_ = 0;
  uint32_t resolve_color_ = 0;
  int width_ = 0;
  int height_ = 0;
  int samples_ = 1;
};

}  // namespace platform_gfx
