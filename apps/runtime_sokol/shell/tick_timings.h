#pragma once

// The line a run ends with about its world ticks: how many, over how much simulated time, and
// how long they took.

#include <string>
#include <vector>

namespace vesk {

// "Tick timings: N ticks over S s of simulation; mean, median, 95th percentile and slowest
// tick in ms", or "Tick timings: no ticks".
std::string tick_timings_line(std::vector<double> milliseconds, double simulated_seconds);

}  // namespace vesk
