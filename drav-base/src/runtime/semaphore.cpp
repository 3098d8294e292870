/*
 * Hands out counted permits in arrival order, with mu_ guarding the count, the closed flag and the
 * waiter queue. An Acquire that cannot finish at once queues its node and suspends; serve() or
 * close() later unlinks the node, records the outcome in it and wakes the task, which reads it in
 * await_resume(). Permits are deducted at the grant, before the task resumes, so an Acquire
 * destroyed in between has to return them.
 */
#include "drav_base/runtime/semaphore.h"

namespace drav_base::runtime {

std::optional<Semaphore::Permit> Semaphore::try_acquire(std::size_t count) noexcept {
  std::lock_guard lock(mu_);
  if (closed_ || !waiters_.empty() || available_ < count) return std::nullopt;
  available_ -= count;
  return Permit(this, count);
}

void Semaphore::add_permits(std::size_t count) noexcept {
  detail::WakeBatch wake;
  std::lock_guard lock(mu_);
  available_ += count;
  serve(wake);
  // wake runs after the lock is released (declared first, destroyed last)
}

void Semaphore::close() noexcept {
  detail::WakeBatch wake;
  std::lock_guard lock(mu_);
  closed_ = true;
  while (detail::Waiter* w = waiters_.front()) {
    waiters_.remove(w);
    w->granted = false;
    wake.add(w->task);
  }
}

bool Semaphore::is_closed() const noexcept {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t Semaphore::available_permits() const noexcept {
  std::lock_guard lock(mu_);
  return available_;
}

void Semaphore::serve(detail::WakeBatch& wake) {
  // With 3 available and waiters wanting 2, 2 and 1, the first is served, leaving 1; the second
  // ends the loop, so the third waits although it would fit.
  while (detail::Waiter* w = waiters_.front()) {
    if (w->wanted > available_) break;  // the head waits; nobody overtakes it
    available_ -= w->wanted;
    waiters_.remove(w);
    w->granted = true;
    wake.add(w->task);
  }
}

bool Semaphore::Acquire::await_ready() noexcept {
  std::lock_guard lock(sem_->mu_);
  if (sem_->closed_) {
    ready_ = true;
    return true;
  }
  if (sem_->waiters_.empty() && sem_->available_ >= node_.wanted) {
    sem_->available_ -= node_.wanted;
    ready_ = granted_ = true;
    return true;
  }
  return false;
}

bool Semaphore::Acquire::await_suspend(std::coroutine_handle<> at) noexcept {
  detail::TaskCore* me = detail::suspending_task(at);
  std::lock_guard lock(sem_->mu_);
  // The lock was free since await_ready(), so permits or a close may have arrived; queueing
  // without this second look could miss them. Returning false resumes the task immediately.
  if (sem_->closed_) {
    ready_ = true;
    return false;
  }
  if (sem_->waiters_.empty() && sem_->available_ >= node_.wanted) {
    sem_->available_ -= node_.wanted;
    ready_ = granted_ = true;
    return false;
  }
  node_.task = me;
  sem_->waiters_.push_back(&node_);
  return true;
}

std::optional<Semaphore::Permit> Semaphore::Acquire::await_resume() noexcept {
  consumed_ = true;
  // An unset ready_ means the task was queued, so the outcome is in the node.
  if (!ready_) {
    std::lock_guard lock(sem_->mu_);
    granted_ = node_.granted;
  }
  if (!granted_) return std::nullopt;
  return Permit(sem_, node_.wanted);
}

Semaphore::Acquire::~Acquire() {
  if (consumed_) return;
  // Destroyed without resuming: a cancelled task. Leave the queue, or give back permits that
  // were handed over but never taken.
  detail::WakeBatch wake;
  std::lock_guard lock(sem_->mu_);
  if (node_.queued) {
    bool was_head = sem_->waiters_.front() == &node_;
    sem_->waiters_.remove(&node_);
    if (was_head) sem_->serve(wake);  // the next request may fit now
  } else if (node_.granted || (ready_ && granted_)) {
    sem_->available_ += node_.wanted;
    sem_->serve(wake);
  }
}

}  // namespace drav_base::runtime
