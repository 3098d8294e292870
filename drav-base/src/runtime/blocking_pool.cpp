#include "drav_base/runtime/blocking_pool.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "thread_name.h"

namespace drav_base::runtime {

// Shared with the pool's threads, which are detached: a thread abandoned by a shutdown keeps
// the state alive until its job returns.
struct BlockingPool::State {
  Settings settings;
  std::mutex mu;
  std::condition_variable work_cv;   // jobs queued or shutdown
  std::condition_variable exit_cv;   // a thread ended
  std::deque<detail::BlockingWork*> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool shut = false;
};

namespace {

void worker_loop(std::shared_ptr<BlockingPool::State> st) {
  if (st->settings.on_thread_start) st->settings.on_thread_start();
  std::unique_lock lock(st->mu);
  for (;;) {
    if (st->queue.empty() && !st->shut) {
      ++st->idle;
      bool woke = st->work_cv.wait_for(lock, st->settings.keep_alive,
                                       [&] { return !st->queue.empty() || st->shut; });
      --st->idle;
      if (!woke) break;  // idle for the whole keep-alive: let the thread go
    }
    if (st->shut) break;
    detail::BlockingWork* job = st->queue.front();
    st->queue.pop_front();
    lock.unlock();
    job->execute();
    job->release();
    lock.lock();
  }
  --st->threads;
  st->exit_cv.notify_all();
}

}  // namespace

BlockingPool::BlockingPool(Settings settings) : state_(std::make_shared<State>()) {
  state_->settings = std::move(settings);
  if (state_->settings.max_threads == 0) state_->settings.max_threads = 1;
}

BlockingPool::~BlockingPool() { shutdown(std::chrono::milliseconds(0)); }

void BlockingPool::submit(detail::BlockingWork* job) {
  std::unique_lock lock(state_->mu);
  if (state_->shut) {
    lock.unlock();
    job->drop_unstarted();
    job->release();
    return;
  }
  state_->queue.push_back(job);
  // Grow only when no idle thread can take the job.
  if (state_->idle >= state_->queue.size() || state_->threads >= state_->settings.max_threads) {
    lock.unlock();
    state_->work_cv.notify_one();
    return;
  }
  ++state_->threads;
  lock.unlock();
  std::string name = state_->settings.thread_name ? state_->settings.thread_name() : "drav-blocking";
  try {
    std::thread([st = state_, name] {
      detail::set_current_thread_name(name);
      worker_loop(st);
    }).detach();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to create runtime: %s\n", e.what());
    std::abort();
  }
}

bool BlockingPool::shutdown(std::chrono::milliseconds timeout) {
  std::deque<detail::BlockingWork*> dropped;
  bool all_ended;
  {
    std::unique_lock lock(state_->mu);
    state_->shut = true;
    dropped.swap(state_->queue);
    state_->work_cv.notify_all();
    all_ended = state_->exit_cv.wait_for(lock, timeout, [&] { return state_->threads == 0; });
  }
  for (detail::BlockingWork* job : dropped) {
    job->drop_unstarted();
    job->release();
  }
  return all_ended;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

std::size_t BlockingPool::idle_count() const {
  std::lock_guard lock(state_->mu);
  return state_->idle;
}

}  // namespace drav_base::runtime
