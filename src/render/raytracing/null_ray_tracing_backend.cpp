#include "ray_tracing_backend.h"

namespace nalvo::render {

const char* native_ray_tracing_api_name(NativeRayTracingApi api) {
  return api == NativeRayTracingApi::MetalRt ? "metalrt" : "none";
}

std::unique_ptr<RayTracingBackend> make_null_ray_tracing_backend() { return std::make_unique<NullRayTracingBackend>(); }

}  // namespace nalvo::render
