#include "drav.h"

// Reads the kind without checking or copying the event; a null pointer has no kind (0).
extern "C" uint32_t drav_event_type(const DravEvent *event) { return event != nullptr ? event->kind : 0; }
