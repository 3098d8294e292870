#pragma once

// A scene of a project package on disk, read without the service: the package around it, the
// project file, and the runtime snapshot with its payloads from the package's content store.
// What is wrong with a package the user named is said before anything else is read: a path
// that does not exist, a file where the package folder should be, a missing or broken
// project.json.

#include <filesystem>

#include "nalvo/content/content_store.h"
#include "nalvo/project/package_scene.h"
#include "nalvo/project/project.h"

namespace vesk {

// The package folder that holds the scene: the scene's folder or the nearest one above it
// whose name has the package extension; empty when there is none.
std::filesystem::path package_for_scene(const std::filesystem::path& scene);

// Throws std::runtime_error with a plain message when `path`, named as a project package,
// cannot be opened as one. A path without the package extension that exists is left to the
// scene reader.
void check_project_package(const std::filesystem::path& path);

// The blobs of a project: its own Content folder, or the plain-file mirror of its
// version-controlled content, read without the library.
std::unique_ptr<nalvo::ContentStore> package_content_store(const nalvo::Project& project);

struct LocalPackageScene {
  nalvo::Project project;
  std::filesystem::path scene;  // absolute and lexically normal
  nalvo::PackageScene loaded;   // the snapshot with its payloads back in place
};

// Throws std::runtime_error: no package around the scene, a broken package, missing or
// damaged content.
LocalPackageScene read_local_package_scene(const std::filesystem::path& scene);

}  // namespace vesk
