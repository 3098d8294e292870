#include "drav_base/runtime/runtime.h"

#include "drav_base/runtime/block_on_thread.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "drav_base/runtime/backoff.h"
#include "drav_base/runtime/budget.h"
#include "drav_base/runtime/compute_pool.h"
#include "drav_base/runtime/guarded.h"
#include "drav_base/runtime/io.h"
#include "scheduler.h"
#include "thread_name.h"

namespace drav_base::runtime {

namespace {

thread_local bool tl_worker = false;  // a worker of any runtime: it must never block on a task
thread_local std::weak_ptr<Runtime> tl_runtime;
thread_local int tl_driving = 0;  // how many block_on drives run on this thread, one inside another
// The shared runtime this thread is stopping, while it stops it. The stop destroys the tasks it
// drops on this thread, and what they held may start a task as it goes (a storage session stops
// itself in the background): that task goes to the runtime being stopped, which refuses it once
// stopped, instead of waiting for the lock the stopping thread holds.
thread_local const std::shared_ptr<Runtime>* tl_stopping = nullptr;
struct Stopping {
  explicit Stopping(const std::shared_ptr<Runtime>* rt) { tl_stopping = rt; }
  ~Stopping() { tl_stopping = nullptr; }
  Stopping(const Stopping&) = delete;
  Stopping& operator=(const Stopping&) = delete;
};

}  // namespace

struct Runtime::State {
  Settings settings;
  asio::io_context io;
  // Keeps the I/O context's run functions from returning for lack of work.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  detail::WorkStealingScheduler scheduler;
  std::unique_ptr<BlockingPool> blocking;
  std::mutex shutdown_mu;
  bool shutdown_done = false;
  // The block_on drives under way; closed by the shutdown, which cancels them.
  std::mutex drives_mu;
  std::vector<detail::BlockOnCore*> drives;
  bool drives_closed = false;

