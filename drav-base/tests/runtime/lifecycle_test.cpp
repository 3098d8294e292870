// Cancellation and shutdown: join sets, aborts, observed tasks, guarded tasks, the blocking
// pool's growth and idle shrink, and shutdown with a timeout.

#include <gtest/gtest.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drav_base/loading/library_symbols.h"
#include "drav_base/runtime/guarded.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/oneshot.h"
#include "drav_base/runtime/semaphore.h"
#include "runtime_fixture.h"

namespace drav_base::runtime {
namespace {

using namespace std::chrono_literals;

void wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
}

// Counts live coroutine frames: a destroyed frame runs its locals' destructors.
struct FrameProbe {
  std::atomic<int>* live;
  explicit FrameProbe(std::atomic<int>* l) : live(l) { ++*live; }
  ~FrameProbe() { --*live; }
};

Task<void> wait_forever(Semaphore& never, std::atomic<int>* live) {
  FrameProbe probe(live);
  co_await never.acquire();
}

TEST_F(RuntimeTest, DroppingAJoinSetCancelsItsTasks) {
  Semaphore never(0);
  std::atomic<int> live{0};
  {
    JoinSet<void> set;
    rt->block_on([](JoinSet<void>& s, Semaphore& n, std::atomic<int>* l) -> Task<void> {
      for (int i = 0; i < 8; ++i) s.spawn(wait_forever(n, l));
      co_return;
    }(set, never, &live));
    wait_until([&] { return live.load() == 8; });
    ASSERT_EQ(live.load(), 8);
  }
  wait_until([&] { return live.load() == 0; });
  EXPECT_EQ(live.load(), 0) << "tasks of a dropped join set are still alive";
  EXPECT_EQ(never.available_permits(), 0u);
}

TEST_F(RuntimeTest, JoinSetYieldsMembersAsTheyFinish) {
  auto result = rt->block_on([]() -> Task<std::vector<int>> {
    JoinSet<int> set;
    std::vector<OneshotSender<int>> release;
    for (int i = 0; i < 3; ++i) {
      auto [tx, rx] = oneshot<int>();
      release.push_back(std::move(tx));
      set.spawn([](OneshotReceiver<int> r) -> Task<int> { co_return *co_await r; }(std::move(rx)));
    }
    std::vector<int> order;
    for (int i : {1, 2, 0}) {
      release[i].send(i * 10);
      auto done = co_await set.join_next();
      order.push_back(done->get());
    }
    auto none = co_await set.join_next();
    order.push_back(none ? -1 : 99);
    co_return order;
  }());
  EXPECT_EQ(result, (std::vector<int>{10, 20, 0, 99}));
}

struct Recorder : TaskEventHook {
  std::mutex mu;
  std::vector<std::pair<TaskEventKind, std::uint32_t>> events;
  void on_task_event(TaskEventKind kind, const TaskLocation& where) noexcept override {
    std::lock_guard lock(mu);
    events.emplace_back(kind, where.line);
  }
  std::vector<TaskEventKind> for_line(std::uint32_t line) {
    std::lock_guard lock(mu);
    std::vector<TaskEventKind> out;
    for (auto& [k, l] : events)
      if (l == line) out.push_back(k);
    return out;
  }
};

Recorder& recorder() {
  static auto hook = [] {
    auto r = std::make_shared<Recorder>();
    EXPECT_TRUE(set_task_event_hook(r));
    return r;
  }();
  return *hook;
}

TEST_F(RuntimeTest, ObservedTasksReportCreationCompletionAndDrop) {
  Recorder& rec = recorder();
  EXPECT_FALSE(set_task_event_hook(std::make_shared<Recorder>())) << "the hook is set once";
  using K = TaskEventKind;

  // Completes: created, completed, and nothing more when destroyed.
  std::uint32_t line_done = __LINE__ + 1;
  EXPECT_EQ(rt->block_on(rt->spawn(ObservedTask<int>([]() -> Task<int> { co_return 5; }()))), 5);
  EXPECT_EQ(rec.for_line(line_done), (std::vector<K>{K::created, K::completed}));

  // Destroyed before its first poll.
  std::uint32_t line_unpolled = __LINE__ + 1;
  { ObservedTask<void> unpolled([]() -> Task<void> { co_return; }()); }
  EXPECT_EQ(rec.for_line(line_unpolled), (std::vector<K>{K::created, K::dropped}));

  // Aborted while pending.
  Semaphore never(0);
  std::uint32_t line_aborted = __LINE__ + 1;
  auto pending = rt->spawn(ObservedTask<void>([](Semaphore& n) -> Task<void> { co_await n.acquire(); }(never)));
  std::this_thread::sleep_for(10ms);
  pending.abort();
  EXPECT_THROW(rt->block_on(std::move(pending)), TaskCancelled);
  EXPECT_EQ(rec.for_line(line_aborted), (std::vector<K>{K::created, K::dropped}));

  // Dropped by a runtime shutdown.
  auto other = Runtime::create({.worker_threads = 1, .max_blocking_threads = 1});
  std::uint32_t line_shutdown = __LINE__ + 1;
  auto stuck = other->spawn(ObservedTask<void>([](Semaphore& n) -> Task<void> { co_await n.acquire(); }(never)));
  std::this_thread::sleep_for(10ms);
  other->shutdown_timeout(1s);
  EXPECT_EQ(rec.for_line(line_shutdown), (std::vector<K>{K::created, K::dropped}));
  EXPECT_THROW(stuck.get(), TaskCancelled);
}

// Heard by the hook below, which lives in the hook's own process only.
std::atomic<int> g_events_heard{0};
struct CountingHook final : TaskEventHook {
  void on_task_event(TaskEventKind, const TaskLocation&) noexcept override { ++g_events_heard; }
};

void observe_a_task_at_exit() {
  { ObservedTask<int> task([]() -> Task<int> { co_return 1; }()); }
  std::_Exit(g_events_heard > 0 ? 7 : 8);
}

// Observed tasks are made and dropped while the process exits (the runtime's stop there cancels
// those left), in a handler registered before the hook was installed: the hook outlives what the
// exit destroys first.
TEST(ObservedTaskDeathTest, TheInstalledHookHearsTheTasksOfTheProcessExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(observe_a_task_at_exit);
        if (!set_task_event_hook(std::make_shared<CountingHook>())) std::_Exit(9);
        std::exit(0);
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(GuardedTasks, FlushWithNothingGuardedCompletesAtOnce) {
  auto rt = Runtime::create({.worker_threads = 1, .max_blocking_threads = 1});
  rt->block_on(runtime_flush_guarded());
}

TEST(GuardedTasks, ShutdownWaitsForGuardedTasksInTheirContext) {
  struct Ctx {
    int id;
  };
  std::atomic<int> seen_id{0};
  runtime()->block_on(with_context(ContextRef::of(std::make_shared<Ctx>(Ctx{42})), [](std::atomic<int>* seen) -> Task<void> {
    spawn_guarded([](std::atomic<int>* s) -> Task<void> {
      co_await sleep_for(100ms);
      auto ctx = try_drav_context();
      s->store(ctx && ctx->get<Ctx>() ? ctx->get<Ctx>()->id : -1);
    }(seen));
    co_return;
  }(&seen_id)));
  EXPECT_EQ(seen_id.load(), 0);
  runtime_shutdown_timeout(5s);
  EXPECT_EQ(seen_id.load(), 42) << "shutdown did not wait for the guarded task";
}

TEST(BlockingPool, GrowsUnderLoadAndShrinksAfterItsIdleTimeout) {
  BlockingPool pool({.max_threads = 4, .keep_alive = 200ms});
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::atomic<int> running{0};
  std::vector<JoinHandle<void>> jobs;
  for (int i = 0; i < 6; ++i) {
    jobs.push_back(pool.spawn([&] {
      ++running;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return go; });
    }));
  }
  wait_until([&] { return running.load() == 4; });
  EXPECT_EQ(pool.thread_count(), 4u) << "the pool must grow to its limit under load, and no further";
  EXPECT_EQ(running.load(), 4);
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  wait_until([&] { return std::all_of(jobs.begin(), jobs.end(), [](auto& j) { return j.is_finished(); }); });
  for (auto& j : jobs) EXPECT_NO_THROW(j.get());
  // A lone job reuses an idle thread instead of starting one.
  auto reuse = pool.spawn([] {});
  wait_until([&] { return reuse.is_finished(); });
  EXPECT_LE(pool.thread_count(), 4u);
  wait_until([&] { return pool.thread_count() == 0; }, 5s);
  EXPECT_EQ(pool.thread_count(), 0u) << "idle threads were not let go";
}

