#include "drav_base/runtime/compute_pool.h"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_scheduler_observer.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "drav_base/runtime/budget.h"
#include "thread_name.h"

namespace drav_base::runtime {

namespace {

constexpr std::size_t kComputeStack = 262144;  // chunking and compression need little stack

// Names each thread the first time it enters the pool's arena.
class ComputeThreadNamer : public tbb::task_scheduler_observer {
 public:
  explicit ComputeThreadNamer(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
  void on_scheduler_entry(bool is_worker) override {
    thread_local bool named = false;
    if (!is_worker || named) return;
    named = true;
    detail::set_current_thread_name("drav-compute-" + std::to_string(next_.fetch_add(1)));
  }

 private:
  std::atomic<std::uint64_t> next_{0};
};

}  // namespace

// Everything the pool needs, built together once and kept until the process ends.
struct ComputeResources {
  explicit ComputeResources(std::size_t threads)
      : stack(tbb::global_control::thread_stack_size, kComputeStack),
        // TBB caps its workers at the processor count unless told otherwise; the pool's own
        // size (which the environment may raise) must fit.
        parallelism(tbb::global_control::max_allowed_parallelism,
                    std::max<std::size_t>(threads + 1, static_cast<std::size_t>(tbb::info::default_concurrency()))),
        arena(static_cast<int>(threads), 0),
        namer(arena),
        pool(threads, &arena) {
    // The arena is set up here, but TBB starts its threads only once it has work, and the
    // first real job starts them. Starting them earlier with an empty job cost every call
    // made in the process's first tens of milliseconds: each thread, having found nothing
    // more to do, spun on sched_yield for that long before it slept, so that a short read
    // call (a history page) ran beside ten spinning threads and took twice as long.
    arena.initialize();
  }
  tbb::global_control stack;
  tbb::global_control parallelism;
  tbb::task_arena arena;
  ComputeThreadNamer namer;
  ComputePool pool;
};

ComputePool::ComputePool(std::size_t threads, tbb::task_arena* arena) : threads_(threads), arena_(arena) {}

void ComputePool::enqueue(Work* work) {
  arena_->enqueue([work] {
    work->execute();
    work->release();
  });
}

ComputePool& compute_pool() {
  static ComputeResources* resources = [] {
    try {
      // Never destroyed: tasks may still run compute work while static destructors run at
      // exit, and the scheduler releases an observer's registration only from its workers.
      auto* built = new ComputeResources(static_cast<std::size_t>(compute_pool_thread_count()));
      // The scheduler's set-up looks for optional libraries it does without, and the
      // loader keeps its message about each one missing on this thread until the thread ends
      // or reads it twice. A thread that is ending as the process exits still holds it where a
      // leak check at exit no longer looks; it is read off here, which frees it.
      while (::dlerror() != nullptr) {
      }
      return built;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Failed to build compute pool: %s\n", e.what());
      std::abort();
    }
  }();
  return resources->pool;
}

}  // namespace drav_base::runtime
