// Surface global illumination: owns the GPU scene and the ray-tracing backend, feeds the one
// with the frame's scene and the other with the resulting changes, within per-mode budgets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "gpu_scene.h"
#include "ray_tracing_backend.h"

namespace nalvo::render {

enum class GlobalIlluminationMode : uint8_t { Off = 0, Auto = 1, Low = 2, Medium = 3, High = 4 };

// "auto", "low", "medium", "high" for 1-4; "off" for 0 and any other value.
const char* global_illumination_mode_name(GlobalIlluminationMode mode);

struct SurfaceGiFrameContext {
  uint64_t frame_index = 0;
  uint64_t revision = 0;
};

struct SurfaceGiBudget {
  double frame_ms = 0.0;
  uint32_t primary_rays = 0;
  uint32_t secondary_rays = 0;
  uint32_t count_a = 0;
  uint32_t count_b = 0;
  uint64_t memory_bytes = 0;
};

// The budget row of a mode; every field is 0 for off and for values above 4.
SurfaceGiBudget surface_gi_budget_for(GlobalIlluminationMode mode);

struct SurfaceGiStats {
  GlobalIlluminationMode mode = GlobalIlluminationMode::Off;
  NativeRayTracingApi provider_api = NativeRayTracingApi::None;
  bool provider_available = false;
  bool active = false;
  uint64_t retained_geometries = 0;
  uint64_t retained_instances = 0;
  uint64_t resident_bytes = 0;
  uint64_t encoded_commands = 0;
  uint64_t primary_rays = 0;
  uint64_t secondary_rays = 0;
};

class SurfaceGi {
 public:
  explicit SurfaceGi(std::unique_ptr<RayTracingBackend> backend = nullptr);
  ~SurfaceGi();
  SurfaceGi(const SurfaceGi&) = delete;
  SurfaceGi& operator=(const SurfaceGi&) = delete;

  // Ends an open frame, releases the old backend's scene, sets the mode to off and installs the
  // given backend (a null backend when none is given).
  void set_backend(std::unique_ptr<RayTracingBackend> backend);
  void set_mode(GlobalIlluminationMode mode);
  GlobalIlluminationMode mode() const { return mode_; }
  bool backend_available() const { return backend_->available(); }
  void sync_scene(const RenderScene& scene);
  void begin_frame(const SurfaceGiFrameContext& context);
  void end_frame();
  void shutdown();
  bool frame_active() const { return frame_active_; }

  SurfaceGiStats stats() const;
  SurfaceGiBudget budget() const { return surface_gi_budget_for(mode_); }
  std::string diagnostics_json() const;

 private:
  GlobalIlluminationMode mode_ = GlobalIlluminationMode::Off;
  std::unique_ptr<RayTracingBackend> backend_;
  GpuScene scene_;
  bool frame_active_ = false;
};

}  // namespace nalvo::render
