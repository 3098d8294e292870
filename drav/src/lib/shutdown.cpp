#include "drav.h"
#include "drav_base/runtime/runtime.h"
#include "drav_revision/interface/execution_context.h"

namespace drav {

// Ends the library's use. Storage handles and cached remote connections are closed by their
// own subsystems before the runtime stops; the runtime then waits for guarded work and stops,
// giving blocking work at most 10 seconds. A later call builds a new runtime.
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
