#pragma once
// The parking lot shared by the runtime's synchronisation primitives: tasks wait in FIFO
// order in an intrusive list (the nodes live in the waiting coroutine's frame), and are woken
// only after the primitive's lock is released.

#include <cstddef>
#include <vector>

#include "drav_base/runtime/task.h"

namespace drav_base::runtime::detail {

struct Waiter {
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  TaskCore* task = nullptr;
  std::size_t wanted = 0;
  bool queued = false;   // in the list
  bool granted = false;  // served (permits handed over, value ready, or closed)
};

class WaitList {
 public:
  bool empty() const noexcept { return head_ == nullptr; }
  Waiter* front() const noexcept { return head_; }
  void push_back(Waiter* w) noexcept {
    w->prev = tail_;
    w->next = nullptr;
    (tail_ ? tail_->next : head_) = w;
    tail_ = w;
    w->queued = true;
  }
  void remove(Waiter* w) noexcept {
    (w->prev ? w->prev->next : head_) = w->next;
    (w->next ? w->next->prev : tail_) = w->prev;
    w->prev = w->next = nullptr;
    w->queued = false;
  }

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// Tasks to wake once the lock is released: taking a reference under the lock keeps each
// core alive even if its frame is destroyed before the wake runs.
class WakeBatch {
 public:
  WakeBatch() = default;
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;
  ~WakeBatch() { wake_all(); }

  void add(TaskCore* core) {
    core->add_ref();
    if (!first_) {
      first_ = core;
    } else {
      rest_.push_back(core);
    }
  }
  void wake_all() noexcept {
    if (first_) {
      first_->wake();
      first_->release();
      first_ = nullptr;
    }
    for (TaskCore* c : rest_) {
      c->wake();
      c->release();
    }
    rest_.clear();
  }

 private:
  TaskCore* first_ = nullptr;
  std::vector<TaskCore*> rest_;
};

}  // namespace drav_base::runtime::detail
