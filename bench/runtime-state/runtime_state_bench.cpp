// Capture and restore of a 10,000-entity world through the runtime capsule: capture builds
// every entity's state and encodes the capsule; restore decodes it, decodes every entity's
// runtime components and places them. The capsule size is reported as a counter.

#include <benchmark/benchmark.h>

#include "nalvo/payloads/component_payloads.h"
#include "nalvo/state/runtime_capsule.h"
#include "nalvo/state/runtime_capsule_json.h"
#include "nalvo/state/runtime_component_state.h"

namespace {

using namespace nalvo;

// Ids run from 1 up to this count, and the `entities` counters report the same constant, so the
// reported size follows the world that was built.
constexpr std::uint64_t kEntityCount = 10000;

// Every entity has a name, a transform and a render shape; every third a rigid body and a
// spin motion, every tenth an audio source and groups, every fiftieth an animation.
void build_world(RuntimeRegistry& registry) {
  for (std::uint64_t i = 1; i <= kEntityCount; ++i) {
    const StableEntityId id{i};
    registry.ensure_entity(id);
    registry.set_entity_path(id, "/World/Group" + std::to_string(i % 100) + "/Entity" + std::to_string(i));
    // Ids 1 to 100 stay roots, and each later entity hangs under one of them, so the parent always
    // exists already and the hierarchy is two levels deep. Entity 250 gets parent 250 % 100 + 1 =
    // 51, while its path names Group50: the path number is not the parent's id.
    if (i > 100) registry.set_parent(id, StableEntityId{i % 100 + 1});
    const float f = static_cast<float>(i);
    registry.set_component(id, {make_component_type_id("Name"), encode_name_payload(Name{"Entity" + std::to_string(i)})});
    registry.set_component(id, {make_component_type_id("Transform"),
                                encode_transform_payload(Transform{{f, 0.5f * f, -f}, {0.0f, 0.1f * f, 0.0f}, {1.0f, 1.0f, 1.0f}})});
    registry.set_component(id, {make_component_type_id("RenderShape"),
                                encode_render_shape_payload(RenderShape{1, {0.5f, 0.5f, 0.5f, 1.0f}, {1.0f, 1.0f, 1.0f}})});
    // Some components go in as encoded payload records through set_component, others as plain
    // values straight on the ECS entity. The lookup relies on the ensure_entity call above, since
    // its result is dereferenced at once.
    ecs::Registry& r = registry.entt_registry();
    const ecs::Entity e = *registry.entt_entity(id);
    if (i % 3 == 0) {
      registry.set_component(id, {make_component_type_id("RigidBody"), encode_rigid_body_payload(RigidBody{})});
      r.emplace_or_replace<RuntimeSpinMotion>(e, RuntimeSpinMotion{{0.0f, 1.0f, 0.0f}, 0.5f});
      r.emplace_or_replace<RuntimePhysicsControl>(e);
    }
    if (i % 10 == 0) {
      AudioSource audio;
      audio.asset_id = StableAssetId{i};
      audio.volume = 0.8f;
      registry.set_component(id, {make_component_type_id("AudioSource"), encode_audio_source_payload(audio)});
      r.emplace_or_replace<RuntimeGroups>(e, RuntimeGroups{{"audible", "group" + std::to_string(i % 7)}});
    }
    // 50 is a multiple of 10, so these 200 entities also carry the audio source and groups. Those
    // divisible by 150, such as 150 and 300, have the rigid body and motion too.
    if (i % 50 == 0) {
      AnimationPlayback animation;
      animation.end_frame = 120;
      animation.frames_per_second = 30.0f;
      animation.clip = "idle";
      animation.playing = true;
      r.emplace_or_replace<AnimationPlayback>(e, animation);
    }
  }
}

// Copies the registry into a capsule without changing it. Authored component records and captured
// runtime components are kept in separate fields; the tick is a fixed number, as no simulation
// runs here.
RuntimeCapsule capture(const RuntimeRegistry& registry) {
  RuntimeCapsule capsule;
  capsule.state.tick = 600;
  for (const StableEntityId id : registry.entity_ids()) {
    RuntimeEntityState entity;
    entity.id = id;
    entity.parent = registry.parent(id);
    entity.path = registry.entity_path(id).value_or("");
    // A null result leaves the entity's authored list empty.
    if (const auto* records = registry.components(id)) entity.authored_components = *records;
    entity.components = capture_runtime_components(registry, id);
    capsule.state.entities.push_back(std::move(entity));
  }
  return capsule;
}

// Applies only the runtime components; parent, path and authored records are decoded with the
// capsule but not written back. Everything is decoded before the first entity is touched, so an
// exception while decoding leaves the registry as it was.
void restore(RuntimeRegistry& registry, ByteSpan bytes) {
  const RuntimeCapsule capsule = decode_runtime_capsule(bytes);
  std::vector<std::pair<StableEntityId, DecodedRuntimeComponents>> decoded;
  decoded.reserve(capsule.state.entities.size());
  for (const RuntimeEntityState& entity : capsule.state.entities) {
    decoded.emplace_back(entity.id, decode_runtime_components(entity.components));
  }
  for (const auto& [id, components] : decoded) apply_runtime_components(registry, id, components);
}

void BM_CaptureWorld(benchmark::State& state) {
  RuntimeRegistry registry;
  build_world(registry);
  std::size_t size = 0;
  for (auto _ : state) {
    // Both the walk over the registry and the encoding are timed; building the world is not.
    const Bytes bytes = encode_runtime_capsule(capture(registry));
    size = bytes.size();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["capsule_bytes"] = static_cast<double>(size);
  state.counters["entities"] = static_cast<double>(kEntityCount);
}
BENCHMARK(BM_CaptureWorld)->Unit(benchmark::kMillisecond);

void BM_RestoreWorld(benchmark::State& state) {
  RuntimeRegistry registry;
  build_world(registry);
  const Bytes bytes = encode_runtime_capsule(capture(registry));
  // The bytes came from this same registry, so each pass puts the captured state back onto
  // entities that already exist, and creating entities is not part of the time.
  for (auto _ : state) restore(registry, bytes);
  state.counters["capsule_bytes"] = static_cast<double>(bytes.size());
  state.counters["entities"] = static_cast<double>(kEntityCount);
}
BENCHMARK(BM_RestoreWorld)->Unit(benchmark::kMillisecond);

void BM_CapsuleJsonWorld(benchmark::State& state) {
  RuntimeRegistry registry;
  build_world(registry);
  // Captured once outside the loop, so only the JSON conversion is timed.
  const RuntimeCapsule capsule = capture(registry);
  std::size_t size = 0;
  for (auto _ : state) {
    const std::string json = runtime_capsule_json(capsule, true);
    size = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.counters["json_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_CapsuleJsonWorld)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
