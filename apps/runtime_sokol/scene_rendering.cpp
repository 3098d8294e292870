#include "scene_rendering.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "nalvo/content/drav_mirror_content_store.h"
#include "nalvo/content/local_content_store.h"
#include "nalvo/frame/scene_render.h"
#include "nalvo/project/package_scene.h"
#include "nalvo/project/project.h"
#include "package_session.h"

namespace vesk {

int render_package_scene(const std::filesystem::path& scene, const SceneRenderingSettings& settings) {
  const std::filesystem::path package = package_for_scene(scene);
  if (package.empty()) {
    std::fprintf(stderr, "vesk-player: the scene is not inside a project package: %s\n", scene.c_str());
    return 1;
  }
  const nalvo::Project project = nalvo::read_project(package);
  std::unique_ptr<nalvo::ContentStore> store;
  if (project.manifest.content_store == "drav") {
    store = std::make_unique<nalvo::DravMirrorContentStore>(project.root, std::string());
  } else {
    store = std::make_unique<nalvo::LocalContentStore>(project.root / "Content", std::string());
  }
  nalvo::PackageScene loaded = nalvo::read_package_scene(std::filesystem::absolute(scene).lexically_normal(), *store);

  nalvo::frame::SceneRenderOptions options;
  options.width = settings.width;
  options.height = settings.height;
  options.window = settings.window;
  options.png_path = settings.png_path;
  // A window runs until it is closed (or for the given time at 60 frames a second).
  options.frames = settings.window ? (settings.seconds > 0 ? static_cast<int>(std::lround(settings.seconds * 60)) : 0)
                                   : settings.frames;
  std::printf("Rendering \"%s\" %s at %dx%d\n", project.manifest.name.c_str(), settings.window ? "in a window" : "headless",
              options.width, options.height);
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
  if (!settings.window && !settings.png_path.empty()) std::printf("Last frame written to %s\n", settings.png_path.c_str());
  return 0;
}

}  // namespace vesk
