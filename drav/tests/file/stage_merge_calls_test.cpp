// The stage-merge call through the public header: refused without a pending merge; during one,
// each merge result below the given paths is marked conflicted while the working file still
// has conflict side files or conflict-marker lines, merged otherwise, and the staged state is
// stored with its merge left pending.
#include "file_call_support.h"

#include <gtest/gtest.h>

namespace {

using namespace file_test;

TEST(StageMergeCall, WithoutAPendingMergeNothingIsStaged) {
  Repository repo;
  repo.write("a.txt", "alpha");
  Events none;  // no state at all yet
  EXPECT_EQ(repo.stage_merge(none, {repo.at("a.txt")}), 1u);
  EXPECT_NE(first_error(none).find("Not in a pending merge"), std::string::npos) << first_error(none);

  Events staged;
  ASSERT_EQ(repo.stage(staged, {repo.root().string()}), 0u) << first_error(staged);
  Events plain;  // a staged state that is no merge
  EXPECT_EQ(repo.stage_merge(plain, {repo.at("a.txt")}), 1u);
  EXPECT_NE(first_error(plain).find("Not in a pending merge"), std::string::npos) << first_error(plain);
  EXPECT_EQ(plain.count(DRAV_EVENT_STAGE_STATE), 0u);
}

TEST(StageMergeCall, MergeResultsAreMarkedFromTheWorkingFiles) {
  Repository repo;
  repo.write("markers.txt", "one\n");
  repo.write("sides/file.txt", "two\n");
  repo.write("clean.txt", "three\n");
  repo.write("untouched.txt", "four\n");
  Events staged;
  ASSERT_EQ(repo.stage(staged, {repo.root().string()}), 0u) << first_error(staged);
  repo.promote();
  repo.pending_merge({"markers.txt", "sides/file.txt", "clean.txt"});

  // What the merge left on disk: a file with conflict markers, one with a side file, one
  // settled.
  repo.write("markers.txt", "<<<<<<< mine\none\n=======\nuno\n>>>>>>> theirs\n");
  repo.write("sides/file.txt~theirs", "dos\n");
  const drav_test::TempDir elsewhere("drav-stage-merge-outside");

  Events events;
  ASSERT_EQ(repo.stage_merge(events, {repo.root().string(), elsewhere.path().string()}), 0u) << first_error(events);
  EXPECT_EQ(events.ignored, std::vector<std::string>{elsewhere.path().string()});
  EXPECT_EQ(events.count(DRAV_EVENT_STAGE_STATE), 1u);
  EXPECT_EQ(events.count(DRAV_EVENT_STAGE_END), 0u);

  EXPECT_EQ(repo.status_lines(), (std::vector<std::string>{"K clean.txt staged merge",
                                                           "K markers.txt staged merge conflict",
                                                           "K sides/file.txt staged merge conflict"}));

  // The merge stays pending: a second staging is still accepted, and a resolved file keeps
  // its conflict mark (resolving is the merge's own work).
  repo.write("markers.txt", "uno\n");
  Events again;
  ASSERT_EQ(repo.stage_merge(again, {repo.at("markers.txt")}), 0u) << first_error(again);
  EXPECT_EQ(repo.status_lines(), (std::vector<std::string>{"K clean.txt staged merge",
                                                           "K markers.txt staged merge conflict",
                                                           "K sides/file.txt staged merge conflict"}));
}

}  // namespace