  explicit State(Settings s)
      : settings(std::move(s)), work(io.get_executor()), scheduler(settings.worker_threads, io) {}
};

Runtime::Runtime(Settings settings) : state_(std::make_unique<State>(std::move(settings))) {}

std::shared_ptr<Runtime> Runtime::create(Settings settings) {
  if (settings.worker_threads == 0) settings.worker_threads = 1;
  if (settings.max_blocking_threads == 0) settings.max_blocking_threads = 1;
  std::shared_ptr<Runtime> rt(new Runtime(std::move(settings)));
  rt->start();
  return rt;
}

void Runtime::start() {
  State& s = *state_;
  std::weak_ptr<Runtime> self = weak_from_this();
  auto name = s.settings.thread_name ? s.settings.thread_name : [] { return detail::next_runtime_thread_name(); };
  BlockingPool::Settings bp;
  bp.max_threads = s.settings.max_blocking_threads;
  bp.keep_alive = s.settings.blocking_keep_alive;
  bp.thread_name = name;
  bp.on_thread_start = [self] { tl_runtime = self; };
  s.blocking = std::make_unique<BlockingPool>(std::move(bp));
  s.scheduler.start({.name = name,
                     .on_start =
                         [self] {
                           tl_worker = true;
                           tl_runtime = self;
                         },
                     .on_stop = [] { tl_runtime.reset(); }});
}

Runtime::~Runtime() {
  bool on_own_worker = state_->scheduler.on_worker_thread();
  shutdown_timeout(std::chrono::milliseconds(0));
  if (on_own_worker) {
    // This thread is still inside the worker loop; freeing the state here would pull the
    // loop out from under it. The state is kept for the rest of the process in a list that
    // is never freed, so that it stays reachable rather than counting as lost memory.
    static std::mutex kept_mu;
    static auto* kept = new std::vector<std::unique_ptr<State>>();
    std::lock_guard lock(kept_mu);
    kept->push_back(std::move(state_));
  }
}

std::shared_ptr<Runtime> Runtime::current() { return tl_runtime.lock(); }

void Runtime::shutdown_timeout(std::chrono::milliseconds timeout) {
  State& s = *state_;
  std::lock_guard lock(s.shutdown_mu);
  if (s.shutdown_done) return;
  s.shutdown_done = true;
  s.scheduler.shutdown();
  // Threads blocked on tasks of this runtime would otherwise wait for good: what their tasks
  // wait for (timers, tasks, locks, answers) is gone with the runtime, or comes far too late.
  {
    std::lock_guard drives_lock(s.drives_mu);
    s.drives_closed = true;
    for (detail::BlockOnCore* core : s.drives) core->abort();
  }
  s.work.reset();
  s.blocking->shutdown(timeout);
}

bool Runtime::shutdown_at_exit(std::chrono::milliseconds timeout) {
  State& s = *state_;
  {
    std::lock_guard lock(s.shutdown_mu);
    if (s.shutdown_done) return false;
    bool driving;
    {
      std::lock_guard drives_lock(s.drives_mu);
      driving = !s.drives.empty();
    }
    // The blocking pool is looked at first: a job that ends wakes the task waiting for it,
    // which the scheduler then counts among the tasks left.
    if (!driving && s.blocking->idle() && s.scheduler.shutdown_leaving_parked()) {
      s.shutdown_done = true;
      {
        std::lock_guard drives_lock(s.drives_mu);
        s.drives_closed = true;
      }
      if (!s.blocking->shutdown_if_idle()) s.blocking->shutdown(timeout);
      return true;
    }
  }
  // Work is left: the full shutdown (the scheduler's part of it may have run already).
  shutdown_timeout(timeout);
  return false;
}

bool Runtime::is_shut_down() const noexcept { return state_->scheduler.is_shut_down(); }
BlockingPool& Runtime::blocking_pool() noexcept { return *state_->blocking; }
std::size_t Runtime::worker_count() const noexcept { return state_->settings.worker_threads; }
asio::io_context& Runtime::io_context() noexcept { return state_->io; }
detail::Scheduler* Runtime::scheduler() noexcept { return &state_->scheduler; }

void Runtime::submit(detail::TaskCore* core) noexcept {
  core->add_ref_unshared();  // the run queue's reference
  if (!state_->scheduler.submit(core)) {
    core->cancel_now();  // never runs: joining it reports cancellation
    core->release();
  }
}

Runtime::Driving::Driving(Runtime* rt, detail::BlockOnCore* core) noexcept : rt_(rt), core_(core) {
  State& s = *rt_->state_;
  std::lock_guard lock(s.drives_mu);
  if (s.drives_closed) {
    core_->abort();
    core_ = nullptr;
    return;
  }
  s.drives.push_back(core_);
}

Runtime::Driving::~Driving() {
  if (!core_) return;
  State& s = *rt_->state_;
  std::lock_guard lock(s.drives_mu);
  std::erase(s.drives, core_);
}

Runtime::Enter::Enter(Runtime* rt) : previous_(tl_runtime) { tl_runtime = rt->weak_from_this(); }
Runtime::Enter::~Enter() { tl_runtime = previous_; }

// ---- block_on ----

namespace detail {

void ensure_may_block(const char* what) {
  if (tl_worker) {
    throw std::logic_error(std::string(what) +
                           " called on a runtime worker thread, which must never block on a task");
  }
}

void BlockOnCore::schedule(TaskCore*) noexcept {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_one();
}

bool driving_block_on() noexcept { return tl_driving > 0 && !tl_worker; }

void BlockOnCore::drive() noexcept {
  struct Driving {
    Driving() noexcept { ++tl_driving; }
    ~Driving() { --tl_driving; }
  } driving;
  while (!is_complete()) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return pending_; });
      pending_ = false;
    }
    run();
  }
}

}  // namespace detail

// ---- the shared runtime ----

