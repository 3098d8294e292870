#include "stream_threads.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <sstream>

#include "asset_streaming.h"
#include "authoring_previews.h"
#include "gizmo_targets.h"
#include "nalvo/host/host_services.h"
#include "patch_application.h"
#include "renderer_state.h"
#include "snapshot_application.h"
#include "view_state.h"

namespace nalvo::runtime {
namespace {

using Cancel = std::shared_ptr<std::atomic<bool>>;

struct RuntimeStreamArguments {
  std::string address;
  std::string scene;
  std::string workspace;
  std::string client_id;
  std::string runtime_instance_id;
  std::string auth_token;
  std::string project_id;
  std::function<void(const std::string&, const std::string&, const std::string&, const std::string&)> on_scene_loaded;
  Cancel cancel;
  std::uint64_t generation = 0;
  std::shared_ptr<RuntimeAppState> state;
};

bool runtime_current(const RuntimeStreamArguments& args) {
  return !args.cancel->load() && args.state->runtime_stream_generation.load(std::memory_order_acquire) == args.generation;
}

void set_stream_status_locked(RuntimeAppState& s, const std::string& status, const std::string& scene_word) {
  s.connection_status = status;
  if (s.view.items.empty()) s.scene_status_text = scene_word;
}

// What the attempt's callbacks found out, shared with the stream thread.
struct Attempt {
  transport::StreamFailure failure;
  std::atomic<bool> snapshot_received{false};
  std::atomic<bool> callback_failed{false};
  std::mutex failure_mutex;