// Holds the first thread a pool starts in its start, as a thread that comes up late, until
// `let_go`; `wait` holds a job the same way.
struct HeldStart {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> started{0};

  std::function<void()> hook() {
    return [this] {
      if (started.fetch_add(1) == 0) wait();
    };
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return released; });
  }
  void let_go() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

// A burst of jobs (a folder listing each, as a scan of a tree queues them) must not start a
// thread per job: threads start one at a time, each once the one before has come up, and the
// jobs still all run. Here the first thread is held in its start until every job is queued.
TEST(BlockingPool, ABurstOfJobsStartsThreadsOneAtATime) {
  HeldStart held;
  BlockingPool pool({.max_threads = 16, .keep_alive = 10s, .on_thread_start = held.hook()});
  std::atomic<int> ran{0};
  std::vector<JoinHandle<void>> jobs;
  for (int i = 0; i < 12; ++i) jobs.push_back(pool.spawn([&] { ++ran; }));
  EXPECT_EQ(pool.thread_count(), 1u) << "threads were started for queued jobs while the first one was still starting";
  held.let_go();
  wait_until([&] { return std::all_of(jobs.begin(), jobs.end(), [](auto& j) { return j.is_finished(); }); });
  for (auto& j : jobs) EXPECT_NO_THROW(j.get());
  EXPECT_EQ(ran.load(), 12);
  EXPECT_LE(pool.thread_count(), 12u);
  pool.shutdown(5s);
}

