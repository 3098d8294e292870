#pragma once
// The runtime's shared queue for tasks woken or spawned off its workers (foreign threads,
// blocking jobs, block_on callers) and for the overflow of a full worker queue. A locked
// intrusive list; its length is readable without the lock so that idle workers can skip it.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

#include "drav_base/runtime/task.h"

namespace drav_base::runtime::detail {

class LocalQueue;

// On lines of its own: idle workers read the length all the time.
class alignas(64) InjectionQueue {
 public:
  // False once closed: the caller keeps the task.
  bool push(TaskCore* task) noexcept;
  // Appends `count` tasks in order; false once closed (none was taken).
  bool push_batch(TaskCore* const* tasks, std::size_t count) noexcept;

  // Takes one task to run now and moves up to `extra` more into `into` (its owner calls).
  TaskCore* pop_into(LocalQueue& into, std::size_t extra) noexcept;

  bool empty() const noexcept { return len_.load(std::memory_order_acquire) == 0; }
  std::size_t size() const noexcept { return len_.load(std::memory_order_acquire); }

  // Refuses every later push and hands back what is queued.
  std::vector<TaskCore*> close() noexcept;

 private:
  std::mutex mu_;
  TaskCore* head_ = nullptr;
  TaskCore* tail_ = nullptr;
  bool closed_ = false;
  std::atomic<std::size_t> len_{0};
};

}  // namespace drav_base::runtime::detail
