// drav_storage_put and drav_storage_get through the C interface, beside the content pipeline
// the calls run (write_content and read on an in-memory store of the same kind), on the same
// items in the same run: 100,000 items of 4 KiB and 1,000 items of 4 MiB, in items/s and MB/s.
// One item per call, as the player's content store makes them. The last lines print the
// interface's time over the pipeline's for each operation and size.
//
// Item contents are made before each item's call and only the calls are timed, so the
// workload never has to be held in memory at once (the stores hold it).
// DRAV_BENCH_SMALL_ITEMS and DRAV_BENCH_LARGE_ITEMS change the item counts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "drav.h"
#include "drav_base/runtime/runtime.h"
#include "drav_storage/maintenance/maintenance_tasks.h"
#include "drav_storage/read/read_object.h"
#include "drav_storage/write/write_content.h"

namespace {

namespace rt = drav_base::runtime;
using Clock = std::chrono::steady_clock;

std::size_t env_count(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  return text ? std::strtoull(text, nullptr, 10) : fallback;
}

struct Workload {
  std::size_t size;
  std::size_t count;
};
Workload workload(bool large) {
  return large ? Workload{4u << 20, env_count("DRAV_BENCH_LARGE_ITEMS", 1000)}
               : Workload{4096u, env_count("DRAV_BENCH_SMALL_ITEMS", 100000)};
}

// Item `index` of a workload: incompressible bytes different for every item.
void fill(std::vector<std::uint8_t>& out, std::size_t index) {
  std::uint64_t x = 0x9e3779b97f4a7c15ULL * (index + 1) + 0x2545f4914f6cdd1dULL;
  for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
}

std::map<std::string, double> seconds;  // per operation and size, the mean of the iterations

void report(benchmark::State& state, const Workload& w, double put_seconds, double get_seconds,
            const std::string& side, const std::string& suffix) {
  const double total = put_seconds + get_seconds;
  state.SetIterationTime(total);
  state.counters["items/s"] = benchmark::Counter(double(2 * w.count), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MB/s"] =
      benchmark::Counter(double(2 * w.count * w.size) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  seconds[side + " put" + suffix] += put_seconds / double(state.max_iterations);
  seconds[side + " get" + suffix] += get_seconds / double(state.max_iterations);
}

// --- through drav.h ---------------------------------------------------------------------

struct Collected {
  std::vector<std::vector<std::uint8_t>> addresses;
  std::uint64_t handle = 0;
  std::size_t bytes = 0;
  std::size_t failures = 0;
};
void collect(const DravEvent* event, std::uint64_t user_data) {
  auto* c = reinterpret_cast<Collected*>(user_data);
  const auto& d = event->data;
  switch (event->kind) {
    case DRAV_EVENT_STORAGE_OPEN: c->handle = d.storage_open.handle_id; break;
    case DRAV_EVENT_STORAGE_PUT:
      c->addresses[d.storage_result.id].assign(d.storage_result.address, d.storage_result.address + 48);
      if (d.storage_result.code != 0) ++c->failures;
      break;
    case DRAV_EVENT_STORAGE_GET_DATA: c->bytes += d.storage_get_data.len; break;
    case DRAV_EVENT_STORAGE_GET:
      if (d.storage_result.code != 0) ++c->failures;
      break;
    case DRAV_EVENT_ERROR: ++c->failures; break;
    default: break;
  }
}

DravPartition partition() {
  DravPartition p{};
  p.bytes[0] = 1;
  return p;
}

void interface_round(benchmark::State& state, bool large) {
  const Workload w = workload(large);
  std::vector<std::uint8_t> item_bytes(w.size);
  for (auto _ : state) {
    Collected c;
    c.addresses.resize(w.count);
    drav_globals_t globals{};
    DravStorageOpenArgs open{};
    open.in_memory = 1;
    drav_storage_open(&globals, &open, reinterpret_cast<std::uint64_t>(&c), &collect);
    Clock::duration put{}, get{};
    for (std::size_t i = 0; i < w.count; ++i) {
      fill(item_bytes, i);
      DravStoragePutItem item{};
      item.id = i;
      item.partition = partition();
      item.data = item_bytes.data();
      item.data_len = w.size;
      DravStoragePutArgs args{};
      args.handle.handle_id = c.handle;
      args.items = DravStoragePutItemArray{&item, 1};
      const auto start = Clock::now();
      drav_storage_put(&globals, &args, reinterpret_cast<std::uint64_t>(&c), &collect);
      put += Clock::now() - start;
    }
    for (std::size_t i = 0; i < w.count; ++i) {
      DravStorageGetItem item{};
      item.id = i;
      item.partition = partition();
      std::memcpy(item.address.bytes, c.addresses[i].data(), 48);
      DravStorageGetArgs args{};
      args.handle.handle_id = c.handle;
      args.items = DravStorageGetItemArray{&item, 1};
      const auto start = Clock::now();
      drav_storage_get(&globals, &args, reinterpret_cast<std::uint64_t>(&c), &collect);
      get += Clock::now() - start;
    }
    report(state, w, std::chrono::duration<double>(put).count(), std::chrono::duration<double>(get).count(),
           "interface", large ? "/4MiB" : "/4KiB");
    if (c.failures != 0 || c.bytes != w.count * w.size) state.SkipWithError("an item failed");
    DravStorageCloseArgs close{};
    close.handle.handle_id = c.handle;
    drav_storage_close(&globals, &close, reinterpret_cast<std::uint64_t>(&c), &collect);
  }
}

// --- the pipeline itself ------------------------------------------------------------------

struct PipelineRun {
  const Workload* w;
  std::shared_ptr<drav_storage::ImmutableStore> store;
  drav_base::Context part;
  std::vector<drav_base::Address> addresses;
  std::size_t failures = 0, read = 0;
  Clock::duration put{}, get{};
};

rt::Task<void> pipeline_items(PipelineRun* run) {
  std::vector<std::uint8_t> item_bytes(run->w->size);
  for (std::size_t i = 0; i < run->w->count; ++i) {
    fill(item_bytes, i);
    const auto start = Clock::now();
    drav_storage::SharedBytes content(nullptr, std::span<const std::uint8_t>(item_bytes.data(), item_bytes.size()));
    auto writing = drav_storage::write_content(drav_storage::WriteOptions{}, run->store, std::move(content), run->part,
                                               drav_base::Context{}, nullptr, nullptr);
    auto written = co_await std::move(writing);
    run->put += Clock::now() - start;
    if (!written) {
      ++run->failures;
    } else {
      run->addresses[i] = written.value().first;
    }
  }
  for (std::size_t i = 0; i < run->w->count; ++i) {
    const auto start = Clock::now();
    drav_storage::ReadOptions options = drav_storage::ReadOptions::defaults();
    options.use_remote = false;
    auto reading = drav_storage::read::read(run->store, run->part, run->addresses[i], options, nullptr);
    auto got = co_await std::move(reading);
    run->get += Clock::now() - start;
    if (!got) {
      ++run->failures;
    } else {
      run->read += got.value().size();
    }
  }
}

void pipeline_round(benchmark::State& state, bool large) {
  const Workload w = workload(large);
  for (auto _ : state) {
    auto made = drav_storage::maintenance::create_maintained(std::nullopt, {}, false);
    if (!made) {
      state.SkipWithError("no in-memory store");
      return;
    }
    PipelineRun run;
    run.w = &w;
    run.store = made.value().store;
    run.part.bytes[0] = 1;
    run.addresses.resize(w.count);
    rt::block_on(pipeline_items(&run));
    report(state, w, std::chrono::duration<double>(run.put).count(), std::chrono::duration<double>(run.get).count(),
           "pipeline", large ? "/4MiB" : "/4KiB");
    if (run.failures != 0 || run.read != w.count * w.size) state.SkipWithError("an item failed");
    made.value().maintenance->compact_stop();
  }
}

void BM_PipelinePutGet4KiB(benchmark::State& state) { pipeline_round(state, false); }
void BM_InterfacePutGet4KiB(benchmark::State& state) { interface_round(state, false); }
void BM_PipelinePutGet4MiB(benchmark::State& state) { pipeline_round(state, true); }
void BM_InterfacePutGet4MiB(benchmark::State& state) { interface_round(state, true); }

}  // namespace

BENCHMARK(BM_PipelinePutGet4KiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InterfacePutGet4KiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipelinePutGet4MiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InterfacePutGet4MiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (const char* size : {"/4KiB", "/4MiB"}) {
    for (const char* op : {"put", "get"}) {
      const double pipeline = seconds[std::string("pipeline ") + op + size];
      const double interface = seconds[std::string("interface ") + op + size];
      if (pipeline > 0 && interface > 0) {
        std::printf("%s%s: interface %.3f s, pipeline %.3f s, interface/pipeline %.3f\n", op, size, interface,
                    pipeline, interface / pipeline);
      }
    }
  }
  drav_shutdown();
  benchmark::Shutdown();
  return 0;
}
