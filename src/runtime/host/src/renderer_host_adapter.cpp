#include <mutex>

#include "frame_world_stage.h"
#include "free_camera.h"
#include "gizmo_submission.h"
#include "host_resets.h"
#include "nalvo/host/renderer_hooks.h"
#include "nalvo/host/runtime_app_state.h"
#include "renderer_state.h"
#include "nalvo/host/selection.h"
#include "stream_threads.h"

namespace nalvo::runtime {
namespace {

class Host final : public nalvo::render::RendererHost {
 public:
  std::mutex& state_mutex() override { return app_state().mutex; }
  void process_gpu_pick_readbacks() override { nalvo::runtime::process_gpu_pick_readbacks(); }

  void set_frame_viewport_locked(int width, int height, float delta_seconds) override {
    RuntimeAppState& s = app_state();
    s.viewport_width = width;
    s.viewport_height = height;
    s.visual_smoothing_step = delta_seconds;
  }
  void set_connection_status_locked(const std::string& text, const std::string& code) override {
    RuntimeAppState& s = app_state();
    s.connection_status = text;
    if (s.view.items.empty()) s.scene_status_text = code;
  }
  nalvo::render::ViewStateCounts view_state_counts_locked() override {
    RuntimeAppState& s = app_state();
    nalvo::render::ViewStateCounts counts;
    counts.render_items = static_cast<uint32_t>(s.view.items.size());
    for (const auto& item : s.view.items) {
      if (item.is_mesh) ++counts.mesh_items;
      if (item.proxy_shell) ++counts.proxy_shell_items;
    }
    counts.revision = s.view_revision;
    return counts;
  }
  nalvo::render::StartupMarkers startup_markers_locked() override {
    RuntimeAppState& s = app_state();
    auto ns = [](SteadyTime t) { return static_cast<int64_t>(t.time_since_epoch().count()); };
    nalvo::render::StartupMarkers markers;
    markers.start_ns = ns(s.stream_started_at);
    markers.snapshot_ns = ns(s.snapshot_applied_at);
    if (s.first_visual_request_at) {
      markers.first_visual_request_ns = ns(*s.first_visual_request_at);
      markers.first_visual_request_recorded = true;
    }
    if (s.first_visible_geometry_at) {
      markers.first_visible_geometry_ns = ns(*s.first_visible_geometry_at);
      markers.first_visible_geometry_recorded = true;
    }
    if (s.first_textured_geometry_at) {
      markers.first_textured_geometry_ns = ns(*s.first_textured_geometry_at);
      markers.first_textured_geometry_recorded = true;
    }
    if (s.physics_ready_at) {
      markers.physics_ready_ns = ns(*s.physics_ready_at);
      markers.physics_ready_recorded = true;
    }
    return markers;
  }

