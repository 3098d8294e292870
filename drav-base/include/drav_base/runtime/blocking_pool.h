#pragma once
// The pool that runs work which blocks an operating-system thread (file locks, synchronous
// file-system calls). It grows only on demand up to its limit, one thread at a time (each new
// thread starts the next as it takes its first job, when jobs still wait), and lets a thread
// go after it has been idle for the keep-alive time, so an idle library holds no blocking
// threads. Jobs that each run for long beside one another (`spawn_wide`) start their threads
// at once instead.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "drav_base/runtime/context.h"
#include "drav_base/runtime/task.h"

namespace drav_base::runtime {

namespace detail {

// A queued blocking job; the pool runs it at most once or drops it unstarted at shutdown.
class BlockingWork : public Completion {
 public:
  virtual void execute() noexcept = 0;
  void drop_unstarted() noexcept { finish(); }
};

template <class F, class R>
class BlockingJob final : public BlockingWork {
 public:
  BlockingJob(F f, std::optional<ContextRef> ctx) : f_(std::move(f)), ctx_(std::move(ctx)) {}
  ResultCell<R>& cell() noexcept { return cell_; }
  void execute() noexcept override {
    {
      // The caller's context is installed for the duration of the body, so that logging
      // and settings lookups inside it find the call they work for.
      ContextScope scope(std::move(ctx_));
      try {
        if constexpr (std::is_void_v<R>) {
          f_();
          cell_.set_value();
        } else {
          cell_.set_value(f_());
        }
      } catch (...) {
        cell_.set_exception(std::current_exception());
      }
    }
    finish();
  }

 private:
  F f_;
  std::optional<ContextRef> ctx_;
  ResultCell<R> cell_;
};

}  // namespace detail

class BlockingPool {
 public:
  struct Settings {
    std::size_t max_threads = 4;
    std::chrono::milliseconds keep_alive{10000};
    std::function<std::string()> thread_name = {};  // a name for each new thread
    std::function<void()> on_thread_start = {};  // runs first on each new thread
  };

  explicit BlockingPool(Settings settings);
  ~BlockingPool();  // shuts down without waiting
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs f on a pool thread with the caller's context installed. After shutdown the job is
  // never run and joining it throws TaskCancelled.
  template <class F>
  auto spawn(F&& f) -> JoinHandle<std::invoke_result_t<std::decay_t<F>&>> {
    return queue(std::forward<F>(f), false);
  }

  // As `spawn`, for a job known to run for long beside others queued with it (a share of one
  // piece of work split in several): when no idle thread or thread on its way can take it, it
  // starts a thread of its own at once, where a job queued by `spawn` waits for the thread
  // started before it to come up. A burst of short jobs is drained by the first few threads;
  // a handful of long ones, each waiting for the thread before its own, would run one after
  // another for the first milliseconds of a process.
  template <class F>
  auto spawn_wide(F&& f) -> JoinHandle<std::invoke_result_t<std::decay_t<F>&>> {
    return queue(std::forward<F>(f), true);
  }

  // Stops taking jobs, drops queued ones and waits at most `timeout` for running jobs; a job
  // still running then is abandoned (its thread ends when the job returns). True when every
  // thread ended in time.
  bool shutdown(std::chrono::milliseconds timeout);
  // Stops taking jobs when no job is queued or running, leaving the idle threads to wait
  // out their keep-alive (the process's end takes them first); false, and nothing done,
  // otherwise.
  bool shutdown_if_idle();
  // Whether no job is queued or running.
  bool idle() const;

  std::size_t thread_count() const;
  std::size_t idle_count() const;

  struct State;

 private:
  template <class F>
  auto queue(F&& f, bool wide) -> JoinHandle<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    auto* job = new detail::BlockingJob<std::decay_t<F>, R>(std::forward<F>(f), try_drav_context());
    JoinHandle<R> handle(job, &job->cell());
    job->add_ref();  // the queue's reference
    submit(job, wide);
    return handle;
  }
  void submit(detail::BlockingWork* job, bool wide = false);
  std::shared_ptr<State> state_;
};

}  // namespace drav_base::runtime
