// drav_storage_put and drav_storage_get through drav.h on an in-memory handle, beside the same
// content written and read by the storage pipeline itself (write_content and read on an
// in-memory store of the same kind) in the same run: 100,000 items of 4 KiB and 1,000 items
// of 4 MiB, in items/s and MB/s. A summary prints the interface's time over the store's.
//
// Goal: the C interface costs at most 10% over the store itself for 4 MiB items.
//
// Items are passed in batches (1,000 small or 16 large per call, the store side running the
// same batches as concurrent tasks), each batch filled with fresh random bytes before its
// timed call, so that only the stores hold the whole workload. DRAV_BENCH_SMALL_ITEMS and
// DRAV_BENCH_LARGE_ITEMS change the item counts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "../support/outcome.h"
#include "drav.h"
#include "drav_base/runtime/runtime.h"
#include "drav_storage/maintenance/maintenance_tasks.h"
#include "drav_storage/read/read_object.h"
#include "drav_storage/write/write_content.h"

namespace {

namespace rt = drav_base::runtime;
using Clock = std::chrono::steady_clock;

// One row per item size. `count` items are passed `batch` at a time, so no more than one batch of
// source bytes is held at once: 1000 items of 4096 bytes is about 4 MB, 16 items of 4 MiB is 64
// MiB.
struct Workload {
  const char *name;
  std::size_t item_size;
  std::size_t count;
  std::size_t batch;
};

std::size_t env_count(const char *name, std::size_t fallback) {
  // An unset or empty variable gives the fallback; other text is read as a decimal number.
  const char *text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return static_cast<std::size_t>(std::strtoull(text, nullptr, 10));
}

const std::vector<Workload> &workloads() {
  // Built on the first call and kept, so the environment is read once and the runs and the summary
  // work from the same names and counts.
  static const std::vector<Workload> all = {
      {"4 KiB", 4096, env_count("DRAV_BENCH_SMALL_ITEMS", 100000), 1000},
      {"4 MiB", 4u << 20, env_count("DRAV_BENCH_LARGE_ITEMS", 1000), 16},
  };
  return all;
}

// One batch of items' bytes, refilled with new random bytes for every batch.
struct Batch {
  std::vector<std::uint8_t> bytes;
  std::mt19937_64 rng{42};
  void fill(std::size_t size) {
    // The last batch may be shorter. Shrinking a vector keeps its capacity, so later fills reuse
    // the same memory.
    bytes.resize(size);
    // Writes whole 8-byte words only; both item sizes are multiples of 8, so no tail is left
    // unfilled. The seed is fixed and each side starts its own Batch, so both sides store the same
    // sequence of bytes.
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      const std::uint64_t x = rng();
      std::memcpy(bytes.data() + i, &x, 8);
    }
  }
};

// Sums over the batches of one iteration, covering only the timed calls and not the filling of the
// batches.
struct Timing {
  double put_seconds = 0;
  double get_seconds = 0;
};

// The seconds of each workload and side, for the summary.
std::map<std::string, Timing> &timings() {
  // Keyed by workload name and side, such as "4 MiB store". print_summary builds the same keys, so
  // a change of suffix has to be made in both places.
  static std::map<std::string, Timing> table;
  return table;
}

void report(benchmark::State &state, const Workload &w, const Timing &t) {
  const double items = static_cast<double>(w.count);
  // Decimal megabytes: 1,000 items of 4 MiB make 4194.304 MB.
  const double mb = items * static_cast<double>(w.item_size) / 1e6;
  state.counters["put items/s"] = items / t.put_seconds;
  state.counters["put MB/s"] = mb / t.put_seconds;
  state.counters["get items/s"] = items / t.get_seconds;
  state.counters["get MB/s"] = mb / t.get_seconds;
  // The benchmarks are registered with manual time, so this sum is the time the library reports
  // for the iteration.
  state.SetIterationTime(t.put_seconds + t.get_seconds);
}

// ---- through drav.h ---------------------------------------------------------------------------

