/*
 * Finds the cooked assets a scene needs at run time and builds a smaller snapshot that carries
 * just those. Control runs from entity components to root asset ids, from the roots along asset
 * dependency lists to a closure, and from the closure to the copied assets; a missing or
 * incomplete asset ends that path with an exception. Two other entry points change a snapshot in
 * place: one restores complete assets from an earlier snapshot, the other refreshes the derived
 * artifacts listed on each asset. No state is kept between calls.
 */
#include "nalvo/cooked/runtime_asset_closure.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "nalvo/payloads/component_payloads.h"
#include "nalvo/payloads/ui_payloads.h"

namespace nalvo {
namespace {

constexpr StableComponentTypeId kMeshAsset = make_component_type_id("MeshAsset");
constexpr StableComponentTypeId kMeshCollider = make_component_type_id("MeshCollider");
constexpr StableComponentTypeId kMaterialBinding = make_component_type_id("MaterialBinding");
constexpr StableComponentTypeId kAudioSource = make_component_type_id("AudioSource");
constexpr StableComponentTypeId kScript = make_component_type_id("Script");
constexpr StableComponentTypeId kUiImage = make_component_type_id("UiImage");
constexpr StableComponentTypeId kUiText = make_component_type_id("UiText");

// Id 0 means that no asset is set. As a root it would be looked up by the closure and reported as
// missing.
void add_if_set(std::unordered_set<StableAssetId>& roots, StableAssetId id) {
  if (id.value != 0) roots.insert(id);
}

// std::unique drops only equal neighbours, so the sort has to come first: {7, 3, 7} becomes {3, 7,
// 7} and then {3, 7}.
void sort_unique(std::vector<StableAssetId>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// The source generation must equal the asset's current content hash, so an artifact made from
// older content is refused. An empty URL rules out a Ready artifact but not one in another state
// that is still allowed.
bool eligible(const DerivedArtifactDescriptor& d, const CookedAssetBlob& asset) {
  return d.usage_semantic != "preview" && d.state != DerivedArtifactState::Failed &&
         d.logical_asset_id == asset.asset_id && d.asset_kind == static_cast<std::uint32_t>(asset.kind) &&
         d.source_generation == asset.content_hash &&
         !(d.state == DerivedArtifactState::Ready && d.content_url.empty());
}

// The tuple holds references into `d`, so a key must not outlive its descriptor. Replacement and
// sorting both use this key and so agree on what counts as the same representation.
auto representation_key(const DerivedArtifactDescriptor& d) {
  return std::tie(d.usage_semantic, d.representation, d.recipe_key);
}

}  // namespace

std::unordered_set<StableAssetId> runtime_asset_roots(const CookedSceneSnapshot& snapshot) {
  // Script properties are plain text and may refer to an asset by name, source URI or decimal id.
  // emplace keeps the first entry, so if an asset named "12" is listed before the asset with id
  // 12, the text "12" means the former.
  std::unordered_map<std::string, StableAssetId> references;
  references.reserve(snapshot.assets.size() * 3);
  for (const CookedAssetBlob& asset : snapshot.assets) {
    if (!asset.name.empty()) references.emplace(asset.name, asset.asset_id);
    if (!asset.source_uri.empty()) references.emplace(asset.source_uri, asset.asset_id);
    references.emplace(std::to_string(asset.asset_id.value), asset.asset_id);
  }

  std::unordered_set<StableAssetId> roots;
  std::vector<StableAssetId> mesh_roots;
  std::unordered_set<std::string> modules;
  for (const CookedEntity& entity : snapshot.entities) {
    for (const ComponentRecord& component : entity.components) {
      // Each branch decodes before it touches a set, so a throw leaves nothing half recorded and
      // the loop goes on with the next component.
      try {
        const StableComponentTypeId type = component.type_id;
        if (type == kMeshAsset) {
          const StableAssetId id = decode_mesh_asset_payload(component.payload).asset_id;
          add_if_set(roots, id);
          if (id.value != 0) mesh_roots.push_back(id);
        } else if (type == kMeshCollider) {
          add_if_set(roots, decode_mesh_collider_payload(component.payload).asset_id);
        } else if (type == kMaterialBinding) {
          add_if_set(roots, decode_material_binding_payload(component.payload).material_id);
        } else if (type == kAudioSource) {
          add_if_set(roots, decode_audio_source_payload(component.payload).asset_id);
        } else if (type == kUiImage) {
          add_if_set(roots, decode_ui_image_payload(component.payload).asset_id);
        } else if (type == kUiText) {
          add_if_set(roots, decode_ui_text_payload(component.payload).font_asset_id);
        } else if (type == kScript) {
          const Script script = decode_script_payload(component.payload);
          if (!script.module.empty()) modules.insert(script.module);
          for (const ScriptProperty& property : script.properties) {
            // The match goes by the text alone: a property holding "42" makes asset 42 a root
            // whatever the property's kind says.
            if (auto it = references.find(property.value); it != references.end()) add_if_set(roots, it->second);
          }
        }
      } catch (const std::exception&) {
        // A component that does not decode names no asset.
      }
    }
  }

  // A mesh cooked inline from the scene carries no dependency list, so it may use any material.
  for (const StableAssetId mesh : mesh_roots) {
    const auto it = std::find_if(snapshot.assets.begin(), snapshot.assets.end(),
                                 [&](const CookedAssetBlob& a) { return a.asset_id == mesh; });
    // A root that the snapshot lacks stays in `roots`, so that the closure can report it as
    // missing.
    if (it == snapshot.assets.end()) continue;
    // rfind with position 0 tests for a prefix without searching the rest of the string.
    if (it->kind == AssetKind::Mesh && it->source_uri.rfind("usdprim:", 0) == 0 && it->dependencies.empty()) {
      for (const CookedAssetBlob& asset : snapshot.assets) {
        if (asset.kind == AssetKind::Material) roots.insert(asset.asset_id);
      }
      // One such mesh has already added all the materials, so looking at further meshes could add
      // nothing.
      break;
    }
  }
  for (const CookedAssetBlob& asset : snapshot.assets) {
    if (asset.kind == AssetKind::Script && (modules.contains(asset.name) || modules.contains(asset.source_uri))) {
      roots.insert(asset.asset_id);
    }
  }
  return roots;
}

// Walks the dependencies breadth first. With root 1 depending on 2 and 3, 2 depending on 3, and 3
// absent, the work list grows to 1, 2, 3, 3; the result has asset ids {1, 2} and missing ids {3}.
// An incomplete asset appears in both `asset_ids` and `incomplete_asset_ids`.
RuntimeAssetClosure resolve_runtime_asset_closure(const CookedSceneSnapshot& snapshot,
                                                  const std::unordered_set<StableAssetId>& roots) {
  RuntimeAssetClosure closure;
  if (roots.empty()) return closure;
  std::unordered_map<StableAssetId, const CookedAssetBlob*> index;
  index.reserve(snapshot.assets.size());
  for (const CookedAssetBlob& asset : snapshot.assets) index[asset.asset_id] = &asset;

  std::vector<StableAssetId> work(roots.begin(), roots.end());
  // The iteration order of the set is unspecified; sorting gives the walk a fixed order.
  std::sort(work.begin(), work.end());
  std::unordered_set<StableAssetId> visited;
  visited.reserve(snapshot.assets.size());
  // The loop goes by index because `work` grows inside it, which could invalidate iterators.
  for (std::size_t next = 0; next < work.size(); ++next) {
    const StableAssetId id = work[next];
    // This check ends dependency cycles and skips ids that were queued more than once.
    if (!visited.insert(id).second) continue;
    const auto it = index.find(id);
    if (it == index.end()) {
      closure.missing_asset_ids.push_back(id);
      continue;
    }
    closure.asset_ids.push_back(id);
    const CookedAssetBlob& asset = *it->second;
    if (!asset.dependency_generation_complete) {
      closure.incomplete_asset_ids.push_back(id);
      // The dependency list of an incomplete asset may be partial, so it is not followed.
      continue;
    }
    std::vector<StableAssetId> dependencies = asset.dependencies;
    sort_unique(dependencies);
    for (const StableAssetId dependency : dependencies) {
      if (dependency.value != 0 && !visited.contains(dependency)) work.push_back(dependency);
    }
  }
  sort_unique(closure.asset_ids);
  sort_unique(closure.missing_asset_ids);
  sort_unique(closure.incomplete_asset_ids);
  return closure;
}

// Entities are copied whole and kept assets stay in snapshot order. A snapshot without assets
// returns before the dependency check, so it does not throw even if its entities name assets. A
// field that must survive compaction has to be copied here by name.
CookedSceneSnapshot compact_runtime_bootstrap(const CookedSceneSnapshot& snapshot) {
  CookedSceneSnapshot result;
  result.revision = snapshot.revision;
  result.entities = snapshot.entities;
  result.world_settings = snapshot.world_settings;
  if (snapshot.assets.empty()) return result;

  const RuntimeAssetClosure closure = resolve_runtime_asset_closure(snapshot, runtime_asset_roots(snapshot));
  if (!closure.missing_asset_ids.empty() || !closure.incomplete_asset_ids.empty()) {
    std::string message = "runtime asset dependency generation is incomplete; missing";
    for (const StableAssetId id : closure.missing_asset_ids) {
      message += ' ';
      message += std::to_string(id.value);
    }
    message += " incomplete:";
    for (std::size_t i = 0; i < closure.incomplete_asset_ids.size(); ++i) {
      if (i != 0) message += " ";
      message += std::to_string(closure.incomplete_asset_ids[i].value);
    }
    throw std::runtime_error(message);
  }
  const std::unordered_set<StableAssetId> kept(closure.asset_ids.begin(), closure.asset_ids.end());
  for (const CookedAssetBlob& asset : snapshot.assets) {
    if (kept.contains(asset.asset_id)) result.assets.push_back(asset);
  }
  return result;
}

// Returns the first `limit` distinct meshes in entity order. With meshes 5, 8, 5, 9 and a limit of
// 2 the result is 5, 8.
std::vector<StableAssetId> runtime_visual_mesh_roots(const CookedSceneSnapshot& snapshot, std::size_t limit) {
  std::vector<StableAssetId> meshes;
  if (limit == 0) return meshes;
  meshes.reserve(std::min<std::size_t>(snapshot.entities.size(), 64));
  for (const CookedEntity& entity : snapshot.entities) {
    for (const ComponentRecord& component : entity.components) {
      if (component.type_id != kMeshAsset) continue;
      StableAssetId id;
      try {
        id = decode_mesh_asset_payload(component.payload).asset_id;
      } catch (const std::exception&) {
        continue;
      }
      if (id.value == 0 || std::find(meshes.begin(), meshes.end(), id) != meshes.end()) continue;
      meshes.push_back(id);
      if (meshes.size() == limit) return meshes;
    }
  }
  return meshes;
}

// Replaces each incomplete asset in `next` with its complete version from `previous`, if there is
// one, and then brings in what the restored assets depend on. If `next` holds an incomplete 1 and
// `previous` has a complete 1 that depends on a complete 2, `next` ends up with both.
void retain_previous_complete_asset_closures(const CookedSceneSnapshot& previous, CookedSceneSnapshot& next) {
  std::unordered_map<StableAssetId, const CookedAssetBlob*> complete;
  for (const CookedAssetBlob& asset : previous.assets) {
    if (asset.dependency_generation_complete) complete.emplace(asset.asset_id, &asset);
  }
  std::unordered_map<StableAssetId, std::size_t> positions;
  positions.reserve(next.assets.size());
  for (std::size_t i = 0; i < next.assets.size(); ++i) positions.emplace(next.assets[i].asset_id, i);

  std::vector<StableAssetId> work;
  for (CookedAssetBlob& asset : next.assets) {
    if (asset.dependency_generation_complete) continue;
    if (const auto it = complete.find(asset.asset_id); it != complete.end()) {
      asset = *it->second;
      work.push_back(asset.asset_id);
    }
  }
  std::unordered_set<StableAssetId> handled;
  for (std::size_t i = 0; i < work.size(); ++i) {
    const StableAssetId id = work[i];
    // Dependencies may form a cycle; each id is expanded once.
    if (!handled.insert(id).second) continue;
    // A copy: appending below may move the assets.
    const std::vector<StableAssetId> dependencies = next.assets[positions.at(id)].dependencies;
    for (const StableAssetId dependency : dependencies) {
      if (positions.contains(dependency)) {
        // An asset already in `next` is kept as it stands, but its own dependencies still have to
        // be followed.
        work.push_back(dependency);
      } else if (const auto it = complete.find(dependency); it != complete.end()) {
        next.assets.push_back(*it->second);
        // The index must be recorded with the append, because `positions.at` looks this id up when
        // its turn in `work` comes.
        positions.emplace(dependency, next.assets.size() - 1);
        work.push_back(dependency);
      }
    }
  }
  // Sorting makes the indices in `positions` stale, so it has to come after the walk.
  std::sort(next.assets.begin(), next.assets.end(),
            [](const CookedAssetBlob& a, const CookedAssetBlob& b) { return a.asset_id < b.asset_id; });
}

void attach_runtime_asset_representations(CookedSceneSnapshot& snapshot,
                                          std::span<const DerivedArtifactDescriptor> offered) {
  std::unordered_map<StableAssetId, std::vector<const DerivedArtifactDescriptor*>> groups;
  for (const DerivedArtifactDescriptor& d : offered) {
    // These are the tests that need no asset; `eligible` adds the comparison with the asset's kind
    // and content hash below.
    const bool usable = d.usage_semantic != "preview" && d.state != DerivedArtifactState::Failed &&
                        d.logical_asset_id.value != 0 && d.source_generation != 0 &&
                        !(d.state == DerivedArtifactState::Ready && d.content_url.empty());
    if (usable) groups[d.logical_asset_id].push_back(&d);
  }
  for (CookedAssetBlob& asset : snapshot.assets) {
    if (asset.content_hash == 0) {
      // Without a content hash there is no generation that an artifact could match, so the old
      // ones go too.
      asset.representations.clear();
      continue;
    }
    std::vector<DerivedArtifactDescriptor> refreshed;
    for (const DerivedArtifactDescriptor& current : asset.representations) {
      if (eligible(current, asset)) refreshed.push_back(current);
    }
    if (const auto it = groups.find(asset.asset_id); it != groups.end()) {
      for (const DerivedArtifactDescriptor* d : it->second) {
        if (!eligible(*d, asset)) continue;
        // Removing the entry with the same key first lets an offered artifact replace a current
        // one, and a later offer replace an earlier one.
        std::erase_if(refreshed, [&](const DerivedArtifactDescriptor& e) {
          return representation_key(e) == representation_key(*d);
        });
        refreshed.push_back(*d);
      }
    }
    std::sort(refreshed.begin(), refreshed.end(),
              [](const auto& a, const auto& b) { return representation_key(a) < representation_key(b); });
    asset.representations = std::move(refreshed);
  }
}

}  // namespace nalvo
