// A switch of 10,000 files killed at moments chosen from its own progress: afterwards the
// working copy reports one of the two branches together with that branch's revision, every
// file is whole (one branch's content or the other's), a status finds exactly the files that
// differ from the revision it stands on, and switching again completes the tree exactly. A few rounds run by default; DRAV_SWITCH_KILL_ROUNDS asks for more.
#include "switch_support.h"
#include "../support/kill_harness.h"

#include <algorithm>
#include <random>

namespace {

using namespace switch_test;
using namespace kill_harness;

constexpr int kFiles = 10000;
constexpr const char *kFeatureId = "7a6b5c4d3e2f10011001f2e3d4c5b6a7";

TEST(SwitchKill, KilledSwitchLeavesAConsistentBranchAndARerunCompletesIt) {
  SwitchRepository repo;
  for (int i = 0; i < kFiles; ++i) repo.write(path_of(i), content_of(i, "main"));
  repo.commit_all("main");
  const Standing main = standing(repo.globals());
  ASSERT_NO_FATAL_FAILURE(repo.make_branch("feature", kFeatureId));
  for (int i = 0; i < kFiles; ++i) repo.write(path_of(i), content_of(i, "feature"));
  repo.commit_all("feature");
  const Standing feature = standing(repo.globals());
  ASSERT_NE(feature.revision, main.revision);
  ASSERT_EQ(feature.branch, id_of(kFeatureId));

  const int rounds = kill_harness::rounds("DRAV_SWITCH_KILL_ROUNDS", 2);
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < rounds; ++round) {
    const bool to_main = round % 2 == 0;
    const std::string to = to_main ? "main" : "feature";
    const Standing &target = to_main ? main : feature;
    const Standing &origin = to_main ? feature : main;
    const int stop_after = std::uniform_int_distribution<int>(1, kFiles - 1)(random);
    SCOPED_TRACE("round " + std::to_string(round) + " to " + to + ", killed after " + std::to_string(stop_after));
    ASSERT_NO_FATAL_FAILURE(run_and_kill(SWITCH_KILL_CHILD_PATH, repo.root(), to, stop_after));

    // One branch with its own revision, never the one with the other's.
    const Standing after = standing(repo.globals());
    const bool at_origin = after.branch == origin.branch && after.revision == origin.revision;
    const bool at_target = after.branch == target.branch && after.revision == target.revision;
    EXPECT_TRUE(at_origin || at_target) << hex(after.branch) << " at " << hex(after.revision);
    // Both branches give every file the same size, so only the content tells them apart: the
    // files that hold the other branch's content are exactly the modified ones.
    const std::string standing_on = at_target ? to : (to_main ? "feature" : "main");
    std::vector<std::string> differing;
    for (int i = 0; i < kFiles; ++i) {
      const std::string text = slurp(repo.root() / path_of(i));
      ASSERT_TRUE(text == content_of(i, "main") || text == content_of(i, "feature")) << "half-written: " << path_of(i);
      if (text != content_of(i, standing_on)) differing.push_back("K " + path_of(i));
    }
    std::vector<std::string> reported;
    for (const std::string &line : repo.scanned_status_lines()) reported.push_back(line.substr(0, line.find(' ', 2)));
    std::sort(differing.begin(), differing.end());
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, differing);

    SwitchEvents events;
    ASSERT_EQ(repo.switch_to(events, to), 0u) << events.first_error();

    const Standing done = standing(repo.globals());
    EXPECT_EQ(done.branch, target.branch);
    EXPECT_EQ(done.revision, target.revision);
    for (int i = 0; i < kFiles; ++i) ASSERT_EQ(slurp(repo.root() / path_of(i)), content_of(i, to)) << path_of(i);
    expect_no_temporary_files(repo.root());
  }
}

}  // namespace
