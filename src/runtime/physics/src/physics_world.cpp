#include "physics_world.h"

#include <BulletCollision/CollisionDispatch/btCollisionDispatcherMt.h>
#include <BulletDynamics/ConstraintSolver/btSequentialImpulseConstraintSolverMt.h>
#include <BulletDynamics/Dynamics/btDiscreteDynamicsWorldMt.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <tuple>

#include "box_triangle_collision.h"
#include "collider_shapes.h"

namespace nalvo::physics {
namespace {

// `v`, shortened to `limit` in its own direction when longer. A script may ask for any finite
// speed: the square of one past about 2e19 overflows a float (the old test then shortened the
// velocity to nothing), and a push of 3e38 on a light body makes an infinite one, which points
// the way alone. So the length is taken of `v` scaled by its largest component.
btVector3 limited(btVector3 v, btScalar limit) {
  btScalar largest = 0;
  for (int i = 0; i < 3; ++i) largest = std::max(largest, std::fabs(v[i]));
  if (!(largest > 0)) return v;
  const bool infinite = std::isinf(largest);
  if (infinite) {
    for (int i = 0; i < 3; ++i) v[i] = std::isinf(v[i]) ? std::copysign(btScalar(1), v[i]) : btScalar(0);
    largest = 1;
  }
  const btVector3 direction = v / largest;
  const btScalar length = direction.length();
  if (!infinite && largest * length <= limit) return v;
  return direction * (limit / length);
}

// Friction combines as the geometric mean and restitution as the larger of the two, so a
// slippery or bouncy material wins the way authors expect.
btScalar combine_friction(const btCollisionObject* a, const btCollisionObject* b) {
  return std::sqrt(std::max<btScalar>(a->getFriction() * b->getFriction(), 0));
}

btScalar combine_restitution(const btCollisionObject* a, const btCollisionObject* b) {
  return std::max(a->getRestitution(), b->getRestitution());
}

void install_process_callbacks() {
  static std::once_flag once;
  std::call_once(once, [] {
    gCalculateCombinedFrictionCallback = &combine_friction;
    gCalculateCombinedRestitutionCallback = &combine_restitution;
    // A body falls asleep after half a second below its sleeping thresholds.
    gDeactivationTime = 0.5f;
  });
}

btTransform make_transform(const btVector3& position, const btQuaternion& rotation) {
  return btTransform(rotation, position);
}

// Collision pairs spread over the job threads, and afterwards the contact manifolds in an
// order of their bodies alone. Job threads hand their new manifolds back in whatever order
// they ran, and the islands and the solver take contacts in the manifolds' order; ordered by
// their bodies' ids, a step's result does not depend on the number of threads or on which
// thread took which pair, and a scene settles the same way on one thread as on many.
class OrderedCollisionDispatcher final : public btCollisionDispatcherMt {
 public:
  // Pairs a job takes at a time: enough that a job outweighs handing it over.
  static constexpr int pairs_per_job = 40;

  explicit OrderedCollisionDispatcher(btCollisionConfiguration* configuration)
      : btCollisionDispatcherMt(configuration, pairs_per_job) {}

  btPersistentManifold* getNewManifold(const btCollisionObject* a, const btCollisionObject* b) override {
    reordered_.store(true, std::memory_order_relaxed);
    return btCollisionDispatcherMt::getNewManifold(a, b);
  }

  void releaseManifold(btPersistentManifold* manifold) override {
    reordered_.store(true, std::memory_order_relaxed);
    btCollisionDispatcherMt::releaseManifold(manifold);
  }

  void dispatchAllCollisionPairs(btOverlappingPairCache* pairs, const btDispatcherInfo& info,
                                 btDispatcher* dispatcher) override {
    btCollisionDispatcherMt::dispatchAllCollisionPairs(pairs, info, dispatcher);
    // The list stays in order until a manifold comes or goes (bodies settled on the ground
    // keep theirs from step to step), so it is sorted again only then.
    if (!reordered_.exchange(false, std::memory_order_relaxed)) return;
    const int count = m_manifoldsPtr.size();
    if (count < 2) return;
    sort_manifolds(&m_manifoldsPtr[0], count);
    for (int i = 0; i < count; ++i) m_manifoldsPtr[i]->m_index1a = i;
  }

