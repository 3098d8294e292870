// Carrying file metadata over a merge (merge_metadata): the metadata reference of every changed
// path copied from the merged-in state into the state being built, on a change list of 20,000
// files in 200 folders of two states stored in the memory store the state tests use, each run
// on states freshly read from the store (their node and file-metadata blocks loaded as the
// paths need them). No peer has this step of its own: the paths in tasks of their own (what a
// merge does) run beside the same paths one after another, and the summary prints the ratio.
//
// DRAV_MERGE_METADATA_BENCH_FILES changes the number of files.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "../support/outcome.h"
#include "../support/peer_process.h"
#include "drav_revision/merge/merge_metadata.h"
// The state tests' memory repository reports failed operations through the test framework.
#include <gtest/gtest.h>

#include "state_support.h"

namespace {

namespace merge = drav_revision::merge;
using namespace state_test;
using bench_support::env_size;
using drav_revision::change::NodeChange;
using drav_revision::util::path::RelativePath;

const std::size_t kFiles = env_size("DRAV_MERGE_METADATA_BENCH_FILES", 20'000);

std::string path_of(std::size_t i) { return "d" + std::to_string(i / 100) + "/file-" + std::to_string(i) + ".bin"; }

// A stored state of every file, each with a metadata reference of `mark` and its number.
rt::Task<Hash> make_state(RepositoryRef r, std::uint8_t mark) {
  auto state = State::make();
  std::map<std::size_t, std::uint32_t> folders;
  for (std::size_t i = 0; i < kFiles; ++i) {
    if (!folders.count(i / 100)) folders[i / 100] = co_await add(state, r, 0, "d" + std::to_string(i / 100), dir_record("d"));
    const std::string name = "file-" + std::to_string(i) + ".bin";
    const std::uint32_t node = co_await add(state, r, folders[i / 100], name, file_record(name, 1, 1));
    auto loading = state->block_file_metadata(r, node >> 9);
    auto block = ok(co_await std::move(loading));
    {
      auto writer = block->write();
      Hash reference;
      reference.bytes.fill(mark);
      for (std::size_t b = 0; b < 8; ++b) reference.bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
      writer.data().entries[node & 0x1ff].metadata = reference;
      writer.set_modified();
    }
    state->block_file_metadata_modified(block, node >> 9);
  }
  auto storing = state->serialize(r);
  co_return ok(co_await std::move(storing));
}

struct Stored {
  std::shared_ptr<TestRepository> repository = std::make_shared<TestRepository>();
  Hash source, target;
  std::vector<NodeChange> changes;
};

Stored& stored() {
  static Stored s = [] {
    Stored made;
    auto run = [](RepositoryRef r, Stored* s) -> rt::Task<void> {
      s->source = co_await make_state(r, 0x51);
      s->target = co_await make_state(r, 0x7a);
    };
    in_call(run(made.repository, &made));
    for (std::size_t i = 0; i < kFiles; ++i) {
      NodeChange change;
      change.path = RelativePath::parse(path_of(i));
      made.changes.push_back(change);
    }
    return made;
  }();
  return s;
}

std::map<merge::PathOrder, double> g_ms;

void merge_in_order(benchmark::State& state, merge::PathOrder order) {
  Stored& s = stored();
  double total_ms = 0;
  for (auto _ : state) {
    auto run = [](Stored* s, merge::PathOrder order, double* ms) -> rt::Task<bool> {
      auto reading_source = State::deserialize(s->repository, s->source);
      auto source = ok(co_await std::move(reading_source));
      auto reading_target = State::deserialize(s->repository, s->target);
      auto target = ok(co_await std::move(reading_target));
      const auto start = std::chrono::steady_clock::now();
      auto merging = merge::merge_metadata(s->repository, s->changes, source, target, order);
      auto merged = co_await std::move(merging);
      *ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      co_return merged.ok() && target->is_dirty();
    };
    double ms = 0;
    if (!in_call(run(&s, order, &ms))) {
      state.SkipWithError("the merge of metadata failed");
      return;
    }
    state.SetIterationTime(ms / 1000.0);
    total_ms += ms;
  }
  g_ms[order] = total_ms / static_cast<double>(state.iterations());
}

void BM_MergeMetadataInTasks(benchmark::State& state) { merge_in_order(state, merge::PathOrder::in_tasks); }
void BM_MergeMetadataOneAfterAnother(benchmark::State& state) {
  merge_in_order(state, merge::PathOrder::one_after_another);
}
BENCHMARK(BM_MergeMetadataInTasks)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_MergeMetadataOneAfterAnother)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const bench_support::Outcome outcome = bench_support::run_benchmarks();
  benchmark::Shutdown();
  if (outcome.measured("BM_MergeMetadataInTasks") && outcome.measured("BM_MergeMetadataOneAfterAnother")) {
    const double tasks = g_ms[merge::PathOrder::in_tasks], sequential = g_ms[merge::PathOrder::one_after_another];
    std::printf("merge_metadata of %zu paths: in tasks %.1f ms (%.2f us a path), one after another %.1f ms "
                "(%.2f us a path), ratio %.2f (goal <= 1)\n",
                kFiles, tasks, 1000.0 * tasks / static_cast<double>(kFiles), sequential,
                1000.0 * sequential / static_cast<double>(kFiles), tasks / sequential);
  }
  return outcome.exit_status();
}
