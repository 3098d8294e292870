#pragma once
// A small metrics meter: a provider hands out meters by name, meters create counters, gauges
// and histograms, and measurements reach the provider's readers. A provider without readers
// drops every measurement.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drav_telemetry/labels.h"

namespace drav_telemetry {

enum class InstrumentKind { CounterU64, GaugeU64, HistogramF64 };

struct InstrumentDescriptor {
    std::string name;
    std::string unit;
    std::string description;
    InstrumentKind kind = InstrumentKind::CounterU64;
    std::vector<double> boundaries;  // histograms only
};

// What a reader keeps of one instrument under one label set.
struct DataPoint {
    double sum = 0;            // counters: running total; gauges: last value; histograms: sum
    std::uint64_t count = 0;   // number of measurements
    std::vector<std::uint64_t> bucket_counts;  // histograms: boundaries.size() + 1 buckets
    double last = 0;
};

// Keeps every measurement in memory, aggregated by instrument name and labels.
class MetricReader {
public:
    void record(const InstrumentDescriptor& instrument, double value, const Labels& labels);
    std::optional<DataPoint> point(const std::string& instrument, const Labels& labels) const;
    std::optional<InstrumentDescriptor> descriptor(const std::string& instrument) const;

private:
    struct Series {
        InstrumentDescriptor descriptor;
        std::vector<std::pair<Labels, DataPoint>> points;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Series> series_;
};

class Sink;  // the readers a meter's instruments report to

class Counter {
public:
    void add(std::uint64_t value, const Labels& labels = {}) const;
    const InstrumentDescriptor& descriptor() const { return *descriptor_; }

private:
    friend class Meter;
    std::shared_ptr<const InstrumentDescriptor> descriptor_;
    std::shared_ptr<const Sink> sink_;
};

class Gauge {
public:
    void record(std::uint64_t value, const Labels& labels = {}) const;
    const InstrumentDescriptor& descriptor() const { return *descriptor_; }

private:
    friend class Meter;
    std::shared_ptr<const InstrumentDescriptor> descriptor_;
    std::shared_ptr<const Sink> sink_;
};

class Histogram {
public:
    void record(double value, const Labels& labels = {}) const;
    const InstrumentDescriptor& descriptor() const { return *descriptor_; }

private:
    friend class Meter;
    std::shared_ptr<const InstrumentDescriptor> descriptor_;
    std::shared_ptr<const Sink> sink_;
};

class Meter {
public:
    const std::string& name() const { return name_; }

    Counter u64_counter(std::string name, std::string unit = {}, std::string description = {}) const;
    Gauge u64_gauge(std::string name, std::string unit = {}, std::string description = {}) const;
    Histogram f64_histogram(std::string name, std::string unit, std::string description,
                            std::vector<double> boundaries) const;

private:
    friend class MeterProvider;
    std::string name_;
    std::shared_ptr<const Sink> sink_;
};

class MeterProvider {
public:
    // A provider built from an empty configuration: no readers, so measurements are dropped.
    MeterProvider();
    explicit MeterProvider(std::vector<std::shared_ptr<MetricReader>> readers);

    Meter meter(std::string name) const;
    bool has_readers() const;

private:
    std::shared_ptr<const Sink> sink_;
};

}  // namespace drav_telemetry
