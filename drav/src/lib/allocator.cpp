#include "drav.h"
#include "drav_base/allocator/allocator.h"

// Installs the host's allocator: only before any other call into the library, only once, and
// only four real functions (a null one is refused and nothing is kept).
extern "C" uint32_t drav_set_allocator(DravAllocFn alloc, DravAllocZeroedFn alloc_zeroed, DravReallocFn realloc,
                                       DravDeallocFn dealloc) {
  const drav_base::allocator::ExternalAllocator functions{alloc, alloc_zeroed, realloc, dealloc};
  return drav_base::allocator::set_external_allocator(functions) ? 0u : 1u;
}
