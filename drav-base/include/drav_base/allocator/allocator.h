#pragma once
// The library's memory allocator. A host may hand in its own four functions before the
// library's first allocation (drav_set_allocator); otherwise the first allocation picks
// mimalloc, or the platform's allocator when DRAV_ALLOCATOR contains "system", and turns
// on allocation tracking ("allocations.dmp") when it contains "tracking".
//
// The process's global operator new is never replaced: memory the library takes through
// this interface (LibraryAllocator for containers, GrowVec chunks, explicit calls) goes
// through the selection; mimalloc is loaded privately so that it cannot interpose on the
// host's malloc either.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace drav_base::allocator {

// The host's functions; sizes and alignments in bytes; null means failure.
struct ExternalAllocator {
  void* (*alloc)(std::uint64_t alignment, std::uint64_t size);
  void* (*alloc_zeroed)(std::uint64_t alignment, std::uint64_t size);
  void* (*realloc)(void* block, std::uint64_t alignment, std::uint64_t new_size);
  void (*dealloc)(void* block);
};

enum class AllocatorKind : std::uint8_t { Unselected = 0, External = 1, Mimalloc = 2, Standard = 3 };

// Stores the functions if none were stored yet and selects them if no allocator has
// been selected yet; true only when both happened (so only before the first allocation,
// and only once). Functions with a null pointer among them are refused and not stored.
bool set_external_allocator(const ExternalAllocator& functions);

// Makes the choice of allocator final, as the first allocation would: every call into the
// library does this first, so that a host's functions are accepted only before any call.
void settle_allocator();

// The allocator behind every allocation, selected on first use.
AllocatorKind selected_allocator();
bool tracking_allocations();

// Each allocation names the block's size and alignment again when resized or released.
void* allocate(std::size_t size, std::size_t alignment);
void* allocate_zeroed(std::size_t size, std::size_t alignment);
void* reallocate(void* block, std::size_t old_size, std::size_t alignment, std::size_t new_size);
void release(void* block, std::size_t size, std::size_t alignment);

// Called at library shutdown. Every later allocation must keep working, and with the
// allocators used here (mimalloc, the platform's, the host's) there is nothing to undo.
void finalize();

// A null result for memory the library needs ends the process.
[[noreturn]] void allocation_failed(std::size_t size, const char* what = nullptr);

// For standard containers whose memory should go through the library's allocator.
template <class T>
struct LibraryAllocator {
  using value_type = T;
  LibraryAllocator() = default;
  template <class U>
  LibraryAllocator(const LibraryAllocator<U>&) {}
  T* allocate(std::size_t n) {
    void* p = drav_base::allocator::allocate(n * sizeof(T), alignof(T));
    if (!p) allocation_failed(n * sizeof(T));
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) { release(p, n * sizeof(T), alignof(T)); }
  template <class U>
  bool operator==(const LibraryAllocator<U>&) const {
    return true;
  }
};

}  // namespace drav_base::allocator
