/*
 * Passes finished completions to the one task waiting for them. push_ready queues a completion and
 * wakes the waiter, which collects it with pop_ready; after close, further completions are
 * ignored.
 */
#include "drav_base/runtime/join_set.h"

namespace drav_base::runtime::detail {

JoinSetShared::~JoinSetShared() { close(); }

void JoinSetShared::push_ready(Completion* c) noexcept {
  TaskCore* waiter;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // The queue owns this reference; pop_ready hands it to its caller, and close releases those
    // left.
    c->add_ref();
    ready_.push_back(c);
    waiter = std::exchange(waiter_, nullptr);
    // Keeps the waiter alive until it is woken, which happens after the lock is released.
    if (waiter) waiter->add_ref();
  }
  if (waiter) {
    waiter->wake();
    waiter->release();
  }
}

Completion* JoinSetShared::pop_ready() noexcept {
  std::lock_guard lock(mu_);
  if (ready_.empty()) return nullptr;
  Completion* c = ready_.front();
  ready_.pop_front();
  return c;
}

bool JoinSetShared::wait(TaskCore* waiter) noexcept {
  std::lock_guard lock(mu_);
  if (!ready_.empty()) return false;
  waiter_ = waiter;
  return true;
}

void JoinSetShared::cancel_wait(TaskCore* waiter) noexcept {
  std::lock_guard lock(mu_);
  if (waiter_ == waiter) waiter_ = nullptr;
}

void JoinSetShared::close() noexcept {
  std::deque<Completion*> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(ready_);
    waiter_ = nullptr;
  }
  for (Completion* c : dropped) c->release();
}

}  // namespace drav_base::runtime::detail
