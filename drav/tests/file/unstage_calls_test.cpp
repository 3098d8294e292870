// The unstage call through the public header: staged additions, modifications, deletions and
// moves taken back to dirty (or clean when the disk matches the committed file again), whole
// folders and the whole working copy, the staged anchor cleared once nothing staged or dirty
// remains, and the events and counts of each case.
#include "file_call_support.h"

#include <gtest/gtest.h>

namespace {

using namespace file_test;

TEST(UnstageCall, StagedAdditionsBecomeDirtyAdditions) {
  Repository repo;
  repo.write("a.txt", "alpha");
  repo.write("dir/b.txt", "beta");
  repo.write("dir/deep/c.txt", "gamma");
  Events staged;
  ASSERT_EQ(repo.stage(staged, {repo.root().string()}), 0u) << first_error(staged);

  Events one;
  ASSERT_EQ(repo.unstage(one, {repo.at("a.txt")}), 0u) << first_error(one);
  EXPECT_EQ(one.kinds.front(), DRAV_EVENT_UNSTAGE_START);
  EXPECT_EQ(one.unstaged_nodes, std::vector<std::string>{"0 a.txt"});
  ASSERT_TRUE(one.unstage_counts);
  EXPECT_EQ(one.unstage_counts->files, 1u);
  EXPECT_EQ(one.unstage_counts->total, 1u);
  EXPECT_EQ(one.count(DRAV_EVENT_UNSTAGE_STATE), 1u);
  EXPECT_EQ(repo.status_lines(), (std::vector<std::string>{"A a.txt dirty", "A dir staged dirty",
                                                           "A dir/b.txt staged dirty", "A dir/deep staged dirty",
                                                           "A dir/deep/c.txt staged dirty"}));

  // A folder staged as an addition takes everything below it back with it.
  Events folder;
  ASSERT_EQ(repo.unstage(folder, {repo.at("dir")}), 0u) << first_error(folder);
  EXPECT_EQ(folder.sorted(folder.unstaged_nodes), (std::vector<std::string>{"0 dir/b.txt", "0 dir/deep/c.txt"}));
  ASSERT_TRUE(folder.unstage_counts);
  EXPECT_EQ(folder.unstage_counts->files, 2u);
  EXPECT_EQ(folder.unstage_counts->directories, 2u);  // dir/deep demoted, dir walked
  EXPECT_EQ(repo.status_lines(), (std::vector<std::string>{"A a.txt dirty", "A dir dirty", "A dir/b.txt dirty",
                                                           "A dir/deep dirty", "A dir/deep/c.txt dirty"}));

  // Dirty nodes remain, so the staged state is kept; staging again brings everything back.
  Events restaged;
  ASSERT_EQ(repo.stage(restaged, {repo.root().string()}, /*scan=*/false), 0u) << first_error(restaged);
  EXPECT_EQ(repo.status_lines(), (std::vector<std::string>{"A a.txt staged dirty", "A dir staged dirty",
                                                           "A dir/b.txt staged dirty", "A dir/deep staged dirty",
                                                           "A dir/deep/c.txt staged dirty"}));
}

TEST(UnstageCall, TheWholeWorkingCopyAndPathsThatNameNothing) {
  Repository repo;
  repo.write("a.txt", "alpha");
  repo.write("dir/b.txt", "beta");
  const drav_test::TempDir elsewhere("drav-unstage-outside");

  // Without a staged state there is nothing to do and nothing is reported.
  Events none;
  ASSERT_EQ(repo.unstage(none, {repo.root().string()}), 0u) << first_error(none);
  EXPECT_EQ(none.count(DRAV_EVENT_UNSTAGE_START), 0u);
  EXPECT_EQ(none.count(DRAV_EVENT_UNSTAGE_END), 0u);

  Events staged;
  ASSERT_EQ(repo.stage(staged, {repo.root().string()}), 0u) << first_error(staged);

  // No path, a path outside the working copy and a path no node has: counted nothing, stored
  // nothing.
  Events empty;
  ASSERT_EQ(repo.unstage(empty, {}), 0u) << first_error(empty);
  ASSERT_TRUE(empty.unstage_counts);
  EXPECT_EQ(empty.unstage_counts->total, 0u);
  EXPECT_EQ(empty.count(DRAV_EVENT_UNSTAGE_STATE), 0u);
  Events nothing;
  ASSERT_EQ(repo.unstage(nothing, {elsewhere.path().string(), repo.at("never.txt")}), 0u) << first_error(nothing);
  EXPECT_EQ(nothing.ignored, std::vector<std::string>{elsewhere.path().string()});
  ASSERT_TRUE(nothing.unstage_counts);
  EXPECT_EQ(nothing.unstage_counts->total, 0u);
  EXPECT_EQ(nothing.count(DRAV_EVENT_UNSTAGE_STATE), 0u);

  Events all;
  ASSERT_EQ(repo.unstage(all, {repo.root().string()}), 0u) << first_error(all);
  EXPECT_EQ(all.sorted(all.unstaged_nodes), (std::vector<std::string>{"0 a.txt", "0 dir/b.txt"}));
  EXPECT_EQ(all.count(DRAV_EVENT_UNSTAGE_STATE), 1u);  // the additions stay dirty
  EXPECT_EQ(repo.status_lines(), (std::vector<std::string>{"A a.txt dirty", "A dir dirty", "A dir/b.txt dirty"}));
}

// A working copy with a committed tree, for modifications, deletions and moves.
class UnstageCommitted : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("a.txt", "alpha");
    repo.write("b.txt", "beta");
    repo.write("dir/c.txt", "gamma");
    Events staged;
    ASSERT_EQ(repo.stage(staged, {repo.root().string()}), 0u) << first_error(staged);
    repo.promote();
  }
  Repository repo;
};

