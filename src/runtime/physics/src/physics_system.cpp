#include "nalvo/physics/physics_system.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <thread>

#include "collider_shapes.h"
#include "nalvo/cooked/physics_mesh_artifact.h"
#include "physics_world.h"
#include "virtual_character.h"

namespace nalvo {
namespace {

using physics::BodyId;

bool finite_pose(const RuntimeTransform& t) {
  const auto finite = [](const auto& values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
  };
  return finite(t.translation) && finite(t.rotation) && finite(t.scale);
}
using physics::MotionType;
using physics::Vec3;

constexpr float kDegreesToRadians = 3.14159265358979f / 180.0f;

btVector3 to_bt(const std::array<float, 3>& v) { return btVector3(v[0], v[1], v[2]); }
std::array<float, 3> from_bt(const btVector3& v) { return {float(v.x()), float(v.y()), float(v.z())}; }

// Quaternions travel as w, x, y, z; a rotation too short to normalise is the identity.
btQuaternion to_bt_rotation(const std::array<float, 4>& q) {
  const float length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (!(length > 1e-6f) || !std::isfinite(length)) return btQuaternion::getIdentity();
  return btQuaternion(q[1] / length, q[2] / length, q[3] / length, q[0] / length);
}

// A captured orientation is taken exactly as it was captured: renormalising it would move
// its last bits and the restored body would drift from the one it was captured from.
btQuaternion to_bt_captured_rotation(const std::array<float, 4>& q) {
  const float length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (std::isfinite(length) && std::fabs(length - 1.0f) < 1e-4f) return btQuaternion(q[1], q[2], q[3], q[0]);
  return to_bt_rotation(q);
}

std::array<float, 4> from_bt(const btQuaternion& q) {
  return {float(q.w()), float(q.x()), float(q.y()), float(q.z())};
}

bool authored(const Vec3& d) { return d[0] > 0.001f || d[1] > 0.001f || d[2] > 0.001f; }
bool all_positive(const Vec3& d) { return d[0] > 0.001f && d[1] > 0.001f && d[2] > 0.001f; }

bool is_character(const RigidBody& body) { return body.body_type == 1 && body.collider == 4; }

MotionType motion_of(std::uint32_t body_type) {
  if (body_type == 1) return MotionType::Dynamic;
  if (body_type == 2) return MotionType::Kinematic;
  return MotionType::Static;
}

static_assert(PhysicsSystem::max_bodies == physics::PhysicsWorld::max_bodies);

}  // namespace

class alignas(64) PhysicsSystem::Impl {
 public:
  struct BodyState {
    BodyId body_id;
    std::uint32_t body_type = 0;
    std::uint32_t collider = 0;
    std::uint64_t seen_round = 0;  // the last synchronisation that found its entity
  };
  // The character moves by its feet; the entity's transform sits at the capsule's centre.
  struct CharacterState {
    std::shared_ptr<physics::VirtualCharacter> character;
    float half_height = 0;
    float gravity_factor = 1;
    std::uint64_t seen_round = 0;

    std::array<float, 3> centre() const { return from_bt(character->position() + btVector3(0, half_height, 0)); }
    void place_centre(const std::array<float, 3>& p) const {
      character->set_position(btVector3(p[0], p[1] - half_height, p[2]));
    }
  };

  explicit Impl(unsigned threads) : world(threads) {}

  physics::PhysicsWorld world;
  std::unordered_map<StableEntityId, BodyState> bodies;
  std::uint64_t sync_round = 0;
  std::unordered_map<StableEntityId, CharacterState> characters;
  std::unordered_map<StableEntityId, CharacterMovementConfig> character_movement;
  std::unordered_map<BodyId, StableEntityId, physics::BodyIdHash> body_entities;
  std::unordered_map<StableAssetId, PhysicsMeshAssetBounds> mesh_asset_bounds;
  std::unordered_map<StableAssetId, std::shared_ptr<physics::StaticMeshShape>> mesh_collider_shapes;
  std::unordered_map<StableAssetId, std::uint64_t> mesh_collider_hashes;
  std::unordered_set<StableEntityId> suspended_entities;
  // The dynamic bodies in the order of their slots in the world, for the write-back of poses;
  // made again after a body came or went.
  std::vector<std::pair<StableEntityId, BodyId>> moving_bodies;
  bool moving_bodies_stale = true;
  std::vector<ecs::Entity> walk;            // the entities a synchronisation looks at, in order
  std::vector<std::uint8_t> walk_rest;      // per entity of the walk: 1 when left to the ordered pass
  std::size_t refused_in_pass = 0;          // entities the current synchronisation left without a body
  std::size_t entities_without_body = 0;    // as the last full synchronisation left them
  bool body_limit_reported = false;

  void reset() {
    world.destroy_all_bodies();
    bodies.clear();
    moving_bodies_stale = true;
    characters.clear();
    character_movement.clear();
    body_entities.clear();
    entities_without_body = 0;
  }

  void remove_body(StableEntityId id) {
    auto it = bodies.find(id);
    if (it == bodies.end()) return;
    destroy_body(it->second.body_id);
    bodies.erase(it);
    moving_bodies_stale = true;
  }

