#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "nalvo/cooked/physics_mesh_artifact.h"
#include "nalvo/physics/physics_system.h"
#include "nalvo/world/runtime_registry.h"

namespace nalvo::test {

inline constexpr float kStep = 1.0f / 60.0f;

struct BodyDesc {
  std::array<float, 3> position{0, 0, 0};
  std::uint32_t body_type = 1;
  std::uint32_t collider = 1;
  std::array<float, 3> dimensions{1, 1, 1};
  float mass = 1;
  float friction = 0.5f;
  float restitution = 0;
  float gravity_factor = 1;
  std::array<float, 4> rotation{1, 0, 0, 0};
};

// A flat square floor at height 0 made of cells x cells quads, two triangles each, facing
// up. Every edge between triangles is internal: a body moving over it must not catch on it.
// With `slivers` every cell also carries a triangle without area (two of its corners the
// same), as meshes exported from modelling tools often do.
inline Bytes grid_floor_artifact(StableAssetId asset, int cells, float half_size, bool slivers = false) {
  std::vector<std::array<float, 3>> vertices;
  for (int z = 0; z <= cells; ++z) {
    for (int x = 0; x <= cells; ++x) {
      vertices.push_back({-half_size + 2 * half_size * static_cast<float>(x) / static_cast<float>(cells), 0.0f,
                          -half_size + 2 * half_size * static_cast<float>(z) / static_cast<float>(cells)});
    }
  }
  std::vector<std::uint32_t> indices;
  const auto row = static_cast<std::uint32_t>(cells + 1);
  for (int z = 0; z < cells; ++z) {
    for (int x = 0; x < cells; ++x) {
      const auto i = static_cast<std::uint32_t>(z) * row + static_cast<std::uint32_t>(x);
      indices.insert(indices.end(), {i, i + row, i + 1, i + 1, i + row, i + row + 1});
      if (slivers) indices.insert(indices.end(), {i, i + 1, i + 1});
    }
  }
  PhysicsMeshArtifactMetadata metadata;
  metadata.backend_version = "test";
  metadata.vertex_count = static_cast<std::uint32_t>(vertices.size());
  metadata.triangle_count = static_cast<std::uint32_t>(indices.size() / 3);
  return encode_physics_mesh_artifact(asset, 1, metadata, vertices, indices);
}

// A registry and its physics, with entities made directly from components.
struct PhysicsScene {
  PhysicsScene() = default;
  // Physics stepping on this many threads, the calling one included.
  explicit PhysicsScene(unsigned threads) : physics(threads) {}

  RuntimeRegistry registry;
  PhysicsSystem physics;

  StableEntityId add(const std::string& name, const BodyDesc& desc) {
    const StableEntityId id = make_stable_entity_id(name);
    registry.ensure_entity(id);
    ecs::Registry& reg = registry.entt_registry();
    const ecs::Entity e = *registry.entt_entity(id);
    RuntimeTransform t;
    t.translation = desc.position;
    t.rotation = desc.rotation;
    reg.emplace_or_replace<RuntimeTransform>(e, t);
    RigidBody rb;
    rb.body_type = desc.body_type;
    rb.collider = desc.collider;
    rb.collider_dimensions = desc.dimensions;
    rb.mass = desc.mass;
    rb.friction = desc.friction;
    rb.restitution = desc.restitution;
    rb.gravity_factor = desc.gravity_factor;
    reg.emplace_or_replace<RigidBody>(e, rb);
    return id;
  }

  // A static floor whose top face is at height `top`.
  StableEntityId add_floor(float top = 0, float friction = 0.5f, float restitution = 0) {
    return add("floor", BodyDesc{.position = {0, top - 0.5f, 0}, .body_type = 0, .dimensions = {60, 1, 60},
                                 .friction = friction, .restitution = restitution});
  }

  StableEntityId add_character(const std::string& name, std::array<float, 3> centre) {
    return add(name, BodyDesc{.position = centre, .body_type = 1, .collider = 4, .dimensions = {0.6f, 1.8f, 0.6f},
                              .mass = 70});
  }

  template <typename T>
  T* get(StableEntityId id) {
    return registry.try_get<T>(id);
  }

  template <typename T>
  T& attach(StableEntityId id, T value = {}) {
    return registry.entt_registry().emplace_or_replace<T>(*registry.entt_entity(id), value);
  }

  RuntimePhysicsControl& control(StableEntityId id) {
    if (auto* c = get<RuntimePhysicsControl>(id)) return *c;
    return attach<RuntimePhysicsControl>(id);
  }

  void step(int count = 1, float dt = kStep) {
    for (int i = 0; i < count; ++i) physics.fixed_step(registry, dt);
  }

  std::array<float, 3> position(StableEntityId id) { return get<RuntimeTransform>(id)->translation; }
};

}  // namespace nalvo::test