// Long jobs queued together (the parts of one folder's examination) each start a thread at
// once: none waits for the thread started before its own to come up, up to the pool's limit.
// Here the first thread is held in its start until every job runs, so jobs that waited for it
// would never run beside one another.
TEST(BlockingPool, LongJobsQueuedTogetherStartTheirThreadsAtOnce) {
  HeldStart held;
  BlockingPool pool({.max_threads = 4, .keep_alive = 10s, .on_thread_start = held.hook()});
  std::atomic<int> running{0};
  std::vector<JoinHandle<void>> jobs;
  for (int i = 0; i < 6; ++i) {
    jobs.push_back(pool.spawn_wide([&] {
      ++running;
      held.wait();
    }));
  }
  wait_until([&] { return running.load() == 3; });
  EXPECT_EQ(running.load(), 3) << "long jobs waited for the thread started before theirs";
  EXPECT_EQ(pool.thread_count(), 4u) << "the pool must grow to its limit for long jobs, and no further";
  held.let_go();
  wait_until([&] { return std::all_of(jobs.begin(), jobs.end(), [](auto& j) { return j.is_finished(); }); });
  for (auto& j : jobs) EXPECT_NO_THROW(j.get());
  EXPECT_EQ(running.load(), 6);
  pool.shutdown(5s);
}

