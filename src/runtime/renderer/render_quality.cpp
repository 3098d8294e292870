/*
 * Turns measured frame times into a quality level, and the level into pass sizes. record_frame
 * smooths the usable times, compares the average with a target taken from the display interval
 * and, after a long enough run over or under budget, moves the level one step; apply_level then
 * writes the settings from the tables. build_render_frame_plan keeps no state and combines such
 * settings with the framebuffer size. The controller takes no lock, so calls that change it must
 * not overlap across threads.
 */
#include "render_quality.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace nalvo::render {
namespace {

constexpr double kSixtyHzMs = 16.666666666666668;
constexpr float kSceneScales[4] = {1.0f, 0.875f, 0.75f, 0.625f};
constexpr float kAoScales[4] = {0.5f, 0.5f, 0.4f, 0.33f};
constexpr uint32_t kShadowSizes[4] = {2048, 1536, 1024, 768};

// Rounds in double, then keeps at least one pixel: 1081 at 0.5 is 540.5 and gives 541, while 1 at
// 0.1 rounds to 0 and gives 1.
uint32_t scaled(uint32_t size, float scale) {
  double v = std::round(static_cast<double>(size) * static_cast<double>(scale));  // halves away from zero
  return std::max<uint32_t>(1, static_cast<uint32_t>(v));
}

bool usable_frame(double ms) { return std::isfinite(ms) && ms > 0.0 && ms <= 1000.0; }

}  // namespace

const char* renderer_backend_name(RendererBackend backend) {
  switch (backend) {
    case RendererBackend::Metal: return "metal";
    case RendererBackend::D3d11: return "d3d11";
    case RendererBackend::WebGpu: return "webgpu";
    case RendererBackend::OpenGl: return "opengl";
    default: return "unknown";
  }
}

RenderFramePlan build_render_frame_plan(const RenderFramePlanInput& input, const RenderQualitySettings& settings) {
  uint32_t w = std::max<uint32_t>(input.framebuffer_width, 1);
  uint32_t h = std::max<uint32_t>(input.framebuffer_height, 1);
  float s = std::clamp(settings.scene_resolution_scale, 0.1f, 1.0f);
  float a = std::clamp(settings.ambient_occlusion_resolution_scale, 0.1f, 1.0f);
  RenderFramePlan plan;
  auto set = [&](RenderPassKind kind, bool enabled, uint32_t pw, uint32_t ph) {
    plan.passes[static_cast<size_t>(kind)] = RenderPass{enabled, pw, ph, 1};
  };
  set(RenderPassKind::AmbientOcclusion, input.ambient_occlusion_enabled, scaled(w, a), scaled(h, a));
  set(RenderPassKind::ShadowMap, input.shadows_enabled, settings.shadow_map_size, settings.shadow_map_size);
  // The scene is only scaled when it can be composited.
  if (input.scene_display_available) {
    set(RenderPassKind::Scene, true, scaled(w, s), scaled(h, s));
  } else {
    set(RenderPassKind::Scene, true, w, h);
  }
  set(RenderPassKind::SceneDisplay, input.scene_display_available, w, h);
  set(RenderPassKind::MaskOutline, input.masks_drawn, w, h);
  set(RenderPassKind::Overlay, input.overlay_needed, w, h);
  plan.settings = settings;
  return plan;
}

RenderQualityController::RenderQualityController(RendererCapabilities capabilities) { reset(capabilities); }

void RenderQualityController::reset(RendererCapabilities capabilities) {
  capabilities_ = capabilities;
  settings_ = RenderQualitySettings{};
  pinned_ = false;
  // The average starts at the target, so a fresh controller begins within budget instead of
  // climbing up from 0.
  smoothed_frame_ms_ = target_frame_ms_ = pending_target_ms_ = kSixtyHzMs;
  pending_target_frames_ = level_ = over_budget_frames_ = under_budget_frames_ = 0;
  apply_level();
}

void RenderQualityController::apply_level() {
  level_ = std::min<uint32_t>(level_, 3);
  settings_.scene_resolution_scale = kSceneScales[level_];
  settings_.ambient_occlusion_resolution_scale = kAoScales[level_];
  // A device limit below the table's size wins: with a limit of 1024, level 0 gets 1024 instead of
  // 2048. A limit left at 0 gives a size of 0, so the capabilities must be filled in first.
  settings_.shadow_map_size = std::min(capabilities_.max_image_size, kShadowSizes[level_]);
  settings_.unused = 0.0f;
  settings_.hardware_ray_queries_active = false;
}

void RenderQualityController::pin_level(std::optional<uint32_t> level) {
  // No value clears the pin and leaves the level as it is, so frame times move it again from
  // there. A level above 3 is cut to 3 by apply_level.
  pinned_ = level.has_value();
  if (level) {
    level_ = *level;
    apply_level();
  }
}

