#pragma once
// The process-wide meter provider slot. Filled on first use with a provider that has no
// readers; the library never replaces it, tests and embedders may.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "drav_telemetry/metrics.h"

namespace drav_telemetry {

// A new reference to the provider in the slot. When the slot's lock is broken, emits the
// error-level diagnostic "Failed to obtain read lock for meter provider, returning a no-op one"
// and returns a fresh provider without readers.
std::shared_ptr<MeterProvider> meter_provider();

// A meter with this name from the provider in the slot.
Meter meter(std::string name);

// Replaces the provider in the slot; returns the previous one.
std::shared_ptr<MeterProvider> set_meter_provider(std::shared_ptr<MeterProvider> provider);

// The diagnostics facade: error-level events of the telemetry layer (target
// "drav_telemetry::metrics") go to this sink; none installed drops them.
using DiagnosticSink = std::function<void(std::string_view target, std::string_view text)>;
DiagnosticSink set_diagnostic_sink(DiagnosticSink sink);

// Marks the slot's lock broken, as a holder that failed while holding it would.
void break_meter_provider_lock_for_testing(bool broken);

}  // namespace drav_telemetry