TEST(RuntimeShutdown, ReturnsWithinItsTimeoutWhileABlockingTaskIsStuck) {
  auto rt = Runtime::create({.worker_threads = 2, .max_blocking_threads = 2});
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto stuck = rt->spawn_blocking([release, started] {
    started->store(true);
    while (!release->load()) std::this_thread::sleep_for(1ms);
  });
  Semaphore never(0);
  std::atomic<int> live{0};
  auto waiting = rt->spawn(wait_forever(never, &live));
  wait_until([&] { return live.load() == 1 && started->load(); });

  auto start = std::chrono::steady_clock::now();
  rt->shutdown_timeout(300ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 5s);
  EXPECT_GE(took, 250ms) << "shutdown did not wait for the running blocking task";
  EXPECT_EQ(live.load(), 0) << "a pending task survived the shutdown";
  EXPECT_THROW(waiting.get(), TaskCancelled);
  EXPECT_FALSE(stuck.is_finished());

  // After shutdown, new work is cancelled at once.
  auto late = rt->spawn([]() -> Task<int> { co_return 1; }());
  EXPECT_THROW(late.get(), TaskCancelled);
  auto late_blocking = rt->spawn_blocking([] { return 1; });
  EXPECT_THROW(late_blocking.get(), TaskCancelled);

  release->store(true);
  wait_until([&] { return stuck.is_finished(); });
  EXPECT_NO_THROW(stuck.get());
}

// The stop at a process's end may leave parked threads to the process's end, but only when
// nothing is left to run: a task still waiting is cancelled and a running blocking job waited
// for, as by any shutdown, before it returns; and whichever way it went, later work is refused.
TEST(RuntimeShutdown, AtExitCancelsWaitingTasksAndWaitsForBlockingJobsBeforeLeavingThreads) {
  enum class Left { nothing, waiting_task, blocking_job };
  struct Case {
    const char* name;
    Left left;
  };
  const Case cases[] = {{"nothing left", Left::nothing},
                        {"a task waits", Left::waiting_task},
                        {"a blocking job runs", Left::blocking_job}};
  // A runtime whose threads were left parked must outlive them: kept for the program.
  static auto* kept = new std::vector<std::shared_ptr<Runtime>>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = Runtime::create({.worker_threads = 2, .max_blocking_threads = 2});
    EXPECT_EQ(rt->block_on(rt->spawn([]() -> Task<int> { co_return 1; }())), 1);
    Semaphore never(0);
    std::atomic<int> live{0};
    std::optional<JoinHandle<void>> waiting;
    if (c.left == Left::waiting_task) {
      waiting.emplace(rt->spawn(wait_forever(never, &live)));
      wait_until([&] { return live.load() == 1; });
    }
    auto started = std::make_shared<std::atomic<bool>>(false);
    std::optional<JoinHandle<void>> job;
    if (c.left == Left::blocking_job) {
      job.emplace(rt->spawn_blocking([started] {
        started->store(true);
        std::this_thread::sleep_for(20ms);
      }));
      wait_until([&] { return started->load(); });
    }

    const bool left_parked = rt->shutdown_at_exit(10s);
    if (c.left != Left::nothing) {
      EXPECT_FALSE(left_parked);
    }
    EXPECT_TRUE(rt->is_shut_down());
    if (waiting) {
      EXPECT_EQ(live.load(), 0) << "a waiting task survived the stop";
      EXPECT_THROW(waiting->get(), TaskCancelled);
    }
    if (job) {
      EXPECT_TRUE(job->is_finished()) << "the stop returned while a blocking job ran";
      EXPECT_NO_THROW(job->get());
    }
    auto late = rt->spawn([]() -> Task<int> { co_return 1; }());
    EXPECT_THROW(late.get(), TaskCancelled);
    auto late_blocking = rt->spawn_blocking([] { return 1; });
    EXPECT_THROW(late_blocking.get(), TaskCancelled);
    if (left_parked) kept->push_back(std::move(rt));
  }
}

// Set by a teardown that the compute pool's build registers, as the libraries the build loads
// for itself register theirs.
bool g_build_teardown_ran = false;
// The build held a while, and whether it went on past the hold.
std::atomic<bool> g_build_held{false};
std::atomic<bool> g_build_went_on{false};

