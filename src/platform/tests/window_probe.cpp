// Draws the probe scene either headless (EGL, no display) or in a real window, and saves what
// was shown as a binary PPM; `--compare a b` tells whether two such images are equal.
// Usage: window_probe --headless out.ppm | --window out.ppm | --compare a.ppm b.ppm | --events
// (--events checks that events pushed into the window reach the event callback translated)
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/gfx.h"
#include "platform/headless_context.h"
#include "probe_scene.h"

namespace {

std::string output_path;
probe::SceneObjects objects;
bool saved = false;
// Starts as failure, so a window that closes before the screenshot is taken makes the program exit
// with 1.
int result = 1;

// Writes beside the target and renames at the end, so a failed write leaves an existing image at
// the path untouched.
bool write_ppm(const std::string& path, const std::vector<uint8_t>& rgba, int w, int h) {
  std::string tmp = path + ".tmp";
  {
    // The inner scope closes the stream before the file is renamed.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << "P6\n" << w << " " << h << "\n255\n";
    // Steps over four bytes and writes three: PPM has no alpha channel.
    for (size_t i = 0; i < rgba.size(); i += 4) out.write(reinterpret_cast<const char*>(&rgba[i]), 3);
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Reads the window's content back from the X server rather than from GL, so the image includes the
// presentation step. Returns false when no GL window is current, the window is not an X11 one, or
// the image cannot be fetched or written.
bool screenshot() {
  SDL_Window* window = SDL_GL_GetCurrentWindow();
  SDL_SysWMinfo info;
  // SDL requires the version to be filled in before SDL_GetWindowWMInfo is called.
  SDL_VERSION(&info.version);
  if (window == nullptr || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
  // Waits until the server has processed the requests queued on this connection before the image
  // is fetched.
  XSync(info.info.x11.display, False);
  XImage* image = XGetImage(info.info.x11.display, info.info.x11.window, 0, 0, sapp_width(), sapp_height(),
                            AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  std::vector<uint8_t> rgba(static_cast<size_t>(sapp_width()) * sapp_height() * 4);
  for (int y = 0; y < sapp_height(); ++y)
    for (int x = 0; x < sapp_width(); ++x) {
      unsigned long p = XGetPixel(image, x, y);
      // Rows are stored top to bottom without padding: at width 64, pixel x = 1, y = 2 starts at
      // byte (2 * 64 + 1) * 4 = 516.
      uint8_t* out = &rgba[(static_cast<size_t>(y) * sapp_width() + x) * 4];
      // The shifts fit pixels with red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7:
      // 0x1A334D gives 0x1A, 0x33, 0x4D.
      out[0] = static_cast<uint8_t>((p & image->red_mask) >> 16);
      out[1] = static_cast<uint8_t>((p & image->green_mask) >> 8);
      out[2] = static_cast<uint8_t>(p & image->blue_mask);
      out[3] = 255;
    }
  XDestroyImage(image);
  return write_ppm(output_path, rgba, sapp_width(), sapp_height());
}

// Shared by the headless and windowed runs so that their images can be compared. Depth is cleared
// to 1.0, the far end, so the scene's triangles at 0.5 and 0.75 pass the less-or-equal test
// against an empty buffer.
sg_pass probe_pass(const sg_swapchain& swapchain) {
  sg_pass pass{};
  pass.action.colors[0] = {SG_LOADACTION_CLEAR, SG_STOREACTION_STORE, probe::kClear};
  pass.action.depth = {SG_LOADACTION_CLEAR, SG_STOREACTION_STORE, 1.0f};
  pass.swapchain = swapchain;
  return pass;
}

void init() {
  sg_desc desc{};
  desc.environment = sglue_environment();
  sg_setup(desc);
  objects = probe::make_scene_objects(SG_PIXELFORMAT_RGBA8, false);
}

// The screenshot comes before this frame's own drawing, so it shows what earlier frames presented.
void frame() {
  // After two presented frames, take what the X server shows in the window as the screenshot.
  if (sapp_frame_count() == 3 && !saved) {
    // Set before the attempt, so a failed screenshot is not retried and leaves the result at 1.
    saved = true;
    result = screenshot() ? 0 : 1;
    sapp_request_quit();
  }
  sg_begin_pass(probe_pass(sglue_swapchain()));
  probe::draw_scene(objects);
  sg_end_pass();
  sg_commit();
}

void cleanup() {
  probe::destroy_scene_objects(objects);
  sg_shutdown();
}

int run_headless() {
  // Declared first and so destroyed last: the GL context outlives sg_shutdown and the destruction
  // of the scene objects.
  HeadlessGlContext context(probe::kWidth, probe::kHeight);
  sg_desc desc{};
  desc.environment = context.environment();
  sg_setup(desc);
  objects = probe::make_scene_objects(SG_PIXELFORMAT_RGBA8, false);
  sg_begin_pass(probe_pass(context.swapchain()));
  probe::draw_scene(objects);
  sg_end_pass();
  sg_commit();
  // The pixels are copied out while the context is alive, which lets the file be written after the
  // GPU layer is shut down.
  std::vector<uint8_t> pixels = context.read_drawable();
  probe::destroy_scene_objects(objects);
  sg_shutdown();
  return write_ppm(output_path, pixels, probe::kWidth, probe::kHeight) ? 0 : 1;
}

int run_window() {
  sapp_desc desc{};
  desc.init_cb = init;
  desc.frame_cb = frame;
  desc.cleanup_cb = cleanup;
  desc.width = probe::kWidth;
  desc.height = probe::kHeight;
  desc.window_title = "probe";
  if (sapp_run(desc) != 0) return 1;
  return result;
}

// Events pushed into SDL's queue must reach the event callback translated.
std::vector<sapp_event> received;

// Stores a copy, because check_events reads the events only after sapp_run has returned.
void record_event(const sapp_event* e) { received.push_back(*e); }

void push_events() {
  SDL_Event key{};
  key.type = SDL_KEYDOWN;
  key.key.keysym.sym = SDLK_a;
  key.key.keysym.mod = KMOD_LSHIFT;
  SDL_PushEvent(&key);
  SDL_Event button{};
  button.type = SDL_MOUSEBUTTONDOWN;
  button.button.button = SDL_BUTTON_RIGHT;
  button.button.x = 10;
  button.button.y = 20;
  SDL_PushEvent(&button);
  SDL_Event text{};
  text.type = SDL_TEXTINPUT;
  // The bytes C3 A9 are the UTF-8 form of one character, so this single text event has to arrive
  // as two character events, 0xE9 and '!'.
  std::strcpy(text.text.text, "\xC3\xA9!");  // U+00E9 then '!'
  SDL_PushEvent(&text);
}

// Pushes the input in frame 1 and asks to quit in frame 4, leaving frames in between for the queue
// to be drained. The pass only clears, since the picture does not matter here.
void events_frame() {
  if (sapp_frame_count() == 1) push_events();
  if (sapp_frame_count() == 4) sapp_request_quit();
  sg_begin_pass(probe_pass(sglue_swapchain()));
  sg_end_pass();
  sg_commit();
}

// Searches for each expected event independently, so order and unrelated window events do not
// affect the outcome. The quit event is the one caused by events_frame's own request.
int check_events() {
  bool key = false, button = false, e_acute = false, bang = false, quit = false;
  for (const sapp_event& e : received) {
    // Shift is tested as a bit, so further modifiers in the same event do no harm.
    if (e.type == SAPP_EVENTTYPE_KEY_DOWN && e.key_code == SAPP_KEYCODE_A && (e.modifiers & SAPP_MODIFIER_SHIFT)) key = true;
    if (e.type == SAPP_EVENTTYPE_MOUSE_DOWN && e.mouse_button == SAPP_MOUSEBUTTON_RIGHT && e.mouse_x == 10 && e.mouse_y == 20) button = true;
    if (e.type == SAPP_EVENTTYPE_CHAR && e.char_code == 0xE9) e_acute = true;
    if (e.type == SAPP_EVENTTYPE_CHAR && e.char_code == '!') bang = true;
    if (e.type == SAPP_EVENTTYPE_QUIT_REQUESTED) quit = true;
  }
  std::fprintf(stderr, "key %d button %d e-acute %d bang %d quit %d\n", key, button, e_acute, bang, quit);
  return key && button && e_acute && bang && quit ? 0 : 1;
}

int run_events() {
  sapp_desc desc{};
  desc.init_cb = init;
  desc.frame_cb = events_frame;
  desc.cleanup_cb = cleanup;
  desc.event_cb = record_event;
  desc.width = probe::kWidth;
  desc.height = probe::kHeight;
  if (sapp_run(desc) != 0) return 1;
  return check_events();
}

int compare(const char* a, const char* b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> da((std::istreambuf_iterator<char>(fa)), std::istreambuf_iterator<char>());
  std::vector<char> db((std::istreambuf_iterator<char>(fb)), std::istreambuf_iterator<char>());
  // Compares whole files, header included. A file that cannot be opened reads as empty, and the
  // empty check keeps two missing images from counting as equal.
  if (da.empty() || da != db) {
    std::fprintf(stderr, "images differ (%zu and %zu bytes)\n", da.size(), db.size());
    return 1;
  }
  return 0;
}

}  // namespace

// Exit codes: 0 for success, 1 for a failed run or differing images, 2 for wrong arguments.
int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--headless") == 0) {
    output_path = argv[2];
    return run_headless();
  }
  if (argc == 3 && std::strcmp(argv[1], "--window") == 0) {
    output_path = argv[2];
    return run_window();
  }
  if (argc == 4 && std::strcmp(argv[1], "--compare") == 0) return compare(argv[2], argv[3]);
  if (argc == 2 && std::strcmp(argv[1], "--events") == 0) return run_events();
  std::fprintf(stderr, "usage: %s --headless out.ppm | --window out.ppm | --compare a.ppm b.ppm\n", argv[0]);
  return 2;
}
