#include "drav.h"

// Reads the kind without checking or copying the event.
extern "C" uint32_t drav_event_type(const DravEvent *event) { return event->kind; }
