/*
 * Renders one complete frame per call. The runtime state is read under its lock into a
 * FrameRecords that lives only for that call; the stages then draw from this record while the
 * renderer state carries over from frame to frame. Stages depend on earlier ones: the masks feed
 * the frame plan, and the overlays draw into the display pass that the scene stage leaves open.
 * After the commit, the measured times go to the quality controller.
 */
#include "frame_driver.h"

#include <algorithm>
#include <chrono>

#include "frame_timing.h"

namespace nalvo::render {
namespace {

// Opens a trace scope on construction and closes it on destruction, so begin and end stay paired
// on every way out of a block. Copying is deleted because a copy would close the same scope twice.
// The strings are kept as pointers and must outlive the object, which the literals used here do.
class TraceScope {
 public:
  TraceScope(PerformanceTrace* trace, const char* category, const char* name)
      : trace_(trace), category_(category), name_(name) {
    trace_->scope_begin(category_, name_);
  }
  ~TraceScope() { trace_->scope_end(category_, name_); }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  PerformanceTrace* trace_;
  const char* category_;
  const char* name_;
};

}  // namespace

// A stall of 2 s moves the clock by only 0.1 s. NaN takes the 1/60 branch because its comparison
// with zero is false.
float clamped_frame_delta(float delta_seconds) { return delta_seconds > 0.0f ? std::min(delta_seconds, 0.1f) : 1.0f / 60.0f; }

void sokol_renderer_init(const SokolRendererConfig& config, const sg_environment& environment, int width, int height) {
  initialize_renderer(config, environment, width, height);
}

void sokol_renderer_draw_to_pass(const sg_pass& pass, int width, int height, float delta_seconds) {
  draw_frame_to_pass(pass, width, height, delta_seconds);
}

void draw_frame_to_pass(const sg_pass& pass, int width, int height, float delta_seconds) {
  RendererState& s = renderer_state();
  RendererServices& svc = s.services;
  RendererStages& stages = renderer_stages();

  // Frame clock and pacing.
  const auto frame_start = std::chrono::steady_clock::now();
  // Both scopes sit outside any inner block so that they span the whole function. They are
  // destroyed in reverse order, so the timed total closes before the trace scope.
  TraceScope frame_trace(svc.trace, "frame", "Frame");
  TimedScope total("draw-frame-total");
  log_frame_pacing_if_enabled(delta_seconds);
  ++s.renderer_frame_index;
  // Only the renderer clock uses the clamped step; the frame record and the display counters below
  // get the raw delta.
  s.renderer_time_seconds += clamped_frame_delta(delta_seconds);

  // Pick results of earlier frames, frame-local records.
  svc.host->process_gpu_pick_readbacks();
  FrameRecords frame;
  // A zero or negative size becomes 1, so later stages can divide by the dimensions and never see
  // an empty viewport.
  frame.width = std::max(width, 1);
  frame.height = std::max(height, 1);
  frame.delta_seconds = delta_seconds;

  // Everything read from the runtime state, under its lock.
  {
    // The lock is held to the end of this block. The _locked stages must run inside it and leave
    // in the frame record what the later passes need, because those passes draw after it is
    // released.
    TimedStateLock lock("draw-frame-state", svc.host->state_mutex());
    svc.host->set_frame_viewport_locked(frame.width, frame.height, delta_seconds);
    stages.pending_uploads_locked(frame);
    stages.world_stage_locked(frame);
    stages.retained_submissions_locked(frame);
  }

  // Surface GI, trace counters, deferred callbacks.
  if (s.requested_global_illumination_mode != s.surface_gi.mode()) s.surface_gi.set_mode(s.requested_global_illumination_mode);
  // Checked after the mode switch above, so a newly requested mode syncs its scene in the same
  // frame. begin_frame below runs whatever the mode, matching the unconditional end_frame later.
  if (s.surface_gi.mode() != GlobalIlluminationMode::Off && s.surface_gi.backend_available()) {
    s.surface_gi.sync_scene(frame.gi_scene);
  }
  s.surface_gi.begin_frame({s.renderer_frame_index, frame.revision});
  svc.trace->set_frame(s.renderer_frame_index, frame.revision, 0);
  // A delta of 0.016 s is reported as 16 ms; negative and NaN deltas are reported as 0.
  svc.trace->counter("frame", "Display delta ms", std::max(0.0, static_cast<double>(delta_seconds) * 1000.0));
  svc.trace->counter("rendering", "Render items", frame.render_item_count);
  svc.trace->counter("assets", "Loading meshes", frame.loading_mesh_count);
  svc.trace->counter("assets", "Resident CPU bytes", static_cast<double>(frame.resident_cpu_bytes));
  svc.trace->counter("assets", "Resident GPU bytes", static_cast<double>(frame.resident_gpu_bytes));
  stages.deferred_callbacks(frame);

  // Masks.
  {
    // Both mask stages run before the plan is built, because its input includes whether a mask was
    // drawn.
    TimedScope timed("draw-selection-mask");
    TraceScope traced(svc.trace, "rendering", "Selection mask");
    stages.selection_mask(frame);
  }
  {
    TimedScope timed("draw-drop-hover-mask");
    TraceScope traced(svc.trace, "rendering", "Drop hover mask");
    stages.drop_hover_mask(frame);
  }

  // The frame plan, ambient occlusion, shadow map.
  frame.plan = build_render_frame_plan(stages.frame_plan_input(frame), s.render_quality_controller.settings());
  {
    TraceScope traced(svc.trace, "rendering", "Ambient occlusion");
    stages.ambient_occlusion(frame);
  }
  {
    TimedScope timed("draw-shadow-map");
    TraceScope traced(svc.trace, "rendering", "Shadow map");
    stages.shadow_map(frame);
  }

  // Scene, bloom and the display pass with everything drawn over it.
  {
    TraceScope traced(svc.trace, "rendering", "Scene draw");
    stages.scene_bloom_display(frame, pass, s.pass_action);
  }
  // Must follow the scene stage with no other pass between them, since it records into the display
  // pass still open.
  stages.display_overlays(frame);

  // The pick pass and its readback.
  stages.gpu_pick_pass(frame);
  // The state lock is taken a second time only on frames with a pick request, and only to queue
  // the readback.
  if (frame.gpu_pick_requested) {
    TimedStateLock lock("queue-gpu-pick-readback", svc.host->state_mutex());
    stages.queue_gpu_pick_readback_locked(frame);
  }

  // Surface GI frame end and its statistics.
  s.surface_gi.end_frame();
  SurfaceGiStats gi = s.surface_gi.stats();
  s.renderer_global_illumination_mode_snapshot = static_cast<uint8_t>(gi.mode);
  s.renderer_global_illumination_provider_available = gi.provider_available;
  s.renderer_global_illumination_resident_bytes = gi.resident_bytes;
  s.renderer_global_illumination_encoded_commands = gi.encoded_commands;
  s.renderer_hardware_ray_queries_active = gi.active;

  // Commit.
  sg_commit();
  stages.gpu_pick_after_commit();

  // Adaptive quality.
  double cpu_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - frame_start).count();
  // cpu_ms is wall time since frame_start, so it includes waits for the state lock and the commit.
  // display_ms is the interval the caller passed in.
  double display_ms = std::max(0.0, static_cast<double>(delta_seconds) * 1000.0);
  RenderQualityController& quality = s.render_quality_controller;
  // Read before record_frame, which may change the level; the comparison below detects the change.
  uint32_t old_level = quality.level();
  quality.record_frame(cpu_ms, std::nullopt, display_ms);
  s.renderer_smoothed_frame_ms_snapshot = quality.smoothed_frame_ms();
  svc.trace->counter("rendering", "CPU render frame ms", cpu_ms);
  svc.trace->counter("rendering", "Scene resolution scale", quality.settings().scene_resolution_scale);
  // The level and scale snapshots are written only when the level changes. The diagnostics text is
  // refreshed on a change and otherwise on every 60th frame, under its mutex so that a reader
  // holding the same mutex never sees a half-replaced string.
  if (quality.level() != old_level) {
    s.renderer_quality_level_snapshot = quality.level();
    s.renderer_scene_scale_snapshot = quality.settings().scene_resolution_scale;
    std::lock_guard<std::mutex> lock(s.render_quality_diagnostics_mutex);
    s.render_quality_diagnostics_snapshot = quality.diagnostics_json();
    svc.trace->instant("rendering", "Adaptive quality changed", old_level, quality.level());
  } else if (s.renderer_frame_index % 60 == 0) {
    std::lock_guard<std::mutex> lock(s.render_quality_diagnostics_mutex);
    s.render_quality_diagnostics_snapshot = quality.diagnostics_json();
    s.surface_gi_diagnostics_snapshot = s.surface_gi.diagnostics_json();
  }
  // The frame's records, the total scope and the trace scope close on return.
}

}  // namespace nalvo::render
