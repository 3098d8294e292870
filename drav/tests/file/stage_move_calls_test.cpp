// The stage-move call through the public header: moves made on disk staged as moves of the
// committed node (files, folders, onto a tracked name, into a folder only the disk has), an
// addition that stays an addition, and the moves the call refuses without changing anything.
#include "file_call_support.h"

#include <gtest/gtest.h>

namespace {

using namespace file_test;

// A working copy whose tree is committed: a.txt, b.txt, dir/one.txt, dir/sub/two.txt, other/.
class StageMove : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("a.txt", "alpha");
    repo.write("b.txt", "beta");
    repo.write("dir/one.txt", "one");
    repo.write("dir/sub/two.txt", "two");
    repo.write("other/keep.txt", "keep");
    Events staged;
    ASSERT_EQ(repo.stage(staged, {repo.root().string()}), 0u) << first_error(staged);
    repo.promote();
    ASSERT_TRUE(repo.status_lines().empty());
  }
  Repository repo;
};

TEST_F(StageMove, AFileMovedIntoAnotherFolderIsStagedAsAMove) {
  fs::rename(repo.root() / "a.txt", repo.root() / "other/renamed.txt");
  Events events;
  ASSERT_EQ(repo.stage_move(events, repo.at("a.txt"), repo.at("other/renamed.txt")), 0u) << first_error(events);
  EXPECT_EQ(events.kinds.front(), DRAV_EVENT_STAGE_START);
  ASSERT_TRUE(events.final_counts);
  EXPECT_EQ(events.final_counts->files_moved, 1u);
  EXPECT_EQ(events.count(DRAV_EVENT_STAGE_STATE), 1u);
  EXPECT_EQ(repo.status_lines(), (std::vector<std::string>{"M other/renamed.txt staged dirty"}));

  // Staging the same tree again finds nothing more to do: the content travelled with the node.
  Events again;
  ASSERT_EQ(repo.stage(again, {repo.root().string()}), 0u) << first_error(again);
  EXPECT_TRUE(again.staged_files.empty());
  EXPECT_EQ(repo.status_lines(), (std::vector<std::string>{"M other/renamed.txt staged dirty"}));
}

// A status scan first marks the moved file deleted at its old name and added at its new one;
// staging the move then reports and counts one move, exactly as without the scan.
TEST_F(StageMove, AMoveAfterAStatusScanIsStagedOnce) {
  for (const bool scan_first : {false, true}) {
    SCOPED_TRACE(scan_first ? "after a scan" : "without a scan");
    const std::string from = scan_first ? "b.txt" : "a.txt";
    const std::string to = "other/" + from + ".moved";
    fs::rename(repo.root() / from, repo.root() / to);
    if (scan_first) {
      Events scanned;
      DravRepositoryStatusArgs args{};
      args.scan = 1;
      ASSERT_EQ(drav_repository_status(&repo.globals(), &args, scanned.user_data(), &Events::callback), 0u)
          << first_error(scanned);
      EXPECT_EQ(scanned.sorted(scanned.status_files), (std::vector<std::string>{"A " + to + " dirty", "D " + from + " dirty"}));
    }
    Events events;
    ASSERT_EQ(repo.stage_move(events, repo.at(from), repo.at(to)), 0u) << first_error(events);
    ASSERT_TRUE(events.final_counts);
    EXPECT_EQ(events.final_counts->files_moved, 1u);
    EXPECT_EQ(events.final_counts->files_deleted, 0u);
    Events status;
    ASSERT_EQ(repo.staged_status(status), 0u) << first_error(status);
    std::vector<std::string> at_destination;
    for (const std::string &line : status.status_files)
      if (line.find(" " + to + " ") != std::string::npos) at_destination.push_back(line);
    EXPECT_EQ(at_destination, (std::vector<std::string>{"M " + to + " staged dirty"}));
  }
}

