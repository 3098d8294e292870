/*
 * Runs surface global illumination on top of an exchangeable ray-tracing backend. A scene passes
 * through the retained GPU scene, which works out what changed, and only those changes go on to
 * the backend. Each frame is opened with the ray and time budget of the current mode and closed
 * once. While the mode is off or the backend is unavailable, syncing and opening frames do
 * nothing, so callers need no checks of their own.
 */
#include "surface_gi.h"

#include <sstream>

namespace nalvo::render {

const char* global_illumination_mode_name(GlobalIlluminationMode mode) {
  switch (mode) {
    case GlobalIlluminationMode::Auto: return "auto";
    case GlobalIlluminationMode::Low: return "low";
    case GlobalIlluminationMode::Medium: return "medium";
    case GlobalIlluminationMode::High: return "high";
    default: return "off";
  }
}

SurfaceGiBudget surface_gi_budget_for(GlobalIlluminationMode mode) {
  switch (mode) {
    // Fields follow the order of SurfaceGiBudget: milliseconds, primary rays, secondary rays, the
    // two counts, bytes. Auto lies between low and medium in every column, for instance 96 MiB
    // between 64 and 128.
    case GlobalIlluminationMode::Auto: return {1.2, 98304, 16384, 192, 48, 100663296ull};
    case GlobalIlluminationMode::Low: return {0.8, 65536, 8192, 128, 32, 67108864ull};
    case GlobalIlluminationMode::Medium: return {1.6, 131072, 32768, 256, 64, 134217728ull};
    case GlobalIlluminationMode::High: return {3.0, 262144, 65536, 512, 128, 268435456ull};
    default: return {};
  }
}

// A null argument is replaced by the null backend, so the other methods can use backend_ without
// testing it.
SurfaceGi::SurfaceGi(std::unique_ptr<RayTracingBackend> backend)
    : backend_(backend ? std::move(backend) : make_null_ray_tracing_backend()) {}

SurfaceGi::~SurfaceGi() { shutdown(); }

void SurfaceGi::set_backend(std::unique_ptr<RayTracingBackend> backend) {
  // Runs while the old backend is still installed, so its frame and scene are closed on the object
  // that owns them. The mode ends up off, and the caller must set it again.
  shutdown();
  backend_ = backend ? std::move(backend) : make_null_ray_tracing_backend();
}

void SurfaceGi::set_mode(GlobalIlluminationMode mode) {
  if (mode == mode_) return;
  // Closes the frame under the mode it was opened with; the new budget applies from the next
  // begin_frame.
  end_frame();
  mode_ = mode;
  if (mode == GlobalIlluminationMode::Off) {
    backend_->release_scene();
    // Cleared together with the backend's copy. If the retained scene stayed, a later sync would
    // report only differences from geometry the backend no longer holds.
    scene_.clear();
  }
}

void SurfaceGi::sync_scene(const RenderScene& scene) {
  if (mode_ == GlobalIlluminationMode::Off || !backend_->available()) return;
  GpuSceneDelta delta = scene_.update(scene);
  if (!delta.empty()) backend_->sync_scene(delta);
}

void SurfaceGi::begin_frame(const SurfaceGiFrameContext& context) {
  if (mode_ == GlobalIlluminationMode::Off || !backend_->available()) {
    frame_active_ = false;
    return;
  }
  SurfaceGiBudget row = surface_gi_budget_for(mode_);
  RayTracingFrameContext rt;
  rt.frame_index = context.frame_index;
  rt.revision = context.revision;
  rt.primary_ray_budget = row.primary_rays;
  rt.secondary_ray_budget = row.secondary_rays;
  rt.frame_budget_ms = row.frame_ms;
  backend_->begin_frame(rt);
  frame_active_ = true;
}

void SurfaceGi::end_frame() {
  // Makes repeated calls harmless, which set_mode and shutdown rely on when no frame is open.
  if (!frame_active_) return;
  backend_->end_frame();
  frame_active_ = false;
}

void SurfaceGi::shutdown() {
  if (!backend_) return;
  end_frame();
  backend_->release_scene();
  scene_.clear();
  mode_ = GlobalIlluminationMode::Off;
}

SurfaceGiStats SurfaceGi::stats() const {
  RayTracingBackendStats b = backend_->stats();
  SurfaceGiStats s;
  s.mode = mode_;
  s.provider_api = backend_->api();
  s.provider_available = backend_->available();
  // Needs both the mode and the backend's own report, so a backend that still says active does not
  // count once the mode is off.
  s.active = mode_ != GlobalIlluminationMode::Off && b.active;
  s.retained_geometries = scene_.geometry_count();
  s.retained_instances = scene_.instance_count();
  s.resident_bytes = b.resident_bytes;
  s.encoded_commands = b.encoded_commands;
  s.primary_rays = b.primary_rays;
  s.secondary_rays = b.secondary_rays;
  return s;
}

std::string SurfaceGi::diagnostics_json() const {
  SurfaceGiStats s = stats();
  std::ostringstream out;
  out << "{\"mode\":\"" << global_illumination_mode_name(s.mode) << "\",\"providerApi\":\""
      << native_ray_tracing_api_name(s.provider_api) << "\",\"providerAvailable\":"
      << (s.provider_available ? "true" : "false") << ",\"active\":" << (s.active ? "true" : "false")
      << ",\"retainedGeometries\":" << s.retained_geometries << ",\"retainedInstances\":" << s.retained_instances
      << ",\"residentBytes\":" << s.resident_bytes << ",\"encodedCommands\":" << s.encoded_commands
      << ",\"primaryRays\":" << s.primary_rays << ",\"secondaryRays\":" << s.secondary_rays << "}";
  return out.str();
}

}  // namespace nalvo::render
