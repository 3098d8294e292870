// The store's instruments: names, units, bucket boundaries and the labels of a measurement.
#include <gtest/gtest.h>

#include "drav_storage/local/immutable_store.h"
#include "drav_storage/local/store_instruments.h"
#include "drav_telemetry/meter_provider.h"

using namespace drav_storage::local;
using drav_telemetry::KeyValue;

namespace {

TEST(StoreInstruments, LabelsOfAnOperation) {
    auto labels = InstrumentProvider::get_labels_for_operation_context("evict");
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(labels[0], (KeyValue{"store", std::string("local")}));
    EXPECT_EQ(labels[1], (KeyValue{"context", std::string("evict")}));
}

TEST(StoreInstruments, DurationHistogramAndCompactionInstruments) {
    auto instruments = StoreInstruments::make_default();
    const auto& d = instruments.operation_duration.descriptor();
    EXPECT_EQ(d.name, "zorq.store.immutable.local.operation_duration");
    EXPECT_EQ(d.unit, "milliseconds");
    EXPECT_EQ(d.boundaries, (std::vector<double>{10, 30, 50, 100, 200, 300, 400, 500, 1200, 2000, 5000, 10000, 15000,
                                                 20000, 30000, 60000}));
    EXPECT_EQ(instruments.compaction.target_size.descriptor().name, "zorq.store.immutable.local.compaction_target_size");
    EXPECT_EQ(instruments.compaction.group_evicted_count.descriptor().kind, drav_telemetry::InstrumentKind::CounterU64);
    EXPECT_EQ(instruments.compaction.final_size.descriptor().name, "zorq.store.immutable.local.compaction_final_size");
    EXPECT_TRUE(instruments.compaction.final_size.descriptor().unit.empty());
}

TEST(StoreInstruments, AnOperationOfOnePointNineSecondsRecords1900) {
    auto reader = std::make_shared<drav_telemetry::MetricReader>();
    auto previous = drav_telemetry::set_meter_provider(
        std::make_shared<drav_telemetry::MeterProvider>(std::vector<std::shared_ptr<drav_telemetry::MetricReader>>{reader}));
    // Each opened store creates its instruments from the provider in the slot.
    auto store = LocalImmutableStore::open(std::nullopt, {}).value();
    store->instruments().record_operation("compact", false, std::chrono::microseconds(1'900'700));
    auto labels = InstrumentProvider::get_labels_for_operation_context("compact");
    labels.push({"success", false});
    auto point = reader->point("zorq.store.immutable.local.operation_duration", labels);
    ASSERT_TRUE(point);
    EXPECT_DOUBLE_EQ(point->last, 1900.0);
    drav_telemetry::set_meter_provider(previous);
}

}  // namespace
