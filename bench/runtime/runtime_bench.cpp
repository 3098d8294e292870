// The runtime's two hot paths: starting and joining a task, and handing a value from one task
// to another over a channel, in nanoseconds per operation (goal on an 8-core machine:
// spawn+join under 0.4 µs per task with 8 workers). Beside each runs the same work on Asio's
// own thread pool, one shared queue behind as many threads as the runtime has workers; the
// `vs_asio` counter is the runtime's time over the pool's (below 1: the runtime is faster).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "drav_base/runtime/channel.h"
#include "drav_base/runtime/io.h"
#include "drav_base/runtime/runtime.h"
#include "drav_base/runtime/task.h"

namespace {

using namespace drav_base::runtime;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTasks = 1'000'000;
constexpr std::size_t kRounds = 100'000;

// The library's shared runtime, sized from the processor count like in a real process.
std::shared_ptr<Runtime> bench_runtime() { return runtime(); }

// The peer's figures, by benchmark argument, for the ratio.
std::map<std::int64_t, double>& peer_spawn_ns() {
  static std::map<std::int64_t, double> figures;
  return figures;
}
double& peer_round_trip_ns() {
  static double figure = 0;
  return figure;
}

// Both spawners work in whole waves: the number of tasks a run with this wave size starts.
std::size_t tasks_in_waves(std::size_t wave) { return (kTasks + wave - 1) / wave * wave; }

double ns_since(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// ---- spawn and join ----

// One shared queue. Like the runtime's spawner below, the posting runs on a pool thread: it
// posts a wave of handlers, and the one that finishes last posts the next wave; the calling
// thread waits once, for the end of the last wave.
void BM_AsioPoolPostAndWait(benchmark::State& state) {
  const auto wave = static_cast<std::size_t>(state.range(0));
  asio::thread_pool pool(bench_runtime()->worker_count());
  struct Waves {
    Waves(asio::thread_pool* p, std::size_t w, std::size_t n) : pool(p), wave(w), waves_left(n) {}
    asio::thread_pool* pool;
    std::size_t wave;
    std::size_t waves_left;
    std::atomic<std::size_t> left{0};
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;

    void post_wave() {
      if (waves_left-- == 0) {
        std::lock_guard lock(mu);
        finished = true;
        cv.notify_one();
        return;
      }
      left.store(wave, std::memory_order_relaxed);
      for (std::size_t i = 0; i < wave; ++i) {
        asio::post(*pool, [this] {
          if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) post_wave();
        });
      }
    }
  };
  double ns = 0;
  for (auto _ : state) {
    Waves waves(&pool, wave, tasks_in_waves(wave) / wave);
    auto start = Clock::now();
    asio::post(pool, [&] { waves.post_wave(); });
    std::unique_lock lock(waves.mu);
    waves.cv.wait(lock, [&] { return waves.finished; });
    ns = ns_since(start) / static_cast<double>(tasks_in_waves(wave));
    state.counters["ns_per_task"] = ns;
  }
  peer_spawn_ns()[state.range(0)] = ns;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTasks));
}
BENCHMARK(BM_AsioPoolPostAndWait)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond)->UseRealTime();

Task<void> empty_task() { co_return; }

// Where the spawning task's time went: starting the tasks, and joining them (which includes
// running those no other worker took).
struct Phases {
  double spawn_ns = 0;
  double join_ns = 0;
};

// Spawns the tasks in waves so that a million join handles need not be alive at once.
Task<void> spawn_and_join(Runtime* rt, std::size_t total, std::size_t wave, Phases* phases) {
  std::vector<JoinHandle<void>> handles;
  handles.reserve(wave);
  for (std::size_t done = 0; done < total; done += wave) {
    auto spawning = Clock::now();
    for (std::size_t i = 0; i < wave; ++i) handles.push_back(rt->spawn(empty_task()));
    auto joining = Clock::now();
    for (auto& h : handles) co_await h;
    phases->spawn_ns += std::chrono::duration<double, std::nano>(joining - spawning).count();
    phases->join_ns += ns_since(joining);
    handles.clear();
  }
}

void BM_SpawnJoinMillionEmptyTasks(benchmark::State& state) {
  auto rt = bench_runtime();
  double ns = 0;
  for (auto _ : state) {
    const auto wave = static_cast<std::size_t>(state.range(0));
    const auto tasks = static_cast<double>(tasks_in_waves(wave));
    Phases phases;
    auto start = Clock::now();
    rt->block_on(rt->spawn(spawn_and_join(rt.get(), kTasks, wave, &phases)));
    ns = ns_since(start) / tasks;
    state.counters["ns_per_task"] = ns;
    state.counters["spawn_ns"] = phases.spawn_ns / tasks;
    state.counters["join_ns"] = phases.join_ns / tasks;
  }
  if (auto peer = peer_spawn_ns().find(state.range(0)); peer != peer_spawn_ns().end() && peer->second > 0) {
    state.counters["vs_asio"] = ns / peer->second;
  }
  state.counters["workers"] = static_cast<double>(rt->worker_count());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTasks));
}
BENCHMARK(BM_SpawnJoinMillionEmptyTasks)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- ping-pong ----

// Two handlers that post each other, a round trip being two posts.
void BM_AsioPoolPingPong(benchmark::State& state) {
  asio::thread_pool pool(bench_runtime()->worker_count());
  double ns = 0;
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    struct Ball {
      asio::thread_pool* pool;
      std::size_t left;
      std::mutex* mu;
      std::condition_variable* cv;
      bool* finished;
      void ping() {
        if (left-- == 0) {
          std::lock_guard lock(*mu);
          *finished = true;
          cv->notify_one();
          return;
        }
        asio::post(*pool, [this] { asio::post(*pool, [this] { ping(); }); });
      }
    } ball{&pool, kRounds, &mu, &cv, &finished};
    auto start = Clock::now();
    asio::post(pool, [&] { ball.ping(); });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return finished; });
    ns = ns_since(start) / kRounds;
    state.counters["ns_per_round_trip"] = ns;
  }
  peer_round_trip_ns() = ns;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRounds));
}
BENCHMARK(BM_AsioPoolPingPong)->Unit(benchmark::kMillisecond)->UseRealTime();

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
  double ns = 0;
  for (auto _ : state) {
    auto [to_echo, echo_in] = unbounded_channel<int>();
    auto [to_ping, ping_in] = unbounded_channel<int>();
    auto start = Clock::now();
    auto e = rt->spawn(echo(std::move(echo_in), std::move(to_ping)));
    rt->block_on(rt->spawn(ping(std::move(to_echo), std::move(ping_in), kRounds)));
    rt->block_on(std::move(e));
    ns = ns_since(start) / kRounds;
    state.counters["ns_per_round_trip"] = ns;
  }
  if (peer_round_trip_ns() > 0) state.counters["vs_asio"] = ns / peer_round_trip_ns();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRounds));
}
BENCHMARK(BM_ChannelPingPong)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
