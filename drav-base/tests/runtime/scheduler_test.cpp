// The scheduler under concurrency: wake-ups that must never be lost while workers park and
// unpark, work stolen from a worker that is stuck, tasks arriving from threads outside the
// runtime, and shutdowns that find runs still queued. A lost wake-up shows as a task that
// never finishes, so every case waits against a deadline instead of hanging.
//
// The rounds are kept short for CI; VESK_STRESS_SCALE=<n> multiplies them for a longer run.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "drav_base/runtime/channel.h"
#include "drav_base/runtime/runtime.h"
#include "drav_base/runtime/semaphore.h"
#include "drav_base/runtime/task.h"

namespace drav_base::runtime {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 60s;

std::size_t stress_scale() {
  const char* text = std::getenv("VESK_STRESS_SCALE");
  long value = text ? std::strtol(text, nullptr, 10) : 1;
  return value > 0 ? static_cast<std::size_t>(value) : 1;
}

template <class T>
bool finishes_in_time(const JoinHandle<T>& handle, std::chrono::steady_clock::duration limit = kDeadline) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!handle.is_finished()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Label {
  std::string name;
};

ContextRef label(std::string name) { return ContextRef::of(std::make_shared<Label>(Label{std::move(name)})); }

std::string current_label() {
  auto ctx = try_drav_context();
  auto l = ctx ? ctx->get<Label>() : nullptr;
  return l ? l->name : "<none>";
}

// Counts live coroutine frames: a destroyed frame runs its locals' destructors.
struct FrameProbe {
  std::atomic<int>* live;
  explicit FrameProbe(std::atomic<int>* l) : live(l) { ++*live; }
  ~FrameProbe() { --*live; }
};

// ---- wake-ups ----

// One relay of a ring: takes the token, passes it on. Every few hops it sleeps on a timer,
// so the next wake comes from the I/O driver while the other workers park and unpark.
// Returns the number of resumes that saw another context than its own.
Task<int> relay(Receiver<int> in, Sender<int> out, int hops, std::string expected) {
  int wrong_context = 0;
  while (auto token = co_await in.recv()) {
    if (current_label() != expected) ++wrong_context;
    if (*token >= hops) {
      out.send_now(*token);  // lets the next relay end too
      break;
    }
    if (*token % 64 == 0) {
      co_await sleep_for(50us);
      if (current_label() != expected) ++wrong_context;
    }
    out.send_now(*token + 1);
  }
  co_return wrong_context;
}

TEST(Scheduler, NoWakeUpIsLostWhileRingsOfTasksWakeEachOther) {
  auto rt = Runtime::create({.worker_threads = 4, .max_blocking_threads = 2});
  const int rings = 6;
  const int relays_per_ring = 5;
  const int hops = static_cast<int>(4000 * stress_scale());
  std::vector<JoinHandle<int>> relays;
  std::vector<Sender<int>> starters;
  for (int r = 0; r < rings; ++r) {
    std::vector<Sender<int>> senders;
    std::vector<Receiver<int>> receivers;
    for (int i = 0; i < relays_per_ring; ++i) {
      auto [tx, rx] = unbounded_channel<int>();
      senders.push_back(std::move(tx));
      receivers.push_back(std::move(rx));
    }
    starters.push_back(senders[0]);
    for (int i = 0; i < relays_per_ring; ++i) {
      std::string name = "ring-" + std::to_string(r);
      relays.push_back(rt->spawn_with_context(
          label(name), relay(std::move(receivers[i]), std::move(senders[(i + 1) % relays_per_ring]), hops, name)));
    }
  }
  for (auto& s : starters) s.send_now(0);
  starters.clear();
  for (auto& h : relays) {
    ASSERT_TRUE(finishes_in_time(h)) << "a relay never woke: a wake-up was lost";
    EXPECT_EQ(h.get(), 0) << "a task resumed with another task's context";
  }
  rt->shutdown_timeout(5s);
}

// A thread outside the runtime hands a value to a task and waits for the answer, round after
// round. Between rounds the runtime runs out of work and its workers park, so each value
// arrives through the shared queue at the moment workers are going to sleep.
TEST(Scheduler, NoWakeUpIsLostForWorkArrivingFromOtherThreads) {
  auto rt = Runtime::create({.worker_threads = 4, .max_blocking_threads = 2});
  struct Mailbox {
    std::mutex mu;
    std::condition_variable cv;
    long answer = -1;
  };
  const int threads = 4;
  const long rounds = static_cast<long>(1500 * stress_scale());
  std::atomic<int> timed_out{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&] {
      auto [tx, rx] = unbounded_channel<long>();
      Mailbox box;
      auto echo = rt->spawn([](Receiver<long> in, Mailbox* box) -> Task<void> {
        while (auto v = co_await in.recv()) {
          {
            std::lock_guard lock(box->mu);
            box->answer = *v;
          }
          box->cv.notify_one();
        }
      }(std::move(rx), &box));
      for (long round = 0; round < rounds; ++round) {
        tx.send_now(round);
        std::unique_lock lock(box.mu);
        if (!box.cv.wait_for(lock, kDeadline, [&] { return box.answer == round; })) {
          ++timed_out;
          return;
        }
      }
      { auto closing = std::move(tx); }
      if (!finishes_in_time(echo)) ++timed_out;
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(timed_out.load(), 0) << "a value sent from outside the runtime was never picked up";
  rt->shutdown_timeout(5s);
}

// The processor time the calling thread has used.
std::chrono::nanoseconds thread_processor_time() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// How a spin ended: whether the flag was seen set, and what the wait took on the clock and of
// the spinning thread's own processor time.
struct Spin {
  bool seen = false;
  std::chrono::steady_clock::duration clock{};
  std::chrono::nanoseconds processor{};
};

std::string describe(const Spin& spin) {
  using Seconds = std::chrono::duration<double>;
  return std::to_string(Seconds(spin.clock).count()) + " s on the clock, " +
         std::to_string(Seconds(spin.processor).count()) + " s of the spinning worker's processor time";
}

// Spins until the flag is set: a stall, not a hang. A missed wake-up stalls for good, so the
// bound only has to outlast a loaded machine's scheduling; it gives up once a minute has
// passed and the spinner itself has run for ten seconds of it. The clock alone is no measure
// of that: while a machine stalls every thread (a paused virtual machine, memory being
// reclaimed) the clock runs and neither this spinner nor the worker woken to set the flag
// does.
Spin spin_until(const std::atomic<bool>& flag) {
  const auto started = std::chrono::steady_clock::now();
  const auto started_processor = thread_processor_time();
  Spin spin;
  while (!(spin.seen = flag.load())) {
    spin.clock = std::chrono::steady_clock::now() - started;
    // Read only once the clock's part has passed: it is a system call.
    if (spin.clock >= kDeadline && (spin.processor = thread_processor_time() - started_processor) >= 10s) break;
  }
  spin.clock = std::chrono::steady_clock::now() - started;
  spin.processor = thread_processor_time() - started_processor;
  return spin;
}

Task<void> raise(std::atomic<bool>* flag) {
  flag->store(true);
  co_return;
}

// Keeps its worker busy until the flag is set, as a long computation would.
Task<void> busy_until(std::atomic<bool>* flag) {
  spin_until(*flag);
  co_return;
}

// A worker queues two tasks back to back while another worker, searching, steals the first.
// Queueing the second behind the first wakes nobody, as whoever queued the first did; but if
// the thief took the first and, being the last searcher, looked for more work just before the
// second showed, no worker would look again. Both busy workers here wait for the second task,
// so only the third, parked one can run it: a missed wake-up shows as a stall of the round.
TEST(Scheduler, ATaskQueuedWhileTheOneBeforeItIsStolenStillWakesAWorker) {
  auto rt = Runtime::create({.worker_threads = 3, .max_blocking_threads = 1});
  const int rounds = static_cast<int>(400 * stress_scale());
  for (int round = 0; round < rounds; ++round) {
    auto queuer = rt->spawn([]() -> Task<std::string> {
      // A first task brings a second worker up; it searches again once the task has run.
      std::atomic<bool> warm{false};
      auto warming = spawn(raise(&warm));
      if (Spin spin = spin_until(warm); !spin.seen) {
        co_await warming;
        // Even that one waited for this busy worker.
        co_return "the task to bring a second worker up waited " + describe(spin);
      }
      std::atomic<bool> second_ran{false};
      auto first = spawn(busy_until(&second_ran));
      auto second = spawn(raise(&second_ran));
      Spin spin = spin_until(second_ran);
      co_await warming;
      co_await first;
      co_await second;
      co_return spin.seen ? "" : "the task queued behind the stolen one waited " + describe(spin);
    }());
    ASSERT_TRUE(finishes_in_time(queuer, 3 * kDeadline));
    ASSERT_EQ(queuer.get(), "") << "round " << round << ": a task spawned by a busy worker found no other worker";
    // Lets the workers stop searching and park before the next round.
    std::this_thread::sleep_for(100us);
  }
  rt->shutdown_timeout(5s);
}

// ---- worker threads ----

// A runtime whose thread-name function counts the threads it starts.
struct CountedRuntime {
  std::shared_ptr<std::atomic<int>> threads = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Runtime> rt;
  explicit CountedRuntime(std::size_t workers) {
    rt = Runtime::create({.worker_threads = workers,
                          .max_blocking_threads = 1,
                          .thread_name = [n = threads] { return "counted-" + std::to_string(n->fetch_add(1)); }});
  }
};

// A process that makes one small call must not pay for a thread per processor: workers start
// when work first keeps the started ones busy. Each case runs `tasks` tasks that all wait
// until every one of them runs at once, so the runtime needs exactly that many workers.
TEST(Scheduler, WorkerThreadsStartAsWorkNeedsThem) {
  struct Case {
    std::size_t workers;
    int tasks;       // run side by side, each holding its worker until all have started
    int most_threads;
  };
  // One task: the worker that serves the I/O context, and one woken to run it.
  const Case cases[] = {{8, 1, 2}, {8, 4, 8}, {8, 8, 8}, {1, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.tasks << " tasks");
    CountedRuntime counted(c.workers);
    auto arrived = std::make_shared<std::atomic<int>>(0);
    std::vector<JoinHandle<bool>> handles;
    for (int i = 0; i < c.tasks; ++i) {
      handles.push_back(counted.rt->spawn([](std::shared_ptr<std::atomic<int>> arrived, int all) -> Task<bool> {
        arrived->fetch_add(1);
        auto give_up = std::chrono::steady_clock::now() + 20s;
        while (arrived->load() < all && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
        co_return arrived->load() >= all;
      }(arrived, c.tasks)));
    }
    for (auto& h : handles) {
      ASSERT_TRUE(finishes_in_time(h));
      EXPECT_TRUE(h.get()) << "the tasks never ran side by side: a worker was not started";
    }
    EXPECT_LE(counted.threads->load(), c.most_threads);
    EXPECT_GE(counted.threads->load(), std::min<int>(c.tasks, static_cast<int>(c.workers)));
    counted.rt->shutdown_timeout(5s);
  }
}

// Workers still starting while the runtime shuts down: every thread that started is joined,
// none starts after, and the shutdown returns.
TEST(Scheduler, ShutdownWhileWorkersStartJoinsThemAll) {
  const int rounds = static_cast<int>(50 * stress_scale());
  for (int round = 0; round < rounds; ++round) {
    CountedRuntime counted(8);
    std::vector<JoinHandle<void>> handles;
    for (int i = 0; i < 16; ++i) {
      handles.push_back(counted.rt->spawn([]() -> Task<void> {
        std::this_thread::sleep_for(50us);
        co_return;
      }()));
    }
    counted.rt->shutdown_timeout(5s);
    EXPECT_TRUE(counted.rt->is_shut_down());
    EXPECT_LE(counted.threads->load(), 8);
  }
}

// ---- timers ----

// A timer completion wakes a task that then keeps its worker busy for long (the worker that
// slept inside the I/O context to serve timers). The other workers are asleep, yet a second
// timer must still fire on time rather than wait for the busy worker: the I/O context has to
// pass to an idle worker. The busy task gives up after a bound, so a stall shows as a failure.
TEST(Scheduler, TimersFireWhileTheWorkerThatServedThemRunsALongTask) {
  auto rt = Runtime::create({.worker_threads = 3, .max_blocking_threads = 1});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> fired{false};
    auto waiter = rt->spawn([](std::atomic<bool>* fired) -> Task<void> {
      co_await sleep_for(30ms);
      fired->store(true);
    }(&fired));
    auto busy = rt->spawn([](std::atomic<bool>* fired) -> Task<bool> {
      co_await sleep_for(2ms);
      // Spins without yielding, as a long computation would.
      auto give_up = std::chrono::steady_clock::now() + 10s;
      while (!fired->load() && std::chrono::steady_clock::now() < give_up) {
      }
      co_return fired->load();
    }(&fired));
    ASSERT_TRUE(finishes_in_time(busy));
    EXPECT_TRUE(busy.get()) << "a timer waited for a busy worker while the others slept";
    ASSERT_TRUE(finishes_in_time(waiter));
    // Lets every worker go back to sleep before the next round.
    std::this_thread::sleep_for(20ms);
  }
  rt->shutdown_timeout(5s);
}

// ---- stealing ----

// The parent keeps its worker busy until every child has run, so the children it queued on
// that worker (its own queue, the slot of the task it woke last, and what overflowed to the
// shared queue) are only run if the other workers steal them.
TEST(Scheduler, OtherWorkersStealEverythingQueuedOnABusyWorker) {
  auto rt = Runtime::create({.worker_threads = 4, .max_blocking_threads = 2});
  for (int children : {2, 64, 1000}) {
    SCOPED_TRACE(children);
    std::atomic<int> ran{0};
    std::mutex mu;
    std::set<std::thread::id> child_threads;
    auto parent = rt->spawn([](int n, std::atomic<int>* ran, std::mutex* mu,
                               std::set<std::thread::id>* seen) -> Task<std::thread::id> {
      std::vector<JoinHandle<void>> kids;
      for (int i = 0; i < n; ++i) {
        kids.push_back(spawn([](std::atomic<int>* ran, std::mutex* mu, std::set<std::thread::id>* seen) -> Task<void> {
          {
            std::lock_guard lock(*mu);
            seen->insert(std::this_thread::get_id());
          }
          ++*ran;
          co_return;
        }(ran, mu, seen)));
      }
      const std::thread::id busy = std::this_thread::get_id();
      auto deadline = std::chrono::steady_clock::now() + kDeadline;
      while (ran->load() < n && std::chrono::steady_clock::now() < deadline) {
      }
      for (auto& k : kids) co_await k;  // may resume on another worker
      co_return busy;
    }(children, &ran, &mu, &child_threads));
    ASSERT_TRUE(finishes_in_time(parent));
    EXPECT_EQ(ran.load(), children) << "work queued on a busy worker was never stolen";
    std::thread::id parent_thread = parent.get();
    EXPECT_EQ(child_threads.count(parent_thread), 0u) << "a child ran on the worker its parent kept busy";
  }
  rt->shutdown_timeout(5s);
}

// ---- tasks from other threads ----

TEST(Scheduler, TasksSpawnedFromManyOtherThreadsEachRunOnceInTheirContext) {
  auto rt = Runtime::create({.worker_threads = 4, .max_blocking_threads = 2});
  const int threads = 6;
  const int per_thread = static_cast<int>(3000 * stress_scale());
  std::atomic<long> runs{0};
  std::vector<std::future<std::pair<long, int>>> results;
  for (int t = 0; t < threads; ++t) {
    results.push_back(std::async(std::launch::async, [&, t] {
      std::string name = "caller-" + std::to_string(t);
      std::vector<JoinHandle<long>> handles;
      for (int i = 0; i < per_thread; ++i) {
        handles.push_back(rt->spawn_with_context(label(name), [](long v, std::atomic<long>* runs,
                                                                 std::string expected) -> Task<long> {
          ++*runs;
          if (v % 16 == 0) co_await sleep_for(10us);  // some resume later, on any worker
          co_return current_label() == expected ? v : -1'000'000;
        }(i, &runs, name)));
      }
      // Joined from this thread, each through its own wait.
      long sum = 0;
      int unfinished = 0;
      for (auto& h : handles) {
        if (!finishes_in_time(h)) {
          ++unfinished;
          continue;
        }
        sum += h.get();
      }
      return std::make_pair(sum, unfinished);
    }));
  }
  const long expected_sum = static_cast<long>(per_thread) * (per_thread - 1) / 2;
  for (auto& r : results) {
    auto [sum, unfinished] = r.get();
    EXPECT_EQ(unfinished, 0);
    EXPECT_EQ(sum, expected_sum) << "a task lost its caller's context or ran with another's";
  }
  EXPECT_EQ(runs.load(), static_cast<long>(threads) * per_thread) << "a task ran twice or not at all";
  rt->shutdown_timeout(5s);
}

// ---- shutdown ----

// What a shutdown must settle: the handles of every task spawned, and what became of them.
struct ShutdownProbe {
  Semaphore never{0};
  std::atomic<bool> gate{false};
  std::atomic<int> live{0};
  std::atomic<int> finished{0};
  std::mutex mu;
  std::vector<JoinHandle<int>> late;
};

// Holds its worker until the shutdown has begun; an odd one then waits forever.
Task<int> gated_child(int i, ShutdownProbe* p) {
  FrameProbe probe(&p->live);
  while (!p->gate.load()) std::this_thread::yield();
  if (i % 2 == 1) co_await p->never.acquire();
  ++p->finished;
  co_return i;
}

// A child that first wakes one more task (it lands in the slot of its stuck worker).
Task<int> child_waking_another(int i, ShutdownProbe* p) {
  {
    auto late = spawn(gated_child(2 * i, p));
    std::lock_guard lock(p->mu);
    p->late.push_back(std::move(late));
  }
  co_return co_await gated_child(i, p);
}

// A task spawns many children and returns. The children that start hold their worker until
// the shutdown has begun, so nearly all of them are still queued when it comes: in worker
// queues, in the slot of the task woken last, and in the shared queue (the overflow); half
// of those that start then wait on a semaphore nobody releases. Every task must end up
// either run to the end or cancelled (its frame destroyed, joining it reporting the
// cancellation), and the shutdown must return.
TEST(Scheduler, ShutdownRunsOrCancelsEveryQueuedTask) {
  const int rounds = static_cast<int>(10 * stress_scale());
  const int workers = 3;
  const int children = 1500;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    auto rt = Runtime::create({.worker_threads = workers, .max_blocking_threads = 1});
    ShutdownProbe p;
    auto kids = rt->block_on(rt->spawn([](int n, ShutdownProbe* p) -> Task<std::vector<JoinHandle<int>>> {
      std::vector<JoinHandle<int>> kids;
      for (int i = 0; i < n; ++i) kids.push_back(spawn(child_waking_another(i, p)));
      co_return kids;
    }(children, &p)));

    auto stopping = std::async(std::launch::async, [&] { rt->shutdown_timeout(5s); });
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!rt->is_shut_down() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    p.gate = true;
    ASSERT_EQ(stopping.wait_for(kDeadline), std::future_status::ready) << "shutdown hung";

    for (auto& h : p.late) kids.push_back(std::move(h));
    int ran = 0;
    int cancelled = 0;
    for (auto& h : kids) {
      ASSERT_TRUE(h.is_finished()) << "a task was left neither run nor cancelled";
      try {
        int i = h.get();
        EXPECT_EQ(i % 2, 0) << "a task waiting forever reported a result";
        ++ran;
      } catch (const TaskCancelled&) {
        ++cancelled;
      }
    }
    EXPECT_EQ(ran, p.finished.load());
    EXPECT_EQ(ran + cancelled, static_cast<int>(kids.size()));
    EXPECT_LE(ran, workers) << "tasks ran after the shutdown had begun";
    EXPECT_EQ(p.live.load(), 0) << "a cancelled task's frame was never destroyed";
  }
}

}  // namespace
}  // namespace drav_base::runtime
