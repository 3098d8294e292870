#pragma once

// The rigid-body world under the physics system: Bullet with the rules the runtime relies on
// and Bullet does not have itself — two collision layers, the friction and restitution
// combining rules, softened contacts for script-driven bodies, linear damping applied as
// v *= max(0, 1 - c*dt), speed limits, per-body gravity factors and a hard body limit. A step
// spreads its collision pairs, islands and body updates over the world's job threads.

#include <btBulletDynamicsCommon.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <unordered_set>
#include <vector>

#include "job_threads.h"

class btConstraintSolverPoolMt;

namespace nalvo::physics {

class BoxTriangleCollisionFactory;

// Object layers: static bodies never collide with each other; moving bodies collide with both.
enum class ObjectLayer : int { NonMoving = 0, Moving = 1 };

enum class MotionType { Static, Dynamic, Kinematic };

// Index + 1 into the world's body table; 0 is the invalid id.
struct BodyId {
  std::uint32_t value = 0;
  bool valid() const { return value != 0; }
  friend bool operator==(BodyId, BodyId) = default;
};

// An id holds its body's slot in the world's table (index + 1) in its low bits and a generation
// above them. Bodies made one after another take slots in order.
constexpr std::uint32_t body_slot_bits = 16;
inline std::uint32_t slot_of(BodyId id) { return (id.value & ((1u << body_slot_bits) - 1)) - 1; }

struct BodyIdHash {
  std::size_t operator()(BodyId id) const noexcept { return std::hash<std::uint32_t>{}(id.value); }
};

struct BodySettings {
  std::shared_ptr<btCollisionShape> shape;
  btVector3 position{0, 0, 0};
  btQuaternion rotation = btQuaternion::getIdentity();
  MotionType motion = MotionType::Static;
  float friction = 0.2f;
  float restitution = 0.0f;
  float gravity_factor = 1.0f;
  float mass = 1.0f;  // dynamic bodies only; inertia is computed from the shape
  std::uint64_t user_data = 0;
};

struct RayHit {
  BodyId body;
  float fraction = 0;
  btVector3 normal{0, 1, 0};
};

struct ShapeCastHit {
  BodyId body;
  float fraction = 0;
  btVector3 contact_point{0, 0, 0};  // world space, on the hit body
  btVector3 penetration_axis{0, 0, 0};
};

class PhysicsWorld {
 public:
  static constexpr std::uint32_t max_bodies = 4096;
  static constexpr float default_linear_damping = 0.05f;
  static constexpr float default_angular_damping = 0.05f;
  static constexpr float max_linear_velocity = 500.0f;
  static constexpr float max_angular_velocity = 0.25f * 3.14159265358979f * 60.0f;

  // `threads` steps the world on the calling thread and threads - 1 job threads.
  explicit PhysicsWorld(unsigned threads);
  ~PhysicsWorld();
  PhysicsWorld(const PhysicsWorld&) = delete;
  PhysicsWorld& operator=(const PhysicsWorld&) = delete;

  // Creates and adds a body; dynamic bodies start active. Invalid id once max_bodies exist.
  BodyId create_body(const BodySettings& settings);
  void destroy_body(BodyId id);
  void destroy_all_bodies();
  bool is_valid(BodyId id) const;
  std::size_t body_count() const { return live_bodies_; }

  btRigidBody* body(BodyId id) const;
  std::uint64_t user_data(BodyId id) const;
  MotionType motion_type(BodyId id) const;
  // Body id of a Bullet collision object that belongs to this world, or invalid.
  BodyId body_of(const btCollisionObject* object) const;

  void set_position_and_rotation(BodyId id, const btVector3& position, const btQuaternion& rotation,
                                 bool activate);
  // Moves only when the pose differs, without waking anything.
  void set_position_and_rotation_when_changed(BodyId id, const btVector3& position,
                                              const btQuaternion& rotation);
  // The body reaches the pose by the end of the next step, with the velocities that take it there.
  void move_kinematic(BodyId id, const btVector3& position, const btQuaternion& rotation, float dt);

