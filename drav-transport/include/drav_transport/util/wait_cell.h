#pragma once
// A wake-all notification for tasks: wait() parks the task until notify_all(), unless the
// condition (checked under the cell's lock, together with the registration) already holds,
// so a notification between the check and the sleep is never lost.
#include <algorithm>
#include <coroutine>
#include <functional>
#include <mutex>
#include <vector>

#include "drav_base/runtime/task.h"

namespace drav_transport::util {

class WaitCell {
 public:
  // The lock the condition's state is guarded by.
  std::mutex& mutex() { return mu_; }

  // Wakes every task parked now. Call without holding mutex().
  void notify_all() {
    std::vector<drav_base::runtime::detail::TaskCore*> woken;
    {
      std::lock_guard lock(mu_);
      for (auto* t : waiters_) t->add_ref();
      woken.swap(waiters_);
    }
    for (auto* t : woken) {
      t->wake();
      t->release();
    }
  }

  struct Park {
    WaitCell& cell;
    std::function<bool()> ready;  // called with the cell's lock held
    drav_base::runtime::detail::TaskCore* waiting = nullptr;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> at) {
      auto* me = drav_base::runtime::detail::suspending_task(at);
      std::lock_guard lock(cell.mu_);
      if (ready()) return false;
      cell.waiters_.push_back(me);
      waiting = me;
      return true;
    }
    void await_resume() noexcept { waiting = nullptr; }
    ~Park() {
      if (!waiting) return;
      std::lock_guard lock(cell.mu_);
      auto it = std::find(cell.waiters_.begin(), cell.waiters_.end(), waiting);
      if (it != cell.waiters_.end()) cell.waiters_.erase(it);
    }
  };
  // Parks until notified, or not at all when `ready` holds.
  Park park(std::function<bool()> ready) { return Park{*this, std::move(ready)}; }

 private:
  std::mutex mu_;
  std::vector<drav_base::runtime::detail::TaskCore*> waiters_;
};

}  // namespace drav_transport::util