namespace {

// Both never destroyed: a worker still running at process exit may look the runtime up after
// the process's static objects are gone. A child made by fork has none of the runtime's
// threads, and its lock may have been held by one of them: the child starts over with a new
// slot and lock (the parent's runtime is left as it is), and builds a runtime of its own when
// it first needs one.
std::mutex* g_default_mu = new std::mutex();
std::shared_ptr<Runtime>* g_default = new std::shared_ptr<Runtime>();
// The runtime stopped at exit with its parked threads left to the process's end.
std::shared_ptr<Runtime>* g_left_at_exit = nullptr;
// The compute pool's background build (see prepare_compute_pool), empty until it is asked for.
std::mutex* g_compute_build_mu = new std::mutex();
JoinHandle<void>* g_compute_build = new JoinHandle<void>();
std::atomic<void (*)()> g_compute_build_hook{nullptr};

// Room for the child's fresh objects, set aside before any fork. The child starts over inside
// fork, where another thread of the parent may have held an allocator's lock (a sanitizer's
// allocator does not start over at a fork, and the child then waits on it for ever): it builds
// them here without allocating.
alignas(std::mutex) unsigned char g_child_default_mu[sizeof(std::mutex)];
alignas(std::shared_ptr<Runtime>) unsigned char g_child_default[sizeof(std::shared_ptr<Runtime>)];
alignas(std::mutex) unsigned char g_child_compute_build_mu[sizeof(std::mutex)];
alignas(JoinHandle<void>) unsigned char g_child_compute_build[sizeof(JoinHandle<void>)];

void start_over_in_child() {
  g_default_mu = new (g_child_default_mu) std::mutex();
  g_default = new (g_child_default) std::shared_ptr<Runtime>();
  tl_worker = false;
  tl_runtime = std::weak_ptr<Runtime>();
  tl_driving = 0;
  g_compute_build_mu = new (g_child_compute_build_mu) std::mutex();
  g_compute_build = new (g_child_compute_build) JoinHandle<void>();  // the parent's build has no thread here
  detail::forget_guarded_in_child();
  detail::forget_backoff_in_child();
}

// A process that ends without stopping the library (drav_shutdown) stops the shared runtime
// here, before its static objects are destroyed: the background work of the last calls (store
// flushes among it) finishes, then the workers are joined, or, when nothing is left for them
// to run, left parked for the process's end to take (see shutdown_at_exit). Left to the
// static destructors, the runtime's last reference could be dropped by one of its own tasks
// while the exiting thread was stopping it, and the two waited for each other. An exit from a
// library thread cannot wait for its own runtime: the runtime is then left running.
void stop_shared_runtime_at_exit() {
  if (tl_worker || Runtime::current()) return;
  std::lock_guard lock(*g_default_mu);
  std::shared_ptr<Runtime> rt = std::move(*g_default);
  g_default->reset();
  if (!rt) return;
  // The stop at exit cancels the tasks calls left running (a read ahead a failed call no longer
  // waits for) and destroys them here, as drav_shutdown does.
  Stopping stopping(&rt);
  rt->block_on(runtime_flush_guarded());
  // A runtime left with its threads parked is kept: they still point into it.
  if (rt->shutdown_at_exit(std::chrono::seconds(10))) g_left_at_exit = new std::shared_ptr<Runtime>(std::move(rt));
}

// Set once the stop at exit is registered, by the first runtime built.
std::atomic<bool> g_stop_registered{false};

Task<void> start_compute_pool() {
  if (auto hook = g_compute_build_hook.load(std::memory_order_acquire)) hook();
  compute_pool();
  // The build loaded the parallel-algorithms library and what it loads for itself (its
  // allocator among them), each registering its teardown at exit as it came: the runtime's stop
  // goes before them all, so that a compute job a call still runs at the exit finds them.
  stop_runtime_first_at_exit();
  co_return;
}

// Whether no build that prepare_compute_pool started is under way.
bool compute_build_done() {
  std::lock_guard lock(*g_compute_build_mu);
  return g_compute_build->completion() == nullptr || g_compute_build->is_finished();
}

// Waits for the compute pool's build as the thread that holds it ends: at an exit, before any
// exit handler runs (the exiting thread's own objects go first).
struct ComputeBuildWaitAtThreadEnd {
  ~ComputeBuildWaitAtThreadEnd() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!compute_build_done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

}  // namespace

std::shared_ptr<Runtime> runtime() { return runtime_with_settings(std::nullopt); }

std::shared_ptr<Runtime> runtime_with_settings(std::optional<Runtime::Settings> explicit_settings) {
  if (auto rt = Runtime::current()) return rt;
  if (tl_stopping) return *tl_stopping;
  std::lock_guard lock(*g_default_mu);
  std::shared_ptr<Runtime>& shared = *g_default;
  if (!shared) {
    Runtime::Settings settings;
    if (explicit_settings) {
      settings = std::move(*explicit_settings);
    } else {
      ThreadBudget budget = budget_thread_counts();
      settings.max_blocking_threads = env_thread_override("DRAV_BLOCKING_THREADS").value_or(budget.blocking);
      settings.blocking_keep_alive = std::chrono::seconds(10);
      settings.worker_threads = env_thread_override("DRAV_WORKER_THREADS").value_or(budget.workers);
    }
    static std::once_flag exit_handler;
    std::call_once(exit_handler, [] {
      std::atexit(stop_shared_runtime_at_exit);
      ::pthread_atfork(nullptr, nullptr, start_over_in_child);
      g_stop_registered.store(true, std::memory_order_release);
    });
    try {
      shared = Runtime::create(std::move(settings));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Failed to create runtime: %s\n", e.what());
      std::abort();
    }
  }
  return shared;
}

std::shared_ptr<Runtime> existing_runtime() {
  if (auto rt = Runtime::current()) return rt;
  if (tl_stopping) return *tl_stopping;
  std::lock_guard lock(*g_default_mu);
  return *g_default;
}

void stop_runtime_first_at_exit() {
  // Registered again, it runs before what was registered since the first time; the runs after
  // the first find no runtime left to stop.
  if (g_stop_registered.load(std::memory_order_acquire)) std::atexit(stop_shared_runtime_at_exit);
}

void prepare_compute_pool() {
  static std::atomic<bool> asked{false};
  if (asked.exchange(true, std::memory_order_acq_rel)) return;
  // Its threads start with the first job (see compute_pool.cpp); calls wait for the build only
  // as they end (see compute_pool_prepared).
  auto build = runtime()->spawn_with_context(std::nullopt, start_compute_pool());
  std::lock_guard lock(*g_compute_build_mu);
  *g_compute_build = std::move(build);
}

namespace detail {
void set_compute_build_hook_for_testing(void (*hook)()) noexcept {
  g_compute_build_hook.store(hook, std::memory_order_release);
}
}  // namespace detail

void wait_for_compute_pool_at_thread_end() {
  // A library thread ends only with its runtime, which waits for its tasks anyway.
  if (tl_worker || Runtime::current()) return;
  static thread_local ComputeBuildWaitAtThreadEnd wait;
  (void)wait;
}

Task<void> compute_pool_prepared() {
  for (;;) {
    if (compute_build_done()) co_return;
    // Rare and short: only a call that ends within the few milliseconds of the build waits.
    co_await sleep_for(std::chrono::milliseconds(1));
  }
}

void runtime_shutdown_timeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(*g_default_mu);
  std::shared_ptr<Runtime> rt = std::move(*g_default);
  g_default->reset();
  if (!rt) return;
  Stopping stopping(&rt);
  rt->block_on(runtime_flush_guarded());
  rt->shutdown_timeout(timeout);
}

Task<void> sleep_for(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(runtime()->io_context(), duration);
  co_await timer.async_wait(use_task);
}

}  // namespace drav_base::runtime
