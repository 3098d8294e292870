/*
 * Registers a callback with the library's log on construction and stores a copy of each line it
 * receives, for reading back as a snapshot or searching by substring. One mutex guards the stored
 * lines between callback and readers.
 */
#pragma once
// Collects the log lines of the library while alive.

#include <mutex>
#include <string>
#include <vector>

#include "drav_base/log/log.h"

namespace store_test {

struct LogLine {
    std::uint32_t level;
    std::string target;
    std::string text;
};

class LogCapture {
public:
    LogCapture() {
        drav_base::log::set_log_level(drav_base::log::DravLogLevel::Debug);
        drav_base::log::set_log_callback([this](std::uint32_t level, const char* target, std::size_t target_len,
                                                const char* message, std::size_t message_len) {
            std::lock_guard<std::mutex> guard(mutex_);
            lines_.push_back({level, std::string(target, target_len), std::string(message, message_len)});
        });
    }
    // The callback captures this object's address, so it is unset before the members it writes to
    // are destroyed.
    ~LogCapture() { drav_base::log::set_log_callback(nullptr); }

    std::vector<LogLine> lines() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }
    bool contains(const std::string& fragment) const {
        // Searches the copy from lines(), which takes the mutex itself; holding it here too would
        // deadlock.
        for (const auto& line : lines()) {
            if (line.text.find(fragment) != std::string::npos) return true;
        }
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

}  // namespace store_test
