// What the GPU layer tells of this device, and the ray-tracing backend it allows.
#pragma once

#include <memory>

#include "platform/gfx.h"
#include "ray_tracing_backend.h"
#include "render_quality.h"

namespace nalvo::render {

// Backend "opengl", no unified memory or ray queries, the device's largest 2D image size.
// Needs the GPU layer to be set up.
RendererCapabilities query_sokol_platform_capabilities(const sg_environment& environment);
// OpenGL offers no ray tracing here: always the null backend.
std::unique_ptr<RayTracingBackend> make_sokol_ray_tracing_backend(const sg_environment& environment);

}  // namespace nalvo::render