 private:
  // The manifolds of one pair of bodies (parts of a compound shape) come from one job, in the
  // order that job made them, and keep it: the dispatcher has just numbered the list in order,
  // so that number settles ties. The order is total, so the list comes out the same however
  // it is cut: in runs sorted on the job threads, then merged two by two, also on them.
  void sort_manifolds(btPersistentManifold** manifolds, int count) {
    auto key = [](const btPersistentManifold* m) {
      return std::make_tuple(m->getBody0()->getUserIndex(), m->getBody1()->getUserIndex(), m->m_index1a);
    };
    auto less = [&](const btPersistentManifold* a, const btPersistentManifold* b) { return key(a) < key(b); };
    const int run = std::max(min_sorted_run, (count + max_runs - 1) / max_runs);
    if (run >= count) {
      std::sort(manifolds, manifolds + count, less);
      return;
    }
    // Loops cut their range where they like: the runs are cut here, by their index.
    const int runs = (count + run - 1) / run;
    JobThreads::parallel_for(0, runs, 1, [&](int first, int last) {
      for (int r = first; r < last; ++r) std::sort(manifolds + r * run, manifolds + std::min((r + 1) * run, count), less);
    });
    scratch_.resize(static_cast<std::size_t>(count));
    btPersistentManifold** from = manifolds;
    btPersistentManifold** to = scratch_.data();
    for (int width = run; width < count; width *= 2) {
      const int merges = (count + 2 * width - 1) / (2 * width);
      JobThreads::parallel_for(0, merges, 1, [&](int first, int last) {
        for (int m = first; m < last; ++m) {
          const int begin = m * 2 * width;
          const int middle = std::min(begin + width, count), end = std::min(begin + 2 * width, count);
          std::merge(from + begin, from + middle, from + middle, from + end, to + begin, less);
        }
      });
      std::swap(from, to);
    }
    if (from != manifolds) std::copy(from, from + count, manifolds);
  }

  static constexpr int max_runs = 8;
  static constexpr int min_sorted_run = 256;
  std::vector<btPersistentManifold*> scratch_;
  std::atomic<bool> reordered_{true};  // a manifold came or went since the list was sorted
};

// Bullet's multi-threaded world with more of its per-body passes spread over the job threads,
// each giving a body the same result whichever thread takes it, and a short step for a world
// whose bodies all sleep.
class SteppedWorld final : public btDiscreteDynamicsWorldMt {
 public:
  using btDiscreteDynamicsWorldMt::btDiscreteDynamicsWorldMt;

  // A body asleep has no velocity and stays where it is: its motion is not predicted, where
  // Bullet would predict it for every body of the world on every step.
  void predictUnconstraintMotion(btScalar dt) override {
    BT_PROFILE("predictUnconstraintMotion");
    for_each_moving_body([dt](btRigidBody& body) {
      if (body.isStaticOrKinematicObject() || !body.isActive()) return;
      body.applyDamping(dt);
      body.predictIntegratedTransform(dt, body.getInterpolationWorldTransform());
    });
  }

  // A world whose bodies all sleep has nothing to move, touch or wake: its bounds, pairs,
  // islands and solver would all find nothing to do, at the cost of a few walks over every
  // body. Such a step only keeps the bodies' own bookkeeping (damping, sleep state) up.
  void internalSingleStepSimulation(btScalar dt) override {
    if (any_awake()) {
      btDiscreteDynamicsWorldMt::internalSingleStepSimulation(dt);
      return;
    }
    BT_PROFILE("internalSingleStepSimulation, every body asleep");
    if (m_internalPreTickCallback != nullptr) (*m_internalPreTickCallback)(this, dt);
    updateActivationState(dt);
    if (m_internalTickCallback != nullptr) (*m_internalTickCallback)(this, dt);
  }

