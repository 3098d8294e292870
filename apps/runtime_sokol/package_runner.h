#pragma once

// Running an opened package scene headless, without drawing: the world ticks at 60 ticks a
// second of wall-clock time. With a display the application opens the package instead.

#include "package_session.h"

namespace vesk {

// Runs for `seconds` (at least one tick) and returns 0.
int run_headless(PackageSession& session, double seconds);

}  // namespace vesk
