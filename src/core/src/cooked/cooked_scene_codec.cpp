#include "nalvo/cooked/cooked_scene_codec.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "nalvo/cooked/derived_artifact.h"

namespace nalvo {

namespace {

constexpr std::uint32_t kSnapshotMagic = 0x4F564C4Eu;  // "NLVO" in file order
constexpr std::uint32_t kPatchMagic = 0x48544C4Eu;     // "NLTH"
constexpr std::uint32_t kPreviewMagic = 0x56524C4Eu;   // "NLRV"
constexpr std::uint32_t kCookedVersion = 12;

constexpr float kDefaultOcclusionStrength = 1.65f;
constexpr float kMaxOcclusionStrength = 3.0f;

// Bytes the shortest record of each list takes, for bounding what a count reserves.
constexpr std::uint64_t kMinEntityBytes = 25;
constexpr std::uint64_t kMinComponentBytes = 12;
constexpr std::uint64_t kMinAssetBytes = 117;
constexpr std::uint64_t kMinDependencyBytes = 8;
constexpr std::uint64_t kMinReplacementBytes = 20;
constexpr std::uint64_t kMinDeletionBytes = 16;
constexpr std::uint64_t kMinIdBytes = 8;
constexpr std::uint64_t kMinTextBytes = 4;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

std::uint32_t list_count(std::size_t size) {
  if (size > UINT32_MAX) fail("cooked binary list is too large to encode");
  return static_cast<std::uint32_t>(size);
}

void write_header(BinaryWriter& w, std::uint32_t magic) {
  w.write_u32(magic);
  w.write_u32(kCookedVersion);
}

void read_header(BinaryReader& r, std::uint32_t expected_magic) {
  if (r.read_u32() != expected_magic) fail("unexpected cooked binary magic");
  if (r.read_u32() != kCookedVersion) fail("unsupported cooked binary version");
}

void write_entity(BinaryWriter& w, const CookedEntity& entity) {
  w.write_u64(entity.entity_id.value);
  write_bool8(w, entity.parent_id.has_value());
  w.write_u64(entity.parent_id ? entity.parent_id->value : 0);
  w.write_string(entity.entity_path);
  w.write_u32(list_count(entity.components.size()));
  for (const ComponentRecord& component : entity.components) {
    w.write_u64(component.type_id.value);
    w.write_bytes(component.payload);
  }
}

CookedEntity read_entity(BinaryReader& r) {
  CookedEntity entity;
  entity.entity_id = StableEntityId{r.read_u64()};
  const bool has_parent = read_bool8(r);
  const std::uint64_t parent = r.read_u64();
  if (has_parent) entity.parent_id = StableEntityId{parent};
  entity.entity_path = r.read_string();
  const std::uint32_t component_count = r.read_u32();
  reserve_bounded(entity.components, component_count, r, kMinComponentBytes);
  for (std::uint32_t i = 0; i < component_count; ++i) {
    ComponentRecord component;
    component.type_id = StableComponentTypeId{r.read_u64()};
    component.payload = r.read_bytes();
    entity.components.push_back(std::move(component));
  }
  return entity;
}

void write_asset(BinaryWriter& w, const CookedAssetBlob& asset) {
  w.write_u64(asset.asset_id.value);
  w.write_u32(static_cast<std::uint32_t>(asset.kind));
  w.write_string(asset.name);
  w.write_string(asset.source_uri);
  w.write_u64(asset.source_recipe_hash);
  w.write_u64(asset.content_hash);
  w.write_u64(asset.uncompressed_size);
  w.write_bytes(asset.compressed_payload);
  w.write_u64(asset.compressed_size);
  w.write_string(asset.content_key);
  w.write_string(asset.content_url);
  w.write_bytes(encode_derived_artifact_manifest(asset.representations));
  write_f32_array(w, asset.mesh_bounds_center);
  write_f32_array(w, asset.mesh_bounds_dimensions);
  w.write_u32(list_count(asset.dependencies.size()));
  for (const StableAssetId dependency : asset.dependencies) w.write_u64(dependency.value);
  write_bool8(w, asset.dependency_generation_complete);
  w.write_u64(asset.dependency_generation);
}

CookedAssetBlob read_asset(BinaryReader& r) {
  CookedAssetBlob asset;
  asset.asset_id = StableAssetId{r.read_u64()};
  asset.kind = static_cast<AssetKind>(r.read_u32());
  asset.name = r.read_string();
  asset.source_uri = r.read_string();
  asset.source_recipe_hash = r.read_u64();
  asset.content_hash = r.read_u64();
  asset.uncompressed_size = r.read_u64();
  asset.compressed_payload = r.read_bytes();
  asset.compressed_size = r.read_u64();
  asset.content_key = r.read_string();
  asset.content_url = r.read_string();
  asset.representations = decode_derived_artifact_manifest(r.read_bytes_view());
  read_f32_array(r, asset.mesh_bounds_center);
  read_f32_array(r, asset.mesh_bounds_dimensions);
  const std::uint32_t dependency_count = r.read_u32();
  reserve_bounded(asset.dependencies, dependency_count, r, kMinDependencyBytes);
  for (std::uint32_t i = 0; i < dependency_count; ++i) asset.dependencies.push_back(StableAssetId{r.read_u64()});
  asset.dependency_generation_complete = read_bool8(r);
  asset.dependency_generation = r.read_u64();
  return asset;
}

// The block shared by snapshots and patches; the strength is not part of it (each format
// writes it last, so older readers stop before it).
void write_world_settings(BinaryWriter& w, const WorldSettings& settings) {
  write_f32_array(w, settings.background_color);
  write_f32_array(w, settings.ambient_color);
  write_bool8(w, settings.ambient_occlusion_enabled);
  write_bool8(w, settings.shadows_enabled);
}

WorldSettings read_world_settings(BinaryReader& r) {
  WorldSettings settings;
  read_f32_array(r, settings.background_color);
  read_f32_array(r, settings.ambient_color);
  settings.ambient_occlusion_enabled = read_bool8(r);
  if (r.remaining() > 0) settings.shadows_enabled = read_bool8(r);
  return settings;
}

// Writers clamp to 0..3 and leave a NaN as it is; readers turn anything not finite into the
// default and clamp the rest.
float strength_to_write(float strength) {
  if (std::isnan(strength)) return strength;
  return std::clamp(strength, 0.0f, kMaxOcclusionStrength);
}

float strength_read(BinaryReader& r) {
  const float strength = read_f32(r);
  if (!std::isfinite(strength)) return kDefaultOcclusionStrength;
  return std::clamp(strength, 0.0f, kMaxOcclusionStrength);
}

void write_replacements(BinaryWriter& w, const std::vector<ComponentReplacement>& replacements) {
  w.write_u32(list_count(replacements.size()));
  for (const ComponentReplacement& replacement : replacements) {
    w.write_u64(replacement.entity_id.value);
    w.write_u64(replacement.component.type_id.value);
    w.write_bytes(replacement.component.payload);
  }
}

std::vector<ComponentReplacement> read_replacements(BinaryReader& r) {
  std::vector<ComponentReplacement> replacements;
  const std::uint32_t count = r.read_u32();
  reserve_bounded(replacements, count, r, kMinReplacementBytes);
  for (std::uint32_t i = 0; i < count; ++i) {
    ComponentReplacement replacement;
    replacement.entity_id = StableEntityId{r.read_u64()};
    replacement.component.type_id = StableComponentTypeId{r.read_u64()};
    replacement.component.payload = r.read_bytes();
    replacements.push_back(std::move(replacement));
  }
  return replacements;
}

template <typename Id>
void write_ids(BinaryWriter& w, const std::vector<Id>& ids) {
  w.write_u32(list_count(ids.size()));
  for (const Id id : ids) w.write_u64(id.value);
}

template <typename Id>
std::vector<Id> read_ids(BinaryReader& r) {
  std::vector<Id> ids;
  const std::uint32_t count = r.read_u32();
  reserve_bounded(ids, count, r, kMinIdBytes);
  for (std::uint32_t i = 0; i < count; ++i) ids.push_back(Id{r.read_u64()});
  return ids;
}

}  // namespace

Bytes encode_snapshot(const CookedSceneSnapshot& snapshot) {
  BinaryWriter w;
  write_header(w, kSnapshotMagic);
  w.write_u64(snapshot.revision);
  w.write_u32(list_count(snapshot.entities.size()));
  for (const CookedEntity& entity : snapshot.entities) write_entity(w, entity);
  w.write_u32(list_count(snapshot.assets.size()));
  for (const CookedAssetBlob& asset : snapshot.assets) write_asset(w, asset);
  write_world_settings(w, snapshot.world_settings);
  write_f32(w, strength_to_write(snapshot.world_settings.ambient_occlusion_strength));
  return std::move(w).bytes();
}

CookedSceneSnapshot decode_snapshot(ByteSpan bytes) {
  BinaryReader r(bytes);
  read_header(r, kSnapshotMagic);
  CookedSceneSnapshot snapshot;
  snapshot.revision = r.read_u64();
  const std::uint32_t entity_count = r.read_u32();
  reserve_bounded(snapshot.entities, entity_count, r, kMinEntityBytes);
  for (std::uint32_t i = 0; i < entity_count; ++i) snapshot.entities.push_back(read_entity(r));
  const std::uint32_t asset_count = r.read_u32();
  reserve_bounded(snapshot.assets, asset_count, r, kMinAssetBytes);
  for (std::uint32_t i = 0; i < asset_count; ++i) snapshot.assets.push_back(read_asset(r));
  snapshot.world_settings = read_world_settings(r);
  if (r.remaining() > 0) snapshot.world_settings.ambient_occlusion_strength = strength_read(r);
  return snapshot;
}

Bytes encode_patch(const LiveEditPatch& patch) {
  BinaryWriter w;
  write_header(w, kPatchMagic);
  w.write_u64(patch.base_revision);
  w.write_u64(patch.revision);
  w.write_u32(list_count(patch.replace_entities.size()));
  for (const CookedEntity& entity : patch.replace_entities) write_entity(w, entity);
  write_replacements(w, patch.replace_components);
  w.write_u32(list_count(patch.delete_components.size()));
  for (const ComponentDeletion& deletion : patch.delete_components) {
    w.write_u64(deletion.entity_id.value);
    w.write_u64(deletion.type_id.value);
  }
  write_ids(w, patch.delete_entities);
  w.write_u32(list_count(patch.replace_assets.size()));
  for (const CookedAssetBlob& asset : patch.replace_assets) write_asset(w, asset);
  write_ids(w, patch.delete_assets);
  write_bool8(w, patch.has_world_settings);
  if (patch.has_world_settings) write_world_settings(w, patch.world_settings);
  write_bool8(w, patch.preserve_simulation_state);
  if (patch.has_world_settings) write_f32(w, strength_to_write(patch.world_settings.ambient_occlusion_strength));
  return std::move(w).bytes();
}

LiveEditPatch decode_patch(ByteSpan bytes) {
  BinaryReader r(bytes);
  read_header(r, kPatchMagic);
  LiveEditPatch patch;
  patch.base_revision = r.read_u64();
  patch.revision = r.read_u64();
  const std::uint32_t entity_count = r.read_u32();
  reserve_bounded(patch.replace_entities, entity_count, r, kMinEntityBytes);
  for (std::uint32_t i = 0; i < entity_count; ++i) patch.replace_entities.push_back(read_entity(r));
  patch.replace_components = read_replacements(r);
  const std::uint32_t deletion_count = r.read_u32();
  reserve_bounded(patch.delete_components, deletion_count, r, kMinDeletionBytes);
  for (std::uint32_t i = 0; i < deletion_count; ++i) {
    ComponentDeletion deletion;
    deletion.entity_id = StableEntityId{r.read_u64()};
    deletion.type_id = StableComponentTypeId{r.read_u64()};
    patch.delete_components.push_back(deletion);
  }
  patch.delete_entities = read_ids<StableEntityId>(r);
  const std::uint32_t asset_count = r.read_u32();
  reserve_bounded(patch.replace_assets, asset_count, r, kMinAssetBytes);
  for (std::uint32_t i = 0; i < asset_count; ++i) patch.replace_assets.push_back(read_asset(r));
  patch.delete_assets = read_ids<StableAssetId>(r);
  patch.has_world_settings = read_bool8(r);
  if (patch.has_world_settings) patch.world_settings = read_world_settings(r);
  if (r.remaining() > 0) patch.preserve_simulation_state = read_bool8(r);
  if (patch.has_world_settings && r.remaining() > 0) patch.world_settings.ambient_occlusion_strength = strength_read(r);
  return patch;
}

Bytes encode_authoring_preview(const AuthoringPreviewPatch& preview) {
  BinaryWriter w;
  write_header(w, kPreviewMagic);
  w.write_string(preview.session_id);
  w.write_string(preview.source_client_id);
  w.write_u64(preview.base_revision);
  w.write_u64(preview.sequence);
  w.write_u32(static_cast<std::uint32_t>(preview.phase));
  write_replacements(w, preview.replace_components);
  w.write_u32(list_count(preview.entity_paths.size()));
  for (const std::string& path : preview.entity_paths) w.write_string(path);
  w.write_string(preview.scene_uri);
  w.write_string(preview.workspace);
  return std::move(w).bytes();
}

AuthoringPreviewPatch decode_authoring_preview(ByteSpan bytes) {
  BinaryReader r(bytes);
  read_header(r, kPreviewMagic);
  AuthoringPreviewPatch preview;
  preview.session_id = r.read_string();
  preview.source_client_id = r.read_string();
  preview.base_revision = r.read_u64();
  preview.sequence = r.read_u64();
  preview.phase = static_cast<AuthoringPreviewPhase>(r.read_u32());
  preview.replace_components = read_replacements(r);
  const std::uint32_t path_count = r.read_u32();
  reserve_bounded(preview.entity_paths, path_count, r, kMinTextBytes);
  for (std::uint32_t i = 0; i < path_count; ++i) preview.entity_paths.push_back(r.read_string());
  // Older writers stopped after the entity paths.
  if (r.remaining() > 0) preview.scene_uri = r.read_string();
  if (r.remaining() > 0) preview.workspace = r.read_string();
  return preview;
}

}  // namespace nalvo