  void destroy_body(BodyId body) {
    if (!body.valid()) return;
    body_entities.erase(body);
    world.destroy_body(body);
  }

  void remove_character(StableEntityId id) { characters.erase(id); }

  // The body a query leaves out; none when the entity has no live body. A stale id ignores nothing.
  BodyId ignored_body(std::optional<StableEntityId> ignore) const {
    if (!ignore) return {};
    auto it = bodies.find(*ignore);
    return it == bodies.end() || !world.is_valid(it->second.body_id) ? BodyId{} : it->second.body_id;
  }

  const PhysicsMeshAssetBounds* bounds_for(const MeshAsset* mesh_asset) const {
    if (mesh_asset == nullptr) return nullptr;
    auto it = mesh_asset_bounds.find(mesh_asset->asset_id);
    return it == mesh_asset_bounds.end() ? nullptr : &it->second;
  }

  Vec3 dimensions_of(const ecs::Registry& reg, ecs::Entity e, const RigidBody& rb, const RuntimeTransform& t) const {
    const MeshAsset* mesh_asset = reg.try_get<MeshAsset>(e);
    const PhysicsMeshAssetBounds* bounds = bounds_for(mesh_asset);
    return physics::collider_dimensions(rb, t, mesh_asset, bounds ? &bounds->dimensions : nullptr,
                                        reg.try_get<RenderShape>(e));
  }

  void create_body(const ecs::Registry& reg, ecs::Entity e, StableEntityId id, const RuntimeTransform& t,
                   const RigidBody& rb) {
    // At the body limit the entity has no body; every synchronisation asks again, so the
    // shape is not even built.
    if (world.body_count() >= physics::PhysicsWorld::max_bodies) {
      ++refused_in_pass;
      return;
    }
    std::shared_ptr<btCollisionShape> shape;
    const MeshAsset* mesh_asset = reg.try_get<MeshAsset>(e);
    const RenderShape* render_shape = reg.try_get<RenderShape>(e);
    if (const MeshCollider* mesh_collider = reg.try_get<MeshCollider>(e)) {
      // Triangle meshes collide as static or kinematic geometry only.
      if (rb.body_type == 1) return;
      auto it = mesh_collider_shapes.find(mesh_collider->asset_id);
      if (it == mesh_collider_shapes.end()) return;  // built once the artifact arrives
      shape = physics::scaled_mesh_shape(it->second, t.scale);
    } else {
      const Vec3 d = dimensions_of(reg, e, rb, t);
      shape = physics::make_primitive_shape(rb.collider, d, render_shape, mesh_asset != nullptr);
      const PhysicsMeshAssetBounds* bounds = bounds_for(mesh_asset);
      if (mesh_asset != nullptr && !authored(rb.collider_dimensions) && bounds != nullptr &&
          all_positive(bounds->dimensions)) {
        // The collider sits on the mesh's bounds centre rather than on the entity's origin.
        btVector3 offset;
        bool any = false;
        for (int i = 0; i < 3; ++i) {
          const float c = std::isfinite(bounds->center[i]) ? bounds->center[i] * t.scale[i] : 0.0f;
          offset[i] = std::isfinite(c) ? c : 0.0f;
          any = any || std::fabs(offset[i]) > 0.000001f;
        }
        if (any) shape = physics::offset_shape(shape, offset);
      }
    }

    physics::BodySettings settings;
    settings.shape = std::move(shape);
    settings.position = to_bt(t.translation);
    settings.rotation = to_bt_rotation(t.rotation);
    settings.motion = motion_of(rb.body_type);
    settings.friction = rb.friction;
    settings.restitution = rb.restitution;
    settings.gravity_factor = rb.gravity_factor;
    settings.mass = std::max(rb.mass, 0.001f);
    settings.user_data = id.value;
    const BodyId body = world.create_body(settings);
    if (!body.valid()) {  // the body limit
      ++refused_in_pass;
      return;
    }
    bodies[id] = BodyState{body, rb.body_type, rb.collider, sync_round};
    moving_bodies_stale = true;
    body_entities[body] = id;
  }

  void create_character(const ecs::Registry& reg, ecs::Entity e, StableEntityId id, const RuntimeTransform& t,
                        const RigidBody& rb) {
    const Vec3 d = dimensions_of(reg, e, rb, t);
    const float r = std::max(std::max(d[0], d[2]) / 2, 0.01f);
    const float h = std::max(d[1], 2 * r + 0.02f);
    physics::CharacterSettings settings;
    settings.radius = r;
    settings.height = h;
    settings.cylinder_half_height = std::max(h / 2 - r, 0.01f);
    settings.mass = std::max(rb.mass, 0.001f);
    settings.max_strength = std::max(rb.mass * 20.0f, 100.0f);
    auto movement = character_movement.find(id);
    settings.max_slope_radians =
        (movement != character_movement.end() ? movement->second.max_slope_degrees : 50.0f) * kDegreesToRadians;
    settings.padding = std::min(0.08f * r, 0.02f);
    settings.predictive_contact_distance = std::max(0.25f * r, 0.08f);
    const btVector3 feet(t.translation[0], t.translation[1] - h / 2, t.translation[2]);
    auto character = std::make_shared<physics::VirtualCharacter>(settings, feet, to_bt_rotation(t.rotation), id.value);
    character->refresh_ground(world);
    characters[id] = CharacterState{std::move(character), h / 2, rb.gravity_factor, sync_round};
  }

