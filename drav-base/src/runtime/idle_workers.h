#pragma once
// Who is awake among a runtime's workers. A worker that runs out of work first searches
// (steals from the others), then parks. Whoever makes work stealable wakes one parked
// worker, but only when nobody is searching already: a searcher finds the work, and the last
// searcher to give up looks at every queue once more before it sleeps. Together this keeps
// the cost of a spawn low while no wake-up is ever lost.
//
// Not every worker has a thread: the first few start with the runtime and the others one at
// a time as work calls for them (the scheduler decides when). Until then a worker is neither
// awake nor parked, and nobody wakes it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace drav_base::runtime::detail {

class IdleWorkers {
 public:
  // The first `started` workers are awake; the others start later, in order of their index.
  IdleWorkers(std::size_t workers, std::size_t started);

  // The parked worker to wake so that it searches, or none when a worker is searching
  // already or none is parked; `none_parked` then tells the second case apart while workers
  // are left to start. The woken worker counts as searching. `rather_not` (the worker serving
  // I/O) is chosen only when no other worker is parked.
  std::optional<std::size_t> worker_to_notify(std::size_t rather_not, bool& none_parked) noexcept;
  // A parked worker to wake even while others search (they look at queues, never at the I/O
  // context), else the next worker to start; it counts as searching. None when every worker
  // has started and none is parked.
  std::optional<std::size_t> parked_worker_to_wake() noexcept;
  // The next worker to start, counted awake and searching; none once all have started.
  std::optional<std::size_t> start_next() noexcept;
  // How many started workers are awake (not parked); searching ones among them.
  std::uint64_t awake() const noexcept { return unparked(state_.load(std::memory_order_seq_cst)); }
  bool all_started() const noexcept { return started_.load(std::memory_order_acquire) == workers_; }

  // False when half of the workers are searching already (the caller parks instead).
  bool transition_to_searching() noexcept;
  // The caller found work; true when it was the last searcher (it should wake another).
  bool transition_from_searching() noexcept;
  // The caller parks; true when it was the last searcher (it must look for work once more).
  bool transition_to_parked(std::size_t worker, bool searching) noexcept;
  // The caller woke up: true when it was still listed as parked (it is now counted awake and
  // not searching); false when a notifier took it off the list (it counts as searching).
  bool unpark_self(std::size_t worker) noexcept;

 private:
  static std::uint64_t searching(std::uint64_t s) noexcept { return s & 0xffffffffu; }
  static std::uint64_t unparked(std::uint64_t s) noexcept { return s >> 32; }
  static constexpr std::uint64_t kOneSearching = 1;
  static constexpr std::uint64_t kOneUnparked = std::uint64_t{1} << 32;

  bool should_notify() const noexcept;
  std::size_t take_next_locked() noexcept;

  // Each on a line of its own: every spawn reads the state, and the workers that park and
  // wake take the lock, which would otherwise turn those reads into misses.
  alignas(64) const std::size_t workers_;
  std::atomic<std::uint64_t> state_;  // awake workers << 32 | searching workers
  std::atomic<std::size_t> started_;  // workers with a thread: those of index below it
  alignas(64) std::mutex mu_;
  std::vector<std::size_t> sleepers_;
  std::vector<char> parked_;
};

}  // namespace drav_base::runtime::detail
