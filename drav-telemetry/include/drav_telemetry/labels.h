#pragma once
// The labels attached to a measurement: an ordered list of (key, value) pairs that holds up to
// eight pairs without memory of its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace drav_telemetry {

using LabelValue = std::variant<std::string, bool, std::int64_t, double>;

struct KeyValue {
    std::string key;
    LabelValue value;
    friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

class Labels {
public:
    static constexpr std::size_t inline_capacity = 8;

    Labels() = default;
    Labels(std::initializer_list<KeyValue> pairs) {
        for (const auto& p : pairs) push(p);
    }

    void push(KeyValue pair) {
        if (size_ < inline_capacity) inline_[size_] = std::move(pair);
        else spilled_.push_back(std::move(pair));
        ++size_;
    }
    std::size_t size() const { return size_; }
    const KeyValue& operator[](std::size_t i) const { return i < inline_capacity ? inline_[i] : spilled_[i - inline_capacity]; }
    // True once more than eight pairs made the list take memory of its own.
    bool spilled() const { return !spilled_.empty(); }

    friend bool operator==(const Labels& a, const Labels& b) {
        if (a.size_ != b.size_) return false;
        for (std::size_t i = 0; i < a.size_; ++i) {
            if (!(a[i] == b[i])) return false;
        }
        return true;
    }

private:
    std::array<KeyValue, inline_capacity> inline_{};
    std::vector<KeyValue> spilled_;
    std::size_t size_ = 0;
};

}  // namespace drav_telemetry
