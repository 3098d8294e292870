/*
 * Threads unfinished tasks onto doubly linked lists whose links live in the tasks themselves, so
 * listing one allocates nothing. A task's address picks its shard, and that shard's mutex guards
 * the list, the closed flag and the task's link fields. A listed task carries one reference for
 * its list, which passes to whoever unlinks it.
 */
#include "task_registry.h"

#include <vector>

namespace drav_base::runtime::detail {

std::uint32_t TaskRegistry::shard_of(const TaskCore* core) noexcept {
  // Fibonacci hashing of the address: consecutive allocations land in different shards.
  auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(core)) >> 4;
  // The shift keeps the top 6 bits, 0 to 63, so shards beyond the 64th would never be picked.
  return static_cast<std::uint32_t>((bits * 0x9E3779B97F4A7C15ull) >> 58) % kShards;
}

void TaskRegistry::unlink(Shard& shard, TaskCore* core) noexcept {
  (core->owner_prev ? core->owner_prev->owner_next : shard.head) = core->owner_next;
  if (core->owner_next) core->owner_next->owner_prev = core->owner_prev;
  core->owner_prev = core->owner_next = nullptr;
  core->owner_shard = kNotListed;
}

bool TaskRegistry::track(TaskCore* core) noexcept {
  std::uint32_t index = shard_of(core);
  Shard& shard = shards_[index];
  std::lock_guard lock(shard.mu);
  if (shard.closed) {
    core->owner_shard = kNotListed;
    return false;
  }
  core->add_ref();
  core->owner_shard = index;
  core->owner_prev = nullptr;
  core->owner_next = shard.head;
  if (shard.head) shard.head->owner_prev = core;
  shard.head = core;
  return true;
}

void TaskRegistry::retire(TaskCore* core) noexcept {
  {
    Shard& shard = shards_[shard_of(core)];
    std::lock_guard lock(shard.mu);
    // Checked under the lock: if closing has already taken the task, the list's reference is no
    // longer this call's to drop.
    if (core->owner_shard == kNotListed) return;
    unlink(shard, core);
  }
  core->release();
}

bool TaskRegistry::empty() noexcept {
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    if (shard.head) return false;
  }
  return true;
}

void TaskRegistry::close_and_cancel_all() noexcept {
  for (;;) {
    std::vector<TaskCore*> taken;
    for (Shard& shard : shards_) {
      std::lock_guard lock(shard.mu);
      shard.closed = true;
      while (shard.head) {
        TaskCore* core = shard.head;
        unlink(shard, core);
        taken.push_back(core);
      }
    }
    if (taken.empty()) return;
    for (TaskCore* core : taken) {
      // No shard lock is held here, since cancelling may come back into track or retire, and a
      // std::mutex cannot be locked twice by one thread.
      core->cancel_now();
      core->release();
    }
  }
}

}  // namespace drav_base::runtime::detail
