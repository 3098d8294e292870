#include "drav.h"
#include "drav_base/allocator/allocator.h"

// Reads the kind without checking or copying the event; a null pointer has no kind (0).
extern "C" uint32_t drav_event_type(const DravEvent *event) {
  drav_base::allocator::settle_allocator();
  return event != nullptr ? event->kind : 0;
}