// A library the runtime loads on first use is loaded during a call, after the shared runtime
// registered its stop at exit with the first call, and registers its own teardown as it loads:
// through the runtime's loader (the parallel-algorithms library, the crypto library) or inside
// the compute pool's build (what the parallel-algorithms library loads for itself). What the stop
// still lets run (a guarded flush, a compute job of a call) may use the library: the stop runs
// before the library is torn down, as it does for a library loaded before the runtime.
TEST(RuntimeShutdownDeathTest, AtExitTheRuntimeStopsBeforeALibraryLoadedSinceIsTornDown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    // Loads the library after the runtime is built; returns whether its teardown has run.
    bool (*(*load)())();
  };
  const Case cases[] = {
      {"through the loader",
       []() -> bool (*)() {
         loading::LibrarySymbols library;
         std::string failure;
         bool (*torn_down)() = nullptr;
         if (!library.open(EXIT_PROBE_PATH, "the exit probe", failure)) std::_Exit(9);
         library.find(torn_down, "exit_probe_torn_down");
         if (!library.complete(failure)) std::_Exit(9);
         return torn_down;
       }},
      {"by the compute pool's build",
       []() -> bool (*)() {
         (void)tbb::info::default_concurrency();  // the library itself is loaded first
         detail::set_compute_build_hook_for_testing([] { std::atexit([] { g_build_teardown_ran = true; }); });
         prepare_compute_pool();
         block_on(compute_pool_prepared());
         return [] { return g_build_teardown_ran; };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          (void)runtime();
          bool (*torn_down)() = c.load();
          spawn_guarded([](bool (*probe)()) -> Task<void> {
            co_await sleep_for(20ms);  // on in the stop's flush
            std::_Exit(probe() ? 8 : 7);
          }(torn_down));
          std::exit(0);
        },
        ::testing::ExitedWithCode(7), "");
  }
}

// A program may end as soon as it has started a call in the background, while the call builds
// the compute pool: the exit of a thread that starts such calls waits for the build before any
// exit handler tears down what the build sets up.
TEST(RuntimeShutdownDeathTest, AnExitWaitsForTheComputePoolsBuildUnderWay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        (void)runtime();
        wait_for_compute_pool_at_thread_end();
        detail::set_compute_build_hook_for_testing([] {
          g_build_held = true;
          std::this_thread::sleep_for(200ms);
          g_build_went_on = true;
        });
        prepare_compute_pool();
        while (!g_build_held) std::this_thread::sleep_for(1ms);
        std::atexit([] { std::_Exit(g_build_went_on ? 7 : 8); });  // the first handler to run
        std::exit(0);
      },
      ::testing::ExitedWithCode(7), "");
}

// A call that fails may leave a task of its own running (a read ahead it no longer waits for),
// and what that task holds may start a task as it is destroyed (a storage session stops itself
// in the background). The stop at the process's end cancels the task and destroys it on the
// exiting thread: the task started then is refused, and the exit goes on to its end.
TEST(RuntimeShutdownDeathTest, AnExitCancelsALeftTaskWhoseStateStartsATaskAsItGoes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct StartsATaskAsItGoes {
          ~StartsATaskAsItGoes() {
            (void)spawn([]() -> Task<void> { co_return; }());
          }
        };
        static Semaphore never(0);
        static std::atomic<bool> waiting{false};
        (void)spawn([]() -> Task<void> {
          StartsATaskAsItGoes holder;
          waiting = true;
          auto permit = co_await never.acquire();
        }());
        wait_until([] { return waiting.load(); });
        // An exit still under way long after is taken for one that waits for good.
        std::thread([] {
          std::this_thread::sleep_for(20s);
          std::_Exit(8);
        }).detach();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RuntimeShutdown, SharedRuntimeIsRebuiltAfterShutdown) {
  auto first = runtime();
  EXPECT_EQ(first->block_on(first->spawn([]() -> Task<int> { co_return 1; }())), 1);
  runtime_shutdown_timeout(1s);
  EXPECT_TRUE(first->is_shut_down());
  auto second = runtime();
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(block_on([]() -> Task<int> { co_return 2; }()), 2);
  runtime_shutdown_timeout(1s);
}

}  // namespace
}  // namespace drav_base::runtime