  // Whether an entity is kept out of the world: suspended, or disabled in its hierarchy.
  bool left_out(const ecs::Registry& reg, ecs::Entity e, StableEntityId id) const {
    return (!suspended_entities.empty() && suspended_entities.count(id) != 0) || reg.all_of<RuntimeDisabledInHierarchy>(e);
  }

  // Whether a body still fits its component: the same body type and collider.
  template <class Body>
  static bool same_kind(const Body& body, const RigidBody& rb) {
    return body.body_type == rb.body_type && body.collider == rb.collider;
  }

  // Stamps the body of an entity that keeps it as it is (a moving body of the same kind), and
  // says whether it did; everything else is left to sync_entity. Only reads, besides the
  // stamp of that entity's own body, so entities can be looked at on several threads at once.
  bool stamp_unchanged(const ecs::Registry& reg, ecs::Entity e, std::uint64_t round,
                       const std::unordered_set<StableEntityId>* only) {
    const StableEntityId id = reg.get<StableIdComponent>(e).id;
    if (only != nullptr && only->count(id) == 0) return false;  // not looked at (sync_bodies skips it)
    const RigidBody& rb = reg.get<RigidBody>(e);
    if (rb.body_type == 0 || is_character(rb)) return false;
    if (left_out(reg, e, id)) return false;
    if (!characters.empty() && characters.count(id) != 0) return false;
    const auto it = bodies.find(id);
    if (it == bodies.end() || !same_kind(it->second, rb)) return false;
    it->second.seen_round = round;
    return true;
  }

  // Brings one entity's body or character in line with its components; true when the entity
  // has one afterwards, stamped with the round.
  bool sync_entity(ecs::Registry& reg, ecs::Entity e, StableEntityId id, const RuntimeTransform& t, const RigidBody& rb,
                   std::uint64_t round) {
    if (left_out(reg, e, id)) {
      remove_body(id);
      remove_character(id);
      return false;
    }
    if (is_character(rb)) {
      remove_body(id);
      if (auto it = characters.find(id); it != characters.end()) {
        it->second.seen_round = round;
      } else {
        create_character(reg, e, id, t, rb);
      }
      return true;
    }
    if (!characters.empty()) characters.erase(id);
    if (auto it = bodies.find(id); it != bodies.end()) {
      if (same_kind(it->second, rb)) {
        it->second.seen_round = round;
        if (rb.body_type == 0) {
          world.set_position_and_rotation_when_changed(it->second.body_id, to_bt(t.translation),
                                                       to_bt_rotation(t.rotation));
        }
        return true;
      }
      remove_body(id);
    }
    create_body(reg, e, id, t, rb);
    return bodies.count(id) != 0;
  }

  // Brings the bodies in line with the registry: every entity with a body component gets
  // its body (or character), bodies of entities that lost theirs go. With `only`, just the
  // listed entities are looked at; the walk keeps the registry's order either way, so bodies
  // are made in the same order as a full pass would make them.
  void sync_bodies(RuntimeRegistry& registry, const std::unordered_set<StableEntityId>* only = nullptr) {
    ecs::Registry& reg = registry.entt_registry();
    // Each body and character the walk finds is stamped with the round (new ones are made
    // stamped), and the unstamped ones go afterwards: one table lookup an entity, where a set
    // of every entity, built on every step, cost more than the rest of the check.
    refused_in_pass = 0;
    const std::uint64_t round = ++sync_round;
    // Nearly every entity keeps the body it has, and finding that out only reads: the job
    // threads stamp those, and this thread then walks the rest in the registry's order.
    walk.clear();
    for (ecs::Entity e : reg.view<StableIdComponent, RuntimeTransform, RigidBody>()) walk.push_back(e);
    walk_rest.assign(walk.size(), 0);
    std::atomic<std::size_t> stamped{0};  // bodies and characters found, each once
    physics::JobThreads::parallel_for(0, static_cast<int>(walk.size()), 256, [&](int begin, int end) {
      std::size_t count = 0;
      for (int i = begin; i < end; ++i) {
        if (stamp_unchanged(reg, walk[i], round, only)) {
          ++count;
        } else {
          walk_rest[i] = 1;
        }
      }
      stamped.fetch_add(count, std::memory_order_relaxed);
    });
    std::size_t found = stamped.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < walk.size(); ++i) {
      if (walk_rest[i] == 0) continue;
      const ecs::Entity e = walk[i];
      const StableEntityId id = reg.get<StableIdComponent>(e).id;
      if (only != nullptr && only->count(id) == 0) continue;
      if (sync_entity(reg, e, id, reg.get<RuntimeTransform>(e), reg.get<RigidBody>(e), round)) ++found;
    }
    // When the walk found every body and character there is, none has gone: the tables need no
    // walk of their own, which costs as much as the check when their entries were last touched
    // on other threads.
    if (only == nullptr && found == bodies.size() + characters.size()) {
      entities_without_body = refused_in_pass;
      report_body_limit();
      return;
    }
    auto gone = [&](StableEntityId id, std::uint64_t seen_round) {
      return seen_round != round && (only == nullptr || only->count(id) != 0);
    };
    for (auto it = bodies.begin(); it != bodies.end();) {
      if (gone(it->first, it->second.seen_round)) {
        destroy_body(it->second.body_id);
        it = bodies.erase(it);
        moving_bodies_stale = true;
      } else {
        ++it;
      }
    }
    std::erase_if(characters, [&](const auto& entry) { return gone(entry.first, entry.second.seen_round); });
    if (only == nullptr) entities_without_body = refused_in_pass;
    report_body_limit();
  }

