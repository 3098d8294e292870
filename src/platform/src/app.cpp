// SDL2 window, GL context, event translation and the frame loop behind app.h.
#include "platform/app.h"

#include <SDL2/SDL.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "gl_drawable.h"

namespace {

struct AppState {
  bool valid = false;
  sapp_desc desc{};
  SDL_Window* window = nullptr;
  SDL_GLContext context = nullptr;
  platform_gfx::GlDrawable drawable;
  int width = 0;
  int height = 0;
  uint64_t frame_count = 0;
  double frame_duration = 1.0 / 60.0;
  uint64_t last_counter = 0;
  bool quit_requested = false;
  bool quit_ordered = false;
  bool mouse_locked = false;
};

AppState& app() {
  static AppState s;
  return s;
}

void log_app(const std::string& message) {
  AppState& a = app();
  slog_func_t func = a.desc.logger.func ? a.desc.logger.func : slog_func;
  func("sapp", 1, 0, message.c_str(), 0, __FILE__, a.desc.logger.user_data);
}

void call_init() {
  AppState& a = app();
  if (a.desc.init_cb) a.desc.init_cb();
  if (a.desc.init_userdata_cb) a.desc.init_userdata_cb(a.desc.user_data);
}

void call_frame() {
  AppState& a = app();
  if (a.desc.frame_cb) a.desc.frame_cb();
  if (a.desc.frame_userdata_cb) a.desc.frame_userdata_cb(a.desc.user_data);
}

void call_cleanup() {
  AppState& a = app();
  if (a.desc.cleanup_cb) a.desc.cleanup_cb();
  if (a.desc.cleanup_userdata_cb) a.desc.cleanup_userdata_cb(a.desc.user_data);
}

void call_event(const sapp_event& e) {
  AppState& a = app();
  if (a.desc.event_cb) a.desc.event_cb(&e);
  if (a.desc.event_userdata_cb) a.desc.event_userdata_cb(&e, a.desc.user_data);
}

uint32_t modifiers_of(uint16_t mod, uint32_t buttons) {
  uint32_t m = 0;
  if (mod & KMOD_SHIFT) m |= SAPP_MODIFIER_SHIFT;
  if (mod & KMOD_CTRL) m |= SAPP_MODIFIER_CTRL;
  if (mod & KMOD_ALT) m |= SAPP_MODIFIER_ALT;
  if (mod & KMOD_GUI) m |= SAPP_MODIFIER_SUPER;
  if (buttons & SDL_BUTTON_LMASK) m |= SAPP_MODIFIER_LMB;
  if (buttons & SDL_BUTTON_RMASK) m |= SAPP_MODIFIER_RMB;
  if (buttons & SDL_BUTTON_MMASK) m |= SAPP_MODIFIER_MMB;
  return m;
}

sapp_keycode keycode_of(SDL_Keycode k) {
  if (k >= SDLK_a && k <= SDLK_z) return static_cast<sapp_keycode>(SAPP_KEYCODE_A + (k - SDLK_a));
  if (k >= SDLK_0 && k <= SDLK_9) return static_cast<sapp_keycode>(SAPP_KEYCODE_0 + (k - SDLK_0));
  if (k >= SDLK_F1 && k <= SDLK_F12) return static_cast<sapp_keycode>(SAPP_KEYCODE_F1 + (k - SDLK_F1));
  switch (k) {
    case SDLK_SPACE: return SAPP_KEYCODE_SPACE;
    case SDLK_QUOTE: return SAPP_KEYCODE_APOSTROPHE;
    case SDLK_COMMA: return SAPP_KEYCODE_COMMA;
    case SDLK_MINUS: return SAPP_KEYCODE_MINUS;
    case SDLK_PERIOD: return SAPP_KEYCODE_PERIOD;
    case SDLK_SLASH: return SAPP_KEYCODE_SLASH;
    case SDLK_SEMICOLON: return SAPP_KEYCODE_SEMICOLON;
    case SDLK_EQUALS: return SAPP_KEYCODE_EQUAL;
    case SDLK_LEFTBRACKET: return SAPP_KEYCODE_LEFT_BRACKET;
    case SDLK_BACKSLASH: return SAPP_KEYCODE_BACKSLASH;
    case SDLK_RIGHTBRACKET: return SAPP_KEYCODE_RIGHT_BRACKET;
    case SDLK_BACKQUOTE: return SAPP_KEYCODE_GRAVE_ACCENT;
    case SDLK_ESCAPE: return SAPP_KEYCODE_ESCAPE;
    case SDLK_RETURN: return SAPP_KEYCODE_ENTER;
    case SDLK_TAB: return SAPP_KEYCODE_TAB;
    case SDLK_BACKSPACE: return SAPP_KEYCODE_BACKSPACE;
    case SDLK_INSERT: return SAPP_KEYCODE_INSERT;
    case SDLK_DELETE: return SAPP_KEYCODE_DELETE;
    case SDLK_RIGHT: return SAPP_KEYCODE_RIGHT;
    case SDLK_LEFT: return SAPP_KEYCODE_LEFT;
    case SDLK_DOWN: return SAPP_KEYCODE_DOWN;
    case SDLK_UP: return SAPP_KEYCODE_UP;
    case SDLK_PAGEUP: return SAPP_KEYCODE_PAGE_UP;
    case SDLK_PAGEDOWN: return SAPP_KEYCODE_PAGE_DOWN;
    case SDLK_HOME: return SAPP_KEYCODE_HOME;
    case SDLK_END: return SAPP_KEYCODE_END;
    case SDLK_LSHIFT: return SAPP_KEYCODE_LEFT_SHIFT;
    case SDLK_LCTRL: return SAPP_KEYCODE_LEFT_CONTROL;
    case SDLK_LALT: return SAPP_KEYCODE_LEFT_ALT;
    case SDLK_LGUI: return SAPP_KEYCODE_LEFT_SUPER;
    case SDLK_RSHIFT: return SAPP_KEYCODE_RIGHT_SHIFT;
    case SDLK_RCTRL: return SAPP_KEYCODE_RIGHT_CONTROL;
    case SDLK_RALT: return SAPP_KEYCODE_RIGHT_ALT;
    case SDLK_RGUI: return SAPP_KEYCODE_RIGHT_SUPER;
    default: return SAPP_KEYCODE_INVALID;
  }
}

sapp_mousebutton button_of(uint8_t b) {
  switch (b) {
    case SDL_BUTTON_LEFT: return SAPP_MOUSEBUTTON_LEFT;
    case SDL_BUTTON_RIGHT: return SAPP_MOUSEBUTTON_RIGHT;
    case SDL_BUTTON_MIDDLE: return SAPP_MOUSEBUTTON_MIDDLE;
    default: return SAPP_MOUSEBUTTON_INVALID;
  }
}

sapp_event base_event(sapp_event_type type) {
  AppState& a = app();
  sapp_event e{};
  e.frame_count = a.frame_count;
  e.type = type;
  e.mouse_button = SAPP_MOUSEBUTTON_INVALID;
  SDL_GetWindowSize(a.window, &e.window_width, &e.window_height);
  e.framebuffer_width = a.width;
  e.framebuffer_height = a.height;
  return e;
}

void pump_events() {
  AppState& a = app();
  SDL_Event ev;
  while (SDL_PollEvent(&ev)) {
    switch (ev.type) {
      case SDL_QUIT: {
        a.quit_requested = true;
        call_event(base_event(SAPP_EVENTTYPE_QUIT_REQUESTED));
        if (a.quit_requested) a.quit_ordered = true;
        break;
      }
      case SDL_KEYDOWN:
      case SDL_KEYUP: {
        sapp_event e = base_event(ev.type == SDL_KEYDOWN ? SAPP_EVENTTYPE_KEY_DOWN : SAPP_EVENTTYPE_KEY_UP);
        e.key_code = keycode_of(ev.key.keysym.sym);
        e.key_repeat = ev.key.repeat != 0;
        e.modifiers = modifiers_of(ev.key.keysym.mod, SDL_GetMouseState(nullptr, nullptr));
        call_event(e);
        break;
      }
      case SDL_TEXTINPUT: {
        // One event per code point of the UTF-8 text.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(ev.text.text);
        while (*p) {
          uint32_t cp = *p;
          int extra = 0;
          if (cp >= 0xF0) { cp &= 0x07; extra = 3; }
          else if (cp >= 0xE0) { cp &= 0x0F; extra = 2; }
          else if (cp >= 0xC0) { cp &= 0x1F; extra = 1; }
          ++p;
          for (int i = 0; i < extra && (*p & 0xC0) == 0x80; ++i, ++p) cp = (cp << 6) | (*p & 0x3F);
          sapp_event e = base_event(SAPP_EVENTTYPE_CHAR);
          e.char_code = cp;
          e.modifiers = modifiers_of(SDL_GetModState(), SDL_GetMouseState(nullptr, nullptr));
          call_event(e);
        }
        break;
      }
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP: {
        sapp_event e = base_event(ev.type == SDL_MOUSEBUTTONDOWN ? SAPP_EVENTTYPE_MOUSE_DOWN : SAPP_EVENTTYPE_MOUSE_UP);
        e.mouse_button = button_of(ev.button.button);
        e.mouse_x = static_cast<float>(ev.button.x);
        e.mouse_y = static_cast<float>(ev.button.y);
        e.modifiers = modifiers_of(SDL_GetModState(), SDL_GetMouseState(nullptr, nullptr));
        call_event(e);
        break;
      }
      case SDL_MOUSEMOTION: {
        sapp_event e = base_event(SAPP_EVENTTYPE_MOUSE_MOVE);
        e.mouse_x = static_cast<float>(ev.motion.x);
        e.mouse_y = static_cast<float>(ev.motion.y);
        e.mouse_dx = static_cast<float>(ev.motion.xrel);
        e.mouse_dy = static_cast<float>(ev.motion.yrel);
        e.modifiers = modifiers_of(SDL_GetModState(), ev.motion.state);
        call_event(e);
        break;
      }
      case SDL_MOUSEWHEEL: {
        sapp_event e = base_event(SAPP_EVENTTYPE_MOUSE_SCROLL);
        e.scroll_x = ev.wheel.preciseX;
        e.scroll_y = ev.wheel.preciseY;
        e.modifiers = modifiers_of(SDL_GetModState(), SDL_GetMouseState(nullptr, nullptr));
        call_event(e);
        break;
      }
      case SDL_WINDOWEVENT: {
        sapp_event_type type = SAPP_EVENTTYPE_INVALID;
        if (ev.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
          SDL_GL_GetDrawableSize(a.window, &a.width, &a.height);
          type = SAPP_EVENTTYPE_RESIZED;
        } else if (ev.window.event == SDL_WINDOWEVENT_FOCUS_GAINED) {
          type = SAPP_EVENTTYPE_FOCUSED;
        } else if (ev.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
          type = SAPP_EVENTTYPE_UNFOCUSED;
        } else if (ev.window.event == SDL_WINDOWEVENT_ENTER) {
          type = SAPP_EVENTTYPE_MOUSE_ENTER;
        } else if (ev.window.event == SDL_WINDOWEVENT_LEAVE) {
          type = SAPP_EVENTTYPE_MOUSE_LEAVE;
        } else if (ev.window.event == SDL_WINDOWEVENT_RESTORED) {
          type = SAPP_EVENTTYPE_RESUMED;
        }
        if (type != SAPP_EVENTTYPE_INVALID) call_event(base_event(type));
        break;
      }
      case SDL_APP_DIDENTERFOREGROUND:
        call_event(base_event(SAPP_EVENTTYPE_RESUMED));
        break;
      default: break;
    }
  }
}

}  // namespace

