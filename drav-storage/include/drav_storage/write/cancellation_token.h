#pragma once
// A cancellation token shared by clones: cancelling it wakes every task waiting on any clone,
// and a wait that starts after the cancellation returns at once.
#include <coroutine>
#include <memory>
#include <mutex>
#include <vector>

#include "drav_base/runtime/task.h"

namespace drav_storage {

class CancellationToken {
public:
    CancellationToken() : state_(std::make_shared<State>()) {}

    void cancel() const;
    bool is_cancelled() const;

    class Awaiter {
    public:
        explicit Awaiter(std::shared_ptr<struct CancellationTokenState> state) : state_(std::move(state)) {}
        Awaiter(Awaiter&& other) noexcept : state_(std::move(other.state_)) {}
        ~Awaiter();
        bool await_ready() const;
        bool await_suspend(std::coroutine_handle<> at);
        void await_resume() noexcept { waiting_ = nullptr; }

    private:
        std::shared_ptr<struct CancellationTokenState> state_;
        drav_base::runtime::detail::TaskCore* waiting_ = nullptr;
    };
    // Completes once the token is cancelled.
    Awaiter cancelled() const { return Awaiter(state_); }

private:
    using State = struct CancellationTokenState;
    std::shared_ptr<State> state_;
};

struct CancellationTokenState {
    std::mutex mu;
    bool cancelled = false;
    std::vector<drav_base::runtime::detail::TaskCore*> waiters;
};

}  // namespace drav_storage
