// An OpenGL 4.5 core context without a display (EGL surfaceless on Mesa), with an off-screen
// drawable standing in for a window. Used by headless runs and tests.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/gfx.h"

namespace platform_gfx {
class GlDrawable;
}

class HeadlessGlContext {
 public:
  // Throws std::runtime_error when no surfaceless 4.5 core context can be made.
  HeadlessGlContext(int width, int height, int sample_count = 1);
  ~HeadlessGlContext();
  HeadlessGlContext(const HeadlessGlContext&) = delete;
  HeadlessGlContext& operator=(const HeadlessGlContext&) = delete;

  sg_environment environment() const;
  sg_swapchain swapchain() const;
  // The drawable's pixels as RGBA8, rows top to bottom.
  std::vector<uint8_t> read_drawable() const;
  int width() const;
  int height() const;

 private:
  void* display_ = nullptr;
  void* context_ = nullptr;
  std::unique_ptr<platform_gfx::GlDrawable> drawable_;
};
