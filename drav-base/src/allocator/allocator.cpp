/*
 * Serves the library's allocations from one of three sources: functions installed by the host,
 * mimalloc, or the C library. The source is settled once, either by a successful install or by the
 * first call that needs it, and does not change afterwards, so a block goes back to the source it
 * came from. The public entries look up that choice, pass the work to the `_with` functions and
 * report to the recorder while tracking is on. Host functions must therefore be installed before
 * the first allocation.
 */
#include "drav_base/allocator/allocator.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "mimalloc_api.h"
#include "selection.h"
#include "tracking.h"

namespace drav_base::allocator {

namespace {

std::atomic<AllocatorKind> selected{AllocatorKind::Unselected};
std::atomic<bool> tracking_on{false};

// The external cell: 0 empty, 1 being written, 2 filled.
std::atomic<int> external_state{0};
// Plain data guarded by external_state: written only by the thread that moved the state from 0 to
// 1, and handed out only after state 2 was seen with acquire ordering.
ExternalAllocator external_functions;

// Frames of the allocator between the caller and the recorder: the public entry.
constexpr int kEntryFrames = 1;

// mimalloc's functions once it is the final choice and tracking is off, else null. The task
// runtime takes and frees a few small blocks per task; going through the selection, the
// tracking test and the library lookup each time cost about as much as mimalloc itself.
std::atomic<const MimallocApi*> plain_mimalloc{nullptr};

// The variable is searched for substrings, so words combine: "system,tracking" gives the C library
// with tracking, while "tracking" alone gives mimalloc with tracking, if it loads. An unset
// variable counts as empty text.
AllocatorKind choose_at_first_allocation() {
  const char* env = std::getenv("DRAV_ALLOCATOR");
  const std::string_view value = env ? env : "";
  AllocatorKind choice = value.find("system") != std::string_view::npos ? AllocatorKind::Standard
                                                                       : AllocatorKind::Mimalloc;
  if (choice == AllocatorKind::Mimalloc && !mimalloc_api()) choice = AllocatorKind::Standard;
  AllocatorKind expected = AllocatorKind::Unselected;
  if (selected.compare_exchange_strong(expected, choice, std::memory_order_acq_rel)) {
    // Only the choice made here may turn tracking on: with the host's functions
    // installed first the variable is never read.
    if (value.find("tracking") != std::string_view::npos) {
      tracking_on.store(true, std::memory_order_release);
    } else if (choice == AllocatorKind::Mimalloc) {
      plain_mimalloc.store(mimalloc_api(), std::memory_order_release);
    }
    return choice;
  }
  // Another thread or the host settled the choice first; the failed exchange has put that kind
  // into `expected`.
  return expected;
}

}  // namespace

const ExternalAllocator* external_allocator() {
  return external_state.load(std::memory_order_acquire) == 2 ? &external_functions : nullptr;
}

// True only if the host's functions became the selection. An incomplete set is refused before the
// cell is claimed, so a later complete one can still be stored; after that, further calls return
// false.
bool set_external_allocator(const ExternalAllocator& functions) {
  if (!functions.alloc || !functions.alloc_zeroed || !functions.realloc || !functions.dealloc) return false;
  int empty = 0;
  if (!external_state.compare_exchange_strong(empty, 1, std::memory_order_acq_rel)) return false;
  external_functions = functions;
  // Must come before the selection below: a thread that sees External uses the pointer from
  // external_allocator() without a null check.
  external_state.store(2, std::memory_order_release);
  AllocatorKind expected = AllocatorKind::Unselected;
  return selected.compare_exchange_strong(expected, AllocatorKind::External, std::memory_order_acq_rel);
}

AllocatorKind selected_allocator() {
  const AllocatorKind kind = selected.load(std::memory_order_acquire);
  return kind != AllocatorKind::Unselected ? kind : choose_at_first_allocation();
}

void settle_allocator() { (void)selected_allocator(); }

bool tracking_allocations() { return tracking_on.load(std::memory_order_acquire); }

void* allocate_with(AllocatorKind kind, std::size_t size, std::size_t alignment, bool zeroed) {
  switch (kind) {
    case AllocatorKind::External: {
      const ExternalAllocator* ext = external_allocator();
      return zeroed ? ext->alloc_zeroed(alignment, size) : ext->alloc(alignment, size);
    }
    case AllocatorKind::Mimalloc: {
      const MimallocApi* mi = mimalloc_api();
      if (alignment <= 16) return zeroed ? mi->zalloc(size) : mi->malloc(size);
      return zeroed ? mi->zalloc_aligned(size, alignment) : mi->malloc_aligned(size, alignment);
    }
    default: {
      void* p = nullptr;
      if (alignment <= alignof(std::max_align_t)) {
        // A zero size becomes one byte because malloc(0) may return null, which callers would take
        // for failure.
        p = zeroed ? std::calloc(1, size ? size : 1) : std::malloc(size ? size : 1);
      } else if (posix_memalign(&p, alignment, size ? size : 1) != 0) {
        p = nullptr;
      } else if (zeroed) {
        std::memset(p, 0, size);
      }
      return p;
    }
  }
}

void* reallocate_with(AllocatorKind kind, void* block, std::size_t old_size, std::size_t alignment,
                      std::size_t new_size) {
  switch (kind) {
    case AllocatorKind::External:
      return external_allocator()->realloc(block, alignment, new_size);
    case AllocatorKind::Mimalloc:
      return mimalloc_api()->realloc_aligned(block, new_size, alignment);
    default: {
      if (alignment <= alignof(std::max_align_t)) return std::realloc(block, new_size ? new_size : 1);
      // realloc does not keep alignments above the fundamental one, so such blocks are moved by
      // hand. Growing from 100 to 300 bytes copies 100, and so does shrinking from 300 to 100. If
      // no new block can be had, the old one stays valid and null is returned.
      void* moved = allocate_with(kind, new_size, alignment, false);
      if (moved) {
        std::memcpy(moved, block, old_size < new_size ? old_size : new_size);
        std::free(block);
      }
      return moved;
    }
  }
}

// `kind` must be the one that supplied the block. The default branch needs no alignment, since
// free takes blocks from malloc and posix_memalign alike.
void release_with(AllocatorKind kind, void* block) {
  switch (kind) {
    case AllocatorKind::External:
      external_allocator()->dealloc(block);
      break;
    case AllocatorKind::Mimalloc:
      mimalloc_api()->free(block);
      break;
    default:
      std::free(block);
  }
}

// Kept out of line so that it remains a stack frame of its own, the one kEntryFrames tells the
// recorder to skip.
__attribute__((noinline)) void* allocate(std::size_t size, std::size_t alignment) {
  if (alignment <= 16) {
    // The pointer is set only when tracking is off, so this shortcut bypasses no record.
    if (const MimallocApi* mi = plain_mimalloc.load(std::memory_order_acquire)) return mi->malloc(size);
  }
  void* p = allocate_with(selected_allocator(), size, alignment, false);
  if (p && tracking_allocations()) tracking::record(p, size, kEntryFrames);
  return p;
}

__attribute__((noinline)) void* allocate_zeroed(std::size_t size, std::size_t alignment) {
  void* p = allocate_with(selected_allocator(), size, alignment, true);
  if (p && tracking_allocations()) tracking::record(p, size, kEntryFrames);
  return p;
}

__attribute__((noinline)) void* reallocate(void* block, std::size_t old_size, std::size_t alignment,
                                           std::size_t new_size) {
  if (tracking_allocations()) tracking::record(block, tracking::kReleased, kEntryFrames);
  void* p = reallocate_with(selected_allocator(), block, old_size, alignment, new_size);
  if (p && tracking_allocations()) tracking::record(p, new_size, kEntryFrames);
  return p;
}

__attribute__((noinline)) void release(void* block, std::size_t, std::size_t) {
  if (!block) return;
  if (const MimallocApi* mi = plain_mimalloc.load(std::memory_order_acquire)) {
    mi->free(block);
    return;
  }
  // Recorded before the block is freed: afterwards another thread could be given the same address,
  // and its allocation might enter the dump ahead of this release.
  if (tracking_allocations()) tracking::record(block, tracking::kReleased, kEntryFrames);
  release_with(selected_allocator(), block);
}

void finalize() {}

void allocation_failed(std::size_t size, const char* what) {
  if (what)
    std::fprintf(stderr, "%s\n", what);
  else
    std::fprintf(stderr, "memory allocation of %zu bytes failed\n", size);
  std::abort();
}

}  // namespace drav_base::allocator
