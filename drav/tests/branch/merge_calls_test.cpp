// The branch merge calls through the public header on real working trees: a merge without
// conflicts is committed with both branches' changes and two parents; a conflicting text file
// gets markers and side files, and is settled by editing and resolving, or by taking one side;
// binary conflicts keep the local bytes; abort returns the tree and the staged state exactly;
// restart writes the conflict again; and the refusals name their reason.
#include "merge_support.h"
#include "../support/frozen_folder.h"
#include "../support/past_path_limit.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include "drav_test/git_peer.h"

#include <gtest/gtest.h>

namespace {

using namespace merge_test;

constexpr const char *kFeatureId = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";
constexpr const char *kFeature = "feature";

// "main" and "feature" grown from one revision. Each side then changes what a test needs.
class BranchMerge : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("shared.txt", "one\ntwo\nthree\nfour\nfive\n");
    repo.write("keep.txt", "untouched\n");
    repo.write("bin.dat", std::string("\x00\xff\x01" "base", 7));
    repo.write("[id].tsx", "export const id = 1;\n");
    root_revision = repo.commit_all("root");
    main_id = standing(repo.globals()).branch;
    repo.make_branch(kFeature, kFeatureId);
  }
  // Commits on the feature branch, then returns to main, where the working copy stands.
  void on_feature(const std::function<void()> &change) {
    change();
    feature_head = repo.commit_all("feature change");
    SwitchEvents back;
    ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
  }
  void on_main(const std::function<void()> &change) {
    change();
    main_head = repo.commit_all("main change");
  }
  // Both sides change the second line of shared.txt differently.
  void conflicting_text() {
    on_feature([&] { repo.write("shared.txt", "one\nTWO from feature\nthree\nfour\nfive\n"); });
    on_main([&] { repo.write("shared.txt", "one\ntwo from main\nthree\nfour\nfive\n"); });
  }

  MergeRepository repo;
  Hash32 root_revision{}, feature_head{}, main_head{};
  Id main_id{};
};

TEST_F(BranchMerge, CleanMergeIsCommittedWithTwoParentsAndBothSidesChanges) {
  on_feature([&] {
    repo.write("shared.txt", "one\ntwo\nthree\nfour\nFIVE from feature\n");
    repo.write("feature_only/new.txt", "added on feature\n");
  });
  on_main([&] {
    repo.write("shared.txt", "ONE from main\ntwo\nthree\nfour\nfive\n");
    repo.write("main_only.txt", "added on main\n");
  });
  MergeEvents merged;
  ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
  ASSERT_TRUE(merged.started && merged.applied && merged.committed);
  EXPECT_EQ(hash_of(merged.started->revision), feature_head);
  EXPECT_EQ(merged.applied->conflict, 0);
  EXPECT_TRUE(merged.conflicts.empty());
  EXPECT_EQ(hash_of(merged.committed->parent_self), main_head);
  EXPECT_EQ(hash_of(merged.committed->parent_other), feature_head);
  EXPECT_EQ(id_of(merged.committed->branch_id), main_id);

  EXPECT_EQ(repo.read("shared.txt"), "ONE from main\ntwo\nthree\nfour\nFIVE from feature\n");
  EXPECT_EQ(repo.read("feature_only/new.txt"), "added on feature\n");
  EXPECT_EQ(repo.read("main_only.txt"), "added on main\n");
  EXPECT_EQ(repo.read("keep.txt"), "untouched\n");
  EXPECT_FALSE(repo.exists("shared.txt~theirs"));
  const Standing now = standing(repo.globals());
  EXPECT_EQ(now.revision, hash_of(merged.committed->revision));
  EXPECT_EQ(now.branch, main_id);
  EXPECT_TRUE(repo.staged_paths().empty());
}

TEST_F(BranchMerge, NoCommitLeavesTheMergeStagedForTheCommitCall) {
  on_feature([&] { repo.write("feature_only.txt", "from feature\n"); });
  on_main([&] { repo.write("main_only.txt", "from main\n"); });
  MergeEvents merged;
  ASSERT_EQ(repo.merge_start(merged, kFeature, true), 0u) << merged.first_error();
  EXPECT_FALSE(merged.committed);
  EXPECT_EQ(standing(repo.globals()).revision, main_head);
  MergeEvents committed;
  ASSERT_EQ(repo.commit(committed, "merged by hand"), 0u) << committed.first_error();
  ASSERT_TRUE(committed.committed);
  EXPECT_EQ(hash_of(committed.committed->parent_other), feature_head);
  EXPECT_EQ(repo.read("feature_only.txt"), "from feature\n");
}

