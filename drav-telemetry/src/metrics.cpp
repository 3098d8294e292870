/*
 * Carries each measurement from an instrument to the readers, which aggregate it in memory. A
 * provider wraps its readers in one Sink; its meters and their instruments share that Sink by
 * pointer, so an instrument keeps reporting after its meter and provider are gone. Recording runs
 * on the caller's thread, one reader after the other, and each reader locks its own mutex.
 */
#include "drav_telemetry/metrics.h"

#include <algorithm>

namespace drav_telemetry {

// The reader list never changes after construction, so record and empty read it without a lock.
class Sink {
public:
    explicit Sink(std::vector<std::shared_ptr<MetricReader>> readers) : readers_(std::move(readers)) {}
    void record(const InstrumentDescriptor& instrument, double value, const Labels& labels) const {
        for (const auto& reader : readers_) reader->record(instrument, value, labels);
    }
    bool empty() const { return readers_.empty(); }

private:
    std::vector<std::shared_ptr<MetricReader>> readers_;
};

void MetricReader::record(const InstrumentDescriptor& instrument, double value, const Labels& labels) {
    std::lock_guard<std::mutex> guard(mutex_);
    // The first measurement creates the series, so an instrument that has not measured yet is
    // unknown to point and descriptor. The key is the instrument name alone: meters that use the
    // same name feed one series.
    Series& series = series_[instrument.name];
    series.descriptor = instrument;
    auto it = std::find_if(series.points.begin(), series.points.end(),
                           [&](const auto& p) { return p.first == labels; });
    if (it == series.points.end()) {
        DataPoint fresh;
        if (instrument.kind == InstrumentKind::HistogramF64) fresh.bucket_counts.assign(instrument.boundaries.size() + 1, 0);
        series.points.emplace_back(labels, std::move(fresh));
        // Appending may reallocate the vector and invalidate the iterator, so it is taken again
        // from the end.
        it = std::prev(series.points.end());
    }
    DataPoint& point = it->second;
    ++point.count;
    point.last = value;
    switch (instrument.kind) {
        case InstrumentKind::CounterU64:
            point.sum += value;
            break;
        case InstrumentKind::GaugeU64:
            // A gauge keeps only its latest value here: after 7 and then 4, sum is 4 while count
            // is 2.
            point.sum = value;
            break;
        case InstrumentKind::HistogramF64: {
            point.sum += value;
            // A value equal to a boundary counts in the bucket that the boundary closes.
            auto bucket = std::lower_bound(instrument.boundaries.begin(), instrument.boundaries.end(), value) -
                          instrument.boundaries.begin();
            // The search needs ascending boundaries. With {10, 100}, 5 and 10 go to bucket 0, 11
            // to bucket 1, and 500 finds no boundary, which gives index 2, the extra last bucket.
            ++point.bucket_counts[static_cast<std::size_t>(bucket)];
            break;
        }
    }
}

// Returns a copy made under the lock, so later measurements do not change it. An unknown
// instrument and an unseen label set both give no value.
std::optional<DataPoint> MetricReader::point(const std::string& instrument, const Labels& labels) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto series = series_.find(instrument);
    if (series == series_.end()) return std::nullopt;
    for (const auto& [l, p] : series->second.points) {
        if (l == labels) return p;
    }
    return std::nullopt;
}

std::optional<InstrumentDescriptor> MetricReader::descriptor(const std::string& instrument) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto series = series_.find(instrument);
    if (series == series_.end()) return std::nullopt;
    return series->second.descriptor;
}

void Counter::add(std::uint64_t value, const Labels& labels) const {
    // A default-constructed counter has neither sink nor descriptor; testing the sink first drops
    // the measurement before the descriptor is dereferenced. The conversion to double is exact up
    // to 2^53.
    if (sink_ && !sink_->empty()) sink_->record(*descriptor_, static_cast<double>(value), labels);
}

void Gauge::record(std::uint64_t value, const Labels& labels) const {
    if (sink_ && !sink_->empty()) sink_->record(*descriptor_, static_cast<double>(value), labels);
}

void Histogram::record(double value, const Labels& labels) const {
    if (sink_ && !sink_->empty()) sink_->record(*descriptor_, value, labels);
}

namespace {
std::shared_ptr<const InstrumentDescriptor> describe(std::string name, std::string unit, std::string description,
                                                     InstrumentKind kind, std::vector<double> boundaries = {}) {
    auto d = std::make_shared<InstrumentDescriptor>();
    d->name = std::move(name);
    d->unit = std::move(unit);
    d->description = std::move(description);
    d->kind = kind;
    d->boundaries = std::move(boundaries);
    return d;
}
}  // namespace

Counter Meter::u64_counter(std::string name, std::string unit, std::string description) const {
    Counter c;
    c.descriptor_ = describe(std::move(name), std::move(unit), std::move(description), InstrumentKind::CounterU64);
    c.sink_ = sink_;
    return c;
}

Gauge Meter::u64_gauge(std::string name, std::string unit, std::string description) const {
    Gauge g;
    g.descriptor_ = describe(std::move(name), std::move(unit), std::move(description), InstrumentKind::GaugeU64);
    g.sink_ = sink_;
    return g;
}

Histogram Meter::f64_histogram(std::string name, std::string unit, std::string description,
                               std::vector<double> boundaries) const {
    Histogram h;
    h.descriptor_ = describe(std::move(name), std::move(unit), std::move(description), InstrumentKind::HistogramF64,
                             std::move(boundaries));
    h.sink_ = sink_;
    return h;
}

// An empty Sink rather than a null one lets has_readers dereference it unchecked.
MeterProvider::MeterProvider() : sink_(std::make_shared<Sink>(std::vector<std::shared_ptr<MetricReader>>{})) {}

MeterProvider::MeterProvider(std::vector<std::shared_ptr<MetricReader>> readers)
    : sink_(std::make_shared<Sink>(std::move(readers))) {}

// The name stays in the meter and is not added to instrument names.
Meter MeterProvider::meter(std::string name) const {
    Meter m;
    m.name_ = std::move(name);
    m.sink_ = sink_;
    return m;
}

bool MeterProvider::has_readers() const { return !sink_->empty(); }

}  // namespace drav_telemetry
