#include "nalvo/frame/scene_render.h"

#include <png.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "audio_voice_sync.h"
#include "player_services.h"
#include "frame_driver.h"
#include "frame_snapshot.h"
#include "nalvo/cooked/cooked_scene_codec.h"
#include "nalvo/frame/player_frame_stages.h"
#include "nalvo/host/host_services.h"
#include "nalvo/host/native_fetchers.h"
#include "nalvo/host/recorder_trace.h"
#include "nalvo/streaming/decode_workers.h"
#include "nalvo/host/renderer_control.h"
#include "nalvo/host/renderer_hooks.h"
#include "nalvo/transport/grpc_client.h"
#include "platform/app.h"
#include "platform/headless_context.h"
#include "renderer_resources.h"
#include "renderer_state.h"
#include "retained_meshes.h"
#include "texture_cache.h"

namespace nalvo::frame {
namespace {

using nalvo::render::ResidencyTotals;

struct Run {
  const CookedSceneSnapshot* snapshot = nullptr;
  const LiveSceneSource* live = nullptr;  // streamed instead of the snapshot when set
  LiveSceneReport live_report;
  GrpcTransport grpc_transport;
  nalvo::transport::GrpcLiveUpdateClient live_client;
  SceneRenderOptions options;
  SceneRenderReport report;
  PlayerAssets assets;
  std::unique_ptr<nalvo::runtime::CookedAssetFetchers> fetchers;
  nalvo::runtime::RecorderTrace trace;  // the host's and the renderer's trace calls
  NoTransport transport;
  PlayerFrameStages stages;
  int frames_drawn = 0;
  bool started = false;  // the renderer is up and must be shut down
};
Run* current_run = nullptr;

void start(Run& run, const sg_environment& environment, int width, int height) {
  nalvo::runtime::HostServices host;
  host.poll_gpu_pick_readbacks = poll_gpu_pick_readbacks;
  host.assets = &run.assets;
  host.trace = &run.trace;
  nalvo::render::SokolRendererConfig config;
  nalvo::runtime::SokolRendererCallbacks callbacks;
  std::string content_address = run.options.content_address;
  if (content_address.empty() && run.live != nullptr) content_address = run.live->address;
  if (!content_address.empty()) {
    // Streamed assets come over the service's content paths, through the content cache.
    run.fetchers = std::make_unique<nalvo::runtime::CookedAssetFetchers>(
        nalvo::runtime::HttpSession::shared(), nalvo::runtime::VeskClientContentCache::shared_instance(),
        [content_address] { return content_address; }, nalvo::runtime::runtime_fetch_completions());
    run.assets.use_fetchers(run.fetchers.get());
    nalvo::runtime::install_native_fetchers(callbacks, *run.fetchers);
  }
  config.callbacks = std::move(callbacks);
  if (run.live != nullptr) host.live_updates = &run.live_client;
  nalvo::runtime::install_host_services(std::move(host));
  nalvo::render::LiveUpdateTransport* transport =
      run.live != nullptr ? static_cast<nalvo::render::LiveUpdateTransport*>(&run.grpc_transport) : &run.transport;
  nalvo::render::install_renderer_services({&nalvo::runtime::renderer_host(), &nalvo::runtime::renderer_world(), &run.assets,
                                            &run.trace, transport});
  nalvo::render::install_renderer_stages(&run.stages);
  config.simulation_enabled = run.options.simulate;
  if (run.live != nullptr) config.client_id = run.live->client_id;
  nalvo::render::sokol_renderer_init(config, environment, width, height);
  run.started = true;
  if (run.options.quality_level) nalvo::render::renderer_state().render_quality_controller.pin_level(run.options.quality_level);
  if (run.live != nullptr) {
    nalvo::runtime::sokol_renderer_set_auth_token(run.live->auth_token);
    nalvo::runtime::sokol_renderer_connect_to_authoring(run.live->address, run.live->scene, run.live->workspace,
                                                        run.live->project_id);
    return;
  }
  const Bytes bytes = encode_snapshot(*run.snapshot);
  if (!nalvo::runtime::sokol_renderer_load_snapshot_bytes(bytes.data(), bytes.size())) {
    throw std::runtime_error("the scene could not be loaded into the runtime");
  }
}

void record_memory(SceneRenderReport& report, bool first) {
  const sg_gpu_memory m = sg_query_gpu_memory();
  const uint64_t bytes = m.buffer_bytes + m.image_bytes;
  const int objects = m.buffers + m.images + m.samplers + m.shaders + m.pipelines + m.views;
  (first ? report.gpu_bytes_first : report.gpu_bytes_last) = bytes;
  (first ? report.gpu_objects_first : report.gpu_objects_last) = objects;
}

void draw_one(Run& run, const sg_pass& pass, int width, int height) {
  if (run.options.before_frame) run.options.before_frame();
  const auto begin = std::chrono::steady_clock::now();
  nalvo::render::sokol_renderer_draw_to_pass(pass, width, height, run.options.frame_seconds);
  run.report.frame_milliseconds.push_back(
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
  ++run.frames_drawn;
  if (run.frames_drawn == 1) record_memory(run.report, true);
}

// What the stream has built so far: whether a snapshot arrived, the world's revision, the status.
void read_live_state(Run& run) {
  nalvo::runtime::RuntimeAppState& s = nalvo::runtime::app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const bool first = !run.live_report.snapshot_received && !s.awaiting_first_snapshot;
  run.live_report.snapshot_received = !s.awaiting_first_snapshot;
  run.live_report.revision = s.known_revision;
  if (first) run.live_report.snapshot_revision = s.known_revision;
  run.live_report.connection_status = s.connection_status;
}

void finish(Run& run) {
  if (!run.started) return;
  run.started = false;
  if (run.live != nullptr) read_live_state(run);
  record_memory(run.report, false);
  run.report.final_quality_level = nalvo::render::renderer_state().render_quality_controller.level();
  {
    std::lock_guard<std::mutex> lock(nalvo::runtime::app_state().mutex);
    run.report.render_items = static_cast<uint32_t>(nalvo::runtime::app_state().view.items.size());
    run.report.content_refusals = nalvo::runtime::app_state().assets.content_refusals;
  }
  nalvo::render::sokol_renderer_shutdown();
  nalvo::render::install_renderer_stages(nullptr);
  // The services point into this run, which goes once it is over: a later load or render of the
  // process must not reach them.
  nalvo::render::install_renderer_services({});
  nalvo::runtime::install_host_services({});
}

void window_init() {
  Run& run = *current_run;
  try {
    start(run, sglue_environment(), sapp_width(), sapp_height());
  } catch (const std::exception& e) {
    run.report.error = e.what();
    sapp_request_quit();
  }
}

void window_frame() {
  Run& run = *current_run;
  if (!run.report.error.empty()) return;
  if (run.live != nullptr && !run.live_report.snapshot_received) read_live_state(run);
  sg_pass pass{};
  pass.swapchain = sglue_swapchain();
  draw_one(run, pass, sapp_width(), sapp_height());
  if (run.options.frames > 0 && run.frames_drawn >= run.options.frames) sapp_request_quit();
}

void window_cleanup() { finish(*current_run); }

}  // namespace

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  return values[std::min(index == 0 ? 0 : index - 1, values.size() - 1)];
}

void write_png(const std::string& path, const std::vector<uint8_t>& rgba, int width, int height) {
  const std::string temporary = path + ".partial";
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot write " + temporary);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    std::filesystem::remove(temporary);
    throw std::runtime_error("cannot encode the PNG image " + path);
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // The rows carry a fourth byte a pixel that the image does not keep.
  png_set_filler(png, 0, PNG_FILLER_AFTER);
  std::vector<uint8_t> row(static_cast<size_t>(width) * 4);
  for (int y = 0; y < height; ++y) {
    std::copy_n(rgba.data() + static_cast<size_t>(y) * width * 4, row.size(), row.data());
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  if (std::fclose(file) != 0) {
    std::filesystem::remove(temporary);
    throw std::runtime_error("cannot write " + path);
  }
  std::filesystem::rename(temporary, path);
}

namespace {

SceneRenderReport run_scene(const CookedSceneSnapshot* snapshot, const LiveSceneSource* live,
                            const SceneRenderOptions& options, LiveSceneReport* live_report) {
  auto run = std::make_unique<Run>();
  run->snapshot = snapshot;
  run->live = live;
  run->options = options;
  current_run = run.get();
  try {
    if (options.window) {
      sapp_desc desc{};
      desc.init_cb = window_init;
      desc.frame_cb = window_frame;
      desc.cleanup_cb = window_cleanup;
      desc.width = options.width;
      desc.height = options.height;
      desc.high_dpi = true;
      desc.window_title = "Vesk Player";
      if (sapp_run(desc) != 0 && run->report.error.empty()) run->report.error = "no window could be opened";
    } else {
      HeadlessGlContext context(options.width, options.height);
      // Whatever fails after set-up, the renderer is shut down while its context still exists.
      struct Shutdown {
        Run& run;
        ~Shutdown() { finish(run); }
      } shutdown{*run};
      start(*run, context.environment(), options.width, options.height);
      sg_pass pass{};
      pass.swapchain = context.swapchain();
      if (run->live != nullptr) {
        // Frames are drawn while the stream connects, so the world is live when it arrives.
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(static_cast<long long>(run->live->first_snapshot_seconds * 1000));
        // A retry sets the status back to "Connecting to ..."; the last failure says why.
        std::string last_failure;
        while (true) {
          read_live_state(*run);
          if (run->live_report.snapshot_received) break;
          if (run->live_report.connection_status.rfind("Connection failed", 0) == 0) {
            last_failure = run->live_report.connection_status;
          }
          if (std::chrono::steady_clock::now() >= until) {
            throw std::runtime_error("the scene did not arrive from " + run->live->address + " (" +
                                     (last_failure.empty() ? run->live_report.connection_status : last_failure) +
                                     ")");
          }
          draw_one(*run, pass, options.width, options.height);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        run->report.frame_milliseconds.clear();
      }
      // A streamed world is drawn at a display's pace (60 frames a second): a headless run then
      // lasts as long as a window's would, and the live edits sent meanwhile reach the frames
      // instead of arriving after the last one.
      auto next_frame = std::chrono::steady_clock::now();
      for (int i = 0; i < std::max(options.frames, 1); ++i) {
        draw_one(*run, pass, options.width, options.height);
        if (run->live != nullptr) {
          next_frame += std::chrono::microseconds(16667);
          std::this_thread::sleep_until(next_frame);
        }
      }
      if (options.done_when) {
        // Streamed content arrives when it arrives: draw on until it is there, then once more.
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(static_cast<long long>(options.done_when_seconds * 1000));
        while (!options.done_when()) {
          if (std::chrono::steady_clock::now() >= until) throw std::runtime_error("the awaited content did not arrive");
          draw_one(*run, pass, options.width, options.height);
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        draw_one(*run, pass, options.width, options.height);
      }
      if (!options.png_path.empty()) write_png(options.png_path, context.read_drawable(), options.width, options.height);
    }
  } catch (const std::exception& e) {
    run->report.error = e.what();
  }
  current_run = nullptr;
  run->report.ok = run->report.error.empty();
  if (live_report != nullptr) *live_report = run->live_report;
  return run->report;
}

}  // namespace

SceneRenderReport render_scene(const CookedSceneSnapshot& snapshot, const SceneRenderOptions& options) {
  return run_scene(&snapshot, nullptr, options, nullptr);
}

SceneRenderReport render_live_scene(const LiveSceneSource& source, const SceneRenderOptions& options,
                                    LiveSceneReport* live) {
  return run_scene(nullptr, &source, options, live);
}

}  // namespace nalvo::frame
