#pragma once

// The live entity store of one running world. It keys every entity by its stable id,
// keeps the authored component records exactly as they arrived beside the decoded
// components, and the entity's scene path in both directions. Systems run views over the
// underlying registry directly. Not thread-safe: one caller at a time.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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
  // Clears the registry as clear() does, then calls build(), which brings entities back.
  // The storage kept per entity (its table entry, record list and path text) is reused for
  // every entity build() brings back instead of being freed and allocated again; the rest
  // is released when build() returns or throws. The result is what clear() followed by
  // build() gives.
  template <typename Build>
  void rebuild(Build&& build) {
    retire_all_slots();
    try {
      std::forward<Build>(build)();
    } catch (...) {
      retired_.clear();
      throw;
    }
    retired_.clear();
  }
  // Makes room for this many entities, so that building a scene of known size does not
  // grow the tables entity by entity.
  void reserve(std::size_t entities);
  bool contains(StableEntityId id) const;
  // All known ids, ascending.
  std::vector<StableEntityId> entity_ids() const;
  std::size_t entity_count() const noexcept { return slots_.size(); }
  std::optional<ecs::Entity> entt_entity(StableEntityId id) const;
  // The entity's component of type T; null when the entity or the component is absent.
  template <typename T>
  T* try_get(StableEntityId id) {
    const Slot* slot = find_slot(id);
    return slot == nullptr ? nullptr : registry_.try_get<T>(slot->entity);
  }
  template <typename T>
  const T* try_get(StableEntityId id) const {
    const Slot* slot = find_slot(id);
    return slot == nullptr ? nullptr : registry_.try_get<T>(slot->entity);
  }

  // Paths and parents -------------------------------------------------------------------

  // An empty path leaves the entity without a path. When two entities share a path the
  // reverse index names the later one.
  void set_entity_path(StableEntityId id, std::string_view path);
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
  // type's components absent, and is noted among the refusals below.
  void set_component(StableEntityId id, ComponentRecord record);
  // A record whose payload its codec rejected: the entity, the type and the codec's reason.
  struct ComponentRefusal {
    StableEntityId entity;
    StableComponentTypeId type_id;
    std::string reason;
  };
  static constexpr std::size_t kept_refusals = 64;
  // The refusals since the last take, oldest first; beyond the first `kept_refusals` only
  // their number is kept (`refusals_left_out`).
  std::vector<ComponentRefusal> take_component_refusals(std::size_t* refusals_left_out = nullptr);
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
  // Everything kept per entity beside its components, found with one lookup.
  struct Slot {
    ecs::Entity entity = ecs::null_entity;
    std::vector<ComponentRecord> records;
    std::string path;  // empty: the entity has no path
  };

  const Slot* find_slot(StableEntityId id) const {
    const auto found = slots_.find(id);
    return found == slots_.end() ? nullptr : &found->second;
  }
  Slot& ensure_slot(StableEntityId id);
  void retire_all_slots();
  template <typename T, typename Decode>
  std::optional<T> component_or_record(StableEntityId id, StableComponentTypeId type_id, Decode decode) const;

  ecs::Registry registry_;
  std::unordered_map<StableEntityId, Slot> slots_;
  std::vector<ComponentRefusal> refusals_;
  std::size_t refusals_left_out_ = 0;
  // The emptied slots of a rebuild under way, taken back by the entities it brings back.
  std::unordered_map<StableEntityId, Slot> retired_;
  // Keys view the path held in the slot of the entity they name, so a path is stored once;
  // an entry goes whenever that slot's path changes or the slot is destroyed.
  std::unordered_map<std::string_view, StableEntityId> id_by_path_;
};

}  // namespace nalvo
