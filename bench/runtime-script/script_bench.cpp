// One script update over 1,000 and 10,000 scripted entities that each read their
// transform, write it back moved and raise an event, in microseconds per tick, beside the
// same loop written directly against the registry in C++ in the same run (goal: 1,000
// scripted entities under 2 ms per tick). Every module covers at most 1,000 entities, as
// each call runs under the instruction budget.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/outcome.h"
#include "nalvo/script/lua_script_system.h"

namespace {

using namespace nalvo;

constexpr float kDt = 1.0f / 60.0f;
constexpr int kEntitiesPerModule = 1000;

CookedAssetBlob script_asset(const std::string& module, const std::string& source) {
  CookedAssetBlob blob;
  blob.asset_id = make_stable_asset_id("script:" + module);
  blob.kind = AssetKind::Script;
  blob.name = module;
  blob.content_hash = stable_hash(source);
  blob.uncompressed_size = source.size();
  blob.compressed_payload.resize(compressBound(source.size()));
  uLongf length = blob.compressed_payload.size();
  if (compress(blob.compressed_payload.data(), &length, reinterpret_cast<const Bytef*>(source.data()), source.size()) !=
      Z_OK) {
    throw std::runtime_error("zlib compress failed");
  }
  blob.compressed_payload.resize(length);
  return blob;
}

// The shard's entities, selected natively by their group.
std::string system_mover(int shard) {
  const std::string name = "mover" + std::to_string(shard);
  return "local q = { all = { 'RuntimeTransform' }, groups = { 'shard" + std::to_string(shard) +
         "' } }\n"
         "return nalvo.system('" + name +
         "', { reads = { 'RuntimeTransform' }, writes = { 'RuntimeTransform' } }, function(world, dt)\n"
         "  for e in world:query(q) do\n"
         "    local p = world:get_transform(e).position\n"
         "    world:set_transform(e, { position = { p[1] + dt, p[2], p[3] } })\n"
         "    world:emit('moved', { source = e })\n"
         "  end\n"
         "end)\n";
}

// The same work as a behaviour: the prelude visits every entity whose Script names it.
const std::string behavior_mover =
    "return nalvo.behavior('mover0', function(world, entity, dt, script)\n"
    "  local p = world:get_transform(entity).position\n"
    "  world:set_transform(entity, { position = { p[1] + dt, p[2], p[3] } })\n"
    "  world:emit('moved', { source = entity })\n"
    "end)\n";

struct Scene {
  RuntimeRegistry registry;
  AssetMap assets;
};

void build_scene(Scene& scene, int entities, bool behaviours) {
  ecs::Registry& r = scene.registry.entt_registry();
  for (int i = 0; i < entities; ++i) {
    const int shard = i / kEntitiesPerModule;
    const StableEntityId id = make_stable_entity_id("/World/Mover" + std::to_string(i));
    const ecs::Entity e = scene.registry.ensure_entity(id);
    RuntimeTransform t;
    t.translation = {static_cast<float>(i), 0.0f, 0.0f};
    r.emplace<RuntimeTransform>(e, t);
    r.emplace<RuntimeGroups>(e, RuntimeGroups{{"shard" + std::to_string(shard)}});
    if (behaviours) r.emplace<Script>(e, Script{"mover" + std::to_string(shard), {}});
  }
  for (int shard = 0; shard * kEntitiesPerModule < entities; ++shard) {
    const CookedAssetBlob blob =
        script_asset("mover" + std::to_string(shard), behaviours ? behavior_mover : system_mover(shard));
    scene.assets.emplace(blob.asset_id, blob);
  }
}

// The peer: the same read, write and event directly on the registry.
struct NativeEvent {
  std::string name;
  StableEntityId source;
};

void native_tick(ecs::Registry& r, std::vector<NativeEvent>& events) {
  events.clear();
  r.view<StableIdComponent, RuntimeTransform>().each([&](const StableIdComponent& sid, RuntimeTransform& t) {
    const RuntimeTransform read = t;
    t.translation = {read.translation[0] + kDt, read.translation[1], read.translation[2]};
    events.push_back(NativeEvent{"moved", sid.id});
  });
  benchmark::DoNotOptimize(events.data());
}

// Microseconds per native tick over the same number of entities, for the ratio each
// scripted run prints.
double native_us_per_tick(int entities) {
  Scene scene;
  build_scene(scene, entities, false);
  std::vector<NativeEvent> events;
  constexpr int kTicks = 200;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kTicks; ++i) native_tick(scene.registry.entt_registry(), events);
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kTicks;
}

void report(benchmark::State& state, double total_us, std::int64_t ticks) {
  state.counters["us_per_tick"] = total_us / static_cast<double>(ticks);
  state.counters["entities"] = static_cast<double>(state.range(0));
}

// The default limits for up to 1,000 entities (one module): the goal is met under the
// limits a scene runs with. The updates of all modules share one tick's time limit
// (10 ms), which the larger scene's ten modules exceed together, so that one runs with it
// raised to measure the whole work instead of where the limit cuts it.
LuaScriptLimits limits_for(int entities) {
  LuaScriptLimits limits;
  if (entities > kEntitiesPerModule) limits.tick_time_limit = std::chrono::seconds(1);
  return limits;
}

void run_scripts(benchmark::State& state, bool behaviours) {
  Scene scene;
  const int entities = static_cast<int>(state.range(0));
  build_scene(scene, entities, behaviours);
  LuaScriptSystem scripts(limits_for(entities));
  scripts.load_snapshot(scene.registry, scene.assets);
  const RuntimeInputFrame input;
  scripts.tick(scene.registry, kDt, input, {});  // first update: overrides are created
  if (!scripts.diagnostics().empty()) {
    state.SkipWithError(scripts.diagnostics().front().message.c_str());
    return;
  }
  double total_us = 0;
  std::int64_t ticks = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    scripts.tick(scene.registry, kDt, input, {});
    total_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    ++ticks;
  }
  if (!scripts.diagnostics().empty()) state.SkipWithError(scripts.diagnostics().front().message.c_str());
  report(state, total_us, ticks);
  state.counters["x_native"] = (total_us / static_cast<double>(ticks)) / native_us_per_tick(entities);
}

void BM_LuaSystemModules(benchmark::State& state) { run_scripts(state, false); }
void BM_LuaBehaviours(benchmark::State& state) { run_scripts(state, true); }

void BM_NativeRegistryLoop(benchmark::State& state) {
  Scene scene;
  build_scene(scene, static_cast<int>(state.range(0)), false);
  std::vector<NativeEvent> events;
  double total_us = 0;
  std::int64_t ticks = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    native_tick(scene.registry.entt_registry(), events);
    total_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    ++ticks;
  }
  report(state, total_us, ticks);
}


BENCHMARK(BM_NativeRegistryLoop)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LuaSystemModules)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LuaBehaviours)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

// A benchmark that fails ends the program with a nonzero status.
int main(int argc, char** argv) { return bench_support::benchmark_main(argc, argv); }
