#pragma once
// The runtime's work-stealing scheduler. Each worker thread has a queue of its own and a slot
// for the task it woke last (run next, while its data is still in the cache); tasks woken
// off the workers go to a shared injection queue. A worker out of work searches for a short
// while, stealing half of a random other worker's queue, then parks. A parked worker may hold
// the I/O driver: it sleeps inside the runtime's I/O context, so timers and sockets complete
// while the runtime idles; busy workers look at the I/O context every few dozen tasks.
//
// Workers start as work waits for them: when every started one is busy and work stays
// queued for a short while, a thread standing by becomes one more worker.
//
// Tasks must not block their worker. If one does, the other workers steal what it queued
// (one more starts when all are busy), and also the task in its slot once they see it has
// been running one task all along; but a lone task woken just before the worker blocked
// waits until some worker looks for work.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drav_base/runtime/task.h"
#include "idle_workers.h"
#include "injection_queue.h"
#include "local_queue.h"
#include "parker.h"
#include "task_registry.h"

namespace drav_base::runtime::detail {

class WorkStealingScheduler final : public Scheduler {
 public:
  struct ThreadHooks {
    std::function<std::string()> name;    // a name for each worker thread
    std::function<void()> on_start = {};  // first thing on each worker thread
    std::function<void()> on_stop = {};   // last thing on each worker thread
  };

  WorkStealingScheduler(std::size_t workers, asio::io_context& io);
  ~WorkStealingScheduler();
  WorkStealingScheduler(const WorkStealingScheduler&) = delete;
  WorkStealingScheduler& operator=(const WorkStealingScheduler&) = delete;

  // Starts the first worker thread; the others start as work waits for them. Failure to
  // start a thread stops the process.
  void start(ThreadHooks hooks);

  // Queues a new task's first run, taking over one reference; false (the reference is the
  // caller's again) once shut down.
  bool submit(TaskCore* core) noexcept;
  void schedule(TaskCore* core) noexcept override;
  void track(TaskCore* core) noexcept override;
  void retire(TaskCore* core) noexcept override;

  // Stops the workers (each first finishes the task it is running), cancels every task not
  // complete and drops the queued runs. Safe to call from a worker (it is then detached).
  void shutdown() noexcept;
  // The shutdown of a process's end: the workers stop as in shutdown(), but when nothing is
  // left to run (no task queued, running or waiting, every started worker parked) the parked
  // threads are left as they are, for the process's end to take, and the result is true; the
  // scheduler must then never be destroyed. Otherwise it is the full shutdown (false).
  bool shutdown_leaving_parked() noexcept;
  bool is_shut_down() const noexcept { return shut_.load(std::memory_order_acquire); }
  bool on_worker_thread() const noexcept;
  std::size_t worker_count() const noexcept { return workers_.size(); }

  struct Worker;

 private:
  void run_worker(Worker& w);
  TaskCore* next_task(Worker& w) noexcept;
  TaskCore* steal(Worker& w) noexcept;
  TaskCore* take_injected(Worker& w) noexcept;
  void run_task(Worker& w, TaskCore* task) noexcept;
  void park(Worker& w) noexcept;
  void poll_io(Worker& w) noexcept;
  bool enqueue(TaskCore* core, bool spawned) noexcept;
  void schedule_local(Worker& w, TaskCore* core) noexcept;
  void spawn_local(Worker& w, TaskCore* core) noexcept;
  void call_for_help_if_alone(Worker& w) noexcept;
  [[gnu::noinline]] void schedule_behind_backlog(Worker& w, TaskCore* core) noexcept;
  [[gnu::noinline]] void slot_was_taken(Worker& w, TaskCore* displaced) noexcept;
  static void drop_queued(TaskCore* core) noexcept;
  void push_local(Worker& w, TaskCore* core) noexcept;
  bool work_visible() const noexcept;
  bool nothing_to_run() noexcept;
  void stop_threads() noexcept;
  void notify_one() noexcept;
  void wake(std::size_t index) noexcept;
  void launch(Worker& w) noexcept;
  void start_thread(std::function<void()> body) noexcept;
  void work_as(Worker& w);
  void want_worker() noexcept;
  void stand_by();

  asio::io_context& io_;
  std::vector<std::unique_ptr<Worker>> workers_;
  InjectionQueue inject_;
  IdleWorkers idle_;
  TaskRegistry registry_;
  std::mutex threads_mu_;  // held while a thread starts, and passed by the shutdown
  std::vector<std::thread> threads_;
  ThreadHooks hooks_;
  // When work first waited with every started worker busy (steady clock, ns), or 0.
  alignas(64) std::atomic<std::int64_t> waiting_since_{0};
  std::mutex standby_mu_;
  std::condition_variable standby_cv_;
  bool standby_ = false;       // a thread stands by to become the next worker
  bool standby_idle_ = false;  // it waits for work to wait (not for the delay to pass)
  alignas(64) std::atomic<bool> shut_{false};  // read on every queueing, written once
  // The worker sleeping inside the I/O context, or kNoWorker; only it may run the context.
  std::atomic<std::size_t> io_holder_;
};

}  // namespace drav_base::runtime::detail
