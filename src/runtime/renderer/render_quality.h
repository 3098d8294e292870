// Adaptive quality: measured frame times move a quality level (0 best, 3 cheapest) that sets the
// scene and ambient-occlusion resolution scales and the shadow map size; the frame plan says
// which passes run this frame and at which pixel size.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "ray_tracing_backend.h"

namespace nalvo::render {

enum class RendererBackend : uint8_t { Unknown = 0, Metal = 1, D3d11 = 2, WebGpu = 3, OpenGl = 4 };

// "metal", "d3d11", "webgpu", "opengl"; "unknown" for 0 and any other value.
const char* renderer_backend_name(RendererBackend backend);

struct RendererCapabilities {
  RendererBackend backend = RendererBackend::Unknown;
  bool unified_memory = false;
  bool hardware_ray_queries_available = false;
  NativeRayTracingApi native_ray_tracing_api = NativeRayTracingApi::None;
  bool concurrent_compute = false;
  bool timestamp_queries = false;
  uint32_t max_image_size = 0;
};

struct RenderQualitySettings {
  float scene_resolution_scale = 1.0f;
  float ambient_occlusion_resolution_scale = 0.5f;
  uint32_t shadow_map_size = 2048;
  float unused = 0.0f;
  bool hardware_ray_queries_active = false;
};

enum class RenderPassKind : uint32_t {
  AmbientOcclusion = 0,
  ShadowMap = 1,
  Scene = 2,
  SceneDisplay = 3,
  MaskOutline = 4,
  Overlay = 5,
};

struct RenderFramePlanInput {
  uint32_t framebuffer_width = 0;
  uint32_t framebuffer_height = 0;
  bool ambient_occlusion_enabled = false;
  bool shadows_enabled = false;
  bool scene_display_available = false;
  bool masks_drawn = false;
  bool overlay_needed = false;
};

struct RenderPass {
  bool enabled = false;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t count = 1;
};

struct RenderFramePlan {
  std::array<RenderPass, 6> passes{};
  RenderQualitySettings settings{};
  // Throws std::out_of_range("array::at") for a kind of 6 or more.
  const RenderPass& pass(RenderPassKind kind) const { return passes.at(static_cast<size_t>(kind)); }
};

RenderFramePlan build_render_frame_plan(const RenderFramePlanInput& input, const RenderQualitySettings& settings);

class RenderQualityController {
 public:
  explicit RenderQualityController(RendererCapabilities capabilities);
  void reset(RendererCapabilities capabilities);
  void apply_level();
  void record_frame(double cpu_ms, std::optional<double> gpu_ms, std::optional<double> display_interval_ms);
  // Holds the level (measuring a level on its own); nothing lets the frame times move it again.
  void pin_level(std::optional<uint32_t> level);
  std::string diagnostics_json() const;

  const RendererCapabilities& capabilities() const { return capabilities_; }
  const RenderQualitySettings& settings() const { return settings_; }
  double smoothed_frame_ms() const { return smoothed_frame_ms_; }
  double target_frame_ms() const { return target_frame_ms_; }
  uint32_t level() const { return level_; }
  uint32_t over_budget_frames() const { return over_budget_frames_; }
  uint32_t under_budget_frames() const { return under_budget_frames_; }

 private:
  RendererCapabilities capabilities_;
  RenderQualitySettings settings_;
  double smoothed_frame_ms_ = 0.0;
  double target_frame_ms_ = 0.0;
  double pending_target_ms_ = 0.0;
  uint32_t pending_target_frames_ = 0;
  uint32_t level_ = 0;
  uint32_t over_budget_frames_ = 0;
  uint32_t under_budget_frames_ = 0;
  bool pinned_ = false;
};

}  // namespace nalvo::render