TEST_F(StageMove, AFolderMovesWithEverythingBelowIt) {
  fs::rename(repo.root() / "dir", repo.root() / "other/moved");
  Events events;
  ASSERT_EQ(repo.stage_move(events, repo.at("dir"), repo.at("other/moved")), 0u) << first_error(events);
  ASSERT_TRUE(events.final_counts);
  EXPECT_EQ(events.final_counts->directories_moved, 1u);
  EXPECT_EQ(repo.status_lines(), (std::vector<std::string>{"M other/moved staged dirty"}));
  Events again;
  ASSERT_EQ(repo.stage(again, {repo.root().string()}), 0u) << first_error(again);
  EXPECT_TRUE(again.staged_files.empty());
}

TEST_F(StageMove, AMoveOntoATrackedFileStagesItsDeletion) {
  fs::rename(repo.root() / "a.txt", repo.root() / "b.txt");
  Events events;
  ASSERT_EQ(repo.stage_move(events, repo.at("a.txt"), repo.at("b.txt")), 0u) << first_error(events);
  ASSERT_TRUE(events.final_counts);
  EXPECT_EQ(events.final_counts->files_deleted, 1u);
  EXPECT_EQ(events.final_counts->files_moved, 1u);
  // The tree staged matches the disk: staging everything again finds nothing to do.
  Events again;
  ASSERT_EQ(repo.stage(again, {repo.root().string()}), 0u) << first_error(again);
  EXPECT_TRUE(again.staged_files.empty());
  ASSERT_TRUE(again.final_counts);
  EXPECT_EQ(again.final_counts->total, 0u);
}

TEST_F(StageMove, AMoveIntoAFolderOnlyTheDiskHasStagesTheFolderFirst) {
  fs::create_directories(repo.root() / "new/deeper");
  fs::rename(repo.root() / "b.txt", repo.root() / "new/deeper/b.txt");
  Events events;
  ASSERT_EQ(repo.stage_move(events, repo.at("b.txt"), repo.at("new/deeper/b.txt")), 0u) << first_error(events);
  ASSERT_TRUE(events.final_counts);
  EXPECT_EQ(events.final_counts->directories_added, 2u);
  EXPECT_EQ(events.final_counts->files_moved, 1u);
  // The file itself is the move ("M" for it), also inside folders that are new.
  EXPECT_EQ(repo.status_lines(), (std::vector<std::string>{"A new staged dirty", "A new/deeper staged dirty",
                                                           "M new/deeper/b.txt staged dirty"}));
}

TEST_F(StageMove, AnAdditionMovedStaysAnAddition) {
  repo.write("fresh.txt", "fresh");
  Events staged;
  ASSERT_EQ(repo.stage(staged, {repo.at("fresh.txt")}), 0u) << first_error(staged);
  fs::rename(repo.root() / "fresh.txt", repo.root() / "dir/fresh.txt");
  Events events;
  ASSERT_EQ(repo.stage_move(events, repo.at("fresh.txt"), repo.at("dir/fresh.txt")), 0u) << first_error(events);
  ASSERT_TRUE(events.final_counts);
  EXPECT_EQ(events.final_counts->files_added, 1u);
  EXPECT_EQ(events.final_counts->files_moved, 0u);
  EXPECT_EQ(repo.status_lines(), (std::vector<std::string>{"A dir/fresh.txt staged dirty"}));
}