  // A world past its limit behaves visibly wrong (bodies that never move, floors that are not
  // there), so the first refusal says why, once: the count follows the registry from then on
  // through entities_without_body().
  void report_body_limit() {
    if (refused_in_pass > 0 && !body_limit_reported) {
      body_limit_reported = true;
      std::fprintf(stderr, "physics: the world holds at most %u rigid bodies; %zu %s left without a body\n",
                   physics::PhysicsWorld::max_bodies, refused_in_pass,
                   refused_in_pass == 1 ? "entity is" : "entities are");
    }
  }

  void apply_controls(RuntimeRegistry& registry) {
    world.stable_contact_bodies().clear();
    ecs::Registry& reg = registry.entt_registry();
    reg.view<StableIdComponent, RigidBody, RuntimePhysicsControl>().each(
        [&](ecs::Entity e, StableIdComponent& sid, RigidBody& rb, RuntimePhysicsControl& control) {
          const StableEntityId id = sid.id;
          if (rb.body_type != 1) return;
          if (left_out(reg, e, id)) return;
          if (auto ch = characters.find(id); ch != characters.end()) {
            apply_character_control(id, ch->second, rb, control);
            return;
          }
          auto body = bodies.find(id);
          if (body == bodies.end() || !world.is_valid(body->second.body_id)) return;
          const BodyId b = body->second.body_id;
          if (reg.all_of<RuntimeStableContactMotion>(e)) world.stable_contact_bodies().insert(b);
          btVector3 v = world.linear_velocity(b);
          btVector3 w = world.angular_velocity(b);
          for (int i = 0; i < 3; ++i) {
            if (control.controlled_axes[i]) v[i] = control.linear_velocity[i];
            if (control.controlled_angular_axes[i]) w[i] = control.angular_velocity[i];
          }
          world.set_linear_velocity(b, v);
          world.set_angular_velocity(b, w);
          if (control.has_linear_impulse) {
            world.add_impulse(b, to_bt(control.linear_impulse));
            control.has_linear_impulse = false;
          }
          if (control.has_angular_impulse) {
            world.add_angular_impulse(b, to_bt(control.angular_impulse));
            control.has_angular_impulse = false;
          }
          if (control.has_target_position || control.has_target_rotation) {
            const btTransform current = world.transform(b);
            const btVector3 position = control.has_target_position ? to_bt(control.target_position) : current.getOrigin();
            const btQuaternion rotation =
                control.has_target_rotation ? to_bt_rotation(control.target_rotation) : world.rotation(b);
            world.set_position_and_rotation(b, position, rotation, true);
            if (control.has_target_position) {
              world.set_linear_velocity(b, btVector3(0, 0, 0));
              control.has_target_position = false;
            }
            if (control.has_target_rotation) {
              world.set_angular_velocity(b, btVector3(0, 0, 0));
              control.has_target_rotation = false;
            }
          }
          // A controlled body never sleeps.
          world.activate(b);
        });
  }

  void apply_character_control(StableEntityId id, CharacterState& state, const RigidBody& rb,
                               RuntimePhysicsControl& control) {
    physics::VirtualCharacter& ch = *state.character;
    btVector3 v = ch.linear_velocity();
    for (int i = 0; i < 3; ++i) {
      if (control.controlled_axes[i]) v[i] = control.linear_velocity[i];
    }
    if (control.has_linear_impulse) {
      v += to_bt(control.linear_impulse) / std::max(rb.mass, 0.001f);
      control.has_linear_impulse = false;
    }
    ch.set_linear_velocity(v);
    if (control.has_target_position) {
      state.place_centre(control.target_position);
      control.has_target_position = false;
    }
    if (control.has_target_rotation) {
      ch.set_rotation(to_bt_rotation(control.target_rotation));
      control.has_target_rotation = false;
    }
    if (control.has_character_movement) {
      character_movement[id] = control.character_movement;
      ch.set_max_slope_angle(std::fabs(control.character_movement.max_slope_degrees) * kDegreesToRadians);
      control.has_character_movement = false;
    }
  }

