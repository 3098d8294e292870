#pragma once
// The metric instruments of the local immutable store, created from meters named
// "zorq.store.immutable.local".

#include <chrono>
#include <string>
#include <string_view>

#include "drav_telemetry/labels.h"
#include "drav_telemetry/metrics.h"

namespace drav_storage::local {

inline constexpr std::string_view store_meter_name = "zorq.store.immutable.local";

class InstrumentProvider {
public:
    // A u64 gauge named "<meter>.<name>", without unit or description, from a fresh meter.
    static drav_telemetry::Gauge gauge(std::string_view name);
    static drav_telemetry::Counter counter(std::string_view name);
    // The store's fixed labels (store = "local") followed by context = `context`.
    static drav_telemetry::Labels get_labels_for_operation_context(std::string_view context);
};

// The fixed label set of the stores: one pair, store = "local".
const drav_telemetry::Labels& store_attributes();

struct CompactionInstruments {
    drav_telemetry::Gauge target_size;
    drav_telemetry::Gauge total_size;
    drav_telemetry::Gauge group_target_size;
    drav_telemetry::Counter group_evicted_count;
    drav_telemetry::Gauge group_evicted_size;
    drav_telemetry::Gauge group_final_total_size;
    drav_telemetry::Gauge final_size;

    static CompactionInstruments make_default();
};

struct StoreInstruments {
    drav_telemetry::Histogram operation_duration;
    CompactionInstruments compaction;

    static StoreInstruments make_default();

    // Records an operation's elapsed time in whole milliseconds with the labels store, context
    // and success.
    void record_operation(std::string_view context, bool success, std::chrono::steady_clock::duration elapsed) const;
};

}  // namespace drav_storage::local
