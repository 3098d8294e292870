#include "scheduler.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "thread_name.h"

namespace drav_base::runtime::detail {

namespace {

constexpr std::size_t kNoWorker = ~std::size_t{0};
// A worker looks at the shared queue before its own every this many runs, so that work from
// outside is not starved by tasks that keep waking each other.
constexpr std::uint32_t kInjectInterval = 31;
// A busy worker looks at the I/O context every this many runs when no parked worker does.
constexpr std::uint32_t kIoInterval = 61;
// Runs in a row taken from the woken-task slot before the worker's queue gets a turn.
constexpr std::uint32_t kMaxLifoRuns = 3;
// How long a searching worker keeps looking before it parks, going over every queue with a
// short pause between rounds. Kept short: on a machine whose processors are taken, a worker
// that searches holds a processor the workers with work could use, and the whole scan of a
// small status is a few milliseconds of such hand-overs.
constexpr std::chrono::microseconds kSearchTime{10};
constexpr std::uint32_t kSearchPause = 32;
// Workers whose threads start with the runtime; the others start as work calls for them. One
// is always there, to sleep inside the I/O context and serve its timers.
constexpr std::size_t kWorkersAtStart = 1;
// How long work waits untaken, every started worker busy, before another worker starts. A
// small call's tasks are short and its busy workers soon take what waits, so it runs on a
// worker or three instead of paying for every worker's thread, searches and fresh heap;
// while the work keeps coming faster than the workers take it, one more starts after each
// such wait, up to them all. A much shorter wait starts nearly as many workers as starting
// them at once would; a much longer one leaves a call of a few thousand files short of them.
constexpr std::chrono::nanoseconds kStartDelay = std::chrono::microseconds(500);

std::int64_t steady_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

struct alignas(64) WorkStealingScheduler::Worker {
  WorkStealingScheduler* owner = nullptr;
  std::size_t index = 0;
  LocalQueue queue;
  // The task this worker woke last; other workers take it only when they find nothing else
  // and this worker has been running one task all the while they searched.
  alignas(64) std::atomic<TaskCore*> lifo{nullptr};
  std::atomic<std::uint32_t> runs{0};  // tasks run so far, written by this worker only
  // Set by a worker that took the slot's task because this one seemed stuck in its current
  // task; until that task ends, the tasks it wakes go to the queue, where all can take them.
  std::atomic<bool> lifo_taken{false};
  Parker parker;
  // Touched only by the worker's own thread.
  alignas(64) bool searching = false;
  bool on_io = false;  // sleeping inside the I/O context, running its handlers
  std::uint32_t io_countdown = 0;      // runs left before the next look at the I/O context
  std::uint32_t inject_countdown = 0;  // runs left before the next look at the shared queue
  std::uint32_t lifo_runs = 0;
  std::uint64_t rng = 0;
  std::vector<std::uint32_t> runs_seen;  // the other workers' run counts when a search began
  std::atomic<bool> started{false};     // it has a thread (set once)

