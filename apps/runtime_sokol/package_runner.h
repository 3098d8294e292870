#pragma once

// Running an opened package scene: headless at 60 ticks a second of wall-clock time, or in a
// window whose frames tick the world and show its state over the scene's background colour.

#include "package_session.h"

namespace vesk {

// Runs for `seconds` (at least one tick) and returns 0.
int run_headless(PackageSession& session, double seconds);

// Runs until the window is closed or, when `seconds` is above 0, that long; returns nonzero
// when no window could be made.
int run_in_window(PackageSession& session, double seconds);

}  // namespace vesk
