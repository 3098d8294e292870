#pragma once
// The threads the stores' blocking steps (syncs, bucket loads) overlap on, so that a flush
// waits for the disk once for several of them: those of the runtime's blocking pool, within
// the library's thread budget.
//
// Nothing ever waits for a helper to become free: a step a helper has not started yet is run
// by whoever needs its outcome, so steps that wait for other steps cannot run out of threads,
// and without any helper every step still runs.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace drav_storage::local {

// Queues `job` for the next free thread of the runtime's blocking pool (threads start as jobs
// wait, up to the pool's limit, and end after a while idle, so an idle library holds none).
// Without a runtime the job is dropped: callers run what no helper took. Nothing joins the
// job: it must not throw.
void run_on_helper(std::function<void()> job);

// A step started beside the caller: a helper runs it, or the first `get` does when no helper
// has started it yet. `get` may be called from several threads, as often as needed; the
// handle's end waits for the step as `get` does.
template <class R>
class Beside {
public:
    Beside() = default;
    Beside(Beside&&) noexcept = default;
    Beside& operator=(Beside&& other) {
        finish();
        state_ = std::move(other.state_);
        return *this;
    }
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;
    ~Beside() { finish(); }

    template <class F>
    static Beside start(F&& f) {
        Beside beside;
        beside.state_ = std::make_shared<State>(std::function<R()>(std::forward<F>(f)));
        run_on_helper([state = beside.state_] { state->run_if_queued(); });
        return beside;
    }

    bool valid() const { return state_ != nullptr; }

    // Runs the step here unless a helper has taken it already; returns without waiting for a
    // helper that has.
    void run_unless_taken() const { state_->run_if_queued(); }
    // Drops the step unless a helper has taken it (then waits for it to end).
    void drop() {
        if (!state_) return;
        state_->drop_if_queued();
        state_->wait_done();
        state_.reset();
    }

    // The step's outcome (it throws what the step threw).
    const R& get() const {
        state_->run_if_queued();
        return state_->wait();
    }

private:
    // A step no one waits for any more is finished first: what it uses need only outlive the
    // handle.
    void finish() {
        if (!state_) return;
        state_->run_if_queued();
        state_->wait_done();
        state_.reset();
    }

    struct State {
        explicit State(std::function<R()> f) : step(std::move(f)) {}

        void run_if_queued() {
            {
                std::lock_guard lock(mu);
                if (taken) return;
                taken = true;
            }
            std::optional<R> out;
            std::exception_ptr thrown;
            try {
                out.emplace(step());
            } catch (...) {
                thrown = std::current_exception();
            }
            std::lock_guard lock(mu);
            result = std::move(out);
            error = thrown;
            done = true;
            step = nullptr;
            finished.notify_all();
        }

        void drop_if_queued() {
            std::function<R()> dropped;
            std::lock_guard lock(mu);
            if (taken) return;
            taken = true;
            done = true;
            dropped.swap(step);
        }

        void wait_done() {
            std::unique_lock lock(mu);
            finished.wait(lock, [this] { return done; });
        }

        const R& wait() {
            wait_done();
            std::lock_guard lock(mu);
            if (error) std::rethrow_exception(error);
            return *result;
        }

        std::mutex mu;
        std::condition_variable finished;
        std::function<R()> step;
        bool taken = false;
        bool done = false;
        std::optional<R> result;
        std::exception_ptr error;
    };

    std::shared_ptr<State> state_;
};

}  // namespace drav_storage::local