  void move_kinematic_bodies(RuntimeRegistry& registry, float dt) {
    registry.entt_registry().view<StableIdComponent, RuntimeTransform, RigidBody>().each(
        [&](StableIdComponent& sid, RuntimeTransform& t, RigidBody& rb) {
          if (rb.body_type != 2) return;
          auto it = bodies.find(sid.id);
          if (it == bodies.end() || !world.is_valid(it->second.body_id)) return;
          world.move_kinematic(it->second.body_id, to_bt(t.translation), to_bt_rotation(t.rotation), dt);
        });
  }

  void advance_characters(float dt) {
    const btVector3 gravity = world.gravity();
    for (auto& [id, state] : characters) {
      physics::VirtualCharacter& ch = *state.character;
      btVector3 v = ch.linear_velocity();
      const btVector3 ground = ch.ground_velocity();
      // Standing on the floor or a platform accumulates no gravity; falling or rising does.
      if (ch.ground_state() == physics::GroundState::OnGround && v.y() <= ground.y() + 0.01f) {
        v.setY(ground.y());
      } else {
        v += gravity * (dt * state.gravity_factor);
      }
      ch.set_linear_velocity(v);

      CharacterMovementConfig config{0, 0, 0, 0};
      if (auto it = character_movement.find(id); it != character_movement.end()) config = it->second;
      physics::ExtendedUpdateSettings settings;
      settings.stick_to_floor_step_down = btVector3(0, -config.ground_snap, 0);
      settings.walk_stairs_step_up = (ch.ground_state() == physics::GroundState::OnGround && config.step_height > 0)
                                         ? btVector3(0, config.step_height, 0)
                                         : btVector3(0, 0, 0);
      settings.walk_stairs_step_down_extra = btVector3(0, -config.step_down_extra, 0);
      ch.extended_update(world, dt, settings);
    }
  }

  void sync_dynamic_transforms(RuntimeRegistry& registry, const std::unordered_set<StableEntityId>* only = nullptr) {
    if (bodies.empty() && characters.empty()) return;
    auto writable = [&](StableEntityId id) -> RuntimeTransform* {
      if (only != nullptr && only->count(id) == 0) return nullptr;
      if (suspended_entities.count(id) != 0 || !registry.enabled_in_hierarchy(id)) return nullptr;
      return registry.try_get<RuntimeTransform>(id);
    };
    if (moving_bodies_stale) {
      moving_bodies.clear();
      for (const auto& [id, state] : bodies) {
        if (state.body_type == 1) moving_bodies.emplace_back(id, state.body_id);
      }
      std::sort(moving_bodies.begin(), moving_bodies.end(),
                [](const auto& a, const auto& b) { return physics::slot_of(a.second) < physics::slot_of(b.second); });
      moving_bodies_stale = false;
    }
    // Each body writes its own entity's transform. Neighbours in the world's slots mostly are
    // neighbours in the registry too, so the threads seldom write into the same cache lines.
    physics::JobThreads::parallel_for(0, static_cast<int>(moving_bodies.size()), 256, [&](int begin, int end) {
      for (int i = begin; i < end; ++i) {
        const auto& [id, body] = moving_bodies[static_cast<std::size_t>(i)];
        RuntimeTransform* t = writable(id);
        if (t == nullptr || !world.is_valid(body)) continue;
        RuntimeTransform pose = *t;
        pose.translation = from_bt(world.transform(body).getOrigin());
        pose.rotation = from_bt(world.rotation(body));
        // A body flung beyond the float range keeps its entity at the last pose it had.
        if (finite_pose(pose)) *t = pose;
      }
    });
    for (const auto& [id, state] : characters) {
      RuntimeTransform* t = writable(id);
      if (t == nullptr) continue;
      RuntimeTransform pose = *t;
      pose.translation = state.centre();
      pose.rotation = from_bt(state.character->rotation());
      if (finite_pose(pose)) *t = pose;
    }
  }

  void adopt_dynamic_runtime_transforms(RuntimeRegistry& registry) {
    sync_bodies(registry);
    for (const auto& [id, state] : bodies) {
      if (state.body_type == 0 || !world.is_valid(state.body_id)) continue;
      if (const RuntimeTransform* t = registry.try_get<RuntimeTransform>(id)) {
        world.set_position_and_rotation_when_changed(state.body_id, to_bt(t->translation), to_bt_rotation(t->rotation));
      }
    }
    for (auto& [id, state] : characters) {
      if (const RuntimeTransform* t = registry.try_get<RuntimeTransform>(id)) {
        state.place_centre(t->translation);
        state.character->set_rotation(to_bt_rotation(t->rotation));
      }
    }
  }