  btVector3 linear_velocity(BodyId id) const;
  btVector3 angular_velocity(BodyId id) const;
  void set_linear_velocity(BodyId id, const btVector3& v);
  void set_angular_velocity(BodyId id, const btVector3& w);
  void add_impulse(BodyId id, const btVector3& impulse);
  void add_angular_impulse(BodyId id, const btVector3& impulse);
  void activate(BodyId id);
  void deactivate(BodyId id);
  bool is_active(BodyId id) const;
  btTransform transform(BodyId id) const;
  // The body's orientation exactly as last set or stepped; its basis is built from this
  // quaternion, so handing it back in restores the body bit for bit.
  btQuaternion rotation(BodyId id) const;
  // World-space bounding box of the body's shape.
  void world_bounds(BodyId id, btVector3& min, btVector3& max) const;

  // Bodies whose contacts get no bounce and at most 0.05 friction against walls this step.
  std::unordered_set<BodyId, BodyIdHash>& stable_contact_bodies() { return stable_contact_bodies_; }

  // One step of dt seconds with one collision step.
  void step(float dt);

  // Runs `work` with the world's job threads at hand: the parallel loops inside it (this
  // world's steps, JobThreads::parallel_for) spread over them.
  template <typename Work>
  void with_job_threads(Work&& work) {
    jobs_.run(std::forward<Work>(work));
  }

  // Closest hit along from → to. `static_only` restricts the cast to the non-moving layer.
  std::optional<RayHit> ray_cast(const btVector3& from, const btVector3& to, BodyId ignore,
                                 bool static_only) const;
  // Closest hit of a convex shape swept from → to (same rotation), over both layers.
  std::optional<ShapeCastHit> shape_cast(const btConvexShape& shape, const btTransform& from,
                                         const btTransform& to, BodyId ignore) const;

  btVector3 gravity() const { return gravity_; }
  unsigned threads() const { return jobs_.threads(); }
  btDiscreteDynamicsWorld& bullet() { return world(); }
  const btDiscreteDynamicsWorld& bullet() const { return world(); }

 private:
  struct Body {
    std::unique_ptr<btRigidBody> rigid_body;
    btQuaternion rotation = btQuaternion::getIdentity();
    std::shared_ptr<btCollisionShape> shape;
    MotionType motion = MotionType::Static;
    float gravity_factor = 1;
    std::uint64_t user_data = 0;
  };

  static void pre_tick(btDynamicsWorld* world, btScalar dt);
  static bool contact_added(btManifoldPoint& point, const btCollisionObjectWrapper* a, int, int,
                            const btCollisionObjectWrapper* b, int, int);
  void apply_damping_and_limits(float dt);
  static void place(Body& entry, const btTransform& transform);
  Body* find(BodyId id);
  const Body* find(BodyId id) const;

  btVector3 gravity_{0, -9.81f, 0};
  btDiscreteDynamicsWorld& world() const;

  JobThreads jobs_;
  // The Bullet world and its parts, made on first use (see world()).
  mutable std::unique_ptr<btDefaultCollisionConfiguration> configuration_;
  mutable std::unique_ptr<BoxTriangleCollisionFactory> box_triangle_;  // outlives the dispatcher
  mutable std::unique_ptr<btCollisionDispatcher> dispatcher_;
  mutable std::unique_ptr<btBroadphaseInterface> broadphase_;
  mutable std::unique_ptr<btConstraintSolverPoolMt> solvers_;
  mutable std::unique_ptr<btDiscreteDynamicsWorld> world_;
  std::vector<Body> bodies_;
  std::vector<std::uint32_t> free_slots_;
  std::size_t live_bodies_ = 0;
  std::uint32_t next_generation_ = 0;
  std::unordered_set<BodyId, BodyIdHash> stable_contact_bodies_;
};

// Collision filter group and mask of a layer, as Bullet's broadphase filtering wants them.
int layer_group(ObjectLayer layer);
int layer_mask(ObjectLayer layer);

}  // namespace nalvo::physics