  // Bullet's pass over the bodies' sleep states, each body on its own.
  void updateActivationState(btScalar dt) override {
    BT_PROFILE("updateActivationState");
    for_each_moving_body([dt](btRigidBody& body) {
      body.updateDeactivation(dt);
      if (!body.wantsSleeping()) {
        if (body.getActivationState() != DISABLE_DEACTIVATION) body.setActivationState(ACTIVE_TAG);
      } else if (body.isStaticOrKinematicObject()) {
        body.setActivationState(ISLAND_SLEEPING);
      } else {
        if (body.getActivationState() == ACTIVE_TAG) body.setActivationState(WANTS_DEACTIVATION);
        if (body.getActivationState() == ISLAND_SLEEPING) {
          body.setAngularVelocity(btVector3(0, 0, 0));
          body.setLinearVelocity(btVector3(0, 0, 0));
        }
      }
    });
  }

  // The bounds of the moving bodies are computed on the job threads, and handed to the
  // broadphase, whose tree is not shared, in the world's order of bodies on this thread.
  void updateAabbs() override {
    BT_PROFILE("updateAabbs");
    const int count = m_collisionObjects.size();
    bounds_.resize(static_cast<std::size_t>(count));
    const btVector3 threshold(gContactBreakingThreshold, gContactBreakingThreshold, gContactBreakingThreshold);
    const bool continuous = getDispatchInfo().m_useContinuous;
    JobThreads::parallel_for(0, count, 128, [&](int begin, int end) {
      for (int i = begin; i < end; ++i) {
        const btCollisionObject& object = *m_collisionObjects[i];
        Bounds& bounds = bounds_[static_cast<std::size_t>(i)];
        bounds.update = m_forceUpdateAllAabbs || object.isActive();
        if (!bounds.update) continue;
        object.getCollisionShape()->getAabb(object.getWorldTransform(), bounds.min, bounds.max);
        bounds.min -= threshold;
        bounds.max += threshold;
        if (continuous && object.getInternalType() == btCollisionObject::CO_RIGID_BODY &&
            !object.isStaticOrKinematicObject()) {
          btVector3 min, max;
          object.getCollisionShape()->getAabb(object.getInterpolationWorldTransform(), min, max);
          bounds.min.setMin(min - threshold);
          bounds.max.setMax(max + threshold);
        }
      }
    });
    for (int i = 0; i < count; ++i) {
      const Bounds& bounds = bounds_[static_cast<std::size_t>(i)];
      if (!bounds.update) continue;
      btCollisionObject& object = *m_collisionObjects[i];
      // A moving body this large has left the world through a fault; Bullet stops simulating it.
      if (object.isStaticObject() || (bounds.max - bounds.min).length2() < btScalar(1e12)) {
        m_broadphasePairCache->setAabb(object.getBroadphaseHandle(), bounds.min, bounds.max, m_dispatcher1);
      } else {
        object.setActivationState(DISABLE_SIMULATION);
      }
    }
  }

 private:
  // Calls each(body) for every body that is not static, on the job threads.
  template <typename Each>
  void for_each_moving_body(const Each& each) {
    const int count = m_nonStaticRigidBodies.size();
    if (count == 0) return;
    btRigidBody* const* bodies = &m_nonStaticRigidBodies[0];
    JobThreads::parallel_for(0, count, 256, [&](int begin, int end) {
      for (int i = begin; i < end; ++i) each(*bodies[i]);
    });
  }

  // Stops at the first awake body, on this thread: a walk over the job threads would pay their
  // hand-over on every step to find, most often, the first body awake.
  bool any_awake() const {
    for (int i = 0; i < m_nonStaticRigidBodies.size(); ++i) {
      if (m_nonStaticRigidBodies[i]->isActive()) return true;
    }
    return false;
  }