void RenderQualityController::record_frame(double cpu_ms, std::optional<double> gpu_ms,
                                           std::optional<double> display_interval_ms) {
  double frame = cpu_ms;
  if (gpu_ms && std::isfinite(*gpu_ms) && *gpu_ms > frame) frame = *gpu_ms;
  if (!usable_frame(frame)) return;
  if (display_interval_ms && std::isfinite(*display_interval_ms) && *display_interval_ms >= 4.0 &&
      *display_interval_ms <= 250.0) {
    double interval = *display_interval_ms;
    // Snaps the interval to a nominal 144, 120, 90 or 60 Hz frame so that jitter does not shift
    // the target: 8.6 ms counts as 8.33.
    double candidate = interval <= 7.6 ? 6.944444444444445
                     : interval <= 9.4 ? 8.333333333333334
                     : interval <= 12.2 ? 11.11111111111111
                                        : kSixtyHzMs;
    // The target only ever moves to a faster refresh rate; nothing but reset moves it back.
    if (!(candidate < target_frame_ms_)) {
      pending_target_ms_ = target_frame_ms_;
      pending_target_frames_ = 0;
    } else if (std::fabs(candidate - pending_target_ms_) < 0.1) {
      // A faster rate must hold for 24 usable intervals, counting the one that proposed it; a
      // different faster candidate starts again at 1.
      pending_target_frames_ += 1;
      if (pending_target_frames_ >= 24 && pending_target_ms_ < target_frame_ms_) {
        // Without this cap, an average near 16.7 ms would at once be over budget against a new 8.3
        // ms target.
        smoothed_frame_ms_ = std::min(pending_target_ms_, smoothed_frame_ms_);
        target_frame_ms_ = pending_target_ms_;
        over_budget_frames_ = under_budget_frames_ = 0;
        pending_target_frames_ = 0;
      }
    } else {
      pending_target_ms_ = candidate;
      pending_target_frames_ = 1;
    }
    // A short CPU time can hide a late display, so 5 ms of work with a 33 ms interval counts as
    // 33.
    frame = std::max(frame, interval);
  }
  if (!usable_frame(frame)) return;
  // Each frame moves the average 5% of the way. At a 16.67 ms target, steady 33.33 ms frames first
  // give 17.5, pass the 18.67 limit on the third frame and drop the level on the 20th.
  smoothed_frame_ms_ += 0.05 * (frame - smoothed_frame_ms_);
  // While pinned, the average and the target keep following the frames, but the budget runs do not
  // advance and the level stays put.
  if (pinned_) return;
  if (smoothed_frame_ms_ > 1.12 * target_frame_ms_) {
    over_budget_frames_ += 1;
    under_budget_frames_ = 0;
    if (over_budget_frames_ >= 18 && level_ < 3) {
      level_ += 1;
      over_budget_frames_ = 0;
      apply_level();
    }
  } else if (smoothed_frame_ms_ < 1.08 * target_frame_ms_) {
    under_budget_frames_ += 1;
    over_budget_frames_ = 0;
    // Recovery takes 240 frames against 18 for a drop, so quality falls quickly under load and
    // returns slowly.
    if (under_budget_frames_ >= 240 && level_ > 0) {
      level_ -= 1;
      under_budget_frames_ = 0;
      apply_level();
    }
  } else {
    // Between 1.08 and 1.12 times the target both runs end, which keeps the level from swinging
    // around a single threshold.
    over_budget_frames_ = under_budget_frames_ = 0;
  }
}

// The refresh rate divides by target_frame_ms_, which reset makes non-zero before anything can be
// reported.
std::string RenderQualityController::diagnostics_json() const {
  auto b = [](bool v) { return v ? "true" : "false"; };
  std::ostringstream out;
  out << "{\"schemaVersion\":1,\"backend\":\"" << renderer_backend_name(capabilities_.backend)
      << "\",\"unifiedMemory\":" << b(capabilities_.unified_memory)
      << ",\"hardwareRayQueriesAvailable\":" << b(capabilities_.hardware_ray_queries_available)
      << ",\"nativeRayTracingApi\":\"" << native_ray_tracing_api_name(capabilities_.native_ray_tracing_api)
      << "\",\"hardwareRayQueriesActive\":" << b(settings_.hardware_ray_queries_active)
      << ",\"concurrentCompute\":" << b(capabilities_.concurrent_compute)
      << ",\"timestampQueries\":" << b(capabilities_.timestamp_queries) << ",\"qualityLevel\":" << level_
      << ",\"targetFrameMs\":" << target_frame_ms_ << ",\"targetRefreshHz\":" << 1000.0 / target_frame_ms_
      << ",\"smoothedFrameMs\":" << smoothed_frame_ms_ << ",\"sceneResolutionScale\":" << settings_.scene_resolution_scale
      << ",\"ambientOcclusionResolutionScale\":" << settings_.ambient_occlusion_resolution_scale
      << ",\"shadowMapSize\":" << settings_.shadow_map_size
      << ",\"policy\":\"one-scene-one-material-model-adaptive-pass-budgets\"}";
  return out.str();
}

}  // namespace nalvo::render
