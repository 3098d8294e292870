#include "tick_timings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace vesk {

std::string tick_timings_line(std::vector<double> milliseconds, double simulated_seconds) {
  if (milliseconds.empty()) return "Tick timings: no ticks";
  std::sort(milliseconds.begin(), milliseconds.end());
  const double total = std::accumulate(milliseconds.begin(), milliseconds.end(), 0.0);
  auto percentile = [&](double p) {
    const auto index = static_cast<std::size_t>(std::ceil(p * static_cast<double>(milliseconds.size()))) - 1;
    return milliseconds[std::min(index, milliseconds.size() - 1)];
  };
  char line[256];
  std::snprintf(line, sizeof line,
                "Tick timings: %zu ticks over %.2f s of simulation; mean %.3f ms, median %.3f ms, "
                "95th percentile %.3f ms, slowest %.3f ms",
                milliseconds.size(), simulated_seconds, total / static_cast<double>(milliseconds.size()),
                percentile(0.5), percentile(0.95), milliseconds.back());
  return line;
}

}  // namespace vesk