  struct Bounds {
    btVector3 min, max;
    bool update = false;
  };
  std::vector<Bounds> bounds_;
};

template <typename Base>
struct IgnoringCallback : Base {
  using Base::Base;
  const btCollisionObject* ignored = nullptr;
  bool needsCollision(btBroadphaseProxy* proxy) const override {
    if (ignored != nullptr && proxy->m_clientObject == ignored) return false;
    return Base::needsCollision(proxy);
  }
};

}  // namespace

int layer_group(ObjectLayer layer) { return 1 << static_cast<int>(layer); }

int layer_mask(ObjectLayer layer) {
  return layer == ObjectLayer::Moving ? (layer_group(ObjectLayer::Moving) | layer_group(ObjectLayer::NonMoving))
                                      : layer_group(ObjectLayer::Moving);
}

PhysicsWorld::PhysicsWorld(unsigned threads) : jobs_(threads) {
  install_process_callbacks();
  // Only bodies flagged with a custom material callback reach this, and all of ours are. It
  // runs on the job threads, and only reads the world's tables (see contact_added).
  gContactAddedCallback = &PhysicsWorld::contact_added;
  bodies_.reserve(64);
}

// Made on first use rather than with the object: the runtime's process-wide state makes a
// world during static initialisation, when Bullet's own bookkeeping of threads may not be set
// up yet, and its multi-threaded parts need the task scheduler installed.
btDiscreteDynamicsWorld& PhysicsWorld::world() const {
  if (world_) return *world_;
  install_job_scheduler();
  configuration_ = std::make_unique<btDefaultCollisionConfiguration>();
  dispatcher_ = std::make_unique<OrderedCollisionDispatcher>(configuration_.get());
  // Boxes against mesh triangles: clip the box face against each triangle, giving a whole
  // contact patch per triangle instead of one deepest point that wanders from step to step.
  box_triangle_ = std::make_unique<BoxTriangleCollisionFactory>(*configuration_);
  box_triangle_->install(*dispatcher_);
  broadphase_ = std::make_unique<btDbvtBroadphase>();
  // Islands are solved on the job threads, each by one sequential solver of the pool.
  solvers_ = std::make_unique<btConstraintSolverPoolMt>(static_cast<int>(jobs_.threads()));
  world_ = std::make_unique<SteppedWorld>(dispatcher_.get(), broadphase_.get(), solvers_.get(), nullptr,
                                                       configuration_.get());
  world_->setGravity(gravity_);
  // Bodies at rest keep their bounds; every move of a body from outside the step updates them.
  world_->setForceUpdateAllAabbs(false);
  world_->setInternalTickCallback(&PhysicsWorld::pre_tick, const_cast<PhysicsWorld*>(this), true);
  // Solver determinism: no randomised constraint order.
  world_->getSolverInfo().m_solverMode &= ~SOLVER_RANDMIZE_ORDER;
  return *world_;
}

PhysicsWorld::~PhysicsWorld() { destroy_all_bodies(); }

BodyId PhysicsWorld::create_body(const BodySettings& settings) {
  if (live_bodies_ >= max_bodies || !settings.shape) return {};
  std::uint32_t slot;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    slot = static_cast<std::uint32_t>(bodies_.size());
    bodies_.emplace_back();
  }

  const bool dynamic = settings.motion == MotionType::Dynamic;
  const btScalar mass = dynamic ? std::max(settings.mass, 0.001f) : 0.0f;
  btVector3 inertia(0, 0, 0);
  if (dynamic) settings.shape->calculateLocalInertia(mass, inertia);

  btRigidBody::btRigidBodyConstructionInfo info(mass, nullptr, settings.shape.get(), inertia);
  info.m_startWorldTransform = make_transform(settings.position, settings.rotation);
  info.m_friction = settings.friction;
  info.m_restitution = settings.restitution;
  // Damping is applied by pre_tick with the runtime's own formula.
  info.m_linearDamping = 0;
  info.m_angularDamping = 0;
  info.m_linearSleepingThreshold = 0.05f;
  info.m_angularSleepingThreshold = 0.05f;
  auto body = std::make_unique<btRigidBody>(info);
  body->setFlags(body->getFlags() | BT_DISABLE_WORLD_GRAVITY);
  body->setCollisionFlags(body->getCollisionFlags() | btCollisionObject::CF_CUSTOM_MATERIAL_CALLBACK);
  if (settings.motion == MotionType::Kinematic) {
    body->setCollisionFlags(body->getCollisionFlags() | btCollisionObject::CF_KINEMATIC_OBJECT);
    body->setActivationState(DISABLE_DEACTIVATION);
  }
  body->setUserPointer(this);

  Body& entry = bodies_[slot];
  entry.rigid_body = std::move(body);
  entry.rotation = settings.rotation;
  entry.shape = settings.shape;
  entry.motion = settings.motion;
  entry.gravity_factor = settings.gravity_factor;
  entry.user_data = settings.user_data;

