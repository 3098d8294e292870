#pragma once

// A capsule character that is not a body of the world: it moves by convex sweeps with
// collide-and-slide, walks up steps, sticks to the floor, reports whether it stands on
// walkable or steep ground and at what velocity that ground moves, and pushes dynamic bodies
// it walks into. Ray casts and sweeps of the world never see it.

#include <btBulletDynamicsCommon.h>

#include <cstdint>

#include "physics_world.h"

namespace nalvo::physics {

enum class GroundState { OnGround, OnSteepGround, NotSupported, InAir };

struct CharacterSettings {
  float radius = 0.3f;
  float cylinder_half_height = 0.6f;
  float height = 1.8f;  // total height; the position is the feet
  float mass = 70.0f;
  float max_strength = 100.0f;  // the most force the character pushes bodies with
  float max_slope_radians = 0.872664626f;
  float padding = 0.02f;
  float predictive_contact_distance = 0.1f;
  int collision_iterations = 5;
};

struct ExtendedUpdateSettings {
  btVector3 stick_to_floor_step_down{0, 0, 0};  // zero switches floor sticking off
  btVector3 walk_stairs_step_up{0, 0, 0};       // zero switches stair walking off
  btVector3 walk_stairs_step_down_extra{0, 0, 0};
  float min_step_forward = 0.02f;
  float step_forward_test = 0.15f;
};

class VirtualCharacter {
 public:
  VirtualCharacter(const CharacterSettings& settings, const btVector3& position, const btQuaternion& rotation,
                   std::uint64_t user_data);

  const btVector3& position() const { return position_; }
  void set_position(const btVector3& position) { position_ = position; }
  const btQuaternion& rotation() const { return rotation_; }
  void set_rotation(const btQuaternion& rotation) { rotation_ = rotation; }
  const btVector3& linear_velocity() const { return velocity_; }
  void set_linear_velocity(const btVector3& velocity) { velocity_ = velocity; }
  void set_max_slope_angle(float radians);

  GroundState ground_state() const { return ground_state_; }
  const btVector3& ground_velocity() const { return ground_velocity_; }
  const btVector3& ground_normal() const { return ground_normal_; }
  BodyId ground_body() const { return ground_body_; }
  std::uint64_t user_data() const { return user_data_; }
  const CharacterSettings& settings() const { return settings_; }

  // Moves by velocity * dt (plus the horizontal motion of the ground it stands on), then
  // sticks to the floor and walks stairs as the settings ask. The velocity is not changed:
  // callers decide how gravity and jumps act on it.
  void extended_update(PhysicsWorld& world, float dt, const ExtendedUpdateSettings& settings);

  // Recomputes the ground state at the current position.
  void refresh_ground(PhysicsWorld& world);

 private:
  struct Sweep {
    bool hit = false;
    float distance = 0;          // how far the character may travel before the padding is reached
    float contact_distance = 0;  // how far it travels until it touches
    btVector3 normal{0, 1, 0};
    btVector3 point{0, 0, 0};
    BodyId body;
  };

  btTransform shape_transform(const btVector3& feet) const;
  Sweep sweep(PhysicsWorld& world, const btVector3& feet, const btVector3& displacement) const;
  // Collide-and-slide from `feet`; returns the end position. `blocked_by_wall` reports a
  // contact with a surface too steep to walk that faced the horizontal motion.
  btVector3 slide(PhysicsWorld& world, btVector3 feet, btVector3 displacement, float dt, bool push,
                  bool* blocked_by_wall);
  void push_body(PhysicsWorld& world, const Sweep& hit, const btVector3& velocity, float dt);
  void recover_from_penetration(PhysicsWorld& world);
  bool walkable(const btVector3& normal) const { return normal.y() >= cos_max_slope_; }
  bool try_walk_stairs(PhysicsWorld& world, const btVector3& horizontal, const ExtendedUpdateSettings& settings);
  void stick_to_floor(PhysicsWorld& world, const btVector3& step_down);

  CharacterSettings settings_;
  btCapsuleShape shape_;
  btVector3 position_;
  btQuaternion rotation_;
  btVector3 velocity_{0, 0, 0};
  std::uint64_t user_data_;
  float cos_max_slope_;
  GroundState ground_state_ = GroundState::InAir;
  btVector3 ground_velocity_{0, 0, 0};
  btVector3 ground_normal_{0, 1, 0};
  BodyId ground_body_;
};

}  // namespace nalvo::physics
