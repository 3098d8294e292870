#pragma once
// A worker's own run queue: a fixed ring that only its worker pushes to. The worker pops the
// oldest task; idle workers steal about half of the queue at once. Positions are 64-bit and
// only grow, so a stealer's claim (a compare-and-swap of the head) can never succeed on a
// slot that the owner has refilled since the stealer read it.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "drav_base/runtime/task.h"

namespace drav_base::runtime::detail {

class LocalQueue {
 public:
  static constexpr std::uint64_t kCapacity = 256;

  // Owner only. False when the queue is full.
  bool push(TaskCore* task) noexcept {
    std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    // The head only grows, so an old copy of it is a safe bound; the shared one (on a line
    // that stealers write) is read only when that bound says the queue may be full.
    if (tail - owner_head_ >= kCapacity) {
      owner_head_ = head_.load(std::memory_order_acquire);
      if (tail - owner_head_ >= kCapacity) return false;
    }
    slots_[tail & kMask].store(task, std::memory_order_relaxed);
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }

  // Owner only: the oldest task, or null.
  TaskCore* pop() noexcept {
    std::uint64_t head = head_.load(std::memory_order_acquire);
    std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    while (head != tail) {
      TaskCore* task = slots_[head & kMask].load(std::memory_order_relaxed);
      if (head_.compare_exchange_weak(head, head + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
        owner_head_ = head + 1;
        return task;
      }
    }
    owner_head_ = head;
    return nullptr;
  }

  // Owner only: claims the older half of a full queue into `out` (room for kCapacity / 2),
  // so that it can move to the shared queue. Returns how many were claimed (0 when stealers
  // made room meanwhile).
  std::size_t take_half(TaskCore** out) noexcept {
    std::uint64_t head = head_.load(std::memory_order_acquire);
    std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head < kCapacity) return 0;
    constexpr std::uint64_t n = kCapacity / 2;
    for (std::uint64_t i = 0; i < n; ++i) out[i] = slots_[(head + i) & kMask].load(std::memory_order_relaxed);
    if (!head_.compare_exchange_strong(head, head + n, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return 0;
    }
    owner_head_ = head + n;
    return n;
  }

  // Any thread: moves about half of this queue into `dst`, the caller's own queue, and
  // returns one of the moved tasks to run at once; null when there was nothing to take.
  TaskCore* steal_into(LocalQueue& dst) noexcept {
    std::uint64_t dst_tail = dst.tail_.load(std::memory_order_relaxed);
    std::uint64_t dst_room = kCapacity - (dst_tail - dst.head_.load(std::memory_order_acquire));
    if (dst_room == 0) return nullptr;
    std::uint64_t head = head_.load(std::memory_order_acquire);
    for (;;) {
      std::uint64_t tail = tail_.load(std::memory_order_acquire);
      if (tail <= head) return nullptr;
      std::uint64_t available = tail - head;
      std::uint64_t n = std::min({available - available / 2, kCapacity / 2, dst_room});
      // Copy before claiming: slots past dst's tail are invisible to everyone else, and a
      // failed claim just copies again.
      for (std::uint64_t i = 0; i < n; ++i) {
        dst.slots_[(dst_tail + i) & kMask].store(slots_[(head + i) & kMask].load(std::memory_order_relaxed),
                                                 std::memory_order_relaxed);
      }
      if (head_.compare_exchange_weak(head, head + n, std::memory_order_acq_rel, std::memory_order_acquire)) {
        TaskCore* run_now = dst.slots_[(dst_tail + n - 1) & kMask].load(std::memory_order_relaxed);
        if (n > 1) dst.tail_.store(dst_tail + n - 1, std::memory_order_release);
        return run_now;
      }
    }
  }

  // Any thread; a snapshot.
  bool empty() const noexcept {
    return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire);
  }
  std::size_t size() const noexcept {
    std::uint64_t head = head_.load(std::memory_order_acquire);
    std::uint64_t tail = tail_.load(std::memory_order_acquire);
    return tail > head ? static_cast<std::size_t>(tail - head) : 0;
  }

 private:
  static constexpr std::uint64_t kMask = kCapacity - 1;
  static_assert((kCapacity & kMask) == 0, "the capacity must be a power of two");

  alignas(64) std::atomic<std::uint64_t> head_{0};  // claimed by the owner and by stealers
  alignas(64) std::atomic<std::uint64_t> tail_{0};  // written by the owner only
  // The owner's last look at head_, kept by its pops too: were it left to the pushes, a queue
  // that had once been filled would read the shared head on every push from then on.
  std::uint64_t owner_head_ = 0;
  alignas(64) std::array<std::atomic<TaskCore*>, kCapacity> slots_{};
};

}  // namespace drav_base::runtime::detail
