/*
 * Builds the renderer's reports: counts and memory totals as a struct, start-up times and
 * profiling capabilities as JSON. Live counts are read from the host and asset services under the
 * state mutex, while quality and global-illumination values come from snapshots in the renderer
 * state. Start-up markers are copied under the lock and formatted after it is released. Services
 * not yet installed give defaults or null rather than an error.
 */
#include "renderer_diagnostics.h"

#include <optional>
#include <sstream>

#include "frame_timing.h"
#include "renderer_state.h"

namespace nalvo::render {
namespace {

constexpr int64_t kFirstVisualRequestBudgetMs = 300;
constexpr int64_t kFirstTexturedGeometryBudgetMs = 500;

// The markers are in nanoseconds and the division drops the fraction: 299,999,999 ns after the
// start is 299 ms. A start of 0 gives no value, whatever the marker holds.
std::optional<int64_t> since_start(int64_t start, int64_t marker, bool recorded) {
  if (start == 0 || !recorded) return std::nullopt;
  return (marker - start) / 1'000'000;
}

// Keys are written unescaped, so they must be plain literals. The first member of an object passes
// true to leave out the leading comma.
void write(std::ostringstream& out, const char* key, std::optional<int64_t> value, bool first = false) {
  out << (first ? "" : ",") << "\"" << key << "\":";
  if (value) {
    out << *value;
  } else {
    out << "null";
  }
}

const char* verdict(std::optional<int64_t> ms, int64_t budget) {
  if (!ms) return "pending";
  // A time equal to the budget passes, and the fraction is already gone, so 300.9 ms still passes
  // a budget of 300.
  return *ms <= budget ? "pass" : "miss";
}

}  // namespace

std::string startup_timings_json(const StartupMarkers& m) {
  // This marker is passed without a recorded flag, so a non-zero time stands in for one.
  auto snapshot = since_start(m.start_ns, m.snapshot_ns, m.snapshot_ns != 0);
  auto visual = since_start(m.start_ns, m.first_visual_request_ns, m.first_visual_request_recorded);
  auto visible = since_start(m.start_ns, m.first_visible_geometry_ns, m.first_visible_geometry_recorded);
  auto textured = since_start(m.start_ns, m.first_textured_geometry_ns, m.first_textured_geometry_recorded);
  auto physics = since_start(m.start_ns, m.physics_ready_ns, m.physics_ready_recorded);
  std::ostringstream out;
  out << "{";
  write(out, "snapshotMs", snapshot, true);
  write(out, "firstVisualRequestMs", visual);
  write(out, "firstVisibleGeometryMs", visible);
  write(out, "firstTexturedGeometryMs", textured);
  write(out, "physicsReadyMs", physics);
  out << ",\"firstVisualRequestBudgetMs\":" << kFirstVisualRequestBudgetMs;
  out << ",\"firstTexturedGeometryBudgetMs\":" << kFirstTexturedGeometryBudgetMs;
  out << ",\"firstVisualRequestBudget\":\"" << verdict(visual, kFirstVisualRequestBudgetMs) << "\"";
  out << ",\"firstTexturedGeometryBudget\":\"" << verdict(textured, kFirstTexturedGeometryBudgetMs) << "\"}";
  return out.str();
}

RenderStats sokol_renderer_render_stats() {
  RendererState& s = renderer_state();
  RenderStats stats;
  // Before the host and the asset streaming are installed there is nothing to count yet.
  if (s.services.host != nullptr && s.services.assets != nullptr) {
    // One lock covers both _locked calls, so the item counts and the residency totals describe the
    // same moment.
    TimedStateLock lock("render-stats", s.services.host->state_mutex());
    ViewStateCounts counts = s.services.host->view_state_counts_locked();
    ResidencyTotals totals = s.services.assets->residency_totals_locked();
    stats.render_items = counts.render_items;
    stats.mesh_items = counts.mesh_items;
    stats.proxy_shell_items = counts.proxy_shell_items;
    stats.referenced_resources = counts.referenced_resources;
    stats.revision = counts.revision;
    stats.resident_resources = static_cast<uint32_t>(totals.resident_count);
    stats.tracked_resources = static_cast<uint32_t>(totals.referenced_or_pinned_count);
    stats.resident_cpu_bytes = totals.cpu_bytes;
    stats.resident_gpu_bytes = totals.gpu_bytes;
  }
  // These come from the renderer's own state, after the lock is released, and are filled in even
  // when the services are absent.
  stats.quality_level = s.renderer_quality_level_snapshot;
  stats.scene_resolution_scale = s.renderer_scene_scale_snapshot;
  stats.smoothed_frame_ms = s.renderer_smoothed_frame_ms_snapshot;
  stats.hardware_ray_queries_available = s.renderer_hardware_ray_queries_available;
  stats.hardware_ray_queries_active = s.renderer_hardware_ray_queries_active;
  stats.global_illumination_mode = s.renderer_global_illumination_mode_snapshot;
  stats.global_illumination_provider_available = s.renderer_global_illumination_provider_available;
  stats.global_illumination_resident_bytes = s.renderer_global_illumination_resident_bytes;
  stats.global_illumination_encoded_commands = s.renderer_global_illumination_encoded_commands;
  return stats;
}

std::string renderer_profile_capabilities_json() {
  RendererState& s = renderer_state();
  std::string quality, gi;
  {
    // Both strings are copied in their own scope, so this mutex is released before the state mutex
    // is taken and the two are not nested here.
    std::lock_guard<std::mutex> lock(s.render_quality_diagnostics_mutex);
    quality = s.render_quality_diagnostics_snapshot;
    gi = s.surface_gi_diagnostics_snapshot;
  }
  // Before the host is installed no start-up marker exists (every time reads null), and
  // before the performance trace is installed there are no capture capabilities to report.
  StartupMarkers markers;
  if (s.services.host != nullptr) {
    TimedStateLock lock("render-stats", s.services.host->state_mutex());
    markers = s.services.host->startup_markers_locked();
  }
  // Called after the state lock is released. The text is spliced in as raw JSON, so an absent
  // trace has to become the bare word null.
  const std::string performance =
      s.services.trace != nullptr ? s.services.trace->capture_capabilities_json() : std::string("null");
  // Before the renderer is initialised the quality snapshot is empty; "null" keeps the JSON valid.
  return "{\"schemaVersion\":2,\"performance\":" + performance + ",\"renderer\":" +
         (quality.empty() ? std::string("null") : quality) + ",\"surfaceGi\":" + gi +
         ",\"startup\":" + startup_timings_json(markers) + "}";
}

}  // namespace nalvo::render
