#pragma once
// The calls the library has accepted and not yet ended, so that a shutdown can let them end
// before it stops the runtime under them.
#include <chrono>

namespace drav::call_delegation {

// Counts one call from its acceptance until it is destroyed: the end of the call's task,
// whether it ran to its end or was dropped.
class CallInFlight {
 public:
  CallInFlight();
  CallInFlight(CallInFlight &&other) noexcept;
  CallInFlight(const CallInFlight &) = delete;
  CallInFlight &operator=(const CallInFlight &) = delete;
  CallInFlight &operator=(CallInFlight &&) = delete;
  ~CallInFlight();

 private:
  bool counted_ = true;
};

// Waits until no call is in flight, every call still in flight is asleep in a back-off
// between attempts (drav_base/runtime/backoff.h), or `limit` has passed; true when none is
// left. Must not be called on a thread of the library's runtime.
bool wait_for_calls_in_flight(std::chrono::milliseconds limit);

}  // namespace drav::call_delegation
