// The native per-frame jobs that scripts install as runtime components: tweens, followers
// of dynamic bodies, spin, orbit, ping-pong, pulse and lifetimes. Each kind is one pass over
// its view; finished tweens and expired entities are removed after their pass, so no view
// changes while it is walked.

#include <algorithm>
#include <cmath>

#include "nalvo/runtime_world/runtime_world.h"
#include "nalvo/runtime_world/script_physics.h"
#include "nalvo/world/transform_hierarchy.h"
#include "nalvo/world/transform_math.h"

namespace nalvo {

namespace {

float eased(std::uint32_t easing, float t) {
  switch (easing) {
    case 1:
      return t * t * (3.0f - 2.0f * t);
    case 2:
      return t * t;
    case 3:
      return 1.0f - (1.0f - t) * (1.0f - t);
    default:
      return t;
  }
}

Vec3 to_vec(const std::array<float, 3>& a) { return {a[0], a[1], a[2]}; }

Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

bool is_dynamic_body(const ecs::Registry& registry, ecs::Entity entity) {
  const RigidBody* body = registry.try_get<RigidBody>(entity);
  return body != nullptr && body->body_type == 1;
}

// Hands the pose just written to a dynamic body's physics control, in world terms when the
// entity resolves through its ancestors, else in the local terms just written. Other
// entities have no body to steer.
void hand_to_physics(RuntimeRegistry& registry, ecs::Entity entity, StableEntityId id, bool translation,
                     bool rotation) {
  ecs::Registry& r = registry.entt_registry();
  if (!(translation || rotation) || !is_dynamic_body(r, entity)) return;
  const std::optional<RuntimeTransform> world = resolved_runtime_world_transform(registry, id);
  const RuntimeTransform& pose = world ? *world : r.get<RuntimeTransform>(entity);
  if (translation) apply_dynamic_position_control(r, entity, pose.translation);
  if (rotation) apply_dynamic_rotation_control(r, entity, pose.rotation);
}

}  // namespace

void RuntimeWorld::tick_runtime_orchestration(float delta_seconds) {
  ecs::Registry& r = registry_.entt_registry();
  const float dt = std::max(delta_seconds, 0.0f);
  const auto enabled = ecs::exclude<RuntimeDisabledInHierarchy>;

  // 1. Tweens.
  std::vector<ecs::Entity> finished;
  std::unordered_set<StableEntityId> rescaled;
  r.view<StableIdComponent, RuntimeTransform, RuntimeTransformOverride, RuntimeTransformTween>(enabled).each(
      [&](ecs::Entity entity, const StableIdComponent& sid, RuntimeTransform& live, RuntimeTransformOverride& o,
          RuntimeTransformTween& tween) {
        tween.elapsed_seconds += dt;
        const float t = std::clamp(tween.elapsed_seconds / std::max(tween.duration_seconds, 1e-6f), 0.0f, 1.0f);
        const float e = eased(tween.easing, t);
        RuntimeTransform pose = tween.start;
        for (int i = 0; i < 3; ++i) {
          if (tween.translation) pose.translation[i] += (tween.target.translation[i] - tween.start.translation[i]) * e;
          if (tween.scale) pose.scale[i] += (tween.target.scale[i] - tween.start.scale[i]) * e;
        }
        if (tween.rotation) {
          pose.rotation =
              quat_to_array(quat_slerp(quat_from_array(tween.start.rotation), quat_from_array(tween.target.rotation), e));
        }
        // Ends far apart can overflow on the way; the entity then stays where it was.
        if (!finite_pose(pose)) return;
        o.value = pose;
        o.translation = o.translation || tween.translation;
        o.rotation = o.rotation || tween.rotation;
        o.scale = o.scale || tween.scale;
        live = pose;
        hand_to_physics(registry_, entity, sid.id, tween.translation, tween.rotation);
        if (tween.elapsed_seconds >= tween.duration_seconds) {
          finished.push_back(entity);
          if (tween.scale) rescaled.insert(sid.id);
        }
      });
  for (ecs::Entity entity : finished) {
    if (r.valid(entity)) r.remove<RuntimeTransformTween>(entity);
  }
  if (!rescaled.empty()) rebuild_bodies_within_tick(rescaled);

  // 2. Followers that are dynamic bodies; the others move after physics (visual followers).
  r.view<StableIdComponent, RuntimeTransform, RuntimeTransformOverride, RuntimeFollowTarget>(enabled).each(
      [&](ecs::Entity entity, const StableIdComponent& sid, RuntimeTransform& live, RuntimeTransformOverride& o,
          const RuntimeFollowTarget& follow) {
        if (!is_dynamic_body(r, entity) || !registry_.enabled_in_hierarchy(follow.target_id)) return;
        const std::optional<RuntimeTransform> from = resolved_runtime_world_transform(registry_, sid.id);
        const std::optional<RuntimeTransform> target = resolved_runtime_world_transform(registry_, follow.target_id);
        if (!from || !target) return;
        const float alpha = follow.response <= 0.0f ? 1.0f : 1.0f - std::exp(-follow.response * dt);
        RuntimeTransform world = *from;
        for (int i = 0; i < 3; ++i) {
          world.translation[i] =
              from->translation[i] + (target->translation[i] + follow.offset[i] - from->translation[i]) * alpha;
        }
        if (follow.copy_rotation) {
          world.rotation =
              quat_to_array(quat_slerp(quat_from_array(from->rotation), quat_from_array(target->rotation), alpha));
        }
        RuntimeTransform local = world;
        if (const std::optional<StableEntityId> parent = registry_.parent(sid.id)) {
          if (const std::optional<RuntimeTransform> parent_world = resolved_runtime_world_transform(registry_, *parent)) {
            local = local_runtime_transform_from_world(*parent_world, world);
          }
        }
        if (!finite_pose(world) || !finite_pose(local)) return;
        o.value = local;
        o.translation = true;
        o.rotation = o.rotation || follow.copy_rotation;
        live = local;
        apply_dynamic_position_control(r, entity, world.translation);
        if (follow.copy_rotation) apply_dynamic_rotation_control(r, entity, world.rotation);
      });

  // 3. Spin about the entity's own axis, accumulated in the override.
  r.view<StableIdComponent, RuntimeTransform, RuntimeTransformOverride, RuntimeSpinMotion>(enabled).each(
      [&](ecs::Entity entity, const StableIdComponent& sid, RuntimeTransform& live, RuntimeTransformOverride& o,
          const RuntimeSpinMotion& spin) {
        const Vec3 a = vec3_normalize(to_vec(spin.axis));
        Quat d;
        if (std::fabs(a.x) > transform_epsilon || std::fabs(a.y) > transform_epsilon || std::fabs(a.z) > transform_epsilon) {
          const float h = spin.radians_per_second * dt * 0.5f;
          const float s = std::sin(h);
          d = quat_normalize(Quat{std::cos(h), a.x * s, a.y * s, a.z * s});
        }
        const std::array<float, 4> rotation = quat_to_array(quat_multiply(quat_from_array(o.value.rotation), d));
        if (!std::isfinite(rotation[0]) || !std::isfinite(rotation[1]) || !std::isfinite(rotation[2]) ||
            !std::isfinite(rotation[3])) {
          return;
        }
        o.value.rotation = rotation;
        o.rotation = true;
        live = o.value;
        hand_to_physics(registry_, entity, sid.id, false, true);
      });

  // 4. Orbit around a centre in the plane across the axis.
  r.view<StableIdComponent, RuntimeTransform, RuntimeTransformOverride, RuntimeOrbitMotion>(enabled).each(
      [&](ecs::Entity entity, const StableIdComponent& sid, RuntimeTransform& live, RuntimeTransformOverride& o,
          RuntimeOrbitMotion& orbit) {
        orbit.angle += orbit.radians_per_second * dt;
        const Vec3 a = vec3_normalize(to_vec(orbit.axis));
        const Vec3 reference = std::fabs(a.y) < 0.9f ? Vec3{0, 1, 0} : Vec3{1, 0, 0};
        const Vec3 u = vec3_normalize(cross(a, reference));
        const Vec3 v = vec3_normalize(cross(a, u));
        const float cu = std::cos(orbit.angle) * orbit.radius;
        const float sv = std::sin(orbit.angle) * orbit.radius;
        const std::array<float, 3> at{orbit.center[0] + u.x * cu + v.x * sv, orbit.center[1] + u.y * cu + v.y * sv,
                                      orbit.center[2] + u.z * cu + v.z * sv};
        if (!std::isfinite(at[0]) || !std::isfinite(at[1]) || !std::isfinite(at[2])) return;
        o.value.translation = at;
        o.translation = true;
        live = o.value;
        hand_to_physics(registry_, entity, sid.id, true, false);
      });

  // 5. Ping-pong along an axis, added to this frame's pose.
  r.view<StableIdComponent, RuntimeTransform, RuntimePingPongMotion>(enabled).each(
      [&](ecs::Entity entity, const StableIdComponent& sid, RuntimeTransform& live, RuntimePingPongMotion& motion) {
        motion.phase += motion.radians_per_second * dt;
        const float s = std::sin(motion.phase) * motion.amplitude;
        const Vec3 a = vec3_normalize(to_vec(motion.axis));
        RuntimeTransform moved = live;
        moved.translation[0] += a.x * s;
        moved.translation[1] += a.y * s;
        moved.translation[2] += a.z * s;
        if (!finite_pose(moved)) return;
        live = moved;
        hand_to_physics(registry_, entity, sid.id, true, false);
      });

  // 6. Pulse of the whole scale; never down to nothing, never handed to physics.
  r.view<RuntimeTransform, RuntimePulseMotion>(enabled).each([&](RuntimeTransform& live, RuntimePulseMotion& pulse) {
    pulse.phase += pulse.radians_per_second * dt;
    const float k = std::max(1.0f + std::sin(pulse.phase) * pulse.amplitude, 0.001f);
    RuntimeTransform pulsed = live;
    for (float& s : pulsed.scale) s *= k;
    if (finite_pose(pulsed)) live = pulsed;
  });

  // 7. Lifetimes: an expired entity goes with its whole subtree.
  std::unordered_set<StableEntityId> expired;
  r.view<StableIdComponent, RuntimeLifetime>(enabled).each(
      [&](const StableIdComponent& sid, RuntimeLifetime& lifetime) {
        lifetime.remaining_seconds -= dt;
        if (lifetime.remaining_seconds <= 0.0f) expired.insert(sid.id);
      });
  if (!expired.empty()) {
    expand_with_descendants(registry_, expired);
    for (StableEntityId id : expired) registry_.destroy_entity(id);
    rebuild_bodies_within_tick(expired);
    runtime_structure_changed_ = true;
    hierarchy_order_dirty_ = true;
  }
}

}  // namespace nalvo