  void rebuild_bodies_referencing(RuntimeRegistry& registry, StableAssetId asset) {
    ecs::Registry& reg = registry.entt_registry();
    std::vector<StableEntityId> ids;
    reg.view<StableIdComponent, MeshCollider>().each([&](StableIdComponent& sid, MeshCollider& collider) {
      if (collider.asset_id == asset) ids.push_back(sid.id);
    });
    for (StableEntityId id : ids) {
      remove_body(id);
      if (suspended_entities.count(id) != 0) continue;
      auto e = registry.entt_entity(id);
      if (!e || reg.all_of<RuntimeDisabledInHierarchy>(*e)) continue;
      const RuntimeTransform* t = reg.try_get<RuntimeTransform>(*e);
      const RigidBody* rb = reg.try_get<RigidBody>(*e);
      if (t == nullptr || rb == nullptr) continue;
      create_body(reg, *e, id, *t, *rb);
    }
  }
};

PhysicsSystem::PhysicsSystem() : PhysicsSystem(physics::default_job_workers(physics::usable_processors()) + 1) {}

PhysicsSystem::PhysicsSystem(unsigned threads) : impl_(std::make_unique<Impl>(threads)) {}

unsigned PhysicsSystem::threads() const { return impl_->world.threads(); }
PhysicsSystem::~PhysicsSystem() = default;
PhysicsSystem::PhysicsSystem(PhysicsSystem&& other) noexcept = default;
PhysicsSystem& PhysicsSystem::operator=(PhysicsSystem&& other) noexcept = default;

void PhysicsSystem::reset() { impl_->reset(); }

void PhysicsSystem::set_mesh_asset_bounds(const std::unordered_map<StableAssetId, PhysicsMeshAssetBounds>& bounds) {
  impl_->mesh_asset_bounds = bounds;
}

bool PhysicsSystem::has_mesh_collider_artifact(StableAssetId asset, std::uint64_t content_hash) const {
  auto hash = impl_->mesh_collider_hashes.find(asset);
  if (hash == impl_->mesh_collider_hashes.end() || impl_->mesh_collider_shapes.count(asset) == 0) return false;
  return content_hash == 0 || hash->second == content_hash;
}

bool PhysicsSystem::set_mesh_collider_artifact(RuntimeRegistry& registry, StableAssetId asset,
                                               std::uint64_t content_hash, std::span<const std::uint8_t> bytes,
                                               std::string* error) {
  if (content_hash != 0 && has_mesh_collider_artifact(asset, content_hash)) {
    impl_->rebuild_bodies_referencing(registry, asset);
    return true;
  }
  try {
    DecodedPhysicsMeshArtifact artifact = decode_physics_mesh_artifact(bytes, asset, content_hash);
    if (artifact.metadata.encoding != kPortableStaticMeshEncoding) {
      throw std::runtime_error("physics mesh artifact is not portable static mesh geometry");
    }
    std::vector<float> vertices;
    vertices.reserve(artifact.vertices.size() * 3);
    for (const auto& v : artifact.vertices) vertices.insert(vertices.end(), v.begin(), v.end());
    std::shared_ptr<physics::StaticMeshShape> shape;
    try {
      shape = std::make_shared<physics::StaticMeshShape>(std::move(vertices), std::move(artifact.indices));
    } catch (const std::exception& failure) {
      throw std::runtime_error(std::string("Jolt failed to build static mesh: ") + failure.what());
    }
    impl_->mesh_collider_shapes[asset] = std::move(shape);
    impl_->mesh_collider_hashes[asset] = content_hash;
    impl_->rebuild_bodies_referencing(registry, asset);
    return true;
  } catch (const std::exception& failure) {
    if (error != nullptr) *error = failure.what();
    return false;
  }
}

void PhysicsSystem::retain_mesh_collider_artifacts_if(const std::function<bool(StableAssetId, std::uint64_t)>& keep) {
  std::erase_if(impl_->mesh_collider_shapes, [&](const auto& entry) {
    auto hash = impl_->mesh_collider_hashes.find(entry.first);
    return hash == impl_->mesh_collider_hashes.end() || !keep(entry.first, hash->second);
  });
  std::erase_if(impl_->mesh_collider_hashes,
                [&](const auto& entry) { return impl_->mesh_collider_shapes.count(entry.first) == 0; });
}

void PhysicsSystem::clear_mesh_collider_artifacts() {
  impl_->mesh_collider_shapes.clear();
  impl_->mesh_collider_hashes.clear();
}

void PhysicsSystem::set_suspended_entities(RuntimeRegistry& registry, const std::unordered_set<StableEntityId>& ids) {
  // The same set again: its bodies are already gone and nobody left it.
  if (&ids != &impl_->suspended_entities && ids == impl_->suspended_entities) return;
  if (&ids != &impl_->suspended_entities) impl_->suspended_entities = ids;
  for (StableEntityId id : impl_->suspended_entities) {
    impl_->remove_body(id);
    impl_->remove_character(id);
  }
  if (impl_->suspended_entities.empty()) impl_->sync_bodies(registry);
}

void PhysicsSystem::rebuild_bodies_for(RuntimeRegistry& registry, const std::unordered_set<StableEntityId>& ids) {
  if (ids.empty()) return;
  for (StableEntityId id : ids) {
    impl_->remove_body(id);
    impl_->remove_character(id);
  }
  impl_->sync_bodies(registry);
  impl_->sync_dynamic_transforms(registry);
}

