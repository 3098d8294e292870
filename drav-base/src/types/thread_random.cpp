#include "drav_base/types/thread_random.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace drav_base {

namespace {

// Counts the forks this process came out of as a child; an engine seeded under an older count
// holds state its parent shares.
std::atomic<std::uint64_t> forks_as_child{0};

void after_fork_in_child() { forks_as_child.fetch_add(1, std::memory_order_relaxed); }

struct SeededEngine {
  std::mt19937_64 engine;
  std::uint64_t forks = 0;
};

}  // namespace

std::mt19937_64& thread_random_engine() {
  // Registered before any engine is seeded, so no fork after that goes unseen.
  [[maybe_unused]] static const int registered = pthread_atfork(nullptr, nullptr, after_fork_in_child);
  thread_local std::unique_ptr<SeededEngine> seeded;
  const std::uint64_t forks = forks_as_child.load(std::memory_order_relaxed);
  if (!seeded) {
    seeded = std::make_unique<SeededEngine>();
  } else if (seeded->forks == forks) {
    return seeded->engine;
  }
  // Two draws of the 32-bit source: a seed of 32 bits would give two processes the same
  // stream once in every few tens of thousands of pairs.
  std::random_device device;
  const std::uint64_t high = device();
  seeded->engine.seed(high << 32 | device());
  seeded->forks = forks;
  return seeded->engine;
}

}  // namespace drav_base
