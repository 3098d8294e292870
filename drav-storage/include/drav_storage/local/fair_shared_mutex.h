#pragma once
// A read-write lock in which a waiting writer holds back readers that come after it, so that a
// stream of lookups cannot starve a writer (a bucket write, a group split).

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace drav_storage::local {

class FairSharedMutex {
public:
    void lock() {
        std::unique_lock<std::mutex> guard(mutex_);
        ++waiting_writers_;
        writers_cv_.wait(guard, [&] { return !writer_ && readers_ == 0; });
        --waiting_writers_;
        writer_ = true;
    }

    void unlock() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            writer_ = false;
        }
        writers_cv_.notify_one();
        readers_cv_.notify_all();
    }

    void lock_shared() {
        std::unique_lock<std::mutex> guard(mutex_);
        readers_cv_.wait(guard, [&] { return !writer_ && waiting_writers_ == 0; });
        ++readers_;
    }

    template <class Rep, class Period>
    bool try_lock_shared_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock<std::mutex> guard(mutex_);
        if (!readers_cv_.wait_for(guard, timeout, [&] { return !writer_ && waiting_writers_ == 0; })) {
            return false;
        }
        ++readers_;
        return true;
    }

    // A read lock when no writer holds it or waits for it, at once; else none.
    bool try_lock_shared() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (writer_ || waiting_writers_ != 0) return false;
        ++readers_;
        return true;
    }

    bool try_lock() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (writer_ || readers_ != 0) return false;
        writer_ = true;
        return true;
    }

    void unlock_shared() {
        bool wake_writer;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            --readers_;
            wake_writer = readers_ == 0 && waiting_writers_ > 0;
        }
        if (wake_writer) writers_cv_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable readers_cv_;
    std::condition_variable writers_cv_;
    int readers_ = 0;
    int waiting_writers_ = 0;
    bool writer_ = false;
};

}  // namespace drav_storage::local
