#pragma once

// The cooked scene of a local project package. Beside a scene file lies its runtime snapshot
// (the scene path followed by ".vesk-runtime-snapshot-v1"): the scene's cooked snapshot in the
// "NLVO" format, whose asset payloads are not inline but kept in the project's content store,
// each named by the asset's content key. Reading puts the payloads back into the assets, so
// the world receives the same snapshot the writer was given.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "nalvo/content/content_store.h"
#include "nalvo/world/cooked_scene.h"

namespace nalvo {

std::filesystem::path runtime_snapshot_path(const std::filesystem::path& scene);

// Puts every non-empty asset payload into the store (the asset keeps its content key and
// compressed size, not the bytes), then writes the runtime snapshot through a temporary file
// and a rename. Throws what the store or the file write throws.
void write_package_scene(const std::filesystem::path& scene, CookedSceneSnapshot snapshot, ContentStore& store);

struct PackageScene {
  CookedSceneSnapshot snapshot;
  std::uint64_t snapshot_bytes = 0;  // size of the runtime snapshot file
  std::size_t fetched_payloads = 0;  // payloads read from the content store
  std::uint64_t fetched_bytes = 0;
};

// Reads the runtime snapshot and fetches each asset payload that is not inline by its content
// key. Throws std::runtime_error: "Could not open " and the snapshot path; "Could not read the
// runtime snapshot " with the path and the decoder's message; "Package content is missing: ",
// "Package content does not match its key: " or "Package content has the wrong size: ", each
// with the key and the asset's name. A "sha256:" payload must hash to its key.
PackageScene read_package_scene(const std::filesystem::path& scene, const ContentStore& store);

}  // namespace nalvo
