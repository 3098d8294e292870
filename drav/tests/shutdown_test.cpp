// drav_shutdown while calls are in flight: every call the library accepted ends exactly once,
// with its end of events last, and all of that has arrived when drav_shutdown returns.
#include "drav.h"
#include "drav_test/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

// What one call's callback saw. A call's callback is never entered twice at once, but the
// tallies are read from the test's thread: a lock orders the two.
struct CallTally {
  std::mutex mutex;
  std::vector<std::uint32_t> kinds;
  std::uint32_t status = 99;

  static void callback(const DravEvent *event, std::uint64_t user_data) {
    auto *tally = reinterpret_cast<CallTally *>(user_data);
    std::lock_guard lock(tally->mutex);
    if (event->kind == DRAV_EVENT_LOG) return;
    tally->kinds.push_back(event->kind);
    if (event->kind == DRAV_EVENT_COMPLETION) tally->status = event->data.completion.status;
  }
};

int rounds() {
  const char *text = std::getenv("DRAV_SHUTDOWN_ROUNDS");
  return text != nullptr ? std::atoi(text) : 10;
}

TEST(Shutdown, EveryAsyncCallInFlightEndsExactlyOnceBeforeShutdownReturns) {
  unsetenv("DRAV_USE_SERVICE");
  drav_test::TempDir folder("drav-shutdown");
  const std::string path = folder.path().string();
  drav_globals_t globals{};
  globals.repository_path = DravString{path.data(), path.size()};
  constexpr int calls = 200;
  for (int round = 0; round < rounds(); ++round) {
    std::vector<CallTally> tallies(calls);
    for (int i = 0; i < calls; ++i) {
      // Two kinds of call: one that opens no repository and one that looks for it.
      if (i % 2 == 0) {
        drav_link_list_async(&globals, nullptr, reinterpret_cast<std::uint64_t>(&tallies[i]), &CallTally::callback);
      } else {
        drav_repository_flush_async(&globals, nullptr, reinterpret_cast<std::uint64_t>(&tallies[i]),
                                    &CallTally::callback);
      }
    }
    ASSERT_EQ(drav_shutdown(), 0u);
    for (int i = 0; i < calls; ++i) {
      std::lock_guard lock(tallies[i].mutex);
      const auto &kinds = tallies[i].kinds;
      ASSERT_FALSE(kinds.empty()) << "round " << round << ", call " << i << " saw no event at all";
      EXPECT_EQ(std::count(kinds.begin(), kinds.end(), DRAV_EVENT_END), 1) << "round " << round << ", call " << i;
      EXPECT_EQ(kinds.back(), DRAV_EVENT_END) << "round " << round << ", call " << i;
      ASSERT_GE(kinds.size(), 2u);
      EXPECT_EQ(kinds[kinds.size() - 2], DRAV_EVENT_COMPLETION) << "round " << round << ", call " << i;
      // The listing fails here (no repository), so it reports why before it completes; the
      // flush succeeds unless the shutdown cut it short, which it then reports the same way.
      if (i % 2 == 0) {
        EXPECT_EQ(tallies[i].status, 1u);
      }
      EXPECT_EQ(std::count(kinds.begin(), kinds.end(), DRAV_EVENT_ERROR), tallies[i].status == 0 ? 0 : 1)
          << "round " << round << ", call " << i;
    }
  }
}

}  // namespace