  void fail_from_callback(const std::string& message) {
    std::lock_guard<std::mutex> lock(failure_mutex);
    callback_failed = true;
    failure = transport::StreamFailure{0, "", message};
  }
};

// Runs one application step of a stream callback. The state lock is released on the way out
// of a failure (the timed lock unwinds), and the failure ends the attempt like a failed
// stream, so the host reconnects and the next snapshot brings the world back in step.
template <typename Step>
auto guarded(Attempt& attempt, const char* what, Step step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::exception& error) {
    attempt.fail_from_callback(std::string(what) + " failed: " + error.what());
    throw;
  } catch (...) {
    attempt.fail_from_callback(std::string(what) + " failed");
    throw;
  }
}

void run_runtime_stream(RuntimeStreamArguments args) {
  RuntimeAppState& s = *args.state;
  int attempts = 0;
  transport::RuntimeStreamOptions options_template;
  options_template.connect_timeout_ms = 5000;
  options_template.scene_timeout_ms = 15000;
  options_template.runtime_id = args.client_id;
  options_template.runtime_instance_id = args.runtime_instance_id;
  options_template.updates_only = false;
  options_template.auth_token = args.auth_token;
  options_template.control_handler = [](const transport::RuntimeControlRequest& request) {
    return runtime_control_response_to_transport(
        sokol_renderer_runtime_control(runtime_control_request_from_transport(request)));
  };

  while (runtime_current(args)) {
    if (attempts > 0) {
      {
        TimedStateLock lock("runtime-stream-retry-status", s.mutex);
        if (!runtime_current(args)) break;
        set_stream_status_locked(s, "Connecting to " + args.address, "connecting");
      }
      runtime_log(args.client_id, "reconnecting to " + args.address);
    }
    auto attempt = std::make_shared<Attempt>();

    auto on_snapshot = [&args, attempt](const CookedSceneSnapshot& snapshot) {
      if (!runtime_current(args)) return;
      const bool first = !attempt->snapshot_received.exchange(true);
      performance_trace_instant("network", "Runtime snapshot received", snapshot.revision, snapshot.entities.size());
      {
        TimedStateLock lock("snapshot-apply", args.state->mutex);
        if (runtime_current(args)) {
          guarded(*attempt, "applying the scene snapshot", [&] { load_cooked_snapshot_locked(*args.state, snapshot); });
          runtime_log(args.client_id, "loaded snapshot revision " + std::to_string(snapshot.revision));
        }
      }
      if (first && args.on_scene_loaded && runtime_current(args)) {
        args.on_scene_loaded(args.address, args.scene, args.workspace, args.project_id);
      }
    };
    auto on_patch = [&args, attempt](const LiveEditPatch& patch) -> bool {
      if (!runtime_current(args)) return false;
      performance_trace_instant("network", "Live edit received", patch.base_revision, patch.revision);
      TimedStateLock lock("live-patch-apply", args.state->mutex);
      if (!runtime_current(args)) return false;
      return guarded(*attempt, "applying a live edit", [&] { return apply_live_edit_patch_locked(*args.state, patch); });
    };
    auto on_preview = [&args, attempt](const AuthoringPreviewPatch& preview) {
      if (!runtime_current(args)) return;
      TimedStateLock lock("authoring-preview-apply", args.state->mutex);
      if (!runtime_current(args) || !args.state->authoring_previews_enabled) return;
      guarded(*attempt, "applying an authoring preview", [&] {
        if (apply_authoring_preview_locked(*args.state, preview, PreviewApplySource::Remote) &&
            preview.phase == AuthoringPreviewPhase::Cancel) {
          refresh_runtime_transforms_locked(*args.state);
        }
      });
    };
    auto on_failure = [attempt](const transport::StreamFailure& failure) {
      std::lock_guard<std::mutex> lock(attempt->failure_mutex);
      if (!attempt->callback_failed) attempt->failure = failure;
    };

    bool ended_cleanly = false;
    if (transport::LiveUpdateClient* client = host_services().live_updates) {
      try {
        ended_cleanly = client->stream_runtime_updates(args.address, args.scene, on_snapshot, on_patch, on_preview,
                                                       args.cancel, true, on_failure, args.workspace, options_template);
      } catch (const std::exception& error) {
        if (!attempt->callback_failed) attempt->fail_from_callback(error.what());
        ended_cleanly = false;
      } catch (...) {
        if (!attempt->callback_failed) attempt->fail_from_callback("the runtime stream failed");
        ended_cleanly = false;
      }
    } else {
      on_failure(transport::StreamFailure{0, "", "the live-update client is not available"});
    }
    if (attempt->callback_failed) ended_cleanly = false;
    if (!runtime_current(args)) break;

    transport::StreamFailure failure;
    {
      std::lock_guard<std::mutex> lock(attempt->failure_mutex);
      failure = attempt->failure;
    }
    const bool gap = failure.code == "revision_gap";
    std::function<void(const std::string&, const std::string&)> report;
    {
      TimedStateLock lock("runtime-stream-status", s.mutex);
      if (!runtime_current(args)) break;
      std::string status;
      if (gap) {
        status = "Resynchronizing";
      } else if (ended_cleanly) {
        status = "Disconnected";
      } else if (!failure.message.empty()) {
        status = "Connection failed: " + failure.message;
      } else {
        status = "Connection failed";
      }
      set_stream_status_locked(s, status, ended_cleanly ? "disconnected" : "searching");
      if (!ended_cleanly && !gap && !attempt->snapshot_received.load()) report = s.callbacks.on_stream_failure;
    }
    if (report) report(failure.code.empty() ? "request_failed" : failure.code, failure.message);

    ++attempts;
    const auto delay = runtime_stream_retry_delay(failure, ended_cleanly, attempts);
    const auto until = std::chrono::steady_clock::now() + delay;
    while (runtime_current(args) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(25), until - std::chrono::steady_clock::now()));
    }
  }
  if (s.runtime_stream_generation.load(std::memory_order_acquire) == args.generation) s.runtime_stream_running = false;
}

void on_tool_stage_changed(RuntimeAppState& s, const transport::ToolStageChanged& change, const Cancel& cancel,
                           std::uint64_t generation) {
  auto current = [&] { return !cancel->load() && s.tool_stream_generation.load(std::memory_order_acquire) == generation; };
  if (change.prim_operations.empty() || !current()) return;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!current()) return;
  for (const transport::PrimEditOperation& op : change.prim_operations) {
    const std::string& path = op.source_path;
    if (path.empty()) continue;
    if (op.kind == 3 || op.kind == 5 || op.kind == 6) {
      s.instanced_prim_paths.erase(path);
      const std::string prefix = path + "/";
      std::erase_if(s.instanced_prim_paths, [&](const std::string& p) { return p.rfind(prefix, 0) == 0; });
    } else if (op.kind == 7) {
      if (op.instanceable) {
        s.instanced_prim_paths.insert(path);
      } else {
        s.instanced_prim_paths.erase(path);
      }
    }
  }
}