struct CallEvents {
  // Held by the callback for each event, so events delivered on different threads cannot mix their
  // updates. The caller reads the fields without it once the call has returned, and so relies on
  // all events having arrived by then.
  std::mutex mu;
  std::vector<std::vector<std::uint8_t>> addresses;  // by item id within the batch
  std::size_t failed = 0;
  std::size_t bytes = 0;
  std::string error;
  static void callback(const DravEvent *event, std::uint64_t user_data) {
    // `user_data` is the pointer made by data(), so the CallEvents must stay in place for the
    // whole call.
    auto *self = reinterpret_cast<CallEvents *>(user_data);
    std::lock_guard lock(self->mu);
    switch (event->kind) {
      case DRAV_EVENT_STORAGE_PUT: {
        const auto &r = event->data.storage_result;
        // The id is used as an index, so one outside the batch counts as a failure instead of
        // writing past the vector.
        if (r.code != DRAV_STORAGE_DONE || r.id >= self->addresses.size()) {
          ++self->failed;
          break;
        }
        // Copies the address out of the event; the get pass later puts the same 48 bytes into its
        // request.
        self->addresses[r.id].assign(r.address, r.address + 48);
        break;
      }
      // Only lengths are added up, so an item may arrive in one piece or several. The caller
      // compares the sum with the size of the batch; the content itself is not compared.
      case DRAV_EVENT_STORAGE_GET_DATA: self->bytes += event->data.storage_get_data.len; break;
      case DRAV_EVENT_STORAGE_GET:
        if (event->data.storage_result.code != DRAV_STORAGE_DONE) ++self->failed;
        break;
      case DRAV_EVENT_ERROR:
        // The message comes as pointer and length. A later error replaces an earlier one, and the
        // text ends up in the skip message.
        self->error.assign(event->data.error.message.ptr, event->data.error.message.len);
        break;
      default: break;
    }
  }
  std::uint64_t data() { return reinterpret_cast<std::uint64_t>(this); }
};

// Puts and gets must name the same partition for the items to be found again. through_store sets
// the same first byte in its own.
DravPartition bench_partition() {
  DravPartition p{};
  p.bytes[0] = 7;
  return p;
}

// Puts the whole workload batch by batch, then gets it back in the same order by the addresses the
// put events returned. The handle is opened and closed outside the timed calls.
void through_interface(benchmark::State &state, const Workload &w) {
  drav_globals_t globals{};
  DravStorageOpenArgs open{};
  open.in_memory = 1;
  std::uint64_t handle = 0;
  {
    struct Open {
      std::uint64_t id = 0;
      static void callback(const DravEvent *event, std::uint64_t user_data) {
        if (event->kind == DRAV_EVENT_STORAGE_OPEN) {
          reinterpret_cast<Open *>(user_data)->id = event->data.storage_open.handle_id;
        }
      }
    } got;
    // The handle id comes through the event, not the return value, so a zero status alone is not
    // enough: an id still at 0 means that no open event was seen.
    if (drav_storage_open(&globals, &open, reinterpret_cast<std::uint64_t>(&got), &Open::callback) != 0 ||
        got.id == 0) {
      return state.SkipWithError("drav_storage_open failed");
    }
    handle = got.id;
  }
  for (auto _ : state) {
    Timing t;
    Batch batch;
    std::vector<std::vector<std::uint8_t>> all_addresses;
    all_addresses.reserve(w.count);
    for (std::size_t done = 0; done < w.count; done += w.batch) {
      // The last batch takes what is left: 1,000 items in batches of 16 give 62 full batches and
      // one of 8.
      const std::size_t n = std::min(w.batch, w.count - done);
      batch.fill(n * w.item_size);
      std::vector<DravStoragePutItem> items(n);
      for (std::size_t i = 0; i < n; ++i) {
        items[i].id = i;
        items[i].partition = bench_partition();
        // Points into the batch buffer without copying, so the buffer is refilled only after the
        // put call has returned.
        items[i].data = batch.bytes.data() + i * w.item_size;
        items[i].data_len = w.item_size;
      }
      CallEvents events;
      // Must come before the call: with no slots, the callback would count every put as failed.
      events.addresses.resize(n);
      DravStoragePutArgs args{};
      args.handle.handle_id = handle;
      args.items = DravStoragePutItemArray{items.data(), items.size()};
      const auto start = Clock::now();
      const std::uint32_t status = drav_storage_put(&globals, &args, events.data(), &CallEvents::callback);
      t.put_seconds += std::chrono::duration<double>(Clock::now() - start).count();
      if (status != 0 || events.failed != 0) return state.SkipWithError(("put failed: " + events.error).c_str());
      // Appended in id order, whatever order the events came in, so item i of the batch starting
      // at `done` is at done + i. With batches of 16, item 3 of the second batch is entry 19.
      for (auto &a : events.addresses) all_addresses.push_back(std::move(a));
    }
    for (std::size_t done = 0; done < w.count; done += w.batch) {
      const std::size_t n = std::min(w.batch, w.count - done);
      std::vector<DravStorageGetItem> items(n);
      for (std::size_t i = 0; i < n; ++i) {
        items[i].id = i;
        items[i].partition = bench_partition();
        std::memcpy(items[i].address.bytes, all_addresses[done + i].data(), 48);
      }
      CallEvents events;
      DravStorageGetArgs args{};
      args.handle.handle_id = handle;
      args.items = DravStorageGetItemArray{items.data(), items.size()};
      const auto start = Clock::now();
      const std::uint32_t status = drav_storage_get(&globals, &args, events.data(), &CallEvents::callback);
      t.get_seconds += std::chrono::duration<double>(Clock::now() - start).count();
      // The byte count catches a get that reports success but delivers too little or too much
      // data.
      if (status != 0 || events.failed != 0 || events.bytes != n * w.item_size) {
        return state.SkipWithError(("get failed: " + events.error).c_str());
      }
    }
    report(state, w, t);
    // Reached only when every batch succeeded, so a failed run leaves no entry and the summary
    // omits its workload.
    timings()[std::string(w.name) + " interface"] = t;
  }
  DravStorageCloseArgs close{};
  close.handle.handle_id = handle;
  drav_storage_close(&globals, &close, 0, [](const DravEvent *, std::uint64_t) {});
}

