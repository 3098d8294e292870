#pragma once
// The data-parallel pool for chunking, hashing and compression: a oneTBB arena with its own
// threads ("drav-compute-{n}", 256 KiB stacks), sized by compute_pool_thread_count(). Built
// once per process on first demand; the shared runtime starts it in the background.

#include <cstddef>
#include <type_traits>
#include <utility>

#include <oneapi/tbb/task_arena.h>

#include "drav_base/runtime/task.h"

namespace drav_base::runtime {

struct ComputeResources;

class ComputePool {
 public:
  std::size_t thread_count() const noexcept { return threads_; }

  // The arena to run parallel algorithms in: pool.arena().execute([&]{ tbb::parallel_for(...); }).
  tbb::task_arena& arena() noexcept { return *arena_; }

  // Runs f on a compute thread; await the handle from a task to get its result.
  template <class F>
  auto spawn(F&& f) -> JoinHandle<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    auto* job = new Job<std::decay_t<F>, R>(std::forward<F>(f));
    JoinHandle<R> handle(job, &job->cell);
    job->add_ref();
    enqueue(job);
    return handle;
  }

  struct Work : detail::Completion {
    virtual void execute() noexcept = 0;
  };

 private:
  friend struct ComputeResources;
  ComputePool(std::size_t threads, tbb::task_arena* arena);

  template <class F, class R>
  struct Job final : Work {
    explicit Job(F f) : fn(std::move(f)) {}
    void execute() noexcept override {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          cell.set_value();
        } else {
          cell.set_value(fn());
        }
      } catch (...) {
        cell.set_exception(std::current_exception());
      }
      finish();
    }
    F fn;
    detail::ResultCell<R> cell;
  };

  void enqueue(Work* work);
  std::size_t threads_;
  tbb::task_arena* arena_;
};

// The process's compute pool, built on first demand.
ComputePool& compute_pool();

}  // namespace drav_base::runtime
