#include "call_delegation/run.h"

#include <string>

namespace drav::call_delegation {

std::uint32_t refuse_blocking_on_library_thread(drav_revision::relay::EventDispatcher dispatcher,
                                                std::string_view what) {
  dispatcher.send_error(-1, "a blocking call cannot run on a library thread (use the _async form): " +
                                std::string(what));
  dispatcher.send(drav_revision::interface::completion_event(DRAV_STATUS_FAILURE));
  // The thread cannot wait for the delivery: the end of events may come after the return.
  dispatcher.release();
  return DRAV_STATUS_FAILURE;
}

}  // namespace drav::call_delegation
