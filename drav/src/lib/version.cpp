/*
 * Returns the library's version text, once the allocator is settled.
 */
#include "drav.h"
#include "drav_base/allocator/allocator.h"

extern "C" const char *drav_version(void) {
  drav_base::allocator::settle_allocator();
  return DRAV_VERSION_STRING;
}
