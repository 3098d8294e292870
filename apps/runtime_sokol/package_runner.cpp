#include "package_runner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace vesk {

namespace {

constexpr float frame_seconds = 1.0f / 60.0f;

}  // namespace

int run_headless(PackageSession& session, double seconds) {
  const auto ticks = std::max<long long>(1, std::llround(seconds / frame_seconds));
  const auto frame = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(frame_seconds));
  auto next = std::chrono::steady_clock::now();
  for (long long i = 0; i < ticks; ++i) {
    session.tick(frame_seconds);
    next += frame;
    std::this_thread::sleep_until(next);
  }
  return 0;
}

}  // namespace vesk
