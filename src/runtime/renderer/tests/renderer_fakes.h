// Fakes of the renderer's neighbouring services that write down what they were asked, in one
// shared event list so tests can check the order across services.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/gfx.h"
#include "renderer_services.h"
#include "renderer_state.h"

namespace nalvo::render::testing {

// All the fakes append to one log, so the position of an event is its place in the call order
// across services. Adding takes no lock, so calls that log must not overlap on different threads.
struct ServiceLog {
  std::vector<std::string> events;
  void add(std::string e) { events.push_back(std::move(e)); }
  // Position of the first event equal to `e`, or -1.
  int index_of(const std::string& e) const {
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i] == e) return static_cast<int>(i);
    // -1 is smaller than any real position, so an order check such as index_of(a) < index_of(b)
    // also needs has(a); otherwise a missing event would pass as an early one.
    return -1;
  }
  bool has(const std::string& e) const { return index_of(e) >= 0; }
};

// Tests set the public fields to choose what the renderer is told, and read them to see what it
// passed in. Calls that only fetch a value, and set_viewport, leave no event in the log.
class FakeHost final : public RendererHost {
 public:
  explicit FakeHost(ServiceLog& log) : log_(log) {}
  std::mutex& state_mutex() override { return mutex; }
  void process_gpu_pick_readbacks() override { log_.add("process_gpu_pick_readbacks"); }
  void set_frame_viewport_locked(int w, int h, float d) override {
    log_.add("set_frame_viewport_locked");
    locked_when_viewport_set = !mutex.try_lock();
    if (!locked_when_viewport_set) mutex.unlock();
    viewport_width = w;
    viewport_height = h;
    frame_delta = d;
  }
  void set_connection_status_locked(const std::string& text, const std::string& code) override {
    log_.add("set_connection_status_locked");
    status_text = text;
    status_code = code;
  }
  // The counts and the markers are returned exactly as the test left them; nothing here updates
  // them as the renderer runs.
  ViewStateCounts view_state_counts_locked() override { return counts; }
  StartupMarkers startup_markers_locked() override { return markers; }
  void clear_comment_mode() override { log_.add("clear_comment_mode"); }
  // Only the label is kept. The configuration and the opaque last argument are dropped, so a test
  // cannot check them through this fake.
  void apply_renderer_config(const SokolRendererConfig&, const std::string& label, std::any) override {
    log_.add("apply_renderer_config");
    run_label = label;
  }
  // Reads stored_label, not run_label: applying a configuration does not change what is reported
  // as stored.
  std::string stored_run_label() override { return stored_label; }
  void reset_editor_orbit_camera(const EditorOrbitCamera& c) override {
    log_.add("reset_editor_orbit_camera");
    orbit = c;
  }
  void reset_gizmo_commit_submit_state(uint64_t) override { log_.add("reset_gizmo_commit_submit_state"); }
  // Writes the same two fields as set_frame_viewport_locked without logging, so the fields show
  // the latest of either call and the log cannot tell that this one happened.
  void set_viewport(int w, int h) override {
    viewport_width = w;
    viewport_height = h;
  }
  void start_gizmo_submit_workers() override { log_.add("start_gizmo_submit_workers"); }
  void start_runtime_stream(const std::string&, const std::string&, const std::string&) override {
    log_.add("start_runtime_stream");
  }
  void start_tool_stream_if_needed(bool) override { log_.add("start_tool_stream_if_needed"); }
  void stop_streams() override { log_.add("stop_streams"); }
  void close_gizmo_submit_workers() override { log_.add("close_gizmo_submit_workers"); }
  // Returns at once whatever the timeout. Setting submitters_join to false plays the part of
  // workers that did not finish in time.
  bool join_gizmo_submit_workers(std::chrono::milliseconds) override {
    log_.add("join_gizmo_submit_workers");
    return submitters_join;
  }
  void join_streams() override { log_.add("join_streams"); }

  std::mutex mutex;
  bool locked_when_viewport_set = false;
  int viewport_width = 0, viewport_height = 0;
  float frame_delta = 0;
  std::string status_text, status_code, run_label, stored_label;
  EditorOrbitCamera orbit;
  ViewStateCounts counts;
  StartupMarkers markers;
  bool submitters_join = true;

 private:
  // Held by reference, so the log has to outlive the fake.
  ServiceLog& log_;
};

class FakeWorld final : public RendererWorld {
 public:
  explicit FakeWorld(ServiceLog& log) : log_(log) {}
  void set_simulation_enabled(bool e) override {
    log_.add("set_simulation_enabled");
    simulation = e;
  }
  // The second flag is ignored; only the touch setting can be checked.
  void set_ui_input_capabilities(bool touch, bool) override {
    log_.add("set_ui_input_capabilities");
    touch_ui = touch;
  }
  bool simulation = false, touch_ui = false;

