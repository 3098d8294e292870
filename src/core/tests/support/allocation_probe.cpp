/*
 * Replaces global operator new and delete so that requests made while a probe runs raise one
 * process-wide maximum. Constructing a probe zeroes the maximum before tracking starts; stopping
 * it ends tracking but keeps the maximum readable. Probes share this state, so they must not
 * overlap.
 */
#include "allocation_probe.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> g_tracking{false};
std::atomic<std::size_t> g_largest{0};

void note_allocation(std::size_t size) {
  if (!g_tracking.load(std::memory_order_relaxed)) return;
  std::size_t seen = g_largest.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once this size is stored or a size at least
  // as large is found.
  while (size > seen && !g_largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}

}  // namespace

// Replacing the global allocation functions is confined to the test programs that link the
// probe; they pair malloc with free themselves.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  note_allocation(size);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace nalvo::test {

AllocationProbe::AllocationProbe() {
  g_largest = 0;
  g_tracking = true;
}

void AllocationProbe::stop() { g_tracking = false; }

std::size_t AllocationProbe::largest() const { return g_largest.load(); }

}  // namespace nalvo::test