void PhysicsSystem::rebuild_bodies_of(RuntimeRegistry& registry, const std::unordered_set<StableEntityId>& ids) {
  if (ids.empty()) return;
  for (StableEntityId id : ids) {
    impl_->remove_body(id);
    impl_->remove_character(id);
  }
  impl_->sync_bodies(registry, &ids);
  impl_->sync_dynamic_transforms(registry, &ids);
}

void PhysicsSystem::prepare(RuntimeRegistry& registry) { impl_->sync_bodies(registry); }

void PhysicsSystem::fixed_step(RuntimeRegistry& registry, float seconds) {
  if (!(seconds > 0)) return;
  // The whole step has the job threads at hand: the registry's walks spread over them too.
  impl_->world.with_job_threads([&] {
    impl_->sync_bodies(registry);
    impl_->apply_controls(registry);
    impl_->move_kinematic_bodies(registry, seconds);
    impl_->advance_characters(seconds);
    impl_->world.step(seconds);
    impl_->sync_dynamic_transforms(registry);
  });
}

void PhysicsSystem::sync_dynamic_transforms(RuntimeRegistry& registry) { impl_->sync_dynamic_transforms(registry); }

void PhysicsSystem::adopt_dynamic_runtime_transforms(RuntimeRegistry& registry) {
  impl_->adopt_dynamic_runtime_transforms(registry);
}

std::size_t PhysicsSystem::entities_without_body() const { return impl_->entities_without_body; }

std::string PhysicsSystem::body_limit_notice(std::size_t entities_without_body) {
  return std::to_string(entities_without_body) + (entities_without_body == 1 ? " entity has" : " entities have") +
         " no body: the world holds at most " + std::to_string(max_bodies) + " rigid bodies";
}

bool PhysicsSystem::has_body(StableEntityId id) const {
  return impl_->bodies.count(id) != 0 || impl_->characters.count(id) != 0;
}

bool PhysicsSystem::is_on_ground(RuntimeRegistry& registry, StableEntityId id, float probe_distance) {
  impl_->sync_bodies(registry);
  if (auto ch = impl_->characters.find(id); ch != impl_->characters.end()) {
    const auto state = ch->second.character->ground_state();
    return state == physics::GroundState::OnGround || state == physics::GroundState::OnSteepGround;
  }
  auto it = impl_->bodies.find(id);
  if (it == impl_->bodies.end() || it->second.body_type != 1 || !impl_->world.is_valid(it->second.body_id)) {
    return false;
  }
  const BodyId body = it->second.body_id;
  btVector3 min, max;
  impl_->world.world_bounds(body, min, max);
  if (!(max.x() > min.x()) || !(max.y() > min.y()) || !(max.z() > min.z())) return false;
  const btVector3 half = (max - min) / 2;
  const btVector3 centre = (min + max) / 2;
  const float inset_x = std::max(0.35f * float(half.x()), 0.0f);
  const float inset_z = std::max(0.35f * float(half.z()), 0.0f);
  const float length = probe_distance < 0.01f ? 0.07f : std::min(probe_distance, 0.5f) + 0.06f;
  const float start_y = float(min.y()) + 0.03f;
  const std::array<std::array<float, 2>, 5> offsets{{{0, 0}, {-inset_x, 0}, {inset_x, 0}, {0, -inset_z}, {0, inset_z}}};
  for (const auto& offset : offsets) {
    const btVector3 from(centre.x() + offset[0], start_y, centre.z() + offset[1]);
    if (impl_->world.ray_cast(from, from + btVector3(0, -length, 0), body, true)) return true;
  }
  return false;
}

bool PhysicsSystem::raycast(RuntimeRegistry& registry, const std::array<float, 3>& origin,
                            const std::array<float, 3>& direction, float max_distance,
                            std::optional<StableEntityId> ignore, PhysicsRaycastHit& hit) {
  impl_->sync_bodies(registry);
  const btVector3 dir = to_bt(direction);
  const float length = dir.length();
  if (!(max_distance > 0) || !(length > 0.000001f)) return false;
  const float d = std::max(max_distance, 0.0001f);
  const btVector3 from = to_bt(origin);
  const btVector3 ray = dir / length * d;
  const auto result = impl_->world.ray_cast(from, from + ray, impl_->ignored_body(ignore), false);
  if (!result) return false;
  auto owner = impl_->body_entities.find(result->body);
  if (owner == impl_->body_entities.end()) return false;
  hit.entity = owner->second;
  hit.position = from_bt(from + ray * result->fraction);
  hit.normal = from_bt(result->normal);
  hit.distance = result->fraction * d;
  return true;
}

