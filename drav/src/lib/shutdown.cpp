#include "lib/shutdown.h"

#include "call_delegation/in_flight.h"
#include "drav_base/allocator/allocator.h"
#include "drav.h"
#include "drav_base/allocator/allocator.h"
#include "drav_base/runtime/runtime.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/notification/notification.h"
#include "drav_revision/relay/event_dispatcher.h"
#include "drav_transport/connection.h"
#include "storage/handle.h"

namespace drav {

// Ends the library's use: the calls in flight get time to end (none is waited for once all
// left are asleep between attempts to reach a remote), the cached connections to
// remotes are dropped, then the shared runtime waits for guarded work (the post-command
// store flushes and keep-alives among it) and stops, giving blocking work at most 10
// seconds. Every accepted call has received its end of events when this returns. Calls made
// later build a new runtime; the allocator stays usable for them. The storage handles still
// open are retired first: their running calls are waited out and their flushes started as
// guarded work, which the runtime's stop waits for.
void shutdown(std::chrono::milliseconds grace) {
  // A library thread cannot stop the runtime it runs on: from inside a callback the call
  // does nothing (the runtime keeps running).
  if (drav_base::runtime::Runtime::current() != nullptr) return;
  // Live subscriptions end first, as an unsubscribe ends them, so that every subscribing call
  // receives its last events and its end of events before the runtime goes.
  if (drav_revision::notification::has_subscriptions())
    drav_base::runtime::block_on(drav_revision::notification::end_all());
  call_delegation::wait_for_calls_in_flight(grace);
  storage::drain_in_parallel();
  drav_transport::drop_connections();
  // Calls still running are dropped with the runtime; their ends are reported once the
  // runtime is down, where a callback may start a call again.
  drav_revision::relay::hold_dropped_deliveries();
  drav_revision::interface::shutdown();
  drav_revision::relay::finish_dropped_deliveries();
}

}  // namespace drav

extern "C" uint32_t drav_shutdown(void) {
  drav_base::allocator::settle_allocator();
  drav::shutdown(std::chrono::seconds(10));
  return 0;
}