  // The id carries a generation so an id kept after its body was destroyed never names the
  // body that reuses its slot.
  const std::uint32_t gen = (next_generation_++ & 0x7fff) + 1;
  const BodyId id{(gen << body_slot_bits) | (slot + 1)};
  entry.rigid_body->setUserIndex(static_cast<int>(id.value));

  const ObjectLayer layer = settings.motion == MotionType::Static ? ObjectLayer::NonMoving : ObjectLayer::Moving;
  world().addRigidBody(entry.rigid_body.get(), layer_group(layer), layer_mask(layer));
  entry.rigid_body->setGravity(gravity_ * settings.gravity_factor);
  if (!dynamic) entry.rigid_body->setLinearVelocity(btVector3(0, 0, 0));
  ++live_bodies_;
  return id;
}

PhysicsWorld::Body* PhysicsWorld::find(BodyId id) {
  return const_cast<Body*>(static_cast<const PhysicsWorld*>(this)->find(id));
}

const PhysicsWorld::Body* PhysicsWorld::find(BodyId id) const {
  if (!id.valid()) return nullptr;
  const std::uint32_t slot = slot_of(id);
  if (slot >= bodies_.size()) return nullptr;
  const Body& entry = bodies_[slot];
  if (!entry.rigid_body || static_cast<std::uint32_t>(entry.rigid_body->getUserIndex()) != id.value) return nullptr;
  return &entry;
}

void PhysicsWorld::destroy_body(BodyId id) {
  Body* entry = find(id);
  if (entry == nullptr) return;
  stable_contact_bodies_.erase(id);
  world().removeRigidBody(entry->rigid_body.get());
  entry->rigid_body.reset();
  entry->shape.reset();
  free_slots_.push_back(slot_of(id));
  --live_bodies_;
}

void PhysicsWorld::destroy_all_bodies() {
  for (std::size_t slot = 0; slot < bodies_.size(); ++slot) {
    Body& entry = bodies_[slot];
    if (!entry.rigid_body) continue;
    destroy_body(BodyId{static_cast<std::uint32_t>(entry.rigid_body->getUserIndex())});
  }
  stable_contact_bodies_.clear();
}

bool PhysicsWorld::is_valid(BodyId id) const { return find(id) != nullptr; }

btRigidBody* PhysicsWorld::body(BodyId id) const {
  const Body* entry = find(id);
  return entry ? entry->rigid_body.get() : nullptr;
}

std::uint64_t PhysicsWorld::user_data(BodyId id) const {
  const Body* entry = find(id);
  return entry ? entry->user_data : 0;
}

MotionType PhysicsWorld::motion_type(BodyId id) const {
  const Body* entry = find(id);
  return entry ? entry->motion : MotionType::Static;
}

BodyId PhysicsWorld::body_of(const btCollisionObject* object) const {
  if (object == nullptr || object->getUserPointer() != this) return {};
  const BodyId id{static_cast<std::uint32_t>(object->getUserIndex())};
  return find(id) ? id : BodyId{};
}

void PhysicsWorld::set_position_and_rotation(BodyId id, const btVector3& position, const btQuaternion& rotation,
                                             bool activate) {
  Body* entry = find(id);
  if (entry == nullptr) return;
  entry->rotation = rotation;
  place(*entry, make_transform(position, rotation));
  world().updateSingleAabb(entry->rigid_body.get());
  if (activate) entry->rigid_body->activate(true);
}

void PhysicsWorld::set_position_and_rotation_when_changed(BodyId id, const btVector3& position,
                                                          const btQuaternion& rotation) {
  Body* entry = find(id);
  if (entry == nullptr) return;
  if (entry->rigid_body->getWorldTransform().getOrigin() == position && entry->rotation == rotation) return;
  set_position_and_rotation(id, position, rotation, false);
}

void PhysicsWorld::move_kinematic(BodyId id, const btVector3& position, const btQuaternion& rotation, float dt) {
  Body* entry = find(id);
  if (entry == nullptr || dt <= 0) return;
  // Bullet derives a kinematic body's velocities at the start of the step from the change
  // between its previous and its new transform, so setting the target here moves it there
  // with exactly the velocities that reach it within dt.
  entry->rotation = rotation;
  entry->rigid_body->setWorldTransform(make_transform(position, rotation));
  world().updateSingleAabb(entry->rigid_body.get());
  entry->rigid_body->activate(true);
}

