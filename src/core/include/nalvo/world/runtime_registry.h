#pragma once

// The live entity store of one running world. It keys every entity by its stable id,
// keeps the authored component records exactly as they arrived beside the decoded
// components, and the entity's scene path in both directions. Systems run views over the
// underlying registry directly. Not thread-safe: one caller at a time.

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "nalvo/registry/registry.h"
#include "nalvo/world/authored_components.h"
#include "nalvo/world/component_record.h"
#include "nalvo/world/runtime_components.h"
#include "nalvo/world/stable_id.h"

namespace nalvo {

class RuntimeRegistry {
 public:
  RuntimeRegistry() = default;
  RuntimeRegistry(const RuntimeRegistry&) = delete;
  RuntimeRegistry& operator=(const RuntimeRegistry&) = delete;
  RuntimeRegistry(RuntimeRegistry&&) noexcept = default;
  RuntimeRegistry& operator=(RuntimeRegistry&&) noexcept = default;

  // Entity lifetime ---------------------------------------------------------------------

  // Creates the entity with its StableIdComponent and an empty record list when unknown;
  // returns its handle either way.
  ecs::Entity ensure_entity(StableEntityId id);
  // Destroys the entity, its components, its path (both directions) and its records.
  // Children keep their Parent naming the destroyed id. Unknown ids are ignored.
  void destroy_entity(StableEntityId id);
  void clear();
  bool contains(StableEntityId id) const;
  // All known ids, ascending.
  std::vector<StableEntityId> entity_ids() const;
  std::optional<ecs::Entity> entt_entity(StableEntityId id) const;
  // The entity's component of type T; null when the entity or the component is absent.
  template <typename T>
  T* try_get(StableEntityId id) {
    const auto found = entity_by_id_.find(id);
    return found == entity_by_id_.end() ? nullptr : registry_.try_get<T>(found->second);
  }
  template <typename T>
  const T* try_get(StableEntityId id) const {
    const auto found = entity_by_id_.find(id);
    return found == entity_by_id_.end() ? nullptr : registry_.try_get<T>(found->second);
  }

  // Paths and parents -------------------------------------------------------------------

  // An empty path leaves the entity without a path. When two entities share a path the
  // reverse index names the later one.
  void set_entity_path(StableEntityId id, std::string path);
  std::optional<std::string> entity_path(StableEntityId id) const;
  std::optional<StableEntityId> entity_id_for_path(const std::string& path) const;
  void set_parent(StableEntityId id, std::optional<StableEntityId> parent);
  std::optional<StableEntityId> parent(StableEntityId id) const;

  // Enabled state -----------------------------------------------------------------------

  bool locally_enabled(StableEntityId id) const;
  bool enabled_in_hierarchy(StableEntityId id) const;

  // Authored components -----------------------------------------------------------------

  // Stores the record (replacing one of the same type in place) and builds the type's
  // components from it. A payload its codec rejects leaves the record stored and the
  // type's components absent; nothing is reported.
  void set_component(StableEntityId id, ComponentRecord record);
  // Removes the stored records of the type and the components belonging to the type.
  void remove_component(StableEntityId id, StableComponentTypeId type_id);
  // Removes the authored and runtime components (not the stable id, camera, animation,
  // UV animation and physics state) and the records; the entity, path and handle stay.
  void clear_components(StableEntityId id);
  // The stored records in order of first arrival; null for unknown ids. Valid until the
  // next change of the registry.
  const std::vector<ComponentRecord>* components(StableEntityId id) const;

  // Typed getters: a copy of the component, else the decoded stored record of its type,
  // else absent (also when that record does not decode).
  std::optional<std::string> name(StableEntityId id) const;
  std::optional<Transform> transform(StableEntityId id) const;
  std::optional<RuntimeTransform> runtime_transform(StableEntityId id) const;
  std::optional<RenderShape> render_shape(StableEntityId id) const;
  std::optional<MeshAsset> mesh_asset(StableEntityId id) const;
  std::optional<MeshCollider> mesh_collider(StableEntityId id) const;
  std::optional<MaterialBinding> material_binding(StableEntityId id) const;
  std::optional<Light> light(StableEntityId id) const;
  std::optional<Camera> camera(StableEntityId id) const;
  std::optional<AudioSource> audio_source(StableEntityId id) const;

  ecs::Registry& entt_registry() noexcept { return registry_; }
  const ecs::Registry& entt_registry() const noexcept { return registry_; }

 private:
  template <typename T, typename Decode>
  std::optional<T> component_or_record(StableEntityId id, std::string_view type_name, Decode decode) const;
  const ComponentRecord* first_record(StableEntityId id, StableComponentTypeId type_id) const;

  ecs::Registry registry_;
  std::unordered_map<StableEntityId, ecs::Entity> entity_by_id_;
  std::unordered_map<StableEntityId, std::vector<ComponentRecord>> records_by_id_;
  std::unordered_map<StableEntityId, std::string> path_by_id_;
  std::unordered_map<std::string, StableEntityId> id_by_path_;
};

}  // namespace nalvo
