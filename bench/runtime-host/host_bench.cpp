// Scene changes through the runtime host: a cooked snapshot of 10,000 entities replacing the
// running scene (decoded from bytes, and already decoded as the stream hands it over), and a
// live-edit patch moving 100 of them, each with everything the host does around the world
// (cache reconciliation, resets, the view rebuild, smoothing capture). There is no outside
// program that applies these scenes, so the plain baseline run beside them is decoding the same
// bytes and nothing more: the ratio shows what the host adds on top of reading its input. The
// goals are printed with the figures: the snapshot under 50 ms, the patch under 1 ms.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "../support/outcome.h"
#include "nalvo/cooked/cooked_scene_codec.h"
#include "nalvo/host/renderer_control.h"
#include "nalvo/host/runtime_app_state.h"
#include "patch_application.h"
#include "snapshot_application.h"

namespace {

using namespace nalvo;
using namespace nalvo::runtime;

constexpr int kEntities = 10'000;
constexpr int kPatched = 100;
constexpr double kSnapshotGoalMs = 50.0;
constexpr double kPatchGoalMs = 1.0;

// Mean milliseconds of each benchmark, for the summary after the run.
double snapshot_bytes_ms = 0, snapshot_decoded_ms = 0, patch_ms = 0;
double snapshot_decode_only_ms = 0, patch_decode_only_ms = 0;

// Mean milliseconds of `body` over the benchmark's iterations.
template <typename F>
double timed(benchmark::State& state, F body) {
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  return total / double(state.iterations());
}

ComponentRecord record(std::string_view type, Bytes payload) {
  return ComponentRecord{make_component_type_id(type), std::move(payload)};
}

ComponentRecord transform(float x, float y, float z) {
  Transform t;
  t.translation = {x, y, z};
  return record("Transform", encode_transform_payload(t));
}

std::string name_of(int i) { return "/World/Group" + std::to_string(i / 100) + "/Item" + std::to_string(i); }

// 100 groups of 99 children: boxes and spheres, one in ten with a static body, a few meshes.
CookedSceneSnapshot scene(std::uint64_t revision) {
  CookedSceneSnapshot snapshot;
  snapshot.revision = revision;
  for (int i = 0; i < kEntities; ++i) {
    CookedEntity e;
    e.entity_path = name_of(i);
    e.entity_id = make_stable_entity_id(e.entity_path);
    const bool group = i % 100 == 0;
    if (!group) e.parent_id = make_stable_entity_id(name_of(i - i % 100));
    e.components.push_back(record("Name", encode_name_payload(Name{"Item" + std::to_string(i)})));
    e.components.push_back(transform(float(i % 100), float(i / 100 % 10), float(i / 1000)));
    if (!group) {
      e.components.push_back(record("RenderShape", encode_render_shape_payload(RenderShape{
                                                       std::uint32_t(i % 4), {0.2f, 0.5f, 0.8f, 1}, {0.5f, 0.5f, 0.5f}})));
      if (i % 10 == 1) {
        e.components.push_back(
            record("RigidBody", encode_rigid_body_payload(RigidBody{0, 1, 1, 0.5f, 0, 1, {0.5f, 0.5f, 0.5f}})));
      }
    }
    snapshot.entities.push_back(std::move(e));
  }
  for (int m = 0; m < 16; ++m) {
    CookedAssetBlob blob;
    blob.asset_id = make_stable_asset_id("mesh" + std::to_string(m));
    blob.kind = AssetKind::Mesh;
    blob.content_hash = 1000 + m;
    blob.source_uri = "meshes/" + std::to_string(m);
    snapshot.assets.push_back(std::move(blob));
  }
  return snapshot;
}

LiveEditPatch patch_from(std::uint64_t base, int round) {
  LiveEditPatch patch;
  patch.base_revision = base;
  patch.revision = base + 1;
  for (int k = 0; k < kPatched; ++k) {
    const int i = 1 + (k * 97 + round) % (kEntities - 1);
    if (i % 100 == 0) continue;
    patch.replace_components.push_back(
        {make_stable_entity_id(name_of(i)), transform(float(k), float(round % 5), float(i % 7))});
  }
  return patch;
}

void BM_SnapshotBytes(benchmark::State& state) {
  const Bytes bytes = encode_snapshot(scene(1));
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!sokol_renderer_load_snapshot_bytes(bytes.data(), bytes.size())) state.SkipWithError("snapshot refused");
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  snapshot_bytes_ms = total / double(state.iterations());
  state.counters["ms"] = snapshot_bytes_ms;
  state.counters["entities"] = kEntities;
}

