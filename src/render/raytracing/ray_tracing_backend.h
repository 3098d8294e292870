// Device-side ray-tracing structures behind one interface. This platform has no ray-tracing
// device, so the only backend built here is the null one.
#pragma once

#include <cstdint>
#include <memory>

#include "gpu_scene.h"

namespace nalvo::render {

enum class NativeRayTracingApi : uint8_t { None = 0, MetalRt = 1 };

// "metalrt" for 1, "none" for every other value.
const char* native_ray_tracing_api_name(NativeRayTracingApi api);

struct RayTracingFrameContext {
  uint64_t frame_index = 0;
  uint64_t revision = 0;
  uint32_t primary_ray_budget = 0;
  uint32_t secondary_ray_budget = 0;
  double frame_budget_ms = 0.0;
};

struct RayTracingBackendStats {
  bool available = false;
  bool active = false;
  uint64_t resident_bytes = 0;
  uint64_t encoded_commands = 0;
  uint64_t primary_rays = 0;
  uint64_t secondary_rays = 0;
};

class RayTracingBackend {
 public:
  virtual ~RayTracingBackend() = default;
  virtual NativeRayTracingApi api() const = 0;
  virtual bool available() const = 0;
  virtual void sync_scene(const GpuSceneDelta& delta) = 0;
  virtual void begin_frame(const RayTracingFrameContext& context) = 0;
  virtual void end_frame() = 0;
  virtual void release_scene() = 0;
  virtual RayTracingBackendStats stats() const = 0;
};

// The backend of a device that cannot ray trace: unavailable, does nothing, reports zeros.
class NullRayTracingBackend final : public RayTracingBackend {
 public:
  NativeRayTracingApi api() const override { return NativeRayTracingApi::None; }
  bool available() const override { return false; }
  void sync_scene(const GpuSceneDelta&) override {}
  void begin_frame(const RayTracingFrameContext&) override {}
  void end_frame() override {}
  void release_scene() override {}
  RayTracingBackendStats stats() const override { return {}; }
};

std::unique_ptr<RayTracingBackend> make_null_ray_tracing_backend();

}  // namespace nalvo::render
