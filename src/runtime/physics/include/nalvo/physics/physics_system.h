#pragma once

// The runtime world's physics: one rigid body, or one virtual character for dynamic capsules,
// per entity with a RigidBody; fixed steps; the poses written back into RuntimeTransform;
// ray, sweep, ground and velocity queries; and capture and restore of body states.
// Every operation runs on the world's thread under the runtime state lock; none locks. Inside
// a step the collision pairs, islands and body updates run on job threads as well, and so do
// the step's walks over the registry (the check of the bodies against it and the write-back of
// poses), which only read it or write each entity's own transform.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "nalvo/world/runtime_registry.h"

namespace nalvo {

struct PhysicsMeshAssetBounds {
  std::array<float, 3> center{0, 0, 0};
  std::array<float, 3> dimensions{0, 0, 0};
};

struct PhysicsRaycastHit {
  StableEntityId entity;
  std::array<float, 3> position{0, 0, 0};
  std::array<float, 3> normal{0, 0, 0};
  float distance = 0;
};

struct PhysicsBodyState {
  StableEntityId entity;
  RuntimeTransform transform;
  std::array<float, 3> linear_velocity{0, 0, 0};
  std::array<float, 3> angular_velocity{0, 0, 0};
  bool active = false;
  friend bool operator==(const PhysicsBodyState&, const PhysicsBodyState&) = default;
};

class PhysicsSystem {
 public:
  // Bodies beyond this many are refused: their entities have none.
  static constexpr std::size_t max_bodies = 4096;

  // Steps on the calling thread and job threads: all hardware threads but one, at least one.
  PhysicsSystem();
  // Steps on the calling thread and threads - 1 job threads (1: on the calling thread alone).
  explicit PhysicsSystem(unsigned threads);
  ~PhysicsSystem();
  PhysicsSystem(PhysicsSystem&& other) noexcept;
  PhysicsSystem& operator=(PhysicsSystem&& other) noexcept;
  PhysicsSystem(const PhysicsSystem&) = delete;
  PhysicsSystem& operator=(const PhysicsSystem&) = delete;

  // Threads a step runs on, the calling one included.
  unsigned threads() const;

  // Removes every body and character; installed mesh colliders, mesh bounds and the
  // suspension set stay.
  void reset();

  // Bodies and colliders.
  void set_mesh_asset_bounds(const std::unordered_map<StableAssetId, PhysicsMeshAssetBounds>& bounds);
  bool has_mesh_collider_artifact(StableAssetId asset, std::uint64_t content_hash) const;
  // Installs a static mesh collider from "PMSH" bytes; false with the message in *error on failure.
  bool set_mesh_collider_artifact(RuntimeRegistry& registry, StableAssetId asset, std::uint64_t content_hash,
                                  std::span<const std::uint8_t> bytes, std::string* error);
  void retain_mesh_collider_artifacts_if(const std::function<bool(StableAssetId, std::uint64_t)>& keep);
  void clear_mesh_collider_artifacts();
  void set_suspended_entities(RuntimeRegistry& registry, const std::unordered_set<StableEntityId>& ids);
  void rebuild_bodies_for(RuntimeRegistry& registry, const std::unordered_set<StableEntityId>& ids);
  // The same for exactly these entities, when nothing else can have changed (a live edit of
  // them and their subtrees): bodies of other entities are left as they are.
  void rebuild_bodies_of(RuntimeRegistry& registry, const std::unordered_set<StableEntityId>& ids);

  // Stepping.
  void prepare(RuntimeRegistry& registry);
  void fixed_step(RuntimeRegistry& registry, float seconds);
  void sync_dynamic_transforms(RuntimeRegistry& registry);
  void adopt_dynamic_runtime_transforms(RuntimeRegistry& registry);

  // Queries and body states.
  bool has_body(StableEntityId id) const;
  // Entities the last full synchronisation left without a body because the world was at its
  // limit of 4,096 bodies. The first such refusal in a world is also logged, once.
  std::size_t entities_without_body() const;
  // "12 entities have no body: the world holds at most 4096 rigid bodies".
  static std::string body_limit_notice(std::size_t entities_without_body);
  bool is_on_ground(RuntimeRegistry& registry, StableEntityId id, float probe_distance);
  bool raycast(RuntimeRegistry& registry, const std::array<float, 3>& origin, const std::array<float, 3>& direction,
               float max_distance, std::optional<StableEntityId> ignore, PhysicsRaycastHit& hit);
  bool sweep_box(RuntimeRegistry& registry, const std::array<float, 3>& center,
                 const std::array<float, 3>& half_extents, const std::array<float, 4>& rotation,
                 const std::array<float, 3>& displacement, std::optional<StableEntityId> ignore,
                 PhysicsRaycastHit& hit);
  std::optional<std::array<float, 3>> linear_velocity(RuntimeRegistry& registry, StableEntityId id);
  std::optional<std::array<float, 3>> angular_velocity(RuntimeRegistry& registry, StableEntityId id);
  std::vector<PhysicsBodyState> capture_body_states(RuntimeRegistry& registry);
  void restore_body_states(RuntimeRegistry& registry, const std::vector<PhysicsBodyState>& states);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nalvo
