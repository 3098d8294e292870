/*
 * Creates a desktop OpenGL 4.5 core context on Mesa's surfaceless EGL platform, so rendering needs
 * neither a window nor a display server. As no window surface exists, an off-screen GlDrawable
 * serves as the drawable. environment() and swapchain() both describe that drawable with the same
 * formats and sample count, so pipelines that take their defaults from the first fit passes on the
 * second. Frames are drawn while this context is current and then fetched with read_drawable().
 */
#include "platform/headless_context.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <stdexcept>
#include <string>

#include "gl_drawable.h"

HeadlessGlContext::HeadlessGlContext(int width, int height, int sample_count) {
  if (!epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless")) {
    throw std::runtime_error("headless GL: EGL_MESA_platform_surfaceless is not available");
  }
  EGLDisplay display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  EGLint major = 0, minor = 0;
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor)) {
    throw std::runtime_error("headless GL: cannot initialise the surfaceless EGL display");
  }
  if (!eglBindAPI(EGL_OPENGL_API)) {
    // The destructor does not run when a constructor throws, so the display has to be terminated
    // by hand.
    eglTerminate(display);
    throw std::runtime_error("headless GL: desktop OpenGL is not available through EGL");
  }
  const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 5,
                               EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
  EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
  if (context == EGL_NO_CONTEXT || !eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
    // Read before the cleanup, because the EGL calls below replace the stored error.
    EGLint error = eglGetError();
    if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
    eglTerminate(display);
    throw std::runtime_error("headless GL: cannot make a 4.5 core context (EGL error " + std::to_string(error) + ")");
  }
  display_ = display;
  context_ = context;
  // GL calls need a current context, so the drawable can only be built after eglMakeCurrent
  // succeeded.
  drawable_ = std::make_unique<platform_gfx::GlDrawable>();
  drawable_->ensure(width, height, sample_count);
}

HeadlessGlContext::~HeadlessGlContext() {
  // The drawable goes first, while the context that owns its GL objects is still current.
  drawable_.reset();
  EGLDisplay display = static_cast<EGLDisplay>(display_);
  eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  eglDestroyContext(display, static_cast<EGLContext>(context_));
  eglTerminate(display);
}

sg_environment HeadlessGlContext::environment() const {
  sg_environment env{};
  env.defaults.color_format = SG_PIXELFORMAT_RGBA8;
  env.defaults.depth_format = SG_PIXELFORMAT_DEPTH_STENCIL;
  env.defaults.sample_count = drawable_->sample_count();
  return env;
}

sg_swapchain HeadlessGlContext::swapchain() const {
  sg_swapchain sc{};
  sc.width = drawable_->width();
  sc.height = drawable_->height();
  sc.sample_count = drawable_->sample_count();
  sc.color_format = SG_PIXELFORMAT_RGBA8;
  sc.depth_format = SG_PIXELFORMAT_DEPTH_STENCIL;
  sc.gl.framebuffer = drawable_->framebuffer();
  return sc;
}

std::vector<uint8_t> HeadlessGlContext::read_drawable() const {
  glFinish();
  return drawable_->read_rgba();
}

int HeadlessGlContext::width() const { return drawable_->width(); }
int HeadlessGlContext::height() const { return drawable_->height(); }
