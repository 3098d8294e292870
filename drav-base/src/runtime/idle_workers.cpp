/*
 * Keeps the awake and searching counts in one atomic word and the parked workers in a list under a
 * mutex. A notifier first reads the word without the lock, so a spawn that needs no wake-up stays
 * cheap. Parking, waking and starting change the word with the lock held, which keeps list and
 * counts in step for whoever holds it, while the moves into and out of searching touch the word
 * alone.
 */
#include "idle_workers.h"

#include <algorithm>

namespace drav_base::runtime::detail {

IdleWorkers::IdleWorkers(std::size_t workers, std::size_t started)
    : workers_(workers),
      state_(static_cast<std::uint64_t>(std::min(started, workers)) << 32),
      started_(std::min(started, workers)),
      parked_(workers, 0) {
  // Room for every worker up front, so that listing a parked one later does not allocate inside a
  // noexcept method.
  sleepers_.reserve(workers);
}

bool IdleWorkers::should_notify() const noexcept {
  // Pairs with the fence of the last searcher: either this sees it gone, or it sees the work.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::uint64_t s = state_.load(std::memory_order_seq_cst);
  return searching(s) == 0 && unparked(s) < started_.load(std::memory_order_acquire);
}

std::optional<std::size_t> IdleWorkers::worker_to_notify(std::size_t rather_not, bool& none_parked) noexcept {
  none_parked = false;
  if (!should_notify()) {
    // Every started worker is busy: tell it apart from a searcher being there.
    none_parked = searching(state_.load(std::memory_order_relaxed)) == 0 && !all_started();
    return std::nullopt;
  }
  std::lock_guard lock(mu_);
  // Asked again under the lock: another notifier may have taken the last sleeper, or a worker
  // begun to search, since the first look.
  if (!should_notify() || sleepers_.empty()) {
    none_parked = sleepers_.empty() && searching(state_.load(std::memory_order_relaxed)) == 0 && !all_started();
    return std::nullopt;
  }
  // Counted on behalf of the worker before it runs, so that other notifiers already see a searcher
  // and do not wake a second one for the same work.
  state_.fetch_add(kOneSearching + kOneUnparked, std::memory_order_seq_cst);
  // The most recently parked worker (its cache is the warmest), unless that one serves I/O.
  auto pick = sleepers_.end() - 1;
  if (*pick == rather_not && sleepers_.size() > 1) --pick;
  std::size_t worker = *pick;
  sleepers_.erase(pick);
  parked_[worker] = 0;
  return worker;
}

std::optional<std::size_t> IdleWorkers::parked_worker_to_wake() noexcept {
  std::lock_guard lock(mu_);
  if (sleepers_.empty()) {
    if (all_started()) return std::nullopt;
    return take_next_locked();
  }
  state_.fetch_add(kOneSearching + kOneUnparked, std::memory_order_seq_cst);
  std::size_t worker = sleepers_.back();
  sleepers_.pop_back();
  parked_[worker] = 0;
  return worker;
}

std::optional<std::size_t> IdleWorkers::start_next() noexcept {
  std::lock_guard lock(mu_);
  if (all_started()) return std::nullopt;
  return take_next_locked();
}

// The caller holds mu_, which joins its all_started check to this increment and keeps started_
// from passing workers_. The old value is the index of the worker to start.
std::size_t IdleWorkers::take_next_locked() noexcept {
  state_.fetch_add(kOneSearching + kOneUnparked, std::memory_order_seq_cst);
  return started_.fetch_add(1, std::memory_order_acq_rel);
}

bool IdleWorkers::transition_to_searching() noexcept {
  std::uint64_t s = state_.load(std::memory_order_seq_cst);
  // With 8 workers, a fifth searcher is turned away once 4 are counted.
  if (2 * searching(s) >= workers_) return false;
  state_.fetch_add(kOneSearching, std::memory_order_seq_cst);
  return true;
}

bool IdleWorkers::transition_from_searching() noexcept {
  std::uint64_t previous = state_.fetch_sub(kOneSearching, std::memory_order_seq_cst);
  return searching(previous) == 1;
}

bool IdleWorkers::transition_to_parked(std::size_t worker, bool is_searching) noexcept {
  std::lock_guard lock(mu_);
  std::uint64_t previous =
      state_.fetch_sub(kOneUnparked + (is_searching ? kOneSearching : 0), std::memory_order_seq_cst);
  sleepers_.push_back(worker);
  parked_[worker] = 1;
  return is_searching && searching(previous) == 1;
}

bool IdleWorkers::unpark_self(std::size_t worker) noexcept {
  std::lock_guard lock(mu_);
  // A notifier has already cleared the flag and counted this worker awake; adding it again would
  // count it twice.
  if (!parked_[worker]) return false;
  parked_[worker] = 0;
  sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), worker));
  state_.fetch_add(kOneUnparked, std::memory_order_seq_cst);
  return true;
}

}  // namespace drav_base::runtime::detail
