// The sparse-set registry under a million entities: create with three components, walk a
// two-component view, destroy every second entity, walk the view again. Each step reports
// nanoseconds per entity it touched ("ns_per_entity"), timed around the step alone.

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "nalvo/registry/registry.h"

namespace {

using nalvo::ecs::Entity;
using nalvo::ecs::Registry;

struct Position {
  float x = 0, y = 0, z = 0;
};
struct Velocity {
  float x = 0, y = 0, z = 0;
};
struct Health {
  int value = 100;
};

constexpr std::size_t kEntities = 1'000'000;

void populate(Registry& registry, std::vector<Entity>& entities) {
  entities.clear();
  entities.reserve(kEntities);
  for (std::size_t i = 0; i < kEntities; ++i) {
    const Entity e = registry.create();
    registry.emplace<Position>(e, static_cast<float>(i), 0.0f, 0.0f);
    registry.emplace<Velocity>(e, 1.0f, 2.0f, 3.0f);
    registry.emplace<Health>(e);
    entities.push_back(e);
  }
}

void destroy_half(Registry& registry, const std::vector<Entity>& entities) {
  for (std::size_t i = 0; i < entities.size(); i += 2) registry.destroy(entities[i]);
}

std::size_t walk(Registry& registry) {
  std::size_t visited = 0;
  registry.view<Position, Velocity>().each([&](Position& p, const Velocity& v) {
    p.x += v.x;
    p.y += v.y;
    p.z += v.z;
    ++visited;
  });
  return visited;
}

// Times one step by hand so that set-up and teardown outside the step never count.
class StepClock {
 public:
  template <typename Step>
  void time(Step&& step, std::size_t entities) {
    const auto start = std::chrono::steady_clock::now();
    step();
    nanoseconds_ += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    entities_ += static_cast<double>(entities);
  }
  void report(benchmark::State& state) const {
    state.counters["ns_per_entity"] = entities_ > 0 ? nanoseconds_ / entities_ : 0.0;
  }

 private:
  double nanoseconds_ = 0;
  double entities_ = 0;
};

void BM_CreateWithThreeComponents(benchmark::State& state) {
  std::vector<Entity> entities;
  StepClock clock;
  for (auto _ : state) {
    Registry registry;
    clock.time([&] { populate(registry, entities); }, kEntities);
    benchmark::DoNotOptimize(entities.data());
  }
  clock.report(state);
}

void BM_IterateTwoComponentView(benchmark::State& state) {
  Registry registry;
  std::vector<Entity> entities;
  populate(registry, entities);
  StepClock clock;
  for (auto _ : state) {
    std::size_t visited = 0;
    clock.time([&] { visited = walk(registry); }, registry.storage<Position>().size());
    benchmark::DoNotOptimize(visited);
    benchmark::ClobberMemory();
  }
  clock.report(state);
}

void BM_DestroyHalf(benchmark::State& state) {
  std::vector<Entity> entities;
  StepClock clock;
  for (auto _ : state) {
    Registry registry;
    populate(registry, entities);
    clock.time([&] { destroy_half(registry, entities); }, kEntities / 2);
    benchmark::DoNotOptimize(registry.alive());
  }
  clock.report(state);
}

void BM_IterateAfterDestroyingHalf(benchmark::State& state) {
  Registry registry;
  std::vector<Entity> entities;
  populate(registry, entities);
  destroy_half(registry, entities);
  StepClock clock;
  for (auto _ : state) {
    std::size_t visited = 0;
    clock.time([&] { visited = walk(registry); }, registry.storage<Position>().size());
    benchmark::DoNotOptimize(visited);
    benchmark::ClobberMemory();
  }
  clock.report(state);
}

BENCHMARK(BM_CreateWithThreeComponents)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IterateTwoComponentView)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DestroyHalf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IterateAfterDestroyingHalf)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
