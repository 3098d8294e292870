// The store's instruments: names, units, bucket boundaries and the labels of a measurement.
#include <gtest/gtest.h>

#include <cstdlib>

#include "drav_storage/local/file_io.h"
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

// Stores are opened, read and flushed by work the runtime still runs while the process exits: the
// exit stops the runtime only in a handler registered with the process's first call, before any
// store built the objects below, and so after the exit destroyed what was built later. Each row is
// a use such work makes; the handler below, registered before the object is built, makes it after
// the exit has run its destructor, if it has one.
struct AtExitUse {
    const char* name;
    bool (*use)();
};
const AtExitUse kAtExitUses[] = {
    {"an operation's labels", [] { return InstrumentProvider::get_labels_for_operation_context("flush").size() == 2; }},
    {"a short read's error", [] { return end_of_file_error().message() == "failed to fill whole buffer"; }},
};
const AtExitUse* g_at_exit_use = nullptr;

void use_at_exit() { std::_Exit(g_at_exit_use->use() ? 7 : 8); }

TEST(StoreStaticsDeathTest, WhatStoresShareOutlivesTheProcessExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const AtExitUse& row : kAtExitUses) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(
            {
                g_at_exit_use = &row;
                std::atexit(use_at_exit);
                (void)row.use();  // built now, after the handler
                std::exit(0);
            },
            ::testing::ExitedWithCode(7), "");
    }
}

}  // namespace
