#pragma once

// Loads cooked scene snapshots into a registry and applies live-edit patches on top,
// refusing any patch not made against the revision the registry currently shows.

#include <cstdint>
#include <utility>

#include "nalvo/world/cooked_scene.h"
#include "nalvo/world/entity_factory.h"
#include "nalvo/world/runtime_registry.h"

namespace nalvo {

class LiveEditApplier {
 public:
  explicit LiveEditApplier(EntityFactory factory) : factory_(std::move(factory)) {}

  // Clears the registry, builds every entity in order and takes the snapshot's revision.
  void load_snapshot(const CookedSceneSnapshot& snapshot, RuntimeRegistry& registry);

  // Applies the patch when its base revision is the current one: entity deletions, then
  // component deletions, entity replacements and component replacements, each in order.
  // Returns false, changing nothing, otherwise.
  bool apply_patch(const LiveEditPatch& patch, RuntimeRegistry& registry);

  std::uint64_t revision() const noexcept { return revision_; }

 private:
  EntityFactory factory_;
  std::uint64_t revision_ = 0;
};

}  // namespace nalvo
