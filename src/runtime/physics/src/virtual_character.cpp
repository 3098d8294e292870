/*
 * Moves an upright-standing capsule through the Bullet world with sweeps and contact queries, and
 * writes only its own pose and ground state plus impulses on dynamic bodies it runs into. Each
 * extended_update pushes the capsule out of overlaps, slides it along its velocity, probes the
 * ground, then tries to stick to the floor or climb a step. The movement helpers all rest on
 * sweep(), which holds the capsule a padding short of surfaces. The ground state left by one
 * update decides how the next one behaves, so updates must run in order on the same object.
 */
#include "virtual_character.h"

#include <algorithm>
#include <cmath>

namespace nalvo::physics {
namespace {

// Serves as a length, as a tolerance on dot products and, in places, directly against squared
// lengths, where it stands for a length of about 0.003. Changing it shifts all three.
constexpr float epsilon = 1e-5f;

btVector3 horizontal(const btVector3& v) { return btVector3(v.x(), 0, v.z()); }

// Keeps the closest sweep hit that the character moves into; surfaces it is leaving (normal
// along the motion) are skipped so a character resting against a wall can move away from it.
struct CharacterSweepCallback : btCollisionWorld::ClosestConvexResultCallback {
  CharacterSweepCallback(const btVector3& from, const btVector3& to, const btVector3& direction)
      : ClosestConvexResultCallback(from, to), direction_(direction) {}

  btScalar addSingleResult(btCollisionWorld::LocalConvexResult& result, bool normal_in_world_space) override {
    btVector3 normal = normal_in_world_space
                           ? result.m_hitNormalLocal
                           : result.m_hitCollisionObject->getWorldTransform().getBasis() * result.m_hitNormalLocal;
    // With motion (1,0,0), a wall normal (-1,0,0) gives -1 and is kept, while a floor normal
    // (0,1,0) gives 0 and is skipped, so level walking isn't stopped by the floor. Returning 1
    // without recording a hit leaves the sweep free to find a surface farther on.
    if (normal.dot(direction_) > -epsilon) return btScalar(1);
    return ClosestConvexResultCallback::addSingleResult(result, normal_in_world_space);
  }

  btVector3 direction_;
};

// Sums the push-out vectors of the penetrating contacts into one correction. Opposite pushes
// cancel, so contacts can be above zero while the correction is nearly zero.
struct PenetrationCallback : btCollisionWorld::ContactResultCallback {
  explicit PenetrationCallback(const btCollisionObject* self) : self_(self) {}

  btScalar addSingleResult(btManifoldPoint& point, const btCollisionObjectWrapper* a, int, int,
                           const btCollisionObjectWrapper*, int, int) override {
    const btScalar depth = point.getDistance();
    if (depth >= 0) return 0;
    // The normal points from B towards A; move ourselves out of the other object.
    const btVector3 out = a->getCollisionObject() == self_ ? point.m_normalWorldOnB : -point.m_normalWorldOnB;
    // Depth is negative here, so -depth is how far to move: a distance of -0.03 with an upward
    // normal adds 0.03 upwards.
    correction += out * -depth;
    ++contacts;
    return 0;
  }

