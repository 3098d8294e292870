// Many writers and readers on overlapping addresses, with flushes that grow groups running at
// the same time: no entry is lost, every payload reads back exactly, nothing deadlocks.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "drav_storage/local/immutable_store.h"
#include "store_test_support.h"

using namespace drav_storage;
using namespace drav_storage::local;
using store_test::context_of;
using store_test::TempDir;

namespace {

constexpr int kAddresses = 1500;
constexpr int kWriters = 8;
constexpr int kReaders = 4;

// Three groups only, so that writers meet in the same buckets and the groups split under load.
Address address_of(int i) {
    static constexpr std::uint8_t groups[] = {0x10, 0x80, 0xf0};
    return store_test::address_with(groups[i % 3], static_cast<std::uint8_t>(i * 97), static_cast<std::uint64_t>(i));
}
SharedBytes payload_of(int i) { return SharedBytes(store_test::pattern_bytes(16 + (i * 31) % 3000, static_cast<std::uint64_t>(i))); }
Fragment fragment_of(const SharedBytes& p) { return Fragment{0, static_cast<std::uint32_t>(p.size()), p.size()}; }

class Concurrency : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(DirectoryAndMemory, Concurrency, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OnDisk" : "InMemory"; });

TEST_P(Concurrency, WritersReadersAndFlushesOnOverlappingAddresses) {
    TempDir dir;
    std::optional<std::filesystem::path> location;
    if (GetParam()) location = dir.path();
    ImmutableStoreOptions options;
    options.bucket_capacity = 6;
    options.flush_delay_secs = 0;
    auto store = LocalImmutableStore::open(location, options).value();

    std::atomic<int> failures{0};
    std::atomic<int> wrong_payloads{0};
    std::atomic<bool> writing{true};
    auto run = [&] {
        std::vector<std::thread> threads;
        for (int w = 0; w < kWriters; ++w) {
            threads.emplace_back([&, w] {
                // Every writer covers every address, each starting elsewhere and under two
                // partitions, so that the same entries are written concurrently.
                for (int k = 0; k < kAddresses; ++k) {
                    int i = (k * 7 + w * 211) % kAddresses;
                    auto payload = payload_of(i);
                    Context partition = context_of(static_cast<std::uint8_t>(1 + w % 2));
                    if (!store->put(partition, address_of(i), fragment_of(payload), payload, false)) ++failures;
                }
            });
        }
        for (int r = 0; r < kReaders; ++r) {
            threads.emplace_back([&, r] {
                int i = r * 101;
                while (writing) {
                    i = (i + 13) % kAddresses;
                    auto got = store->get(context_of(1), address_of(i), StoreMatch::MatchHash);
                    if (got && !(got.value().second == payload_of(i))) ++wrong_payloads;
                }
            });
        }
        std::thread flusher([&] {
            for (int n = 0; writing; ++n) {
                if (!store->flush(n % 3 == 0)) ++failures;
            }
        });
        for (int w = 0; w < kWriters; ++w) threads[w].join();
        writing = false;
        for (auto& t : threads) {
            if (t.joinable()) t.join();
        }
        flusher.join();
    };
    // A deadlock shows as this test failing, not as a hung run.
    auto done = std::async(std::launch::async, run);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(90)), std::future_status::ready) << "writers or readers deadlocked";

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(wrong_payloads.load(), 0);
    EXPECT_EQ(store->fragment_count(), static_cast<std::uint64_t>(kAddresses) * 2);
    for (int i = 0; i < kAddresses; ++i) {
        for (std::uint8_t p : {1, 2}) {
            auto got = store->get(context_of(p), address_of(i), StoreMatch::MatchFull);
            ASSERT_TRUE(got) << i << ": " << got.error().display();
            ASSERT_EQ(got.value().second, payload_of(i));
        }
    }
    if (!location) return;  // a store kept in memory never grows
    EXPECT_GT(store->group(0x10).fan_out.load(), 1u);
    ASSERT_TRUE(store->flush(true));
    store.reset();
    store = LocalImmutableStore::open(location, options).value();
    for (int i = 0; i < kAddresses; ++i) {
        auto got = store->get(context_of(2), address_of(i), StoreMatch::MatchFull);
        ASSERT_TRUE(got) << i;
        ASSERT_EQ(got.value().second, payload_of(i));
    }
}

}  // namespace
