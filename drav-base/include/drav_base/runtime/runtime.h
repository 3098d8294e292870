#pragma once
// The library's asynchronous runtime: worker threads that share tasks out by work stealing and
// serve an Asio io_context (timers, sockets) while they idle, plus an on-demand blocking pool.
//
// runtime() gives the thread's current runtime (inside a task or a blocking job) or else the
// process-wide shared one, built on first use from the thread budget (budget.h).

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "drav_base/runtime/blocking_pool.h"
#include "drav_base/runtime/context.h"
#include "drav_base/runtime/task.h"

namespace asio {
class io_context;
}

namespace drav_base::runtime {

namespace detail {

// A task driven by the thread that blocks on it; its wake-ups signal that thread.
class BlockOnCore : public TaskCore, public Scheduler {
 public:
  void schedule(TaskCore* core) noexcept override;
  void track(TaskCore*) noexcept override {}
  void retire(TaskCore*) noexcept override {}
  void drive() noexcept;  // runs the task on this thread until it completes

 protected:
  BlockOnCore() noexcept : TaskCore(this) {}
  void begin() noexcept { start(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

template <class T>
class BlockOnTask final : public BlockOnCore {
 public:
  BlockOnTask(Task<T> task, ContextRef ctx) noexcept : task_(std::move(task)) {
    context = std::move(ctx);
    resume_point = task_.handle();
    begin();
  }
  // The task's output; TaskCancelled when its runtime stopped under it.
  T take() {
    if (!task_.handle()) throw TaskCancelled();
    return task_.handle().promise().output.take();
  }

 private:
  bool frame_done() noexcept override { return task_.handle().done(); }
  void collect_output() noexcept override {}  // the output stays in the frame until taken
  // Cancelled: the frame goes at once, on the driving thread, while the runtime is still
  // that thread's current one.
  void destroy_frame() noexcept override { task_ = Task<T>(); }
  Task<T> task_;
};

// Throws when the calling thread drives tasks: blocking it could deadlock the runtime.
void ensure_may_block(const char* what);

}  // namespace detail

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  struct Settings {
    std::size_t worker_threads = 2;
    std::size_t max_blocking_threads = 4;
    std::chrono::milliseconds blocking_keep_alive{10000};
    std::function<std::string()> thread_name = {};  // for workers and blocking threads alike
  };

  static std::shared_ptr<Runtime> create(Settings settings);
  // Shuts down without waiting for blocking jobs. The last reference must not be dropped by a
  // task of this runtime: its worker cannot stop itself (the runtime is then leaked).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The runtime whose task or blocking job the calling thread runs, or null.
  static std::shared_ptr<Runtime> current();

  // Starts a task; it inherits the caller's context.
  template <class A>
  auto spawn(A&& awaitable) {
    return spawn_with_context(try_drav_context(), std::forward<A>(awaitable));
  }

  // Starts a task with the given context (none: the task runs outside any call).
  template <class A>
  auto spawn_with_context(std::optional<ContextRef> context, A&& awaitable) {
    auto task = detail::as_task(std::forward<A>(awaitable));
    using T = decltype(task.handle().promise().output.take());
    ContextRef ctx;
    if (context) ctx = std::move(*context);
    auto* core = detail::SpawnedTask<T>::create(scheduler(), std::move(task), std::move(ctx));
    JoinHandle<T> handle(core, &core->cell());
    submit(core);
    return handle;
  }

  // Drives the awaitable on the calling thread until it completes, waking on the runtime's
  // workers; meant for threads that are not workers of any runtime (throws on a worker).
  // While it runs, this runtime is the thread's current one. A shutdown of the runtime
  // cancels it as it cancels the runtime's own tasks: it then throws TaskCancelled, at once,
  // whatever the awaitable was waiting for (a timer, a lock, an answer of a remote).
  template <class A>
  auto block_on(A&& awaitable) {
    detail::ensure_may_block("block_on");
    auto task = detail::as_task(std::forward<A>(awaitable));
    using T = decltype(task.handle().promise().output.take());
    auto ctx = try_drav_context();
    auto* core = new detail::BlockOnTask<T>(std::move(task), ctx ? std::move(*ctx) : ContextRef());
    struct Owner {
      detail::BlockOnTask<T>* c;
      ~Owner() { c->release(); }
    } owner{core};
    Enter enter(this);
    Driving driving(this, core);
    core->drive();
    return core->take();
  }

  // Runs blocking work on the blocking pool with the caller's context installed.
  template <class F>
  auto spawn_blocking(F&& f) {
    return blocking_pool().spawn(std::forward<F>(f));
  }

  // Stops the workers, cancels every task not finished, and waits at most `timeout` for
  // running blocking jobs before abandoning them. Later spawns are cancelled at once.
  void shutdown_timeout(std::chrono::milliseconds timeout);
  // The same at the process's end, except that a runtime with nothing left to run (no task,
  // no blocking job, no block_on drive) leaves its parked threads as they are, for the
  // process's end to take, and returns true: it must then never be destroyed.
  bool shutdown_at_exit(std::chrono::milliseconds timeout);
  bool is_shut_down() const noexcept;

  BlockingPool& blocking_pool() noexcept;
  std::size_t worker_count() const noexcept;
  asio::io_context& io_context() noexcept;

  struct State;

 private:
  explicit Runtime(Settings settings);
  void start();
  detail::Scheduler* scheduler() noexcept;
  void submit(detail::TaskCore* core) noexcept;

  // Lists a block_on drive for a scope, so that a shutdown finds and cancels it; one that
  // starts after the shutdown is cancelled at once.
  class Driving {
   public:
    Driving(Runtime* rt, detail::BlockOnCore* core) noexcept;
    ~Driving();
    Driving(const Driving&) = delete;
    Driving& operator=(const Driving&) = delete;

   private:
    Runtime* rt_;
    detail::BlockOnCore* core_;
  };

  // Makes this runtime the thread's current one for a scope.
  class Enter {
   public:
    explicit Enter(Runtime* rt);
    ~Enter();

   private:
    std::weak_ptr<Runtime> previous_;
  };

  std::unique_ptr<State> state_;
};

// The thread's current runtime, or the shared one (built on first use; see budget.h).
std::shared_ptr<Runtime> runtime();
// As runtime(), but a shared runtime built by this call uses `settings` instead of the budget.
std::shared_ptr<Runtime> runtime_with_settings(std::optional<Runtime::Settings> settings);
// The thread's current runtime, or the shared one if it has been built; never builds one (null
// then): for work that can also be done on the calling thread.
std::shared_ptr<Runtime> existing_runtime();

template <class A>
auto spawn(A&& awaitable) {
  return runtime()->spawn(std::forward<A>(awaitable));
}

template <class A>
auto spawn_with_context(std::optional<ContextRef> context, A&& awaitable) {
  return runtime()->spawn_with_context(std::move(context), std::forward<A>(awaitable));
}

template <class A>
auto block_on(A&& awaitable) {
  return runtime()->block_on(std::forward<A>(awaitable));
}

template <class F>
auto spawn_blocking(F&& f) {
  return runtime()->spawn_blocking(std::forward<F>(f));
}

// Starts building the process's compute pool (compute_pool.h) in the background, once: a call
// that may chunk or compress content asks for it as it starts, so that its first job finds the
// pool ready. Calls that only read never ask, and a process that only reads never builds it
// (nor loads what it needs).
void prepare_compute_pool();
// Completes once no build that prepare_compute_pool started is under way: at once when none was
// asked for or it is done. Calls wait for it before they end, since their process may end as
// soon as they return: its end tears the parallel-algorithms library down first (its exit
// handlers run before the runtime's, which came earlier), and a build still setting the library
// up on a worker then runs into what is gone.
Task<void> compute_pool_prepared();

// Has the calling thread wait, as it ends, for a build of the compute pool under way (at most 10
// seconds); a library thread is left alone. For the threads that start calls in the background:
// a program may end (return from main) while a call it started builds the pool, and the exit's
// handlers would tear down what the build is still setting up, whichever order they came in. The
// ending thread's own objects go before any exit handler.
void wait_for_compute_pool_at_thread_end();

// Has the shared runtime's stop at exit run before every exit handler registered so far, once a
// runtime was built (before, the first runtime registers it anyway). A shared library loaded
// during a call (the parallel-algorithms library among them) registers its own teardown as it
// loads, after the runtime registered its stop with the first call, and the exit runs the later
// registrations first: the library was torn down under the work still running on the runtime
// (the compute pool's build setting the library up, a compression in it, a flush the stop waits
// for), which a program that returns from main while an `_async` call runs meets.
void stop_runtime_first_at_exit();

namespace detail {
// Runs first in the compute pool's background build: for tests that hold the build back.
void set_compute_build_hook_for_testing(void (*hook)()) noexcept;
}  // namespace detail

// Completes after `duration` on the current runtime's timers.
Task<void> sleep_for(std::chrono::nanoseconds duration);

// Shuts the shared runtime down: waits for every guarded task (guarded.h), then stops it,
// waiting at most `timeout` for blocking jobs. The next runtime() builds a new one.
void runtime_shutdown_timeout(std::chrono::milliseconds timeout);

}  // namespace drav_base::runtime
