#include "nalvo/runtime_world/script_physics.h"

#include <optional>

namespace nalvo {

namespace {

PhysicsSystem* physics_of(void* context) { return static_cast<PhysicsSystem*>(context); }

std::optional<StableEntityId> ignored_entity(StableEntityId ignored) {
  return ignored.value == 0 ? std::nullopt : std::optional<StableEntityId>(ignored);
}

// The record a hit starts from; copied out only on a hit.
PhysicsRaycastHit blank_hit() {
  PhysicsRaycastHit hit;
  hit.normal = {0, 1, 0};
  return hit;
}

void copy_hit(const PhysicsRaycastHit& from, LuaRaycastHit& to) {
  to.entity = from.entity;
  to.position = from.position;
  to.normal = from.normal;
  to.distance = from.distance;
}

bool is_dynamic_body(ecs::Registry& registry, ecs::Entity entity) {
  const RigidBody* body = registry.try_get<RigidBody>(entity);
  return body != nullptr && body->body_type == 1;
}

RuntimePhysicsControl current_control(ecs::Registry& registry, ecs::Entity entity) {
  const RuntimePhysicsControl* control = registry.try_get<RuntimePhysicsControl>(entity);
  return control != nullptr ? *control : RuntimePhysicsControl{};
}

}  // namespace

bool runtime_world_ground_query(void* context, RuntimeRegistry& registry, StableEntityId entity, float distance) {
  if (context == nullptr) return false;
  return physics_of(context)->is_on_ground(registry, entity, distance);
}

bool runtime_world_raycast_query(void* context, RuntimeRegistry& registry, const std::array<float, 3>& origin,
                                 const std::array<float, 3>& direction, float max_distance, StableEntityId ignored,
                                 LuaRaycastHit& hit) {
  if (context == nullptr) return false;
  PhysicsRaycastHit found = blank_hit();
  if (!physics_of(context)->raycast(registry, origin, direction, max_distance, ignored_entity(ignored), found)) {
    return false;
  }
  copy_hit(found, hit);
  return true;
}

bool runtime_world_box_sweep_query(void* context, RuntimeRegistry& registry, const std::array<float, 3>& center,
                                   const std::array<float, 3>& half_extents, const std::array<float, 4>& rotation,
                                   const std::array<float, 3>& displacement, StableEntityId ignored,
                                   LuaRaycastHit& hit) {
  if (context == nullptr) return false;
  PhysicsRaycastHit found = blank_hit();
  if (!physics_of(context)->sweep_box(registry, center, half_extents, rotation, displacement, ignored_entity(ignored),
                                      found)) {
    return false;
  }
  copy_hit(found, hit);
  return true;
}

bool runtime_world_velocity_query(void* context, RuntimeRegistry& registry, StableEntityId entity, bool angular,
                                  std::array<float, 3>& velocity) {
  if (context == nullptr) return false;
  PhysicsSystem& physics = *physics_of(context);
  const std::optional<std::array<float, 3>> found =
      angular ? physics.angular_velocity(registry, entity) : physics.linear_velocity(registry, entity);
  if (!found) return false;
  velocity = *found;
  return true;
}

ScriptPhysicsQueries runtime_world_physics_queries(PhysicsSystem* physics) {
  return {physics, &runtime_world_ground_query, &runtime_world_raycast_query, &runtime_world_box_sweep_query,
          &runtime_world_velocity_query};
}

void apply_dynamic_position_control(ecs::Registry& registry, ecs::Entity entity,
                                    const std::array<float, 3>& world_translation) {
  if (!is_dynamic_body(registry, entity)) return;
  RuntimePhysicsControl control = current_control(registry, entity);
  control.target_position = world_translation;
  control.has_target_position = true;
  registry.emplace_or_replace<RuntimePhysicsControl>(entity, control);
}

void apply_dynamic_rotation_control(ecs::Registry& registry, ecs::Entity entity,
                                    const std::array<float, 4>& world_rotation) {
  if (!is_dynamic_body(registry, entity)) return;
  RuntimePhysicsControl control = current_control(registry, entity);
  control.target_rotation = world_rotation;
  control.has_target_rotation = true;
  registry.emplace_or_replace<RuntimePhysicsControl>(entity, control);
}

}  // namespace nalvo
