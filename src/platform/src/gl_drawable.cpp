/*
 * Owns the GL objects of an off-screen render target and copies its pixels to a window or into
 * memory. ensure() builds a colour and a depth-stencil texture behind one framebuffer and, for
 * more than one sample, a single-sample framebuffer beside it. present() and read_rgba() first
 * resolve into that second framebuffer when it exists, and otherwise read the main one directly.
 */
#include "gl_drawable.h"

#include <epoxy/gl.h>

#include <algorithm>

namespace platform_gfx {

GlDrawable::~GlDrawable() { release(); }

void GlDrawable::release() {
  // Zero marks a name that was not created, so a repeated release() makes no GL calls.
  if (fbo_) glDeleteFramebuffers(1, &fbo_);
  if (resolve_fbo_) glDeleteFramebuffers(1, &resolve_fbo_);
  if (color_) glDeleteTextures(1, &color_);
  if (depth_) glDeleteTextures(1, &depth_);
  if (resolve_color_) glDeleteTextures(1, &resolve_color_);
  fbo_ = color_ = depth_ = resolve_fbo_ = resolve_color_ = 0;
  width_ = height_ = 0;
}

void GlDrawable::ensure(int width, int height, int sample_count) {
  // Zero or negative sizes become 1, because GL rejects texture storage with an empty dimension.
  width = std::max(width, 1);
  height = std::max(height, 1);
  sample_count = std::max(sample_count, 1);
  if (fbo_ && width == width_ && height == height_ && sample_count == samples_) return;
  // glTextureStorage* allocates immutable storage, so a new size or sample count needs new
  // textures.
  release();
  width_ = width;
  height_ = height;
  samples_ = sample_count;
  GLenum target = samples_ > 1 ? GL_TEXTURE_2D_MULTISAMPLE : GL_TEXTURE_2D;
  glCreateTextures(target, 1, &color_);
  glCreateTextures(target, 1, &depth_);
  if (samples_ > 1) {
    glTextureStorage2DMultisample(color_, samples_, GL_RGBA8, width_, height_, GL_TRUE);
    glTextureStorage2DMultisample(depth_, samples_, GL_DEPTH24_STENCIL8, width_, height_, GL_TRUE);
    glCreateTextures(GL_TEXTURE_2D, 1, &resolve_color_);
    glTextureStorage2D(resolve_color_, 1, GL_RGBA8, width_, height_);
    glCreateFramebuffers(1, &resolve_fbo_);
    glNamedFramebufferTexture(resolve_fbo_, GL_COLOR_ATTACHMENT0, resolve_color_, 0);
  } else {
    glTextureStorage2D(color_, 1, GL_RGBA8, width_, height_);
    glTextureStorage2D(depth_, 1, GL_DEPTH24_STENCIL8, width_, height_);
  }
  glCreateFramebuffers(1, &fbo_);
  glNamedFramebufferTexture(fbo_, GL_COLOR_ATTACHMENT0, color_, 0);
  glNamedFramebufferTexture(fbo_, GL_DEPTH_STENCIL_ATTACHMENT, depth_, 0);
}

void GlDrawable::present(int window_width, int window_height) {
  if (!fbo_) return;
  GLboolean scissor = glIsEnabled(GL_SCISSOR_TEST);
  // Blits obey the scissor test, so a leftover rectangle would clip the copy to the window.
  glDisable(GL_SCISSOR_TEST);
  GLuint source = fbo_;
  if (samples_ > 1) {
    // Multisample blits cannot scale, so this resolves 1:1 before the stretch to the window size.
    glBlitNamedFramebuffer(fbo_, resolve_fbo_, 0, 0, width_, height_, 0, 0, width_, height_, GL_COLOR_BUFFER_BIT,
                           GL_NEAREST);
    source = resolve_fbo_;
  }
  // Row 0 of the drawable is its top; row 0 of the window is its bottom.
  glBlitNamedFramebuffer(source, 0, 0, 0, width_, height_, 0, window_height, window_width, 0, GL_COLOR_BUFFER_BIT,
                         GL_NEAREST);
  if (scissor) glEnable(GL_SCISSOR_TEST);
}

std::vector<uint8_t> GlDrawable::read_rgba() const {
  // Before ensure() both sizes are 0 and the result is empty.
  std::vector<uint8_t> pixels(static_cast<size_t>(width_) * height_ * 4);
  if (!fbo_) return pixels;
  GLuint source = fbo_;
  if (samples_ > 1) {
    glBlitNamedFramebuffer(fbo_, resolve_fbo_, 0, 0, width_, height_, 0, 0, width_, height_, GL_COLOR_BUFFER_BIT,
                           GL_NEAREST);
    source = resolve_fbo_;
  }
  glBindFramebuffer(GL_READ_FRAMEBUFFER, source);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  return pixels;
}

}  // namespace platform_gfx
