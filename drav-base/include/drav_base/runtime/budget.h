#pragma once
// Sizing of the library's three thread groups (runtime workers, blocking threads, compute
// threads) from one budget: the processor count, an optional total limit, and the
// DRAV_WORKER_THREADS / DRAV_BLOCKING_THREADS / DRAV_COMPUTE_THREADS / DRAV_MAX_THREADS
// variables. Everything here is computed afresh at each use so that a runtime rebuilt after
// a shutdown sees the current environment.

#include <cstdint>
#include <optional>

namespace drav_base::runtime {

struct ThreadBudget {
  std::uint64_t workers = 0;
  std::uint64_t blocking = 0;
  std::uint64_t compute = 0;
  friend bool operator==(const ThreadBudget&, const ThreadBudget&) = default;
};

// Processors available to this process (its CPU affinity); 1 when that cannot be told.
std::uint64_t processor_count() noexcept;

// A positive decimal count from the named variable ("+" allowed, nothing else); none when
// the variable is missing, malformed, out of range or 0.
std::optional<std::uint64_t> env_thread_override(const char* name) noexcept;
// The same rule applied to a text (the parsing half, testable without the environment).
std::optional<std::uint64_t> parse_thread_override(const char* text) noexcept;

// The budget for `processors` under an optional total `limit` (0 counts as no limit): the
// default counts scaled down proportionally, never below 2 each, remainders handed out so the
// sum meets the limit where it can.
ThreadBudget scale_thread_budget(std::uint64_t processors, std::optional<std::uint64_t> limit) noexcept;

// The budget for this process: DRAV_MAX_THREADS wins over the stored limit.
ThreadBudget budget_thread_counts() noexcept;

// Stores the process's total thread limit once; false (and the first limit kept) afterwards.
// Only pools built later are affected.
bool set_thread_limit(std::uint64_t limit) noexcept;
std::optional<std::uint64_t> stored_thread_limit() noexcept;

// DRAV_COMPUTE_THREADS when valid, else the budget's compute count.
std::uint64_t compute_pool_thread_count() noexcept;

}  // namespace drav_base::runtime
