/*
 * Derives three thread counts from the processor count and shrinks them to fit a limit.
 * budget_thread_counts takes the limit from the environment, else the stored one, and passes it to
 * scale_thread_budget, which returns the full counts when they fit. The stored limit sits behind a
 * mutex and is read on each call that needs it, so counts handed out before it was set stay as
 * they were.
 */
#include "drav_base/runtime/budget.h"

#include <sched.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>

namespace drav_base::runtime {

namespace {

std::mutex g_limit_mu;
std::optional<std::uint64_t> g_limit;

// Index of the largest value among those `eligible`; on equal values the later index wins.
template <class Pred>
int largest(const std::array<std::uint64_t, 3>& v, Pred eligible) {
  int best = -1;
  for (int i = 0; i < 3; ++i) {
    if (eligible(i) && (best < 0 || v[i] >= v[best])) best = i;
  }
  return best;
}

}  // namespace

// The affinity mask comes first because it counts only the processors the caller may run on; the
// online count is the fallback, and 1 the last resort.
std::uint64_t processor_count() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::uint64_t>(n);
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::uint64_t>(n) : 1;
}

std::optional<std::uint64_t> parse_thread_override(const char* text) noexcept {
  if (!text) return std::nullopt;
  const char* p = text;
  if (*p == '+') ++p;
  if (*p == '\0') return std::nullopt;
  std::uint64_t value = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(*p - '0');
    // Tested before the multiplication, so that a number too large for 64 bits is refused instead
    // of wrapping round to a small one.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> env_thread_override(const char* name) noexcept {
  return parse_thread_override(std::getenv(name));
}

// With p = 8 the full counts are 8, 18 and 7, in total 33. A limit of 16 gives shares of 3, 8 and
// 3 with remainders 29, 24 and 13; the two threads still to hand out go to the first two counts,
// which makes 4, 9 and 3.
ThreadBudget scale_thread_budget(std::uint64_t p, std::optional<std::uint64_t> limit) noexcept {
  if (p == 0) p = 1;
  std::array<std::uint64_t, 3> counts = {
      std::max<std::uint64_t>(p, 2),
      p >= 63 ? 128 : std::max<std::uint64_t>(std::min<std::uint64_t>(2 * p + 2, 128), 2),
      std::max<std::uint64_t>(p - 1, 2),
  };
  unsigned __int128 total = static_cast<unsigned __int128>(counts[0]) + counts[1] + counts[2];
  if (!limit || *limit == 0 || total <= *limit) return {counts[0], counts[1], counts[2]};

  const std::uint64_t L = *limit;
  std::array<std::uint64_t, 3> shares{};
  std::array<std::uint64_t, 3> remainders{};
  unsigned __int128 sum = 0;
  for (int i = 0; i < 3; ++i) {
    unsigned __int128 scaled = static_cast<unsigned __int128>(L) * counts[i];
    shares[i] = std::max<std::uint64_t>(static_cast<std::uint64_t>(scaled / total), 2);
    remainders[i] = static_cast<std::uint64_t>(scaled % total);
    sum += shares[i];
  }
  // The floor of 2 can push the sum over the limit: take back from the largest counts.
  while (sum > L) {
    int i = largest(shares, [&](int k) { return shares[k] > 2; });
    // Every share is down to 2, so a limit from 1 to 5 still yields 2, 2 and 2.
    if (i < 0) break;
    --shares[i];
    --sum;
  }
  // Hand out what truncation lost, largest remainder first, at most one per count.
  while (sum < L) {
    int i = largest(remainders, [](int) { return true; });
    if (remainders[i] == 0) break;
    ++shares[i];
    remainders[i] = 0;
    ++sum;
  }
  return {shares[0], shares[1], shares[2]};
}

ThreadBudget budget_thread_counts() noexcept {
  std::optional<std::uint64_t> limit = env_thread_override("DRAV_MAX_THREADS");
  if (!limit) limit = stored_thread_limit();
  return scale_thread_budget(processor_count(), limit);
}

bool set_thread_limit(std::uint64_t limit) noexcept {
  std::lock_guard lock(g_limit_mu);
  // The first limit stays for good. A 0 is stored too, and scale_thread_budget takes it as no
  // limit.
  if (g_limit) return false;
  g_limit = limit;
  return true;
}

std::optional<std::uint64_t> stored_thread_limit() noexcept {
  std::lock_guard lock(g_limit_mu);
  return g_limit;
}

std::uint64_t compute_pool_thread_count() noexcept {
  return env_thread_override("DRAV_COMPUTE_THREADS").value_or(budget_thread_counts().compute);
}

}  // namespace drav_base::runtime
