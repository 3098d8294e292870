// Cost of one fixed step: 1,000 dynamic bodies falling onto a static triangle-mesh ground,
// a full world (4,096 bodies: a flat ground and 4,095 boxes) on one thread beside the same on
// four, and 100 characters walking on the mesh ground.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "nalvo/cooked/physics_mesh_artifact.h"
#include "nalvo/physics/physics_system.h"

namespace {

using namespace nalvo;

// A grid of 64 x 64 cells (8,192 triangles) spanning 128 x 128 units.
Bytes ground_artifact() {
  constexpr int n = 64;
  std::vector<std::array<float, 3>> vertices;
  std::vector<std::uint32_t> indices;
  for (int z = 0; z <= n; ++z) {
    for (int x = 0; x <= n; ++x) vertices.push_back({float(x * 2 - n), 0.0f, float(z * 2 - n)});
  }
  for (int z = 0; z < n; ++z) {
    for (int x = 0; x < n; ++x) {
      const std::uint32_t a = z * (n + 1) + x, b = a + 1, c = a + (n + 1), d = c + 1;
      indices.insert(indices.end(), {a, c, b, b, c, d});
    }
  }
  PhysicsMeshArtifactMetadata metadata;
  metadata.backend_version = "bench";
  metadata.vertex_count = static_cast<std::uint32_t>(vertices.size());
  metadata.triangle_count = static_cast<std::uint32_t>(indices.size() / 3);
  return encode_physics_mesh_artifact(make_stable_asset_id("ground"), 1, metadata, vertices, indices);
}

void add_entity(RuntimeRegistry& registry, const std::string& name, std::array<float, 3> position, RigidBody body) {
  const StableEntityId id = make_stable_entity_id(name);
  registry.ensure_entity(id);
  auto e = *registry.entt_entity(id);
  RuntimeTransform t;
  t.translation = position;
  registry.entt_registry().emplace_or_replace<RuntimeTransform>(e, t);
  registry.entt_registry().emplace_or_replace<RigidBody>(e, body);
}

void build_ground(RuntimeRegistry& registry, PhysicsSystem& physics) {
  add_entity(registry, "ground", {0, 0, 0}, RigidBody{0, 1, 0, 0.5f, 0, 1, {0, 0, 0}});
  auto e = *registry.entt_entity(make_stable_entity_id("ground"));
  registry.entt_registry().emplace_or_replace<MeshCollider>(e, MeshCollider{make_stable_asset_id("ground"), ""});
  std::string error;
  if (!physics.set_mesh_collider_artifact(registry, make_stable_asset_id("ground"), 1, ground_artifact(), &error)) {
    throw std::runtime_error(error);
  }
}

void BM_FixedStep1000Bodies(benchmark::State& state) {
  RuntimeRegistry registry;
  PhysicsSystem physics;
  build_ground(registry, physics);
  for (int i = 0; i < 1000; ++i) {
    const float x = float(i % 20) * 3 - 30, z = float((i / 20) % 20) * 3 - 30, y = 1 + float(i / 400) * 2;
    add_entity(registry, "body-" + std::to_string(i), {x, y, z}, RigidBody{1, std::uint32_t(1 + i % 3), 1, 0.5f, 0.1f, 1, {1, 1, 1}});
  }
  for (auto _ : state) physics.fixed_step(registry, 1.0f / 60.0f);
}
BENCHMARK(BM_FixedStep1000Bodies)->Unit(benchmark::kMicrosecond)->Iterations(600);

// A world at its limit of 4,096 bodies: the flat static ground first, then 4,095 boxes
// dropped from up to 4 m in a tilted pose onto it, stepped at 60 Hz for 5 s from the drop on
// one thread and on four job threads. (Entities beyond the limit would get no body, so a larger
// scene would measure the same world with a longer registry walk.) The two worlds step in turn,
// which of them first alternating from step to step, so that whatever else the machine does
// weighs on both alike. Each step is timed; after the 5 s every box must be at rest above the
// ground in both.
struct FullWorld {
  explicit FullWorld(unsigned threads) : physics(threads) {
    add_entity(registry, "floor", {0, -0.5f, 0}, RigidBody{0, 1, 0, 0.8f, 0, 1, {400, 1, 400}});
    for (int i = 0; i < boxes; ++i) {
      const float x = float(i % 64) * 1.5f - 48, z = float((i / 64) % 64) * 1.5f - 48, y = 1.0f + float(i % 7) * 0.5f;
      const std::string name = "box-" + std::to_string(i);
      add_entity(registry, name, {x, y, z}, RigidBody{1, 1, 1, 0.6f, 0.1f, 1, {1, 1, 1}});
      auto& t = registry.entt_registry().get<RuntimeTransform>(*registry.entt_entity(make_stable_entity_id(name)));
      const float tilt = 0.05f * float(i % 9);
      t.rotation = {1, tilt, 0.5f * tilt, 0.25f * tilt};
    }
    physics.prepare(registry);
    if (physics.entities_without_body() != 0) throw std::runtime_error("the world left bodies out");
  }

