#pragma once

// The physics the scripts reach: the four query callbacks the world hands to the script
// tick (with its physics system as the context), and the two commands that steer a
// dynamic body towards a pose through its RuntimePhysicsControl.

#include <array>

#include "nalvo/physics/physics_system.h"
#include "nalvo/registry/registry.h"
#include "nalvo/runtime_world/script_system.h"

namespace nalvo {

// PhysicsSystem::is_on_ground; false for a null context.
bool runtime_world_ground_query(void* context, RuntimeRegistry& registry, StableEntityId entity, float distance);
// PhysicsSystem::raycast. An ignored id of 0 ignores nothing. On a miss, or with a null
// context, `hit` is left as it was.
bool runtime_world_raycast_query(void* context, RuntimeRegistry& registry, const std::array<float, 3>& origin,
                                 const std::array<float, 3>& direction, float max_distance, StableEntityId ignored,
                                 LuaRaycastHit& hit);
// PhysicsSystem::sweep_box, with the raycast's rules.
bool runtime_world_box_sweep_query(void* context, RuntimeRegistry& registry, const std::array<float, 3>& center,
                                   const std::array<float, 3>& half_extents, const std::array<float, 4>& rotation,
                                   const std::array<float, 3>& displacement, StableEntityId ignored,
                                   LuaRaycastHit& hit);
// The body's angular velocity when `angular`, else its linear one. False, leaving
// `velocity` alone, when the entity has no body or the context is null.
bool runtime_world_velocity_query(void* context, RuntimeRegistry& registry, StableEntityId entity, bool angular,
                                  std::array<float, 3>& velocity);

// The four callbacks above with `physics` as their context.
ScriptPhysicsQueries runtime_world_physics_queries(PhysicsSystem* physics);

// On an entity whose RigidBody is dynamic: sets the target position (or rotation, w x y z)
// of its RuntimePhysicsControl, adding a default control when it has none. Nothing on
// any other entity.
void apply_dynamic_position_control(ecs::Registry& registry, ecs::Entity entity,
                                    const std::array<float, 3>& world_translation);
void apply_dynamic_rotation_control(ecs::Registry& registry, ecs::Entity entity,
                                    const std::array<float, 4>& world_rotation);

}  // namespace nalvo
