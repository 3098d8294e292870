// The metrics meter: instruments report to the provider's readers, a provider without readers
// drops everything, and the process-wide slot falls back to such a provider when its lock is
// broken.
#include <gtest/gtest.h>

#include <string>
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

}  // namespace