  void clear_comment_mode() override {
    RuntimeAppState& s = app_state();
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.runtime_comment_mode = false;
    }
    clear_runtime_comment_mode_request();
  }
  void apply_renderer_config(const nalvo::render::SokolRendererConfig& config, const std::string& run_label,
                             std::any callbacks) override {
    RuntimeAppState& s = app_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.authoring_address = config.service_address;
    s.project_id = config.project;
    s.scene_path = config.scene;
    s.workspace = config.workspace;
    // A host that names no client is the runtime the service knows by the default name.
    s.client_id = config.client_id.empty() ? std::string(kDefaultRuntimeClientId) : config.client_id;
    s.auth_token = config.bearer_token;
    s.tool_mode = config.tool_mode;
    s.simulation_playing = config.simulation_enabled;
    s.status_overlay_enabled = config.debug_overlay;
    s.free_camera_enabled = config.free_camera_at_start;
    s.authoring_previews_enabled = config.tool_mode || config.live_edit;
    s.gizmo_commits_suppressed = config.hold_gizmo_commits;
    s.ui_input_capabilities = config.touch_ui;
    if (s.runtime_instance_id.empty()) s.runtime_instance_id = run_label;
    if (auto* copied = std::any_cast<SokolRendererCallbacks>(&callbacks)) {
      s.callbacks = std::move(*copied);
      // The requests reach the fetchers through the asset tables.
      s.assets.fetchers.mesh = s.callbacks.fetch_mesh;
      s.assets.fetchers.collision = s.callbacks.fetch_collision;
      s.assets.fetchers.sound = s.callbacks.fetch_sound;
      s.assets.fetchers.texture = s.callbacks.fetch_texture;
      s.assets.fetchers.font = s.callbacks.fetch_font;
      s.assets.fetchers.content_range = s.callbacks.fetch_content_range;
    }
  }
  std::string stored_run_label() override {
    RuntimeAppState& s = app_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.runtime_instance_id;
  }
  void reset_editor_orbit_camera(const nalvo::render::EditorOrbitCamera& camera) override {
    RuntimeAppState& s = app_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    SokolFreeCameraState state;
    state.target_x = camera.target[0];
    state.target_y = camera.target[1];
    state.target_z = camera.target[2];
    state.yaw = camera.yaw;
    state.pitch = camera.pitch;
    state.distance = camera.distance;
    s.free_camera = state;
    s.free_camera_drag_start = state;
    stop_camera_transition_locked(s);
    s.camera_drag_mode = -1;
  }
  void reset_gizmo_commit_submit_state(uint64_t known_revision) override {
    nalvo::runtime::reset_gizmo_commit_submit_state(known_revision);
  }
  void set_viewport(int width, int height) override {
    RuntimeAppState& s = app_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.viewport_width = width;
    s.viewport_height = height;
  }
  void start_gizmo_submit_workers() override { nalvo::runtime::start_gizmo_submit_workers(); }
  void start_runtime_stream(const std::string& address, const std::string& scene,
                            const std::string& workspace) override {
    nalvo::runtime::start_runtime_stream(address, scene, workspace);
  }
  void start_tool_stream_if_needed(bool force) override { nalvo::runtime::start_tool_stream_if_needed(force); }
  void stop_streams() override { nalvo::runtime::stop_streams(); }
  void close_gizmo_submit_workers() override { nalvo::runtime::close_gizmo_submit_workers(); }
  bool join_gizmo_submit_workers(std::chrono::milliseconds limit) override {
    return nalvo::runtime::join_gizmo_submit_workers(limit);
  }
  void join_streams() override { nalvo::runtime::join_streams(); }
};

class World final : public nalvo::render::RendererWorld {
 public:
  void set_simulation_enabled(bool enabled) override {
    RuntimeAppState& s = app_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.world.set_simulation_enabled(enabled);
  }
  void set_ui_input_capabilities(bool touch, bool other) override {
    RuntimeAppState& s = app_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.world.set_ui_input_capabilities(touch, other);
  }
};

}  // namespace

nalvo::render::RendererHost& renderer_host() {
  static Host host;
  return host;
}

nalvo::render::RendererWorld& renderer_world() {
  static World world;
  return world;
}

void HostFrameStages::world_stage_locked(nalvo::render::FrameRecords& frame) {
  RuntimeAppState& s = app_state();
  FrameWorldOutcome outcome = advance_frame_world_locked(s, frame.delta_seconds);
  frame.revision = outcome.revision;
  frame.render_item_count = static_cast<uint32_t>(s.view.items.size());
  frame.camera = active_camera_locked(s);
  scene_request_ = std::move(outcome.scene_request);
  scene_id_ = std::move(outcome.scene_id);
}

void HostFrameStages::deferred_callbacks(nalvo::render::FrameRecords&) {
  if (scene_request_) {
    auto request = std::move(scene_request_);
    scene_request_ = nullptr;
    request(scene_id_);
  }
}

}  // namespace nalvo::runtime
