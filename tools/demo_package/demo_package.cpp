#include "demo_package.h"

#include <stdexcept>

#include "nalvo/content/local_content_store.h"
#include "nalvo/project/package_scene.h"
#include "nalvo/project/project.h"
#include "scene_description.h"

namespace nalvo::demo {

DemoPackage write_demo_package(const std::filesystem::path& description_file, const std::filesystem::path& package) {
  if (!is_project_package_path(package)) {
    throw std::runtime_error("a project package path must end in .nalvoproject: " + package.string());
  }
  // The description is read whole first, so a bad one leaves no package behind.
  const SceneDescription description = read_scene_description(description_file);

  create_project_package(package, description.name, {}, "local");
  const Project project = read_project(package);
  DemoPackage result;
  result.package = project.root;
  result.scene = resolve_project_scene_path(package);
  result.project_id = project.manifest.id;
  result.entities = description.snapshot.entities.size();
  result.assets = description.snapshot.assets.size();
  for (const CookedAssetBlob& asset : description.snapshot.assets) result.stored_bytes += asset.compressed_payload.size();

  LocalContentStore store(project.root / "Content", "");
  write_package_scene(result.scene, description.snapshot, store);
  return result;
}

}  // namespace nalvo::demo
