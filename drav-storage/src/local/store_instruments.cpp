#include "drav_storage/local/store_instruments.h"

#include "drav_telemetry/meter_provider.h"

namespace drav_storage::local {
namespace {

std::string instrument_name(std::string_view short_name) {
    std::string name(store_meter_name);
    name += '.';
    name += short_name;
    return name;
}

}  // namespace

// Never destroyed: stores are opened and flushed by work the runtime still runs while the
// process exits, after the exit destroyed what was built during the calls.
const drav_telemetry::Labels& store_attributes() {
    static const drav_telemetry::Labels* const attributes =
        new drav_telemetry::Labels{{"store", std::string("local")}};
    return *attributes;
}

drav_telemetry::Gauge InstrumentProvider::gauge(std::string_view name) {
    return drav_telemetry::meter(std::string(store_meter_name)).u64_gauge(instrument_name(name));
}

drav_telemetry::Counter InstrumentProvider::counter(std::string_view name) {
    return drav_telemetry::meter(std::string(store_meter_name)).u64_counter(instrument_name(name));
}

drav_telemetry::Labels InstrumentProvider::get_labels_for_operation_context(std::string_view context) {
    drav_telemetry::Labels labels;
    const auto& fixed = store_attributes();
    for (std::size_t i = 0; i < fixed.size(); ++i) labels.push(fixed[i]);
    labels.push({"context", std::string(context)});
    return labels;
}

CompactionInstruments CompactionInstruments::make_default() {
    return CompactionInstruments{
        InstrumentProvider::gauge("compaction_target_size"),
        InstrumentProvider::gauge("compaction_total_size"),
        InstrumentProvider::gauge("compaction_group_target_size"),
        InstrumentProvider::counter("compaction_group_evicted_count"),
        InstrumentProvider::gauge("compaction_group_evicted_size"),
        InstrumentProvider::gauge("compaction_group_final_total_size"),
        InstrumentProvider::gauge("compaction_final_size"),
    };
}

StoreInstruments StoreInstruments::make_default() {
    auto histogram = drav_telemetry::meter(std::string(store_meter_name))
                         .f64_histogram(instrument_name("operation_duration"), "milliseconds", "",
                                        {10, 30, 50, 100, 200, 300, 400, 500, 1200, 2000, 5000, 10000, 15000, 20000,
                                         30000, 60000});
    return StoreInstruments{std::move(histogram), CompactionInstruments::make_default()};
}

void StoreInstruments::record_operation(std::string_view context, bool success,
                                        std::chrono::steady_clock::duration elapsed) const {
    auto labels = InstrumentProvider::get_labels_for_operation_context(context);
    labels.push({"success", success});
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    operation_duration.record(static_cast<double>(ms), labels);
}

}  // namespace drav_storage::local
