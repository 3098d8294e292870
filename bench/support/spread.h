#pragma once
// The spread of a benchmark's repeated measurements: smallest, median and largest.
#include <algorithm>
#include <vector>

namespace bench_support {

struct Stats {
    double min = 0, median = 0, max = 0;
};

// Of a non-empty set of measurements; an even count has the mean of its middle two as median.
inline Stats stats_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return {v.front(), n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.back()};
}

}  // namespace bench_support
