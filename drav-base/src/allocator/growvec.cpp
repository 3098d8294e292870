/*
 * Supplies zeroed chunks for GrowVec from a source chosen separately from the general one, and
 * counts the bytes in use. The first caller of growvec_allocator() fixes the choice, and
 * release_chunk relies on it staying fixed to return chunks to the right source.
 */
#include "drav_base/allocator/growvec.h"

#include <atomic>
#include <cstdlib>
#include <string_view>

#include "mimalloc_api.h"
#include "selection.h"
#include "tracking.h"

namespace drav_base::allocator {

namespace {

std::atomic<AllocatorKind> growvec_kind{AllocatorKind::Unselected};
std::atomic<std::uint64_t> memory_used{0};

// mimalloc heaps belong to the thread that made them, so GrowVec chunks cannot live in a
// heap of their own shared by all threads; they use mimalloc's process-wide functions.
AllocatorKind choose() {
  AllocatorKind choice;
  // Host functions count here even if they were stored too late for the general selection, so
  // ordinary blocks may come from mimalloc while chunks come from the host.
  if (external_allocator()) {
    choice = AllocatorKind::External;
  } else {
    const char* env = std::getenv("DRAV_ALLOCATOR");
    const bool system = env && std::string_view(env).find("system") != std::string_view::npos;
    choice = system || !mimalloc_api() ? AllocatorKind::Standard : AllocatorKind::Mimalloc;
  }
  AllocatorKind expected = AllocatorKind::Unselected;
  // If two threads choose at once, the loser adopts the winner's kind from `expected`.
  return growvec_kind.compare_exchange_strong(expected, choice, std::memory_order_acq_rel) ? choice : expected;
}

}  // namespace

AllocatorKind growvec_allocator() {
  const AllocatorKind kind = growvec_kind.load(std::memory_order_acquire);
  return kind != AllocatorKind::Unselected ? kind : choose();
}

std::uint64_t growvec_memory_used() { return memory_used.load(std::memory_order_relaxed); }

namespace growvec_detail {

__attribute__((noinline)) void* allocate_chunk(std::size_t bytes, std::size_t alignment) {
  void* chunk = allocate_with(growvec_allocator(), bytes, alignment, true);
  if (!chunk) allocation_failed(bytes, "Unable to allocate memory for heap boxed item");
  if (tracking_allocations()) tracking::record(chunk, bytes, 1);
  // Relaxed is enough because the total is only a statistic and orders no other memory access.
  memory_used.fetch_add(bytes, std::memory_order_relaxed);
  return chunk;
}

// `bytes` must equal the size given to allocate_chunk, or the total drifts.
__attribute__((noinline)) void release_chunk(void* chunk, std::size_t bytes) {
  if (tracking_allocations()) tracking::record(chunk, tracking::kReleased, 1);
  release_with(growvec_allocator(), chunk);
  memory_used.fetch_sub(bytes, std::memory_order_relaxed);
}

void insertion_index_fault(std::size_t index, std::size_t len) {
  std::fprintf(stderr, "insertion index (is %zu) should be <= len (is %zu)\n", index, len);
  std::abort();
}

}  // namespace growvec_detail

}  // namespace drav_base::allocator