btVector3 PhysicsWorld::linear_velocity(BodyId id) const {
  const Body* entry = find(id);
  return entry ? entry->rigid_body->getLinearVelocity() : btVector3(0, 0, 0);
}

btVector3 PhysicsWorld::angular_velocity(BodyId id) const {
  const Body* entry = find(id);
  return entry ? entry->rigid_body->getAngularVelocity() : btVector3(0, 0, 0);
}

void PhysicsWorld::set_linear_velocity(BodyId id, const btVector3& v) {
  if (Body* entry = find(id); entry && entry->motion != MotionType::Static) entry->rigid_body->setLinearVelocity(v);
}

void PhysicsWorld::set_angular_velocity(BodyId id, const btVector3& w) {
  if (Body* entry = find(id); entry && entry->motion != MotionType::Static) entry->rigid_body->setAngularVelocity(w);
}

void PhysicsWorld::add_impulse(BodyId id, const btVector3& impulse) {
  if (Body* entry = find(id); entry && entry->motion == MotionType::Dynamic) {
    entry->rigid_body->applyCentralImpulse(impulse);
    entry->rigid_body->activate(true);
  }
}

void PhysicsWorld::add_angular_impulse(BodyId id, const btVector3& impulse) {
  if (Body* entry = find(id); entry && entry->motion == MotionType::Dynamic) {
    entry->rigid_body->applyTorqueImpulse(impulse);
    entry->rigid_body->activate(true);
  }
}

void PhysicsWorld::activate(BodyId id) {
  if (Body* entry = find(id)) entry->rigid_body->activate(true);
}

void PhysicsWorld::deactivate(BodyId id) {
  Body* entry = find(id);
  if (entry == nullptr || entry->motion == MotionType::Kinematic) return;
  entry->rigid_body->setActivationState(ISLAND_SLEEPING);
  entry->rigid_body->setLinearVelocity(btVector3(0, 0, 0));
  entry->rigid_body->setAngularVelocity(btVector3(0, 0, 0));
}

bool PhysicsWorld::is_active(BodyId id) const {
  const Body* entry = find(id);
  return entry != nullptr && entry->motion != MotionType::Static && entry->rigid_body->isActive();
}

btTransform PhysicsWorld::transform(BodyId id) const {
  const Body* entry = find(id);
  return entry ? entry->rigid_body->getWorldTransform() : btTransform::getIdentity();
}

btQuaternion PhysicsWorld::rotation(BodyId id) const {
  const Body* entry = find(id);
  return entry ? entry->rotation : btQuaternion::getIdentity();
}

void PhysicsWorld::world_bounds(BodyId id, btVector3& min, btVector3& max) const {
  const Body* entry = find(id);
  if (entry == nullptr) {
    min = max = btVector3(0, 0, 0);
    return;
  }
  entry->shape->getAabb(entry->rigid_body->getWorldTransform(), min, max);
}

void PhysicsWorld::step(float dt) {
  if (dt <= 0) return;
  jobs_.run([&] { world().stepSimulation(dt, 0); });
  // A moved body's orientation becomes the quaternion its basis is rebuilt from. A body's
  // whole state is then its position, that quaternion and its velocities, so a body set
  // back from those values continues exactly as the original would have.
  for (Body& entry : bodies_) {
    if (!entry.rigid_body || entry.motion != MotionType::Dynamic || !entry.rigid_body->isActive()) continue;
    const btTransform& current = entry.rigid_body->getWorldTransform();
    entry.rotation = current.getRotation();
    place(entry, btTransform(entry.rotation, current.getOrigin()));
  }
}

void PhysicsWorld::place(Body& entry, const btTransform& transform) {
  btRigidBody& body = *entry.rigid_body;
  body.setWorldTransform(transform);
  body.setInterpolationWorldTransform(transform);
  body.setInterpolationLinearVelocity(body.getLinearVelocity());
  body.setInterpolationAngularVelocity(body.getAngularVelocity());
  body.updateInertiaTensor();
}

