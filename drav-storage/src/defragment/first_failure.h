#pragma once
// The first failure among tasks that run at once: each task files its own failure when it
// ends, so the task that starts them sees it without waiting for anyone.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>

#include "drav_storage/errors/storage_error.h"

namespace drav_storage::defragment {

// A stage whose output nobody takes any more fails with this: the stage after it ended, by a
// failure of its own when there is one.
inline StorageError receiver_gone() { return StorageError::internal("stream send failed"); }
inline bool is_receiver_gone(const StorageError& error) { return error.message() == "stream send failed"; }

class FirstFailure {
public:
    void record(StorageError error) {
        std::lock_guard lock(mu_);
        if (failure_) return;
        failure_.emplace(std::move(error));
        failed_.store(true, std::memory_order_release);
    }
    // A task the runtime reports as failed (it threw or was cancelled) counts as `context`.
    void record_exception(const std::exception& e, const char* context) {
        record(StorageError::internal_with_context(drav_error_set::StringError{e.what()}, context));
    }
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    std::optional<StorageError> take() {
        std::lock_guard lock(mu_);
        return std::move(failure_);
    }

private:
    std::mutex mu_;
    std::optional<StorageError> failure_;
    std::atomic<bool> failed_{false};
};

}  // namespace drav_storage::defragment
