/*
 * Checks the switch parser, the threshold of the timing line and the frame pacing window. Times
 * are passed in as values, so no test sleeps or depends on the machine's speed. The pacing object
 * carries state from one call to the next, so its calls must stay in time order.
 */
#include "frame_timing.h"

#include <gtest/gtest.h>

namespace nalvo::render {
namespace {

using namespace std::chrono_literals;

TEST(FrameTiming, EnvironmentSwitchValues) {
  // Matching is exact: "false" and "FALSE" switch off, but the mixed-case "False" counts as on.
  const std::pair<const char*, bool> cases[] = {{nullptr, false}, {"", false},     {"0", false}, {"false", false},
                                                {"FALSE", false}, {"1", true},     {"yes", true}, {"False", true}};
  for (auto [value, enabled] : cases) EXPECT_EQ(environment_switch_enabled(value), enabled) << (value ? value : "unset");
}

TEST(FrameTiming, OnlyStagesOfEightMillisecondsOrMorePrint) {
  EXPECT_FALSE(timing_line("draw-scene-items", "duration", 7'999'999ns));
  EXPECT_FALSE(timing_line("draw-scene-items", "duration", 7900us));
  EXPECT_EQ(timing_line("draw-scene-items", "duration", 8ms), "Nalvo timing draw-scene-items duration 8000us\n");
  // Microseconds are cut, not rounded: 12345.678 prints as 12345.
  EXPECT_EQ(timing_line("draw-frame-state", "mutex-hold", 12345678ns), "Nalvo timing draw-frame-state mutex-hold 12345us\n");
}

TEST(FrameTiming, PacingWindowPrintsAfterTwoSecondsOfRealTime) {
  FramePacing pacing;
  auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  EXPECT_FALSE(pacing.record(t0, 0.016f));
  EXPECT_FALSE(pacing.record(t0 + 1s, 0.020f));
  auto line = pacing.record(t0 + 2500ms, 0.010f);
  ASSERT_TRUE(line);
  // Three frames over 2.5 s; deltas 16, 20, 10 ms; callback intervals 1 s and 1.5 s.
  EXPECT_EQ(*line,
            "Nalvo timing frame-pacing fps 1.2 frames 3 avg-dt-ms 15.3333 min-dt-ms 10 max-dt-ms 20 "
            "avg-callback-ms 1250 min-callback-ms 1000 max-callback-ms 1500\n");
  // The next window starts at the print and still measures the interval across it.
  EXPECT_FALSE(pacing.record(t0 + 3500ms, 0.016f));
  // Two seconds after the print at 2.5 s the window closes with two frames and two intervals of 1
  // s.
  auto second = pacing.record(t0 + 4500ms, 0.016f);
  ASSERT_TRUE(second);
  EXPECT_NE(second->find("frames 2 "), std::string::npos) << *second;
  EXPECT_NE(second->find("min-callback-ms 1000 "), std::string::npos) << *second;
}

}  // namespace
}  // namespace nalvo::render