  std::uint32_t random_below(std::size_t n) noexcept {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return static_cast<std::uint32_t>(rng % n);
  }
};

namespace {

thread_local WorkStealingScheduler::Worker* tl_worker = nullptr;

// Whether `core` is being woken by the completion of the task this thread runs (it joined
// that task). Out of line: the message hand-offs that take the slot never get here.
[[gnu::noinline]] bool woken_by_completion(const TaskCore* core) noexcept {
  const TaskCore* running = current_task();
  return running && running != core && running->is_complete();
}

TaskCore* take_lifo(WorkStealingScheduler::Worker& w) noexcept {
  if (!w.lifo.load(std::memory_order_relaxed)) return nullptr;
  return w.lifo.exchange(nullptr, std::memory_order_acq_rel);
}

}  // namespace

WorkStealingScheduler::WorkStealingScheduler(std::size_t workers, asio::io_context& io)
    : io_(io), idle_(workers, std::min(workers, kWorkersAtStart)), io_holder_(kNoWorker) {
  threads_.reserve(workers);
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    auto w = std::make_unique<Worker>();
    w->owner = this;
    w->index = i;
    w->rng = 0x9E3779B97F4A7C15ull * (i + 1);
    w->runs_seen.resize(workers);
    workers_.push_back(std::move(w));
  }
}

WorkStealingScheduler::~WorkStealingScheduler() { shutdown(); }

// Most calls keep a worker or two busy, and a process that makes one call and exits paid for
// every other worker's thread start, first search and park. The rest start as work waits
// for them (see want_worker).
void WorkStealingScheduler::start(ThreadHooks hooks) {
  std::lock_guard lock(threads_mu_);
  hooks_ = std::move(hooks);
  for (std::size_t i = 0; i < std::min(workers_.size(), kWorkersAtStart); ++i) launch(*workers_[i]);
}

void WorkStealingScheduler::start_thread(std::function<void()> body) noexcept {
  try {
    std::string name = hooks_.name ? hooks_.name() : next_runtime_thread_name();
    threads_.emplace_back([name, body = std::move(body)] {
      set_current_thread_name(name);
      body();
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to create runtime: %s\n", e.what());
    std::abort();
  }
}

void WorkStealingScheduler::launch(Worker& w) noexcept {
  w.started.store(true, std::memory_order_release);
  start_thread([this, &w] { work_as(w); });
}

void WorkStealingScheduler::work_as(Worker& w) {
  if (hooks_.on_start) hooks_.on_start();
  run_worker(w);
  if (hooks_.on_stop) hooks_.on_stop();
}

// Wakes a worker taken off the parked list, or starts the thread of one that has none yet.
// The list hands each worker to one waker at a time, so a thread is never started twice.
void WorkStealingScheduler::wake(std::size_t index) noexcept {
  Worker& w = *workers_[index];
  if (w.started.load(std::memory_order_acquire)) {
    w.parker.unpark(io_);
    return;
  }
  std::lock_guard lock(threads_mu_);
  // A shutdown that has begun joins only the threads it saw: nothing starts after it.
  if (shut_.load(std::memory_order_acquire)) return;
  // The waker counted it as searching, as it does a parked worker it wakes.
  w.searching = true;
  launch(w);
}

// Work was queued and every started worker is busy. Rather than start a worker at once, a
// thread stands by, and becomes the next worker only if work still waits untaken when the
// delay is over: the first time since then that a worker runs out of work (it parks) shows
// that the started ones keep up. The standby thread is one of the workers to come, so the
// threads never outnumber the workers.
void WorkStealingScheduler::want_worker() noexcept {
  if (waiting_since_.load(std::memory_order_relaxed) != 0) return;
  std::int64_t none = 0;
  if (!waiting_since_.compare_exchange_strong(none, steady_ns(), std::memory_order_acq_rel)) return;
  std::lock_guard lock(standby_mu_);
  if (standby_) {
    if (standby_idle_) standby_cv_.notify_one();
    return;
  }
  if (idle_.all_started()) return;
  std::lock_guard threads_lock(threads_mu_);
  if (shut_.load(std::memory_order_acquire)) return;
  standby_ = true;
  start_thread([this] { stand_by(); });
}

void WorkStealingScheduler::stand_by() {
  std::optional<std::size_t> index;
  {
    std::unique_lock lock(standby_mu_);
    while (!shut_.load(std::memory_order_acquire)) {
      std::int64_t since = waiting_since_.load(std::memory_order_acquire);
      if (since == 0) {
        standby_idle_ = true;
        standby_cv_.wait(lock);
        standby_idle_ = false;
        continue;
      }
      std::int64_t left = since + kStartDelay.count() - steady_ns();
      if (left > 0) {
        standby_cv_.wait_for(lock, std::chrono::nanoseconds(left));
        continue;
      }
      if (!work_visible()) {
        waiting_since_.compare_exchange_strong(since, 0, std::memory_order_acq_rel);
        continue;
      }
      waiting_since_.store(0, std::memory_order_release);
      index = idle_.start_next();  // counted awake and searching
      break;
    }
    standby_ = false;
  }
  if (!index) return;
  Worker& w = *workers_[*index];
  w.started.store(true, std::memory_order_release);
  w.searching = true;
  work_as(w);
}

bool WorkStealingScheduler::on_worker_thread() const noexcept { return tl_worker && tl_worker->owner == this; }

// ---- queueing ----

bool WorkStealingScheduler::submit(TaskCore* core) noexcept { return enqueue(core, true); }

// A new task joins the back of the worker's queue, where idle workers can take it. It does
// not take the woken-task slot: the spawner usually goes on running, and a task alone in the
// slot wakes nobody, so it would wait for the spawner to suspend while other workers sleep;
// a spawner that starts many tasks would also swap every one of them through the slot (an
// atomic exchange each). As in schedule_local, only a spawn onto an empty queue calls for help.
void WorkStealingScheduler::spawn_local(Worker& w, TaskCore* core) noexcept {
  push_local(w, core);
  call_for_help_if_alone(w);
}

// After a push onto the worker's queue: wakes a worker when the task pushed is the only one
// there. Whether it is gets read after the push, behind a full fence. Read before it, the
// queue could seem busy while a stealer took what was there and, being the last searcher,
// looked for more work before the push showed: nobody would then look again, and the task
// would wait for this worker alone.
void WorkStealingScheduler::call_for_help_if_alone(Worker& w) noexcept {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (w.queue.size() == 1 && !w.on_io) notify_one();
}

void WorkStealingScheduler::schedule(TaskCore* core) noexcept {
  // Refused only once shut down: a task woken then has gone to wait before, so it is tracked
  // and the shutdown cancels it; dropping the run is all there is to do.
  if (!enqueue(core, false)) core->release();
}

// A spawned task and a woken one reach a worker's queue by different ways (see spawn_local and
// schedule_local); from any other thread both go to the shared queue.
bool WorkStealingScheduler::enqueue(TaskCore* core, bool spawned) noexcept {
  if (shut_.load(std::memory_order_acquire)) return false;
  Worker* w = tl_worker;
  if (w && w->owner == this) {
    if (spawned) {
      spawn_local(*w, core);
    } else {
      schedule_local(*w, core);
    }
    return true;
  }
  if (!inject_.push(core)) return false;  // closed by a shutdown
  notify_one();
  return true;
}

void WorkStealingScheduler::drop_queued(TaskCore* core) noexcept {
  // A queued run that will never happen: the task may never have run at all, so it is
  // cancelled here (a no-op when it has completed), then the queue's reference dropped.
  core->cancel_now();
  core->release();
}

// The woken task goes to the worker's slot, to run as soon as the current one suspends; the
// task it displaces joins the queue, where idle workers may steal it.
//
// Except for a task woken by the completion of the one this worker runs (it joined that one):
// it goes behind the work queued here. A task that spawned a batch and joins it in order would
// otherwise be resumed after each task of the batch only to wait again for the next; behind
// the batch it finds most of it complete.
//
// Only a task that lands in an empty queue calls for help (wakes a parked worker): whoever
// queued the tasks already there did, or found a worker searching, and a worker that takes
// some of them wakes the next while work remains visible. A burst of spawns then pays for the
// wake-up once, not once per task.
void WorkStealingScheduler::schedule_local(Worker& w, TaskCore* core) noexcept {
  if (!w.queue.empty()) {
    schedule_behind_backlog(w, core);
    return;
  }
  TaskCore* displaced = w.lifo.exchange(core, std::memory_order_acq_rel);
  // Read after the exchange: a worker that takes the slot's task sets the flag first, so
  // either it took `core` itself, or this sees the flag.
  if (w.lifo_taken.load(std::memory_order_acquire)) {
    slot_was_taken(w, displaced);
    return;
  }
  if (!displaced) return;
  push_local(w, displaced);
  // A worker sleeping in the I/O context looks at its own work when it wakes.
  if (!w.on_io) notify_one();
}

// Kept out of schedule_local, whose common case (a message hand-off) then stays short.
void WorkStealingScheduler::schedule_behind_backlog(Worker& w, TaskCore* core) noexcept {
  if (woken_by_completion(core)) {
    push_local(w, core);
    call_for_help_if_alone(w);  // the backlog may have been stolen meanwhile
    return;
  }
  TaskCore* displaced = w.lifo.exchange(core, std::memory_order_acq_rel);
  if (w.lifo_taken.load(std::memory_order_acquire)) {
    slot_was_taken(w, displaced);
    return;
  }
  if (displaced) {
    push_local(w, displaced);
    call_for_help_if_alone(w);
  }
}

// Another worker took the slot's task, this worker seeming stuck in its current one: what it
// wakes goes to the queue, where all can take it.
void WorkStealingScheduler::slot_was_taken(Worker& w, TaskCore* displaced) noexcept {
  if (displaced) push_local(w, displaced);
  if (TaskCore* mine = w.lifo.exchange(nullptr, std::memory_order_acq_rel)) push_local(w, mine);
  notify_one();
}

void WorkStealingScheduler::push_local(Worker& w, TaskCore* core) noexcept {
  while (!w.queue.push(core)) {
    // Full: move the older half to the shared queue, where any worker can take it.
    TaskCore* batch[LocalQueue::kCapacity / 2 + 1];
    std::size_t n = w.queue.take_half(batch);
    if (n == 0) continue;  // stealers made room meanwhile
    batch[n++] = core;
    if (!inject_.push_batch(batch, n)) {
      for (std::size_t i = 0; i < n; ++i) drop_queued(batch[i]);  // shut down meanwhile
    }
    return;
  }
}

bool WorkStealingScheduler::work_visible() const noexcept {
  // Pairs with the fence a producer makes before it decides whether to wake a worker.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!inject_.empty()) return true;
  for (const auto& w : workers_) {
    if (!w->queue.empty() || w->lifo.load(std::memory_order_relaxed)) return true;
  }
  return false;
}

void WorkStealingScheduler::notify_one() noexcept {
  bool none_parked = false;
  if (auto index = idle_.worker_to_notify(io_holder_.load(std::memory_order_relaxed), none_parked)) {
    wake(*index);
  } else if (none_parked) {
    want_worker();
  }
}

// ---- the worker loop ----

void WorkStealingScheduler::run_worker(Worker& w) {
  tl_worker = &w;
  while (!shut_.load(std::memory_order_acquire)) {
    if (w.io_countdown-- == 0) {
      w.io_countdown = kIoInterval - 1;
      poll_io(w);
    }
    TaskCore* task = next_task(w);
    if (!task) task = steal(w);
    if (task) {
      run_task(w, task);
    } else {
      park(w);
    }
  }
  tl_worker = nullptr;
}

TaskCore* WorkStealingScheduler::next_task(Worker& w) noexcept {
  TaskCore* task;
  if (w.inject_countdown-- == 0) {
    w.inject_countdown = kInjectInterval - 1;
    if ((task = inject_.pop_into(w.queue, 0))) return task;
  }
  if (w.lifo_runs < kMaxLifoRuns && (task = take_lifo(w))) {
    ++w.lifo_runs;
    return task;
  }
  w.lifo_runs = 0;
  if ((task = w.queue.pop())) return task;
  if ((task = take_injected(w))) return task;
  if ((task = take_lifo(w))) {
    w.lifo_runs = 1;
    return task;
  }
  return nullptr;
}

TaskCore* WorkStealingScheduler::take_injected(Worker& w) noexcept {
  if (inject_.empty()) return nullptr;
  // A fair share of the shared queue, so that other idle workers find some too.
  std::size_t extra = std::min(inject_.size() / workers_.size(), LocalQueue::kCapacity / 2);
  return inject_.pop_into(w.queue, extra);
}

TaskCore* WorkStealingScheduler::steal(Worker& w) noexcept {
  if (!w.searching) {
    if (!idle_.transition_to_searching()) return nullptr;
    w.searching = true;
  }
  const std::size_t n = workers_.size();
  for (std::size_t i = 0; i < n; ++i) w.runs_seen[i] = workers_[i]->runs.load(std::memory_order_relaxed);
  // A searcher keeps looking for a short while before it parks: work often comes in
  // bursts, and while a worker searches, whoever queues work need not pay for a wake-up.
  const auto give_up = std::chrono::steady_clock::now() + kSearchTime;
  do {
    const std::size_t start = w.random_below(n);
    TaskCore* task;
    for (std::size_t i = 0; i < n; ++i) {
      Worker& victim = *workers_[(start + i) % n];
      if (&victim != &w && (task = victim.queue.steal_into(w.queue))) return task;
    }
    if ((task = take_injected(w))) return task;
    if (shut_.load(std::memory_order_relaxed)) return nullptr;
    for (std::uint32_t i = 0; i < kSearchPause; ++i) cpu_relax();
  } while (std::chrono::steady_clock::now() < give_up);
  // Last: a woken task waiting in the slot of a worker that has been running one and the
  // same task for the whole search (it may be stuck in it). A worker that keeps running
  // tasks keeps its slot: that task is its next one.
  const std::size_t start = w.random_below(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t v = (start + i) % n;
    Worker& victim = *workers_[v];
    if (&victim == &w || victim.runs.load(std::memory_order_relaxed) != w.runs_seen[v]) continue;
    if (!victim.lifo.load(std::memory_order_relaxed)) continue;
    victim.lifo_taken.store(true, std::memory_order_seq_cst);
    if (TaskCore* task = victim.lifo.exchange(nullptr, std::memory_order_acq_rel)) return task;
  }
  return nullptr;
}

void WorkStealingScheduler::run_task(Worker& w, TaskCore* task) noexcept {
  if (w.searching) {
    w.searching = false;
    // The last searcher leaves: if more work is waiting, another worker must look for it,
    // since whoever queued it saw a searcher and woke nobody.
    if (idle_.transition_from_searching() && work_visible()) notify_one();
  }
  w.runs.store(w.runs.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (w.lifo_taken.load(std::memory_order_relaxed)) w.lifo_taken.store(false, std::memory_order_relaxed);
  task->run();
}

void WorkStealingScheduler::park(Worker& w) noexcept {
  bool last_searcher = idle_.transition_to_parked(w.index, w.searching);
  w.searching = false;
  // Out of work: the started workers keep up with what is queued.
  if (waiting_since_.load(std::memory_order_relaxed) != 0) waiting_since_.store(0, std::memory_order_relaxed);
  if (last_searcher && work_visible()) notify_one();
  if (shut_.load(std::memory_order_acquire)) return;

  bool served_io = false;
  std::size_t none = kNoWorker;
  if (io_holder_.load(std::memory_order_relaxed) == kNoWorker &&
      io_holder_.compare_exchange_strong(none, w.index, std::memory_order_acquire)) {
    w.on_io = true;
    w.parker.park_on_io(io_);
    w.on_io = false;
    io_holder_.store(kNoWorker, std::memory_order_release);
    served_io = true;
  } else {
    w.parker.park();
  }

  const bool listed = idle_.unpark_self(w.index);
  if (!listed) w.searching = true;  // a notifier took this worker off the list to search
  // When this worker leaves the I/O context to run work, another must take the context over:
  // the task may run for long, and the sleeping workers would not serve the timers. Workers
  // that are searching do not count (not even this one, when a notifier woke it): they look
  // at queues, and one that finds work never comes near the I/O context.
  std::size_t own = w.queue.size() + (w.lifo.load(std::memory_order_relaxed) ? 1 : 0);
  if (served_io && own > 0 && io_holder_.load(std::memory_order_acquire) == kNoWorker) {
    if (auto index = idle_.parked_worker_to_wake()) wake(*index);
    return;
  }
  // Woken by I/O completions (or for no reason): share what they queued beyond one task.
  if (listed && own > 1) notify_one();
}

void WorkStealingScheduler::poll_io(Worker& w) noexcept {
  std::size_t none = kNoWorker;
  if (io_holder_.load(std::memory_order_relaxed) != kNoWorker ||
      !io_holder_.compare_exchange_strong(none, w.index, std::memory_order_acquire)) {
    return;  // a parked worker serves the I/O context
  }
  io_.poll();
  io_holder_.store(kNoWorker, std::memory_order_release);
}

// ---- shutdown ----

void WorkStealingScheduler::shutdown() noexcept {
  if (shut_.exchange(true, std::memory_order_seq_cst)) return;
  // Passing the lock orders this after any start in progress; later ones see the flag, and
  // the list of threads no longer changes.
  { std::lock_guard lock(threads_mu_); }
  stop_threads();
}

// With the flag set, a worker runs no task again once it is parked: it looks at the flag
// before anything else as it wakes, and leaves its loop. So when every started worker is
// parked and no task is queued or waits for anything, nothing can run any more, and the
// process may end with the threads as they are: waking and joining each of them (and each
// thread's own end: its stack given back, its allocator heap torn down) was most of what a
// short call's process paid to exit.
bool WorkStealingScheduler::shutdown_leaving_parked() noexcept {
  if (shut_.exchange(true, std::memory_order_seq_cst)) return false;
  { std::lock_guard lock(threads_mu_); }
  if (nothing_to_run()) {
    // The worker sleeping on the I/O context may be running a handler of it: the context is
    // stopped and that worker waited for, so that none runs once this returns.
    io_.stop();
    while (io_holder_.load(std::memory_order_acquire) != kNoWorker) std::this_thread::yield();
    // Later work is refused (its task is cancelled) rather than left queued for nobody.
    for (TaskCore* core : inject_.close()) drop_queued(core);
    registry_.close_and_cancel_all();
    return true;
  }
  stop_threads();
  return false;
}

bool WorkStealingScheduler::nothing_to_run() noexcept {
  if (idle_.awake() != 0 || !inject_.empty()) return false;
  for (auto& w : workers_) {
    if (w->lifo.load(std::memory_order_acquire) || w->queue.size() != 0) return false;
  }
  return registry_.empty();
}

void WorkStealingScheduler::stop_threads() noexcept {
  {
    std::lock_guard lock(standby_mu_);
    standby_cv_.notify_all();
  }
  for (auto& w : workers_) w->parker.unpark(io_);
  io_.stop();
  for (std::thread& t : threads_) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // shut down by a task of this very worker
    } else {
      t.join();
    }
  }
  // Every task not complete is cancelled: its frame is destroyed and joining it reports the
  // cancellation. The queued ones first, then those waiting for something.
  for (TaskCore* core : inject_.close()) drop_queued(core);
  for (auto& w : workers_) {
    if (TaskCore* core = w->lifo.exchange(nullptr, std::memory_order_acq_rel)) drop_queued(core);
    while (TaskCore* core = w->queue.pop()) drop_queued(core);
  }
  registry_.close_and_cancel_all();
}

void WorkStealingScheduler::track(TaskCore* core) noexcept { (void)registry_.track(core); }
void WorkStealingScheduler::retire(TaskCore* core) noexcept { registry_.retire(core); }

}  // namespace drav_base::runtime::detail
