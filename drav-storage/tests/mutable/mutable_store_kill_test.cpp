// Kills a writer process at random moments and checks that every record it had flushed is
// still readable with a value at least as new (anchor records among them), and that no bucket
// became unreadable.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "mutable_kill_keys.h"
#include "drav_storage/local/mutable_store.h"
#include "drav_test/run_and_kill.h"
#include "drav_test/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using drav_base::Context;
using mutable_kill_test::key_of;
using mutable_kill_test::kind_of;

struct Acknowledged {
    std::uint64_t round = 0;
    std::uint32_t count = 0;
};

// Runs the writer for `run_for`, kills it, and returns the last round it reported as flushed.
Acknowledged run_and_kill(const fs::path& dir, int seed, std::chrono::milliseconds run_for) {
    std::string text = drav_test::run_and_kill({DRAV_MUTABLE_STORE_WRITER, dir.string(), std::to_string(seed)}, run_for);
    Acknowledged last;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) break;
        unsigned long long round;
        unsigned count;
        if (std::sscanf(text.c_str() + start, "%llu %u", &round, &count) == 2) last = {round, count};
        start = end + 1;
    }
    return last;
}

TEST(MutableStoreKill, FlushedRecordsSurviveKillsAtRandomMoments) {
    drav_test::TempDir temp("drav-mutable-kill");
    const fs::path& dir = temp.path();
    std::mt19937 rng(1234);
    std::uint64_t best_round = 0;
    std::uint32_t best_count = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    int runs = 0;
    while (std::chrono::steady_clock::now() < deadline && runs < 40) {
        ++runs;
        auto ack = run_and_kill(dir, static_cast<int>(rng()), std::chrono::milliseconds(20 + rng() % 400));
        if (ack.round > best_round) {
            best_round = ack.round;
            best_count = std::max(best_count, ack.count);
        }
        auto opened = drav_storage::local::LocalMutableStore::open(dir, 0, 1, 1000);
        ASSERT_TRUE(opened.ok()) << opened.error().display();
        auto store = std::move(opened).value();
        // Every record of a flushed round is there, never emptied, never older.
        for (std::uint32_t n = 0; n < best_count; ++n) {
            auto v = store->load(Context(), key_of(n), kind_of(n));
            ASSERT_TRUE(v.ok()) << "run " << runs << " key " << n << ": " << v.error().display();
            std::uint64_t round;
            std::memcpy(&round, v.value().bytes.data(), 8);
            ASSERT_GE(round, best_round) << "key " << n;
        }
        // Listing skips kind 0 by design; the other half must all be listed, with no bucket
        // failing to load.
        auto listed = store->list(Context(), 0x10);
        auto all = drav_storage::collect(listed);
        ASSERT_TRUE(all.ok()) << all.error().display();
        EXPECT_GE(all.value().size(), (best_count + 1) / 2);
    }
    EXPECT_GT(best_round, 0u) << "the writer never completed a round";
}

}  // namespace
