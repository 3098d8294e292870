#include "drav_storage/local/helper_threads.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "drav_base/runtime/blocking_pool.h"

namespace drav_storage::local {

namespace {

using drav_base::runtime::BlockingPool;

// Enough for a flush's overlapping syncs; a step beyond them waits in the queue or is run by
// the one that needs it.
constexpr std::size_t kMaxHelpers = 16;
constexpr auto kKeepAlive = std::chrono::seconds(10);

BlockingPool* new_pool() {
    auto numbers = std::make_shared<std::atomic<std::size_t>>(0);
    return new BlockingPool({.max_threads = kMaxHelpers,
                             .keep_alive = kKeepAlive,
                             .thread_name = [numbers] { return "drav-io-" + std::to_string(numbers->fetch_add(1)); }});
}

// Never destroyed: helpers may still be waiting for work while the process exits. A child made
// by fork has none of the helpers and cannot use their lock and wake-up, whose state names
// threads it lacks (waking them would wait for them forever): it starts a pool of its own.
std::atomic<BlockingPool*> g_pool{nullptr};

BlockingPool& helpers() {
    static const bool registered = [] {
        g_pool.store(new_pool(), std::memory_order_release);
        ::pthread_atfork(nullptr, nullptr, [] { g_pool.store(new_pool(), std::memory_order_release); });
        return true;
    }();
    (void)registered;
    return *g_pool.load(std::memory_order_acquire);
}

}  // namespace

void run_on_helper(std::function<void()> job) { (void)helpers().spawn(std::move(job)); }

std::size_t helper_threads_alive() { return helpers().thread_count(); }

}  // namespace drav_storage::local
