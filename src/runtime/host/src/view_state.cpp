#include "view_state.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "asset_streaming.h"
#include "authoring_previews.h"
#include "host_geometry.h"
#include "selection_state.h"

namespace nalvo::runtime {
namespace {

using nalvo::render::CameraItem;
using nalvo::render::LightItem;
using nalvo::render::RenderItem;

struct Pose {
  Vec3 position{};
  Quat rotation{};
  Vec3 scale{1, 1, 1};
};

Pose pose_of(const RuntimeTransform& t) {
  return {to_vec3(t.translation), quat_from_array(t.rotation), to_vec3(t.scale)};
}

Pose pose_of(const Transform& t) {
  return {to_vec3(t.translation), quat_from_euler_xyz(t.rotation_radians), to_vec3(t.scale)};
}

Vec3 light_direction(Quat rotation) {
  Vec3 d = normalize(quat_rotate(rotation, Vec3{0, 0, -1}));
  return {-d.x, -d.y, -d.z};
}

// The preview delta of the entity's authored world transform, when one of its previews (or
// an ancestor's) is shown.
void apply_preview_delta_locked(RuntimeAppState& s, StableEntityId entity, Pose& pose) {
  if (!entity_under_shown_preview_locked(s, entity)) return;
  std::optional<Transform> base = authored_world_transform_locked(s, entity, false, 0);
  std::optional<Transform> previewed = authored_world_transform_locked(s, entity, true, 0);
  if (base && previewed) apply_authoring_preview_delta(pose.position, pose.rotation, pose.scale, *base, *previewed);
}

}  // namespace

bool smoothing_allowed_locked(const RuntimeAppState& s) {
  return (s.tool_mode && !s.simulation_playing) || (s.simulation_playing && !s.authoring_previews_enabled);
}

std::optional<RuntimeTransform> runtime_transform_component_locked(const RuntimeAppState& s, StableEntityId entity) {
  const RuntimeTransform* t = s.world.registry().try_get<RuntimeTransform>(entity);
  if (t == nullptr) return std::nullopt;
  return *t;
}

void apply_authoring_preview_delta(Vec3& position, Quat& rotation, Vec3& scale, const Transform& base,
                                   const Transform& preview) {
  position = position + (to_vec3(preview.translation) - to_vec3(base.translation));
  Quat delta = quat_mul(quat_from_euler_xyz(preview.rotation_radians), quat_conj(quat_from_euler_xyz(base.rotation_radians)));
  rotation = quat_normalize(quat_mul(delta, quat_normalize(rotation)));
  float* axes[3] = {&scale.x, &scale.y, &scale.z};
  for (int i = 0; i < 3; ++i) {
    float b = std::fabs(base.scale[i]) <= 1e-6f ? 1.0f : base.scale[i];
    *axes[i] *= preview.scale[i] / b;
  }
}

namespace {

// What one entity contributes to the view.
struct EntityView {
  std::optional<LightItem> light;
  std::optional<CameraItem> camera;
  std::optional<RenderItem> item;
};

EntityView extract_entity_locked(RuntimeAppState& s, StableEntityId id) {
  EntityView out;
  RuntimeRegistry& registry = s.world.registry();
  const PropertyPreviewOverrides& overrides = s.property_previews;
  if (registry.try_get<RuntimeDisabledInHierarchy>(id) != nullptr) return out;
  const RuntimeTransform* runtime = registry.try_get<RuntimeTransform>(id);
  std::optional<Transform> authored = registry.transform(id);
  if (runtime == nullptr && !authored) return out;
  Pose pose = runtime != nullptr ? pose_of(*runtime) : pose_of(*authored);
  apply_preview_delta_locked(s, id, pose);
  std::string path = registry.entity_path(id).value_or("");

  if (std::optional<Light> light = registry.light(id)) {
    LightItem& item = out.light.emplace();
    item.entity = id.value;
    item.path = path;
    item.kind = light->kind;
    item.position = pose.position;
    item.rotation = pose.rotation;
    item.color = light->color;
    item.intensity = light->intensity;
    item.range = light->range;
    item.casts_shadow = light->casts_shadows;
    if (auto c = overrides.light_color_previews.find(id); c != overrides.light_color_previews.end()) item.color = c->second;
    if (auto i = overrides.light_intensity_previews.find(id); i != overrides.light_intensity_previews.end()) {
      item.intensity = i->second;
    }
    if (auto r = overrides.light_range_previews.find(id); r != overrides.light_range_previews.end()) item.range = r->second;
    if (item.kind == 1) item.direction = light_direction(item.rotation);
  }
  if (std::optional<Camera> camera = registry.camera(id)) {
    CameraItem& item = out.camera.emplace();
    item.entity = id.value;
    item.path = path;
    item.position = pose.position;
    item.rotation = pose.rotation;
    item.fov_degrees = camera->fov_degrees;
    item.near = camera->near_clip;
    item.far = camera->far_clip;
    item.primary = camera->primary;
  }

  std::optional<RenderShape> shape = registry.render_shape(id);
  std::optional<MeshAsset> mesh = registry.mesh_asset(id);
  if (!shape && !mesh) return out;
  RenderItem& item = out.item.emplace();
  item.entity = id.value;
  item.path = std::move(path);  // its last use
  item.name = registry.name(id).value_or("entity");
  item.authored_position = authored ? to_vec3(authored->translation) : to_vec3(runtime->translation);
  if (std::optional<Transform> local = local_base_transform_locked(s, id, true)) {
    item.local_position = to_vec3(local->translation);
  }
  item.position = pose.position;
  item.rotation = pose.rotation;
  item.scale = pose.scale;
  item.dimensions = {0.42f, 0.42f, 0.42f};
  if (const RigidBody* body = registry.try_get<RigidBody>(id)) {
    item.has_rigid_body = true;
    item.collider_kind = body->collider;
    item.collider_dimensions = to_vec3(body->collider_dimensions);
    if (auto o = overrides.collider_dimensions_previews.find(id); o != overrides.collider_dimensions_previews.end()) {
      item.collider_dimensions = to_vec3(o->second);
    }
  }
  if (shape) {
    item.shape_kind = shape->kind;
    item.base_color = shape->color;
    item.dimensions = to_vec3(shape->dimensions);
    if (auto o = overrides.render_shape_dimensions_previews.find(id); o != overrides.render_shape_dimensions_previews.end()) {
      item.dimensions = to_vec3(o->second);
    }
  }
  auto color_override = overrides.render_shape_color_previews.find(id);
  if (color_override != overrides.render_shape_color_previews.end()) item.base_color = color_override->second;
  if (mesh) {
    item.is_mesh = true;
    item.mesh_asset = mesh->asset_id.value;
    item.dimensions = {1, 1, 1};
    item.proxy_dimensions = to_vec3(mesh->proxy_dimensions);
    if (auto o = overrides.mesh_proxy_dimensions_previews.find(id); o != overrides.mesh_proxy_dimensions_previews.end()) {
      item.proxy_dimensions = to_vec3(o->second);
    }
    item.store_mesh = mesh->asset_path.size() > 13 && mesh->asset_path.rfind("nalvo-store://", 0) == 0;
    if (!shape && !registry.material_binding(id) && color_override == overrides.render_shape_color_previews.end()) {
      item.base_color = {1, 1, 1, 1};
    }
    if (const CookedAssetBlob* blob = s.world.asset(mesh->asset_id); blob != nullptr && blob->kind == AssetKind::Mesh) {
      const auto& size = blob->mesh_bounds_dimensions;
      if (size[0] > 0 && size[1] > 0 && size[2] > 0) {
        item.bounds_center = to_vec3(blob->mesh_bounds_center);
        item.bounds_size = to_vec3(size);
        item.proxy_dimensions = to_vec3(size);
      }
      item.mesh_generation = blob->content_hash;
    }
    // Drawn from its retained GPU buffers once uploaded; a shell stands in until then.
    item.proxy_shell = !mesh_geometry_for_asset_locked(s, mesh->asset_id, false).ready;
  }
  return out;
}

// What every refresh ends with, whole or targeted.
void finish_view_refresh_locked(RuntimeAppState& s) {
  s.view.status_text = s.view.items.empty() ? "waiting" : s.view.items.front().name;
  selection_upkeep_locked(s);
  apply_visual_transform_smoothing_locked(s);
  s.authored_delta_transform_smoothing.clear();
  s.view_revision = std::max(s.world.revision(), s.known_revision);
}

}  // namespace

void refresh_view_state_locked(RuntimeAppState& s) {
  ViewState& view = s.view;
  RuntimeRegistry& registry = s.world.registry();
  view.items.clear();
  view.lights.clear();
  view.cameras.clear();
  view.item_index.clear();
  view.light_index.clear();
  view.camera_index.clear();
  view.parents.clear();
  view.children.clear();

  const std::vector<StableEntityId> ids = registry.entity_ids();
  view.items.reserve(ids.size());
  view.item_index.reserve(ids.size());
  view.parents.reserve(ids.size());
  for (StableEntityId id : ids) {
    const std::optional<StableEntityId> parent = registry.parent(id);
    view.parents.emplace(id, parent);
    if (parent) view.children[*parent].push_back(id);
    EntityView extracted = extract_entity_locked(s, id);
    if (extracted.light) {
      view.light_index[id] = view.lights.size();
      view.lights.push_back(std::move(*extracted.light));
    }
    if (extracted.camera) {
      view.camera_index[id] = view.cameras.size();
      view.cameras.push_back(std::move(*extracted.camera));
    }
    if (extracted.item) {
      view.item_index[id] = view.items.size();
      view.items.push_back(std::move(*extracted.item));
    }
  }
  finish_view_refresh_locked(s);
}

void refresh_view_state_for_locked(RuntimeAppState& s, const std::unordered_set<StableEntityId>& touched) {
  ViewState& view = s.view;
  const RuntimeRegistry& registry = s.world.registry();
  if (view.parents.size() != registry.entity_count()) {
    refresh_view_state_locked(s);
    return;
  }
  // The touched entities and everything below them, whose poses follow theirs.
  std::vector<StableEntityId> dirty;
  std::unordered_set<StableEntityId> seen;
  std::vector<StableEntityId> stack(touched.begin(), touched.end());
  while (!stack.empty()) {
    const StableEntityId id = stack.back();
    stack.pop_back();
    if (!seen.insert(id).second) continue;
    auto known = view.parents.find(id);
    if (known == view.parents.end() || known->second != registry.parent(id)) {
      refresh_view_state_locked(s);  // a new entity or a new parent changes the layout
      return;
    }
    dirty.push_back(id);
    if (auto children = view.children.find(id); children != view.children.end()) {
      stack.insert(stack.end(), children->second.begin(), children->second.end());
    }
  }
  std::vector<std::pair<StableEntityId, EntityView>> extracted;
  extracted.reserve(dirty.size());
  for (StableEntityId id : dirty) {
    EntityView v = extract_entity_locked(s, id);
    if (v.item.has_value() != view.item_index.count(id) || v.light.has_value() != view.light_index.count(id) ||
        v.camera.has_value() != view.camera_index.count(id)) {
      refresh_view_state_locked(s);  // an entity starts or stops being drawn
      return;
    }
    extracted.emplace_back(id, std::move(v));
  }
  for (auto& [id, v] : extracted) {
    if (v.item) view.items[view.item_index[id]] = std::move(*v.item);
    if (v.light) view.lights[view.light_index[id]] = std::move(*v.light);
    if (v.camera) view.cameras[view.camera_index[id]] = std::move(*v.camera);
  }
  finish_view_refresh_locked(s);
}

void refresh_runtime_transforms_locked(RuntimeAppState& s) {
  ViewState& view = s.view;
  RuntimeRegistry& registry = s.world.registry();
  const auto& ecs = registry.entt_registry();
  for (auto handle : ecs.view<StableIdComponent, RuntimeTransform>()) {
    const StableEntityId id = ecs.get<StableIdComponent>(handle).id;
    const Pose pose = pose_of(ecs.get<RuntimeTransform>(handle));
    if (auto it = view.item_index.find(id); it != view.item_index.end()) {
      RenderItem& item = view.items[it->second];
      item.position = pose.position;
      item.rotation = pose.rotation;
      item.scale = pose.scale;
      if (item.skinned) item.animation_clock = s.world.simulation_enabled() ? s.world.simulation_time() : -1.0f;
      if (std::optional<Transform> local = local_base_transform_locked(s, id, true)) {
        item.local_position = to_vec3(local->translation);
      }
    }
    if (auto it = view.light_index.find(id); it != view.light_index.end()) {
      LightItem& light = view.lights[it->second];
      light.position = pose.position;
      light.rotation = pose.rotation;
      if (light.kind == 1) light.direction = light_direction(light.rotation);
    }
    if (auto it = view.camera_index.find(id); it != view.camera_index.end()) {
      view.cameras[it->second].position = pose.position;
      view.cameras[it->second].rotation = pose.rotation;
    }
  }

  if (!s.active_previews.empty()) {
    auto delta_for = [&](StableEntityId id, Vec3& position, Quat& rotation, Vec3& scale) -> bool {
      if (!entity_under_shown_preview_locked(s, id)) return false;
      std::optional<Transform> base = authored_world_transform_locked(s, id, false, 0);
      std::optional<Transform> previewed = authored_world_transform_locked(s, id, true, 0);
      if (!base || !previewed) return false;
      apply_authoring_preview_delta(position, rotation, scale, *base, *previewed);
      return true;
    };
    for (RenderItem& item : view.items) {
      const StableEntityId id{item.entity};
      delta_for(id, item.position, item.rotation, item.scale);
      if (std::optional<Transform> local = preview_local_transform_locked(s, id)) {
        item.local_position = to_vec3(local->translation);
      }
    }
    for (LightItem& light : view.lights) {
      Vec3 scale{1, 1, 1};
      if (delta_for(StableEntityId{light.entity}, light.position, light.rotation, scale) && light.kind == 1) {
        light.direction = light_direction(light.rotation);
      }
    }
    for (CameraItem& camera : view.cameras) {
      Vec3 scale{1, 1, 1};
      delta_for(StableEntityId{camera.entity}, camera.position, camera.rotation, scale);
    }
  }

  apply_visual_transform_smoothing_locked(s);
  s.authored_delta_transform_smoothing.clear();
  s.view_revision = std::max(s.world.revision(), s.known_revision);
}

void apply_visual_transform_smoothing_locked(RuntimeAppState& s) {
  auto& table = s.visual_transform_smoothing;
  if (table.empty()) return;
  if (!smoothing_allowed_locked(s)) {
    table.clear();
    return;
  }
  const float d = std::clamp(s.visual_smoothing_step, 0.008f, 0.02f);
  if (!(d > 0.0f)) {
    table.clear();
    return;
  }
  const SteadyTime now = std::chrono::steady_clock::now();
  for (auto it = table.begin(); it != table.end();) {
    const StableEntityId id = it->first;
    const VisualTransformSmoothing& entry = it->second;
    if (!s.world.registry().contains(id) || entity_under_shown_preview_locked(s, id) ||
        entity_preview_suspended_locked(s, id)) {
      it = table.erase(it);
      continue;
    }
    float t = std::clamp(std::chrono::duration<float>(now - entry.started_at).count() / d, 0.0f, 1.0f);
    if (t >= 1.0f) {
      it = table.erase(it);
      continue;
    }
    float k = std::clamp(t * t * (3.0f - 2.0f * t), 0.0f, 1.0f);
    Vec3 from_p = to_vec3(entry.from.translation), to_p = to_vec3(entry.to.translation);
    Vec3 from_s = to_vec3(entry.from.scale), to_s = to_vec3(entry.to.scale);
    Vec3 position = from_p + (to_p - from_p) * k;
    Vec3 scale = from_s + (to_s - from_s) * k;
    Quat rotation = quat_normalize(quat_slerp(quat_from_array(entry.from.rotation), quat_from_array(entry.to.rotation), k));
    if (auto i = s.view.item_index.find(id); i != s.view.item_index.end()) {
      auto& item = s.view.items[i->second];
      item.position = position;
      item.rotation = rotation;
      item.scale = scale;
    }
    if (auto i = s.view.light_index.find(id); i != s.view.light_index.end()) {
      auto& light = s.view.lights[i->second];
      light.position = position;
      light.rotation = rotation;
      if (light.kind == 1) light.direction = light_direction(rotation);
    }
    if (auto i = s.view.camera_index.find(id); i != s.view.camera_index.end()) {
      s.view.cameras[i->second].position = position;
      s.view.cameras[i->second].rotation = rotation;
    }
    ++it;
  }
}

}  // namespace nalvo::runtime
