#pragma once

// The engine records that mirror the cooked scene snapshot and the live-edit patch: what a
// scene load or a live edit hands to the world. Their binary forms are in
// nalvo/cooked/cooked_scene_codec.h.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nalvo/cooked/derived_artifact.h"
#include "nalvo/world/component_record.h"
#include "nalvo/world/stable_id.h"

namespace nalvo {

enum class AssetKind : std::uint32_t {
  None = 0,
  Texture = 1,
  Mesh = 2,
  Sound = 3,
  Animation = 4,
  Script = 5,
  Material = 6,
  Font = 7,
};

struct CookedAssetBlob {
  StableAssetId asset_id;
  AssetKind kind = AssetKind::None;  // kept as stored, known code or not
  std::string name;
  std::string source_uri;
  std::uint64_t source_recipe_hash = 0;
  std::uint64_t content_hash = 0;  // 0 while not set
  std::uint64_t uncompressed_size = 0;
  std::vector<std::uint8_t> compressed_payload;  // a zlib stream
  std::uint64_t compressed_size = 0;
  std::string content_key;
  std::string content_url;
  std::vector<DerivedArtifactDescriptor> representations;
  std::array<float, 3> mesh_bounds_center{0.0f, 0.0f, 0.0f};
  std::array<float, 3> mesh_bounds_dimensions{0.0f, 0.0f, 0.0f};
  std::vector<StableAssetId> dependencies;  // assets this one needs at run time
  bool dependency_generation_complete = true;
  std::uint64_t dependency_generation = 0;
  friend bool operator==(const CookedAssetBlob&, const CookedAssetBlob&) = default;
};

struct WorldSettings {
  std::array<float, 3> background_color{0.03f, 0.035f, 0.045f};
  std::array<float, 3> ambient_color{0.16f, 0.16f, 0.16f};
  bool ambient_occlusion_enabled = false;
  float ambient_occlusion_strength = 1.65f;  // 0 to 3
  bool shadows_enabled = true;
  friend bool operator==(const WorldSettings&, const WorldSettings&) = default;
};

struct CookedEntity {
  StableEntityId entity_id;
  std::optional<StableEntityId> parent_id;
  std::vector<ComponentRecord> components;  // in order; a later record of a type wins
  std::string entity_path;
  friend bool operator==(const CookedEntity&, const CookedEntity&) = default;
};

struct CookedSceneSnapshot {
  std::uint64_t revision = 0;
  std::vector<CookedEntity> entities;
  std::vector<CookedAssetBlob> assets;
  WorldSettings world_settings;
  friend bool operator==(const CookedSceneSnapshot&, const CookedSceneSnapshot&) = default;
};

struct ComponentReplacement {
  StableEntityId entity_id;
  ComponentRecord component;
  friend bool operator==(const ComponentReplacement&, const ComponentReplacement&) = default;
};

struct ComponentDeletion {
  StableEntityId entity_id;
  StableComponentTypeId type_id;
  friend bool operator==(const ComponentDeletion&, const ComponentDeletion&) = default;
};

struct LiveEditPatch {
  std::uint64_t base_revision = 0;
  std::uint64_t revision = 0;
  std::vector<CookedEntity> replace_entities;
  std::vector<ComponentReplacement> replace_components;
  std::vector<ComponentDeletion> delete_components;
  std::vector<StableEntityId> delete_entities;
  std::vector<CookedAssetBlob> replace_assets;
  std::vector<StableAssetId> delete_assets;
  WorldSettings world_settings;
  bool has_world_settings = false;
  bool preserve_simulation_state = false;
  friend bool operator==(const LiveEditPatch&, const LiveEditPatch&) = default;
};

// Stored as u32; values outside the four are kept as they stand.
enum class AuthoringPreviewPhase : std::uint32_t { Begin = 0, Update = 1, End = 2, Cancel = 3 };

// Transient component values a tool sends while it drags or edits, before the edit is
// committed as a live-edit patch.
struct AuthoringPreviewPatch {
  std::string session_id;
  std::string source_client_id;
  std::string scene_uri;
  std::string workspace;
  std::uint64_t base_revision = 0;
  std::uint64_t sequence = 0;  // position within the session
  AuthoringPreviewPhase phase = AuthoringPreviewPhase::Update;
  std::vector<ComponentReplacement> replace_components;
  std::vector<std::string> entity_paths;
  friend bool operator==(const AuthoringPreviewPatch&, const AuthoringPreviewPatch&) = default;
};

}  // namespace nalvo
