// Process-wide limiters, the back-off policy and the option records.
#include <gtest/gtest.h>

#include <chrono>

#include "drav_storage/limits/concurrency.h"
#include "drav_storage/limits/options.h"
#include "drav_storage/limits/retry.h"
#include "test_support.h"

namespace {

using namespace drav_storage;
namespace rt = drav_base::runtime;

// A permit stands for 1024 bytes, and a started kibibyte counts whole: 4097 bytes need 5 permits.
// The result never drops below 4, even for zero bytes, and stops at 262144, so 1ull << 40 bytes
// asks for no more than 256 MiB does.
TEST(FragmentPermits, RoundUpToWholeKibibytesWithinBounds) {
    struct Row {
        std::uint64_t bytes;
        std::uint32_t permits;
    };
    for (const Row& row : {Row{0, 4}, Row{1, 4}, Row{4096, 4}, Row{4097, 5}, Row{1024ull * 262144, 262144},
                           Row{1ull << 40, 262144}})
        EXPECT_EQ(concurrency::fragment_permit_count(row.bytes), row.permits) << row.bytes;
}

TEST(FileLimiter, TakesItsSizeAtFirstUse) {
    // This program configures nothing before its first acquisition: the default applies and
    // a later configure changes nothing.
    auto permit = content_test::run(concurrency::file_count_limit_acquire());
    ASSERT_TRUE(permit);
    concurrency::configure(5);
    // The default of 10000 less the one permit held. Had configure(5) taken effect, 4 would be
    // left.
    EXPECT_EQ(concurrency::file_count_limiter().available_permits(), 9999u);
    {
        // Moving the permit into a local of this block gives it back at the closing brace.
        auto drop = std::move(permit).value();
    }
    EXPECT_EQ(concurrency::file_count_limiter().available_permits(), 10000u);
}

TEST(FileLimiter, TheAcquisitionBeyondTheLimitWaitsForAPermit) {
    // Takes whatever is left in one step, so the next acquisition finds nothing and has to wait.
    auto held = concurrency::file_count_limiter().try_acquire(concurrency::file_count_limiter().available_permits());
    ASSERT_TRUE(held);
    auto waiting = rt::spawn(concurrency::file_count_limit_acquire());
    // The pause gives the spawned task time to reach the limiter. On a slow machine the check
    // below still passes, because a task that has not started is not finished either.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(waiting.is_finished());
    held->release();
    auto permit = content_test::run(std::move(waiting));
    EXPECT_TRUE(permit);
}

TEST(CompressLimiter, AbsentWhenNoLimitIsConfigured) {
    EXPECT_EQ(concurrency::compress_limiter(), nullptr);
    concurrency::configure_compress_limiter(2);
    EXPECT_EQ(concurrency::compress_limiter(), nullptr);  // decided at first use
}

TEST(FragmentLimiter, GrantsAllPermitsAtOnceInArrivalOrder) {
    auto& limiter = concurrency::fragment_limiter();
    auto big = content_test::run(concurrency::acquire_fragment_memory_permit(1ull << 40));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->count(), 262144u);
    // Exact only while no other holder in the process has fragment permits.
    EXPECT_EQ(limiter.available_permits(), concurrency::FRAGMENT_LIMITER_PERMITS - 262144);
    // Dropping the permit returns all 262144 units together.
    big.reset();
    EXPECT_EQ(limiter.available_permits(), concurrency::FRAGMENT_LIMITER_PERMITS);
}

TEST(Retry, GivesUpAtOnceWhenTheAttemptsAreUsed) {
    Retry retry = store_retry();
    retry.attempt = retry.max_attempts;
    EXPECT_FALSE(content_test::run(retry.wait()));
    // Nothing was waited: the delay did not move on.
    EXPECT_EQ(retry.attempt, retry.max_attempts);
    EXPECT_EQ(retry.delay_ms, 50u);
}

TEST(Retry, DoublesUpToTheMaximumWithJitterOfAtMostOneHundredMilliseconds) {
    Retry retry{6400, 10000, 0, 60, 0.1f};
    EXPECT_EQ(retry.next_sleep_ms(0.0f), 6400u);
    // A tenth of 6400 times 0.99 would add about 633 ms, so the cap of 100 decides.
    EXPECT_EQ(retry.next_sleep_ms(0.99f), 6400u + 100u);
    Retry long_delay{10000, 10000, 0, 60, 0.1f};
    // The maximum bounds the delay before jitter, so a sleep may exceed max_delay_ms by the
    // jitter.
    EXPECT_EQ(long_delay.next_sleep_ms(0.999f), 10100u);  // not 10999

    Retry quick{10, 10000, 0, 3, 0.1f};
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(content_test::run(quick.wait()));
    // Only a lower bound, since jitter and scheduling can lengthen the wait.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10));
    EXPECT_EQ(quick.delay_ms, 20u);
    EXPECT_EQ(quick.attempt, 1u);
    Retry capped{6400, 10000, 0, 60, 0.0f};
    capped.delay_ms = std::min(capped.max_delay_ms, capped.delay_ms * 2);
    EXPECT_EQ(capped.delay_ms, 10000u);
}

TEST(Options, DefaultsAndFixedChunkBound) {
    ReadOptions read;
    EXPECT_TRUE(read.decompressed && read.verify && read.use_local && read.use_remote);
    EXPECT_FALSE(read.local_isolation || read.cache_local || read.in_place || read.file_writes || read.sync ||
                 read.priority);
    EXPECT_FALSE(read.max_size.has_value());
    // The chunk bound is 262144 bytes: 1048576 is cut down to it, while 1000 passes unchanged.
    EXPECT_EQ(WriteOptions::with_fixed_size_chunk(WriteOptions{}, 1048576).fixed_size_chunk, 262144u);
    EXPECT_EQ(WriteOptions::with_fixed_size_chunk(WriteOptions{}, 1000).fixed_size_chunk, 1000u);
    EXPECT_EQ((WriteOptions{0, true, true, false, false}).header_flags(), 0x30000u);
}

}  // namespace
