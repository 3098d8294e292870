// Kills a writer process at random moments and checks that every record it had flushed is
// still readable with a value at least as new (anchor records among them), and that no bucket
// became unreadable.
#include <gtest/gtest.h>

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

// Runs the writer until a kill point the planner chooses, kills it, and returns the last round it reported as flushed.
Acknowledged run_and_kill(const fs::path& dir, int seed, drav_test::KillPlanner& planner) {
    const auto run =
        drav_test::run_and_kill({DRAV_MUTABLE_STORE_WRITER, dir.string(), std::to_string(seed)}, planner.next());
    planner.learn(run);
    Acknowledged last;
    for (const std::string& line : run.lines) {
        unsigned long long round;
        unsigned count;
        if (std::sscanf(line.c_str(), "%llu %u", &round, &count) == 2) last = {round, count};
    }
    return last;
}

TEST(MutableStoreKill, FlushedRecordsSurviveKillsAtRandomMoments) {
    drav_test::TempDir temp("drav-mutable-kill");
    const fs::path& dir = temp.path();
    std::mt19937 rng(1234);
    std::uint64_t best_round = 0;
    std::uint32_t best_count = 0;
    drav_test::KillPlanner planner(rng());
    const int total = drav_test::kill_runs(8);
    for (int runs = 1; runs <= total; ++runs) {
        auto ack = run_and_kill(dir, static_cast<int>(rng()), planner);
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