  const btCollisionObject* self_;
  btVector3 correction{0, 0, 0};
  int contacts = 0;
};

}  // namespace

VirtualCharacter::VirtualCharacter(const CharacterSettings& settings, const btVector3& position,
                                   const btQuaternion& rotation, std::uint64_t user_data)
    : settings_(settings),
      shape_(settings.radius, 2.0f * settings.cylinder_half_height),
      position_(position),
      rotation_(rotation),
      user_data_(user_data),
      cos_max_slope_(std::cos(settings.max_slope_radians)) {}

// The cosine is cached, so the angle and cos_max_slope_ must change together.
void VirtualCharacter::set_max_slope_angle(float radians) {
  settings_.max_slope_radians = radians;
  cos_max_slope_ = std::cos(radians);
}

btTransform VirtualCharacter::shape_transform(const btVector3& feet) const {
  // The capsule is lifted by half the height so that the position is the character's feet.
  return btTransform(rotation_, feet + quatRotate(rotation_, btVector3(0, settings_.height * 0.5f, 0)));
}

// Reports how far the capsule can travel along the displacement. A miss, or a displacement shorter
// than epsilon, returns the default result, which callers read as a free path.
VirtualCharacter::Sweep VirtualCharacter::sweep(PhysicsWorld& world, const btVector3& feet,
                                                const btVector3& displacement) const {
  Sweep result;
  const float length = displacement.length();
  if (length < epsilon) return result;
  const btVector3 direction = displacement / length;
  // Sweep a little further than asked so that contacts inside the padding are found too.
  const btVector3 extended = direction * (length + settings_.padding);
  const btTransform from = shape_transform(feet);
  btTransform to = from;
  to.setOrigin(from.getOrigin() + extended);
  CharacterSweepCallback callback(from.getOrigin(), to.getOrigin(), direction);
  callback.m_collisionFilterGroup = layer_group(ObjectLayer::Moving);
  callback.m_collisionFilterMask = layer_mask(ObjectLayer::Moving);
  world.bullet().convexSweepTest(&shape_, from, to, callback, 0);
  if (!callback.hasHit()) return result;
  // The fraction refers to the extended sweep, not to the displacement. For length 0.1, padding
  // 0.02 and fraction 0.5, contact is at 0.06 and the allowed travel is 0.04. At fraction 0.1,
  // contact is at 0.012 and the clamp gives 0, so the character stays put instead of being moved
  // backwards.
  const float hit_distance = callback.m_closestHitFraction * (length + settings_.padding);
  result.hit = true;
  result.contact_distance = hit_distance;
  result.distance = std::clamp(hit_distance - settings_.padding, 0.0f, length);
  result.normal = callback.m_hitNormalWorld.length2() > epsilon ? callback.m_hitNormalWorld.normalized()
                                                                 : btVector3(0, 1, 0);
  result.point = callback.m_hitPointWorld;
  result.body = world.body_of(callback.m_hitCollisionObject);
  return result;
}

// Acts only on dynamic bodies, and only while the character closes in on the contact point; a body
// moving away faster gets nothing.
void VirtualCharacter::push_body(PhysicsWorld& world, const Sweep& hit, const btVector3& velocity, float dt) {
  if (!hit.body.valid() || world.motion_type(hit.body) != MotionType::Dynamic || dt <= 0) return;
  btRigidBody* body = world.body(hit.body);
  const btVector3 relative = body->getCenterOfMassPosition();
  const btVector3 body_velocity = body->getVelocityInLocalPoint(hit.point - relative);
  const float approach = -(velocity - body_velocity).dot(hit.normal);
  if (approach <= 0) return;
  // The first term is the impulse for the closing speed, the second caps it by strength over the
  // step. With mass 70, approach 2, strength 100 and dt 0.02, the cap of 2 wins over 140.
  const float impulse = std::min(settings_.mass * approach, settings_.max_strength * dt);
  // Bullet's applyImpulse changes the velocity but doesn't wake a sleeping body, so activation is
  // needed too.
  body->activate(true);
  body->applyImpulse(-hit.normal * impulse, hit.point - relative);
}

// Advances to each obstacle, removes the part of the remaining motion that points into it, and
// repeats. Works on a copy of the position and returns the result, so callers can use it for trial
// moves. Motion left over when collision_iterations run out is dropped.
btVector3 VirtualCharacter::slide(PhysicsWorld& world, btVector3 feet, btVector3 displacement, float dt, bool push,
                                  bool* blocked_by_wall) {
  const btVector3 wanted_horizontal = horizontal(displacement);
  for (int i = 0; i < settings_.collision_iterations; ++i) {
    if (displacement.length2() < epsilon * epsilon) break;
    const Sweep hit = sweep(world, feet, displacement);
    if (!hit.hit) {
      feet += displacement;
      break;
    }
    const float length = displacement.length();
    const btVector3 direction = displacement / length;
    feet += direction * hit.distance;
    if (push) push_body(world, hit, dt > 0 ? displacement / dt : btVector3(0, 0, 0), dt);
    btVector3 remaining = direction * (length - hit.distance);

    btVector3 normal = hit.normal;
    if (!walkable(normal)) {
      const btVector3 normal_horizontal = horizontal(normal);
      // Compares against the motion first asked for, not the deflected one. Purely vertical
      // normals such as a flat ceiling don't count as walls.
      if (blocked_by_wall != nullptr && normal_horizontal.length2() > epsilon &&
          normal_horizontal.dot(wanted_horizontal) < 0) {
        *blocked_by_wall = true;
      }
      // A surface too steep to walk is a wall for motion that would climb it.
      btVector3 slid = remaining - normal * remaining.dot(normal);
      // Take a too-steep normal (-0.87, 0.5, 0). Motion (1,0,0) would slide upwards, so the normal
      // is flattened to (-1,0,0) and nothing remains. Falling motion (0,-1,0) slides downwards,
      // keeps the real normal and runs down the slope.
      if (slid.y() > 0 && normal_horizontal.length2() > epsilon) normal = normal_horizontal.normalized();
    }
    remaining -= normal * remaining.dot(normal);
    displacement = remaining;
  }
  return feet;
}

// Repeats because leaving one object can push the capsule into another. The probe is a temporary
// object used for the query and is not added to the world.
void VirtualCharacter::recover_from_penetration(PhysicsWorld& world) {
  btCollisionObject probe;
  probe.setCollisionShape(&shape_);
  for (int i = 0; i < 4; ++i) {
    probe.setWorldTransform(shape_transform(position_));
    PenetrationCallback callback(&probe);
    callback.m_collisionFilterGroup = layer_group(ObjectLayer::Moving);
    callback.m_collisionFilterMask = layer_mask(ObjectLayer::Moving);
    world.bullet().contactTest(&probe, callback);
    if (callback.contacts == 0 || callback.correction.length2() < epsilon * epsilon) break;
    position_ += callback.correction;
  }
}

// Resets to airborne first, so a missed probe leaves no stale ground data.
void VirtualCharacter::refresh_ground(PhysicsWorld& world) {
  ground_state_ = GroundState::InAir;
  ground_velocity_ = btVector3(0, 0, 0);
  ground_normal_ = btVector3(0, 1, 0);
  ground_body_ = {};
  // sweep() adds padding once more: with padding 0.02 and predictive distance 0.1, ground is found
  // down to 0.14 below the feet.
  const float probe = settings_.padding + settings_.predictive_contact_distance;
  const Sweep hit = sweep(world, position_, btVector3(0, -probe, 0));
  if (!hit.hit) return;
  ground_body_ = hit.body;
  ground_normal_ = hit.normal;
  // Only contacts below the centre of the bottom hemisphere support the character.
  const float hemisphere_centre = position_.y() - hit.contact_distance + settings_.radius;
  if (hit.point.y() >= hemisphere_centre - epsilon) {
    ground_state_ = GroundState::NotSupported;
  } else {
    ground_state_ = walkable(hit.normal) ? GroundState::OnGround : GroundState::OnSteepGround;
  }
  if (hit.body.valid() && world.motion_type(hit.body) != MotionType::Static) {
    btRigidBody* body = world.body(hit.body);
    // Velocity at the contact point, so a turning platform contributes its rotation as well.
    ground_velocity_ = body->getVelocityInLocalPoint(hit.point - body->getCenterOfMassPosition());
  }
}

// Leaves the position alone when no walkable floor lies within step_down. The ground has to be
// probed again after the move, as the earlier result was taken higher up.
void VirtualCharacter::stick_to_floor(PhysicsWorld& world, const btVector3& step_down) {
  const Sweep hit = sweep(world, position_, step_down);
  if (!hit.hit || !walkable(hit.normal)) return;
  position_ += step_down.normalized() * hit.distance;
  refresh_ground(world);
}

// Tries the step as up, forward, down. Failures before position_ is assigned change nothing, but
// the final ground check can fail after position and ground state were overwritten, so the caller
// must restore them.
bool VirtualCharacter::try_walk_stairs(PhysicsWorld& world, const btVector3& horizontal_motion,
                                       const ExtendedUpdateSettings& settings) {
  const btVector3 start = position_;
  const float horizontal_length = horizontal_motion.length();
  if (horizontal_length < epsilon) return false;
  const btVector3 direction = horizontal_motion / horizontal_length;

  // Up, as far as the ceiling allows.
  const Sweep up = sweep(world, start, settings.walk_stairs_step_up);
  const float lifted = up.hit ? up.distance : settings.walk_stairs_step_up.length();
  if (lifted < epsilon) return false;
  const btVector3 raised = start + btVector3(0, lifted, 0);

  // Forward at least far enough to get the body over the step's edge; a shorter move would
  // leave the capsule resting on the edge, which reads as steep ground.
  const float forward = std::max(horizontal_length, settings.step_forward_test);
  // A trial move: pushing is off, so bodies aren't shoved by a climb that may be rejected.
  btVector3 moved = slide(world, raised, direction * forward, 0, false, nullptr);
  if (horizontal(moved - raised).length() < settings.min_step_forward) return false;

  // Down onto the step: the lift plus the extra step-down distance.
  const btVector3 down(0, -(lifted + settings.walk_stairs_step_down_extra.length()), 0);
  const Sweep landing = sweep(world, moved, down);
  if (!landing.hit || !walkable(landing.normal)) return false;
  // With a lift of 0.4 onto a step 0.3 high, the landing distance is 0.1 and the net climb 0.3.
  moved += btVector3(0, -landing.distance, 0);
  if (moved.y() - start.y() < epsilon) return false;  // nothing was climbed

  position_ = moved;
  refresh_ground(world);
  return ground_state_ == GroundState::OnGround;
}

void VirtualCharacter::extended_update(PhysicsWorld& world, float dt, const ExtendedUpdateSettings& settings) {
  // Also protects the division by dt in slide().
  if (dt <= 0) return;
  // Read before anything moves, since refresh_ground overwrites the state of the previous update.
  const bool was_on_ground = ground_state_ == GroundState::OnGround;
  recover_from_penetration(world);

  btVector3 displacement = velocity_ * dt;
  // Standing on moving ground carries the character along with it.
  if (was_on_ground) displacement += horizontal(ground_velocity_) * dt;

  bool blocked_by_wall = false;
  const btVector3 start = position_;
  position_ = slide(world, position_, displacement, dt, true, &blocked_by_wall);
  refresh_ground(world);

  // The velocity test keeps a jump from being pulled back down: rising at 5 over still ground
  // skips the stick, while walking off a small ledge takes it.
  if (was_on_ground && ground_state_ != GroundState::OnGround && velocity_.y() <= ground_velocity_.y() + 0.01f &&
      settings.stick_to_floor_step_down.length2() > 0) {
    stick_to_floor(world, settings.stick_to_floor_step_down);
  }

  if (blocked_by_wall && settings.walk_stairs_step_up.length2() > 0 &&
      (was_on_ground || ground_state_ == GroundState::OnGround)) {
    const btVector3 achieved = horizontal(position_ - start);
    // Only the motion the wall withheld goes to the stair attempt: 0.10 wanted and 0.04 achieved
    // leaves 0.06.
    const btVector3 remaining = horizontal(displacement) - achieved;
    const btVector3 saved_position = position_;
    const GroundState saved_state = ground_state_;
    const btVector3 saved_velocity = ground_velocity_, saved_normal = ground_normal_;
    const BodyId saved_body = ground_body_;
    // On failure the character keeps the result of the ordinary slide, with position and ground
    // data restored together so they still match.
    if (!try_walk_stairs(world, remaining, settings)) {
      position_ = saved_position;
      ground_state_ = saved_state;
      ground_velocity_ = saved_velocity;
      ground_normal_ = saved_normal;
      ground_body_ = saved_body;
    }
  }
}

}  // namespace nalvo::physics
