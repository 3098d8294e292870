#include "scene_rendering.h"

#include <cstdio>
#include <memory>

#include "local_package.h"
#include "nalvo/frame/scene_render.h"
#include "nalvo/project/project.h"

namespace vesk {

int render_package_scene(const std::filesystem::path& scene, const SceneRenderingSettings& settings) {
  const LocalPackageScene local = read_local_package_scene(scene);
  const nalvo::Project& project = local.project;
  const nalvo::PackageScene& loaded = local.loaded;

  nalvo::frame::SceneRenderOptions options;
  options.width = settings.width;
  options.height = settings.height;
  options.png_path = settings.png_path;
  options.frames = settings.frames;
  std::printf("Rendering \"%s\" headless at %dx%d for %d frames\n", nalvo::displayed_project_text(project.manifest.name).c_str(), options.width,
              options.height, options.frames);
  std::fflush(stdout);
  const nalvo::frame::SceneRenderReport report = nalvo::frame::render_scene(loaded.snapshot, options);
  if (!report.ok) {
    std::fprintf(stderr, "vesk-player: rendering failed: %s\n", report.error.c_str());
    return 1;
  }
  const std::vector<double>& ms = report.frame_milliseconds;
  double total = 0;
  for (double m : ms) total += m;
  std::printf("Frame timings: %zu frames, %zu render items; mean %.2f ms, median %.2f ms, 95th percentile %.2f ms, "
              "slowest %.2f ms; quality level %u\n",
              ms.size(), static_cast<size_t>(report.render_items), ms.empty() ? 0.0 : total / static_cast<double>(ms.size()),
              nalvo::frame::percentile(ms, 0.5), nalvo::frame::percentile(ms, 0.95), nalvo::frame::percentile(ms, 1.0),
              report.final_quality_level);
  for (const std::string& refusal : report.content_refusals) std::printf("Content refused: %s\n", refusal.c_str());
  if (!settings.png_path.empty()) std::printf("Last frame written to %s\n", settings.png_path.c_str());
  return 0;
}

}  // namespace vesk