TEST_F(UnstageCommitted, AModificationStaysDirtyUntilTheDiskMatchesAgain) {
  repo.write("a.txt", "alpha, edited");
  Events staged;
  ASSERT_EQ(repo.stage(staged, {repo.at("a.txt")}), 0u) << first_error(staged);
  EXPECT_EQ(repo.status_lines(), (std::vector<std::string>{"K a.txt staged dirty"}));

  Events first;
  ASSERT_EQ(repo.unstage(first, {repo.at("a.txt")}), 0u) << first_error(first);
  EXPECT_EQ(first.unstaged_nodes, std::vector<std::string>{"0 a.txt"});
  EXPECT_EQ(first.count(DRAV_EVENT_UNSTAGE_STATE), 1u);
  EXPECT_EQ(repo.status_lines(), (std::vector<std::string>{"K a.txt dirty"}));

  // Staged again and the edit reverted on disk: unstaging finds the committed content, the
  // file is clean, nothing staged or dirty remains and the staged anchor goes.
  Events restaged;
  ASSERT_EQ(repo.stage(restaged, {repo.at("a.txt")}), 0u) << first_error(restaged);
  repo.write("a.txt", "alpha");
  Events second;
  ASSERT_EQ(repo.unstage(second, {repo.at("a.txt")}), 0u) << first_error(second);
  EXPECT_EQ(second.count(DRAV_EVENT_UNSTAGE_END), 1u);
  EXPECT_EQ(second.count(DRAV_EVENT_UNSTAGE_STATE), 0u);
  EXPECT_TRUE(repo.status_lines().empty());
  Events status;
  ASSERT_EQ(repo.staged_status(status), 0u);
}

TEST_F(UnstageCommitted, DeletionsAndMovesGoBackToDirty) {
  fs::remove(repo.root() / "b.txt");
  fs::rename(repo.root() / "a.txt", repo.root() / "dir/a.txt");
  Events deleted;
  ASSERT_EQ(repo.stage(deleted, {repo.at("b.txt")}), 0u) << first_error(deleted);
  Events moved;
  ASSERT_EQ(repo.stage_move(moved, repo.at("a.txt"), repo.at("dir/a.txt")), 0u) << first_error(moved);
  EXPECT_EQ(repo.status_lines(), (std::vector<std::string>{"D b.txt staged dirty", "M dir/a.txt staged dirty"}));

  Events events;
  ASSERT_EQ(repo.unstage(events, {repo.root().string()}), 0u) << first_error(events);
  EXPECT_EQ(events.sorted(events.unstaged_nodes), (std::vector<std::string>{"0 b.txt", "0 dir/a.txt"}));
  EXPECT_EQ(events.count(DRAV_EVENT_UNSTAGE_STATE), 1u);
  EXPECT_EQ(repo.status_lines(), (std::vector<std::string>{"D b.txt dirty", "M dir/a.txt dirty"}));
  // Nothing on disk moved back.
  EXPECT_TRUE(fs::exists(repo.root() / "dir/a.txt"));
  EXPECT_FALSE(fs::exists(repo.root() / "a.txt"));
}

}  // namespace
