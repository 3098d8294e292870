#pragma once
// Lets one operation store many fragments without waiting for each: leader and follower
// stores run as counted background tasks, and await_all waits for every one of them and
// returns the first failure any of them reported.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <utility>

#include "drav_base/runtime/semaphore.h"
#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_storage/errors/storage_error.h"
#include "drav_storage/fragment.h"
#include "drav_storage/result.h"

namespace drav_storage {

using WriteResult = std::pair<drav_base::Address, Fragment>;

class WriteTracker {
public:
    struct State {
        std::atomic<std::size_t> pending{0};
        drav_base::runtime::Semaphore notify{0};  // at most one remembered notification
        std::mutex mu;
        std::optional<StorageError> first_error;
    };

    // Lowers `pending` when released, however the task ends (also dropped unstarted).
    class DecGuard {
    public:
        explicit DecGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}
        DecGuard(DecGuard&& other) noexcept = default;
        DecGuard& operator=(DecGuard&&) = delete;
        ~DecGuard();

    private:
        std::shared_ptr<State> state_;
    };

    WriteTracker() : state_(std::make_shared<State>()) {}

    void spawn_leader(drav_base::runtime::Task<Result<WriteResult, StorageError>> future,
                      std::source_location where = std::source_location::current());
    void register_follower(drav_base::runtime::Task<Status<StorageError>> future,
                           std::source_location where = std::source_location::current());

    // Consumes the caller's handle; fails at once when another holder of it exists.
    static drav_base::runtime::Task<Status<StorageError>> await_all(std::shared_ptr<WriteTracker> handle);

    std::size_t pending() const { return state_->pending.load(); }

private:
    std::shared_ptr<State> state_;
};

}  // namespace drav_storage
