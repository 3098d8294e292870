// One frame tick of worlds of 1,000, 10,000 and 100,000 entities: hierarchies 8 deep, one
// entity in ten moved by a motion (authored or script-installed), one in ten with a physics
// body. Times are this thread's time on a core; the time inside the fixed physics steps is
// measured separately and left out of the per-tick figure the goal is about. There is no
// outside implementation to run beside it, so the goal is printed with the figures: 10,000
// entities under 1 ms per tick on one core, not counting the physics step.

#include <benchmark/benchmark.h>

#include <string>

#include <time.h>

#include "nalvo/runtime_world/runtime_world.h"

namespace {

using namespace nalvo;

// Time this thread spent on a core, in seconds: the goal is about one core, and the machine
// may be running other work at the same time.
double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

constexpr double goal_microseconds = 1000.0;
constexpr int goal_entities = 10'000;

// Adds up the time spent inside the world's physics step scopes.
class PhysicsTimer final : public WorldTrace {
 public:
  double physics_seconds = 0;
  void scope_begin(const char* category, const char*) override {
    if (std::string_view(category) == "physics") started_ = thread_seconds();
  }
  void scope_end(const char* category, const char*) override {
    if (std::string_view(category) == "physics") {
      physics_seconds += thread_seconds() - started_;
    }
  }
  void counter(const char*, const char*, double) override {}

 private:
  double started_ = 0;
};

ComponentRecord record(std::string_view type, Bytes payload) {
  return ComponentRecord{make_component_type_id(type), std::move(payload)};
}

ComponentRecord transform(float x, float y, float z) {
  Transform t;
  t.translation = {x, y, z};
  return record("Transform", encode_transform_payload(t));
}

CookedSceneSnapshot scene_of(int entities) {
  CookedSceneSnapshot snapshot;
  snapshot.world_settings = default_world_settings();
  CookedEntity floor;
  floor.entity_id = make_stable_entity_id("floor");
  floor.entity_path = "/floor";
  floor.components = {transform(0, -0.5f, 0),
                      record("RigidBody", encode_rigid_body_payload(RigidBody{0, 1, 0, 0.5f, 0, 1, {2000, 1, 2000}}))};
  snapshot.entities.push_back(floor);
  for (int i = 0; i < entities - 1; ++i) {
    CookedEntity e;
    e.entity_path = "/e" + std::to_string(i);
    e.entity_id = make_stable_entity_id(e.entity_path);
    const int depth = i % 8;  // chains of eight: a root and seven descendants
    if (depth != 0) e.parent_id = make_stable_entity_id("/e" + std::to_string(i - 1));
    const float x = float((i / 8) % 200) * 3.0f - 300.0f, z = float(i / 1600) * 3.0f - 300.0f;
    e.components.push_back(depth == 0 ? transform(x, 2, z) : transform(0.1f, 0.5f, 0));
    e.components.push_back(record("Name", encode_name_payload(Name{e.entity_path})));
    if (i % 10 == 3) {
      // Bodies: dynamic boxes at the chain roots, static ones inside the chains.
      const std::uint32_t body_type = depth == 0 ? 1 : 0;
      e.components.push_back(record("RigidBody", encode_rigid_body_payload(
                                                     RigidBody{body_type, 1, 1, 0.5f, 0, 1, {0.4f, 0.4f, 0.4f}})));
    }
    if (i % 20 == 5) e.components.push_back(record("Spin2D", encode_spin2d_payload({0.5f, 1})));
    if (i % 20 == 15) e.components.push_back(record("PingPongMotion", encode_ping_pong_motion_payload({1, 0.2f, 1, 0})));
    snapshot.entities.push_back(std::move(e));
  }
  return snapshot;
}

// Half the moving entities get motions a script would install rather than authored ones.
void add_script_motions(RuntimeWorld& world, int entities) {
  ecs::Registry& r = world.registry().entt_registry();
  for (int i = 0; i < entities - 1; ++i) {
    if (i % 20 != 10 && i % 20 != 0) continue;
    const ecs::Entity e = *world.registry().entt_entity(make_stable_entity_id("/e" + std::to_string(i)));
    r.emplace_or_replace<RuntimeTransformOverride>(e, RuntimeTransformOverride{r.get<RuntimeTransform>(e)});
    if (i % 40 == 10) {
      r.emplace_or_replace<RuntimeSpinMotion>(e, RuntimeSpinMotion{{0, 1, 0}, 1.0f});
    } else if (i % 40 == 30) {
      r.emplace_or_replace<RuntimeOrbitMotion>(e, RuntimeOrbitMotion{{0, 2, 0}, {0, 1, 0}, 1.0f, 0.5f, 0});
    } else if (i % 40 == 0) {
      r.emplace_or_replace<RuntimePingPongMotion>(e, RuntimePingPongMotion{{1, 0, 0}, 0.5f, 2.0f, 0});
    } else {
      r.emplace_or_replace<RuntimePulseMotion>(e, RuntimePulseMotion{0.1f, 3.0f, 0});
    }
  }
}

void BM_WorldTick(benchmark::State& state) {
  const int entities = static_cast<int>(state.range(0));
  RuntimeWorld world;
  world.load_snapshot(scene_of(entities));
  add_script_motions(world, entities);
  PhysicsTimer timer;
  world.set_trace(&timer);
  for (int i = 0; i < 30; ++i) world.tick(1.0f / 60.0f);  // bodies built, caches warm

  timer.physics_seconds = 0;
  double total_seconds = 0;
  for (auto _ : state) {
    const double started = thread_seconds();
    world.tick(1.0f / 60.0f);
    total_seconds += thread_seconds() - started;
  }
  const double ticks = static_cast<double>(state.iterations());
  const double without_physics_us = (total_seconds - timer.physics_seconds) / ticks * 1e6;
  state.counters["us_per_tick"] = total_seconds / ticks * 1e6;
  state.counters["physics_us_per_tick"] = timer.physics_seconds / ticks * 1e6;
  state.counters["us_per_tick_without_physics"] = without_physics_us;
  state.counters["ns_per_entity_without_physics"] = without_physics_us * 1e3 / entities;
  std::size_t bodies = 0;
  for (StableEntityId id : world.registry().entity_ids()) bodies += world.physics_system().has_body(id) ? 1 : 0;
  state.counters["bodies"] = static_cast<double>(bodies);
  if (entities == goal_entities) {
    state.SetLabel(std::string("goal: under 1000 us per tick without physics: ") +
                   (without_physics_us < goal_microseconds ? "met" : "missed"));
  }
}
BENCHMARK(BM_WorldTick)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
