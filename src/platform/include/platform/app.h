// Application layer over SDL2: one window with an OpenGL 4.5 core context, driven through a
// descriptor with init, frame, event and cleanup callbacks. The frame callback draws into the
// drawable that `sglue_swapchain()` names; after it returns the drawable is presented.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/gfx.h"

enum sapp_event_type {
  SAPP_EVENTTYPE_INVALID = 0,
  SAPP_EVENTTYPE_KEY_DOWN,
  SAPP_EVENTTYPE_KEY_UP,
  SAPP_EVENTTYPE_CHAR,
  SAPP_EVENTTYPE_MOUSE_DOWN,
  SAPP_EVENTTYPE_MOUSE_UP,
  SAPP_EVENTTYPE_MOUSE_SCROLL,
  SAPP_EVENTTYPE_MOUSE_MOVE,
  SAPP_EVENTTYPE_MOUSE_ENTER,
  SAPP_EVENTTYPE_MOUSE_LEAVE,
  SAPP_EVENTTYPE_RESIZED,
  SAPP_EVENTTYPE_FOCUSED,
  SAPP_EVENTTYPE_UNFOCUSED,
  SAPP_EVENTTYPE_QUIT_REQUESTED,
  SAPP_EVENTTYPE_FILES_DROPPED,
  SAPP_EVENTTYPE_RESUMED,  // the application comes back to the foreground, or its window from being minimised
};

// Key codes follow the usual desktop numbering (printable keys are their ASCII upper case).
enum sapp_keycode {
  SAPP_KEYCODE_INVALID = 0,
  SAPP_KEYCODE_SPACE = 32,
  SAPP_KEYCODE_APOSTROPHE = 39,
  SAPP_KEYCODE_COMMA = 44,
  SAPP_KEYCODE_MINUS = 45,
  SAPP_KEYCODE_PERIOD = 46,
  SAPP_KEYCODE_SLASH = 47,
  SAPP_KEYCODE_0 = 48,
  SAPP_KEYCODE_9 = 57,
  SAPP_KEYCODE_SEMICOLON = 59,
  SAPP_KEYCODE_EQUAL = 61,
  SAPP_KEYCODE_A = 65,
  SAPP_KEYCODE_Z = 90,
  SAPP_KEYCODE_LEFT_BRACKET = 91,
  SAPP_KEYCODE_BACKSLASH = 92,
  SAPP_KEYCODE_RIGHT_BRACKET = 93,
  SAPP_KEYCODE_GRAVE_ACCENT = 96,
  SAPP_KEYCODE_ESCAPE = 256,
  SAPP_KEYCODE_ENTER = 257,
  SAPP_KEYCODE_TAB = 258,
  SAPP_KEYCODE_BACKSPACE = 259,
  SAPP_KEYCODE_INSERT = 260,
  SAPP_KEYCODE_DELETE = 261,
  SAPP_KEYCODE_RIGHT = 262,
  SAPP_KEYCODE_LEFT = 263,
  SAPP_KEYCODE_DOWN = 264,
  SAPP_KEYCODE_UP = 265,
  SAPP_KEYCODE_PAGE_UP = 266,
  SAPP_KEYCODE_PAGE_DOWN = 267,
  SAPP_KEYCODE_HOME = 268,
  SAPP_KEYCODE_END = 269,
  SAPP_KEYCODE_F1 = 290,
  SAPP_KEYCODE_F12 = 301,
  SAPP_KEYCODE_LEFT_SHIFT = 340,
  SAPP_KEYCODE_LEFT_CONTROL = 341,
  SAPP_KEYCODE_LEFT_ALT = 342,
  SAPP_KEYCODE_LEFT_SUPER = 343,
  SAPP_KEYCODE_RIGHT_SHIFT = 344,
  SAPP_KEYCODE_RIGHT_CONTROL = 345,
  SAPP_KEYCODE_RIGHT_ALT = 346,
  SAPP_KEYCODE_RIGHT_SUPER = 347,
};

enum sapp_mousebutton {
  SAPP_MOUSEBUTTON_LEFT = 0,
  SAPP_MOUSEBUTTON_RIGHT = 1,
  SAPP_MOUSEBUTTON_MIDDLE = 2,
  SAPP_MOUSEBUTTON_INVALID = 0x100,
};

enum {
  SAPP_MODIFIER_SHIFT = 0x1,
  SAPP_MODIFIER_CTRL = 0x2,
  SAPP_MODIFIER_ALT = 0x4,
  SAPP_MODIFIER_SUPER = 0x8,
  SAPP_MODIFIER_LMB = 0x100,
  SAPP_MODIFIER_RMB = 0x200,
  SAPP_MODIFIER_MMB = 0x400,
};

struct sapp_event {
  uint64_t frame_count;
  sapp_event_type type;
  sapp_keycode key_code;
  uint32_t char_code;
  bool key_repeat;
  uint32_t modifiers;
  sapp_mousebutton mouse_button;
  float mouse_x;  // pixels, top-left origin
  float mouse_y;
  float mouse_dx;
  float mouse_dy;
  float scroll_x;
  float scroll_y;
  int window_width;
  int window_height;
  int framebuffer_width;
  int framebuffer_height;
};

struct sapp_desc {
  void (*init_cb)();
  void (*frame_cb)();
  void (*cleanup_cb)();
  void (*event_cb)(const sapp_event*);
  void* user_data;
  void (*init_userdata_cb)(void*);
  void (*frame_userdata_cb)(void*);
  void (*cleanup_userdata_cb)(void*);
  void (*event_userdata_cb)(const sapp_event*, void*);
  int width;         // 0: 640
  int height;        // 0: 480
  int sample_count;  // 0: 1
  int swap_interval; // 0: 1
  bool high_dpi;
  bool fullscreen;
  const char* window_title;
  sg_logger logger;
};

// Runs the application until it quits; returns the process exit status (nonzero when the
// window or the GL context could not be made).
int sapp_run(const sapp_desc& desc);

bool sapp_isvalid();
int sapp_width();
int sapp_height();
float sapp_widthf();
float sapp_heightf();
int sapp_sample_count();
uint64_t sapp_frame_count();
double sapp_frame_duration();  // seconds, smoothed
void sapp_request_quit();
void sapp_cancel_quit();
void sapp_quit();
void sapp_lock_mouse(bool lock);
bool sapp_mouse_locked();
void sapp_show_mouse(bool show);
void* sapp_userdata();
const sapp_desc& sapp_query_desc();

// The pixels drawn into this frame's drawable so far (RGBA8, rows top to bottom), read back
// before it is presented: what a screenshot of the window shows.
std::vector<uint8_t> sapp_read_frame();

// The GPU layer's environment and the drawable of this frame.
sg_environment sglue_environment();
sg_swapchain sglue_swapchain();
