// The dirty, dirty-copy and dirty-move calls through the public header: what each records in
// the staged state (seen through the status of the staged state), what a later stage without a
// scan picks up from those marks, and the paths and destinations the calls refuse.
#include "file_call_support.h"

#include <gtest/gtest.h>

namespace {

using namespace file_test;

TEST(DirtyCall, MarksAdditionsThatAStageWithoutScanPicksUp) {
  Repository repo;
  repo.write("a.txt", "alpha");
  repo.write("dir/sub/b.txt", "beta");
  repo.write("untouched.txt", "not named");
  const drav_test::TempDir elsewhere("drav-dirty-outside");

  Events dirtied;
  ASSERT_EQ(repo.dirty(dirtied, {repo.at("a.txt"), repo.at("dir"), elsewhere.path().string()}), 0u)
      << first_error(dirtied);
  EXPECT_EQ(dirtied.ignored, std::vector<std::string>{elsewhere.path().string()});
  EXPECT_EQ(repo.status_lines(), (std::vector<std::string>{"A a.txt dirty", "A dir dirty", "A dir/sub dirty",
                                                           "A dir/sub/b.txt dirty"}));

  // Without a scan only what is marked dirty is staged: the file nobody named stays out.
  Events staged;
  ASSERT_EQ(repo.stage(staged, {repo.root().string()}, /*scan=*/false), 0u) << first_error(staged);
  EXPECT_EQ(staged.sorted(staged.staged_files), (std::vector<std::string>{"A a.txt", "A dir/sub/b.txt"}));
  EXPECT_EQ(repo.status_lines(), (std::vector<std::string>{"A a.txt staged dirty", "A dir staged dirty",
                                                           "A dir/sub staged dirty", "A dir/sub/b.txt staged dirty"}));
}

TEST(DirtyCall, AnAdditionWhoseFileWentAwayIsTakenBack) {
  Repository repo;
  repo.write("dir/a.txt", "alpha");
  repo.write("dir/b.txt", "beta");
  Events first;
  ASSERT_EQ(repo.dirty(first, {repo.at("dir/a.txt"), repo.at("dir/b.txt")}), 0u) << first_error(first);

  fs::remove(repo.root() / "dir/a.txt");
  Events second;
  ASSERT_EQ(repo.dirty(second, {repo.at("dir/a.txt")}), 0u) << first_error(second);
  EXPECT_EQ(repo.status_lines(), (std::vector<std::string>{"A dir dirty", "A dir/b.txt dirty"}));

  // A path neither the states nor the disk know changes nothing and is no error.
  Events nothing;
  EXPECT_EQ(repo.dirty(nothing, {repo.at("never.txt")}), 0u) << first_error(nothing);
  EXPECT_EQ(repo.status_lines(), (std::vector<std::string>{"A dir dirty", "A dir/b.txt dirty"}));

  // Once the last dirty file of the folder is taken back, the folder carries no mark either.
  fs::remove(repo.root() / "dir/b.txt");
  Events third;
  ASSERT_EQ(repo.dirty(third, {repo.at("dir/b.txt")}), 0u) << first_error(third);
  EXPECT_TRUE(repo.status_lines().empty());
}

TEST(DirtyCall, DirectoriesAddedAsNewStageWholeWithTheirContent) {
  Repository repo;
  repo.write("top/mid/leaf.txt", "leaf");
  Events dirtied;
  ASSERT_EQ(repo.dirty(dirtied, {repo.at("top/mid/leaf.txt")}), 0u) << first_error(dirtied);
  EXPECT_EQ(repo.status_lines(),
            (std::vector<std::string>{"A top dirty", "A top/mid dirty", "A top/mid/leaf.txt dirty"}));
  Events staged;
  ASSERT_EQ(repo.stage(staged, {repo.root().string()}, /*scan=*/false), 0u) << first_error(staged);
  EXPECT_EQ(staged.staged_files, (std::vector<std::string>{"A top/mid/leaf.txt"}));
}

TEST(DirtyCall, CopiesAndMovesAreRecordedAtTheirDestination) {
  Repository repo;
  repo.write("src/a.txt", "alpha");
  repo.write("dst/keep.txt", "kept");
  Events dirtied;
  ASSERT_EQ(repo.dirty(dirtied, {repo.at("src"), repo.at("dst")}), 0u) << first_error(dirtied);

  fs::copy_file(repo.root() / "src/a.txt", repo.root() / "dst/copy.txt");
  Events copied;
  ASSERT_EQ(repo.dirty_copy(copied, repo.at("src/a.txt"), repo.at("dst/copy.txt")), 0u) << first_error(copied);

  fs::rename(repo.root() / "src/a.txt", repo.root() / "dst/moved.txt");
  Events moved;
  ASSERT_EQ(repo.dirty_move(moved, repo.at("src/a.txt"), repo.at("dst/moved.txt")), 0u) << first_error(moved);
  // The moved file was an addition that was never committed: it stays one at its new place.
  EXPECT_EQ(repo.status_lines(), (std::vector<std::string>{"A dst dirty", "A dst/copy.txt dirty",
                                                           "A dst/keep.txt dirty", "A dst/moved.txt dirty",
                                                           "A src dirty"}));
}

TEST(DirtyCall, RefusedCopiesAndMovesChangeNothing) {
  Repository repo;
  repo.write("a.txt", "alpha");
  repo.write("b.txt", "beta");
  repo.write("dir/sub/c.txt", "gamma");
  Events dirtied;
  ASSERT_EQ(repo.dirty(dirtied, {repo.root().string()}), 0u) << first_error(dirtied);
  const std::vector<std::string> before = repo.status_lines();

  struct Case {
    const char *name;
    bool move;
    std::string from, to, message;
  };
  const Case cases[] = {
      {"copy of a path the staged state lacks", false, "missing.txt", "x.txt", "Node not found"},
      {"copy into a folder the staged state lacks", false, "a.txt", "nofolder/x.txt", "Node not found"},
      {"copy onto a tracked name", false, "a.txt", "B.TXT", "Destination B.TXT already exists"},
      {"move onto a tracked name", true, "a.txt", "b.txt", "Destination b.txt already exists"},
      {"move onto itself", true, "a.txt", "a.txt", "Cannot move a path to itself"},
      {"move of a folder into itself", true, "dir", "dir/sub/dir", "Cannot move a directory into itself"},
      {"move of a path the staged state lacks", true, "missing.txt", "x.txt", "Node not found"},
  };
  for (const Case &c : cases) {
    Events events;
    const std::uint32_t status = c.move ? repo.dirty_move(events, repo.at(c.from), repo.at(c.to))
                                        : repo.dirty_copy(events, repo.at(c.from), repo.at(c.to));
    EXPECT_EQ(status, 1u) << c.name;
    EXPECT_NE(first_error(events).find(c.message), std::string::npos) << c.name << ": " << first_error(events);
    EXPECT_EQ(repo.status_lines(), before) << c.name;
  }

  // A case-only rename of the last component is a move of the node onto itself, which is allowed.
  fs::rename(repo.root() / "a.txt", repo.root() / "A.txt");
  Events renamed;
  EXPECT_EQ(repo.dirty_move(renamed, repo.at("a.txt"), repo.at("A.txt")), 0u) << first_error(renamed);
}

}  // namespace
