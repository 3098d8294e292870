#include "drav_storage/write/write_tracker.h"

#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"

namespace drav_storage {

namespace rt = drav_base::runtime;

namespace {

void notify_one(WriteTracker::State& state) {
    if (state.notify.available_permits() == 0) state.notify.add_permits(1);
}

template <class T>
bool failed(const T& result) {
    return !result.ok();
}

// The body of a tracked task: run the store, keep its error if it is the first. The guard
// is released after the error is recorded (it is destroyed with the frame).
template <class T>
rt::Task<void> tracked_body(std::shared_ptr<WriteTracker::State> state, [[maybe_unused]] WriteTracker::DecGuard guard,
                            rt::ObservedTask<T> future) {
    T result = co_await std::move(future);
    if (failed(result)) {
        std::lock_guard lock(state->mu);
        if (!state->first_error) state->first_error.emplace(std::move(result).error());
    }
}

template <class T>
void spawn_tracked(const std::shared_ptr<WriteTracker::State>& state, rt::Task<T> future,
                   std::source_location where) {
    state->pending.fetch_add(1, std::memory_order_seq_cst);
    WriteTracker::DecGuard guard(state);
    rt::ObservedTask<T> observed(std::move(future), where);
    // The join handle is dropped: the task runs on without the caller, inside its context.
    (void)rt::runtime()->spawn(tracked_body<T>(state, std::move(guard), std::move(observed)));
}

}  // namespace

WriteTracker::DecGuard::~DecGuard() {
    if (!state_) return;
    if (state_->pending.fetch_sub(1, std::memory_order_seq_cst) == 1) notify_one(*state_);
}

void WriteTracker::spawn_leader(rt::Task<Result<WriteResult, StorageError>> future, std::source_location where) {
    spawn_tracked(state_, std::move(future), where);
}

void WriteTracker::register_follower(rt::Task<Status<StorageError>> future, std::source_location where) {
    spawn_tracked(state_, std::move(future), where);
}

rt::Task<Status<StorageError>> WriteTracker::await_all(std::shared_ptr<WriteTracker> handle) {
    if (!handle || handle.use_count() != 1) {
        handle.reset();
        co_return Err(StorageError::internal("WriteTracker::await_all called while another Arc handle is live"));
    }
    std::shared_ptr<State> state = handle->state_;
    handle.reset();
    while (state->pending.load(std::memory_order_acquire) != 0) {
        std::optional<rt::Semaphore::Permit> permit = co_await state->notify.acquire(1);
        if (permit) permit->forget();
    }
    std::optional<StorageError> error;
    {
        std::lock_guard lock(state->mu);
        error = std::exchange(state->first_error, std::nullopt);
    }
    if (error) co_return Err(std::move(*error));
    co_return Status<StorageError>{};
}

}  // namespace drav_storage
