/*
 * Lets tasks wait for a one-time signal. The flag and the waiter list share one mutex, so each
 * waiter either sees the flag or is on the list when cancel empties it.
 */
#include "drav_storage/write/cancellation_token.h"

#include <algorithm>

#include "drav_base/runtime/wait_list.h"

namespace drav_storage {

using drav_base::runtime::detail::TaskCore;

void CancellationToken::cancel() const {
    // Outlives the lock scope below, so its destructor runs with the mutex released.
    drav_base::runtime::detail::WakeBatch wake;
    {
        std::lock_guard lock(state_->mu);
        if (state_->cancelled) return;
        state_->cancelled = true;
        for (TaskCore* waiter : state_->waiters) wake.add(waiter);
        state_->waiters.clear();
    }
}

bool CancellationToken::is_cancelled() const {
    std::lock_guard lock(state_->mu);
    return state_->cancelled;
}

CancellationToken::Awaiter::~Awaiter() {
    if (!waiting_ || !state_) return;
    std::lock_guard lock(state_->mu);
    auto& waiters = state_->waiters;
    // Removes the raw pointer of a task destroyed while waiting; after a cancel the list no longer
    // holds it.
    waiters.erase(std::remove(waiters.begin(), waiters.end(), waiting_), waiters.end());
}

bool CancellationToken::Awaiter::await_ready() const {
    std::lock_guard lock(state_->mu);
    return state_->cancelled;
}

bool CancellationToken::Awaiter::await_suspend(std::coroutine_handle<> at) {
    TaskCore* me = drav_base::runtime::detail::suspending_task(at);
    std::lock_guard lock(state_->mu);
    // Checked again because cancel may have run since await_ready; a waiter added after that would
    // never be woken.
    if (state_->cancelled) return false;
    state_->waiters.push_back(me);
    waiting_ = me;
    return true;
}

}  // namespace drav_storage
