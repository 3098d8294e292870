#include "drav.h"
#include "drav_base/runtime/runtime.h"
#include "drav_revision/interface/execution_context.h"

namespace drav {

// Ends the library's use: the shared runtime waits for guarded work (store flushes among it)
// and stops, giving blocking work at most 10 seconds. Calls made later build a new runtime;
// the allocator stays usable for them. The library has no storage-handle table and no cache
// of remote connections yet; once it does, closing the handles (whose flushes are guarded
// work) and then dropping the connections go before the runtime stops.
void shutdown() {
  // A library thread cannot stop the runtime it runs on: from inside a callback the call
  // does nothing (the runtime keeps running).
  if (drav_base::runtime::Runtime::current() != nullptr) return;
  drav_revision::interface::shutdown();
}

}  // namespace drav

extern "C" uint32_t drav_shutdown(void) {
  drav::shutdown();
  return 0;
}
