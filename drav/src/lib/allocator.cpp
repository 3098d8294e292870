#include "drav.h"
#include "drav_base/allocator/allocator.h"

// Installs the host's allocator; only before the library's first allocation, and only once.
extern "C" uint32_t drav_set_allocator(DravAllocFn alloc, DravAllocZeroedFn alloc_zeroed, DravReallocFn realloc,
                                       DravDeallocFn dealloc) {
  const drav_base::allocator::ExternalAllocator functions{alloc, alloc_zeroed, realloc, dealloc};
  return drav_base::allocator::set_external_allocator(functions) ? 0u : 1u;
}