 private:
  ServiceLog& log_;
};

// No threads or audio are started. The started and producer flags just follow the latest start or
// stop call, so the two query methods answer consistently with the logged events.
class FakeAssets final : public RendererAssets {
 public:
  explicit FakeAssets(ServiceLog& log) : log_(log) {}
  void set_native_asset_bearer_token(const std::string&) override { log_.add("set_native_asset_bearer_token"); }
  void set_native_asset_request_scope(const std::string&, const std::string&, const std::string&,
                                      const std::string&) override {
    log_.add("set_native_asset_request_scope");
  }
  void start_decode_workers(int count) override {
    log_.add("start_decode_workers");
    workers = count;
    started = true;
  }
  void stop_decode_workers() override {
    log_.add("stop_decode_workers");
    // Leaves the starting value of -1, which means that the workers were never stopped. Zero
    // afterwards means that no GPU object had been destroyed by the time the workers stopped,
    // which is how a test can check the shutdown order.
    gpu_destroys_before_stop = 0;
    // The command list is consulted only on the recording backend; on another one the count stays
    // 0 and proves nothing.
    if (sg_query_backend() == SG_BACKEND_RECORDING) {
      // The kinds are tested as a range, so every destroy command must sit between the buffer and
      // the view one in the enumeration.
      for (const auto& c : sg_recording_commands())
        if (c.kind >= SG_RECORD_DESTROY_BUFFER && c.kind <= SG_RECORD_DESTROY_VIEW) ++gpu_destroys_before_stop;
    }
    started = false;
  }
  bool decode_workers_started() const override { return started; }
  void clear_audio_output() override { log_.add("clear_audio_output"); }
  void publish_audio_output_snapshot(int rate) override {
    log_.add("publish_audio_output_snapshot");
    sample_rate = rate;
  }
  void start_audio_producer() override {
    log_.add("start_audio_producer");
    producer = true;
  }
  void stop_audio_producer() override {
    log_.add("stop_audio_producer");
    producer = false;
  }
  bool audio_producer_running() const override { return producer; }
  void clear_asset_caches() override { log_.add("clear_asset_caches"); }
  void clear_resource_tracking() override { log_.add("clear_resource_tracking"); }
  ResidencyTotals residency_totals_locked() override { return totals; }

  int workers = 0;
  int gpu_destroys_before_stop = -1;
  bool started = false, producer = false;
  int sample_rate = 0;
  ResidencyTotals totals;

 private:
  ServiceLog& log_;
};

// Only set_scope goes to the shared log. Counters, instants and scopes have lists of their own, so
// their order relative to other services is not kept.
class FakeTrace final : public PerformanceTrace {
 public:
  explicit FakeTrace(ServiceLog& log) : log_(log) {}
  void set_scope(const std::string&, const std::string&, const std::string&, const std::string&) override {
    log_.add("trace_set_scope");
  }
  void set_frame(uint64_t, uint64_t, uint64_t) override {}
  // The first argument is dropped. A counter reported twice gives two entries, in call order.
  void counter(const char*, const char* name, double value) override { counters.emplace_back(name, value); }
  void instant(const char*, const char* name, uint64_t a, uint64_t b) override {
    // Values 0 and 1 under the name "level" are kept as "level 0->1".
    instants.push_back(std::string(name) + " " + std::to_string(a) + "->" + std::to_string(b));
  }
  // Begins and ends share one list, so a test can check that they pair up and nest.
  void scope_begin(const char*, const char* name) override { scopes.push_back(std::string("begin ") + name); }
  void scope_end(const char*, const char* name) override { scopes.push_back(std::string("end ") + name); }
  std::string capture_capabilities_json() override { return "{\"schemaVersion\":1}"; }

  std::vector<std::pair<std::string, double>> counters;
  std::vector<std::string> instants;
  std::vector<std::string> scopes;

 private:
  ServiceLog& log_;
};

class FakeTransport final : public LiveUpdateTransport {
 public:
  explicit FakeTransport(ServiceLog& log) : log_(log) {}
  // Logs that a token was set without keeping its value.
  void set_authorization_bearer_token(const std::string&) override { log_.add("set_authorization_bearer_token"); }
  void shutdown_live_update_client() override { log_.add("shutdown_live_update_client"); }

 private:
  ServiceLog& log_;
};

// The log is declared first because members are built in order and destroyed in reverse: it exists
// before the fakes take a reference to it and goes after them.
struct FakeServices {
  ServiceLog log;
  FakeHost host{log};
  FakeWorld world{log};
  FakeAssets assets{log};
  FakeTrace trace{log};
  FakeTransport transport{log};
  // The result points into this object, which must therefore stay alive for as long as the
  // services are in use.
  RendererServices services() { return {&host, &world, &assets, &trace, &transport}; }
};

}  // namespace nalvo::render::testing