int sapp_run(const sapp_desc& desc) {
  AppState& a = app();
  a.drawable.release();
  a.valid = false;
  a.window = nullptr;
  a.context = nullptr;
  a.width = a.height = 0;
  a.frame_count = 0;
  a.frame_duration = 1.0 / 60.0;
  a.quit_requested = a.quit_ordered = a.mouse_locked = false;
  a.desc = desc;
  if (a.desc.width <= 0) a.desc.width = 640;
  if (a.desc.height <= 0) a.desc.height = 480;
  if (a.desc.sample_count <= 0) a.desc.sample_count = 1;
  if (a.desc.swap_interval == 0) a.desc.swap_interval = 1;
  if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    log_app(std::string("cannot start SDL video: ") + SDL_GetError());
    return 1;
  }
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 5);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE;
  if (a.desc.high_dpi) flags |= SDL_WINDOW_ALLOW_HIGHDPI;
  if (a.desc.fullscreen) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
  a.window = SDL_CreateWindow(a.desc.window_title ? a.desc.window_title : "", SDL_WINDOWPOS_CENTERED,
                              SDL_WINDOWPOS_CENTERED, a.desc.width, a.desc.height, flags);
  if (a.window == nullptr) {
    log_app(std::string("cannot open the window: ") + SDL_GetError());
    SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
    return 1;
  }
  a.context = SDL_GL_CreateContext(a.window);
  if (a.context == nullptr) {
    log_app(std::string("cannot make an OpenGL 4.5 core context: ") + SDL_GetError());
    SDL_DestroyWindow(a.window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
    return 1;
  }
  SDL_GL_SetSwapInterval(a.desc.swap_interval);
  SDL_GL_GetDrawableSize(a.window, &a.width, &a.height);
  a.drawable.ensure(a.width, a.height, a.desc.sample_count);
  a.valid = true;
  call_init();
  a.last_counter = SDL_GetPerformanceCounter();
  while (!a.quit_ordered) {
    pump_events();
    if (a.quit_ordered) break;
    a.drawable.ensure(a.width, a.height, a.desc.sample_count);
    uint64_t now = SDL_GetPerformanceCounter();
    double dt = static_cast<double>(now - a.last_counter) / static_cast<double>(SDL_GetPerformanceFrequency());
    a.last_counter = now;
    if (a.frame_count > 0 && dt > 0.0) a.frame_duration = a.frame_duration * 0.8 + std::min(dt, 0.25) * 0.2;
    call_frame();
    a.drawable.present(a.width, a.height);
    SDL_GL_SwapWindow(a.window);
    ++a.frame_count;
    if (a.quit_requested) {
      sapp_event e = base_event(SAPP_EVENTTYPE_QUIT_REQUESTED);
      call_event(e);
      if (a.quit_requested) a.quit_ordered = true;
    }
  }
  call_cleanup();
  a.drawable.release();
  SDL_GL_DeleteContext(a.context);
  SDL_DestroyWindow(a.window);
  SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
  a.valid = false;
  a.window = nullptr;
  a.context = nullptr;
  return 0;
}

