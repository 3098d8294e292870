// The threads the stores' blocking steps overlap on, those of the runtime's blocking pool:
// successive flushes are served by the same few threads, and steps that wait for other steps
// finish however deep they nest, since a step no helper has started is run by the one waiting
// for it; without a runtime every step runs on the caller's thread.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "drav_base/runtime/runtime.h"
#include "drav_storage/local/helper_threads.h"
#include "drav_storage/local/thread_spread.h"

namespace {

using namespace drav_storage::local;
using namespace std::chrono_literals;

long kernel_thread_id() { return static_cast<long>(::syscall(SYS_gettid)); }

// The library's calls run on its runtime, whose blocking pool lends the helpers.
class HelperThreads : public ::testing::Test {
protected:
    void SetUp() override { (void)drav_base::runtime::runtime(); }
    static std::size_t helpers_alive() { return drav_base::runtime::existing_runtime()->blocking_pool().thread_count(); }
};

// Runs `body` on a thread of its own and answers whether it ended within the bound: a pool that
// made a step wait for a free thread would hang these cases instead of failing them.
template <class Body>
bool ends_within(std::chrono::seconds bound, Body body) {
    auto done = std::async(std::launch::async, body);
    return done.wait_for(bound) == std::future_status::ready;
}

TEST_F(HelperThreads, SuccessiveSpreadsAreServedByTheSameThreads) {
    // Steps that block for a while, as syncs do, so that the other threads take some of them.
    std::mutex mu;
    std::set<long> threads;
    const std::size_t kept_before = helpers_alive();
    for (int spread = 0; spread < 20; ++spread) {
        spread_on_threads(4, 4, [&](std::size_t) {
            std::this_thread::sleep_for(2ms);
            std::lock_guard lock(mu);
            threads.insert(kernel_thread_id());
        });
    }
    // A thread started for each spread would make about 61; the pool keeps the few it had or
    // started for the first spreads.
    EXPECT_LE(threads.size(), kept_before + 8);
    EXPECT_LE(helpers_alive(), kept_before + 8);
    EXPECT_GE(threads.size(), 2u);
}

TEST_F(HelperThreads, StepsThatWaitForStepsFinishHoweverDeepTheyNest) {
    std::atomic<int> leaves{0};
    const bool ended = ends_within(60s, [&] {
        spread_on_threads(8, 8, [&](std::size_t) {
            spread_on_threads(8, 8, [&](std::size_t) {
                std::vector<Beside<int>> inner;
                for (int i = 0; i < 4; ++i) {
                    inner.push_back(Beside<int>::start([&] {
                        std::this_thread::sleep_for(1ms);
                        return ++leaves;
                    }));
                }
                for (const auto& step : inner) EXPECT_GT(step.get(), 0);
            });
        });
    });
    ASSERT_TRUE(ended) << "nested steps waited for helpers that could not become free";
    EXPECT_EQ(leaves.load(), 8 * 8 * 4);
}

TEST_F(HelperThreads, AStepNoHelperStartedIsRunByTheOneWaitingForIt) {
    // Every helper is held busy; the step is queued behind them and must not wait for one.
    std::mutex mu;
    std::condition_variable released;
    bool release = false;
    std::atomic<int> holding{0};
    std::vector<Beside<int>> holders;
    for (int i = 0; i < 64; ++i) {
        holders.push_back(Beside<int>::start([&] {
            ++holding;
            std::unique_lock lock(mu);
            released.wait(lock, [&] { return release; });
            return 0;
        }));
    }
    for (int i = 0; i < 2000 && holding.load() < static_cast<int>(helpers_alive()); ++i)
        std::this_thread::sleep_for(1ms);

    long ran_on = 0;
    long waiter = 0;
    const bool ended = ends_within(30s, [&] {
        waiter = kernel_thread_id();
        auto step = Beside<long>::start([&] { return ran_on = kernel_thread_id(); });
        EXPECT_NE(step.get(), 0);
    });
    {
        std::lock_guard lock(mu);
        release = true;
    }
    released.notify_all();
    holders.clear();
    ASSERT_TRUE(ended) << "the step waited for a busy helper";
    EXPECT_EQ(ran_on, waiter);
}

TEST_F(HelperThreads, AStepsFailureReachesEveryoneWaitingAndTheHandleWaitsForTheStep) {
    auto failing = Beside<int>::start([]() -> int { throw std::runtime_error("the disk failed"); });
    for (int i = 0; i < 2; ++i) EXPECT_THROW(failing.get(), std::runtime_error);

    std::atomic<bool> finished{false};
    {
        auto slow = Beside<int>::start([&] {
            std::this_thread::sleep_for(20ms);
            finished = true;
            return 1;
        });
    }
    // The step used what the caller's scope held: the handle's end waited for it.
    EXPECT_TRUE(finished.load());
}

TEST_F(HelperThreads, AChildMadeByForkSpreadsItsOwnSteps) {
    // Helpers exist, some of them waiting for work, when the process forks.
    spread_on_threads(8, 8, [](std::size_t) { std::this_thread::sleep_for(2ms); });
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::atomic<int> steps{0};
        spread_on_threads(8, 8, [&](std::size_t) {
            std::this_thread::sleep_for(1ms);
            ++steps;
        });
        auto beside = Beside<int>::start([] { return 7; });
        ::_exit(steps.load() == 8 && beside.get() == 7 ? 0 : 3);
    }
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 3000 && ended == 0; ++i) {
        ended = ::waitpid(child, &status, WNOHANG);
        if (ended == 0) std::this_thread::sleep_for(10ms);
    }
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the child hung on the helpers it did not inherit";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A store used outside the library's calls (no runtime) has no helpers: its steps run where
// they are needed, one after another. Run in a child, which has no runtime until it builds one.
TEST(HelperThreadsWithoutARuntime, EveryStepRunsOnTheCallersThread) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const long caller = kernel_thread_id();
        std::atomic<int> elsewhere{0};
        spread_on_threads(8, 8, [&](std::size_t) {
            if (kernel_thread_id() != caller) ++elsewhere;
        });
        auto beside = Beside<long>::start([] { return kernel_thread_id(); });
        ::_exit(elsewhere.load() == 0 && beside.get() == caller && !drav_base::runtime::existing_runtime() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
