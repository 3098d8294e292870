/*
 * Checks how a cooked scene's assets are selected for the runtime. Components yield root asset
 * ids, the closure follows dependencies from those roots, and compaction keeps just the assets
 * reached or throws when something is missing or incomplete. Two further steps repair a snapshot
 * in place: one carries complete assets over from a previous snapshot, the other refreshes derived
 * representations. The scenes are built from small helpers with numeric ids, so an expected result
 * reads as a list of numbers.
 */
#include "nalvo/cooked/runtime_asset_closure.h"

#include <gtest/gtest.h>

#include "nalvo/payloads/component_payloads.h"
#include "nalvo/payloads/ui_payloads.h"

namespace nalvo {
namespace {

StableAssetId id(std::uint64_t value) { return StableAssetId{value}; }

// Complete unless told otherwise; passing false marks an asset whose dependency list can't be
// relied on yet.
CookedAssetBlob asset(std::uint64_t asset_id, AssetKind kind, std::vector<std::uint64_t> dependencies = {},
                      bool complete = true) {
  CookedAssetBlob a;
  a.asset_id = id(asset_id);
  a.kind = kind;
  for (const std::uint64_t d : dependencies) a.dependencies.push_back(id(d));
  a.dependency_generation_complete = complete;
  return a;
}

ComponentRecord component(const char* type, Bytes payload) {
  return ComponentRecord{make_component_type_id(type), std::move(payload)};
}

ComponentRecord mesh_component(std::uint64_t mesh) {
  MeshAsset m;
  m.asset_id = id(mesh);
  return component("MeshAsset", encode_mesh_asset_payload(m));
}

CookedEntity entity(std::uint64_t entity_id, std::vector<ComponentRecord> components) {
  CookedEntity e;
  e.entity_id = StableEntityId{entity_id};
  e.components = std::move(components);
  return e;
}

// Keeps the order given, so comparing against it also checks the order of a result.
std::vector<StableAssetId> ids(std::initializer_list<std::uint64_t> values) {
  std::vector<StableAssetId> out;
  for (const std::uint64_t v : values) out.push_back(id(v));
  return out;
}

// An unordered_set iterates in no fixed order, so it is sorted before being compared with ids().
std::vector<StableAssetId> sorted(const std::unordered_set<StableAssetId>& set) {
  std::vector<StableAssetId> out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RuntimeAssetRoots, EveryComponentKindNamesItsAsset) {
  CookedSceneSnapshot s;
  MeshCollider collider;
  collider.asset_id = id(2);
  MaterialBinding material;
  material.material_id = id(3);
  AudioSource source;
  source.asset_id = id(4);
  UiImage image;
  image.asset_id = id(5);
  UiText text;
  text.text = "hi";
  text.font_asset_id = id(6);
  Script script;
  script.module = "behaviours/door.lua";
  script.properties = {{"target", "asset", "Key Mesh"}, {"sound", "asset", "file:///sfx.ogg"}, {"n", "int", "8"},
                       {"x", "text", "nothing"}};
  s.entities = {entity(1, {mesh_component(1), component("MeshCollider", encode_mesh_collider_payload(collider)),
                           component("MaterialBinding", encode_material_binding_payload(material)),
                           component("AudioSource", encode_audio_source_payload(source)),
                           component("UiImage", encode_ui_image_payload(image)),
                           component("UiText", encode_ui_text_payload(text)),
                           component("Script", encode_script_payload(script)),
                           component("MeshAsset", {1, 2}),  // does not decode: skipped
                           component("Transform", {})})};
  CookedAssetBlob key = asset(7, AssetKind::Mesh);
  key.name = "Key Mesh";
  CookedAssetBlob sfx = asset(8, AssetKind::Sound);
  sfx.source_uri = "file:///sfx.ogg";
  CookedAssetBlob by_number = asset(8, AssetKind::Texture);  // "8" is already taken by the first
  CookedAssetBlob module = asset(9, AssetKind::Script);
  module.source_uri = "behaviours/door.lua";
  CookedAssetBlob other_script = asset(10, AssetKind::Script);
  other_script.name = "unused.lua";
  s.assets = {key, sfx, by_number, module, other_script};
  // Ids 1 to 6 come straight from the payloads and need no entry in s.assets. 7 and 8 come from
  // the script's properties and 9 from its module path; 10 is a script nothing refers to, so it
  // stays out.
  EXPECT_EQ(sorted(runtime_asset_roots(s)), ids({1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(RuntimeAssetRoots, InlineSceneMeshPullsInEveryMaterial) {
  CookedSceneSnapshot s;
  s.entities = {entity(1, {mesh_component(1)})};
  CookedAssetBlob mesh = asset(1, AssetKind::Mesh);
  // A mesh with a usdprim: source and no listed dependencies gives no hint of its materials, so
  // every Material asset becomes a root. Texture 22 does not.
  mesh.source_uri = "usdprim:/World/Box";
  s.assets = {mesh, asset(20, AssetKind::Material), asset(21, AssetKind::Material), asset(22, AssetKind::Texture)};
  EXPECT_EQ(sorted(runtime_asset_roots(s)), ids({1, 20, 21}));
  // One listed dependency ends the fallback: 20 is no longer a root itself and is left for the
  // closure to reach through mesh 1.
  s.assets[0].dependencies = {id(20)};
  EXPECT_EQ(sorted(runtime_asset_roots(s)), ids({1}));
}

TEST(RuntimeAssetClosure, FollowsDependenciesOnceAndReportsGaps) {
  CookedSceneSnapshot s;
  // Covers a repeated dependency (2), a zero id, an asset naming itself (1) and a cycle 1, 2, 3,
  // 1. The walk must visit each asset once to finish.
  s.assets = {asset(1, AssetKind::Mesh, {2, 2, 0, 1}), asset(2, AssetKind::Material, {3, 99}),
              asset(3, AssetKind::Texture, {1}), asset(4, AssetKind::Mesh, {5}, false), asset(5, AssetKind::Texture)};
  const RuntimeAssetClosure closure = resolve_runtime_asset_closure(s, {id(1), id(4), id(50)});
  // Asset 4 is incomplete, so it is listed but its dependency 5 is not followed.
  EXPECT_EQ(closure.asset_ids, ids({1, 2, 3, 4}));
  // 50 is a root and 99 a dependency of 2; both lack an asset. The zero id counts as no reference
  // and is not reported.
  EXPECT_EQ(closure.missing_asset_ids, ids({50, 99}));
  EXPECT_EQ(closure.incomplete_asset_ids, ids({4}));
  EXPECT_EQ(resolve_runtime_asset_closure(s, {}), RuntimeAssetClosure{});
}

TEST(CompactRuntimeBootstrap, KeepsTheClosureOrRefuses) {
  CookedSceneSnapshot s;
  s.revision = 5;
  s.entities = {entity(1, {mesh_component(1)})};
  s.assets = {asset(3, AssetKind::Texture), asset(1, AssetKind::Mesh, {3}), asset(9, AssetKind::Sound),
              asset(1, AssetKind::Mesh, {3})};
  const CookedSceneSnapshot compact = compact_runtime_bootstrap(s);
  EXPECT_EQ(compact.revision, 5u);
  EXPECT_EQ(compact.entities, s.entities);
  // Mesh 1 needs texture 3, so sound 9 is dropped. Survivors keep their snapshot order, and both
  // entries with id 1 stay.
  ASSERT_EQ(compact.assets.size(), 3u);
  EXPECT_EQ(compact.assets[0].asset_id, id(3));
  EXPECT_EQ(compact.assets[1].asset_id, id(1));
  EXPECT_EQ(compact.assets[2].asset_id, id(1));

  // 34 and 12 have no asset, while 56 gets one below that is incomplete. The message lists ids in
  // ascending order, not in component order.
  s.entities.push_back(entity(2, {mesh_component(34), mesh_component(12), mesh_component(56)}));
  s.assets.push_back(asset(56, AssetKind::Mesh, {}, false));
  try {
    compact_runtime_bootstrap(s);
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "runtime asset dependency generation is incomplete; missing 12 34 incomplete:56");
  }

  // A snapshot with no assets at all is let through, even though mesh 77 can't be found in it.
  CookedSceneSnapshot without_assets;
  without_assets.entities = {entity(1, {mesh_component(77)})};
  EXPECT_TRUE(compact_runtime_bootstrap(without_assets).assets.empty());
}

TEST(RuntimeVisualMeshRoots, FirstDistinctMeshesInEntityOrder) {
  CookedSceneSnapshot s;
  // The zero id, the repeated 5 and the undecodable payload are passed over without using up the
  // limit, which counts distinct meshes found.
  s.entities = {entity(1, {mesh_component(0), mesh_component(5)}), entity(2, {mesh_component(5), mesh_component(6)}),
                entity(3, {component("MeshAsset", {9}), mesh_component(7)})};
  EXPECT_EQ(runtime_visual_mesh_roots(s, 1), ids({5}));
  EXPECT_EQ(runtime_visual_mesh_roots(s, 8), ids({5, 6, 7}));
  EXPECT_TRUE(runtime_visual_mesh_roots(s, 0).empty());
}

TEST(RetainPreviousCompleteAssetClosures, CarriesCompleteAssetsAndTheirDependencies) {
  CookedSceneSnapshot previous;
  CookedAssetBlob old_mesh = asset(10, AssetKind::Mesh, {11});
  old_mesh.name = "previous";
  previous.assets = {old_mesh, asset(11, AssetKind::Material, {12}), asset(12, AssetKind::Texture),
                     asset(13, AssetKind::Texture)};
  CookedSceneSnapshot next;
  next.assets = {asset(20, AssetKind::Sound), asset(10, AssetKind::Mesh, {}, false), asset(5, AssetKind::Texture)};
  // Incomplete mesh 10 is replaced by its complete predecessor, which brings 11 and, through it,
  // 12. Nothing carried over depends on 13, so it stays behind. The result is sorted by id.
  retain_previous_complete_asset_closures(previous, next);
  std::vector<StableAssetId> got;
  for (const auto& a : next.assets) got.push_back(a.asset_id);
  EXPECT_EQ(got, ids({5, 10, 11, 12, 20}));
  EXPECT_EQ(next.assets[1].name, "previous");
  EXPECT_TRUE(next.assets[1].dependency_generation_complete);

  CookedSceneSnapshot only_sorted;
  only_sorted.assets = {asset(3, AssetKind::Mesh, {}, false), asset(1, AssetKind::Mesh)};
  // With nothing to carry over the assets are still sorted, and 3 stays marked incomplete.
  retain_previous_complete_asset_closures({}, only_sorted);
  EXPECT_EQ(only_sorted.assets[0].asset_id, id(1));
  EXPECT_FALSE(only_sorted.assets[1].dependency_generation_complete);
}

// The generation of 77 has to equal the asset's content_hash for an offer to fit.
DerivedArtifactDescriptor offer(std::uint64_t asset_id, const char* usage, const char* representation,
                                DerivedArtifactState state = DerivedArtifactState::Ready, const char* url = "/u") {
  DerivedArtifactDescriptor d;
  d.logical_asset_id = id(asset_id);
  d.asset_kind = 2;
  d.source_generation = 77;
  d.usage_semantic = usage;
  d.representation = representation;
  d.state = state;
  d.content_url = url;
  return d;
}

TEST(AttachRuntimeAssetRepresentations, RefreshesFromFittingOffers) {
  CookedSceneSnapshot s;
  CookedAssetBlob mesh = asset(1, AssetKind::Mesh);
  mesh.content_hash = 77;
  DerivedArtifactDescriptor stale = offer(1, "render", "gpu-mesh");
  // One generation behind the mesh's content hash of 77, so it must not survive.
  stale.source_generation = 76;
  DerivedArtifactDescriptor kept = offer(1, "collision", "physics");
  kept.artifact_id = "kept";
  mesh.representations = {stale, kept, offer(1, "render", "gpu-mesh")};
  CookedAssetBlob unhashed = asset(2, AssetKind::Mesh);
  unhashed.representations = {offer(2, "render", "gpu-mesh")};
  s.assets = {mesh, unhashed};

  DerivedArtifactDescriptor fresh = offer(1, "render", "gpu-mesh");
  fresh.artifact_id = "fresh";
  const std::vector<DerivedArtifactDescriptor> offered = {
      fresh,
      fresh,                                                          // the same offer twice: one copy
      offer(1, "preview", "gpu-mesh"),                                // never attached
      offer(1, "render", "lod", DerivedArtifactState::Failed),        // failed
      offer(1, "render", "lod2", DerivedArtifactState::Ready, ""),    // ready without a URL
      offer(1, "render", "lod3", DerivedArtifactState::Cooking, ""),  // cooking needs none
      offer(2, "render", "gpu-mesh"),
  };
  attach_runtime_asset_representations(s, offered);
  // The collision entry stays because no offer replaces it; fresh takes over render/gpu-mesh and
  // lod3 is added after it. ASSERT stops here on a wrong size, before the indexing below.
  ASSERT_EQ(s.assets[0].representations.size(), 3u);
  EXPECT_EQ(s.assets[0].representations[0].artifact_id, "kept");
  EXPECT_EQ(s.assets[0].representations[1].artifact_id, "fresh");
  EXPECT_EQ(s.assets[0].representations[2].representation, "lod3");
  EXPECT_TRUE(s.assets[1].representations.empty()) << "an asset without a content hash keeps none";
}

}  // namespace
}  // namespace nalvo
