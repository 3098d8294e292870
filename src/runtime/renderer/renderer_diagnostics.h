// Read-only views of the renderer for tools and status displays; callable from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "renderer_services.h"

namespace nalvo::render {

struct RenderStats {
  uint32_t render_items = 0;
  uint32_t mesh_items = 0;
  uint32_t proxy_shell_items = 0;
  uint32_t referenced_resources = 0;
  uint32_t resident_resources = 0;
  uint32_t tracked_resources = 0;
  uint64_t resident_cpu_bytes = 0;
  uint64_t resident_gpu_bytes = 0;
  uint64_t revision = 0;
  uint32_t quality_level = 0;
  float scene_resolution_scale = 1.0f;
  double smoothed_frame_ms = 16.666666666666668;
  bool hardware_ray_queries_available = false;
  bool hardware_ray_queries_active = false;
  uint8_t global_illumination_mode = 0;
  bool global_illumination_provider_available = false;
  uint64_t global_illumination_resident_bytes = 0;
  uint64_t global_illumination_encoded_commands = 0;
};

RenderStats sokol_renderer_render_stats();
std::string renderer_profile_capabilities_json();
// The start-up object of the profile JSON.
std::string startup_timings_json(const StartupMarkers& markers);

}  // namespace nalvo::render
