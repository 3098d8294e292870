#pragma once
// Store-wide steps (group flushes, bucket loads, conversions) block on the disk one at a time:
// a few threads take them in turn so that their waits overlap.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "drav_storage/local/helper_threads.h"
#include "drav_storage/result.h"

namespace drav_storage::local {

// Runs step(i) for every i below `count` on up to `threads` threads, the caller's among them,
// each taking the next index until none is left; returns once every step has returned. The
// other threads are the stores' helpers: one that starts after the caller took the last index
// does nothing, and the caller waits only for those running a step.
template <class Step>
void spread_on_threads(std::size_t count, std::size_t threads, Step&& step) {
    struct Spread {
        std::atomic<std::size_t> next{0};
        std::mutex mu;
        std::condition_variable idle;
        std::size_t running = 0;
        bool closed = false;
    };
    auto spread = std::make_shared<Spread>();
    auto take = [&step, count, &spread] {
        for (std::size_t i = spread->next.fetch_add(1); i < count; i = spread->next.fetch_add(1)) step(i);
    };
    for (std::size_t t = 1; t < std::min(threads, count); ++t) {
        run_on_helper([spread, &take]() noexcept {
            {
                std::lock_guard lock(spread->mu);
                if (spread->closed) return;
                ++spread->running;
            }
            take();
            std::lock_guard lock(spread->mu);
            if (--spread->running == 0) spread->idle.notify_all();
        });
    }
    auto close_and_wait = [&spread] {
        std::unique_lock lock(spread->mu);
        spread->closed = true;
        spread->idle.wait(lock, [&spread] { return spread->running == 0; });
    };
    try {
        take();
    } catch (...) {
        close_and_wait();
        throw;
    }
    close_and_wait();
}

// The same for steps that can fail: every step runs, and the first failure is answered.
template <class E, class Step>
std::optional<E> first_failure_on_threads(std::size_t count, std::size_t threads, Step&& step) {
    std::mutex failure_mutex;
    std::optional<E> failure;
    spread_on_threads(count, threads, [&](std::size_t i) {
        Status<E> r = step(i);
        if (r) return;
        std::lock_guard<std::mutex> guard(failure_mutex);
        if (!failure) failure = std::move(r).error();
    });
    return failure;
}

// The same, answering the failure of the lowest index rather than the first in time, so that
// which failure is reported does not depend on how the threads happened to run.
template <class E, class Step>
std::optional<E> first_failure_in_order_on_threads(std::size_t count, std::size_t threads, Step&& step) {
    auto failures = std::make_unique<std::optional<E>[]>(count);
    spread_on_threads(count, threads, [&](std::size_t i) {
        if (Status<E> r = step(i); !r) failures[i].emplace(std::move(r).error());
    });
    for (std::size_t i = 0; i < count; ++i) {
        if (failures[i]) return std::move(failures[i]);
    }
    return std::nullopt;
}

}  // namespace drav_storage::local