bool PhysicsSystem::sweep_box(RuntimeRegistry& registry, const std::array<float, 3>& center,
                              const std::array<float, 3>& half_extents, const std::array<float, 4>& rotation,
                              const std::array<float, 3>& displacement, std::optional<StableEntityId> ignore,
                              PhysicsRaycastHit& hit) {
  impl_->sync_bodies(registry);
  const btVector3 move = to_bt(displacement);
  const float length = move.length();
  if (!(length > 0.000001f)) return false;
  btVector3 half;
  for (int i = 0; i < 3; ++i) half[i] = std::clamp(std::fabs(half_extents[i]), 0.001f, 10000.0f);
  btBoxShape box(half);
  box.setMargin(physics::convex_margin(std::min({half.x(), half.y(), half.z()})));
  const btQuaternion q = to_bt_rotation(rotation);
  const btTransform from(q, to_bt(center));
  const btTransform to(q, to_bt(center) + move);
  const auto result = impl_->world.shape_cast(box, from, to, impl_->ignored_body(ignore));
  if (!result) return false;
  auto owner = impl_->body_entities.find(result->body);
  if (owner == impl_->body_entities.end()) return false;
  hit.entity = owner->second;
  hit.position = from_bt(result->contact_point);
  const btVector3 normal = -result->penetration_axis;
  hit.normal = normal.length2() <= 0.0000001f ? std::array<float, 3>{0, 1, 0} : from_bt(normal.normalized());
  hit.distance = length * std::clamp(result->fraction, 0.0f, 1.0f);
  return true;
}

std::optional<std::array<float, 3>> PhysicsSystem::linear_velocity(RuntimeRegistry& registry, StableEntityId id) {
  impl_->sync_bodies(registry);
  if (auto ch = impl_->characters.find(id); ch != impl_->characters.end()) {
    return from_bt(ch->second.character->linear_velocity());
  }
  if (auto it = impl_->bodies.find(id); it != impl_->bodies.end() && impl_->world.is_valid(it->second.body_id)) {
    return from_bt(impl_->world.linear_velocity(it->second.body_id));
  }
  return std::nullopt;
}

std::optional<std::array<float, 3>> PhysicsSystem::angular_velocity(RuntimeRegistry& registry, StableEntityId id) {
  impl_->sync_bodies(registry);
  if (impl_->characters.count(id) != 0) return std::array<float, 3>{0, 0, 0};
  if (auto it = impl_->bodies.find(id); it != impl_->bodies.end() && impl_->world.is_valid(it->second.body_id)) {
    return from_bt(impl_->world.angular_velocity(it->second.body_id));
  }
  return std::nullopt;
}

std::vector<PhysicsBodyState> PhysicsSystem::capture_body_states(RuntimeRegistry& registry) {
  impl_->sync_bodies(registry);
  std::vector<PhysicsBodyState> states;
  states.reserve(impl_->bodies.size() + impl_->characters.size());
  auto scale_of = [&](StableEntityId id) {
    const auto t = registry.runtime_transform(id);
    return t ? t->scale : std::array<float, 3>{1, 1, 1};
  };
  for (const auto& [id, state] : impl_->bodies) {
    if (!impl_->world.is_valid(state.body_id)) continue;
    PhysicsBodyState s;
    s.entity = id;
    s.transform.translation = from_bt(impl_->world.transform(state.body_id).getOrigin());
    s.transform.rotation = from_bt(impl_->world.rotation(state.body_id));
    s.transform.scale = scale_of(id);
    s.linear_velocity = from_bt(impl_->world.linear_velocity(state.body_id));
    s.angular_velocity = from_bt(impl_->world.angular_velocity(state.body_id));
    s.active = impl_->world.is_active(state.body_id);
    states.push_back(s);
  }
  for (const auto& [id, state] : impl_->characters) {
    PhysicsBodyState s;
    s.entity = id;
    s.transform.translation = state.centre();
    s.transform.rotation = from_bt(state.character->rotation());
    s.transform.scale = scale_of(id);
    s.linear_velocity = from_bt(state.character->linear_velocity());
    s.active = true;
    states.push_back(s);
  }
  std::sort(states.begin(), states.end(),
            [](const PhysicsBodyState& a, const PhysicsBodyState& b) { return a.entity.value < b.entity.value; });
  return states;
}

void PhysicsSystem::restore_body_states(RuntimeRegistry& registry, const std::vector<PhysicsBodyState>& states) {
  for (const PhysicsBodyState& s : states) {
    if (auto ch = impl_->characters.find(s.entity); ch != impl_->characters.end()) {
      ch->second.place_centre(s.transform.translation);
      ch->second.character->set_rotation(to_bt_rotation(s.transform.rotation));
      ch->second.character->set_linear_velocity(to_bt(s.linear_velocity));
      continue;
    }
    auto it = impl_->bodies.find(s.entity);
    if (it == impl_->bodies.end() || !impl_->world.is_valid(it->second.body_id)) continue;
    const BodyId body = it->second.body_id;
    impl_->world.set_position_and_rotation(body, to_bt(s.transform.translation),
                                           to_bt_captured_rotation(s.transform.rotation), s.active);
    impl_->world.set_linear_velocity(body, to_bt(s.linear_velocity));
    impl_->world.set_angular_velocity(body, to_bt(s.angular_velocity));
    if (!s.active) impl_->world.deactivate(body);
  }
  impl_->sync_dynamic_transforms(registry);
}

}  // namespace nalvo
