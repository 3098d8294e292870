#include "drav_telemetry/meter_provider.h"

#include <mutex>
#include <shared_mutex>

namespace drav_telemetry {
namespace {

struct ProviderSlot {
    std::shared_mutex lock;
    std::shared_ptr<MeterProvider> provider = std::make_shared<MeterProvider>();
    // Set when a holder failed while holding the lock; readers then fall back to a no-op provider.
    bool broken = false;
};

// Both built on first use and never destroyed: the library's threads may still take meters and
// report while the process exits, and the exit handler that stops them was registered with the
// first call, before either was built, so it runs after the exit destroyed them.
ProviderSlot& slot() {
    static ProviderSlot* const instance = new ProviderSlot;
    return *instance;
}

std::mutex diagnostic_mutex;
DiagnosticSink& diagnostic_slot() {
    static DiagnosticSink* const sink = new DiagnosticSink;
    return *sink;
}

void emit_error(std::string_view text) {
    DiagnosticSink sink;
    {
        std::lock_guard<std::mutex> guard(diagnostic_mutex);
        sink = diagnostic_slot();
    }
    if (sink) sink("drav_telemetry::metrics", text);
}

}  // namespace

std::shared_ptr<MeterProvider> meter_provider() {
    ProviderSlot& s = slot();
    {
        std::shared_lock<std::shared_mutex> guard(s.lock);
        if (!s.broken) return s.provider;
    }
    emit_error("Failed to obtain read lock for meter provider, returning a no-op one");
    return std::make_shared<MeterProvider>();
}

Meter meter(std::string name) {
    auto provider = meter_provider();
    return provider->meter(std::move(name));
}

std::shared_ptr<MeterProvider> set_meter_provider(std::shared_ptr<MeterProvider> provider) {
    ProviderSlot& s = slot();
    std::unique_lock<std::shared_mutex> guard(s.lock);
    std::swap(s.provider, provider);
    return provider;
}

DiagnosticSink set_diagnostic_sink(DiagnosticSink sink) {
    std::lock_guard<std::mutex> guard(diagnostic_mutex);
    std::swap(diagnostic_slot(), sink);
    return sink;
}

void break_meter_provider_lock_for_testing(bool broken) {
    ProviderSlot& s = slot();
    std::unique_lock<std::shared_mutex> guard(s.lock);
    s.broken = broken;
}

}  // namespace drav_telemetry
