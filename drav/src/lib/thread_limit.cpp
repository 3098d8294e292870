#include "drav.h"
#include "drav_base/allocator/allocator.h"
#include "drav_base/runtime/budget.h"

// Stored once, before the runtime and compute pool are built; a second limit is refused.
extern "C" uint32_t drav_set_thread_limit(uint64_t limit) {
  drav_base::allocator::settle_allocator();
  return drav_base::runtime::set_thread_limit(limit) ? 0u : 1u;
}