// The text merge goes over the local file as a file of its own: it keeps the local file's
// permissions, and a link planted under the temporary name beside it is replaced, never
// written through.
TEST_F(BranchMerge, MergedTextKeepsThePermissionsAndIsNotWrittenThroughAPlantedLink) {
  on_feature([&] { repo.write("shared.txt", "one\ntwo\nthree\nfour\nFIVE from feature\n"); });
  on_main([&] {
    repo.write("shared.txt", "ONE from main\ntwo\nthree\nfour\nfive\n");
    repo.make_executable("shared.txt", true);
  });
  const drav_test::TempDir outside("drav-merge-planted");
  for (const char *temporary : {"shared.txt.~dravtemp", "shared.txt.~dravmerge"})
    fs::create_symlink(outside.path() / temporary, repo.root() / temporary);
  MergeEvents merged;
  ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
  EXPECT_TRUE(merged.conflicts.empty());
  EXPECT_FALSE(fs::is_symlink(repo.root() / "shared.txt"));
  EXPECT_EQ(repo.read("shared.txt"), "ONE from main\ntwo\nthree\nfour\nFIVE from feature\n");
  EXPECT_NE(fs::status(repo.root() / "shared.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// The text with conflict blocks is written over the local file the same way: the local file's
// permissions stay, and a link planted under the temporary name beside it is replaced, never
// written through.
TEST_F(BranchMerge, ConflictBlocksKeepThePermissionsAndAreNotWrittenThroughAPlantedLink) {
  on_feature([&] { repo.write("shared.txt", "one\nTWO from feature\nthree\nfour\nfive\n"); });
  on_main([&] {
    repo.write("shared.txt", "one\ntwo from main\nthree\nfour\nfive\n");
    repo.make_executable("shared.txt", true);
  });
  const drav_test::TempDir outside("drav-merge-planted");
  for (const char *temporary : {"shared.txt.~dravtemp", "shared.txt.~dravmerge"})
    fs::create_symlink(outside.path() / temporary, repo.root() / temporary);
  MergeEvents merged;
  ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
  EXPECT_EQ(merged.conflicts, std::vector<std::string>{"shared.txt"});
  EXPECT_FALSE(fs::is_symlink(repo.root() / "shared.txt"));
  EXPECT_EQ(repo.read("shared.txt"),
            "one\n<<<<<<< ours\ntwo from main\n||||||| original\ntwo\n=======\nTWO from feature\n>>>>>>> theirs\n"
            "three\nfour\nfive\n");
  EXPECT_NE(fs::status(repo.root() / "shared.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// A merge that is to move a file out of a folder the user froze cannot take it from there: it
// stops with an error that names the old place, instead of committing the merge with the file
// written at its new place and left at its old one too, listed then as an addition the user
// never made. Thawed, the merge made again goes through.
TEST(BranchMergePaths, AMoveOutOfAFolderThatTakesNoRemovalsStopsTheMerge) {
  MergeRepository repo;
  repo.write("art/f.txt", "moves out of art\n");
  repo.write("art/keep.txt", "stays\n");
  repo.write("top.txt", "top\n");
  repo.commit_all("root");
  repo.make_branch(kFeature, kFeatureId);
  fs::rename(repo.root() / "art/f.txt", repo.root() / "f.txt");
  Events moving;
  ASSERT_EQ(repo.stage_move(moving, repo.at("art/f.txt"), repo.at("f.txt")), 0u) << first_error(moving);
  repo.commit_all("moved out of art");
  SwitchEvents back;
  ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
  repo.write("top.txt", "top on main\n");
  const Hash32 main_head = repo.commit_all("main change");
  {
    drav_test_support::FrozenFolder art(repo.root() / "art");
    if (!art.frozen()) GTEST_SKIP() << "the file system cannot freeze a folder";
    MergeEvents stopped;
    EXPECT_EQ(repo.merge_start(stopped, kFeature), 1u);
    EXPECT_NE(stopped.first_error().find("art/f.txt"), std::string::npos) << stopped.first_error();
    EXPECT_TRUE(fs::exists(repo.root() / "art/f.txt"));
    EXPECT_FALSE(fs::exists(repo.root() / "f.txt"));
    EXPECT_EQ(standing(repo.globals()).revision, main_head);
  }
  MergeEvents again;
  ASSERT_EQ(repo.merge_start(again, kFeature), 0u) << again.first_error();
  EXPECT_FALSE(fs::exists(repo.root() / "art/f.txt"));
  EXPECT_EQ(repo.tree().at("f.txt"), "f:moves out of art\n");
  EXPECT_TRUE(repo.scanned_status_lines().empty());
}

// A merge stopped by a folder the user froze before it wrote there is aborted while the folder
// is still frozen: the files in it hold what the current revision has already, so the abort has
// nothing to write there and gives back the tree the merge found. (It wrote them again, failed
// in the frozen folder, and left the merge in progress.)
TEST(BranchMergePaths, AnAbortWritesNoFileThatHoldsItsBytesAlready) {
  MergeRepository repo;
  repo.write("art/a.txt", "a\n");
  repo.write("art/keep.txt", "stays\n");
  repo.write("top.txt", "top\n");
  repo.commit_all("root");
  repo.make_branch(kFeature, kFeatureId);
  repo.write("art/a.txt", "a from feature\n");
  repo.write("art/b.txt", "b\n");
  repo.write("top.txt", "top from feature\n");
  repo.commit_all("feature change");
  SwitchEvents back;
  ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
  repo.write("mine.txt", "main's own\n");
  const Hash32 main_head = repo.commit_all("main change");
  const Tree found = repo.tree();
  {
    drav_test_support::FrozenFolder art(repo.root() / "art");
    if (!art.frozen()) GTEST_SKIP() << "the file system cannot freeze a folder";
    MergeEvents stopped;
    EXPECT_EQ(repo.merge_start(stopped, kFeature), 1u);
    EXPECT_NE(stopped.first_error().find("art/"), std::string::npos) << stopped.first_error();
    MergeEvents aborted;
    ASSERT_EQ(repo.abort(aborted), 0u) << aborted.first_error();
    EXPECT_EQ(repo.tree(), found);
  }
  EXPECT_EQ(standing(repo.globals()).revision, main_head);
  EXPECT_TRUE(repo.scanned_status_lines().empty());
}

// A merge stopped by a folder the user froze, before it moved a file out of it into a new
// folder, made again once the user wrote a file of their own at the move's new place: the
// user's file stays as it stands, and the moved file still leaves its earlier place. (It stayed
// there too, an addition the user never made.)
TEST(BranchMergePaths, AMergeMadeAgainKeepsTheUsersFileAtAMovesNewPlaceAndTakesTheFileAway) {
  MergeRepository repo;
  repo.write("src/i.bin", "moved\n");
  repo.write("src/s.txt", "stays\n");
  repo.write("top.txt", "top\n");
  repo.commit_all("root");
  repo.make_branch(kFeature, kFeatureId);
  fs::create_directories(repo.root() / "n d");
  fs::rename(repo.root() / "src/i.bin", repo.root() / "n d/w.txt");
  Events moving;
  ASSERT_EQ(repo.stage_move(moving, repo.at("src/i.bin"), repo.at("n d/w.txt")), 0u) << first_error(moving);
  repo.commit_all("moved into a new folder");
  SwitchEvents back;
  ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
  repo.write("top.txt", "top on main\n");
  repo.commit_all("main change");
  {
    drav_test_support::FrozenFolder src(repo.root() / "src");
    if (!src.frozen()) GTEST_SKIP() << "the file system cannot freeze a folder";
    MergeEvents stopped;
    ASSERT_EQ(repo.merge_start(stopped, kFeature), 1u);
  }
  repo.write("n d/w.txt", "the user's\n");
  MergeEvents again;
  ASSERT_EQ(repo.merge_start(again, kFeature), 0u) << again.first_error();
  const Tree expected = {{"n d", "d"}, {"n d/w.txt", "f:the user's\n"}, {"src", "d"}, {"src/s.txt", "f:stays\n"},
                         {"top.txt", "f:top on main\n"}};
  EXPECT_EQ(repo.tree(), expected);
  EXPECT_EQ(repo.scanned_status_lines(), std::vector<std::string>{"K n d/w.txt dirty"});
}

// The executable bit is part of each side's version: a change of it alone is a change, it
// merges with the other side's edit of the same file, and it stands against a deletion as an
// edit does. Each case runs on the same three versions in git, whose verdict and tree the
// merge must give.
TEST(BranchMergeModes, ModeChangesMergeAsGitMergesThem) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Op {
    enum Kind { Write, Exec, NoExec, Remove } kind;
    std::string path, content;
  };
  struct Case {
    const char *name;
    bool f_executable;  // the base's mode of f
    std::vector<Op> theirs, mine;
    bool conflict;
  };
  const std::string base = "1\n2\n3\n4\n5\n";
  const std::vector<Case> cases = {
      {"theirs chmod, mine edits another file", false, {{Op::Exec, "f", ""}}, {{Op::Write, "g", "g2\n"}}, false},
      {"theirs chmod, mine edits the file", false, {{Op::Exec, "f", ""}}, {{Op::Write, "f", "1\n2\n3\n4\nfive\n"}}, false},
      {"theirs clears the bit, mine edits the file", true, {{Op::NoExec, "f", ""}},
       {{Op::Write, "f", "1\n2\n3\n4\nfive\n"}}, false},
      {"mine chmod, theirs edits the file", false, {{Op::Write, "f", "one\n2\n3\n4\n5\n"}}, {{Op::Exec, "f", ""}}, false},
      {"both edit other lines, theirs chmod", false, {{Op::Write, "f", "one\n2\n3\n4\n5\n"}, {Op::Exec, "f", ""}},
       {{Op::Write, "f", "1\n2\n3\n4\nfive\n"}}, false},
      {"both edit other lines, mine chmod", false, {{Op::Write, "f", "one\n2\n3\n4\n5\n"}},
       {{Op::Write, "f", "1\n2\n3\n4\nfive\n"}, {Op::Exec, "f", ""}}, false},
      {"both clear the bit, mine edits the file", true, {{Op::NoExec, "f", ""}},
       {{Op::Write, "f", "1\n2\n3\n4\nfive\n"}, {Op::NoExec, "f", ""}}, false},
      {"mine chmod, theirs deletes", false, {{Op::Remove, "f", ""}}, {{Op::Exec, "f", ""}}, true},
      {"theirs chmod, mine deletes", false, {{Op::Exec, "f", ""}}, {{Op::Remove, "f", ""}}, true},
      // An empty file stands against a deletion as any other edit does.
      {"mine empties, theirs deletes", false, {{Op::Remove, "f", ""}}, {{Op::Write, "f", ""}}, true},
      {"theirs empties, mine deletes", false, {{Op::Write, "f", ""}}, {{Op::Remove, "f", ""}}, true},
  };
  const auto apply = [](const fs::path &root, const std::vector<Op> &ops) {
    for (const Op &op : ops) {
      const fs::path path = root / op.path;
      switch (op.kind) {
        case Op::Write: std::ofstream(path, std::ios::binary | std::ios::trunc) << op.content; break;
        case Op::Exec:
          fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                          fs::perm_options::add);
          break;
        case Op::NoExec:
          fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                          fs::perm_options::remove);
          break;
        case Op::Remove: fs::remove(path); break;
      }
    }
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const drav_test::TempDir peer_dir("drav-merge-modes-git");
    drav_test::GitRepository git(peer_dir.path() / "tree");
    MergeRepository repo;
    for (const fs::path &root : {repo.root(), git.root()}) {
      std::ofstream(root / "f", std::ios::binary) << base;
      std::ofstream(root / "g", std::ios::binary) << "g\n";
      if (c.f_executable) apply(root, {{Op::Exec, "f", ""}});
    }
    repo.commit_all("root");
    ASSERT_TRUE(git.commit_all("root"));
    repo.make_branch(kFeature, kFeatureId);
    ASSERT_EQ(git.run({"checkout", "-q", "-b", kFeature}).status, 0);
    apply(repo.root(), c.theirs);
    apply(git.root(), c.theirs);
    repo.commit_all("theirs");
    ASSERT_TRUE(git.commit_all("theirs"));
    SwitchEvents back;
    ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
    ASSERT_EQ(git.run({"checkout", "-q", "main"}).status, 0);
    apply(repo.root(), c.mine);
    apply(git.root(), c.mine);
    repo.commit_all("mine");
    ASSERT_TRUE(git.commit_all("mine"));

    const bool git_conflict = !git.merge(kFeature);
    ASSERT_EQ(git_conflict, c.conflict) << "git's verdict is not the case's";
    MergeEvents merged;
    ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
    Tree ours = repo.tree();
    Tree theirs = read_tree(git.root());
    if (c.conflict) {
      EXPECT_EQ(merged.conflicts, std::vector<std::string>{"f"});
      EXPECT_FALSE(merged.committed);
      // The version that was kept is in the working tree, as git leaves it; when only the
      // incoming side kept it, it waits beside the path instead of at it.
      const std::string kept = ours.count("f") ? ours["f"] : (ours.count("f~theirs") ? ours["f~theirs"] : "");
      EXPECT_EQ(kept, theirs.count("f") ? theirs["f"] : "");
      continue;
    }
    EXPECT_TRUE(merged.conflicts.empty());
    EXPECT_TRUE(merged.committed);
    EXPECT_EQ(ours, theirs);
    // The recorded merge holds what the tree holds: nothing is left to stage.
    EXPECT_TRUE(repo.scanned_status_lines().empty());
  }
}

// A commit that changes only the executable bit is part of the file's history: after the file
// reached the other branch through a merge, a later mode change still stands against that
// branch's deletion of it, as git's modify/delete conflict does, instead of counting as
// already merged.
TEST(BranchMergeModes, AModeChangeAfterAnEarlierMergeStandsAgainstADeletion) {
  MergeRepository repo;
  repo.write("readme.txt", "readme\n");
  repo.commit_all("root");
  repo.make_branch(kFeature, kFeatureId);
  SwitchEvents to_main;
  ASSERT_EQ(repo.switch_to(to_main, "main"), 0u) << to_main.first_error();
  repo.write("tool.sh", "echo tool\n");
  repo.commit_all("add the tool");
  SwitchEvents to_feature;
  ASSERT_EQ(repo.switch_to(to_feature, kFeature), 0u) << to_feature.first_error();
  MergeEvents first;
  ASSERT_EQ(repo.merge_start(first, "main"), 0u) << first.first_error();
  ASSERT_TRUE(first.committed);
  SwitchEvents back_to_main;
  ASSERT_EQ(repo.switch_to(back_to_main, "main"), 0u) << back_to_main.first_error();
  repo.make_executable("tool.sh", true);
  repo.commit_all("make the tool executable");
  SwitchEvents again_to_feature;
  ASSERT_EQ(repo.switch_to(again_to_feature, kFeature), 0u) << again_to_feature.first_error();
  fs::remove(repo.root() / "tool.sh");
  repo.commit_all("remove the tool");
  MergeEvents second;
  ASSERT_EQ(repo.merge_start(second, "main"), 0u) << second.first_error();
  EXPECT_EQ(second.conflicts, std::vector<std::string>{"tool.sh"});
  EXPECT_FALSE(second.committed);
}

TEST_F(BranchMerge, ConflictingTextGetsMarkersAndIsCommittedOnceResolved) {
  conflicting_text();
  MergeEvents merged;
  ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
  ASSERT_TRUE(merged.applied);
  EXPECT_EQ(merged.applied->conflict, 1);
  EXPECT_EQ(merged.conflicts, std::vector<std::string>{"shared.txt"});
  EXPECT_FALSE(merged.committed);
  EXPECT_EQ(repo.read("shared.txt"),
            "one\n<<<<<<< ours\ntwo from main\n||||||| original\ntwo\n=======\nTWO from feature\n>>>>>>> theirs\n"
            "three\nfour\nfive\n");
  EXPECT_EQ(repo.read("shared.txt~theirs"), "one\nTWO from feature\nthree\nfour\nfive\n");
  EXPECT_EQ(repo.read("shared.txt~base"), "one\ntwo\nthree\nfour\nfive\n");

  // A commit with the conflict still open is refused, and so is resolving a file that still
  // holds markers.
  MergeEvents early;
  EXPECT_EQ(repo.commit(early, "too early"), 1u);
  MergeEvents marked;
  ASSERT_EQ(repo.resolve(marked, {"shared.txt"}), 0u) << marked.first_error();
  EXPECT_TRUE(marked.resolved.empty());
  EXPECT_TRUE(marked.saw(DRAV_EVENT_BRANCH_MERGE_RESOLVE));

  repo.write("shared.txt", "one\ntwo from both\nthree\nfour\nfive\n");
  MergeEvents resolved;
  ASSERT_EQ(repo.resolve(resolved, {"shared.txt", "not/there.txt"}), 0u) << resolved.first_error();
  EXPECT_EQ(resolved.resolved, std::vector<std::string>{"shared.txt"});
  EXPECT_EQ(resolved.ignored, std::vector<std::string>{repo.at("not/there.txt")});
  MergeEvents committed;
  ASSERT_EQ(repo.commit(committed, "resolved"), 0u) << committed.first_error();
  ASSERT_TRUE(committed.committed);
  EXPECT_EQ(hash_of(committed.committed->parent_self), main_head);
  EXPECT_EQ(hash_of(committed.committed->parent_other), feature_head);
  EXPECT_EQ(repo.read("shared.txt"), "one\ntwo from both\nthree\nfour\nfive\n");
  EXPECT_FALSE(repo.exists("shared.txt~theirs"));
  EXPECT_FALSE(repo.exists("shared.txt~mine"));
  EXPECT_FALSE(repo.exists("shared.txt~base"));
}

TEST_F(BranchMerge, TakingASideUnresolvingAndTakingTheOtherSide) {
  conflicting_text();
  MergeEvents merged;
  ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
  struct Step {
    const char *call;
    std::string content;   // shared.txt afterwards
    bool commit_accepted;  // whether a commit would now go through
  };
  const Step steps[] = {
      {"theirs", "one\nTWO from feature\nthree\nfour\nfive\n", true},
      {"unresolve", "one\nTWO from feature\nthree\nfour\nfive\n", false},
      {"mine", "one\ntwo from main\nthree\nfour\nfive\n", true},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.call);
    MergeEvents events;
    const std::string call = step.call;
    const std::uint32_t rc = call == "theirs"      ? repo.resolve_theirs(events, {"shared.txt"})
                             : call == "unresolve" ? repo.unresolve(events, {"shared.txt"})
                                                   : repo.resolve_mine(events, {"shared.txt"});
    ASSERT_EQ(rc, 0u) << events.first_error();
    EXPECT_EQ(repo.read("shared.txt"), step.content);
    if (call == "unresolve") {
      EXPECT_EQ(events.unresolved, std::vector<std::string>{"shared.txt"});
      EXPECT_TRUE(events.saw(DRAV_EVENT_BRANCH_MERGE_UNRESOLVE));
    } else {
      EXPECT_TRUE(events.saw(DRAV_EVENT_STAGE_START) && events.saw(DRAV_EVENT_STAGE_END) &&
                  events.saw(DRAV_EVENT_STAGE_STATE));
      EXPECT_FALSE(repo.exists("shared.txt~theirs"));
    }
    // Status says what the commit will do: a conflict put back after a side was taken for it
    // is still to settle.
    for (const bool scan : {false, true}) {
      const std::map<std::string, std::string> marks = repo.conflict_marks(scan);
      EXPECT_EQ(marks.count("shared.txt") ? marks.at("shared.txt") : "not listed",
                step.commit_accepted ? "settled" : "unsettled")
          << (scan ? "scanning status" : "status");
    }
    if (!step.commit_accepted) {
      MergeEvents refused;
      EXPECT_EQ(repo.commit(refused, "still in conflict"), 1u);
    }
  }
  MergeEvents committed;
  ASSERT_EQ(repo.commit(committed, "took mine"), 0u) << committed.first_error();
  ASSERT_TRUE(committed.committed);
  EXPECT_EQ(hash_of(committed.committed->parent_other), feature_head);
  EXPECT_EQ(repo.read("shared.txt"), "one\ntwo from main\nthree\nfour\nfive\n");
}

TEST_F(BranchMerge, BinaryConflictKeepsTheLocalBytesAndPutsTheirsBeside) {
  const std::string theirs("\x00\xfe\x02theirs", 9);
  const std::string mine("\x00\xfd\x03mine", 7);
  on_feature([&] { repo.write("bin.dat", theirs); });
  on_main([&] { repo.write("bin.dat", mine); });
  MergeEvents merged;
  ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
  EXPECT_EQ(merged.conflicts, std::vector<std::string>{"bin.dat"});
  EXPECT_EQ(repo.read("bin.dat"), mine);
  EXPECT_EQ(repo.read("bin.dat~theirs"), theirs);
  EXPECT_FALSE(repo.exists("bin.dat~mine"));
  MergeEvents took;
  ASSERT_EQ(repo.resolve_theirs(took, {"bin.dat"}), 0u) << took.first_error();
  MergeEvents committed;
  ASSERT_EQ(repo.commit(committed, "took theirs"), 0u) << committed.first_error();
  EXPECT_EQ(repo.read("bin.dat"), theirs);
}

TEST_F(BranchMerge, PathsWithGlobCharactersStillConflict) {
  on_feature([&] { repo.write("[id].tsx", "export const id = 2;\n"); });
  on_main([&] { repo.write("[id].tsx", "export const id = 3;\n"); });
  MergeEvents merged;
  ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
  EXPECT_EQ(merged.conflicts, std::vector<std::string>{"[id].tsx"});
  EXPECT_NE(repo.read("[id].tsx").find("<<<<<<< ours"), std::string::npos);
}

TEST_F(BranchMerge, AbortRestoresTheTreeAndStagedStateExactly) {
  conflicting_text();
  on_feature([&] {
    repo.write("feature_only.txt", "from feature\n");
    fs::remove(repo.root() / "keep.txt");
  });
  const Tree before = repo.tree();
  const Standing standing_before = standing(repo.globals());
  MergeEvents merged;
  ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
  ASSERT_NE(repo.tree(), before);
  repo.write("shared.txt", "an edit made while resolving\n");

  MergeEvents aborted;
  ASSERT_EQ(repo.abort(aborted), 0u) << aborted.first_error();
  EXPECT_TRUE(aborted.saw(DRAV_EVENT_BRANCH_MERGE_ABORT_START));
  EXPECT_TRUE(aborted.saw(DRAV_EVENT_BRANCH_MERGE_ABORT));
  EXPECT_EQ(repo.tree(), before);
  EXPECT_TRUE(repo.staged_paths().empty());
  const Standing standing_after = standing(repo.globals());
  EXPECT_EQ(standing_after.revision, standing_before.revision);

  // Nothing is left in progress: the merge can start again.
  MergeEvents again;
  ASSERT_EQ(repo.merge_start(again, kFeature), 0u) << again.first_error();
  EXPECT_EQ(again.conflicts, std::vector<std::string>{"shared.txt"});
}

// A merge killed while it writes the working tree leaves the temporary of the file it was
// writing (beside a merged file or one of its side files): the abort takes those away too, so
// that the tree is the one from before the merge.
TEST_F(BranchMerge, AbortRemovesWhatAMergeKilledWhileWritingLeftBeside) {
  conflicting_text();
  const Tree before = repo.tree();
  MergeEvents merged;
  ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
  ASSERT_EQ(merged.conflicts, std::vector<std::string>{"shared.txt"});
  for (const char *left : {"shared.txt.~dravtemp", "shared.txt~theirs.~dravtemp", "shared.txt~base.~dravtemp",
                           "shared.txt~mine.~dravtemp"}) {
    repo.write(left, "a part of a file\n");
  }

  MergeEvents aborted;
  ASSERT_EQ(repo.abort(aborted), 0u) << aborted.first_error();
  EXPECT_EQ(repo.tree(), before);
}

TEST_F(BranchMerge, RestartWritesTheConflictAgainAndLeavesOtherPaths) {
  conflicting_text();
  on_feature([&] { repo.write("feature_only.txt", "from feature\n"); });
  MergeEvents merged;
  ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
  const std::string conflicted = repo.read("shared.txt");
  repo.write("shared.txt", "thrown away\n");
  repo.write("feature_only.txt", "kept edit\n");
  MergeEvents restarted;
  ASSERT_EQ(repo.restart(restarted, {"shared.txt"}), 0u) << restarted.first_error();
  EXPECT_EQ(repo.read("shared.txt"), conflicted);
  EXPECT_EQ(repo.read("feature_only.txt"), "kept edit\n");
}

TEST_F(BranchMerge, RefusalsNameTheirReason) {
  conflicting_text();
  struct Case {
    const char *name;
    std::function<void()> prepare;
    std::function<std::uint32_t(MergeEvents &)> call;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown branch", [] {}, [&](MergeEvents &e) { return repo.merge_start(e, "no-such-branch"); }, "no-such-branch"},
      {"the current branch at its own head", [] {}, [&](MergeEvents &e) { return repo.merge_start(e, "main"); },
       "Cannot merge a branch with itself"},
      {"abort without a merge", [] {}, [&](MergeEvents &e) { return repo.abort(e); }, "No merge is in progress"},
      {"restart without a merge", [] {}, [&](MergeEvents &e) { return repo.restart(e, {"shared.txt"}); },
       "No merge is in progress"},
      {"resolve without a merge", [] {}, [&](MergeEvents &e) { return repo.resolve(e, {}); },
       "No merge is in progress"},
      {"merge into the current branch", [] {}, [&](MergeEvents &e) { return repo.merge_into(e, "main"); },
       "Cannot merge a branch with itself"},
      {"merge into without a server", [] {}, [&](MergeEvents &e) { return repo.merge_into(e, kFeature); },
       "Invalid branch latest revision"},
      {"staged changes",
       [&] {
         repo.write("keep.txt", "staged edit\n");
         Events staged;
         ASSERT_EQ(repo.stage(staged, {repo.at("keep.txt")}), 0u) << first_error(staged);
       },
       [&](MergeEvents &e) { return repo.merge_start(e, kFeature); }, "Cannot merge with staged state"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const Tree before = repo.tree();
    MergeEvents events;
    EXPECT_EQ(c.call(events), 1u);
    EXPECT_NE(events.first_error().find(c.error), std::string::npos) << events.first_error();
    EXPECT_EQ(repo.tree(), before);
  }
}

// Another merge over the one in progress is refused with the ways out of it, as it stands
// (staged without conflicts, or with one), and the way out it names then ends it.
TEST_F(BranchMerge, AMergeInProgressIsRefusedNamingTheWaysOutUntilItEnds) {
  struct Case {
    const char *name;
    std::function<void()> prepare;
    bool no_commit;
    const char *error;
    std::function<std::uint32_t(MergeEvents &)> way_out;
  };
  const std::vector<Case> cases = {
      {"with a conflict", [&] { conflicting_text(); }, false,
       "A merge is already in progress: commit it once its conflicts are resolved, or abort the merge to undo it",
       [&](MergeEvents &e) {
         repo.write("shared.txt", "one\ntwo from both\nthree\nfour\nfive\n");
         MergeEvents resolved;
         EXPECT_EQ(repo.resolve(resolved, {"shared.txt"}), 0u) << resolved.first_error();
         return repo.commit(e, "merged");
       }},
      {"staged without conflicts",
       [&] {
         SwitchEvents there;
         ASSERT_EQ(repo.switch_to(there, kFeature), 0u) << there.first_error();
         on_feature([&] { repo.write("feature.txt", "from feature\n"); });
       },
       true,
       "A merge is already in progress: commit it to finish it, or abort the merge to undo it",
       [&](MergeEvents &e) { return repo.abort(e); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.prepare());
    MergeEvents merged;
    ASSERT_EQ(repo.merge_start(merged, kFeature, c.no_commit), 0u) << merged.first_error();
    ASSERT_FALSE(repo.staged_paths().empty());
    const Tree during = repo.tree();
    MergeEvents second;
    EXPECT_EQ(repo.merge_start(second, kFeature), 1u);
    EXPECT_EQ(second.first_error(), c.error);
    EXPECT_EQ(repo.tree(), during);
    MergeEvents ended;
    ASSERT_EQ(c.way_out(ended), 0u) << ended.first_error();
    EXPECT_TRUE(repo.staged_paths().empty());
  }
}

TEST_F(BranchMerge, LocalModificationOnAMergedPathStopsTheMergeBeforeAnyWrite) {
  on_feature([&] {
    repo.write("keep.txt", "changed on feature\n");
    repo.write("feature_only.txt", "from feature\n");
  });
  repo.write("keep.txt", "an unstaged local edit\n");
  const Tree before = repo.tree();
  MergeEvents merged;
  EXPECT_EQ(repo.merge_start(merged, kFeature), 1u);
  EXPECT_FALSE(merged.first_error().empty());
  EXPECT_EQ(repo.tree(), before);
}

}  // namespace

namespace {

// Whether the staged status marks `path` dirty.
bool marked_dirty(MergeRepository &repo, const std::string &path) {
  for (const std::string &line : repo.status_lines()) {
    if (line.find(" " + path + " ") != std::string::npos && line.find(" dirty") != std::string::npos) return true;
  }
  return false;
}

void mark_dirty(MergeRepository &repo, const std::string &path, const std::string &content) {
  repo.write(path, content);
  std::vector<std::string> absolute = {repo.at(path)};
  std::vector<DravString> list = Repository::texts(absolute);
  DravFileDirtyArgs args{};
  args.paths = DravStringArray{list.data(), list.size()};
  MergeEvents events;
  ASSERT_EQ(drav_file_dirty(&repo.globals(), &args, events.user_data(), &MergeEvents::callback), 0u)
      << events.first_error();
  ASSERT_TRUE(marked_dirty(repo, path));
}

// A path the working copy had marked dirty, but not staged, when the merge started is dirty
// again once the merge is committed, and once it is aborted; its edit is never touched.
TEST_F(BranchMerge, DirtyPathsAreCarriedToTheMergesCommitAndBackOnAbort) {
  struct Case {
    const char *name;
    bool conflict;
  };
  for (const Case c : {Case{"committed", false}, Case{"aborted", true}}) {
    SCOPED_TRACE(c.name);
    MergeRepository repo;
    repo.write("shared.txt", "one\ntwo\nthree\n");
    repo.write("keep.txt", "untouched\n");
    repo.commit_all("root");
    repo.make_branch(kFeature, kFeatureId);
    repo.write("shared.txt", "one\nTWO from feature\nthree\n");
    repo.commit_all("feature change");
    SwitchEvents back;
    ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
    repo.write(c.conflict ? "shared.txt" : "main_only.txt", "changed on main\n");
    repo.commit_all("main change");

    mark_dirty(repo, "keep.txt", "edited locally\n");
    MergeEvents merged;
    ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
    ASSERT_EQ(merged.committed.has_value(), !c.conflict);
    if (c.conflict) {
      MergeEvents aborted;
      ASSERT_EQ(repo.abort(aborted), 0u) << aborted.first_error();
    } else {
      EXPECT_EQ(repo.read("shared.txt"), "one\nTWO from feature\nthree\n");
    }
    EXPECT_EQ(repo.read("keep.txt"), "edited locally\n");
    EXPECT_TRUE(marked_dirty(repo, "keep.txt"));
  }
}

}  // namespace

namespace {

// What a conflicted path leaves in the working tree, by the shape of the conflict: the local
// file (with markers for text), and beside it the incoming version, the base and, for text
// only, the local copy. "-" stands for a file that is not there.
TEST_F(BranchMerge, EachShapeOfConflictLeavesItsSideFiles) {
  struct Case {
    const char *name;
    std::string path;
    std::function<void(MergeRepository &)> feature, main;
    std::map<std::string, std::string> expected;  // suffix ("" for the file itself) -> content or "-"
  };
  const std::string bin_base("\x00\xff\x01" "base", 7);
  const std::string bin_main("\x00\xfd\x03mine", 7);
  const std::string bin_feature("\x00\xfe\x02theirs", 9);
  const std::vector<Case> cases = {
      {"text changed on both sides", "shared.txt",
       [](MergeRepository &r) { r.write("shared.txt", "one\nTWO from feature\nthree\nfour\nfive\n"); },
       [](MergeRepository &r) { r.write("shared.txt", "one\ntwo from main\nthree\nfour\nfive\n"); },
       {{"", "one\n<<<<<<< ours\ntwo from main\n||||||| original\ntwo\n=======\nTWO from feature\n>>>>>>> theirs\n"
             "three\nfour\nfive\n"},
        {"~mine", "one\ntwo from main\nthree\nfour\nfive\n"},
        {"~theirs", "one\nTWO from feature\nthree\nfour\nfive\n"},
        {"~base", "one\ntwo\nthree\nfour\nfive\n"}}},
      {"text added on both sides", "new.txt", [](MergeRepository &r) { r.write("new.txt", "feature\n"); },
       [](MergeRepository &r) { r.write("new.txt", "main\n"); },
       {{"~mine", "main\n"}, {"~theirs", "feature\n"}, {"~base", ""}}},
      {"emptied here, changed there", "shared.txt",
       [](MergeRepository &r) { r.write("shared.txt", "one\nTWO from feature\nthree\nfour\nfive\n"); },
       [](MergeRepository &r) { r.write("shared.txt", ""); },
       {{"", ""}, {"~mine", "-"}, {"~theirs", "one\nTWO from feature\nthree\nfour\nfive\n"},
        {"~base", "one\ntwo\nthree\nfour\nfive\n"}}},
      {"binary added on both sides", "new.bin", [&](MergeRepository &r) { r.write("new.bin", bin_feature); },
       [&](MergeRepository &r) { r.write("new.bin", bin_main); },
       {{"", bin_main}, {"~mine", "-"}, {"~theirs", bin_feature}, {"~base", "-"}}},
      {"binary changed on both sides", "bin.dat", [&](MergeRepository &r) { r.write("bin.dat", bin_feature); },
       [&](MergeRepository &r) { r.write("bin.dat", bin_main); },
       {{"", bin_main}, {"~mine", "-"}, {"~theirs", bin_feature}, {"~base", bin_base}}},
      {"deleted here, changed there", "keep.txt", [](MergeRepository &r) { r.write("keep.txt", "changed\n"); },
       [](MergeRepository &r) { fs::remove(r.root() / "keep.txt"); },
       {{"", "-"}, {"~mine", "-"}, {"~theirs", "changed\n"}}},
      {"changed here, deleted there", "keep.txt", [](MergeRepository &r) { fs::remove(r.root() / "keep.txt"); },
       [](MergeRepository &r) { r.write("keep.txt", "changed\n"); },
       {{"", "changed\n"}, {"~mine", "-"}, {"~theirs", "-"}, {"~base", "untouched\n"}}},
      {"replaced by a folder here, changed there", "keep.txt",
       [](MergeRepository &r) { r.write("keep.txt", "changed\n"); },
       [](MergeRepository &r) {
         fs::remove(r.root() / "keep.txt");
         r.write("keep.txt/inner.txt", "inner\n");
       },
       {{"/inner.txt", "inner\n"}, {"~mine", "-"}, {"~theirs", "changed\n"}, {"~base", "untouched\n"}}},
      {"changed here, replaced by a folder there", "keep.txt",
       [](MergeRepository &r) {
         fs::remove(r.root() / "keep.txt");
         r.write("keep.txt/inner.txt", "inner\n");
       },
       [](MergeRepository &r) { r.write("keep.txt", "changed\n"); },
       {{"/inner.txt", "inner\n"}, {"~mine", "changed\n"}, {"~theirs", "-"}, {"~base", "untouched\n"}}},
      {"deleted with its folder here, changed there", "dir/inner.txt",
       [](MergeRepository &r) { r.write("dir/inner.txt", "changed\n"); },
       [](MergeRepository &r) { fs::remove_all(r.root() / "dir"); },
       {{"", "-"}, {"~mine", "-"}, {"~theirs", "changed\n"}}},
      {"text added on both sides in two cases", "notes.txt",
       [](MergeRepository &r) { r.write("Notes.txt", "feature\n"); },
       [](MergeRepository &r) { r.write("notes.txt", "main\n"); },
       {{"~mine", "main\n"}, {"~theirs", "feature\n"}, {"~base", ""}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MergeRepository repo;
    repo.write("shared.txt", "one\ntwo\nthree\nfour\nfive\n");
    repo.write("keep.txt", "untouched\n");
    repo.write("bin.dat", bin_base);
    repo.write("dir/inner.txt", "inner\n");
    repo.commit_all("root");
    repo.make_branch(kFeature, kFeatureId);
    c.feature(repo);
    repo.commit_all("feature change");
    SwitchEvents back;
    ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
    c.main(repo);
    repo.commit_all("main change");

    MergeEvents merged;
    ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
    EXPECT_EQ(merged.conflicts, std::vector<std::string>{c.path});
    EXPECT_FALSE(merged.committed);
    // Status shows the user what is left to settle, whatever kind of node stands there, and
    // whether it scans the working tree as well or not; a scan leaves the conflict standing.
    for (const bool scan : {false, true, false}) {
      const std::vector<std::string> staged = repo.staged_paths(scan);
      EXPECT_TRUE(std::any_of(staged.begin(), staged.end(), [&](const std::string &line) {
        return line.compare(2, c.path.size() + 1, c.path + " ") == 0 && line.find(" conflict") != std::string::npos;
      })) << (scan ? "scanning " : "") << "status lists no conflict at " << c.path;
    }
    for (const auto &[suffix, content] : c.expected) {
      SCOPED_TRACE(c.path + suffix);
      if (content == "-") {
        EXPECT_FALSE(repo.exists(c.path + suffix));
      } else {
        ASSERT_TRUE(repo.exists(c.path + suffix));
        EXPECT_EQ(repo.read(c.path + suffix), content);
      }
    }
    // A commit is refused while the conflict stands.
    MergeEvents early;
    EXPECT_EQ(repo.commit(early, "too early"), 1u);
  }
}

// What the user does in the working tree to a path in conflict does not settle it: a file the
// merge left in conflict deleted or replaced by a folder, or the folder holding it removed, is
// still listed in conflict by a status that scans the working tree and by one that does not,
// and the commit is still refused.
TEST_F(BranchMerge, AConflictStaysUnsettledWhateverTheWorkingTreeDoesToIt) {
  struct Case {
    const char *name;
    std::string path;
    std::function<void(MergeRepository &)> feature, main, after;
  };
  const std::vector<Case> cases = {
      {"file deleted", "shared.txt",
       [](MergeRepository &r) { r.write("shared.txt", "one\nTWO from feature\nthree\n"); },
       [](MergeRepository &r) { r.write("shared.txt", "one\ntwo from main\nthree\n"); },
       [](MergeRepository &r) { fs::remove(r.root() / "shared.txt"); }},
      {"file replaced by a folder", "shared.txt",
       [](MergeRepository &r) { r.write("shared.txt", "one\nTWO from feature\nthree\n"); },
       [](MergeRepository &r) { r.write("shared.txt", "one\ntwo from main\nthree\n"); },
       [](MergeRepository &r) {
         fs::remove(r.root() / "shared.txt");
         r.write("shared.txt/inner.txt", "inner\n");
       }},
      {"folder holding it removed", "dir/inner.txt",
       [](MergeRepository &r) { r.write("dir/inner.txt", "changed\n"); },
       [](MergeRepository &r) { fs::remove_all(r.root() / "dir"); },
       [](MergeRepository &r) { fs::remove_all(r.root() / "dir"); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MergeRepository repo;
    repo.write("shared.txt", "one\ntwo\nthree\n");
    repo.write("dir/inner.txt", "inner\n");
    repo.commit_all("root");
    repo.make_branch(kFeature, kFeatureId);
    c.feature(repo);
    repo.commit_all("feature change");
    SwitchEvents back;
    ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
    c.main(repo);
    repo.commit_all("main change");
    MergeEvents merged;
    ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
    ASSERT_EQ(merged.conflicts, std::vector<std::string>{c.path});

    c.after(repo);
    for (const bool scan : {true, false}) {
      const std::vector<std::string> staged = repo.staged_paths(scan);
      EXPECT_TRUE(std::any_of(staged.begin(), staged.end(), [&](const std::string &line) {
        return line.compare(2, c.path.size() + 1, c.path + " ") == 0 && line.find(" conflict") != std::string::npos;
      })) << (scan ? "scanning " : "") << "status lists no conflict at " << c.path;
    }
    MergeEvents early;
    EXPECT_EQ(repo.commit(early, "too early"), 1u);
    EXPECT_NE(early.first_error().find("still in conflict"), std::string::npos) << early.first_error();
  }
}

// A conflict the user settles with its path left absent (the other side's moved or changed file
// not taken, or the conflicted file deleted) stays settled when the whole tree is staged before
// the commit, as a user stages their work: the commit goes through without the path, and the
// side files go with the conflict.
TEST_F(BranchMerge, AConflictSettledWithItsPathAbsentStaysSettledThroughAStageOfTheTree) {
  struct Case {
    const char *name;
    std::string path;
    std::function<void(MergeRepository &)> feature, main, settle;
  };
  const auto remove_keep = [](MergeRepository &r) { fs::remove(r.root() / "keep.txt"); };
  const auto leave = [](MergeRepository &) {};
  const std::vector<Case> cases = {
      {"moved there, deleted here, the moved file left away", "moved.txt",
       [](MergeRepository &r) {
         fs::rename(r.root() / "keep.txt", r.root() / "moved.txt");
         Events moved;
         ASSERT_EQ(r.stage_move(moved, r.at("keep.txt"), r.at("moved.txt")), 0u) << first_error(moved);
       },
       remove_keep, leave},
      {"changed there, deleted here, the change left away", "keep.txt",
       [](MergeRepository &r) { r.write("keep.txt", "changed\n"); }, remove_keep, leave},
      {"changed on both sides, the file deleted", "shared.txt",
       [](MergeRepository &r) { r.write("shared.txt", "one\nTWO from feature\nthree\n"); },
       [](MergeRepository &r) { r.write("shared.txt", "one\ntwo from main\nthree\n"); },
       [](MergeRepository &r) { fs::remove(r.root() / "shared.txt"); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MergeRepository repo;
    repo.write("shared.txt", "one\ntwo\nthree\n");
    repo.write("keep.txt", "untouched\n");
    repo.commit_all("root");
    repo.make_branch(kFeature, kFeatureId);
    c.feature(repo);
    repo.commit_all("feature change");
    SwitchEvents back;
    ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
    c.main(repo);
    repo.commit_all("main change");
    MergeEvents merged;
    ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
    ASSERT_EQ(merged.conflicts, std::vector<std::string>{c.path});

    c.settle(repo);
    ASSERT_FALSE(repo.exists(c.path));
    MergeEvents resolved;
    ASSERT_EQ(repo.resolve(resolved, {c.path}), 0u) << resolved.first_error();
    EXPECT_EQ(resolved.resolved, std::vector<std::string>{c.path});
    Events staged;
    ASSERT_EQ(repo.stage(staged, {repo.root().string()}), 0u) << first_error(staged);
    MergeEvents committed;
    ASSERT_EQ(repo.commit(committed, "settled"), 0u) << committed.first_error();
    EXPECT_TRUE(committed.committed);
    EXPECT_FALSE(repo.exists(c.path));
    for (const char *suffix : {"~mine", "~theirs", "~base"}) EXPECT_FALSE(repo.exists(c.path + suffix)) << suffix;
    EXPECT_TRUE(repo.staged_paths(true).empty());
  }
}

// What the merge brought in and the user deleted while the merge stands is listed as deleted,
// marked as the merge's, by every status, scanning or not: the merge's commit will not hold it.
// Git lists it as an addition deleted in the working tree ("AD"). Once the conflict is settled,
// the commit leaves it out and nothing is left to list.
TEST(BranchMergeAdded, WhatTheMergeAddedAndTheUserDeletedIsListedAsDeleted) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::string gone;                    // removed from the disk after the merge stopped
    std::vector<std::string> lines;      // what status lists, past the conflict
    std::vector<std::string> git_lines;  // git's status past the conflict
  };
  const Case cases[] = {
      {"a new file", "n.txt",
       {"A nd staged dirty merge", "A nd/d.txt staged dirty merge", "D n.txt staged dirty merge"},
       {"AD n.txt", "A  nd/d.txt"}},
      {"a new file in a new folder", "nd/d.txt",
       {"A n.txt staged dirty merge", "A nd staged dirty merge", "D nd/d.txt staged dirty merge"},
       {"A  n.txt", "AD nd/d.txt"}},
      {"a new folder with its file", "nd",
       {"A n.txt staged dirty merge", "D nd staged dirty merge", "D nd/d.txt staged dirty merge"},
       {"A  n.txt", "AD nd/d.txt"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const drav_test::TempDir peer_dir("drav-merge-added-git");
    drav_test::GitRepository git(peer_dir.path() / "tree");
    MergeRepository repo;
    for (const fs::path &root : {repo.root(), git.root()}) std::ofstream(root / "c.txt") << "a\nb\nc\n";
    repo.commit_all("root");
    ASSERT_TRUE(git.commit_all("root"));
    repo.make_branch(kFeature, kFeatureId);
    ASSERT_EQ(git.run({"checkout", "-q", "-b", kFeature}).status, 0);
    for (const fs::path &root : {repo.root(), git.root()}) {
      std::ofstream(root / "c.txt") << "a\nfeature\nc\n";
      std::ofstream(root / "n.txt") << "new\n";
      fs::create_directories(root / "nd");
      std::ofstream(root / "nd/d.txt") << "deep\n";
    }
    repo.commit_all("feature");
    ASSERT_TRUE(git.commit_all("feature"));
    SwitchEvents back;
    ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
    ASSERT_EQ(git.run({"checkout", "-q", "main"}).status, 0);
    for (const fs::path &root : {repo.root(), git.root()}) std::ofstream(root / "c.txt") << "a\nmain\nc\n";
    repo.commit_all("main");
    ASSERT_TRUE(git.commit_all("main"));
    MergeEvents merged;
    ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
    ASSERT_EQ(merged.conflicts, std::vector<std::string>{"c.txt"});
    ASSERT_FALSE(git.merge(kFeature));

    for (const fs::path &root : {repo.root(), git.root()}) fs::remove_all(root / c.gone);
    std::vector<std::string> by_git;
    std::istringstream listed(git.run({"status", "--porcelain", "-uall"}).out);
    for (std::string line; std::getline(listed, line);)
      if (line.rfind("UU ", 0) != 0) by_git.push_back(line);
    EXPECT_EQ(by_git, c.git_lines);
    for (const bool scan : {true, false, true}) {
      SCOPED_TRACE(scan ? "scanning" : "staged only");
      std::vector<std::string> lines = repo.staged_paths(scan);
      std::erase_if(lines, [](const std::string &line) { return line.rfind("K c.txt ", 0) == 0; });
      std::sort(lines.begin(), lines.end());
      EXPECT_EQ(lines, c.lines);
    }

    repo.write("c.txt", "a\nsettled\nc\n");
    MergeEvents settled;
    ASSERT_EQ(repo.resolve(settled, {"c.txt"}), 0u) << settled.first_error();
    MergeEvents committed;
    ASSERT_EQ(repo.commit(committed, "merged"), 0u) << committed.first_error();
    EXPECT_TRUE(repo.scanned_status_lines().empty());
    EXPECT_FALSE(repo.exists(c.gone));
  }
}

// Taking one side for a folder settles every conflict below it: each file gets that side's
// version, a file that side lacks is removed (with a folder it leaves empty), no side file
// stays, and the commit records exactly that side's tree there.
TEST_F(BranchMerge, TakingASideForAFolderSettlesEveryConflictBelowIt) {
  struct Case {
    const char *side;
    Tree dir;  // the tree's entries below "dir" after settling and committing
  };
  const Case cases[] = {
      {"mine",
       {{"dir", "d"}, {"dir/a.txt", "f:a main\n"}, {"dir/b.txt", "f:b main\n"}, {"dir/gone", "d"},
        {"dir/gone/only.txt", "f:only main\n"}, {"dir/sub", "d"}, {"dir/sub/c.txt", "f:c main\n"}}},
      {"theirs",
       {{"dir", "d"}, {"dir/a.txt", "f:a feature\n"}, {"dir/sub", "d"}, {"dir/sub/c.txt", "f:c feature\n"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.side);
    MergeRepository repo;
    repo.write("dir/a.txt", "a\n");
    repo.write("dir/b.txt", "b\n");
    repo.write("dir/sub/c.txt", "c\n");
    repo.write("dir/gone/only.txt", "only\n");
    repo.write("outside.txt", "outside\n");
    repo.commit_all("root");
    repo.make_branch(kFeature, kFeatureId);
    repo.write("dir/a.txt", "a feature\n");
    fs::remove(repo.root() / "dir/b.txt");
    repo.write("dir/sub/c.txt", "c feature\n");
    fs::remove_all(repo.root() / "dir/gone");
    repo.commit_all("feature change");
    SwitchEvents back;
    ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
    repo.write("dir/a.txt", "a main\n");
    repo.write("dir/b.txt", "b main\n");
    repo.write("dir/sub/c.txt", "c main\n");
    repo.write("dir/gone/only.txt", "only main\n");
    repo.write("outside.txt", "outside main\n");
    repo.commit_all("main change");

    MergeEvents merged;
    ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
    std::vector<std::string> conflicts = merged.conflicts;
    std::sort(conflicts.begin(), conflicts.end());
    ASSERT_EQ(conflicts, (std::vector<std::string>{"dir/a.txt", "dir/b.txt", "dir/gone/only.txt", "dir/sub/c.txt"}));

    MergeEvents settled;
    const std::string side = c.side;
    ASSERT_EQ(side == "mine" ? repo.resolve_mine(settled, {"dir"}) : repo.resolve_theirs(settled, {"dir"}), 0u)
        << settled.first_error();
    EXPECT_TRUE(settled.saw(DRAV_EVENT_STAGE_END));
    EXPECT_TRUE(settled.saw(DRAV_EVENT_STAGE_STATE));
    auto below_dir = [&repo] {
      Tree out;
      for (const auto &[path, what] : repo.tree()) {
        if (path == "dir" || path.rfind("dir/", 0) == 0) out[path] = what;
      }
      return out;
    };
    EXPECT_EQ(below_dir(), c.dir);
    EXPECT_EQ(repo.read("outside.txt"), "outside main\n");

    MergeEvents committed;
    ASSERT_EQ(repo.commit(committed, "took " + side), 0u) << committed.first_error();
    ASSERT_TRUE(committed.committed);
    EXPECT_EQ(below_dir(), c.dir);
    EXPECT_TRUE(repo.staged_paths().empty());
    EXPECT_TRUE(repo.status_lines().empty());
  }
}

// Moves `from` to `to` on disk and stages the move with the move call.
void move_with_the_call(MergeRepository &repo, const std::string &from, const std::string &to) {
  fs::create_directories((repo.root() / to).parent_path());
  fs::rename(repo.root() / from, repo.root() / to);
  Events moving;
  ASSERT_EQ(repo.stage_move(moving, repo.at(from), repo.at(to)), 0u) << first_error(moving);
}

// The abort: with the user's `edits` (path to bytes) standing, it refuses naming local
// modifications and keeps them; without, it gives back the tree `before` the merge, status clean.
void expect_abort_refused_over_or_back(MergeRepository &repo, const Tree &edits, const Tree &before) {
  MergeEvents aborted;
  const std::uint32_t rc = repo.abort(aborted);
  if (!edits.empty()) {
    EXPECT_EQ(rc, 1u);
    EXPECT_EQ(aborted.first_error(), "Local modifications prevent synchronization");
    for (const auto &[path, bytes] : edits) EXPECT_EQ(repo.read(path), bytes) << path;
    return;
  }
  ASSERT_EQ(rc, 0u) << aborted.first_error();
  EXPECT_EQ(repo.tree(), before);
  EXPECT_TRUE(repo.scanned_status_lines().empty());
}

// The root commit of `root`'s files, the feature branch's commit of `feature`'s over it, and
// main's of `here`, main checked out again: the two sides a merge of the feature branch meets.
using Writes = std::vector<std::pair<std::string, std::string>>;
// The same with each branch's work a step of its own, which may remove, rename or move.
void grow_feature_and_main_by(MergeRepository &repo, const Writes &root, const std::function<void()> &feature,
                              const std::function<void()> &here) {
  for (const auto &[path, bytes] : root) repo.write(path, bytes);
  repo.commit_all("root");
  repo.make_branch(kFeature, kFeatureId);
  feature();
  repo.commit_all("feature change");
  SwitchEvents back;
  ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
  here();
  repo.commit_all("main change");
}
void grow_feature_and_main(MergeRepository &repo, const Writes &root, const Writes &feature, const Writes &here) {
  const auto writes = [&repo](const Writes &files) {
    return [&repo, &files] {
      for (const auto &[path, bytes] : files) repo.write(path, bytes);
    };
  };
  grow_feature_and_main_by(repo, root, writes(feature), writes(here));
}

// A folder holding a conflict beside files the merge settled itself (an edit of one side, a
// file one side added) is settled by taking a side for it or for the whole working copy,
// whichever of its files the merge listed first, or for its files one call after another,
// the conflict first: the commit goes through and records that tree.
TEST_F(BranchMerge, TakingASideForAFolderWithCleanMergesBesideAConflictLetsTheMergeCommit) {
  struct Take {
    const char *side;
    const char *scope;  // the path taken, "" for the whole working copy
  };
  struct Case {
    std::vector<Take> takes;
    Tree notes;  // the entries below "notes" after settling and committing
  };
  const Tree theirs_taken = {{"notes", "d"},
                             {"notes/a.txt", "f:a feature\n"},
                             {"notes/b.txt", "f:b main\n"},
                             {"notes/n.txt", "f:n feature\n"},
                             {"notes/z.txt", "f:z feature\n"}};
  const Tree mine_taken = {{"notes", "d"},
                           {"notes/a.txt", "f:a\n"},
                           {"notes/b.txt", "f:b main\n"},
                           {"notes/z.txt", "f:z main\n"}};
  const Case cases[] = {
      {{{"theirs", "notes"}}, theirs_taken},
      {{{"theirs", ""}}, theirs_taken},
      {{{"mine", "notes"}}, mine_taken},
      {{{"mine", ""}}, mine_taken},
      {{{"theirs", "notes/z.txt"}, {"theirs", "notes/n.txt"}}, theirs_taken},
      {{{"mine", "notes/z.txt"}, {"mine", "notes/a.txt"}, {"mine", "notes/n.txt"}}, mine_taken},
  };
  for (const Case &c : cases) {
    std::string named_takes;
    for (const Take &take : c.takes) named_takes += std::string(" ") + take.side + " for '" + take.scope + "'";
    SCOPED_TRACE(named_takes);
    MergeRepository repo;
    ASSERT_NO_FATAL_FAILURE(grow_feature_and_main(
        repo, {{"notes/a.txt", "a\n"}, {"notes/b.txt", "b\n"}},
        {{"notes/a.txt", "a feature\n"}, {"notes/n.txt", "n feature\n"}, {"notes/z.txt", "z feature\n"}},
        {{"notes/b.txt", "b main\n"}, {"notes/z.txt", "z main\n"}}));

    MergeEvents merged;
    ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
    ASSERT_EQ(merged.conflicts, (std::vector<std::string>{"notes/z.txt"}));

    for (const Take &take : c.takes) {
      MergeEvents settled;
      const std::string side = take.side;
      const std::vector<std::string> named = *take.scope ? std::vector<std::string>{take.scope} : std::vector<std::string>{};
      ASSERT_EQ(side == "mine" ? repo.resolve_mine(settled, named) : repo.resolve_theirs(settled, named), 0u)
          << settled.first_error();
    }
    MergeEvents committed;
    ASSERT_EQ(repo.commit(committed, "sides taken"), 0u) << committed.first_error();
    ASSERT_TRUE(committed.committed);
    Tree notes;
    for (const auto &[path, what] : repo.tree())
      if (path == "notes" || path.rfind("notes/", 0) == 0) notes[path] = what;
    EXPECT_EQ(notes, c.notes);
    EXPECT_TRUE(repo.staged_paths().empty());
    EXPECT_TRUE(repo.status_lines().empty());
  }
}

// A folder holding one conflict beside a file merged without one: taking a side for the
// folder, or for the whole working copy, gives both files that side's version and leaves
// nothing in conflict, whichever of the two is staged first, and the commit records them.
TEST(BranchMergeSides, TakingASideBesideACleanMergeInTheSameFolderCommits) {
  struct Case {
    const char *side;
    std::vector<std::string> paths;  // empty: the whole working copy
    const char *clean;               // the file beside dir/m.txt that merges without a conflict
  };
  const Case cases[] = {
      {"mine", {"dir"}, "dir/n.txt"}, {"theirs", {"dir"}, "dir/n.txt"}, {"mine", {}, "dir/n.txt"},
      {"theirs", {}, "dir/n.txt"},    {"theirs", {"dir"}, "dir/a.txt"}, {"mine", {}, "dir/a.txt"},
  };
  for (const Case &c : cases) {
    const std::string side = c.side;
    SCOPED_TRACE(side + (c.paths.empty() ? " for the whole copy" : " for dir") + ", clean " + c.clean);
    MergeRepository repo;
    ASSERT_NO_FATAL_FAILURE(grow_feature_and_main(repo, {{"dir/m.txt", "m\n"}, {c.clean, "clean\n"}},
                                                  {{"dir/m.txt", "m feature\n"}, {c.clean, "clean feature\n"}},
                                                  {{"dir/m.txt", "m main\n"}}));

    MergeEvents merged;
    ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
    ASSERT_EQ(merged.conflicts, (std::vector<std::string>{"dir/m.txt"}));

    MergeEvents settled;
    ASSERT_EQ(side == "mine" ? repo.resolve_mine(settled, c.paths) : repo.resolve_theirs(settled, c.paths), 0u)
        << settled.first_error();
    const std::string conflicted = side == "mine" ? "m main\n" : "m feature\n";
    const std::string clean = side == "mine" ? "clean\n" : "clean feature\n";
    EXPECT_EQ(repo.read("dir/m.txt"), conflicted);
    EXPECT_EQ(repo.read(c.clean), clean);
    // Status shows the conflict settled and the clean file, given that side too, in no
    // conflict at all: nothing is left to settle before the commit.
    for (const bool scan : {false, true}) {
      SCOPED_TRACE(scan ? "scanning status" : "status");
      const std::map<std::string, std::string> marks = repo.conflict_marks(scan);
      EXPECT_EQ(marks.count("dir/m.txt") ? marks.at("dir/m.txt") : "not listed", "settled");
      const auto clean_mark = marks.find(c.clean);
      EXPECT_EQ(clean_mark == marks.end() ? "" : clean_mark->second, "");
    }

    MergeEvents committed;
    const std::uint32_t rc = repo.commit(committed, "took " + side);
    EXPECT_EQ(rc, 0u) << committed.first_error();
    if (rc != 0) continue;
    EXPECT_TRUE(committed.committed);
    EXPECT_EQ(repo.read("dir/m.txt"), conflicted);
    EXPECT_EQ(repo.read(c.clean), clean);
    EXPECT_TRUE(repo.staged_paths().empty());
    EXPECT_TRUE(repo.status_lines().empty());
  }
}

// Taking a side for a folder, or for the whole working copy, made again (the way on from one
// cut short): a file only this side changed, which the merge left as it was, keeps this side's
// edit, and the commit records it. The side taken first leaves the folders above the conflict
// settled, which is no conflict of a folder's own (a file on one side at its name) to be taken
// whole from that side the second time.
TEST(BranchMergeSides, TakingASideForAFolderAgainKeepsAFileOnlyThisSideChanged) {
  struct Case {
    const char *side;
    std::vector<std::string> paths;  // empty: the whole working copy
  };
  const Case cases[] = {{"theirs", {"dir"}}, {"theirs", {}}, {"mine", {"dir"}}, {"mine", {}}};
  for (const Case &c : cases) {
    const std::string side = c.side;
    SCOPED_TRACE(side + (c.paths.empty() ? " for the whole copy" : " for dir"));
    MergeRepository repo;
    ASSERT_NO_FATAL_FAILURE(grow_feature_and_main(repo, {{"dir/m.txt", "m\n"}, {"dir/b.txt", "b\n"}},
                                                  {{"dir/m.txt", "m feature\n"}, {"dir/n.txt", "n feature\n"}},
                                                  {{"dir/m.txt", "m main\n"}, {"dir/b.txt", "b main\n"}}));

    MergeEvents merged;
    ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
    ASSERT_EQ(merged.conflicts, (std::vector<std::string>{"dir/m.txt"}));
    const std::string conflicted = side == "mine" ? "m main\n" : "m feature\n";
    for (const char *take : {"first", "again"}) {
      SCOPED_TRACE(take);
      MergeEvents settled;
      ASSERT_EQ(side == "mine" ? repo.resolve_mine(settled, c.paths) : repo.resolve_theirs(settled, c.paths), 0u)
          << settled.first_error();
      EXPECT_EQ(repo.read("dir/m.txt"), conflicted);
      EXPECT_EQ(repo.read("dir/b.txt"), "b main\n");
    }

    MergeEvents committed;
    const std::uint32_t rc = repo.commit(committed, "took " + side);
    EXPECT_EQ(rc, 0u) << committed.first_error();
    if (rc != 0) continue;
    EXPECT_EQ(repo.read("dir/m.txt"), conflicted);
    EXPECT_EQ(repo.read("dir/b.txt"), "b main\n");
    EXPECT_TRUE(repo.status_lines().empty());
  }
}

// A conflict the user settled and then moved with the move call, alone or with its folder,
// stays settled under its new name: the commit records the settled bytes there, as git commits
// a file settled and then moved with `git mv`.
TEST(BranchMergeSides, ASettledConflictMovedByTheUserIsCommittedUnderItsNewName) {
  struct Case {
    const char *settle;  // "resolve" (the user's bytes), "mine" or "theirs"
    const char *bytes;   // the file once settled
    bool folder;         // the folder holding it is moved, not the file
  };
  const Case cases[] = {{"resolve", "settled\n", false}, {"mine", "main\n", false}, {"theirs", "feature\n", false},
                        {"resolve", "settled\n", true},  {"theirs", "feature\n", true}};
  for (const Case &c : cases) {
    const std::string settle = c.settle;
    SCOPED_TRACE(settle + (c.folder ? ", its folder moved" : ", the file moved"));
    const std::string file = "dir/shared.txt";
    const std::string from = c.folder ? "dir" : file, to = c.folder ? "moved" : "dir/moved.txt";
    const std::string landed = c.folder ? "moved/shared.txt" : to;
    MergeRepository repo;
    repo.write(file, "base\n");
    repo.commit_all("root");
    repo.make_branch(kFeature, kFeatureId);
    repo.write(file, "feature\n");
    repo.commit_all("feature change");
    SwitchEvents back;
    ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
    repo.write(file, "main\n");
    repo.commit_all("main change");
    MergeEvents merged;
    ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
    ASSERT_EQ(merged.conflicts, std::vector<std::string>{file});

    MergeEvents settled;
    if (settle == "resolve") repo.write(file, c.bytes);
    const std::uint32_t took = settle == "resolve" ? repo.resolve(settled, {file})
                               : settle == "mine"  ? repo.resolve_mine(settled, {file})
                                                   : repo.resolve_theirs(settled, {file});
    ASSERT_EQ(took, 0u) << settled.first_error();
    ASSERT_EQ(repo.read(file), c.bytes);

    fs::rename(repo.root() / from, repo.root() / to);
    const std::string from_path = repo.at(from), to_path = repo.at(to);
    DravFileStageMoveArgs move{};
    move.from_path = text(from_path);
    move.to_path = text(to_path);
    MergeEvents moved;
    ASSERT_EQ(drav_file_stage_move(&repo.globals(), &move, moved.user_data(), &MergeEvents::callback), 0u)
        << moved.first_error();

    MergeEvents committed;
    const std::uint32_t rc = repo.commit(committed, "settled and moved");
    EXPECT_EQ(rc, 0u) << committed.first_error();
    if (rc != 0) continue;
    EXPECT_TRUE(committed.committed);
    EXPECT_EQ(repo.read(landed), c.bytes);
    EXPECT_FALSE(fs::exists(repo.root() / file));
    EXPECT_TRUE(repo.status_lines().empty());
  }
}

// Paths that name nothing to settle are reported and skipped; the others are still settled.
TEST_F(BranchMerge, TakingASideSkipsPathsWithoutAMergeResult) {
  conflicting_text();
  MergeEvents merged;
  ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
  MergeEvents took;
  ASSERT_EQ(repo.resolve_theirs(took, {"not/there.txt", "keep.txt", "../outside.txt", "shared.txt"}), 0u)
      << took.first_error();
  EXPECT_EQ(took.ignored,
            (std::vector<std::string>{repo.at("not/there.txt"), repo.at("keep.txt"), repo.at("../outside.txt")}));
  EXPECT_EQ(repo.read("shared.txt"), "one\nTWO from feature\nthree\nfour\nfive\n");
  EXPECT_EQ(repo.read("keep.txt"), "untouched\n");
  MergeEvents committed;
  ASSERT_EQ(repo.commit(committed, "took theirs"), 0u) << committed.first_error();
}

// A conflict named in another letter case than the merge spells it is that conflict, as names
// are matched whatever their case throughout the working copy: each call acts on the file the
// merge wrote, under the merge's spelling, as the same call given that spelling does. Settling
// it under the typed name instead would write the side beside the conflicted file (a second
// folder where a folder's case differs) and stage the conflicted bytes as the side taken, or
// mark a file still holding its conflict blocks settled.
TEST(BranchMergeSides, AConflictNamedInAnotherLetterCaseIsTheOneTheMergeWrote) {
  struct Shape {
    const char *name;
    const char *spelled;  // the conflicted file as the merge spells it
    Writes root, feature, here;
    const char *renamed_from, *renamed_to;  // the feature's case rename of a folder, if any
  };
  const Shape file{"file", "README.txt", {{"README.txt", "a\nb\nc\n"}}, {{"README.txt", "a\nfeature\nc\n"}},
                   {{"README.txt", "a\nmain\nc\n"}}, nullptr, nullptr};
  // Mine keeps the folder "Docs", the feature renamed it "docs": the merge takes the rename.
  const Shape folder{"folder", "docs/a.txt", {{"Docs/a.txt", "a\nb\nc\n"}}, {{"docs/a.txt", "a\nfeature\nc\n"}},
                     {{"Docs/a.txt", "a\nmain\nc\n"}}, "Docs", "docs"};
  struct Case {
    const Shape *shape;
    const char *typed;  // the path as the caller gives it
    const char *call;   // "resolve" after the user settled the text, "resolve-marked" with the blocks in place,
                        // "mine", "theirs", "unresolve" of the side taken, "restart" after an edit
    const char *mark;   // what status says of the conflict afterwards
  };
  const Case cases[] = {
      {&file, "readme.txt", "resolve", "settled"},
      {&file, "readme.txt", "resolve-marked", "unsettled"},
      {&file, "readme.txt", "mine", "settled"},
      {&file, "readme.txt", "theirs", "settled"},
      {&file, "readme.txt", "unresolve", "unsettled"},
      {&file, "readme.txt", "restart", "unsettled"},
      {&folder, "Docs/a.txt", "resolve", "settled"},
      {&folder, "Docs/a.txt", "resolve-marked", "unsettled"},
      {&folder, "Docs/a.txt", "mine", "settled"},
      {&folder, "DOCS/A.TXT", "theirs", "settled"},
      {&folder, "Docs/a.txt", "unresolve", "unsettled"},
      {&folder, "Docs/a.txt", "restart", "unsettled"},
      {&folder, "Docs", "mine", "settled"},
      {&folder, "Docs", "theirs", "settled"},
  };
  struct Seen {
    std::uint32_t rc = 99, commit_rc = 99;
    std::vector<std::string> resolved, unresolved, ignored;
    std::string mark;
    Tree tree, committed;
  };
  // The row's call in a merge of its own, the path given as `given`.
  auto run = [](const Case &c, const std::string &given) {
    Seen seen;
    MergeRepository repo;
    const Shape &shape = *c.shape;
    for (const auto &[path, bytes] : shape.root) repo.write(path, bytes);
    repo.commit_all("root");
    repo.make_branch(kFeature, kFeatureId);
    if (shape.renamed_from) {
      fs::rename(repo.root() / shape.renamed_from, repo.root() / shape.renamed_to);
      Events renamed;
      EXPECT_EQ(repo.stage(renamed, {repo.root().string()}, true, 2), 0u) << first_error(renamed);
    }
    for (const auto &[path, bytes] : shape.feature) repo.write(path, bytes);
    repo.commit_all("feature change");
    SwitchEvents back;
    EXPECT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
    for (const auto &[path, bytes] : shape.here) repo.write(path, bytes);
    repo.commit_all("main change");
    MergeEvents merged;
    EXPECT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
    EXPECT_EQ(merged.conflicts, std::vector<std::string>{shape.spelled});

    const std::string call = c.call;
    if (call == "resolve") repo.write(shape.spelled, "a\nsettled\nc\n");
    if (call == "restart") repo.write(shape.spelled, "edited\n");
    if (call == "unresolve") {
      MergeEvents took;
      EXPECT_EQ(repo.resolve_theirs(took, {shape.spelled}), 0u) << took.first_error();
    }
    MergeEvents events;
    seen.rc = call == "resolve" || call == "resolve-marked" ? repo.resolve(events, {given})
              : call == "mine"                              ? repo.resolve_mine(events, {given})
              : call == "theirs"                            ? repo.resolve_theirs(events, {given})
              : call == "unresolve"                         ? repo.unresolve(events, {given})
                                                            : repo.restart(events, {given});
    seen.resolved = events.resolved;
    seen.unresolved = events.unresolved;
    seen.ignored = events.ignored;
    const std::map<std::string, std::string> marks = repo.conflict_marks(false);
    seen.mark = marks.count(shape.spelled) ? marks.at(shape.spelled) : "not listed";
    EXPECT_EQ(repo.conflict_marks(true), marks);
    seen.tree = repo.tree();
    MergeEvents committed;
    seen.commit_rc = repo.commit(committed, "settled");
    seen.committed = repo.tree();
    return seen;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.shape->name) + " " + c.call + " " + c.typed);
    const Seen spelled = run(c, c.shape->spelled);
    const Seen typed = run(c, c.typed);
    EXPECT_EQ(spelled.mark, c.mark);
    EXPECT_EQ(typed.rc, 0u);
    EXPECT_EQ(typed.rc, spelled.rc);
    EXPECT_TRUE(typed.ignored.empty());
    EXPECT_EQ(typed.resolved, spelled.resolved);
    EXPECT_EQ(typed.unresolved, spelled.unresolved);
    EXPECT_EQ(typed.mark, spelled.mark);
    EXPECT_EQ(typed.tree, spelled.tree);
    EXPECT_EQ(typed.commit_rc, spelled.commit_rc);
    EXPECT_EQ(typed.committed, spelled.committed);
  }
}

// A merge that only works out the staged state leaves the working tree exactly as it was, with
// no side file and no merged output, and still reports the conflict it found. Files of the
// user's own that bear the side files' names stay as they are: the merge would refuse over them,
// and so does the dry run, naming them.
TEST_F(BranchMerge, AStateOnlyMergeReportsConflictsWithoutTouchingTheTree) {
  on_feature([&] {
    repo.write("shared.txt", "one\nTWO from feature\nthree\nfour\nfive\n");
    repo.write("bin.dat", std::string("\x00\xfe\x02theirs", 9));
  });
  on_main([&] {
    repo.write("shared.txt", "one\ntwo from main\nthree\nfour\nfive\n");
    repo.write("bin.dat", std::string("\x00\xfd\x03mine", 7));
  });
  const Tree before = repo.tree();
  repo.globals().realize_flag = 1;
  MergeEvents merged;
  const std::uint32_t rc = repo.merge_start(merged, kFeature);
  repo.globals().realize_flag = 0;
  ASSERT_EQ(rc, 0u) << merged.first_error();
  std::vector<std::string> conflicts = merged.conflicts;
  std::sort(conflicts.begin(), conflicts.end());
  EXPECT_EQ(conflicts, (std::vector<std::string>{"bin.dat", "shared.txt"}));
  EXPECT_EQ(repo.tree(), before);

  repo.write("shared.txt~theirs", "the user's own notes\n");
  repo.write("shared.txt~mine", "more of the user's notes\n");
  repo.write("bin.dat~base", "and a third file of the user's\n");
  const Tree users = repo.tree();
  repo.globals().realize_flag = 1;
  MergeEvents refused;
  const std::uint32_t refused_rc = repo.merge_start(refused, kFeature);
  repo.globals().realize_flag = 0;
  EXPECT_EQ(refused_rc, 1u);
  EXPECT_EQ(refused.first_error(), "Local modifications prevent synchronization");
  EXPECT_EQ(repo.tree(), users);
}

}  // namespace

namespace {

// The changes the file/folder tables make on one side: the base holds the file "item" and the
// folder "box" (with a.txt and b.txt).
namespace kind_change {

void item_to_folder_there(MergeRepository &r) {
  fs::remove(r.root() / "item");
  r.write("item/in.txt", "feature entry\n");
  r.write("item/deep/more.txt", "feature deep entry\n");
}
void item_to_folder_here(MergeRepository &r) {
  fs::remove(r.root() / "item");
  r.write("item/own.txt", "main entry\n");
}
void box_to_file_there(MergeRepository &r) {
  fs::remove_all(r.root() / "box");
  r.write("box", "box as a file on feature\n");
}
void box_to_file_here(MergeRepository &r) {
  fs::remove_all(r.root() / "box");
  r.write("box", "box as a file on main\n");
}
void edit_item(MergeRepository &r) { r.write("item", "item\nedited\n"); }
void edit_in_box(MergeRepository &r) { r.write("box/a.txt", "a edited\n"); }
void add_in_box(MergeRepository &r) { r.write("box/sub/new.txt", "added in the folder\n"); }
void untouched(MergeRepository &) {}

}  // namespace kind_change

// Paths where one side put a folder in place of a file, or a file in place of a folder. The
// base holds the file "item" and the folder "box" (with a.txt and b.txt). When the other side
// changed that path too (edited the file, changed entries in the folder, or replaced it in its
// own way), the path is one conflict with both versions in the working tree: the folder at the
// path and the file beside it under its side-file name ("~mine" for the local file, "~theirs"
// for the incoming one). Taking a side gives exactly that side's tree there, which the commit
// then records, whether the side is taken for the path or for the whole working copy. When the
// other side left the path alone, the merge simply applies the replacement.
TEST(BranchMergeKindChange, FileAndFolderAtOnePath) {
  using Change = std::function<void(MergeRepository &)>;
  using namespace kind_change;
  struct Case {
    const char *name;
    std::string path;
    Change feature, main;
    bool conflict;
    Tree merged;  // below `path` when the merge commits on its own
    // Which side's tree stands at the path until a side is taken: the folder's side.
    enum Kept { Mine, Theirs, Neither } kept = Mine;
  };
  const std::vector<Case> cases = {
      {"file to folder there, file edited here", "item", item_to_folder_there, edit_item, true, {}, Case::Theirs},
      {"file edited there, file to folder here", "item", edit_item, item_to_folder_here, true, {}},
      {"folder to file there, entry edited here", "box", box_to_file_there, edit_in_box, true, {}},
      {"entry edited there, folder to file here", "box", edit_in_box, box_to_file_here, true, {}, Case::Theirs},
      {"folder to file there, entry added here", "box", box_to_file_there, add_in_box, true, {}},
      {"entry added there, folder to file here", "box", add_in_box, box_to_file_here, true, {}, Case::Theirs},
      {"folder to file on both sides", "box", box_to_file_there, box_to_file_here, true, {}, Case::Neither},
      {"folder to the same file on both sides", "box", box_to_file_there, box_to_file_there, false,
       {{"box", "f:box as a file on feature\n"}}},
      {"file to folder on both sides", "item", item_to_folder_there, item_to_folder_here, false,
       {{"item", "d"}, {"item/in.txt", "f:feature entry\n"}, {"item/deep", "d"},
        {"item/deep/more.txt", "f:feature deep entry\n"}, {"item/own.txt", "f:main entry\n"}}},
      {"file to folder there, untouched here", "item", item_to_folder_there, untouched, false,
       {{"item", "d"}, {"item/in.txt", "f:feature entry\n"}, {"item/deep", "d"},
        {"item/deep/more.txt", "f:feature deep entry\n"}}},
      {"folder to file there, untouched here", "box", box_to_file_there, untouched, false,
       {{"box", "f:box as a file on feature\n"}}},
      {"untouched there, file to folder here", "item", untouched, item_to_folder_here, false,
       {{"item", "d"}, {"item/own.txt", "f:main entry\n"}}},
      {"untouched there, folder to file here", "box", untouched, box_to_file_here, false,
       {{"box", "f:box as a file on main\n"}}},
  };
  // The tree at and below `path`, with the side files beside it.
  auto at_path = [](const Tree &tree, const std::string &path) {
    Tree out;
    for (const auto &[entry, what] : tree) {
      if (entry == path || entry.rfind(path + "/", 0) == 0 || entry.rfind(path + "~", 0) == 0) out[entry] = what;
    }
    return out;
  };
  // A side taken for the conflict's own path, or for no path: the whole working copy; or for
  // the path and then for the whole working copy, which meets the path's folder settled beside
  // the other side's file of that name.
  struct Taking {
    const char *side;
    bool whole_copy;
    bool path_first = false;
  };
  const Taking takings[] = {{"mine", false}, {"theirs", false}, {"mine", true}, {"theirs", true},
                            {"mine", true, true}, {"theirs", true, true}};
  for (const Case &c : cases) {
    for (const auto &[side, whole_copy, path_first] : takings) {
      if (!c.conflict && (std::string(side) == "theirs" || whole_copy)) continue;
      SCOPED_TRACE(std::string(c.name) + (c.conflict ? std::string(", taking ") + side : std::string()) +
                   (path_first ? " for the path" : "") + (whole_copy ? " for the whole working copy" : ""));
      MergeRepository repo;
      repo.write("item", "item\n");
      repo.write("box/a.txt", "a\n");
      repo.write("box/b.txt", "b\n");
      repo.write("outside.txt", "outside\n");
      repo.commit_all("root");
      repo.make_branch(kFeature, kFeatureId);
      c.feature(repo);
      repo.write("feature.txt", "feature\n");
      const Hash32 feature_head = repo.commit_all("feature change");
      const Tree theirs = at_path(repo.tree(), c.path);
      SwitchEvents back;
      ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
      c.main(repo);
      repo.write("main.txt", "main\n");
      repo.commit_all("main change");
      const Tree mine = at_path(repo.tree(), c.path);

      MergeEvents merged;
      ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
      EXPECT_EQ(repo.read("feature.txt"), "feature\n");
      if (!c.conflict) {
        EXPECT_TRUE(merged.conflicts.empty());
        ASSERT_TRUE(merged.committed);
        EXPECT_EQ(at_path(repo.tree(), c.path), c.merged);
        EXPECT_TRUE(repo.status_lines().empty());
        continue;
      }
      EXPECT_EQ(merged.conflicts, std::vector<std::string>{c.path});
      EXPECT_FALSE(merged.committed);
      // The folder's side is what the working tree holds at the path until a side is taken;
      // a local file waits beside it.
      Tree during = at_path(repo.tree(), c.path);
      std::erase_if(during, [&](const auto &entry) { return entry.first.rfind(c.path + "~", 0) == 0; });
      if (c.kept == Case::Mine) {
        EXPECT_EQ(during, mine);
      } else if (c.kept == Case::Theirs) {
        Tree folder = theirs;
        std::erase_if(folder, [&](const auto &entry) { return entry.first.rfind(c.path + "~", 0) == 0; });
        EXPECT_EQ(during, folder);
        ASSERT_TRUE(mine.count(c.path));
        EXPECT_EQ("f:" + repo.read(c.path + "~mine"), mine.at(c.path));
      }
      MergeEvents early;
      EXPECT_EQ(repo.commit(early, "too early"), 1u);

      MergeEvents settled;
      const bool take_mine = std::string(side) == "mine";
      if (path_first) {
        MergeEvents first;
        ASSERT_EQ(take_mine ? repo.resolve_mine(first, {c.path}) : repo.resolve_theirs(first, {c.path}), 0u)
            << first.first_error();
      }
      const std::vector<std::string> named = whole_copy ? std::vector<std::string>{} : std::vector<std::string>{c.path};
      ASSERT_EQ(take_mine ? repo.resolve_mine(settled, named) : repo.resolve_theirs(settled, named), 0u)
          << settled.first_error();
      EXPECT_EQ(at_path(repo.tree(), c.path), take_mine ? mine : theirs);
      // Status lists every path the side settled (the folder's too) as a settled conflict; a
      // user settling each of them again leaves them settled, and the commit goes.
      std::vector<std::string> listed;
      for (const std::string &line : repo.status_lines()) {
        if (line.size() > 2 && line.ends_with(" conflict")) listed.push_back(line.substr(2, line.find(' ', 2) - 2));
      }
      for (const std::string &path : listed) {
        MergeEvents again;
        ASSERT_EQ(repo.resolve(again, {path}), 0u) << path << ": " << again.first_error();
      }
      MergeEvents committed;
      ASSERT_EQ(repo.commit(committed, std::string("took ") + side), 0u) << committed.first_error();
      ASSERT_TRUE(committed.committed);
      EXPECT_EQ(hash_of(committed.committed->parent_other), feature_head);
      EXPECT_EQ(at_path(repo.tree(), c.path), take_mine ? mine : theirs);
      EXPECT_EQ(repo.read("main.txt"), "main\n");
      EXPECT_TRUE(repo.status_lines().empty());
      // The commit holds that tree: leaving the revision and coming back writes it again.
      SwitchEvents away, again;
      ASSERT_EQ(repo.switch_to(away, kFeature), 0u) << away.first_error();
      EXPECT_EQ(at_path(repo.tree(), c.path), theirs);
      ASSERT_EQ(repo.switch_to(again, "main"), 0u) << again.first_error();
      EXPECT_EQ(at_path(repo.tree(), c.path), take_mine ? mine : theirs);
    }
  }
}

}  // namespace

namespace {

// The file/folder clashes of BranchMergeKindChange that end in a conflict of the whole path,
// on a base holding the file "item" and the folder "box" (with a.txt and b.txt).
struct KindClash {
  const char *name;
  std::string path;
  std::function<void(MergeRepository &)> feature, main;
};

std::vector<KindClash> kind_clashes() {
  using namespace kind_change;
  return {
      {"file to folder there, file edited here", "item", item_to_folder_there, edit_item},
      {"file edited there, file to folder here", "item", edit_item, item_to_folder_here},
      {"folder to file there, entry edited here", "box", box_to_file_there, edit_in_box},
      {"entry edited there, folder to file here", "box", edit_in_box, box_to_file_here},
      {"folder to file there, entry added here", "box", box_to_file_there, add_in_box},
      {"entry added there, folder to file here", "box", add_in_box, box_to_file_here},
      {"folder to file on both sides", "box", box_to_file_there, box_to_file_here},
  };
}

// The tree at and below `path`, with the side files beside it unless `sides` is false.
Tree tree_at(const Tree &tree, const std::string &path, bool sides = true) {
  Tree out;
  for (const auto &[entry, what] : tree) {
    if (entry == path || entry.rfind(path + "/", 0) == 0 || (sides && entry.rfind(path + "~", 0) == 0)) {
      out[entry] = what;
    }
  }
  return out;
}

// Replaces what the working tree holds at `path` by `tree` (entries as Tree holds them).
void lay_down(MergeRepository &repo, const std::string &path, const Tree &tree) {
  fs::remove_all(repo.root() / path);
  for (const auto &[entry, what] : tree) {
    if (entry.rfind(path + "~", 0) == 0) continue;
    if (what == "d") {
      fs::create_directories(repo.root() / entry);
    } else {
      repo.write(entry, what.substr(2));
    }
  }
}

// The base, the feature branch with the clash's change and the main branch with its own, the
// working copy on main; `theirs` and `mine` receive each side's tree at the clash's path.
void grow_clash(MergeRepository &repo, const KindClash &c, Tree &theirs, Tree &mine) {
  repo.write("item", "item\n");
  repo.write("box/a.txt", "a\n");
  repo.write("box/b.txt", "b\n");
  repo.write("outside.txt", "outside\n");
  repo.commit_all("root");
  repo.make_branch(kFeature, kFeatureId);
  c.feature(repo);
  repo.write("feature.txt", "feature\n");
  repo.commit_all("feature change");
  theirs = tree_at(repo.tree(), c.path);
  SwitchEvents back;
  ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
  c.main(repo);
  repo.write("main.txt", "main\n");
  repo.commit_all("main change");
  mine = tree_at(repo.tree(), c.path);
}

// A file/folder clash settled by hand: the user arranges the working tree at the path (keeps
// the local side, lays the incoming side down, or mixes both into a folder) and resolves the
// path. The path counts as resolved, the commit records exactly what the user arranged, and
// unresolve before that puts the conflict back until the path, or the whole working copy, is
// resolved again. A file still holding conflict markers keeps the path in conflict.
TEST(BranchMergeKindChange, SettlingTheClashByHandCommitsWhatTheUserArranged) {
  enum class Arrangement { KeepMine, LayTheirs, Mixed };
  for (const KindClash &c : kind_clashes()) {
    for (const Arrangement arrangement : {Arrangement::KeepMine, Arrangement::LayTheirs, Arrangement::Mixed}) {
      const char *arranged_as = arrangement == Arrangement::KeepMine    ? "keeping mine"
                                : arrangement == Arrangement::LayTheirs ? "laying theirs down"
                                                                        : "a folder of both";
      SCOPED_TRACE(std::string(c.name) + ", " + arranged_as);
      MergeRepository repo;
      Tree theirs, mine;
      ASSERT_NO_FATAL_FAILURE(grow_clash(repo, c, theirs, mine));
      MergeEvents merged;
      ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
      ASSERT_EQ(merged.conflicts, std::vector<std::string>{c.path});

      Tree arranged;
      switch (arrangement) {
        case Arrangement::KeepMine: arranged = mine; break;
        case Arrangement::LayTheirs: arranged = theirs; break;
        case Arrangement::Mixed:
          arranged = {{c.path, "d"}, {c.path + "/from main.txt", "f:kept from main\n"},
                      {c.path + "/nested", "d"}, {c.path + "/nested/from feature.txt", "f:kept from feature\n"}};
          break;
      }
      lay_down(repo, c.path, arranged);
      for (auto it = arranged.begin(); it != arranged.end();) {
        it = it->first.rfind(c.path + "~", 0) == 0 ? arranged.erase(it) : std::next(it);
      }

      // Markers left in a file of the arrangement keep the path in conflict.
      const std::string marked = arranged.count(c.path) && arranged.at(c.path) == "d" ? c.path + "/marked.txt" : c.path;
      const std::string kept = fs::exists(repo.root() / marked) ? read_text(repo.root() / marked) : std::string();
      repo.write(marked, "<<<<<<< ours\nmine\n=======\ntheirs\n>>>>>>> theirs\n");
      MergeEvents refused;
      ASSERT_EQ(repo.resolve(refused, {c.path}), 0u) << refused.first_error();
      EXPECT_TRUE(refused.resolved.empty());
      MergeEvents early;
      EXPECT_EQ(repo.commit(early, "markers left"), 1u);
      if (marked == c.path) {
        repo.write(marked, kept);
      } else {
        fs::remove(repo.root() / marked);
      }

      MergeEvents resolved;
      ASSERT_EQ(repo.resolve(resolved, {c.path}), 0u) << resolved.first_error();
      EXPECT_EQ(resolved.resolved, std::vector<std::string>{c.path});
      EXPECT_TRUE(resolved.saw(DRAV_EVENT_BRANCH_MERGE_RESOLVE));
      MergeEvents unresolved;
      ASSERT_EQ(repo.unresolve(unresolved, {c.path}), 0u) << unresolved.first_error();
      EXPECT_EQ(unresolved.unresolved, std::vector<std::string>{c.path});
      EXPECT_TRUE(unresolved.ignored.empty());
      MergeEvents back_in_conflict;
      EXPECT_EQ(repo.commit(back_in_conflict, "in conflict again"), 1u);
      EXPECT_EQ(tree_at(repo.tree(), c.path, false), arranged);

      // Resolving the whole working copy settles the path again.
      MergeEvents again;
      ASSERT_EQ(repo.resolve(again, {}), 0u) << again.first_error();
      EXPECT_EQ(again.resolved, std::vector<std::string>{c.path});
      MergeEvents committed;
      ASSERT_EQ(repo.commit(committed, "settled by hand"), 0u) << committed.first_error();
      ASSERT_TRUE(committed.committed);
      EXPECT_EQ(tree_at(repo.tree(), c.path), arranged);
      EXPECT_EQ(repo.read("feature.txt"), "feature\n");
      EXPECT_EQ(repo.read("main.txt"), "main\n");
      EXPECT_TRUE(repo.status_lines().empty());
      // The commit holds that tree: leaving the revision and coming back writes it again.
      SwitchEvents away, returned;
      ASSERT_EQ(repo.switch_to(away, kFeature), 0u) << away.first_error();
      EXPECT_EQ(tree_at(repo.tree(), c.path), theirs);
      ASSERT_EQ(repo.switch_to(returned, "main"), 0u) << returned.first_error();
      EXPECT_EQ(tree_at(repo.tree(), c.path), arranged);
    }
  }
}

// A file/folder clash in progress is abandoned by abort, which gives back the tree and staged
// state from before the merge byte for byte, and applied again by restart, which writes the
// path as the merge left it whatever the user did there since. An edit of a file the merge
// added is the user's: abort refuses while it stands.
TEST(BranchMergeKindChange, AbortAndRestartWithTheClashInProgress) {
  for (const KindClash &c : kind_clashes()) {
    for (const char *call : {"abort", "restart"}) {
     for (const bool laid : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + ", " + call + (laid ? ", after laying theirs down by hand" : ""));
      MergeRepository repo;
      Tree theirs, mine;
      ASSERT_NO_FATAL_FAILURE(grow_clash(repo, c, theirs, mine));
      const Tree before = repo.tree();
      MergeEvents merged;
      ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
      ASSERT_EQ(merged.conflicts, std::vector<std::string>{c.path});
      const Tree during = repo.tree();
      // The user may have gone some way towards the other side before changing their mind.
      if (laid) lay_down(repo, c.path, theirs);
      repo.write("feature.txt", "edited while merging\n");

      if (std::string(call) == "abort") {
        MergeEvents refused;
        EXPECT_EQ(repo.abort(refused), 1u);
        EXPECT_EQ(refused.first_error(), "Local modifications prevent synchronization");
        EXPECT_EQ(repo.read("feature.txt"), "edited while merging\n");
        repo.write("feature.txt", "feature\n");
        MergeEvents aborted;
        ASSERT_EQ(repo.abort(aborted), 0u) << aborted.first_error();
        EXPECT_EQ(repo.tree(), before);
        EXPECT_TRUE(repo.staged_paths().empty());
        EXPECT_TRUE(repo.status_lines().empty());
        MergeEvents again;
        ASSERT_EQ(repo.merge_start(again, kFeature), 0u) << again.first_error();
        EXPECT_EQ(again.conflicts, std::vector<std::string>{c.path});
        EXPECT_EQ(repo.tree(), during);
        continue;
      }
      MergeEvents restarted;
      ASSERT_EQ(repo.restart(restarted, {c.path}), 0u) << restarted.first_error();
      Tree expected = during;
      expected["feature.txt"] = "f:edited while merging\n";
      EXPECT_EQ(repo.tree(), expected);
      MergeEvents early;
      EXPECT_EQ(repo.commit(early, "still in conflict"), 1u);
      MergeEvents took;
      ASSERT_EQ(repo.resolve_theirs(took, {c.path}), 0u) << took.first_error();
      EXPECT_EQ(tree_at(repo.tree(), c.path), theirs);
      MergeEvents committed;
      ASSERT_EQ(repo.commit(committed, "took theirs"), 0u) << committed.first_error();
      EXPECT_EQ(tree_at(repo.tree(), c.path), theirs);
     }
    }
  }
}

// The other side makes this side's folder `d` a file, which the merge writes cleanly beside a
// conflict at `k/b.txt`. The user deletes that file, a status scan sees it gone, the user puts
// it back; mine for the whole copy gives this side's folder back. The abort then gives back the
// tree before the merge: the scan's mark, left on the file's node beside the deletion taking mine
// staged, is no reason to read the file as still standing and to remove the folder in its name.
// So where a second scan saw the file back, which it records as a new file of the user's beside
// the merge's node: the side taken settles the merge's node too.
TEST(BranchMergePaths, AnAbortAfterMineForTheWholeCopyOverAFileTheUserPutBackGivesTheFolderBack) {
  struct Case {
    const char *name;
    bool scanned;       // a status scan while the file was gone
    bool scanned_back;  // and another once it was back
  };
  const Case cases[] = {
      {"a status scan while the file was gone", true, false},
      {"a scan while it was gone and another once it was back", true, true},
      {"no scan", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const bool scanned = c.scanned;
    MergeRepository repo;
    ASSERT_NO_FATAL_FAILURE(grow_feature_and_main_by(
        repo, {{"d/x.h", "x\n"}, {"k/b.txt", "b\n"}},
        [&] {
          fs::remove_all(repo.root() / "d");
          repo.write("d", "d as a file\n");
          repo.write("k/b.txt", "b\nfeature\n");
        },
        [&] { repo.write("k/b.txt", "b\nmain\n"); }));
    const Tree before = repo.tree();
    MergeEvents merged;
    ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
    ASSERT_EQ(merged.conflicts, std::vector<std::string>{"k/b.txt"});
    fs::remove(repo.root() / "d");
    if (scanned) repo.scanned_status_lines();
    repo.write("d", "d as a file\n");
    if (c.scanned_back) repo.scanned_status_lines();
    MergeEvents took, aborted, again;
    ASSERT_EQ(repo.resolve_mine(took, {}), 0u) << took.first_error();
    ASSERT_EQ(repo.abort(aborted), 0u) << aborted.first_error();
    EXPECT_EQ(repo.tree(), before);
    EXPECT_TRUE(repo.scanned_status_lines().empty());
    EXPECT_EQ(repo.abort(again), 1u);
    EXPECT_EQ(again.first_error(), "No merge is in progress");
  }
}

// The other side edits `d/d` and adds `d/added.txt`; this side deletes the folder `d`. The merge
// stops at `d/d` and writes `d/added.txt`. The user deletes that file, stages the deletion, puts
// the file back byte for byte, and a status scan then sees it (as a new file of the user's,
// beside the merge's node its deletion left). Theirs for the whole copy, then the abort: the
// file is the merge's again, and the abort gives back the tree before the merge.
TEST(BranchMergePaths, AnAbortTakesBackAFileOfTheMergesTheUserDeletedAndPutBack) {
  for (const bool scanned : {true, false}) {
    SCOPED_TRACE(scanned ? "a status scan after it was put back" : "no scan");
    MergeRepository repo;
    ASSERT_NO_FATAL_FAILURE(grow_feature_and_main_by(
        repo, {{"d/d", "d\n"}, {"e", "e\n"}},
        [&] {
          repo.write("d/d", "d\nfeature\n");
          repo.write("d/added.txt", "feature added\n");
        },
        [&] { fs::remove_all(repo.root() / "d"); }));
    const Tree before = repo.tree();
    MergeEvents merged;
    ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
    ASSERT_EQ(merged.conflicts, std::vector<std::string>{"d/d"});
    fs::remove(repo.root() / "d/added.txt");
    Events deleted;
    ASSERT_EQ(repo.stage(deleted, {repo.at("d/added.txt")}, false, 2), 0u) << first_error(deleted);
    repo.write("d/added.txt", "feature added\n");
    if (scanned) repo.conflict_marks(true);
    MergeEvents took, aborted;
    ASSERT_EQ(repo.resolve_theirs(took, {}), 0u) << took.first_error();
    ASSERT_EQ(repo.abort(aborted), 0u) << aborted.first_error();
    EXPECT_EQ(repo.tree(), before);
    EXPECT_TRUE(repo.scanned_status_lines().empty());
  }
}

// During a merge stopped at `c`, the user deletes `docs/e`, which the merge left alone (its
// folder renamed in case by the other side, or not), stages the deletion, puts the file back as
// it was and stages it again as the merge's: the deletion is withdrawn, and the merge's commit
// holds the file the tree holds; status then lists nothing.
TEST(BranchMergePaths, AStageOfTheMergeGivesBackAFileTheUserDeletedAndPutBack) {
  for (const std::string folder : {"docs", "docS"}) {
    SCOPED_TRACE("the folder spelled " + folder + " by the merge");
    MergeRepository repo;
    ASSERT_NO_FATAL_FAILURE(grow_feature_and_main_by(
        repo, {{"docs/e", "e\n"}, {"c", "c\n"}},
        [&] {
          if (folder != "docs") {
            fs::rename(repo.root() / "docs", repo.root() / folder);
            Events moved;
            ASSERT_EQ(repo.stage_move(moved, repo.at("docs"), repo.at(folder)), 0u) << first_error(moved);
          }
          repo.write("c", "c\nfeature\n");
        },
        [&] { repo.write("c", "c\nmain\n"); }));
    MergeEvents merged;
    ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
    ASSERT_EQ(merged.conflicts, std::vector<std::string>{"c"});
    const std::string e = folder + "/e";
    fs::remove(repo.root() / e);
    Events deleted, restaged;
    ASSERT_EQ(repo.stage(deleted, {repo.at(e)}, false, 2), 0u) << first_error(deleted);
    repo.write(e, "e\n");
    ASSERT_EQ(repo.stage_merge(restaged, {repo.at(e)}), 0u) << first_error(restaged);
    MergeEvents took, committed;
    ASSERT_EQ(repo.resolve_theirs(took, {"c"}), 0u) << took.first_error();
    ASSERT_EQ(repo.commit(committed, "merged"), 0u) << committed.first_error();
    EXPECT_EQ(repo.read(e), "e\n");
    EXPECT_TRUE(repo.scanned_status_lines().empty());
    SwitchEvents away, back;
    ASSERT_EQ(repo.switch_to(away, kFeature), 0u) << away.first_error();
    ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
    EXPECT_EQ(repo.read(e), "e\n");
  }
}

// The other side renamed the folder `k` in case (`K`) and added `K/n`, which this side added
// too: a conflict at `K/n`. The user stages an edit of `K/x.h`, then takes it back on disk and
// stages the file again, which leaves it marked staged with the committed bytes: the abort gives
// the folder its spelling back with the file as this side has it, nothing of the user's in it.
// An edit still standing is the user's, and refuses the abort naming it.
TEST(BranchMergePaths, AnAbortGivesARespelledFolderBackOverAStagedEditTakenBack) {
  for (const bool taken_back : {true, false}) {
    SCOPED_TRACE(taken_back ? "the edit taken back" : "the edit standing");
    MergeRepository repo;
    ASSERT_NO_FATAL_FAILURE(grow_feature_and_main_by(
        repo, {{"k/x.h", "x\n"}},
        [&] {
          repo.write("k/n", "feature's n\n");
          fs::rename(repo.root() / "k", repo.root() / "K");
          Events renamed;
          ASSERT_EQ(repo.stage(renamed, {repo.root().string()}, true, 2), 0u) << first_error(renamed);
        },
        [&] { repo.write("k/n", "main's n\n"); }));
    const Tree before = repo.tree();

    MergeEvents merged;
    ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
    ASSERT_EQ(merged.conflicts, std::vector<std::string>{"K/n"});
    repo.write("K/x.h", "x\nthe user's edit\n");
    Events staged;
    ASSERT_EQ(repo.stage(staged, {repo.at("K/x.h")}), 0u) << first_error(staged);
    if (taken_back) {
      repo.write("K/x.h", "x\n");
      Events again;
      ASSERT_EQ(repo.stage(again, {repo.at("K/x.h")}), 0u) << first_error(again);
    }
    expect_abort_refused_over_or_back(repo, taken_back ? Tree{} : Tree{{"K/x.h", "x\nthe user's edit\n"}}, before);
  }
}

// This side made a folder of the file `d/d` the other side edited: a conflict at `d/d`. The user
// writes a file of their own in the folder during the merge, staged or not, and settles the
// conflict by hand with a resolve of `d/d` or of the folder `d` above. That file stays the
// user's: taking mine keeps it, taking theirs refuses naming it (theirs' file would take the
// folder's place), and an abort gives back the tree before the merge with the file beside.
TEST(BranchMergeKindChange, TheUsersFileInAFolderResolvedByHandStaysTheUsers) {
  struct Case {
    const char *name;
    bool staged;
    const char *resolved;
    const char *then;                // "mine", "theirs" or "abort"
    std::vector<std::string> scope;  // of the side taken; empty: the whole working copy
  };
  const Case cases[] = {
      {"resolve d/d, mine for the whole copy", false, "d/d", "mine", {}},
      {"resolve d, mine for d/d", false, "d", "mine", {"d/d"}},
      {"staged, resolve d, mine for the whole copy", true, "d", "mine", {}},
      {"resolve d, theirs for d/d", false, "d", "theirs", {"d/d"}},
      {"staged, resolve d/d, theirs for the whole copy", true, "d/d", "theirs", {}},
      {"resolve d, abort", false, "d", "abort", {}},
      {"staged, resolve d/d, abort", true, "d/d", "abort", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MergeRepository repo;
    ASSERT_NO_FATAL_FAILURE(grow_feature_and_main_by(
        repo, {{"d/d", "dd\n"}, {"d/other", "o\n"}}, [&] { repo.write("d/d", "dd feature\n"); },
        [&] {
          fs::remove(repo.root() / "d/d");
          repo.write("d/d/inner.txt", "dd folded\n");
        }));
    const Tree before = repo.tree();

    MergeEvents merged;
    ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
    ASSERT_EQ(merged.conflicts, std::vector<std::string>{"d/d"});
    repo.write("d/d/new.txt", "the user's\n");
    if (c.staged) {
      Events staged;
      ASSERT_EQ(repo.stage(staged, {repo.at("d/d/new.txt")}), 0u) << first_error(staged);
    }
    MergeEvents resolved;
    ASSERT_EQ(repo.resolve(resolved, {c.resolved}), 0u) << resolved.first_error();

    const std::string then = c.then;
    MergeEvents after;
    const std::uint32_t rc = then == "abort"  ? repo.abort(after)
                             : then == "mine" ? repo.resolve_mine(after, c.scope)
                                              : repo.resolve_theirs(after, c.scope);
    EXPECT_EQ(repo.read("d/d/new.txt"), "the user's\n");
    if (then == "theirs") {
      EXPECT_EQ(rc, 1u);
      EXPECT_NE(after.first_error().find("(d/d/new.txt)"), std::string::npos) << after.first_error();
      continue;
    }
    EXPECT_EQ(rc, 0u) << after.first_error();
    if (then == "abort") {
      Tree expected = before;
      expected["d/d/new.txt"] = "f:the user's\n";
      EXPECT_EQ(repo.tree(), expected);
    }
  }
}

// The other side moved `e` to `docs/e2` with the move call, edited it there and made a folder
// `e` of its own; this side edited `e`. The merge stops at both: the moved file against this
// side's edit, and the other side's folder against this side's file at `e`, laid out with this
// side's file beside it. A restart of `docs/e2`, right after the merge or after a side was
// taken there, lays out that conflict again and leaves `e` as its own conflict laid it out:
// the other side's folder with its file stays, and settling both commits what it would have
// without the restart.
TEST(BranchMergeMoves, ARestartAtAMovedFilesNewPlaceLeavesTheConflictAtItsOldPlace) {
  for (const char *before : {"", "mine", "theirs"}) {
    SCOPED_TRACE(*before ? std::string(before) + " taken for docs/e2 first" : "right after the merge");
    MergeRepository repo;
    ASSERT_NO_FATAL_FAILURE(grow_feature_and_main_by(
        repo, {{"e", "e\n"}, {"docs/b.txt", "b\n"}},
        [&] {
          fs::rename(repo.root() / "e", repo.root() / "docs/e2");
          Events moving;
          ASSERT_EQ(repo.stage_move(moving, repo.at("e"), repo.at("docs/e2")), 0u) << first_error(moving);
          repo.write("docs/e2", "e\nfeature edit\n");
          repo.write("e/a", "feature's e/a\n");
        },
        [&] { repo.write("e", "e\nmain edit\n"); }));

    MergeEvents merged;
    ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
    std::vector<std::string> conflicts = merged.conflicts;
    std::sort(conflicts.begin(), conflicts.end());
    ASSERT_EQ(conflicts, (std::vector<std::string>{"docs/e2", "e"}));
    const Tree laid = repo.tree();
    ASSERT_EQ(laid.count("e/a"), 1u);
    const std::map<std::string, std::string> marked = repo.conflict_marks(false);
    ASSERT_EQ(marked.count("e") ? marked.at("e") : "not listed", "unsettled");
    if (*before) {
      MergeEvents took;
      ASSERT_EQ(std::string(before) == "mine" ? repo.resolve_mine(took, {"docs/e2"})
                                               : repo.resolve_theirs(took, {"docs/e2"}),
                0u)
          << took.first_error();
    }
    MergeEvents restarted;
    ASSERT_EQ(repo.restart(restarted, {"docs/e2"}), 0u) << restarted.first_error();
    EXPECT_EQ(repo.tree(), laid);
    EXPECT_EQ(repo.conflict_marks(false), marked);

    MergeEvents took_e, resolved, committed;
    ASSERT_EQ(repo.resolve_theirs(took_e, {"e"}), 0u) << took_e.first_error();
    ASSERT_EQ(repo.resolve(resolved, {"docs/e2"}), 0u) << resolved.first_error();
    ASSERT_EQ(repo.commit(committed, "merged"), 0u) << committed.first_error();
    EXPECT_EQ(repo.tree(), (Tree{{"docs", "d"},
                                 {"docs/b.txt", "f:b\n"},
                                 {"docs/e2", "f:e\nfeature edit\n"},
                                 {"e", "d"},
                                 {"e/a", "f:feature's e/a\n"}}));
    EXPECT_TRUE(repo.status_lines().empty());
  }
}

// The base holds an empty folder `src/lib/Main.c` (its file moved out with the move call). The
// other side deletes it and moves `a.txt` with the move call into `src/lib/main.c`, the folder's
// name in another case; this side moves `a.txt` to `k/b.txt`. Both sides moved one file to two
// places: one conflict, at `src/lib/main.c`, the one a commit names while it stands, and settled
// by any side or a resolve of it, after which the merge commits. The deleted folder of that name
// is no conflict of its own, which nothing lists and nothing settles.
TEST(BranchMergeMoves, AFileMovedIntoADeletedFoldersNameInAnotherCaseIsTheOneConflictToSettle) {
  for (const char *settle : {"theirs", "mine", "resolve"}) {
    SCOPED_TRACE(settle);
    MergeRepository repo;
    const auto move = [&repo](const std::string &from, const std::string &to) { move_with_the_call(repo, from, to); };
    repo.write("a.txt", "moved file\n");
    repo.write("src/lib/keep.txt", "keep\n");
    repo.write("src/lib/Main.c/inner.txt", "inner\n");
    repo.commit_all("root");
    ASSERT_NO_FATAL_FAILURE(move("src/lib/Main.c/inner.txt", "inner.txt"));
    repo.commit_all("the folder emptied");
    repo.make_branch(kFeature, kFeatureId);
    fs::remove(repo.root() / "src/lib/Main.c");
    repo.commit_all("the empty folder deleted");
    ASSERT_NO_FATAL_FAILURE(move("a.txt", "src/lib/main.c"));
    repo.commit_all("a.txt moved into the folder's name in another case");
    SwitchEvents back;
    ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
    ASSERT_NO_FATAL_FAILURE(move("a.txt", "k/b.txt"));
    repo.commit_all("a.txt moved elsewhere");

    MergeEvents merged;
    ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
    ASSERT_EQ(merged.conflicts, std::vector<std::string>{"src/lib/main.c"});
    MergeEvents early;
    EXPECT_EQ(repo.commit(early, "too early"), 1u);
    EXPECT_EQ(early.first_error(), "Unable to commit when src/lib/main.c is still in conflict");
    MergeEvents settled;
    const std::string taking = settle;
    const std::uint32_t rc = taking == "theirs" ? repo.resolve_theirs(settled, {"src/lib/main.c"})
                             : taking == "mine" ? repo.resolve_mine(settled, {"src/lib/main.c"})
                                                : repo.resolve(settled, {"src/lib/main.c"});
    ASSERT_EQ(rc, 0u) << settled.first_error();
    MergeEvents committed;
    ASSERT_EQ(repo.commit(committed, "merged"), 0u) << committed.first_error();
    EXPECT_EQ(repo.tree().count("src/lib/Main.c"), 0u);
    EXPECT_TRUE(repo.scanned_status_lines().empty());
  }
}

// The base holds a folder `notes/a.txt` (with a file in it) and `L.md`. The other side deletes the
// folder and moves `L.md` with the move call into `A.txt` there, the folder's name in another
// case, with `notes` renamed to `Notes` in case or not; this side deletes `L.md`. One conflict, at
// the moved file, as git reports (rename against deletion); the folder, which this side left
// alone, goes with the merge: no side brings it back, nothing of it is left on disk or staged
// beside the file, and the merge commits once the file is settled.
TEST(BranchMergeMoves, AFolderDeletedWhereTheOtherSideMovedAFileIntoItsNameInAnotherCaseGoesWithTheMerge) {
  for (const bool respelled : {false, true}) {
    for (const char *settle : {"mine", "theirs", "abort"}) {
      SCOPED_TRACE(std::string(settle) + (respelled ? ", notes renamed in case there" : ""));
      MergeRepository repo;
      const auto move = [&repo](const std::string &from, const std::string &to) { move_with_the_call(repo, from, to); };
      const std::string notes = respelled ? "Notes" : "notes";
      ASSERT_NO_FATAL_FAILURE(grow_feature_and_main_by(
          repo, {{"notes/a.txt/f", "f\n"}, {"notes/keep.txt", "k\n"}, {"L.md", "leaf\n"}},
          [&] {
            if (respelled) move("notes", "Notes");
            fs::remove_all(repo.root() / notes / "a.txt");
            move("L.md", notes + "/A.txt");
          },
          [&] { fs::remove(repo.root() / "L.md"); }));
      const Tree before = repo.tree();

      MergeEvents merged;
      ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
      ASSERT_EQ(merged.conflicts, std::vector<std::string>{notes + "/A.txt"});
      EXPECT_FALSE(fs::is_directory(repo.root() / notes / "a.txt"));
      if (std::string(settle) == "abort") {
        expect_abort_refused_over_or_back(repo, {}, before);
        continue;
      }
      MergeEvents settled, committed;
      const std::string path = notes + "/A.txt";
      ASSERT_EQ(std::string(settle) == "mine" ? repo.resolve_mine(settled, {path}) : repo.resolve_theirs(settled, {path}),
                0u)
          << settled.first_error();
      ASSERT_EQ(repo.commit(committed, "merged"), 0u) << committed.first_error();
      Tree expected{{notes, "d"}, {notes + "/keep.txt", "f:k\n"}};
      if (std::string(settle) == "theirs") expected[path] = "f:leaf\n";
      EXPECT_EQ(repo.tree(), expected);
      EXPECT_TRUE(repo.scanned_status_lines().empty());
    }
  }
}

// The base holds `x/e.txt` and `d.bin`. This side moves `d.bin` away on disk, moves `x/e.txt` with
// the move call into `d.bin`'s name and makes the emptied folder `x` a file; the other side deletes
// `d.bin`, or moves it away on disk, and leaves `x/e.txt` alone. The merge stops at `d.bin`
// (changed here, gone there, as git's modify/delete). Theirs, for the path or the whole copy,
// holds nothing at `d.bin`: the path goes, as git's `rm` of it. The other side's `x/e.txt`, where
// it has stood since the base, is no version of that name, though the result cannot hold it there.
TEST(BranchMergeMoves, TheirsAtAConflictTheirSideHoldsNothingAtTakesThePathAwayBesideAFileTheyLeftInPlace) {
  for (const bool moved_there : {false, true}) {
    for (const bool whole_copy : {false, true}) {
      SCOPED_TRACE(std::string(moved_there ? "moved away on disk there" : "deleted there") +
                   (whole_copy ? ", theirs for the whole copy" : ", theirs for the path"));
      MergeRepository repo;
      ASSERT_NO_FATAL_FAILURE(grow_feature_and_main_by(
          repo, {{"x/e.txt", "e\n"}, {"d.bin", "a\n"}},
          [&] {
            if (moved_there) fs::rename(repo.root() / "d.bin", repo.root() / "a.moved");
            else fs::remove(repo.root() / "d.bin");
          },
          [&] {
            fs::rename(repo.root() / "d.bin", repo.root() / "k.bin");
            repo.commit_all("d.bin moved away on disk");
            move_with_the_call(repo, "x/e.txt", "d.bin");
            fs::remove(repo.root() / "x");
            repo.write("x", "this side's x\n");
          }));

      MergeEvents merged;
      ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
      ASSERT_EQ(merged.conflicts, std::vector<std::string>{"d.bin"});
      MergeEvents took, committed;
      ASSERT_EQ(whole_copy ? repo.resolve_theirs(took, {}) : repo.resolve_theirs(took, {"d.bin"}), 0u)
          << took.first_error();
      ASSERT_EQ(repo.commit(committed, "merged"), 0u) << committed.first_error();
      Tree expected{{"k.bin", "f:a\n"}, {"x", "f:this side's x\n"}};
      if (moved_there) expected["a.moved"] = "f:a\n";
      EXPECT_EQ(repo.tree(), expected);
      EXPECT_TRUE(repo.scanned_status_lines().empty());
    }
  }
}

// The base holds `d/keep.txt` and a folder without files, `d/lib`; the other side renames the
// folder `d/Lib` in case and adds `s.txt`. This side moves `d` away with the move call (to
// `d aside`), deletes the empty `lib` there and writes `D/lib/new.txt`, a folder of its own in
// the renamed one's name: two folders of one name added on both sides, which merge cleanly, as
// the same work merged the other way round does and as git merges it; this side's new folder
// keeps its spelling and its file. Where this side deleted the empty folder and made nothing in
// its name, the rename meets the deletion: a conflict at `d/Lib`.
TEST(BranchMergeMoves, AFolderRenamedInCaseThereMeetsAFolderMadeAnewInItsNameHere) {
  for (const bool made_anew : {true, false}) {
    SCOPED_TRACE(made_anew ? "made anew here" : "deleted here");
    MergeRepository repo;
    repo.write("d/keep.txt", "keep\n");
    fs::create_directories(repo.root() / "d/lib");
    ASSERT_NO_FATAL_FAILURE(grow_feature_and_main_by(
        repo, {},
        [&] {
          move_with_the_call(repo, "d/lib", "d/Lib");
          repo.write("s.txt", "s\n");
        },
        [&] {
          if (!made_anew) {
            fs::remove(repo.root() / "d/lib");
            return;
          }
          move_with_the_call(repo, "d", "d aside");
          repo.commit_all("d moved away");
          fs::remove(repo.root() / "d aside/lib");
          repo.write("D/lib/new.txt", "new\n");
        }));

    MergeEvents merged;
    ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
    if (!made_anew) {
      EXPECT_EQ(merged.conflicts, std::vector<std::string>{"d/Lib"});
      continue;
    }
    EXPECT_TRUE(merged.conflicts.empty()) << merged.conflicts.front();
    EXPECT_EQ(repo.tree(), (Tree{{"D", "d"},
                                 {"D/lib", "d"},
                                 {"D/lib/new.txt", "f:new\n"},
                                 {"d aside", "d"},
                                 {"d aside/keep.txt", "f:keep\n"},
                                 {"s.txt", "f:s\n"}}));
    EXPECT_TRUE(repo.scanned_status_lines().empty());
  }
}

// Both sides moved one file with the move call, each to a place of its own (`k/b.txt` to
// `d/b.txt2` here, with an edit, and to `docs/b.txt2` there): the merge stops at the other
// side's place and writes that side's file there, this side's staying at its own. Resolved as
// the tree holds it (the path, or the folder above), the file there is still the merge's: the
// abort takes it away and gives the tree back; edited by the user first, it refuses, naming the
// edit, and keeps it.
TEST(BranchMergeMoves, AnAbortAfterAResolveAtTheOtherSidesPlaceOfAFileBothMovedTakesItAway) {
  for (const char *resolved : {"docs", "docs/b.txt2"}) {
    for (const bool edited : {false, true}) {
      SCOPED_TRACE(std::string(resolved) + (edited ? ", edited by the user first" : ""));
      MergeRepository repo;
      const auto move = [&repo](const std::string &from, const std::string &to) { move_with_the_call(repo, from, to); };
      ASSERT_NO_FATAL_FAILURE(grow_feature_and_main_by(
          repo, {{"docs/a", "a\n"}, {"k/b.txt", "b\nl1\nl2\nl3\n"}, {"x.h", "x\n"}},
          [&] { move("k/b.txt", "docs/b.txt2"); },
          [&] {
            move("k/b.txt", "d/b.txt2");
            repo.write("d/b.txt2", "b\nl1\nl2\nl3\nmain line\n");
          }));
      const Tree before = repo.tree();

      MergeEvents merged;
      ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
      ASSERT_EQ(merged.conflicts, std::vector<std::string>{"docs/b.txt2"});
      ASSERT_EQ(repo.read("docs/b.txt2"), "b\nl1\nl2\nl3\n");
      if (edited) repo.write("docs/b.txt2", "b\nl1\nl2\nl3\nthe user's edit\n");
      MergeEvents settled;
      ASSERT_EQ(repo.resolve(settled, {resolved}), 0u) << settled.first_error();

      expect_abort_refused_over_or_back(
          repo, edited ? Tree{{"docs/b.txt2", "b\nl1\nl2\nl3\nthe user's edit\n"}} : Tree{}, before);
    }
  }
}

// The other side made a file of the name of this side's folder `docs`. Aborting after a side
// was taken gives this side's tree back whole, its empty folders too, and status lists nothing
// but the user's own file:
// - a conflict at `docs`, this side having refolded it (`docs/e` an empty folder, `docs/x.h` a
//   folder), the user's file written in it and seen by a status scan, then moved out before the
//   other side is taken for `docs`; the scan's marks on the folders above the user's file are no
//   reason to keep this side's empty folder away;
// - `docs` as this side left it, which the merge replaced cleanly by the other side's file
//   beside a text conflict elsewhere, then a side for the whole copy: mine gives `docs` back as
//   this side's folder, which the abort takes for its own, not for the user's work.
TEST(BranchMergeKindChange, AnAbortAfterASideAtThisSidesFolderGivesTheTreeBackWhole) {
  struct Case {
    const char *name;
    bool conflict_at_docs;  // this side refolded docs: the merge stops there
    bool scan;              // a status scan sees the user's file in docs/x.h first
    const char *side;
    std::vector<std::string> scope;  // empty: the whole working copy
  };
  const Case cases[] = {
      {"theirs for the folder after a scan", true, true, "theirs", {"docs"}},
      {"theirs for the whole copy after a scan", true, true, "theirs", {}},
      {"theirs for the folder, no scan", true, false, "theirs", {"docs"}},
      {"mine for the whole copy beside a clean file", false, false, "mine", {}},
      {"mine for the whole copy beside a clean file after a scan", false, true, "mine", {}},
      {"theirs for the whole copy beside a clean file", false, false, "theirs", {}},
      {"mine for the conflict beside a clean file", false, false, "mine", {"e/b.txt"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MergeRepository repo;
    ASSERT_NO_FATAL_FAILURE(grow_feature_and_main_by(
        repo, {{"docs/e", "e\n"}, {"docs/x.h", "x\n"}, {"e/b.txt", "b\n"}},
        [&] {
          fs::remove_all(repo.root() / "docs");
          repo.write("docs", "docs as a file\n");
          if (!c.conflict_at_docs) repo.write("e/b.txt", "b feature\n");
        },
        [&] {
          if (!c.conflict_at_docs) return repo.write("e/b.txt", "b main\n");
          fs::remove(repo.root() / "docs/e");
          fs::create_directories(repo.root() / "docs/e");
          fs::remove(repo.root() / "docs/x.h");
          repo.write("docs/x.h/inner.txt", "x folded\n");
        }));
    const Tree before = repo.tree();
    if (c.conflict_at_docs) {
      ASSERT_EQ(before.count("docs/e"), 1u);
    }

    MergeEvents merged;
    ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
    ASSERT_EQ(merged.conflicts, std::vector<std::string>{c.conflict_at_docs ? "docs" : "e/b.txt"});
    if (!c.conflict_at_docs) {
      ASSERT_EQ(repo.read("docs"), "docs as a file\n");
    }
    const std::string users = c.conflict_at_docs ? "docs/x.h/users.txt" : "e/users.txt";
    repo.write(users, "the user's\n");
    if (c.scan) repo.scanned_status_lines();
    if (c.conflict_at_docs) fs::rename(repo.root() / users, repo.root() / "users.txt");
    MergeEvents took;
    const std::uint32_t took_rc =
        std::string(c.side) == "mine" ? repo.resolve_mine(took, c.scope) : repo.resolve_theirs(took, c.scope);
    ASSERT_EQ(took_rc, 0u) << took.first_error();

    MergeEvents aborted;
    ASSERT_EQ(repo.abort(aborted), 0u) << aborted.first_error();
    Tree expected = before;
    expected[c.conflict_at_docs ? "users.txt" : users] = "f:the user's\n";
    EXPECT_EQ(repo.tree(), expected);
    const std::string listed = c.conflict_at_docs ? "users.txt" : users;
    for (const std::string &line : repo.scanned_status_lines())
      EXPECT_EQ(line.compare(2, listed.size() + 1, listed + " "), 0) << line;
  }
}

// A merge stopped by a conflict deep in a tree whose absolute paths pass the longest path one
// system call takes, then aborted after the user did something there. The abort looks at those
// files through the folders above them, as the merge wrote them: a clean merge the user edited
// since stops it (as git's abort stops), and the rest is given back as before the merge.
TEST(BranchMergePaths, AnAbortDeeperThanTheLongestPathKeepsTheUsersWork) {
  struct Case {
    const char *name;
    const char *file;       // written below the deepest folder after the merge stopped
    const char *bytes;
    bool refused;           // the abort stops, naming the local modification
    const char *merged;     // e.txt after the abort
    const char *conflicted; // f.txt after the abort
  };
  const Case cases[] = {
      {"nothing touched", nullptr, nullptr, false, "c1\nc2\nc3\nC4\n", "l1\nmain\nl3\n"},
      {"the cleanly merged file edited", "e.txt", "the user's\n", true, "the user's\n", nullptr},
      {"the conflicted file edited", "f.txt", "settling\n", false, "c1\nc2\nc3\nC4\n", "l1\nmain\nl3\n"},
      {"the cleanly merged file put back to this side", "e.txt", "c1\nc2\nc3\nC4\n", false, "c1\nc2\nc3\nC4\n",
       "l1\nmain\nl3\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MergeRepository repo;
    drav_test_support::FoldersPastThePathLimit deep(repo.root(), 4200);
    deep.write("e.txt", "c1\nc2\nc3\nc4\n");
    deep.write("f.txt", "l1\nl2\nl3\n");
    deep.write("gone.txt", "the feature deletes this\n");
    repo.commit_all("root");
    repo.make_branch(kFeature, kFeatureId);
    deep.write("e.txt", "C1\nc2\nc3\nc4\n");
    deep.write("f.txt", "l1\nfeature\nl3\n");
    deep.write("added.txt", "the feature adds this\n");
    deep.remove("gone.txt");
    repo.commit_all("feature");
    SwitchEvents back;
    ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
    deep.write("e.txt", "c1\nc2\nc3\nC4\n");
    deep.write("f.txt", "l1\nmain\nl3\n");
    repo.commit_all("main");
    MergeEvents merged;
    ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
    ASSERT_EQ(merged.conflicts, std::vector<std::string>{deep.relative() + "f.txt"});
    ASSERT_EQ(deep.read("e.txt"), "C1\nc2\nc3\nC4\n");
    if (c.file) deep.write(c.file, c.bytes);

    MergeEvents aborted;
    const std::uint32_t status = repo.abort(aborted);
    if (c.refused) {
      EXPECT_NE(status, 0u);
      EXPECT_NE(aborted.first_error().find("Local modifications"), std::string::npos) << aborted.first_error();
      EXPECT_EQ(deep.read("e.txt"), c.merged);
      continue;
    }
    ASSERT_EQ(status, 0u) << aborted.first_error();
    EXPECT_EQ(deep.read("e.txt"), c.merged);
    EXPECT_EQ(deep.read("f.txt"), c.conflicted);
    EXPECT_EQ(deep.read("gone.txt"), "the feature deletes this\n");
    EXPECT_EQ(deep.read("added.txt"), "(absent)");
    for (const char *side : {"f.txt~mine", "f.txt~theirs", "f.txt~base"}) EXPECT_EQ(deep.read(side), "(absent)") << side;
    EXPECT_TRUE(repo.scanned_status_lines().empty());
  }
}

// A file on this side where the other side has a folder, deeper than the longest path one
// system call takes: the merge sees the file there, lays it beside under its side-file name and
// writes the folder in its place, as it does higher in the tree; the folder the user keeps is
// then settled with its path and committed. A folder still holding conflict markers is not.
TEST(BranchMergePaths, AFileAgainstAFolderDeeperThanTheLongestPath) {
  MergeRepository repo;
  drav_test_support::FoldersPastThePathLimit deep(repo.root(), 4200);
  deep.write("f.txt", "shared\n");
  repo.commit_all("root");
  repo.make_branch(kFeature, kFeatureId);
  deep.make_folder("p");
  deep.write("p/q.txt", "the feature's folder\n");
  repo.commit_all("feature");
  SwitchEvents back;
  ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
  deep.write("p", "this side's file\n");
  repo.commit_all("main");

  MergeEvents merged;
  ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
  const std::string p = deep.relative() + "p";
  ASSERT_EQ(merged.conflicts, std::vector<std::string>{p});
  EXPECT_EQ(deep.read("p~mine"), "this side's file\n");
  EXPECT_EQ(deep.read("p/q.txt"), "the feature's folder\n");

  deep.write("p/q.txt", "<<<<<<< ours\nx\n=======\ny\n>>>>>>> theirs\n");
  MergeEvents marked;
  EXPECT_EQ(repo.resolve(marked, {p}), 0u) << marked.first_error();
  EXPECT_EQ(marked.resolved, std::vector<std::string>{});
  deep.write("p/q.txt", "settled\n");
  deep.remove("p~mine");
  MergeEvents settled;
  ASSERT_EQ(repo.resolve(settled, {p}), 0u) << settled.first_error();
  EXPECT_EQ(settled.resolved, std::vector<std::string>{p});
  MergeEvents committed;
  ASSERT_EQ(repo.commit(committed, "merged"), 0u) << committed.first_error();
  EXPECT_TRUE(repo.scanned_status_lines().empty());
  EXPECT_EQ(deep.read("p/q.txt"), "settled\n");
}

// A step of the other side in the shapes below, made in the library's working copy and in git's.
struct NameStep {
  enum Kind { Move, Write } kind;
  std::string path, other;  // a move's source and target; a write's path and bytes
};

// A name this side moved its file into where the other side put another file: a.txt, x.txt and
// d/y.txt committed in both; `theirs` made on the feature branch; this side moves a.txt to b.txt.
// The merge stops at b.txt, which the user settles by hand in both and resolves (`resolved`, the
// paths named; empty: the whole working copy), git adding it. `mine` is this side's tree.
void settle_a_name_both_sides_put_a_file_in(MergeRepository &repo, drav_test::GitRepository &git,
                                            const std::vector<NameStep> &theirs,
                                            const std::vector<std::string> &resolved, Tree &mine) {
  const auto apply = [&](const std::vector<NameStep> &steps) {
    for (const NameStep &step : steps) {
      for (const fs::path &root : {repo.root(), git.root()}) {
        if (step.kind == NameStep::Write) {
          std::ofstream(root / step.path, std::ios::binary | std::ios::trunc) << step.other;
          continue;
        }
        fs::create_directories((root / step.other).parent_path());
        fs::rename(root / step.path, root / step.other);
        // A folder the move empties goes with it, as git keeps no empty folder.
        const fs::path left = (root / step.path).parent_path();
        if (left != root && fs::is_empty(left)) fs::remove(left);
      }
      if (step.kind != NameStep::Move) continue;
      DravFileStageMoveArgs move{};
      const std::string from = repo.at(step.path), to = repo.at(step.other);
      move.from_path = text(from);
      move.to_path = text(to);
      MergeEvents moved;
      ASSERT_EQ(drav_file_stage_move(&repo.globals(), &move, moved.user_data(), &MergeEvents::callback), 0u)
          << moved.first_error();
    }
  };
  for (const fs::path &root : {repo.root(), git.root()}) {
    fs::create_directories(root / "d");
    std::ofstream(root / "a.txt") << "a\n";
    std::ofstream(root / "x.txt") << "x\n";
    std::ofstream(root / "d/y.txt") << "y\n";
  }
  repo.commit_all("root");
  ASSERT_TRUE(git.commit_all("root"));
  repo.make_branch(kFeature, kFeatureId);
  ASSERT_EQ(git.run({"checkout", "-q", "-b", kFeature}).status, 0);
  ASSERT_NO_FATAL_FAILURE(apply(theirs));
  repo.commit_all("theirs");
  ASSERT_TRUE(git.commit_all("theirs"));
  SwitchEvents back;
  ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
  ASSERT_EQ(git.run({"checkout", "-q", "main"}).status, 0);
  ASSERT_NO_FATAL_FAILURE(apply({{NameStep::Move, "a.txt", "b.txt"}}));
  repo.commit_all("mine");
  ASSERT_TRUE(git.commit_all("mine"));
  mine = repo.tree();
  ASSERT_EQ(read_tree(git.root()), mine);

  MergeEvents merged;
  ASSERT_EQ(repo.merge_start(merged, kFeature), 0u) << merged.first_error();
  ASSERT_EQ(merged.conflicts, std::vector<std::string>{"b.txt"});
  ASSERT_FALSE(git.merge(kFeature));
  for (const fs::path &root : {repo.root(), git.root()}) std::ofstream(root / "b.txt", std::ios::trunc) << "settled\n";
  MergeEvents settled;
  ASSERT_EQ(repo.resolve(settled, resolved), 0u) << settled.first_error();
  EXPECT_EQ(settled.resolved, std::vector<std::string>{"b.txt"});
  EXPECT_EQ(repo.conflict_marks(false)["b.txt"], "settled");
  ASSERT_EQ(git.run({"add", "b.txt"}).status, 0);
}

const std::vector<NameStep> kBothMoved = {{NameStep::Move, "a.txt", "c.txt"}, {NameStep::Move, "x.txt", "b.txt"}};

// A conflict at a name this side moved its file into, where the other side put another file
// (moved there, out of a folder too, or made anew), settled by hand and resolved, its path named
// or the whole working copy: the abort gives back this side's tree, as git's abort does, the
// user's settling given up with the merge as every conflict's is.
TEST(BranchMergeMoves, AnAbortAfterSettlingANameBothSidesPutAFileInGivesMineBack) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<NameStep> theirs;
    std::vector<std::string> resolved;  // the paths given to resolve; empty: the whole working copy
  };
  const Case cases[] = {
      {"theirs moves this side's file away and another into its name", kBothMoved, {"b.txt"}},
      {"the same, the whole working copy resolved", kBothMoved, {}},
      {"theirs moves only another file into the name", {{NameStep::Move, "x.txt", "b.txt"}}, {"b.txt"}},
      {"theirs moves a file into the name out of a folder it leaves empty", {{NameStep::Move, "d/y.txt", "b.txt"}},
       {"b.txt"}},
      {"theirs moves this side's file away and makes a file of its own in its name",
       {{NameStep::Move, "a.txt", "c.txt"}, {NameStep::Write, "b.txt", "new\n"}}, {"b.txt"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const drav_test::TempDir peer_dir("drav-merge-moves-git");
    drav_test::GitRepository git(peer_dir.path() / "tree");
    MergeRepository repo;
    Tree mine;
    ASSERT_NO_FATAL_FAILURE(settle_a_name_both_sides_put_a_file_in(repo, git, c.theirs, c.resolved, mine));

    MergeEvents aborted;
    const std::uint32_t rc = repo.abort(aborted);
    EXPECT_EQ(rc, 0u) << aborted.first_error();
    if (rc != 0) continue;
    EXPECT_EQ(repo.tree(), mine);
    EXPECT_TRUE(repo.scanned_status_lines().empty());
    ASSERT_EQ(git.run({"merge", "--abort"}).status, 0);
    EXPECT_EQ(read_tree(git.root()), mine);
  }
}

// The same conflicts settled by hand, resolved and committed: a file the other side moved into
// the settled name, its move held back by the conflict, leaves its old place with the settling
// (a folder it empties too), so the commit holds git's tree after its own settling, `add -A` and
// commit. Taking this side's version after the settling brings the old place back, as taking it
// in place of the settling keeps it, and status lists it no more than it does then: the commit
// changes nothing there.
TEST(BranchMergeMoves, ACommitAfterSettlingANameBothSidesPutAFileInHoldsGitsTree) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<NameStep> theirs;
    std::vector<std::string> resolved;  // the paths given to resolve; empty: the whole working copy
    // Taking this side's version for b.txt after the settling: b.txt is this side's, and the old
    // places of the held-back moves (`kept`, as the tree reads them) stand again beside git's tree.
    bool then_mine;
    std::map<std::string, std::string> kept;
    // Status before the commit once this side's version is taken: what it lists when this side's
    // version is taken in place of the settling.
    std::vector<std::string> listed;
    // Then the other side's version taken for b.txt (its bytes as the tree reads them; empty: not
    // taken): the old places go again, as when it is taken alone, leaving git's tree but for b.txt.
    std::string theirs_again;
  };
  const Case cases[] = {
      {"theirs moves this side's file away and another into its name", kBothMoved, {"b.txt"}, false, {}, {}, ""},
      {"the same, the whole working copy resolved", kBothMoved, {}, false, {}, {}, ""},
      {"theirs moves only another file into the name", {{NameStep::Move, "x.txt", "b.txt"}}, {"b.txt"}, false, {}, {},
       ""},
      {"theirs moves a file into the name out of a folder it leaves empty", {{NameStep::Move, "d/y.txt", "b.txt"}},
       {"b.txt"}, false, {}, {}, ""},
      {"theirs moves this side's file away and makes a file of its own in its name",
       {{NameStep::Move, "a.txt", "c.txt"}, {NameStep::Write, "b.txt", "new\n"}}, {"b.txt"}, false, {}, {}, ""},
      {"this side's version taken after the settling", kBothMoved, {"b.txt"}, true, {{"x.txt", "f:x\n"}},
       {"A c.txt staged merge", "K b.txt staged merge conflict"}, ""},
      {"this side's version taken after the settling of a file moved out of a folder",
       {{NameStep::Move, "d/y.txt", "b.txt"}}, {"b.txt"}, true, {{"d", "d"}, {"d/y.txt", "f:y\n"}},
       {"K b.txt staged merge conflict"}, ""},
      {"the other side's version taken again after this side's", kBothMoved, {"b.txt"}, true, {{"x.txt", "f:x\n"}},
       {"A c.txt staged merge", "K b.txt staged merge conflict"}, "f:x\n"},
      {"the other side's version taken again after this side's, of a file moved out of a folder",
       {{NameStep::Move, "d/y.txt", "b.txt"}}, {"b.txt"}, true, {{"d", "d"}, {"d/y.txt", "f:y\n"}},
       {"K b.txt staged merge conflict"}, "f:y\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const drav_test::TempDir peer_dir("drav-merge-moves-git");
    drav_test::GitRepository git(peer_dir.path() / "tree");
    MergeRepository repo;
    Tree mine;
    ASSERT_NO_FATAL_FAILURE(settle_a_name_both_sides_put_a_file_in(repo, git, c.theirs, c.resolved, mine));
    ASSERT_EQ(git.run({"add", "-A"}).status, 0);
    ASSERT_EQ(git.run({"commit", "-q", "-m", "settled"}).status, 0);
    Tree expected = read_tree(git.root());
    if (c.then_mine) {
      MergeEvents taken;
      ASSERT_EQ(repo.resolve_mine(taken, {"b.txt"}), 0u) << taken.first_error();
      expected["b.txt"] = mine.at("b.txt");
      for (const auto &[path, bytes] : c.kept) expected[path] = bytes;
      std::vector<std::string> listed = repo.staged_paths(true);
      std::sort(listed.begin(), listed.end());
      EXPECT_EQ(listed, c.listed);
    }
    if (!c.theirs_again.empty()) {
      MergeEvents taken;
      ASSERT_EQ(repo.resolve_theirs(taken, {"b.txt"}), 0u) << taken.first_error();
      expected = read_tree(git.root());
      expected["b.txt"] = c.theirs_again;
    }
    MergeEvents committed;
    ASSERT_EQ(repo.commit(committed, "settled"), 0u) << committed.first_error();
    EXPECT_EQ(repo.tree(), expected);
    EXPECT_TRUE(repo.scanned_status_lines().empty());
  }
}

// Theirs moved a file away into the name of a file it deleted, spelled in another case, and
// another file into the moved one's name in another case; mine edited the file and deleted the
// other. Names are one node whatever their case: as under one spelling, theirs replaced the file's
// name with the other file, and mine's edit meets that replacement: one conflict, told once and
// listed once, at the name theirs gives it, which the working tree and the refused commit give it
// too, and the same in every run. The merge
// told it twice, once under theirs' spelling, which status did not list; and it merged the two at
// once, so that the node was what the one to finish last made of it: from one run to the next,
// the file stayed in conflict at its name with theirs' moved file added, or was staged as moved
// there with the conflict listed as theirs' arrival. The other conflicts give the merge's tasks
// the room in which that order changes. Each run merges a copy of the same working copy.
TEST(BranchMergeMoves, AFileAndTheOtherSidesArrivalInItsNameInAnotherCaseAreOneConflictInEveryRun) {
  MergeRepository repo;
  Writes root{{"src/x", "x one\nx two\nx three\n"}, {"k/Data.bin", "k\n"}, {"n/todo.txt", "todo\n"}};
  Writes feature, here{{"src/x", "x one\nx two here\nx three\n"}};
  std::vector<std::string> conflicts;
  for (int i = 10; i < 50; ++i) {
    const std::string name = "c" + std::to_string(i) + ".txt";
    root.emplace_back(name, "c one\nc two\nc three\n");
    feature.emplace_back(name, "c one\nc two there\nc three\n");
    here.emplace_back(name, "c one\nc two here\nc three\n");
    conflicts.push_back(name);
  }
  conflicts.push_back("src/X");
  for (const auto &[path, bytes] : root) repo.write(path, bytes);
  repo.commit_all("root");
  repo.make_branch(kFeature, kFeatureId);
  for (const auto &[path, bytes] : feature) repo.write(path, bytes);
  fs::remove(repo.root() / "k/Data.bin");
  repo.commit_all("feature edits");
  for (const auto &[from, to] : Writes{{"src/x", "k/data.bin"}, {"n/todo.txt", "src/X"}}) {
    fs::rename(repo.root() / from, repo.root() / to);
    Events moving;
    ASSERT_EQ(repo.stage_move(moving, repo.at(from), repo.at(to)), 0u) << first_error(moving);
  }
  repo.commit_all("feature moves");
  SwitchEvents back;
  ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
  for (const auto &[path, bytes] : here) repo.write(path, bytes);
  fs::remove(repo.root() / "n/todo.txt");
  repo.commit_all("main change");

  std::optional<std::vector<std::string>> first_run;
  for (int run = 0; run < 12; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const drav_test::TempDir copy("drav-merge-copy");
    fs::copy(repo.root(), copy.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    Globals globals(copy.path().string());
    const std::string branch = kFeature, message = "merge";
    DravBranchMergeStartArgs merging{};
    merging.branch = text(branch);
    merging.message = text(message);
    MergeEvents merged;
    ASSERT_EQ(drav_branch_merge_start(&globals.record, &merging, merged.user_data(), &MergeEvents::callback), 0u)
        << merged.first_error();
    EXPECT_EQ(merged.conflicts, conflicts);
    DravRepositoryStatusArgs asking{};
    asking.staged = 1;
    Events status;
    ASSERT_EQ(drav_repository_status(&globals.record, &asking, status.user_data(), &Events::callback), 0u)
        << first_error(status);
    std::vector<std::string> listed = status.sorted(status.status_files);
    for (const std::string &move : status.status_moves) listed.push_back("moved " + move);
    EXPECT_TRUE(std::count(listed.begin(), listed.end(), "M src/X staged merge conflict")) << ::testing::PrintToString(listed);
    EXPECT_TRUE(std::count(listed.begin(), listed.end(), "moved src/X <- src/x")) << ::testing::PrintToString(listed);
    EXPECT_TRUE(std::count(listed.begin(), listed.end(), "A k/data.bin staged merge")) << ::testing::PrintToString(listed);
    if (!first_run) first_run = listed;
    else EXPECT_EQ(listed, *first_run);
    // With the other conflicts settled, the commit is refused for this one, under that name.
    std::vector<std::string> others;
    for (const std::string &path : conflicts)
      if (path != "src/X") others.push_back((copy.path() / path).string());
    std::vector<DravString> named = Repository::texts(others);
    DravBranchMergeResolveMineArgs settling{};
    settling.paths = DravStringArray{named.data(), named.size()};
    MergeEvents settled;
    ASSERT_EQ(drav_branch_merge_resolve_mine(&globals.record, &settling, settled.user_data(), &MergeEvents::callback), 0u)
        << settled.first_error();
    MergeEvents refused;
    DravRevisionCommitArgs committing{};
    committing.message = text(message);
    EXPECT_EQ(drav_revision_commit(&globals.record, &committing, refused.user_data(), &MergeEvents::callback), 1u);
    EXPECT_EQ(refused.first_error(), "Unable to commit when src/X is still in conflict");
  }
}

// A file both sides moved, each to a place of its own, kept in both places by a merge that took
// the other side's move (one file in two places, one identity); another branch then moved it on,
// into a name where this side made a folder, and the merge of that branch holds the move back in
// the conflict there. Taking the other side's version completes the move: the file goes from the
// place the other branch moved it from. This side's index of files by identity kept one place per
// identity, which could be the other copy, where the other branch holds the file still: nothing
// went, and the file stayed at its old place beside the one it moved to. Settled otherwise, the
// old place stays; aborted, this side comes back whole.
TEST(BranchMergeMoves, TakingTheirsMakesAHeldBackMoveOfAFileThisSideHoldsTwice) {
  enum class Way { Theirs, Mine, Abort, TheirsThenAbort };
  const auto run = [](Way way) {
    MergeRepository repo;
    repo.write("src/lib/r.txt", "iota\n");
    repo.commit_all("root");
    repo.make_branch(kFeature, kFeatureId);
    const auto move = [&](const std::string &from, const std::string &to) {
      fs::create_directories((repo.root() / to).parent_path());
      fs::rename(repo.root() / from, repo.root() / to);
      Events moving;
      ASSERT_EQ(repo.stage_move(moving, repo.at(from), repo.at(to)), 0u) << first_error(moving);
    };
    move("src/lib/r.txt", "x");
    repo.commit_all("moved there");
    SwitchEvents back;
    ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
    move("src/lib/r.txt", "src/y");
    repo.commit_all("moved here");
    MergeEvents both_moves;
    ASSERT_EQ(repo.merge_start(both_moves, kFeature), 0u) << both_moves.first_error();
    ASSERT_EQ(both_moves.conflicts, std::vector<std::string>{"x"});
    MergeEvents taken_there;
    ASSERT_EQ(repo.resolve_theirs(taken_there, {repo.at("x")}), 0u) << taken_there.first_error();
    repo.commit_all("both places kept");
    ASSERT_EQ(read_tree(repo.root()).count("src/y"), 1u);
    repo.make_branch("moved on", "6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c");
    move("x", "x held");
    repo.commit_all("moved on");
    SwitchEvents again;
    ASSERT_EQ(repo.switch_to(again, "main"), 0u) << again.first_error();
    repo.write("x held/inner.txt", "in\n");
    repo.commit_all("a folder in its name");
    const Tree before = read_tree(repo.root());
    MergeEvents merged;
    ASSERT_EQ(repo.merge_start(merged, "moved on"), 0u) << merged.first_error();
    ASSERT_EQ(merged.conflicts, std::vector<std::string>{"x held"});
    if (way == Way::Abort || way == Way::TheirsThenAbort) {
      if (way == Way::TheirsThenAbort) {
        MergeEvents taken;
        ASSERT_EQ(repo.resolve_theirs(taken, {repo.at("x held")}), 0u) << taken.first_error();
      }
      MergeEvents aborted;
      ASSERT_EQ(repo.abort(aborted), 0u) << aborted.first_error();
      EXPECT_EQ(read_tree(repo.root()), before);
      return;
    }
    MergeEvents taken;
    ASSERT_EQ(way == Way::Theirs ? repo.resolve_theirs(taken, {repo.at("x held")})
                                 : repo.resolve_mine(taken, {repo.at("x held")}),
              0u)
        << taken.first_error();
    MergeEvents committed;
    ASSERT_EQ(repo.commit(committed, "settled"), 0u) << committed.first_error();
    const Tree moved = {{"src", "d"}, {"src/lib", "d"}, {"src/y", "f:iota\n"}, {"x held", "f:iota\n"}};
    const Tree &expected = way == Way::Theirs ? moved : before;
    EXPECT_EQ(read_tree(repo.root()), expected);
    EXPECT_EQ(repo.staged_paths(true), std::vector<std::string>{});
  };
  const std::vector<std::pair<Way, const char *>> ways = {
      {Way::Theirs, "theirs"}, {Way::Mine, "mine"}, {Way::Abort, "an abort"}, {Way::TheirsThenAbort, "theirs, then an abort"}};
  for (const auto &[way, name] : ways) {
    SCOPED_TRACE(name);
    run(way);
  }
}

}  // namespace
