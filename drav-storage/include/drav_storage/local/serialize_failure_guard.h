#pragma once
// Undoes a bucket file write that stopped before its temporary file was renamed into place.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "drav_storage/local/file_io.h"
#include "drav_storage/local/store_log.h"

namespace drav_storage::local {

// Sets the dirty flag again and removes the temporary file unless the write completed.
class SerializeFailureGuard {
public:
    SerializeFailureGuard(std::filesystem::path temp, std::atomic<std::uint8_t>& dirty)
        : temp_(std::move(temp)), dirty_(dirty) {}
    ~SerializeFailureGuard() {
        if (done_) return;
        dirty_.store(1, std::memory_order_release);
        std::error_code ec = remove_file(temp_);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            store_log(LogLevel::Warn, immutable_store_log_target,
                      "Failed to remove temporary file \"" + temp_.string() + "\": " + ec.message());
        }
    }
    SerializeFailureGuard(const SerializeFailureGuard&) = delete;
    SerializeFailureGuard& operator=(const SerializeFailureGuard&) = delete;
    void disarm() { done_ = true; }

private:
    std::filesystem::path temp_;
    std::atomic<std::uint8_t>& dirty_;
    bool done_ = false;
};

}  // namespace drav_storage::local
