#include "drav_storage/local/helper_threads.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <system_error>
#include <thread>

namespace drav_storage::local {

namespace {

// Enough for a flush's overlapping syncs; a step beyond them waits in the queue or is run by
// the one that needs it.
constexpr std::size_t kMaxHelpers = 16;
constexpr auto kKeepAlive = std::chrono::seconds(10);

class Helpers {
public:
    void run(std::function<void()> job) {
        std::unique_lock lock(mu_);
        queue_.push_back(std::move(job));
        if (waiting_ > signals_) {
            ++signals_;
            wake_.notify_one();
            return;
        }
        if (alive_ >= kMaxHelpers) return;
        ++alive_;
        const std::size_t number = started_++;
        lock.unlock();
        try {
            std::thread([this, number] { serve(number); }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: the job stays queued for a running helper, or for the one
            // that needs its outcome.
            lock.lock();
            --alive_;
        }
    }

    std::size_t alive() {
        std::lock_guard lock(mu_);
        return alive_;
    }

private:
    void serve(std::size_t number) {
        const std::string name = "drav-io-" + std::to_string(number);
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        std::unique_lock lock(mu_);
        for (;;) {
            if (!queue_.empty()) {
                std::function<void()> job = std::move(queue_.front());
                queue_.pop_front();
                lock.unlock();
                job();
                job = nullptr;
                lock.lock();
                continue;
            }
            // Each queued job wakes one waiting helper at most; one that wakes to find the job
            // taken by a helper that was busy goes back to waiting.
            ++waiting_;
            const bool signalled = wake_.wait_for(lock, kKeepAlive, [this] { return signals_ > 0; });
            --waiting_;
            if (!signalled) {
                --alive_;
                return;
            }
            --signals_;
        }
    }

    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::size_t alive_ = 0;
    std::size_t waiting_ = 0;  // helpers waiting for a job
    std::size_t signals_ = 0;  // wakes given and not yet taken by a waiting helper
    std::size_t started_ = 0;
};

// Never destroyed: helpers may still be waiting for work while the process exits. A child made
// by fork has none of the helpers and cannot use their lock and wake-up, whose state names
// threads it lacks (waking them would wait for them forever): it starts a pool of its own.
std::atomic<Helpers*> g_pool{nullptr};

Helpers& helpers() {
    static const bool registered = [] {
        g_pool.store(new Helpers, std::memory_order_release);
        ::pthread_atfork(nullptr, nullptr, [] { g_pool.store(new Helpers, std::memory_order_release); });
        return true;
    }();
    (void)registered;
    return *g_pool.load(std::memory_order_acquire);
}

}  // namespace

void run_on_helper(std::function<void()> job) { helpers().run(std::move(job)); }

std::size_t helper_threads_alive() { return helpers().alive(); }

}  // namespace drav_storage::local
