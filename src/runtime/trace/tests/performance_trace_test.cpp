/*
 * Drives the recorder with a hand-moved clock, so durations and statistics come out as exact
 * numbers. Each test builds its own recorder, emits events, stops the capture and checks the
 * returned JSON, mostly parsed and in places as raw text where the number format or escaping
 * matters. Together they cover the category filter, the capacity limit, frame statistics, scopes
 * that cross the edges of a capture, flows between threads and escaping.
 */
#include "nalvo/trace/performance_trace.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

namespace nalvo::runtime {
namespace {

using nlohmann::json;

// Shared by the tests and never reset, so they may rely only on time differences. It is atomic
// because a worker thread reads it as well.
std::atomic<std::uint64_t> fake_ns{1'000'000'000};
std::uint64_t fake_clock() { return fake_ns.load(); }
void advance_ms(double ms) { fake_ns += static_cast<std::uint64_t>(ms * 1e6); }

struct Documents {
  json summary;
  json trace;
};

// json::parse throws on malformed text, so using this helper also checks that both documents are
// valid JSON.
Documents stop_and_parse(PerformanceTraceRecorder& r) {
  const TraceCaptureResult result = r.stop();
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.message, "Vesk performance capture completed");
  return {json::parse(result.summary), json::parse(result.trace)};
}

// The recorded events of a trace document, without the metadata events.
std::vector<json> recorded(const json& trace) {
  std::vector<json> out;
  for (const json& e : trace["traceEvents"]) {
    if (e["ph"] != "M") out.push_back(e);
  }
  return out;
}

TEST(PerformanceTrace, CategoriesAreTrimmedCheckedAndFiltered) {
  PerformanceTraceRecorder r(fake_clock);
  std::string error;
  // The valid first entry does not help: the second differs in case, and one unknown name refuses
  // the whole start.
  EXPECT_FALSE(r.start({"", "frame, Frame", 0}, &error));
  EXPECT_EQ(error, "unknown Vesk performance category: Frame");
  EXPECT_FALSE(r.active());
  // The blanks and the tab are trimmed, the empty piece is skipped and the repeated name
  // collapses, leaving frame and lua. Of the four events below, assets and physics are filtered
  // out.
  ASSERT_TRUE(r.start({"", "  frame, ,lua,frame\t", 0}, &error));
  r.instant("frame", "a", 1, 2);
  r.instant("lua", "b", 0, 0);
  r.instant("assets", "c", 0, 0);
  r.counter("physics", "d", 1.5);
  const Documents d = stop_and_parse(r);
  const std::vector<json> events = recorded(d.trace);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["name"], "a");
  EXPECT_EQ(events[0]["args"]["argument0"], 1);
  EXPECT_EQ(events[1]["cat"], "lua");
  EXPECT_FALSE(events[1]["args"].contains("argument0"));
  // Events rejected by the filter are not counted as dropped.
  EXPECT_EQ(d.summary["droppedEvents"], 0);

  // Nothing is recorded once stopped, and a second stop reports that.
  r.instant("frame", "late", 0, 0);
  const TraceCaptureResult again = r.stop();
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.message, "no Vesk performance capture is active");
  EXPECT_TRUE(again.trace.empty());
}

TEST(PerformanceTrace, CapacityIsBoundedAndOverflowCounted) {
  PerformanceTraceRecorder r(fake_clock);
  // The request for 10 events is raised to the minimum of 1000, so the 1005 counters below leave 5
  // dropped.
  ASSERT_TRUE(r.start({"", "", 10}, nullptr));
  std::string error;
  EXPECT_FALSE(r.start({"", "", 10}, &error));
  EXPECT_EQ(error, "a Vesk performance capture is already active");
  for (int i = 0; i < 1005; ++i) r.counter("assets", "n", i);
  const Documents d = stop_and_parse(r);
  EXPECT_EQ(d.summary["eventCount"], 1000);
  EXPECT_EQ(d.summary["droppedEvents"], 5);
  EXPECT_EQ(d.summary["label"], "Vesk profile");
}

