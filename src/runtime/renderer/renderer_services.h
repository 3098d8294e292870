// The narrow services the renderer uses of its neighbours: the runtime host (state lock,
// streams, gizmo submitters, editor state), the runtime world, the asset and audio streaming,
// the performance trace and the live-update transport. The real ones plug in here; tests put
// fakes in their place.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace nalvo::render {

struct SokolRendererConfig;

// The editor orbit camera, current and goal alike.
struct EditorOrbitCamera {
  float target[3] = {0, 0, 0};
  float yaw = 0;
  float pitch = 0;
  float distance = 0;
};

// Start-up markers of the runtime host, steady-clock nanoseconds, 0 = not started / none.
struct StartupMarkers {
  int64_t start_ns = 0;
  int64_t snapshot_ns = 0;
  int64_t first_visual_request_ns = 0;
  bool first_visual_request_recorded = false;
  int64_t first_visible_geometry_ns = 0;
  bool first_visible_geometry_recorded = false;
  int64_t first_textured_geometry_ns = 0;
  bool first_textured_geometry_recorded = false;
  int64_t physics_ready_ns = 0;
  bool physics_ready_recorded = false;
};

// What the view state holds, counted under the state lock.
struct ViewStateCounts {
  uint32_t render_items = 0;
  uint32_t mesh_items = 0;
  uint32_t proxy_shell_items = 0;
  uint32_t referenced_resources = 0;
  uint64_t revision = 0;
};

struct ResidencyTotals {
  uint64_t cpu_bytes = 0;
  uint64_t gpu_bytes = 0;
  uint64_t resident_count = 0;
  uint64_t referenced_or_pinned_count = 0;
};

class RendererHost {
 public:
  virtual ~RendererHost() = default;
  virtual std::mutex& state_mutex() = 0;
  virtual void process_gpu_pick_readbacks() = 0;

  // Under the state lock.
  virtual void set_frame_viewport_locked(int width, int height, float delta_seconds) = 0;
  virtual void set_connection_status_locked(const std::string& text, const std::string& code) = 0;
  virtual ViewStateCounts view_state_counts_locked() = 0;
  virtual StartupMarkers startup_markers_locked() = 0;

  // Set-up: the configuration's strings, flags and callbacks, the run label, the editor camera.
  virtual void clear_comment_mode() = 0;
  virtual void apply_renderer_config(const SokolRendererConfig& config, const std::string& run_label,
                                     std::any callbacks) = 0;
  virtual std::string stored_run_label() = 0;
  virtual void reset_editor_orbit_camera(const EditorOrbitCamera& camera) = 0;
  virtual void reset_gizmo_commit_submit_state(uint64_t known_revision) = 0;
  virtual void set_viewport(int width, int height) = 0;
  virtual void start_gizmo_submit_workers() = 0;
  virtual void start_runtime_stream(const std::string& address, const std::string& scene,
                                    const std::string& workspace) = 0;
  virtual void start_tool_stream_if_needed(bool force) = 0;

  // Teardown.
  virtual void stop_streams() = 0;
  virtual void close_gizmo_submit_workers() = 0;
  // Joins the submit workers, waiting at most `limit`; false when one is still inside a submit.
  virtual bool join_gizmo_submit_workers(std::chrono::milliseconds limit) = 0;
  virtual void join_streams() = 0;
};

class RendererWorld {
 public:
  virtual ~RendererWorld() = default;
  virtual void set_simulation_enabled(bool enabled) = 0;
  virtual void set_ui_input_capabilities(bool touch, bool other) = 0;
};

class RendererAssets {
 public:
  virtual ~RendererAssets() = default;
  virtual void set_native_asset_bearer_token(const std::string& token) = 0;
  virtual void set_native_asset_request_scope(const std::string& project, const std::string& scene,
                                              const std::string& workspace, const std::string& client_id) = 0;
  virtual void start_decode_workers(int count) = 0;
  // Closes the queues, drops pending and completed work, joins the workers.
  virtual void stop_decode_workers() = 0;
  virtual bool decode_workers_started() const = 0;
  virtual void clear_audio_output() = 0;
  virtual void publish_audio_output_snapshot(int sample_rate) = 0;
  virtual void start_audio_producer() = 0;
  virtual void stop_audio_producer() = 0;
  virtual bool audio_producer_running() const = 0;
  virtual void clear_asset_caches() = 0;
  virtual void clear_resource_tracking() = 0;  // RuntimeResourceBroker and RuntimeResourceResidency
  virtual ResidencyTotals residency_totals_locked() = 0;
};

class PerformanceTrace {
 public:
  virtual ~PerformanceTrace() = default;
  virtual void set_scope(const std::string& project, const std::string& workspace, const std::string& scene,
                         const std::string& run_label) = 0;
  virtual void set_frame(uint64_t frame, uint64_t revision, uint64_t tick) = 0;
  virtual void counter(const char* category, const char* name, double value) = 0;
  virtual void instant(const char* category, const char* name, uint64_t a, uint64_t b) = 0;
  virtual void scope_begin(const char* category, const char* name) = 0;
  virtual void scope_end(const char* category, const char* name) = 0;
  virtual std::string capture_capabilities_json() = 0;
};

class LiveUpdateTransport {
 public:
  virtual ~LiveUpdateTransport() = default;
  virtual void set_authorization_bearer_token(const std::string& token) = 0;
  virtual void shutdown_live_update_client() = 0;
};

struct RendererServices {
  RendererHost* host = nullptr;
  RendererWorld* world = nullptr;
  RendererAssets* assets = nullptr;
  PerformanceTrace* trace = nullptr;
  LiveUpdateTransport* transport = nullptr;
};

}  // namespace nalvo::render
