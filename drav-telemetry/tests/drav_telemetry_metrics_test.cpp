// The metrics meter: instruments report to the provider's readers, a provider without readers
// drops everything, and the process-wide slot falls back to such a provider when its lock is
// broken.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "drav_telemetry/meter_provider.h"

using namespace drav_telemetry;

namespace {

TEST(Labels, EightPairsNeedNoMemoryOfTheirOwn) {
    Labels labels;
    for (int i = 0; i < 8; ++i) labels.push({"k" + std::to_string(i), std::int64_t{i}});
    EXPECT_FALSE(labels.spilled());
    labels.push({"k8", true});
    EXPECT_TRUE(labels.spilled());
    ASSERT_EQ(labels.size(), 9u);
    EXPECT_EQ(labels[8], (KeyValue{"k8", true}));
    EXPECT_EQ(labels[3], (KeyValue{"k3", std::int64_t{3}}));
}

TEST(Instruments, ReadersAggregateByInstrumentAndLabels) {
    auto reader = std::make_shared<MetricReader>();
    MeterProvider provider({reader});
    Meter meter = provider.meter("m");
    auto histogram = meter.f64_histogram("m.latency", "milliseconds", "", {10, 100});
    Labels a{{"op", std::string("a")}}, b{{"op", std::string("b")}};
    for (double v : {5.0, 10.0, 11.0, 500.0}) histogram.record(v, a);
    histogram.record(1.0, b);
    auto point = reader->point("m.latency", a).value();
    EXPECT_EQ(point.count, 4u);
    EXPECT_DOUBLE_EQ(point.sum, 526.0);
    EXPECT_EQ(point.bucket_counts, (std::vector<std::uint64_t>{2, 1, 1}));  // a value on a boundary closes that bucket
    EXPECT_EQ(reader->point("m.latency", b)->count, 1u);

    auto counter = meter.u64_counter("m.count");
    counter.add(2);
    counter.add(3);
    EXPECT_DOUBLE_EQ(reader->point("m.count", {})->sum, 5.0);
    auto gauge = meter.u64_gauge("m.size");
    gauge.record(7);
    gauge.record(4);
    EXPECT_DOUBLE_EQ(reader->point("m.size", {})->sum, 4.0);
    EXPECT_EQ(reader->descriptor("m.latency")->unit, "milliseconds");
}

TEST(MeterProviderSlot, DefaultProviderHasNoReadersAndDropsMeasurements) {
    auto provider = meter_provider();
    EXPECT_FALSE(provider->has_readers());
    meter("any").u64_counter("any.count").add(1);  // dropped, never fails
}

TEST(MeterProviderSlot, InstalledProviderReceivesMeasurements) {
    auto reader = std::make_shared<MetricReader>();
    auto previous = set_meter_provider(std::make_shared<MeterProvider>(std::vector<std::shared_ptr<MetricReader>>{reader}));
    meter("x").u64_counter("x.count").add(4);
    EXPECT_DOUBLE_EQ(reader->point("x.count", {})->sum, 4.0);
    set_meter_provider(previous);
}

TEST(MeterProviderSlot, BrokenLockFallsBackToANoOpProviderAndSaysSoEachTime) {
    auto reader = std::make_shared<MetricReader>();
    auto previous = set_meter_provider(std::make_shared<MeterProvider>(std::vector<std::shared_ptr<MetricReader>>{reader}));
    std::vector<std::string> events;
    auto sink = set_diagnostic_sink([&](std::string_view target, std::string_view text) {
        events.push_back(std::string(target) + " " + std::string(text));
    });
    break_meter_provider_lock_for_testing(true);
    auto a = meter_provider();
    auto b = meter_provider();
    EXPECT_FALSE(a->has_readers());
    EXPECT_FALSE(b->has_readers());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "drav_telemetry::metrics Failed to obtain read lock for meter provider, returning a no-op one");
    break_meter_provider_lock_for_testing(false);
    EXPECT_TRUE(meter_provider()->has_readers());
    set_diagnostic_sink(sink);
    set_meter_provider(previous);
}

// What the exit handler below finds: the reader of the provider installed before the exit, and
// how many diagnostics reached the sink installed with it.
std::shared_ptr<MetricReader>* g_exit_reader = nullptr;
int g_exit_diagnostics = 0;

void measure_at_exit() {
    meter("at exit").u64_counter("exit.count").add(1);
    break_meter_provider_lock_for_testing(true);
    (void)meter_provider();  // says so through the sink
    const auto point = (*g_exit_reader)->point("exit.count", {});
    std::_Exit(point && point->sum == 1.0 && g_exit_diagnostics == 1 ? 7 : 8);
}

// The library's threads may still take meters while the process exits: the runtime they run on
// is stopped by an exit handler registered with the process's first call, before any call used
// the slot, and so run after the exit destroyed what was built later. The slot and the sink
// outlive every exit handler.
TEST(MeterProviderSlotDeathTest, AMeterTakenAsTheProcessExitsStillReachesTheInstalledProvider) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(measure_at_exit);
            g_exit_reader = new std::shared_ptr<MetricReader>(std::make_shared<MetricReader>());
            set_meter_provider(std::make_shared<MeterProvider>(std::vector<std::shared_ptr<MetricReader>>{*g_exit_reader}));
            set_diagnostic_sink([](std::string_view, std::string_view) { ++g_exit_diagnostics; });
            std::exit(0);
        },
        ::testing::ExitedWithCode(7), "");
}

}  // namespace