bool sapp_isvalid() { return app().valid; }
int sapp_width() { return app().width; }
int sapp_height() { return app().height; }
float sapp_widthf() { return static_cast<float>(app().width); }
float sapp_heightf() { return static_cast<float>(app().height); }
int sapp_sample_count() { return app().desc.sample_count; }
uint64_t sapp_frame_count() { return app().frame_count; }
double sapp_frame_duration() { return app().frame_duration; }
void sapp_request_quit() { app().quit_requested = true; }
void sapp_cancel_quit() { app().quit_requested = false; }
void sapp_quit() { app().quit_ordered = true; }
void* sapp_userdata() { return app().desc.user_data; }
const sapp_desc& sapp_query_desc() { return app().desc; }

void sapp_lock_mouse(bool lock) {
  AppState& a = app();
  if (!a.valid) return;
  if (SDL_SetRelativeMouseMode(lock ? SDL_TRUE : SDL_FALSE) == 0) a.mouse_locked = lock;
}

bool sapp_mouse_locked() { return app().mouse_locked; }
void sapp_show_mouse(bool show) { SDL_ShowCursor(show ? SDL_ENABLE : SDL_DISABLE); }

sg_environment sglue_environment() {
  sg_environment env{};
  env.defaults.color_format = SG_PIXELFORMAT_RGBA8;
  env.defaults.depth_format = SG_PIXELFORMAT_DEPTH_STENCIL;
  env.defaults.sample_count = app().desc.sample_count > 0 ? app().desc.sample_count : 1;
  return env;
}

std::vector<uint8_t> sapp_read_frame() { return app().drawable.read_rgba(); }

sg_swapchain sglue_swapchain() {
  AppState& a = app();
  sg_swapchain sc{};
  sc.width = a.drawable.width();
  sc.height = a.drawable.height();
  sc.sample_count = a.drawable.sample_count();
  sc.color_format = SG_PIXELFORMAT_RGBA8;
  sc.depth_format = SG_PIXELFORMAT_DEPTH_STENCIL;
  sc.gl.framebuffer = a.drawable.framebuffer();
  return sc;
}
