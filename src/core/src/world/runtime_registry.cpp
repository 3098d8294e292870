#include "nalvo/world/runtime_registry.h"

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

#include "component_model.h"

namespace nalvo {

ecs::Entity RuntimeRegistry::ensure_entity(StableEntityId id) {
  if (const auto found = entity_by_id_.find(id); found != entity_by_id_.end()) return found->second;
  const ecs::Entity entity = registry_.create();
  try {
    registry_.emplace<StableIdComponent>(entity, id);
    entity_by_id_.emplace(id, entity);
    records_by_id_.try_emplace(id);
  } catch (...) {
    entity_by_id_.erase(id);
    records_by_id_.erase(id);
    registry_.destroy(entity);
    throw;
  }
  return entity;
}

void RuntimeRegistry::destroy_entity(StableEntityId id) {
  const auto found = entity_by_id_.find(id);
  if (found != entity_by_id_.end()) {
    registry_.destroy(found->second);
    entity_by_id_.erase(found);
  }
  if (const auto path = path_by_id_.find(id); path != path_by_id_.end()) {
    // Whichever id the reverse entry names, the path no longer resolves.
    id_by_path_.erase(path->second);
    path_by_id_.erase(path);
  }
  records_by_id_.erase(id);
}

void RuntimeRegistry::clear() {
  registry_.clear();
  entity_by_id_.clear();
  records_by_id_.clear();
  path_by_id_.clear();
  id_by_path_.clear();
}

bool RuntimeRegistry::contains(StableEntityId id) const { return entity_by_id_.contains(id); }

std::vector<StableEntityId> RuntimeRegistry::entity_ids() const {
  std::vector<StableEntityId> ids;
  ids.reserve(entity_by_id_.size());
  for (const auto& [id, entity] : entity_by_id_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<ecs::Entity> RuntimeRegistry::entt_entity(StableEntityId id) const {
  const auto found = entity_by_id_.find(id);
  if (found == entity_by_id_.end()) return std::nullopt;
  return found->second;
}

void RuntimeRegistry::set_entity_path(StableEntityId id, std::string path) {
  ensure_entity(id);
  if (const auto old = path_by_id_.find(id); old != path_by_id_.end()) {
    id_by_path_.erase(old->second);
    path_by_id_.erase(old);
  }
  if (path.empty()) return;
  id_by_path_.insert_or_assign(path, id);
  path_by_id_.insert_or_assign(id, std::move(path));
}

std::optional<std::string> RuntimeRegistry::entity_path(StableEntityId id) const {
  const auto found = path_by_id_.find(id);
  if (found == path_by_id_.end()) return std::nullopt;
  return found->second;
}

std::optional<StableEntityId> RuntimeRegistry::entity_id_for_path(const std::string& path) const {
  const auto found = id_by_path_.find(path);
  if (found == id_by_path_.end()) return std::nullopt;
  return found->second;
}

void RuntimeRegistry::set_parent(StableEntityId id, std::optional<StableEntityId> parent) {
  const ecs::Entity entity = ensure_entity(id);
  if (parent) {
    registry_.emplace_or_replace<Parent>(entity, *parent);
  } else {
    registry_.remove<Parent>(entity);
  }
}

std::optional<StableEntityId> RuntimeRegistry::parent(StableEntityId id) const {
  const auto found = entity_by_id_.find(id);
  if (found == entity_by_id_.end()) return std::nullopt;
  const Parent* parent = registry_.try_get<Parent>(found->second);
  if (parent == nullptr) return std::nullopt;
  return parent->parent;
}

bool RuntimeRegistry::locally_enabled(StableEntityId id) const {
  const auto found = entity_by_id_.find(id);
  return found != entity_by_id_.end() && !registry_.all_of<RuntimeDisabled>(found->second);
}

bool RuntimeRegistry::enabled_in_hierarchy(StableEntityId id) const {
  const auto found = entity_by_id_.find(id);
  return found != entity_by_id_.end() && !registry_.all_of<RuntimeDisabledInHierarchy>(found->second);
}

void RuntimeRegistry::set_component(StableEntityId id, ComponentRecord record) {
  const ecs::Entity entity = ensure_entity(id);
  const StableComponentTypeId type_id = record.type_id;

  std::vector<ComponentRecord>& records = records_by_id_.at(id);
  auto stored = std::find_if(records.begin(), records.end(),
                             [&](const ComponentRecord& r) { return r.type_id == type_id; });
  if (stored != records.end()) {
    stored->payload = std::move(record.payload);
  } else {
    stored = records.insert(records.end(), std::move(record));
  }

  // The decode reads the stored record: building components changes only the registry.
  try {
    component_model::build_components(registry_, entity, type_id, stored->payload);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // Authored data never fails loudly: the record stays, the type's components go.
    component_model::remove_components(registry_, entity, type_id);
  }
}

void RuntimeRegistry::remove_component(StableEntityId id, StableComponentTypeId type_id) {
  const auto found = entity_by_id_.find(id);
  if (found == entity_by_id_.end()) return;
  std::vector<ComponentRecord>& records = records_by_id_.at(id);
  std::erase_if(records, [&](const ComponentRecord& r) { return r.type_id == type_id; });
  component_model::remove_components(registry_, found->second, type_id);
}

void RuntimeRegistry::clear_components(StableEntityId id) {
  const ecs::Entity e = ensure_entity(id);
  ecs::Registry& r = registry_;
  r.remove<Name, Transform, BaseTransform, RuntimeTransform, BaseRuntimeTransform, Parent, Script, RigidBody,
           RuntimeTag, RuntimeDisabled, RuntimeDisabledInHierarchy, RuntimeParentOverride, RuntimeGroups, RenderShape,
           MeshAsset, MeshCollider, MaterialBinding, AudioSource, Light, PingPongMotion, Orbit2D, Spin2D, PulseScale,
           KeyboardMove2D, UiCanvas, UiLayout, UiVisual, UiImage, UiText, UiInteraction, UiComputedLayout,
           RuntimeUiInteraction, RuntimeTransformOverride, RuntimeTransformTween, RuntimeFollowTarget,
           RuntimeSpinMotion, RuntimeOrbitMotion, RuntimePingPongMotion, RuntimePulseMotion, RuntimeLifetime>(e);
  records_by_id_.at(id).clear();
}

const std::vector<ComponentRecord>* RuntimeRegistry::components(StableEntityId id) const {
  const auto found = records_by_id_.find(id);
  return found == records_by_id_.end() ? nullptr : &found->second;
}

const ComponentRecord* RuntimeRegistry::first_record(StableEntityId id, StableComponentTypeId type_id) const {
  const auto found = records_by_id_.find(id);
  if (found == records_by_id_.end()) return nullptr;
  for (const ComponentRecord& record : found->second) {
    if (record.type_id == type_id) return &record;
  }
  return nullptr;
}

template <typename T, typename Decode>
std::optional<T> RuntimeRegistry::component_or_record(StableEntityId id, std::string_view type_name,
                                                      Decode decode) const {
  const auto found = entity_by_id_.find(id);
  if (found == entity_by_id_.end()) return std::nullopt;
  if (const T* component = registry_.try_get<T>(found->second)) return *component;
  const ComponentRecord* record = first_record(id, make_component_type_id(type_name));
  if (record == nullptr) return std::nullopt;
  try {
    return decode(ByteSpan(record->payload));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // The getters run every frame; a record that does not decode simply has no value.
    return std::nullopt;
  }
}

std::optional<std::string> RuntimeRegistry::name(StableEntityId id) const {
  const std::optional<Name> value = component_or_record<Name>(id, "Name", decode_name_payload);
  if (!value) return std::nullopt;
  return value->value;
}

std::optional<Transform> RuntimeRegistry::transform(StableEntityId id) const {
  return component_or_record<Transform>(id, "Transform", decode_transform_payload);
}

std::optional<RuntimeTransform> RuntimeRegistry::runtime_transform(StableEntityId id) const {
  const auto found = entity_by_id_.find(id);
  if (found == entity_by_id_.end()) return std::nullopt;
  const RuntimeTransform* value = registry_.try_get<RuntimeTransform>(found->second);
  if (value == nullptr) return std::nullopt;
  return *value;
}

std::optional<RenderShape> RuntimeRegistry::render_shape(StableEntityId id) const {
  return component_or_record<RenderShape>(id, "RenderShape", decode_render_shape_payload);
}

std::optional<MeshAsset> RuntimeRegistry::mesh_asset(StableEntityId id) const {
  return component_or_record<MeshAsset>(id, "MeshAsset", decode_mesh_asset_payload);
}

std::optional<MeshCollider> RuntimeRegistry::mesh_collider(StableEntityId id) const {
  return component_or_record<MeshCollider>(id, "MeshCollider", decode_mesh_collider_payload);
}

std::optional<MaterialBinding> RuntimeRegistry::material_binding(StableEntityId id) const {
  return component_or_record<MaterialBinding>(id, "MaterialBinding", decode_material_binding_payload);
}

std::optional<Light> RuntimeRegistry::light(StableEntityId id) const {
  return component_or_record<Light>(id, "Light", decode_light_payload);
}

std::optional<Camera> RuntimeRegistry::camera(StableEntityId id) const {
  return component_or_record<Camera>(id, "Camera", decode_camera_payload);
}

std::optional<AudioSource> RuntimeRegistry::audio_source(StableEntityId id) const {
  return component_or_record<AudioSource>(id, "AudioSource", decode_audio_source_payload);
}

}  // namespace nalvo
