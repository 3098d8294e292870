// The host's and the renderer's trace calls through the recorder: scopes opened and closed on a
// thread become duration events (nested ones too), instants and counters land in the capture,
// and a capture is started and stopped through the host's trace service.

#include "nalvo/host/recorder_trace.h"

#include <gtest/gtest.h>

#include <string>

namespace nalvo::runtime::testing {
namespace {

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(RecorderTrace, HostAndRendererCallsLandInTheCapture) {
  PerformanceTraceRecorder recorder;
  RecorderTrace trace(recorder);
  nalvo::render::PerformanceTrace& renderer = trace;
  PerformanceTraceService& host = trace;

  renderer.scope_begin("frame", "Outside any capture");
  renderer.scope_end("frame", "Outside any capture");
  std::string error;
  ASSERT_TRUE(host.capture_start({"test", "", 1000}, &error)) << error;
  EXPECT_TRUE(host.capture_active());
  renderer.scope_begin("frame", "Frame");
  host.scope_begin("live-update", "Apply cooked snapshot", 7, 3);
  host.instant("assets", "Texture uploaded", 11, 12);
  renderer.counter("assets", "Resident GPU bytes", 4096);
  host.scope_end("live-update", "Apply cooked snapshot");
  renderer.scope_end("frame", "Frame");
  renderer.scope_end("frame", "an end without a begin changes nothing");

  const PerformanceCaptureResult result = host.capture_stop();
  ASSERT_TRUE(result.success) << result.message;
  EXPECT_FALSE(host.capture_active());
  const std::string& json = result.trace_json;
  EXPECT_EQ(count(json, "\"ph\":\"X\""), 2u) << json;
  EXPECT_NE(json.find("\"Frame\""), std::string::npos);
  EXPECT_NE(json.find("\"Apply cooked snapshot\""), std::string::npos);
  EXPECT_EQ(json.find("Outside any capture"), std::string::npos) << "nothing is recorded between captures";
  EXPECT_NE(json.find("\"Texture uploaded\""), std::string::npos);
  EXPECT_NE(json.find("\"Resident GPU bytes\""), std::string::npos);
}

}  // namespace
}  // namespace nalvo::runtime::testing
