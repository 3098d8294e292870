#pragma once

// Writes a cooked project package from a scene description (scene_description.h): a "local"
// package with its manifest, bundle description and default main scene, the asset payloads in
// the package's content store (Content/sha256/...) and the runtime snapshot beside the main
// scene. An existing package is rewritten (it gets a new id); blobs already stored stay.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace nalvo::demo {

struct DemoPackage {
  std::filesystem::path package;  // absolute and lexically normal
  std::filesystem::path scene;    // the main scene; its runtime snapshot lies beside it
  std::string project_id;
  std::size_t entities = 0;
  std::size_t assets = 0;
  std::uint64_t stored_bytes = 0;  // payload bytes in the content store
};

// Throws std::runtime_error for a bad description, a package path without the package
// extension, or a failed write.
DemoPackage write_demo_package(const std::filesystem::path& description, const std::filesystem::path& package);

}  // namespace nalvo::demo
