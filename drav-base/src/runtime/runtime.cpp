#include "drav_base/runtime/runtime.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "drav_base/runtime/budget.h"
#include "drav_base/runtime/compute_pool.h"
#include "drav_base/runtime/guarded.h"
#include "drav_base/runtime/io.h"
#include "thread_name.h"

namespace drav_base::runtime {

namespace {

thread_local bool tl_worker = false;
thread_local const void* tl_worker_of = nullptr;  // the runtime state a worker thread serves
thread_local std::weak_ptr<Runtime> tl_runtime;

constexpr std::uint32_t kNotOwned = ~std::uint32_t{0};
constexpr std::size_t kShards = 16;

// Posted to the io_context to run a task; drops its reference if never run (a runtime
// destroyed with work still queued).
struct RunOp {
  detail::TaskCore* core;
  explicit RunOp(detail::TaskCore* c) noexcept : core(c) {}
  RunOp(RunOp&& o) noexcept : core(std::exchange(o.core, nullptr)) {}
  RunOp& operator=(RunOp&&) = delete;
  ~RunOp() {
    if (core) core->release();
  }
  void operator()() noexcept { std::exchange(core, nullptr)->run(); }
};

}  // namespace

struct Runtime::State final : detail::Scheduler {
  Settings settings;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  std::unique_ptr<BlockingPool> blocking;
  std::atomic<bool> shut{false};
  std::mutex shutdown_mu;
  bool shutdown_done = false;

  // Every task not yet complete, so a shutdown can cancel those that wait forever.
  struct Shard {
    std::mutex mu;
    detail::TaskCore* head = nullptr;
  };
  std::array<Shard, kShards> shards;
  std::atomic<std::uint32_t> next_shard{0};

  explicit State(Settings s) : settings(std::move(s)), io(static_cast<int>(settings.worker_threads)) {}

  void schedule(detail::TaskCore* core) noexcept override {
    if (shut.load(std::memory_order_acquire)) {
      core->release();  // the shutdown sweep cancels it
      return;
    }
    // From one of our own workers, queue on that worker without a lock or a wake-up: the
    // worker runs it after the current task, and idle workers are woken to share queued work.
    if (tl_worker_of == this) {
      asio::defer(io, RunOp(core));
    } else {
      asio::post(io, RunOp(core));
    }
  }

  void retire(detail::TaskCore* core) noexcept override {
    {
      Shard& shard = shards[core->owner_shard == kNotOwned ? 0 : core->owner_shard];
      std::lock_guard lock(shard.mu);
      if (core->owner_shard == kNotOwned) return;
      unlink(shard, core);
    }
    core->release();
  }

  static void unlink(Shard& shard, detail::TaskCore* core) noexcept {
    (core->owner_prev ? core->owner_prev->owner_next : shard.head) = core->owner_next;
    if (core->owner_next) core->owner_next->owner_prev = core->owner_prev;
    core->owner_prev = core->owner_next = nullptr;
    core->owner_shard = kNotOwned;
  }

  // Registers a new task; false once the runtime has shut down.
  bool adopt(detail::TaskCore* core) noexcept {
    // Each spawning thread keeps to its own shard, so concurrent spawners rarely share a lock.
    thread_local std::uint32_t tl_shard = next_shard.fetch_add(1, std::memory_order_relaxed);
    std::uint32_t index = tl_shard % kShards;
    Shard& shard = shards[index];
    std::lock_guard lock(shard.mu);
    if (shut.load(std::memory_order_acquire)) {
      core->owner_shard = kNotOwned;
      return false;
    }
    core->add_ref();  // the task list's reference
    core->owner_shard = index;
    core->owner_prev = nullptr;
    core->owner_next = shard.head;
    if (shard.head) shard.head->owner_prev = core;
    shard.head = core;
    return true;
  }

