#pragma once

// Rendering a cooked scene with the player's renderer and runtime host, without the online
// service: the scene is loaded into the runtime state as a snapshot would be, then frames are
// drawn into a window (when a display is set and asked for) or into an off-screen drawable of
// a headless context, timing each frame. Headless runs can write the last frame as a PNG.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nalvo/world/cooked_scene.h"

namespace nalvo::frame {

struct SceneRenderOptions {
  int width = 1280;
  int height = 720;
  int frames = 300;
  bool window = false;
  std::string png_path;                  // headless: the last frame, when not empty
  std::optional<uint32_t> quality_level;  // pinned; the adaptive plan when empty
  bool simulate = true;                  // tick the world (scripts, motions, physics)
  float frame_seconds = 1.0f / 60.0f;    // the simulated time of one frame
  // Called on the rendering thread before every frame (links handed over by another player,
  // for example, are taken there).
  std::function<void()> before_frame;
  // The service whose content paths stream the assets the scene does not carry (for example
  // "http://127.0.0.1:8080"); a live scene's address when empty; nothing is fetched without one.
  std::string content_address;
  // Headless: after `frames`, frames are drawn until this holds (at most `done_when_seconds`,
  // else the run fails), then one more.
  std::function<bool()> done_when;
  double done_when_seconds = 60;
};

struct SceneRenderReport {
  bool ok = false;
  std::string error;
  std::vector<double> frame_milliseconds;  // wall time of each frame
  uint32_t final_quality_level = 0;
  uint32_t render_items = 0;
  // Live GPU objects and their bytes after the first and the last frame.
  uint64_t gpu_bytes_first = 0, gpu_bytes_last = 0;
  int gpu_objects_first = 0, gpu_objects_last = 0;
  // Content the run could not use, each naming the asset and the reason.
  std::vector<std::string> content_refusals;
};

SceneRenderReport render_scene(const CookedSceneSnapshot& snapshot, const SceneRenderOptions& options);

// Where a live scene comes from: the service's runtime update stream.
struct LiveSceneSource {
  std::string address;  // service endpoint, for example "127.0.0.1:50051"
  std::string scene;
  std::string workspace = "main";
  std::string project_id;
  std::string auth_token;
  std::string client_id;  // how the player names itself to the service; empty: "sokol-runtime"
  double first_snapshot_seconds = 20;  // headless: how long to wait for the scene before drawing
};

struct LiveSceneReport {
  bool snapshot_received = false;
  std::uint64_t snapshot_revision = 0;  // of the world when the first snapshot arrived
  std::uint64_t revision = 0;           // of the world when the last frame was drawn
  std::string connection_status;
};

// Renders the world that the runtime update stream builds: the snapshot, then every live
// edit as it arrives. Headless runs wait for the first snapshot (a report error when it does
// not come in time), then draw the frames.
SceneRenderReport render_live_scene(const LiveSceneSource& source, const SceneRenderOptions& options,
                                    LiveSceneReport* live = nullptr);

// The median and 95th-percentile of a list of frame times (0 for an empty list).
double percentile(std::vector<double> values, double fraction);

// Writes RGBA8 pixels (rows top to bottom) as an 8-bit RGB PNG through a temporary file.
void write_png(const std::string& path, const std::vector<uint8_t>& rgba, int width, int height);

}  // namespace nalvo::frame