void PhysicsWorld::pre_tick(btDynamicsWorld* world, btScalar dt) {
  static_cast<PhysicsWorld*>(world->getWorldUserInfo())->apply_damping_and_limits(dt);
}

void PhysicsWorld::apply_damping_and_limits(float dt) {
  const btScalar linear = std::max<btScalar>(0, 1 - default_linear_damping * dt);
  const btScalar angular = std::max<btScalar>(0, 1 - default_angular_damping * dt);
  for (Body& entry : bodies_) {
    if (!entry.rigid_body || entry.motion != MotionType::Dynamic || !entry.rigid_body->isActive()) continue;
    entry.rigid_body->setLinearVelocity(limited(entry.rigid_body->getLinearVelocity() * linear, max_linear_velocity));
    entry.rigid_body->setAngularVelocity(limited(entry.rigid_body->getAngularVelocity() * angular, max_angular_velocity));
  }
}

bool PhysicsWorld::contact_added(btManifoldPoint& point, const btCollisionObjectWrapper* a, int, int,
                                 const btCollisionObjectWrapper* b, int part_b, int index_b) {
  // A convex body against a static mesh reaches here with the mesh's triangle second.
  adjust_internal_edge_contact(point, b, a, part_b, index_b);
  const btCollisionObject* first = a->getCollisionObject();
  const btCollisionObject* second = b->getCollisionObject();
  auto* self = static_cast<PhysicsWorld*>(first->getUserPointer());
  if (self == nullptr) self = static_cast<PhysicsWorld*>(second->getUserPointer());
  if (self == nullptr || self->stable_contact_bodies_.empty()) return false;
  const bool stable = self->stable_contact_bodies_.count(self->body_of(first)) != 0 ||
                      self->stable_contact_bodies_.count(self->body_of(second)) != 0;
  if (!stable) return false;
  // Script-driven bodies must not bounce, and must slide along walls rather than stick.
  point.m_combinedRestitution = 0;
  if (std::fabs(point.m_normalWorldOnB.y()) < 0.5f) {
    point.m_combinedFriction = std::min<btScalar>(point.m_combinedFriction, 0.05f);
  }
  return true;
}

std::optional<RayHit> PhysicsWorld::ray_cast(const btVector3& from, const btVector3& to, BodyId ignore,
                                             bool static_only) const {
  IgnoringCallback<btCollisionWorld::ClosestRayResultCallback> callback(from, to);
  callback.m_collisionFilterGroup = btBroadphaseProxy::AllFilter;
  callback.m_collisionFilterMask = static_only ? layer_group(ObjectLayer::NonMoving) : btBroadphaseProxy::AllFilter;
  if (const Body* entry = find(ignore)) callback.ignored = entry->rigid_body.get();
  world().rayTest(from, to, callback);
  if (!callback.hasHit()) return std::nullopt;
  const BodyId hit_body = body_of(callback.m_collisionObject);
  if (!hit_body.valid()) return std::nullopt;
  return RayHit{hit_body, static_cast<float>(callback.m_closestHitFraction), callback.m_hitNormalWorld.normalized()};
}

std::optional<ShapeCastHit> PhysicsWorld::shape_cast(const btConvexShape& shape, const btTransform& from,
                                                     const btTransform& to, BodyId ignore) const {
  IgnoringCallback<btCollisionWorld::ClosestConvexResultCallback> callback(from.getOrigin(), to.getOrigin());
  callback.m_collisionFilterGroup = btBroadphaseProxy::AllFilter;
  callback.m_collisionFilterMask = btBroadphaseProxy::AllFilter;
  if (const Body* entry = find(ignore)) callback.ignored = entry->rigid_body.get();
  world().convexSweepTest(&shape, from, to, callback);
  if (!callback.hasHit()) return std::nullopt;
  const BodyId hit_body = body_of(callback.m_hitCollisionObject);
  if (!hit_body.valid()) return std::nullopt;
  return ShapeCastHit{hit_body, static_cast<float>(callback.m_closestHitFraction), callback.m_hitPointWorld,
                      -callback.m_hitNormalWorld};
}

}  // namespace nalvo::physics
