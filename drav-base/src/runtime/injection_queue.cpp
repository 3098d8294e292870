/*
 * Links tasks through their own queue_next field, so queueing allocates nothing. Pushes append at
 * the tail and pop_into takes from the head, both under the mutex, and each updates the length
 * that empty() reads without it.
 */
#include "injection_queue.h"

#include "local_queue.h"

namespace drav_base::runtime::detail {

bool InjectionQueue::push(TaskCore* task) noexcept { return push_batch(&task, 1); }

bool InjectionQueue::push_batch(TaskCore* const* tasks, std::size_t count) noexcept {
  if (count == 0) return true;
  // The batch is chained before the lock is taken, which leaves only the splice inside it.
  for (std::size_t i = 0; i + 1 < count; ++i) tasks[i]->queue_next = tasks[i + 1];
  tasks[count - 1]->queue_next = nullptr;
  std::lock_guard lock(mu_);
  if (closed_) return false;
  (tail_ ? tail_->queue_next : head_) = tasks[0];
  tail_ = tasks[count - 1];
  len_.store(len_.load(std::memory_order_relaxed) + count, std::memory_order_release);
  return true;
}

TaskCore* InjectionQueue::pop_into(LocalQueue& into, std::size_t extra) noexcept {
  if (empty()) return nullptr;
  std::lock_guard lock(mu_);
  TaskCore* first = head_;
  if (!first) return nullptr;
  head_ = first->queue_next;
  std::size_t taken = 1;
  while (head_ && extra > 0) {
    // Read the link first: once in the local queue the task may be stolen, run and queued
    // here again, which rewrites its link.
    TaskCore* next = head_->queue_next;
    // A full local queue refuses the task, which then stays at the head here.
    if (!into.push(head_)) break;
    head_ = next;
    ++taken;
    --extra;
  }
  // Otherwise the next push would link its tasks behind one that has left the queue.
  if (!head_) tail_ = nullptr;
  len_.store(len_.load(std::memory_order_relaxed) - taken, std::memory_order_release);
  return first;
}

std::vector<TaskCore*> InjectionQueue::close() noexcept {
  std::vector<TaskCore*> out;
  std::lock_guard lock(mu_);
  closed_ = true;
  for (TaskCore* t = head_; t; t = t->queue_next) out.push_back(t);
  head_ = tail_ = nullptr;
  len_.store(0, std::memory_order_release);
  return out;
}

}  // namespace drav_base::runtime::detail