void run_tool_stream(std::shared_ptr<RuntimeAppState> state, std::string address, std::string client_id, Cancel cancel,
                     std::uint64_t generation) {
  RuntimeAppState& s = *state;
  if (transport::LiveUpdateClient* client = host_services().live_updates) {
    try {
      client->stream_tool_state(
          address, client_id, [](const transport::ToolSelection&) {},
          [&](const transport::ToolStageChanged& change) { on_tool_stage_changed(s, change, cancel, generation); },
          [](const transport::ToolProjectChanged&) {}, cancel, "", "");
    } catch (const std::exception& error) {
      if (!cancel->load()) std::fprintf(stderr, "StreamToolState failed: %s\n", error.what());
    }
  }
  if (s.tool_stream_generation.load(std::memory_order_acquire) == generation) s.tool_stream_running = false;
}

}  // namespace

std::chrono::milliseconds runtime_stream_retry_delay(const transport::StreamFailure& failure, bool ended_cleanly,
                                                     int attempts) {
  if (failure.code == "revision_gap") return std::chrono::milliseconds(0);
  if (ended_cleanly) return std::chrono::milliseconds(3000);
  return std::chrono::milliseconds(std::min(250 * attempts, 1500) + 500);
}

void retire_stream_thread_without_blocking(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
    return;
  }
  std::thread joiner([old = std::move(thread)]() mutable { old.join(); });
  joiner.detach();
}

void start_runtime_stream(std::string address, std::string scene, std::string workspace) {
  std::shared_ptr<RuntimeAppState> handle = app_state_handle();
  RuntimeAppState& s = *handle;
  if (s.runtime_stream_cancel) s.runtime_stream_cancel->store(true);
  const std::uint64_t generation = s.runtime_stream_generation.fetch_add(1) + 1;
  retire_stream_thread_without_blocking(s.runtime_stream_thread);
  Cancel cancel = std::make_shared<std::atomic<bool>>(false);
  s.runtime_stream_cancel = cancel;
  s.runtime_stream_running = true;

  RuntimeStreamArguments args;
  bool tool_mode = false, playing = false;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (scene != s.scene_path || workspace != s.workspace) s.instanced_prim_paths.clear();
    s.authoring_address = address;
    s.scene_path = scene;
    s.workspace = workspace;
    s.stream_started_at = std::chrono::steady_clock::now();
    s.world.begin_scene_establishment();
    set_stream_status_locked(s, "Connecting to " + address, "connecting");
    s.awaiting_first_snapshot = true;

    // Nothing of the previous connection survives.
    s.scene_asset_blobs.clear();
    s.property_previews = PropertyPreviewOverrides{};
    s.active_previews.clear();
    s.held_preview_sessions.clear();
    s.deferred_active_drag_patches.clear();
    s.preview_physics_suspensions.clear();
    s.preview_physics_suspension_keys.clear();
    s.world.set_physics_suspended_entities({});
    reset_gizmo_interaction_locked(s);
    s.drop_hover_active = false;
    s.drop_hover_entity_path.clear();
    s.drop_preview.reset();
    s.assets.sound_requests.clear();
    s.assets.active_sounds.clear();
    retire_audio_output();
    nalvo::render::RendererState& renderer = nalvo::render::renderer_state();
    renderer.shadow_map_content_valid = false;
    renderer.shadow_map_scene_signature = 0;
    s.view_state_dirty = true;

    args.client_id = s.client_id;
    args.project_id = s.project_id;
    args.runtime_instance_id = s.runtime_instance_id;
    args.auth_token = s.auth_token;
    args.on_scene_loaded = s.callbacks.on_scene_loaded;
    tool_mode = s.tool_mode;
    playing = s.simulation_playing;
  }
  if (runtime_logs_enabled()) {
    std::ostringstream line;
    line << "connecting to " << address << " scene " << scene << " workspace "
         << (workspace.empty() ? "main" : workspace) << (tool_mode ? " (tool)" : " (player)")
         << (playing ? " simulation=playing" : " simulation=paused");
    runtime_log(args.client_id, line.str());
  }
  args.address = std::move(address);
  args.scene = std::move(scene);
  args.workspace = std::move(workspace);
  args.cancel = cancel;
  args.generation = generation;
  args.state = handle;
  s.runtime_stream_thread = std::thread(run_runtime_stream, std::move(args));
}

