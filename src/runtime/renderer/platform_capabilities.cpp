#include "platform_capabilities.h"

#include <algorithm>

namespace nalvo::render {

RendererCapabilities query_sokol_platform_capabilities(const sg_environment&) {
  RendererCapabilities caps;
  caps.backend = RendererBackend::OpenGl;
  caps.unified_memory = false;
  caps.hardware_ray_queries_available = false;
  caps.native_ray_tracing_api = NativeRayTracingApi::None;
  caps.concurrent_compute = true;
  caps.timestamp_queries = true;
  caps.max_image_size = static_cast<uint32_t>(std::max(sg_query_limits().max_image_size_2d, 1));
  return caps;
}

std::unique_ptr<RayTracingBackend> make_sokol_ray_tracing_backend(const sg_environment&) {
  return make_null_ray_tracing_backend();
}

}  // namespace nalvo::render