  // Cancels every registered task; cancelling one may wake or spawn others, so repeat until
  // the list stays empty.
  void sweep() noexcept {
    for (;;) {
      std::vector<detail::TaskCore*> taken;
      for (Shard& shard : shards) {
        std::lock_guard lock(shard.mu);
        while (shard.head) {
          detail::TaskCore* core = shard.head;
          unlink(shard, core);
          taken.push_back(core);
        }
      }
      if (taken.empty()) return;
      for (detail::TaskCore* core : taken) {
        core->cancel_now();
        core->release();
      }
    }
  }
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
  s.work.emplace(s.io.get_executor());
  for (std::size_t i = 0; i < s.settings.worker_threads; ++i) {
    std::string thread_name = name();
    try {
      s.workers.emplace_back([this, self, thread_name] {
        detail::set_current_thread_name(thread_name);
        tl_worker = true;
        tl_worker_of = state_.get();
        tl_runtime = self;
        state_->io.run();
        tl_runtime.reset();
      });
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Failed to create runtime: %s\n", e.what());
      std::abort();
    }
  }
}

Runtime::~Runtime() {
  shutdown_timeout(std::chrono::milliseconds(0));
  if (tl_worker_of == state_.get()) {
    // This thread is still inside the io_context's run loop; freeing it here would pull the
    // loop out from under it.
    (void)state_.release();
    return;
  }
  // Queued runs still hold task references; destroying the io_context drops them.
}

std::shared_ptr<Runtime> Runtime::current() { return tl_runtime.lock(); }

void Runtime::shutdown_timeout(std::chrono::milliseconds timeout) {
  State& s = *state_;
  std::lock_guard lock(s.shutdown_mu);
  if (s.shutdown_done) return;
  s.shutdown_done = true;
  s.shut.store(true, std::memory_order_release);
  s.work.reset();
  s.io.stop();
  for (std::thread& t : s.workers) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // the last handle went away on one of our own workers
    } else {
      t.join();
    }
  }
  s.workers.clear();
  s.sweep();
  s.blocking->shutdown(timeout);
}

bool Runtime::is_shut_down() const noexcept { return state_->shut.load(std::memory_order_acquire); }
BlockingPool& Runtime::blocking_pool() noexcept { return *state_->blocking; }
std::size_t Runtime::worker_count() const noexcept { return state_->settings.worker_threads; }
asio::io_context& Runtime::io_context() noexcept { return state_->io; }
detail::Scheduler* Runtime::scheduler() noexcept { return state_.get(); }

void Runtime::submit(detail::TaskCore* core) noexcept {
  if (!state_->adopt(core)) {
    core->cancel_now();  // never runs: joining it reports cancellation
    return;
  }
  core->add_ref();
  state_->schedule(core);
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

void BlockOnCore::drive() noexcept {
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

std::mutex g_default_mu;
std::shared_ptr<Runtime> g_default;

Task<void> start_compute_pool() {
  compute_pool();
  co_return;
}

}  // namespace

std::shared_ptr<Runtime> runtime() { return runtime_with_settings(std::nullopt); }

std::shared_ptr<Runtime> runtime_with_settings(std::optional<Runtime::Settings> explicit_settings) {
  if (auto rt = Runtime::current()) return rt;
  std::lock_guard lock(g_default_mu);
  if (!g_default) {
    Runtime::Settings settings;
    if (explicit_settings) {
      settings = std::move(*explicit_settings);
    } else {
      ThreadBudget budget = budget_thread_counts();
      settings.max_blocking_threads = env_thread_override("DRAV_BLOCKING_THREADS").value_or(budget.blocking);
      settings.blocking_keep_alive = std::chrono::seconds(10);
      settings.worker_threads = env_thread_override("DRAV_WORKER_THREADS").value_or(budget.workers);
    }
    try {
      g_default = Runtime::create(std::move(settings));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Failed to create runtime: %s\n", e.what());
      std::abort();
    }
    // Bring the compute threads up in the background so the first chunking job does not pay
    // for their start; nobody waits for it.
    (void)g_default->spawn_with_context(std::nullopt, start_compute_pool());
  }
  return g_default;
}

void runtime_shutdown_timeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(g_default_mu);
  std::shared_ptr<Runtime> rt = std::move(g_default);
  g_default.reset();
  if (!rt) return;
  rt->block_on(runtime_flush_guarded());
  rt->shutdown_timeout(timeout);
}

Task<void> sleep_for(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(runtime()->io_context(), duration);
  co_await timer.async_wait(use_task);
}

}  // namespace drav_base::runtime
