// Kills a process that stores content and compacts without pause at random moments: every
// payload it had flushed stays readable with its exact content, whatever step compaction was in.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "compaction_content.h"
#include "drav_storage/local/immutable_store.h"
#include "drav_test/run_and_kill.h"
#include "drav_test/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace drav_storage;

// Runs the writer from round `first` until a kill point the planner chooses, kills it, and returns
// the count of rounds acknowledged after it: the last it reported, or `first` when it reported none.
std::uint32_t run_and_kill(const fs::path& dir, std::uint32_t first, drav_test::KillPlanner& planner) {
    const auto run =
        drav_test::run_and_kill({DRAV_COMPACTION_WRITER, dir.string(), std::to_string(first)}, planner.next());
    planner.learn(run);
    // The writer reports first + 1, first + 2, ... one line per durably flushed round.
    std::uint32_t last = first;
    for (const std::string& line : run.lines) {
        const auto reported = static_cast<std::uint32_t>(std::stoul(line));
        EXPECT_EQ(reported, last + 1) << "the writer reported rounds out of order";
        last = reported;
    }
    return last;
}

TEST(CompactionKill, FlushedPayloadsSurviveKillsDuringCompaction) {
    drav_test::TempDir temp("drav-compaction-kill");
    const fs::path& dir = temp.path();
    std::mt19937 rng(4321);
    std::uint32_t acknowledged = 0;
    // A round holds a whole compaction pass: a kill lands while the writer opens the store and
    // flushes its first round, or during the pass and the round that follow.
    drav_test::KillPlanner planner(rng(), 1);
    const int total = drav_test::kill_runs(10);
    int runs = 0;
    while (runs < total) {
        ++runs;
        // Every run starts at the first round not yet acknowledged, so rounds [0, acknowledged)
        // are exactly those some writer flushed durably and reported.
        acknowledged = run_and_kill(dir, acknowledged, planner);
        local::ImmutableStoreOptions options;
        auto opened = local::LocalImmutableStore::open(dir, options);
        ASSERT_TRUE(opened.ok()) << opened.error().display();
        auto store = std::move(opened).value();
        for (std::uint32_t r = 0; r < acknowledged; ++r) {
            for (std::uint32_t i = 0; i < compaction_test::per_round; ++i) {
                auto got = store->get(drav_base::Context(), compaction_test::address_of(r, i), StoreMatch::MatchFull);
                ASSERT_TRUE(got.ok()) << "run " << runs << " round " << r << " item " << i << ": "
                                      << got.error().display();
                const auto expected = compaction_test::content_of(r, i);
                auto span = got.value().second.span();
                ASSERT_TRUE(std::equal(span.begin(), span.end(), expected.begin(), expected.end()))
                    << "run " << runs << " round " << r << " item " << i << " came back with other bytes";
            }
        }
    }
    EXPECT_GT(acknowledged, 0u) << "the writer never completed a round";
    RecordProperty("acknowledged_rounds", static_cast<int>(acknowledged));
    RecordProperty("runs", runs);
}

}  // namespace
