#pragma once

// The assets a running world needs of a cooked snapshot: those its components name directly
// (the roots) and everything they reach through asset dependencies. A snapshot can be cut
// down to that closure, repaired from the previous snapshot where its dependency lists are
// not complete yet, and have each asset's derived representations refreshed from offered
// descriptors. Pure functions; the two that edit a snapshot edit only the one they are given.

#include <cstddef>
#include <span>
#include <unordered_set>
#include <vector>

#include "nalvo/cooked/derived_artifact.h"
#include "nalvo/world/cooked_scene.h"

namespace nalvo {

// Each list ascending and free of duplicates.
struct RuntimeAssetClosure {
  std::vector<StableAssetId> asset_ids;             // reached and held by the snapshot
  std::vector<StableAssetId> missing_asset_ids;     // reached but not held
  std::vector<StableAssetId> incomplete_asset_ids;  // reached, with an incomplete dependency list
  friend bool operator==(const RuntimeAssetClosure&, const RuntimeAssetClosure&) = default;
};

// The assets the components name: meshes, colliders, materials, sounds, UI images and fonts by
// id; scripts by module name; script property values that name an asset by name, source URI
// or decimal id. A mesh cooked inline from the scene ("usdprim:" without dependencies) makes
// every material a root. Payloads that do not decode contribute nothing.
std::unordered_set<StableAssetId> runtime_asset_roots(const CookedSceneSnapshot& snapshot);

RuntimeAssetClosure resolve_runtime_asset_closure(const CookedSceneSnapshot& snapshot,
                                                  const std::unordered_set<StableAssetId>& roots);

// The snapshot with only the assets of its closure. Throws "runtime asset dependency
// generation is incomplete; missing <ids> incomplete:<ids>" when the closure is not fully known.
CookedSceneSnapshot compact_runtime_bootstrap(const CookedSceneSnapshot& snapshot);

// The first `limit` distinct mesh asset ids named by "MeshAsset" components, in entity order.
std::vector<StableAssetId> runtime_visual_mesh_roots(const CookedSceneSnapshot& snapshot, std::size_t limit);

// Replaces each incomplete asset of `next` that `previous` holds complete, brings along the
// complete previous assets its dependencies reach, and sorts `next`'s assets by id.
void retain_previous_complete_asset_closures(const CookedSceneSnapshot& previous, CookedSceneSnapshot& next);

// Refreshes each asset's representations from the offered descriptors that fit it (same
// asset, kind and source generation, not a preview, not failed, a ready one with a URL); an
// offered descriptor replaces a current one with the same usage, representation and recipe
// key. The lists end sorted by those three texts.
void attach_runtime_asset_representations(CookedSceneSnapshot& snapshot,
                                          std::span<const DerivedArtifactDescriptor> offered);

}  // namespace nalvo
