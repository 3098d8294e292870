#include "nalvo/world/runtime_registry.h"

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

#include "component_model.h"

namespace nalvo {
namespace {

constexpr StableComponentTypeId kNameType = make_component_type_id("Name");
constexpr StableComponentTypeId kTransformType = make_component_type_id("Transform");
constexpr StableComponentTypeId kRenderShapeType = make_component_type_id("RenderShape");
constexpr StableComponentTypeId kMeshAssetType = make_component_type_id("MeshAsset");
constexpr StableComponentTypeId kMeshColliderType = make_component_type_id("MeshCollider");
constexpr StableComponentTypeId kMaterialBindingType = make_component_type_id("MaterialBinding");
constexpr StableComponentTypeId kLightType = make_component_type_id("Light");
constexpr StableComponentTypeId kCameraType = make_component_type_id("Camera");
constexpr StableComponentTypeId kAudioSourceType = make_component_type_id("AudioSource");

}  // namespace

RuntimeRegistry::Slot& RuntimeRegistry::ensure_slot(StableEntityId id) {
  auto found = slots_.end();
  if (retired_.empty()) {
    const auto [at, inserted] = slots_.try_emplace(id);
    if (!inserted) return at->second;
    found = at;
  } else {
    if (const auto known = slots_.find(id); known != slots_.end()) return known->second;
    if (auto retired = retired_.extract(id)) {
      found = slots_.insert(std::move(retired)).position;
    } else {
      found = slots_.try_emplace(id).first;
    }
  }
  try {
    const ecs::Entity entity = registry_.create();
    found->second.entity = entity;
    try {
      registry_.emplace<StableIdComponent>(entity, id);
    } catch (...) {
      registry_.destroy(entity);
      throw;
    }
  } catch (...) {
    slots_.erase(found);
    throw;
  }
  return found->second;
}

ecs::Entity RuntimeRegistry::ensure_entity(StableEntityId id) { return ensure_slot(id).entity; }

void RuntimeRegistry::destroy_entity(StableEntityId id) {
  const auto found = slots_.find(id);
  if (found == slots_.end()) return;
  registry_.destroy(found->second.entity);
  // Whichever id the reverse entry names, the path no longer resolves.
  if (!found->second.path.empty()) id_by_path_.erase(found->second.path);
  slots_.erase(found);
}

void RuntimeRegistry::clear() {
  registry_.clear();
  id_by_path_.clear();
  slots_.clear();
}

void RuntimeRegistry::retire_all_slots() {
  registry_.clear();
  id_by_path_.clear();
  retired_.clear();
  for (auto& entry : slots_) {
    Slot& slot = entry.second;
    slot.entity = ecs::null_entity;
    slot.records.clear();
    slot.path.clear();
  }
  retired_.swap(slots_);
}

void RuntimeRegistry::reserve(std::size_t entities) {
  slots_.reserve(entities);
  id_by_path_.reserve(entities);
}

bool RuntimeRegistry::contains(StableEntityId id) const { return slots_.contains(id); }

std::vector<StableEntityId> RuntimeRegistry::entity_ids() const {
  std::vector<StableEntityId> ids;
  ids.reserve(slots_.size());
  for (const auto& entry : slots_) ids.push_back(entry.first);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<ecs::Entity> RuntimeRegistry::entt_entity(StableEntityId id) const {
  const Slot* slot = find_slot(id);
  if (slot == nullptr) return std::nullopt;
  return slot->entity;
}

void RuntimeRegistry::set_entity_path(StableEntityId id, std::string_view path) {
  Slot& slot = ensure_slot(id);
  if (!slot.path.empty()) {
    id_by_path_.erase(slot.path);
    slot.path.clear();
  }
  if (path.empty()) return;
  // The entry of another entity with this path gives way, keyed by the text it viewed.
  id_by_path_.erase(path);
  slot.path.assign(path);
  try {
    id_by_path_.emplace(slot.path, id);
  } catch (...) {
    slot.path.clear();
    throw;
  }
}

std::optional<std::string> RuntimeRegistry::entity_path(StableEntityId id) const {
  const Slot* slot = find_slot(id);
  if (slot == nullptr || slot->path.empty()) return std::nullopt;
  return slot->path;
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
  const Parent* parent = try_get<Parent>(id);
  if (parent == nullptr) return std::nullopt;
  return parent->parent;
}

bool RuntimeRegistry::locally_enabled(StableEntityId id) const {
  const Slot* slot = find_slot(id);
  return slot != nullptr && !registry_.all_of<RuntimeDisabled>(slot->entity);
}

bool RuntimeRegistry::enabled_in_hierarchy(StableEntityId id) const {
  const Slot* slot = find_slot(id);
  return slot != nullptr && !registry_.all_of<RuntimeDisabledInHierarchy>(slot->entity);
}

void RuntimeRegistry::set_component(StableEntityId id, ComponentRecord record) {
  Slot& slot = ensure_slot(id);
  const ecs::Entity entity = slot.entity;
  const StableComponentTypeId type_id = record.type_id;

  std::vector<ComponentRecord>& records = slot.records;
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
  } catch (const std::exception& error) {
    // Authored data never stops the scene: the record stays, the type's components go, and
    // the refusal is kept for whoever reports the content.
    component_model::remove_components(registry_, entity, type_id);
    if (refusals_.size() < kept_refusals) {
      refusals_.push_back(ComponentRefusal{id, type_id, error.what()});
    } else {
      ++refusals_left_out_;
    }
  }
}

std::vector<RuntimeRegistry::ComponentRefusal> RuntimeRegistry::take_component_refusals(
    std::size_t* refusals_left_out) {
  if (refusals_left_out != nullptr) *refusals_left_out = refusals_left_out_;
  refusals_left_out_ = 0;
  return std::exchange(refusals_, {});
}

void RuntimeRegistry::remove_component(StableEntityId id, StableComponentTypeId type_id) {
  const auto found = slots_.find(id);
  if (found == slots_.end()) return;
  std::erase_if(found->second.records, [&](const ComponentRecord& r) { return r.type_id == type_id; });
  component_model::remove_components(registry_, found->second.entity, type_id);
}

void RuntimeRegistry::clear_components(StableEntityId id) {
  Slot& slot = ensure_slot(id);
  const ecs::Entity e = slot.entity;
  ecs::Registry& r = registry_;
  r.remove<Name, Transform, BaseTransform, RuntimeTransform, BaseRuntimeTransform, Parent, Script, RigidBody,
           RuntimeTag, RuntimeDisabled, RuntimeDisabledInHierarchy, RuntimeParentOverride, RuntimeGroups, RenderShape,
           MeshAsset, MeshCollider, MaterialBinding, AudioSource, Light, PingPongMotion, Orbit2D, Spin2D, PulseScale,
           KeyboardMove2D, UiCanvas, UiLayout, UiVisual, UiImage, UiText, UiInteraction, UiComputedLayout,
           RuntimeUiInteraction, RuntimeTransformOverride, RuntimeTransformTween, RuntimeFollowTarget,
           RuntimeSpinMotion, RuntimeOrbitMotion, RuntimePingPongMotion, RuntimePulseMotion, RuntimeLifetime>(e);
  slot.records.clear();
}

const std::vector<ComponentRecord>* RuntimeRegistry::components(StableEntityId id) const {
  const Slot* slot = find_slot(id);
  return slot == nullptr ? nullptr : &slot->records;
}

template <typename T, typename Decode>
std::optional<T> RuntimeRegistry::component_or_record(StableEntityId id, StableComponentTypeId type_id,
                                                      Decode decode) const {
  const Slot* slot = find_slot(id);
  if (slot == nullptr) return std::nullopt;
  if (const T* component = registry_.try_get<T>(slot->entity)) return *component;
  const auto record = std::find_if(slot->records.begin(), slot->records.end(),
                                   [&](const ComponentRecord& r) { return r.type_id == type_id; });
  if (record == slot->records.end()) return std::nullopt;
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
  const std::optional<Name> value = component_or_record<Name>(id, kNameType, decode_name_payload);
  if (!value) return std::nullopt;
  return value->value;
}

std::optional<Transform> RuntimeRegistry::transform(StableEntityId id) const {
  return component_or_record<Transform>(id, kTransformType, decode_transform_payload);
}

std::optional<RuntimeTransform> RuntimeRegistry::runtime_transform(StableEntityId id) const {
  const RuntimeTransform* value = try_get<RuntimeTransform>(id);
  if (value == nullptr) return std::nullopt;
  return *value;
}

std::optional<RenderShape> RuntimeRegistry::render_shape(StableEntityId id) const {
  return component_or_record<RenderShape>(id, kRenderShapeType, decode_render_shape_payload);
}

std::optional<MeshAsset> RuntimeRegistry::mesh_asset(StableEntityId id) const {
  return component_or_record<MeshAsset>(id, kMeshAssetType, decode_mesh_asset_payload);
}

std::optional<MeshCollider> RuntimeRegistry::mesh_collider(StableEntityId id) const {
  return component_or_record<MeshCollider>(id, kMeshColliderType, decode_mesh_collider_payload);
}

std::optional<MaterialBinding> RuntimeRegistry::material_binding(StableEntityId id) const {
  return component_or_record<MaterialBinding>(id, kMaterialBindingType, decode_material_binding_payload);
}

std::optional<Light> RuntimeRegistry::light(StableEntityId id) const {
  return component_or_record<Light>(id, kLightType, decode_light_payload);
}

std::optional<Camera> RuntimeRegistry::camera(StableEntityId id) const {
  return component_or_record<Camera>(id, kCameraType, decode_camera_payload);
}

std::optional<AudioSource> RuntimeRegistry::audio_source(StableEntityId id) const {
  return component_or_record<AudioSource>(id, kAudioSourceType, decode_audio_source_payload);
}

}  // namespace nalvo
