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
  std::size_t starting = 0;  // threads started that have not yet looked at the queue
  bool shut = false;
};

namespace {

void worker_loop(std::shared_ptr<BlockingPool::State> st);

// Whether the queue needs a thread more: jobs wait that no idle thread will take, and none is
// on its way. Threads start one at a time, each as the one before takes its first job: a
// burst of short jobs (a folder listing each) is drained by the first few threads instead of
// starting a thread per job, while jobs that block keep the pool growing up to its limit.
bool needs_thread(const BlockingPool::State& st) {
  return !st.shut && st.starting == 0 && st.idle < st.queue.size() && st.threads < st.settings.max_threads;
}

// Whether a long job just queued needs a thread of its own: more jobs wait than the idle
// threads and those on their way can take.
bool needs_wide_thread(const BlockingPool::State& st) {
  return !st.shut && st.idle + st.starting < st.queue.size() && st.threads < st.settings.max_threads;
}

// Starts a thread; `lock` holds the pool's mutex and is released.
void start_thread(const std::shared_ptr<BlockingPool::State>& st, std::unique_lock<std::mutex>& lock) {
  ++st->threads;
  ++st->starting;
  lock.unlock();
  std::string name = st->settings.thread_name ? st->settings.thread_name() : "drav-blocking";
  try {
    std::thread([st, name] {
      detail::set_current_thread_name(name);
      worker_loop(st);
    }).detach();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to create runtime: %s\n", e.what());
    std::abort();
  }
}

void worker_loop(std::shared_ptr<BlockingPool::State> st) {
  if (st->settings.on_thread_start) st->settings.on_thread_start();
  std::unique_lock lock(st->mu);
  --st->starting;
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
    if (needs_thread(*st)) {
      start_thread(st, lock);
    } else {
      lock.unlock();
    }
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

void BlockingPool::submit(detail::BlockingWork* job, bool wide) {
  std::unique_lock lock(state_->mu);
  if (state_->shut) {
    lock.unlock();
    job->drop_unstarted();
    job->release();
    return;
  }
  state_->queue.push_back(job);
  // Grow only when no idle thread can take the job (see needs_thread and needs_wide_thread).
  if (!(wide ? needs_wide_thread(*state_) : needs_thread(*state_))) {
    lock.unlock();
    state_->work_cv.notify_one();
    return;
  }
  start_thread(state_, lock);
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

bool BlockingPool::idle() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.empty() && state_->starting == 0 && state_->idle == state_->threads;
}

bool BlockingPool::shutdown_if_idle() {
  std::lock_guard lock(state_->mu);
  const bool idle = state_->queue.empty() && state_->starting == 0 && state_->idle == state_->threads;
  if (idle) state_->shut = true;
  return idle;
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