void start_tool_stream_if_needed(bool restart) {
  std::shared_ptr<RuntimeAppState> handle = app_state_handle();
  RuntimeAppState& s = *handle;
  std::string address, client_id;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.tool_mode) return;
    address = s.authoring_address;
    client_id = s.client_id;
  }
  if (restart) {
    if (s.tool_stream_cancel) s.tool_stream_cancel->store(true);
    retire_stream_thread_without_blocking(s.tool_stream_thread);
    s.tool_stream_running = true;
  } else {
    bool expected = false;
    if (!s.tool_stream_running.compare_exchange_strong(expected, true)) return;
    if (s.tool_stream_thread.joinable()) s.tool_stream_thread.join();
  }
  const std::uint64_t generation = s.tool_stream_generation.fetch_add(1) + 1;
  Cancel cancel = std::make_shared<std::atomic<bool>>(false);
  s.tool_stream_cancel = cancel;
  s.tool_stream_thread = std::thread(run_tool_stream, handle, std::move(address), std::move(client_id), cancel, generation);
}

void stop_streams() {
  RuntimeAppState& s = app_state();
  s.runtime_stream_generation.fetch_add(1);
  s.tool_stream_generation.fetch_add(1);
  if (s.runtime_stream_cancel) s.runtime_stream_cancel->store(true);
  if (s.tool_stream_cancel) s.tool_stream_cancel->store(true);
}

void join_streams() {
  RuntimeAppState& s = app_state();
  for (std::thread* thread : {&s.runtime_stream_thread, &s.tool_stream_thread}) {
    if (!thread->joinable()) continue;
    if (thread->get_id() == std::this_thread::get_id()) {
      thread->detach();
    } else {
      thread->join();
    }
  }
  s.runtime_stream_running = false;
  s.tool_stream_running = false;
  s.runtime_stream_cancel.reset();
  s.tool_stream_cancel.reset();
}

SokolRuntimeControlRequest runtime_control_request_from_transport(const transport::RuntimeControlRequest& r) {
  SokolRuntimeControlRequest out;
  out.kind = r.kind;
  for (std::uint64_t id : r.entity_ids) out.entity_ids.push_back(StableEntityId{id});
  out.path_prefix = r.path_prefix;
  out.require_components = r.require_components;
  out.include_disabled = r.include_disabled;
  out.max_entities = r.max_entities;
  out.step_count = r.step_count;
  out.fixed_delta_seconds = r.fixed_delta_seconds;
  out.capsule = r.capsule;
  out.tick = r.tick;
  out.observation_mode = r.observation_mode;
  out.settle_frames = r.settle_frames;
  out.wait_for_assets = r.wait_for_assets;
  out.asset_timeout_ms = r.asset_timeout_ms;
  out.minimum_revision = r.minimum_revision;
  out.profile_max_events = r.profile_max_events;
  out.profile_categories = r.profile_categories;
  out.profile_label = r.profile_label;
  return out;
}

transport::RuntimeControlResponse runtime_control_response_to_transport(const SokolRuntimeControlResponse& r) {
  transport::RuntimeControlResponse out;
  out.accepted = r.accepted;
  out.message = r.message;
  out.revision = r.revision;
  out.tick = r.tick;
  out.json = r.json;
  out.capsule = r.capsule;
  return out;
}

}  // namespace nalvo::runtime
