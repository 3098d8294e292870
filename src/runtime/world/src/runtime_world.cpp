#include "nalvo/runtime_world/runtime_world.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nalvo/cooked/cooked_asset_payload.h"
#include "nalvo/payloads/mesh_geometry_payload.h"
#include "nalvo/world/authored_components.h"
#include "nalvo/world/entity_factory.h"
#include "nalvo/world/transform_hierarchy.h"

namespace nalvo {

namespace {

const StableComponentTypeId transform_type = make_component_type_id("Transform");
const StableComponentTypeId rigid_body_type = make_component_type_id("RigidBody");
const StableComponentTypeId mesh_collider_type = make_component_type_id("MeshCollider");
const StableComponentTypeId render_shape_type = make_component_type_id("RenderShape");
const StableComponentTypeId mesh_asset_type = make_component_type_id("MeshAsset");

LiveEditApplier make_default_applier() {
  EntityFactory factory;
  register_default_factories(factory);
  return LiveEditApplier(std::move(factory));
}

const ComponentRecord* find_record(const std::vector<ComponentRecord>* records, StableComponentTypeId type) {
  if (records == nullptr) return nullptr;
  for (const ComponentRecord& record : *records) {
    if (record.type_id == type) return &record;
  }
  return nullptr;
}

bool has_rigid_body_record(const RuntimeRegistry& registry, StableEntityId id) {
  return find_record(registry.components(id), rigid_body_type) != nullptr;
}

// Whether replacing the entity's record of a shape type by `record` changes what its body
// is built from: the kind and dimensions of a render shape (not its colour), the asset and
// proxy dimensions of a mesh asset. Throws the codec's error for a payload that does not
// decode.
bool shape_change_matters(const RuntimeRegistry& registry, StableEntityId id, const ComponentRecord& record) {
  const ComponentRecord* current = find_record(registry.components(id), record.type_id);
  if (current == nullptr) return true;
  if (record.type_id == render_shape_type) {
    const RenderShape before = decode_render_shape_payload(current->payload);
    const RenderShape after = decode_render_shape_payload(record.payload);
    return before.kind != after.kind || before.dimensions != after.dimensions;
  }
  const MeshAsset before = decode_mesh_asset_payload(current->payload);
  const MeshAsset after = decode_mesh_asset_payload(record.payload);
  return before.asset_id != after.asset_id || before.asset_path != after.asset_path ||
         before.proxy_dimensions != after.proxy_dimensions;
}

bool is_shape_type(StableComponentTypeId type) { return type == render_shape_type || type == mesh_asset_type; }
bool is_body_type(StableComponentTypeId type) {
  return type == transform_type || type == rigid_body_type || type == mesh_collider_type;
}

// The entities whose physics bodies a patch touches, worked out against the registry as it
// is before the patch.
std::unordered_set<StableEntityId> entities_affected_by(const RuntimeRegistry& registry, const LiveEditPatch& patch) {
  std::unordered_set<StableEntityId> affected(patch.delete_entities.begin(), patch.delete_entities.end());
  if (patch.preserve_simulation_state) {
    // Only what is new gets a body; everything else keeps its simulated state.
    for (const CookedEntity& entity : patch.replace_entities) {
      if (!registry.contains(entity.entity_id)) affected.insert(entity.entity_id);
    }
    for (const ComponentReplacement& replacement : patch.replace_components) {
      if (!registry.contains(replacement.entity_id)) affected.insert(replacement.entity_id);
    }
    return affected;
  }
  for (const CookedEntity& entity : patch.replace_entities) affected.insert(entity.entity_id);
  for (const ComponentReplacement& replacement : patch.replace_components) {
    const StableComponentTypeId type = replacement.component.type_id;
    if (is_body_type(type)) {
      affected.insert(replacement.entity_id);
    } else if (is_shape_type(type) && has_rigid_body_record(registry, replacement.entity_id) &&
               shape_change_matters(registry, replacement.entity_id, replacement.component)) {
      affected.insert(replacement.entity_id);
    }
  }
  for (const ComponentDeletion& deletion : patch.delete_components) {
    if (is_body_type(deletion.type_id) ||
        (is_shape_type(deletion.type_id) && has_rigid_body_record(registry, deletion.entity_id))) {
      affected.insert(deletion.entity_id);
    }
  }
  std::unordered_set<StableAssetId> replaced_meshes;
  for (const CookedAssetBlob& blob : patch.replace_assets) {
    if (blob.kind == AssetKind::Mesh) replaced_meshes.insert(blob.asset_id);
  }
  if (!replaced_meshes.empty()) {
    for (StableEntityId id : registry.entity_ids()) {
      if (!has_rigid_body_record(registry, id)) continue;
      const std::optional<MeshAsset> mesh = registry.mesh_asset(id);
      const std::optional<MeshCollider> collider = registry.mesh_collider(id);
      if ((mesh && replaced_meshes.contains(mesh->asset_id)) ||
          (collider && replaced_meshes.contains(collider->asset_id))) {
        affected.insert(id);
      }
    }
  }
  return affected;
}

template <typename T>
bool any_component(const ecs::Registry& registry) {
  const ecs::Storage<T>* storage = registry.storage<T>();
  return storage != nullptr && storage->size() > 0;
}

bool touches_transforms_or_entities(const LiveEditPatch& patch) {
  if (!patch.delete_entities.empty() || !patch.replace_entities.empty()) return true;
  for (const ComponentReplacement& replacement : patch.replace_components) {
    if (replacement.component.type_id == transform_type) return true;
  }
  for (const ComponentDeletion& deletion : patch.delete_components) {
    if (deletion.type_id == transform_type) return true;
  }
  return false;
}

}  // namespace

WorldSettings default_world_settings() {
  WorldSettings settings;
  settings.background_color = {0.03f, 0.035f, 0.045f};
  settings.ambient_color = {0.16f, 0.16f, 0.16f};
  settings.ambient_occlusion_enabled = false;
  settings.ambient_occlusion_strength = 1.65f;
  settings.shadows_enabled = true;
  return settings;
}

RuntimeWorld::RuntimeWorld()
    : world_settings_(default_world_settings()),
      live_edit_applier_(make_default_applier()),
      script_system_(std::make_unique<EmptyScriptSystem>()) {}

RuntimeWorld::~RuntimeWorld() = default;

void RuntimeWorld::set_script_system(std::unique_ptr<ScriptSystem> scripts) {
  script_system_ = scripts ? std::move(scripts) : std::make_unique<EmptyScriptSystem>();
}

// Content ------------------------------------------------------------------------------------

void RuntimeWorld::clear_transient_simulation_state() {
  input_ = RuntimeInputFrame{};
  simulation_time_ = 0.0f;
  physics_accumulator_ = 0.0f;
  physics_system_.reset();

  ecs::Registry& r = registry_.entt_registry();
  const std::size_t entity_count = r.alive();
  const bool had_structure_tags = any_component<RuntimeDisabled>(r) ||
                                  any_component<RuntimeDisabledInHierarchy>(r) ||
                                  any_component<RuntimeParentOverride>(r);
  script_system_->reset(registry_, assets_);

  hierarchy_order_dirty_ = true;
  if (had_structure_tags || r.alive() != entity_count) runtime_structure_changed_ = true;

  r.clear<RuntimePhysicsControl>();
  r.clear<RuntimeStableContactMotion>();
  r.clear<AnimationPlayback>();
  r.clear<RuntimeUvAnimation>();
  r.view<KeyboardMove2D>().each([](KeyboardMove2D& move) { move.runtime_offset = {0.0f, 0.0f}; });
}

void RuntimeWorld::sync_physics_mesh_asset_bounds() {
  std::unordered_map<StableAssetId, PhysicsMeshAssetBounds> bounds;
  for (const auto& [id, blob] : assets_) {
    if (blob.kind != AssetKind::Mesh) continue;
    const auto& d = blob.mesh_bounds_dimensions;
    if (d[0] > 0.001f && d[1] > 0.001f && d[2] > 0.001f) {
      bounds.emplace(id, PhysicsMeshAssetBounds{blob.mesh_bounds_center, blob.mesh_bounds_dimensions});
    }
  }
  physics_system_.set_mesh_asset_bounds(bounds);
}

void RuntimeWorld::hand_empty_suspension_set_to_physics(bool physics_held_members) {
  // The physics system keeps its own copy of the set; it must never keep entities the world
  // no longer suspends. An empty set makes it build the bodies at once, so it is handed over
  // only when there was something to release.
  if (physics_held_members) physics_system_.set_suspended_entities(registry_, physics_suspended_entities_);
}

std::string RuntimeWorld::entity_label(StableEntityId id) const {
  const std::optional<std::string> path = registry_.entity_path(id);
  return path ? *path : "entity " + std::to_string(id.value);
}

void RuntimeWorld::note_oversized_meshes() {
  // The header tells the vertex count without decoding the rest, so a mesh whose vertices
  // alone pass what one mesh may take is told now, before anything draws it.
  for (const auto& [id, blob] : assets_) {
    if (blob.kind != AssetKind::Mesh || blob.compressed_payload.empty()) continue;
    const std::vector<std::uint8_t> header = inflate_cooked_asset_payload_prefix(blob, 16);
    const std::optional<std::uint32_t> vertices = mesh_geometry_payload_vertex_count(ByteSpan(header.data(), header.size()));
    if (!vertices) continue;
    if (const std::optional<std::string> refusal = mesh_decoded_size_refusal(*vertices, 0)) {
      const std::string label = !blob.name.empty() ? blob.name : !blob.source_uri.empty() ? blob.source_uri : std::to_string(id.value);
      content_notices_.push_back("mesh \"" + label + "\" (" + std::to_string(*vertices) + " vertices) is not shown: " + *refusal);
    }
  }
}

void RuntimeWorld::note_component_refusals() {
  std::size_t left_out = 0;
  for (const RuntimeRegistry::ComponentRefusal& refusal : registry_.take_component_refusals(&left_out)) {
    const std::optional<std::size_t> type = authored_component_index(refusal.type_id);
    const std::string type_name =
        type ? std::string(authored_component_type_names[*type]) : "component " + std::to_string(refusal.type_id.value);
    content_notices_.push_back(entity_label(refusal.entity) + ": its " + type_name + " was left out: " + refusal.reason);
  }
  if (left_out > 0) content_notices_.push_back(std::to_string(left_out) + " more components were left out");
}

bool RuntimeWorld::break_parent_cycles(const std::vector<StableEntityId>* starts) {
  // Every entity has one parent at most, so the parents followed from any entity either end
  // at a root or run into a cycle. Each entity is walked once; a cycle is made a tree by
  // taking the parent from its member with the first path, so the same scene always breaks
  // at the same entity.
  enum class Walk : unsigned char { OnPath, Done };
  std::unordered_map<StableEntityId, Walk> walked;
  std::vector<StableEntityId> path;
  bool changed = false;
  const auto walk_from = [&](StableEntityId start) {
    path.clear();
    std::optional<StableEntityId> current = start;
    while (current && registry_.contains(*current)) {
      const auto [seen, fresh] = walked.try_emplace(*current, Walk::OnPath);
      if (!fresh) {
        if (seen->second == Walk::OnPath) {
          std::vector<StableEntityId> cycle(std::find(path.begin(), path.end(), *current), path.end());
          std::vector<std::string> labels;
          for (StableEntityId id : cycle) labels.push_back(entity_label(id));
          const std::size_t first =
              static_cast<std::size_t>(std::min_element(labels.begin(), labels.end()) - labels.begin());
          registry_.set_parent(cycle[first], std::nullopt);
          changed = true;
          if (cycle.size() == 1) {
            content_notices_.push_back(labels[0] + " names itself as its parent; it is placed at the root");
          } else {
            // Named from the broken member on, each followed by its parent.
            std::rotate(labels.begin(), labels.begin() + static_cast<std::ptrdiff_t>(first), labels.end());
            std::string members;
            for (std::size_t i = 0; i < labels.size(); ++i) {
              members += (i == 0 ? "" : i + 1 == labels.size() ? " and " : ", ") + labels[i];
            }
            content_notices_.push_back("the parents of " + members + " form a cycle; " + labels[0] +
                                       " is placed at the root");
          }
        }
        break;
      }
      path.push_back(*current);
      current = registry_.parent(*current);
    }
    for (StableEntityId id : path) walked[id] = Walk::Done;
  };
  if (starts != nullptr) {
    for (StableEntityId id : *starts) walk_from(id);
  } else {
    for (StableEntityId id : registry_.entity_ids()) walk_from(id);
  }
  if (changed) hierarchy_order_dirty_ = true;
  return changed;
}

void RuntimeWorld::load_snapshot(const CookedSceneSnapshot& snapshot) {
  clear_transient_simulation_state();
  ui_system_.clear(registry_);
  const bool had_suspended = !physics_suspended_entities_.empty();
  physics_suspended_entities_.clear();
  world_settings_ = snapshot.world_settings;

  assets_.clear();
  for (const CookedAssetBlob& blob : snapshot.assets) assets_.insert_or_assign(blob.asset_id, blob);
  physics_system_.retain_mesh_collider_artifacts_if([this](StableAssetId id, std::uint64_t artifact_hash) {
    const auto found = assets_.find(id);
    return found != assets_.end() && found->second.kind == AssetKind::Mesh &&
           (found->second.content_hash == 0 || found->second.content_hash == artifact_hash);
  });
  sync_physics_mesh_asset_bounds();

  // Only what this content refuses is told: spawned copies of records refused before are not.
  registry_.take_component_refusals();
  live_edit_applier_.load_snapshot(snapshot, registry_);
  content_notices_.clear();
  note_component_refusals();
  break_parent_cycles(nullptr);
  note_oversized_meshes();
  // Released only once the new entities are in, so no body is built for the old scene.
  hand_empty_suspension_set_to_physics(had_suspended);
  ui_system_.invalidate();
  script_system_->load_snapshot(registry_, assets_);

  hierarchy_order_dirty_ = true;
  reset_transforms_to_base();
  apply_authored_hierarchy();

  const bool pending = !mesh_colliders_resolved(true);
  if (pending != static_mesh_collision_bootstrap_pending_) {
    static_mesh_collision_bootstrap_pending_ = pending;
    physics_accumulator_ = 0.0f;
  }
  if (!simulation_enabled_) physics_system_.prepare(registry_);
  simulation_tick_ = 0;
  recorder_.clear();
}

bool RuntimeWorld::apply_patch(const LiveEditPatch& patch, bool rebuild_affected_bodies) {
  const bool hierarchy_affecting = !simulation_enabled_ && touches_transforms_or_entities(patch);
  std::unordered_set<StableEntityId> affected = entities_affected_by(registry_, patch);

  registry_.take_component_refusals();
  if (!live_edit_applier_.apply_patch(patch, registry_)) return false;
  note_component_refusals();
  if (!patch.replace_entities.empty()) {
    std::vector<StableEntityId> replaced;
    replaced.reserve(patch.replace_entities.size());
    for (const CookedEntity& entity : patch.replace_entities) replaced.push_back(entity.entity_id);
    break_parent_cycles(&replaced);
  }

  hierarchy_order_dirty_ = true;
  ui_system_.invalidate();
  if (patch.has_world_settings) world_settings_ = patch.world_settings;
  for (StableAssetId id : patch.delete_assets) assets_.erase(id);
  for (const CookedAssetBlob& blob : patch.replace_assets) assets_.insert_or_assign(blob.asset_id, blob);
  sync_physics_mesh_asset_bounds();
  script_system_->apply_patch(registry_, assets_, patch);

  if (!mesh_colliders_resolved(true) && !static_mesh_collision_bootstrap_pending_) {
    static_mesh_collision_bootstrap_pending_ = true;
    physics_accumulator_ = 0.0f;
  }
  if (hierarchy_affecting) {
    reset_transforms_to_base();
    apply_authored_hierarchy();
  }
  if (rebuild_affected_bodies) {
    expand_with_descendants(registry_, affected);
    if (!affected.empty()) {
      if (!hierarchy_affecting && !patch.preserve_simulation_state) {
        reset_transforms_to_base(affected);
        apply_authored_hierarchy(affected);
      }
      physics_system_.set_suspended_entities(registry_, physics_suspended_entities_);
      physics_system_.rebuild_bodies_of(registry_, affected);
    }
  }
  return true;
}

std::optional<RuntimeTransform> RuntimeWorld::world_transform(StableEntityId id) const {
  return registry_.runtime_transform(id);
}

// Assets --------------------------------------------------------------------------------------

const CookedAssetBlob* RuntimeWorld::asset(StableAssetId id) const {
  const auto found = assets_.find(id);
  return found == assets_.end() ? nullptr : &found->second;
}

std::vector<StableAssetId> RuntimeWorld::asset_ids(AssetKind kind) const {
  std::vector<StableAssetId> ids;
  for (const auto& [id, blob] : assets_) {
    if (blob.kind == kind) ids.push_back(id);
  }
  return ids;
}

std::uint64_t RuntimeWorld::retained_compressed_payload_bytes(AssetKind kind) const {
  std::uint64_t total = 0;
  for (const auto& [id, blob] : assets_) {
    if (blob.kind == kind) total += blob.compressed_payload.size();
  }
  return total;
}

bool RuntimeWorld::set_asset_content_metadata(StableAssetId id, std::uint64_t content_hash,
                                              std::uint64_t uncompressed_size, std::uint64_t compressed_size) {
  const auto found = assets_.find(id);
  if (found == assets_.end() || content_hash == 0) return false;
  CookedAssetBlob& blob = found->second;
  if (blob.kind != AssetKind::Texture && blob.kind != AssetKind::Mesh && blob.kind != AssetKind::Sound &&
      blob.kind != AssetKind::Font) {
    return false;
  }
  if (blob.content_hash != 0 && blob.content_hash != content_hash) return false;
  blob.content_hash = content_hash;
  if (uncompressed_size != 0) blob.uncompressed_size = uncompressed_size;
  if (compressed_size != 0) blob.compressed_size = compressed_size;
  return true;
}

void RuntimeWorld::clear_asset_payload(StableAssetId id, std::uint64_t content_hash) {
  const auto found = assets_.find(id);
  if (found == assets_.end() || found->second.content_hash != content_hash) return;
  std::vector<std::uint8_t>().swap(found->second.compressed_payload);
}

bool RuntimeWorld::set_mesh_collider_artifact(StableAssetId id, std::uint64_t content_hash,
                                              std::span<const std::uint8_t> artifact, std::string* error) {
  const auto found = assets_.find(id);
  if (found == assets_.end() || found->second.kind != AssetKind::Mesh) {
    if (error != nullptr) *error = "mesh collider source asset is not in the runtime world";
    return false;
  }
  if (content_hash != 0 && found->second.content_hash != 0 && content_hash != found->second.content_hash) {
    if (error != nullptr) *error = "mesh collider artifact source hash is stale";
    return false;
  }
  if (!physics_system_.set_mesh_collider_artifact(registry_, id, content_hash, artifact, error)) return false;
  set_static_mesh_collision_bootstrap_pending(!mesh_colliders_resolved(true));
  return true;
}

bool RuntimeWorld::has_mesh_collider_artifact(StableAssetId id, std::uint64_t content_hash) const {
  return physics_system_.has_mesh_collider_artifact(id, content_hash);
}

// Physics readiness ------------------------------------------------------------------------------

void RuntimeWorld::set_static_mesh_collision_bootstrap_pending(bool pending) {
  if (pending == static_mesh_collision_bootstrap_pending_) return;
  static_mesh_collision_bootstrap_pending_ = pending;
  physics_accumulator_ = 0.0f;
}

bool RuntimeWorld::mesh_colliders_resolved(bool static_only) const {
  bool resolved = true;
  registry_.entt_registry()
      .view<StableIdComponent, MeshCollider, RigidBody>(ecs::exclude<RuntimeDisabledInHierarchy>)
      .each([&](const StableIdComponent& sid, const MeshCollider& collider, const RigidBody& body) {
        if (!resolved || body.body_type == 1) return;
        if (static_only && body.body_type != 0) return;
        const auto found = collider.asset_id.value == 0 ? assets_.end() : assets_.find(collider.asset_id);
        resolved = found != assets_.end() && found->second.kind == AssetKind::Mesh &&
                   physics_system_.has_mesh_collider_artifact(collider.asset_id, found->second.content_hash) &&
                   physics_system_.has_body(sid.id);
      });
  return resolved;
}

// Hierarchy -------------------------------------------------------------------------------------

void RuntimeWorld::reset_transforms_to_base() { nalvo::reset_transforms_to_base(registry_); }

void RuntimeWorld::reset_transforms_to_base(const std::unordered_set<StableEntityId>& ids) {
  nalvo::reset_transforms_to_base(registry_, ids);
}

void RuntimeWorld::apply_runtime_transform_overrides() { nalvo::apply_runtime_transform_overrides(registry_); }

void RuntimeWorld::refresh_hierarchy_order() {
  if (!hierarchy_order_dirty_) return;
  hierarchy_plan_ = HierarchyPlan(registry_, build_hierarchy_order(registry_));
  hierarchy_order_dirty_ = false;
}

void RuntimeWorld::apply_authored_hierarchy() {
  refresh_hierarchy_order();
  nalvo::apply_authored_hierarchy(registry_, hierarchy_plan_);
}

void RuntimeWorld::apply_authored_hierarchy(const std::unordered_set<StableEntityId>& ids) {
  nalvo::apply_authored_hierarchy(registry_, ids);
}

}  // namespace nalvo