// A node moved with the move call onto a place another node left (deleted by the move, or moved
// on before) is listed beside what happened to that other node: paired by their shared name, the
// leaving node's change went unlisted and the arriving one showed as an edit from nowhere. A
// committed file moved into a new folder that then moves on, out of a folder that moves as well,
// is still its own move from its committed place, not a new file of the new folder. A file moved
// back onto the place it left itself is no change, as git sees none.
TEST(StageMoveOntoALeftPlace, StatusListsTheNodeThatLeftAndTheOneThatArrived) {
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> moves;  // in order, made on disk and staged
    std::vector<std::string> lines, moved_from;
  };
  const Case cases[] = {
      {"onto a tracked file", {{"a.txt", "b.txt"}}, {"D b.txt staged dirty", "M b.txt staged dirty"}, {"b.txt <- a.txt"}},
      {"onto a file that moved on",
       {{"dir/one.txt", "other/one.txt"}, {"a.txt", "dir/one.txt"}},
       {"M dir/one.txt staged dirty", "M other/one.txt staged dirty"},
       {"dir/one.txt <- a.txt", "other/one.txt <- dir/one.txt"}},
      {"a folder onto a folder that moved on",
       {{"dir", "moved"}, {"other", "dir"}},
       {"M dir staged dirty", "M moved staged dirty"},
       {"dir <- other", "moved <- dir"}},
      {"a file moved into a new folder, then that folder and the one the file left moved",
       {{"dir/one.txt", "new/one.txt"}, {"new", "newer"}, {"dir", "dir2"}},
       {"A newer staged dirty", "M dir2 staged dirty", "M newer/one.txt staged dirty"},
       {"dir2 <- dir", "newer/one.txt <- dir/one.txt"}},
      {"a file moved into a new folder and back onto the place it left", {{"a.txt", "new/a.txt"}, {"new/a.txt", "a.txt"}},
       {"A new staged dirty"}, {}},
      {"a file renamed and back", {{"a.txt", "c.txt"}, {"c.txt", "a.txt"}}, {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Repository repo;
    repo.write("a.txt", "alpha");
    repo.write("b.txt", "beta");
    repo.write("dir/one.txt", "one");
    repo.write("other/keep.txt", "keep");
    Events staged;
    ASSERT_EQ(repo.stage(staged, {repo.root().string()}), 0u) << first_error(staged);
    repo.promote();
    for (const auto &[from, to] : c.moves) {
      fs::create_directories((repo.root() / to).parent_path());
      fs::rename(repo.root() / from, repo.root() / to);
      Events moved;
      ASSERT_EQ(repo.stage_move(moved, repo.at(from), repo.at(to)), 0u) << first_error(moved);
    }
    Events status;
    ASSERT_EQ(repo.staged_status(status), 0u) << first_error(status);
    EXPECT_EQ(status.sorted(status.status_files), c.lines);
    EXPECT_EQ(status.sorted(status.status_moves), c.moved_from);
  }
}

TEST_F(StageMove, RefusedMovesChangeNothing) {
  fs::create_directories(repo.root() / "dir/sub/inner");
  const drav_test::TempDir elsewhere("drav-stage-move-outside");
  struct Case {
    const char *name;
    std::string from, to, message;
  };
  const Case cases[] = {
      {"destination missing on disk", repo.at("a.txt"), repo.at("nowhere.txt"),
       "Path \"nowhere.txt\" does not exist in repository "},
      {"onto itself", repo.at("a.txt"), repo.at("a.txt"), "Cannot move a path to itself"},
      {"a file onto a folder", repo.at("a.txt"), repo.at("other"), "Cannot move a file to a directory"},
      {"a folder onto a file", repo.at("dir"), repo.at("b.txt"), "Cannot move a directory to a file"},
      {"a source the staged state lacks", repo.at("never.txt"), repo.at("b.txt"), "Node not found"},
      {"a folder into itself", repo.at("dir"), repo.at("dir/sub/inner"), "Cannot move a directory into itself"},
      {"a folder onto its own parent", repo.at("dir/sub"), repo.at("dir"), "Cannot move a path into its own parent"},
      {"into the repository folder", repo.at("a.txt"), repo.at(".drav"), "Ignored path \".drav\""},
      {"from outside the working copy", elsewhere.path().string(), repo.at("b.txt"),
       "invalid path: " + elsewhere.path().string()},
  };
  for (const Case &c : cases) {
    Events events;
    EXPECT_EQ(repo.stage_move(events, c.from, c.to), 1u) << c.name;
    EXPECT_NE(first_error(events).find(c.message), std::string::npos) << c.name << ": " << first_error(events);
    EXPECT_EQ(events.count(DRAV_EVENT_STAGE_STATE), 0u) << c.name;
    EXPECT_TRUE(repo.status_lines().empty()) << c.name;
  }
}

}  // namespace