// ---- the store itself ---------------------------------------------------------------------------

void through_store(benchmark::State &state, const Workload &w) {
  auto created = drav_storage::maintenance::create_maintained(std::nullopt, drav_storage::local::ImmutableStoreOptions{},
                                                              false);
  if (!created) return state.SkipWithError("no store");
  std::shared_ptr<drav_storage::ImmutableStore> store = created.value().store;
  drav_base::Context partition;
  partition.bytes[0] = 7;
  for (auto _ : state) {
    Timing t;
    Batch batch;
    std::vector<drav_base::Address> all_addresses;
    all_addresses.reserve(w.count);
    for (std::size_t done = 0; done < w.count; done += w.batch) {
      const std::size_t n = std::min(w.batch, w.count - done);
      batch.fill(n * w.item_size);
      const auto start = Clock::now();
      // One task per item, as the call frame runs them.
      auto spawn_write = [&](drav_storage::SharedBytes content) {
        return rt::spawn(drav_storage::write_content(drav_storage::WriteOptions{}, store, std::move(content), partition,
                                                     drav_base::Context(), nullptr, nullptr));
      };
      // decltype only names the task type; the call inside it is not evaluated, so no write starts
      // here.
      std::vector<decltype(spawn_write(drav_storage::SharedBytes()))> tasks;
      tasks.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        // A view of the item's slice of the batch buffer. The buffer is next refilled after the
        // loop below has waited for every task.
        tasks.push_back(spawn_write(drav_storage::SharedBytes(
            nullptr, std::span<const std::uint8_t>(batch.bytes.data() + i * w.item_size, w.item_size))));
      }
      // Waits in the order of spawning, so the addresses line up with the items even when tasks
      // finish out of order.
      for (auto &task : tasks) {
        auto written = rt::block_on(std::move(task));
        if (!written) return state.SkipWithError("write failed");
        all_addresses.push_back(written.value().first);
      }
      t.put_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    for (std::size_t done = 0; done < w.count; done += w.batch) {
      const std::size_t n = std::min(w.batch, w.count - done);
      const auto start = Clock::now();
      auto spawn_read = [&](const drav_base::Address &address) {
        return rt::spawn(drav_storage::read::read(store, partition, address, drav_storage::ReadOptions{}, nullptr));
      };
      std::vector<decltype(spawn_read(drav_base::Address()))> tasks;
      tasks.reserve(n);
      for (std::size_t i = 0; i < n; ++i) tasks.push_back(spawn_read(all_addresses[done + i]));
      for (auto &task : tasks) {
        auto read = rt::block_on(std::move(task));
        if (!read || read.value().size() != w.item_size) return state.SkipWithError("read failed");
        benchmark::DoNotOptimize(read.value().data());
      }
      t.get_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    report(state, w, t);
    timings()[std::string(w.name) + " store"] = t;
  }
}

void register_all() {
  for (const Workload &w : workloads()) {
    // The workload is captured by value, so the closure does not depend on the loop variable. A
    // single iteration is asked for because a second one would restart the seed and put the same
    // bytes into a store that already holds them.
    benchmark::RegisterBenchmark((std::string("interface/") + w.name).c_str(),
                                 [w](benchmark::State &state) { through_interface(state, w); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("store/") + w.name).c_str(),
                                 [w](benchmark::State &state) { through_store(state, w); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
}

void print_summary() {
  std::printf("\nC interface time over the store's own (goal for 4 MiB: at most 1.10)\n");
  for (const Workload &w : workloads()) {
    auto i = timings().find(std::string(w.name) + " interface");
    auto s = timings().find(std::string(w.name) + " store");
    // A side that failed or was filtered out has no timing, and a ratio needs both.
    if (i == timings().end() || s == timings().end()) continue;
    // Above 1 the interface is slower: 4.4 s against 4.0 s prints 1.10, just at the goal. The
    // ratio is only printed and does not affect the exit status.
    std::printf("  %-6s put %.3f s vs %.3f s: %.2f   get %.3f s vs %.3f s: %.2f\n", w.name, i->second.put_seconds,
                s->second.put_seconds, i->second.put_seconds / s->second.put_seconds, i->second.get_seconds,
                s->second.get_seconds, i->second.get_seconds / s->second.get_seconds);
  }
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  // Has to precede the run, which sees only registered benchmarks; the summary has to follow it,
  // as the runs fill the timings.
  register_all();
  const bench_support::Outcome outcome = bench_support::run_benchmarks();
  benchmark::Shutdown();
  print_summary();
  drav_shutdown();
  return outcome.exit_status();
}
