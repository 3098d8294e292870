#pragma once
// The end of the library's use (drav_shutdown).
#include <chrono>

namespace drav {

// Lets the calls in flight end, waiting at most `grace` for them, then stops the shared
// runtime. A call still running then is dropped with the runtime; its caller receives an
// error, a failed completion and the end of events before this returns. Does nothing on a
// thread of the library's runtime.
void shutdown(std::chrono::milliseconds grace);

}  // namespace drav