void BM_SnapshotDecoded(benchmark::State& state) {
  const CookedSceneSnapshot snapshot = scene(1);
  RuntimeAppState& s = app_state();
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      load_cooked_snapshot_locked(s, snapshot);
    }
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  snapshot_decoded_ms = total / double(state.iterations());
  state.counters["ms"] = snapshot_decoded_ms;
}

void BM_PatchOf100(benchmark::State& state) {
  RuntimeAppState& s = app_state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    load_cooked_snapshot_locked(s, scene(1));
  }
  std::uint64_t revision = 1;
  int round = 0;
  double total = 0;
  for (auto _ : state) {
    LiveEditPatch patch = patch_from(revision, ++round);
    const auto t0 = std::chrono::steady_clock::now();
    bool accepted;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      accepted = apply_live_edit_patch_locked(s, patch);
    }
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!accepted) state.SkipWithError("patch refused");
    ++revision;
  }
  patch_ms = total / double(state.iterations());
  state.counters["ms"] = patch_ms;
  state.counters["entities"] = kPatched;
}

void BM_SnapshotDecodeOnly(benchmark::State& state) {
  const Bytes bytes = encode_snapshot(scene(1));
  snapshot_decode_only_ms = timed(state, [&] {
    CookedSceneSnapshot decoded = decode_snapshot(ByteSpan(bytes.data(), bytes.size()));
    benchmark::DoNotOptimize(decoded.entities.data());
  });
  state.counters["ms"] = snapshot_decode_only_ms;
}

void BM_PatchDecodeOnly(benchmark::State& state) {
  const Bytes bytes = encode_patch(patch_from(1, 1));
  patch_decode_only_ms = timed(state, [&] {
    LiveEditPatch decoded = decode_patch(ByteSpan(bytes.data(), bytes.size()));
    benchmark::DoNotOptimize(decoded.replace_components.data());
  });
  state.counters["ms"] = patch_decode_only_ms;
}

BENCHMARK(BM_SnapshotDecodeOnly)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_PatchDecodeOnly)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_SnapshotBytes)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_SnapshotDecoded)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_PatchOf100)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const bench_support::Outcome outcome = bench_support::run_benchmarks();
  benchmark::Shutdown();
  // A line, and its verdict, only for a benchmark that was measured; the ratio only beside a
  // measured baseline.
  auto line = [&](const char* what, const char* name, double ms, const char* baseline, double baseline_ms, double goal) {
    if (!outcome.measured(name)) return;
    std::printf("%-44s %8.3f ms   ", what, ms);
    if (outcome.measured(baseline) && baseline_ms > 0)
      std::printf("decoding alone %8.3f ms   ratio %5.1fx   ", baseline_ms, ms / baseline_ms);
    std::printf("goal < %g ms: %s\n", goal, ms < goal ? "met" : "MISSED");
  };
  line("snapshot of 10,000 entities, from bytes", "BM_SnapshotBytes", snapshot_bytes_ms, "BM_SnapshotDecodeOnly",
       snapshot_decode_only_ms, kSnapshotGoalMs);
  line("snapshot of 10,000 entities, decoded", "BM_SnapshotDecoded", snapshot_decoded_ms, "BM_SnapshotDecodeOnly",
       snapshot_decode_only_ms, kSnapshotGoalMs);
  line("patch moving 100 of 10,000 entities", "BM_PatchOf100", patch_ms, "BM_PatchDecodeOnly", patch_decode_only_ms,
       kPatchGoalMs);
  return outcome.exit_status();
}
