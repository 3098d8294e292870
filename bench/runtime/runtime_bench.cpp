// The runtime's two hot paths: starting and joining a task, and handing a value from one task
// to another over a channel. Reported as nanoseconds per operation (goal: spawn+join under
// 1 µs per task on an 8-core machine).

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "drav_base/runtime/channel.h"
#include "drav_base/runtime/runtime.h"
#include "drav_base/runtime/task.h"

namespace {

using namespace drav_base::runtime;

// The library's shared runtime, sized from the processor count like in a real process.
std::shared_ptr<Runtime> bench_runtime() { return runtime(); }

Task<void> empty_task() { co_return; }

// Spawns the tasks in waves so that a million join handles need not be alive at once.
Task<void> spawn_and_join(Runtime* rt, std::size_t total, std::size_t wave) {
  std::vector<JoinHandle<void>> handles;
  handles.reserve(wave);
  for (std::size_t done = 0; done < total; done += wave) {
    for (std::size_t i = 0; i < wave; ++i) handles.push_back(rt->spawn(empty_task()));
    for (auto& h : handles) co_await h;
    handles.clear();
  }
}

void BM_SpawnJoinMillionEmptyTasks(benchmark::State& state) {
  auto rt = bench_runtime();
  constexpr std::size_t kTasks = 1'000'000;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    rt->block_on(rt->spawn(spawn_and_join(rt.get(), kTasks, static_cast<std::size_t>(state.range(0)))));
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    state.counters["ns_per_task"] = ns / kTasks;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTasks));
}
BENCHMARK(BM_SpawnJoinMillionEmptyTasks)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond)->UseRealTime();

Task<void> echo(Receiver<int> in, Sender<int> out) {
  while (auto v = co_await in.recv()) out.send_now(*v);
}

Task<void> ping(Sender<int> out, Receiver<int> in, std::size_t rounds) {
  for (std::size_t i = 0; i < rounds; ++i) {
    out.send_now(static_cast<int>(i));
    co_await in.recv();
  }
}

void BM_ChannelPingPong(benchmark::State& state) {
  auto rt = bench_runtime();
  constexpr std::size_t kRounds = 100'000;
  for (auto _ : state) {
    auto [to_echo, echo_in] = unbounded_channel<int>();
    auto [to_ping, ping_in] = unbounded_channel<int>();
    auto start = std::chrono::steady_clock::now();
    auto e = rt->spawn(echo(std::move(echo_in), std::move(to_ping)));
    rt->block_on(rt->spawn(ping(std::move(to_echo), std::move(ping_in), kRounds)));
    rt->block_on(std::move(e));
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    state.counters["ns_per_round_trip"] = ns / kRounds;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRounds));
}
BENCHMARK(BM_ChannelPingPong)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