  void step() {
    const auto start = std::chrono::steady_clock::now();
    physics.fixed_step(registry, 1.0f / 60.0f);
    step_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }

  // "N of 4,095 boxes at rest above the ground, M below it".
  std::string settled() {
    int at_rest = 0, below = 0;
    const auto length = [](const std::array<float, 3>& a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); };
    for (const PhysicsBodyState& body : physics.capture_body_states(registry)) {
      if (body.entity == make_stable_entity_id("floor")) continue;
      if (body.transform.translation[1] < 0.45f) ++below;  // a unit box resting on the ground has its centre at 0.5
      else if (length(body.linear_velocity) < 0.05f && length(body.angular_velocity) < 0.05f) ++at_rest;
    }
    return std::to_string(at_rest) + " of " + std::to_string(boxes) + " boxes at rest above the ground, " +
           std::to_string(below) + " below it";
  }

  static constexpr int boxes = static_cast<int>(PhysicsSystem::max_bodies) - 1;
  RuntimeRegistry registry;
  PhysicsSystem physics;
  std::vector<double> step_us;
};

struct StepStats {
  double min = 0, median = 0, max = 0, mean = 0;
};

StepStats stats_of(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  StepStats s;
  s.min = us.front();
  s.median = us[us.size() / 2];
  s.max = us.back();
  for (double v : us) s.mean += v;
  s.mean /= double(us.size());
  return s;
}

void BM_FixedStep4096Bodies1And4Threads(benchmark::State& state) {
  constexpr int steps = 300;  // 5 s at 60 Hz
  for (auto _ : state) {
    FullWorld one(1), four(4);
    for (int i = 0; i < steps; ++i) {
      if (i % 2 == 0) {
        one.step();
        four.step();
      } else {
        four.step();
        one.step();
      }
    }
    state.PauseTiming();
    const StepStats a = stats_of(one.step_us), b = stats_of(four.step_us);
    const StepStats landing_a = stats_of({one.step_us.begin(), one.step_us.begin() + 60});
    const StepStats landing_b = stats_of({four.step_us.begin(), four.step_us.begin() + 60});
    std::printf("4,096 bodies (the world's limit: ground and 4,095 boxes), %d steps at 60 Hz from the drop, per step:\n"
                "  1 thread:  min %7.0f us  median %7.0f us  max %7.0f us  mean %7.0f us; after 5 s %s\n"
                "  4 threads: min %7.0f us  median %7.0f us  max %7.0f us  mean %7.0f us; after 5 s %s\n"
                "  4 threads against 1: median %.2f (goal: at most 0.5), mean %.2f, median of the first second "
                "(the landing) %.2f\n",
                steps, a.min, a.median, a.max, a.mean, one.settled().c_str(), b.min, b.median, b.max, b.mean,
                four.settled().c_str(), b.median / a.median, b.mean / a.mean, landing_b.median / landing_a.median);
    std::fflush(stdout);
    state.counters["median_1_us"] = a.median;
    state.counters["median_4_us"] = b.median;
    state.counters["ratio"] = b.median / a.median;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FixedStep4096Bodies1And4Threads)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_FixedStep100Characters(benchmark::State& state) {
  RuntimeRegistry registry;
  PhysicsSystem physics;
  build_ground(registry, physics);
  for (int i = 0; i < 100; ++i) {
    const std::string name = "character-" + std::to_string(i);
    add_entity(registry, name, {float(i % 10) * 4 - 20, 0.9f, float(i / 10) * 4 - 20},
               RigidBody{1, 4, 70, 0.5f, 0, 1, {0.6f, 1.8f, 0.6f}});
    auto entity = *registry.entt_entity(make_stable_entity_id(name));
    RuntimePhysicsControl control;
    control.controlled_axes = {true, false, true};
    control.linear_velocity = {1.5f, 0, i % 2 ? 1.0f : -1.0f};
    registry.entt_registry().emplace_or_replace<RuntimePhysicsControl>(entity, control);
  }
  for (auto _ : state) physics.fixed_step(registry, 1.0f / 60.0f);
}
BENCHMARK(BM_FixedStep100Characters)->Unit(benchmark::kMicrosecond)->Iterations(600);

}  // namespace

BENCHMARK_MAIN();