TEST(PerformanceTrace, FrameStatisticsAndHotspots) {
  PerformanceTraceRecorder r(fake_clock);
  ASSERT_TRUE(r.start({std::string(200, 'L'), "", 0}, nullptr));
  for (double ms : {10.0, 20.0, 30.0, 40.0}) {
    // The scope ends with the loop body, after the clock has moved, so its duration is exactly ms.
    PerformanceTraceRecorder::Scope frame(r, "frame", "Frame");
    advance_ms(ms);
  }
  for (int i = 0; i < 25; ++i) {
    // Scope keeps only a view of the name. The string is declared first and so destroyed last,
    // which keeps it alive for the scope's destructor.
    const std::string name = "scope " + std::to_string(i);
    PerformanceTraceRecorder::Scope s(r, "rendering", name);
    advance_ms(1 + i);
  }
  const TraceCaptureResult result = r.stop();
  const json summary = json::parse(result.summary);
  EXPECT_EQ(summary["label"].get<std::string>().size(), 120u);
  const json& frames = summary["frames"];
  EXPECT_EQ(frames["count"], 4);
  // The average is (10 + 20 + 30 + 40) / 4 = 25. Both percentiles round up to rank 4, the 40 ms
  // frame; three frames exceed 16.67 ms and one exceeds 33.33 ms. The raw text is searched because
  // parsing would lose the three decimals.
  EXPECT_NE(result.summary.find("\"averageCpuMs\":25.000,\"p95CpuMs\":40.000,\"p99CpuMs\":40.000,\"maximumCpuMs\":40.000,"
                                "\"over16_67Ms\":3,\"over33_33Ms\":1"),
            std::string::npos)
      << result.summary;
  const json& hotspots = summary["hotspots"];
  // There are 26 names for 20 places. Frame leads with 100 ms, then scope 24 with 25 ms, down to
  // scope 6 with 7 ms.
  ASSERT_EQ(hotspots.size(), 20u);
  EXPECT_EQ(hotspots[0]["name"], "Frame");
  EXPECT_EQ(hotspots[0]["totalMs"], 100.0);
  EXPECT_EQ(hotspots[1]["name"], "scope 24");
  EXPECT_EQ(hotspots[19]["name"], "scope 6");
  // Durations are microseconds from the start of the capture.
  const std::vector<json> events = recorded(json::parse(result.trace));
  // The second frame: it begins after the first one's 10 ms and lasts 20 ms.
  EXPECT_EQ(events[1]["ph"], "X");
  EXPECT_EQ(events[1]["dur"], 20000.0);
  EXPECT_EQ(events[1]["ts"], 10000.0);
}

TEST(PerformanceTrace, EmptyCaptureAndScopesAcrossItsEdges) {
  PerformanceTraceRecorder r(fake_clock);
  // Opened before the capture, so it stays silent although it ends during it.
  std::optional<PerformanceTraceRecorder::Scope> before(std::in_place, r, "frame", "Before");
  ASSERT_TRUE(r.start({"run", "", 0}, nullptr));
  before.reset();
  // Opened during the capture but ended after stop, so append discards its event.
  std::optional<PerformanceTraceRecorder::Scope> across(std::in_place, r, "frame", "Across");
  const TraceCaptureResult result = r.stop();
  across.reset();
  EXPECT_NE(result.summary.find("\"frames\":{\"count\":0,\"averageCpuMs\":0.000,\"p95CpuMs\":0.000,\"p99CpuMs\":0.000,"
                                "\"maximumCpuMs\":0.000,\"over16_67Ms\":0,\"over33_33Ms\":0},\"hotspots\":[]}"),
            std::string::npos)
      << result.summary;
  EXPECT_TRUE(recorded(json::parse(result.trace)).empty());
}

TEST(PerformanceTrace, FlowsThreadsAndEscaping) {
  PerformanceTraceRecorder r(fake_clock);
  r.set_scope("proj", "main", "Scenes/A.usda", "rt-1");
  r.set_frame(7, 3, 99);
  ASSERT_TRUE(r.start({"", "", 0}, nullptr));
  r.flow_begin("assets", "Mesh fetch", 42);
  // Joining before going on fixes the event order and gets the thread's name in before stop.
  std::thread([&] {
    r.set_thread_name("Decode worker");
    r.flow_end("assets", "Mesh fetch", 42);
  }).join();
  r.instant("runtime", std::string("say \"hi\"\x01", 10), 0, 0);
  const TraceCaptureResult result = r.stop();
  EXPECT_NE(result.trace.find(R"("name":"say \"hi\"\u0001")"), std::string::npos) << result.trace;
  const json trace = json::parse(result.trace);
  const std::vector<json> events = recorded(trace);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["ph"], "s");
  EXPECT_EQ(events[0]["id"], "42");
  // The flow id is stored in argument0 but must appear only as id.
  EXPECT_FALSE(events[0]["args"].contains("argument0"));
  EXPECT_EQ(events[1]["ph"], "f");
  EXPECT_EQ(events[1]["bp"], "e");
  EXPECT_NE(events[0]["tid"], events[1]["tid"]);
  EXPECT_EQ(events[2]["args"]["frame"], 7);
  EXPECT_EQ(events[2]["args"]["tick"], 99);
  std::set<std::string> names;
  for (const json& e : trace["traceEvents"]) {
    if (e["ph"] == "M") names.insert(e["args"]["name"].get<std::string>());
  }
  EXPECT_EQ(names, (std::set<std::string>{"Vesk Player", "Main / Render", "Decode worker"}));
  EXPECT_EQ(trace["veskSummary"]["scope"]["runtimeId"], "rt-1");
  EXPECT_EQ(json::parse(r.capabilities_json())["active"], false);
}

TEST(PerformanceTrace, EscapesControlBytesOnly) {
  // Twelve bytes: 0x1f is the last control value to be escaped, while 0x7f and the two bytes of a
  // UTF-8 character pass unchanged.
  EXPECT_EQ(trace_json_escape(std::string("a\b\t\n\f\r\"\\\x1f\x7f\xc3\xa9", 12)),
            std::string("a\\b\\t\\n\\f\\r\\\"\\\\\\u001f\x7f\xc3\xa9"));
}

}  // namespace
}  // namespace nalvo::runtime
