#include "package_runner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/app.h"
#include "platform/debug_text.h"
#include "platform/gfx.h"

namespace vesk {

namespace {

constexpr float frame_seconds = 1.0f / 60.0f;

// What the window's callbacks work on; the platform layer runs one window at a time.
struct WindowRun {
  PackageSession* session = nullptr;
  double seconds = 0;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point last_frame;
};
WindowRun window_run;

void window_init() {
  sg_desc desc{};
  desc.environment = sglue_environment();
  sg_setup(desc);
  sdtx_desc text{};
  text.fonts[0] = sdtx_font_debug();
  sdtx_setup(text);
  window_run.started = window_run.last_frame = std::chrono::steady_clock::now();
}

void window_frame() {
  const auto now = std::chrono::steady_clock::now();
  // A stalled frame (a dragged window) is not caught up in one step.
  const float delta = std::clamp(std::chrono::duration<float>(now - window_run.last_frame).count(), 0.0f, 0.1f);
  window_run.last_frame = now;
  window_run.session->tick(delta > 0.0f ? delta : frame_seconds);

  const nalvo::WorldSettings& world = window_run.session->world_settings();
  sg_pass pass{};
  pass.action.colors[0] = {SG_LOADACTION_CLEAR, SG_STOREACTION_STORE,
                           {world.background_color[0], world.background_color[1], world.background_color[2], 1.0f}};
  pass.action.depth = {SG_LOADACTION_CLEAR, SG_STOREACTION_STORE, 1.0f};
  pass.swapchain = sglue_swapchain();
  sdtx_canvas(sapp_widthf() / 2.0f, sapp_heightf() / 2.0f);
  sdtx_origin(1.0f, 1.0f);
  sdtx_color3f(0.95f, 0.95f, 0.9f);
  sdtx_puts(window_run.session->project().manifest.name.c_str());
  sdtx_crlf();
  sdtx_crlf();
  sdtx_color3f(0.75f, 0.8f, 0.85f);
  for (const std::string& line : window_run.session->status_lines()) {
    sdtx_puts(line.c_str());
    sdtx_crlf();
  }
  sg_begin_pass(pass);
  sdtx_draw();
  sg_end_pass();
  sg_commit();

  if (window_run.seconds > 0 && std::chrono::duration<double>(now - window_run.started).count() >= window_run.seconds) {
    sapp_request_quit();
  }
}

void window_cleanup() {
  sdtx_shutdown();
  sg_shutdown();
}

}  // namespace

int run_headless(PackageSession& session, double seconds) {
  const auto ticks = std::max<long long>(1, std::llround(seconds / frame_seconds));
  const auto frame = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(frame_seconds));
  auto next = std::chrono::steady_clock::now();
  for (long long i = 0; i < ticks; ++i) {
    session.tick(frame_seconds);
    next += frame;
    std::this_thread::sleep_until(next);
  }
  return 0;
}

int run_in_window(PackageSession& session, double seconds) {
  window_run = WindowRun{&session, seconds, {}, {}};
  sapp_desc desc{};
  desc.init_cb = window_init;
  desc.frame_cb = window_frame;
  desc.cleanup_cb = window_cleanup;
  desc.width = 960;
  desc.height = 540;
  desc.high_dpi = true;
  const std::string title = "Vesk Player - " + session.project().manifest.name;
  desc.window_title = title.c_str();
  return sapp_run(desc);
}

}  // namespace vesk
