// A merge of 10,000 changed files killed while it writes the working tree, at moments chosen
// from its own progress (the first round halfway): the merge recorded itself before its first
// write, so afterwards the working copy reports a merge in progress; every file is whole;
// restart writes the paths it is given as the merge does; abort gives back the tree from
// before the merge byte for byte, after which the merge runs again, and the finished merge has
// both branches' changes and two parents. Two rounds run by default; DRAV_MERGE_KILL_ROUNDS
// asks for more.
#include "switch_support.h"
#include "../support/kill_harness.h"

#include <cstdlib>
#include <functional>
#include <optional>
#include <random>

namespace {

using namespace switch_test;
using namespace kill_harness;

constexpr int kFiles = 10000;
constexpr const char *kFeatureId = "3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c";

struct Outcome {
  std::mutex mu;
  std::string error;
  std::optional<DravRevisionCommitEventData> committed;
  static void callback(const DravEvent *event, std::uint64_t user_data) {
    auto *self = reinterpret_cast<Outcome *>(user_data);
    std::lock_guard guard(self->mu);
    if (event->kind == DRAV_EVENT_ERROR) self->error.assign(event->data.error.message.ptr, event->data.error.message.len);
    if (event->kind == DRAV_EVENT_COMMIT) self->committed = event->data.commit;
  }
};

TEST(MergeKill, AMergeKilledWhileWritingIsInProgressAndAbortGivesBackTheTreeExactly) {
  const int rounds = kill_harness::rounds("DRAV_MERGE_KILL_ROUNDS", 2);
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < rounds; ++round) {
    SwitchRepository repo;
    for (int i = 0; i < kFiles; ++i) repo.write(path_of(i), content_of(i, "main"));
    repo.commit_all("main");
    ASSERT_NO_FATAL_FAILURE(repo.make_branch("feature", kFeatureId));
    for (int i = 0; i < kFiles; ++i) repo.write(path_of(i), content_of(i, "feature"));
    const Hash32 feature_head = repo.commit_all("feature");
    SwitchEvents back;
    ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
    repo.write("main_only.txt", "main's own change\n");
    const Hash32 main_head = repo.commit_all("main change");

    const Tree before = repo.tree();
    const int stop_after = round == 0 ? kFiles / 2 : std::uniform_int_distribution<int>(1, kFiles - 1)(random);
    SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(stop_after));
    ASSERT_NO_FATAL_FAILURE(run_and_kill(MERGE_KILL_CHILD_PATH, repo.root(), "feature", stop_after));

    EXPECT_EQ(standing(repo.globals()).revision, main_head);
    for (int i = 0; i < kFiles; i += 7) {
      const std::string text = slurp(repo.root() / path_of(i));
      ASSERT_TRUE(text == content_of(i, "main") || text == content_of(i, "feature")) << "half-written: " << path_of(i);
    }

    DravBranchMergeStartArgs args{};
    args.branch = DravString{"feature", 7};
    // The tree holds part of the merge: a commit would store it as the merge, and is refused.
    DravRevisionCommitArgs commit_args{};
    commit_args.message = DravString{"too early", 9};
    Outcome refused;
    ASSERT_EQ(drav_revision_commit(&repo.globals(), &commit_args, reinterpret_cast<std::uint64_t>(&refused),
                                   &Outcome::callback),
              1u);
    ASSERT_NE(refused.error.find("A merge of branch feature was interrupted"), std::string::npos) << refused.error;

    // Restart writes the paths it is given as the merge writes them.
    std::vector<std::string> restarted;
    for (int i = 0; i < kFiles; i += 997) restarted.push_back((repo.root() / path_of(i)).string());
    std::vector<DravString> restart_paths = Repository::texts(restarted);
    DravBranchMergeRestartArgs restart_args{};
    restart_args.paths = DravStringArray{restart_paths.data(), restart_paths.size()};
    Outcome restart;
    ASSERT_EQ(drav_branch_merge_restart(&repo.globals(), &restart_args, reinterpret_cast<std::uint64_t>(&restart),
                                        &Outcome::callback),
              0u)
        << restart.error;
    for (int i = 0; i < kFiles; i += 997) ASSERT_EQ(slurp(repo.root() / path_of(i)), content_of(i, "feature")) << path_of(i);

    DravBranchMergeAbortArgs abort_args{};
    Outcome aborted;
    ASSERT_EQ(drav_branch_merge_abort(&repo.globals(), &abort_args, reinterpret_cast<std::uint64_t>(&aborted),
                                      &Outcome::callback),
              0u)
        << aborted.error;
    EXPECT_TRUE(repo.tree() == before) << "the tree differs from the one before the merge";
    EXPECT_EQ(standing(repo.globals()).revision, main_head);

    Outcome rerun;
    ASSERT_EQ(drav_branch_merge_start(&repo.globals(), &args, reinterpret_cast<std::uint64_t>(&rerun),
                                      &Outcome::callback),
              0u)
        << rerun.error;
    ASSERT_TRUE(rerun.committed);
    EXPECT_EQ(hash_of(rerun.committed->parent_self), main_head);
    EXPECT_EQ(hash_of(rerun.committed->parent_other), feature_head);
    for (int i = 0; i < kFiles; ++i) ASSERT_EQ(slurp(repo.root() / path_of(i)), content_of(i, "feature")) << path_of(i);
    EXPECT_EQ(slurp(repo.root() / "main_only.txt"), "main's own change\n");
  }
}

// A merge killed half way, then the user's own bytes written at a path it had not reached: the
// abort gives back the tree from before the merge everywhere else and keeps the user's file,
// which status then lists, for those bytes are neither side's and only the user can have put
// them there.
TEST(MergeKill, AnAbortKeepsTheUsersBytesWrittenSinceTheKill) {
  constexpr int files = 400;
  SwitchRepository repo;
  ASSERT_NO_FATAL_FAILURE(commit_main_and_feature(repo, files, kFeatureId));
  SwitchEvents back;
  ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
  repo.write("main_only.txt", "main's own change\n");
  repo.commit_all("main change");
  ASSERT_NO_FATAL_FAILURE(run_and_kill(MERGE_KILL_CHILD_PATH, repo.root(), "feature", files / 2));
  const int users = first_still_holding(repo.root(), files, "main");
  ASSERT_GE(users, 0) << "the killed merge wrote every file";
  const std::string mine = "the user's own bytes, written after the kill\n";
  repo.write(path_of(users), mine);

  DravBranchMergeAbortArgs abort_args{};
  Outcome aborted;
  ASSERT_EQ(drav_branch_merge_abort(&repo.globals(), &abort_args, reinterpret_cast<std::uint64_t>(&aborted),
                                    &Outcome::callback),
            0u)
      << aborted.error;
  for (int i = 0; i < files; ++i) {
    EXPECT_EQ(slurp(repo.root() / path_of(i)), i == users ? mine : content_of(i, "main")) << path_of(i);
  }
  std::vector<std::string> reported;
  for (const std::string &line : repo.scanned_status_lines()) reported.push_back(line.substr(0, line.find(' ', 2)));
  EXPECT_EQ(reported, std::vector<std::string>{"K " + path_of(users)});
}

// Whether the working copy has a merge in progress: a staged state with a second parent.
bool merge_in_progress(drav_globals_t &globals) {
  struct Seen {
    std::mutex mu;
    bool merging = false;
  } seen;
  DravRepositoryStatusArgs args{};
  args.revision_only = 1;
  drav_repository_status(&globals, &args, reinterpret_cast<std::uint64_t>(&seen), [](const DravEvent *event, std::uint64_t u) {
    auto *self = reinterpret_cast<Seen *>(u);
    std::lock_guard guard(self->mu);
    if (event->kind != DRAV_EVENT_STATUS_REVISION) return;
    const auto &r = event->data.status_revision;
    bool staged = false, merged = false;
    for (int i = 0; i < 32; ++i) {
      staged = staged || r.revision_staged[i] != 0;
      merged = merged || r.revision_merged[i] != 0;
    }
    self->merging = staged && merged;
  });
  return seen.merging;
}

// A merge killed anywhere (before its first write, while it writes, after its last one), then
// committed as a user would: the commit refuses, naming the way out, or stores exactly the merge
// an uninterrupted run makes, never a third tree. Merging again then finishes it. Four kill
// points run by default; DRAV_MERGE_KILL_ROUNDS asks for more, at random points.
TEST(MergeKill, ACommitAfterAKilledMergeRefusesOrStoresTheUninterruptedMerge) {
  constexpr int kMerged = 2000;
  const int rounds = kill_harness::rounds("DRAV_MERGE_KILL_ROUNDS", 4);
  const int fixed[] = {0, kMerged / 10, kMerged - 1, kMerged + 10};
  std::mt19937 random(std::random_device{}());
  int refused_commits = 0, stored_merges = 0;
  for (int round = 0; round < rounds; ++round) {
    SwitchRepository repo;
    for (int i = 0; i < kMerged; ++i) repo.write(path_of(i), content_of(i, "main"));
    repo.commit_all("main");
    ASSERT_NO_FATAL_FAILURE(repo.make_branch("feature", kFeatureId));
    for (int i = 0; i < kMerged; ++i) repo.write(path_of(i), content_of(i, "feature"));
    repo.write("feature_only.txt", "feature's new file\n");
    const Hash32 feature_head = repo.commit_all("feature");
    SwitchEvents back;
    ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
    repo.write("main_only.txt", "main's own change\n");
    const Hash32 main_head = repo.commit_all("main change");
    Tree merged = repo.tree();
    for (int i = 0; i < kMerged; ++i) merged[path_of(i)] = "f:" + content_of(i, "feature");
    merged["feature_only.txt"] = "f:feature's new file\n";

    const int stop_after = round < 4 ? fixed[round] : std::uniform_int_distribution<int>(0, kMerged + 10)(random);
    SCOPED_TRACE("killed after " + std::to_string(stop_after) + " files");
    ASSERT_NO_FATAL_FAILURE(run_and_kill(MERGE_KILL_CHILD_PATH, repo.root(), "feature", stop_after));

    const bool in_progress = merge_in_progress(repo.globals());
    // The user commits what they see.
    DravRevisionCommitArgs commit_args{};
    commit_args.message = DravString{"the merge", 9};
    Outcome committed;
    const std::uint32_t rc = drav_revision_commit(&repo.globals(), &commit_args,
                                                  reinterpret_cast<std::uint64_t>(&committed), &Outcome::callback);
    if (rc == 0) {
      // Nothing was left to write, or the merge had committed itself: what is stored is the merge.
      ++stored_merges;
      EXPECT_TRUE(repo.tree() == merged) << "a commit stored a tree other than the merge's";
      continue;
    }
    if (!in_progress) {
      // No merge in progress: the killed run had not recorded it yet, or had committed it.
      const Standing at = standing(repo.globals());
      EXPECT_TRUE(at.revision == main_head || repo.tree() == merged) << committed.error;
      continue;
    }
    // A merge in progress whose commit is refused: the refusal names the way out.
    ASSERT_NE(committed.error.find("A merge of branch feature was interrupted"), std::string::npos) << committed.error;
    ++refused_commits;
    DravBranchMergeStartArgs args{};
    args.branch = DravString{"feature", 7};
    args.message = DravString{"merge feature", 13};
    Outcome finished;
    ASSERT_EQ(drav_branch_merge_start(&repo.globals(), &args, reinterpret_cast<std::uint64_t>(&finished),
                                      &Outcome::callback),
              0u)
        << finished.error;
    ASSERT_TRUE(finished.committed) << "merging again committed nothing";
    EXPECT_EQ(hash_of(finished.committed->parent_self), main_head);
    EXPECT_EQ(hash_of(finished.committed->parent_other), feature_head);
    EXPECT_TRUE(repo.tree() == merged) << "merging again left a tree other than the merge's";
    kill_harness::expect_no_temporary_files(repo.root());
  }
  std::printf("merge kill: %d rounds, %d commits refused and finished by merging again, %d commits stored the merge\n",
              rounds, refused_commits, stored_merges);
}

// What a status reports of an interrupted merge: the warning sent with kind 148, or nothing.
std::optional<std::string> reported_interruption(drav_globals_t &globals) {
  struct Seen {
    std::mutex mu;
    bool interrupted = false;
    std::string warning;
  } seen;
  DravRepositoryStatusArgs args{};
  args.revision_only = 1;
  drav_repository_status(&globals, &args, reinterpret_cast<std::uint64_t>(&seen), [](const DravEvent *event, std::uint64_t u) {
    auto *self = reinterpret_cast<Seen *>(u);
    std::lock_guard guard(self->mu);
    if (event->kind == DRAV_EVENT_STATUS_MERGE_INTERRUPTED) self->interrupted = true;
    if (event->kind == DRAV_EVENT_LOG && event->data.log.level == DRAV_LOG_LEVEL_WARN)
      self->warning.assign(event->data.log.message.ptr, event->data.log.message.len);
  });
  if (!seen.interrupted) return std::nullopt;
  return seen.warning;
}

// A merge killed half way, then the user's own bytes written at a path the merge writes, then
// the branch merged again to finish it: the user's file is kept and listed as a local change,
// never written over nor taken into the merge's revision, and every other path is finished. At
// a path the merge changes, or one both sides changed apart, the merge is committed with its
// own bytes there; at a conflict, the merge stops at it as the first run would, with the
// user's bytes standing in it for the user to settle.
TEST(MergeKill, MergingAgainKeepsTheUsersBytesWrittenSinceTheKill) {
  constexpr int files = 400;
  const std::string base = "one\ntwo\nthree\nfour\nfive\n";
  struct Case {
    const char *name;
    std::string feature_c;   // c.txt on feature; main's is always its third line edited
    bool user_at_c;          // the user writes c.txt, else the first file the merge had not reached
    const char *merged_c;    // c.txt in the merge's revision; none: the merge stops at it
  };
  const Case cases[] = {
      {"a path the merge changes", "one\ntwo\nthree\nfour\nfive\n", false, "one\ntwo\nmain\nfour\nfive\n"},
      {"a path both sides changed apart", "feature\ntwo\nthree\nfour\nfive\n", true,
       "feature\ntwo\nmain\nfour\nfive\n"},
      {"a path in conflict", "one\ntwo\nfeature\nfour\nfive\n", true, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SwitchRepository repo;
    repo.write("c.txt", base);
    ASSERT_NO_FATAL_FAILURE(commit_main_and_feature(repo, files, kFeatureId));
    if (c.feature_c != base) {
      repo.write("c.txt", c.feature_c);
      repo.commit_all("feature's c.txt");
    }
    SwitchEvents back;
    ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
    repo.write("c.txt", "one\ntwo\nmain\nfour\nfive\n");
    repo.write("main_only.txt", "main's own change\n");
    repo.commit_all("main change");
    ASSERT_NO_FATAL_FAILURE(run_and_kill(MERGE_KILL_CHILD_PATH, repo.root(), "feature", files / 2));
    ASSERT_TRUE(merge_in_progress(repo.globals())) << "the kill came before the merge recorded itself";
    const int users = c.user_at_c ? -1 : first_still_holding(repo.root(), files, "main");
    ASSERT_TRUE(c.user_at_c || users >= 0) << "the killed merge wrote every file";
    const std::string at = c.user_at_c ? "c.txt" : path_of(users);
    const std::string mine = "the user's own bytes, written after the kill\n";
    repo.write(at, mine);

    DravBranchMergeStartArgs args{};
    args.branch = DravString{"feature", 7};
    Outcome again;
    ASSERT_EQ(drav_branch_merge_start(&repo.globals(), &args, reinterpret_cast<std::uint64_t>(&again),
                                      &Outcome::callback),
              0u)
        << again.error;
    EXPECT_EQ(slurp(repo.root() / at), mine);
    for (int i = 0; i < files; ++i) {
      if (path_of(i) != at) {
        ASSERT_EQ(slurp(repo.root() / path_of(i)), content_of(i, "feature")) << path_of(i);
      }
    }
    std::vector<std::string> reported;
    for (const std::string &line : repo.scanned_status_lines()) reported.push_back(line.substr(0, line.find(' ', 2)));
    if (!c.merged_c) {
      EXPECT_FALSE(again.committed) << "a merge with a conflict was committed";
      EXPECT_TRUE(merge_in_progress(repo.globals()));
      EXPECT_FALSE(reported_interruption(repo.globals()));
      continue;
    }
    ASSERT_TRUE(again.committed) << "merging again committed nothing";
    EXPECT_FALSE(merge_in_progress(repo.globals()));
    EXPECT_EQ(reported, std::vector<std::string>{"K " + at});
    // The revision holds the merge's bytes at the user's path: taken back from it, they are.
    std::filesystem::remove(repo.root() / at);
    const std::string full = (repo.root() / at).string();
    DravString reset_path{full.data(), full.size()};
    DravFileResetArgs reset{};
    reset.paths = DravStringArray{&reset_path, 1};
    Outcome taken;
    ASSERT_EQ(drav_file_reset(&repo.globals(), &reset, reinterpret_cast<std::uint64_t>(&taken), &Outcome::callback), 0u)
        << taken.error;
    EXPECT_EQ(slurp(repo.root() / at), c.user_at_c ? std::string(c.merged_c) : content_of(users, "feature"));
    EXPECT_EQ(slurp(repo.root() / "c.txt"), c.merged_c);
  }
}

// A merge killed before it laid out a conflict (the three versions of c.txt not yet beside it),
// then the user's own bytes written at the conflicted file, then the branch merged again: the
// conflict is kept as the user has it, and the side files a conflict has are laid beside it,
// for the user to settle it with: the other side's version, the base and this side's own.
TEST(MergeKill, MergingAgainLaysTheSideFilesBesideAConflictTheUserKeeps) {
  constexpr int files = 400;
  const std::string base = "one\ntwo\nthree\nfour\nfive\n";
  const std::string feature_c = "one\ntwo\nfeature\nfour\nfive\n";
  const std::string main_c = "one\ntwo\nmain\nfour\nfive\n";
  SwitchRepository repo;
  repo.write("c.txt", base);
  ASSERT_NO_FATAL_FAILURE(commit_main_and_feature(repo, files, kFeatureId));
  repo.write("c.txt", feature_c);
  repo.commit_all("feature's c.txt");
  SwitchEvents back;
  ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
  repo.write("c.txt", main_c);
  repo.commit_all("main change");
  ASSERT_NO_FATAL_FAILURE(run_and_kill(MERGE_KILL_CHILD_PATH, repo.root(), "feature", files / 2));
  ASSERT_TRUE(merge_in_progress(repo.globals())) << "the kill came before the merge recorded itself";
  // The tree as a cut before the conflict's layout leaves it, wherever this kill came.
  for (const char *suffix : {"~theirs", "~base", "~mine"}) std::filesystem::remove(repo.root() / ("c.txt" + std::string(suffix)));
  const std::string mine = "the user's own bytes, written after the kill\n";
  repo.write("c.txt", mine);

  DravBranchMergeStartArgs args{};
  args.branch = DravString{"feature", 7};
  Outcome again;
  ASSERT_EQ(drav_branch_merge_start(&repo.globals(), &args, reinterpret_cast<std::uint64_t>(&again), &Outcome::callback),
            0u)
      << again.error;
  EXPECT_FALSE(again.committed) << "a merge with a conflict was committed";
  EXPECT_EQ(slurp(repo.root() / "c.txt"), mine);
  EXPECT_EQ(slurp(repo.root() / "c.txt~theirs"), feature_c);
  EXPECT_EQ(slurp(repo.root() / "c.txt~base"), base);
  EXPECT_EQ(slurp(repo.root() / "c.txt~mine"), main_c);
  for (int i = 0; i < files; ++i) ASSERT_EQ(slurp(repo.root() / path_of(i)), content_of(i, "feature")) << path_of(i);
}

// A merge killed half way where the other side renamed a conflicted file in letter case
// (a.txt here, A.txt there, both edited), then the user's own bytes written at the old spelling,
// before the merge respelled the file or after it: merging again, or aborting, keeps the user's
// file as it is, never renaming the other spelling over it or it over the other spelling.
TEST(MergeKill, EitherWayOutKeepsTheUsersFileAtTheSpellingTheOtherSideRenamed) {
  constexpr int files = 400;
  struct Case {
    const char *name;
    bool aborts;     // the way out: an abort, else merging again
    bool respelled;  // the killed run had renamed a.txt to A.txt
  };
  const Case cases[] = {
      {"merge again before the merge respelled a.txt", false, false},
      {"merge again after the merge respelled a.txt", false, true},
      {"abort before the merge respelled a.txt", true, false},
      {"abort after the merge respelled a.txt", true, true},
  };
  for (const auto &[name, aborts, respelled] : cases) {
    SCOPED_TRACE(name);
    SwitchRepository repo;
    repo.write("a.txt", "one\ntwo\nthree\nfour\nfive\n");
    ASSERT_NO_FATAL_FAILURE(commit_main_and_feature(repo, files, kFeatureId));
    std::filesystem::rename(repo.root() / "a.txt", repo.root() / "A.txt");
    repo.write("A.txt", "one\ntwo\nfeature\nfour\nfive\n");
    Events renamed;
    ASSERT_EQ(repo.stage(renamed, {repo.root().string()}, true, 2), 0u) << first_error(renamed);
    repo.commit_all("feature renames a.txt");
    SwitchEvents back;
    ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
    repo.write("a.txt", "one\ntwo\nmain\nfour\nfive\n");
    repo.commit_all("main change");
    ASSERT_NO_FATAL_FAILURE(run_and_kill(MERGE_KILL_CHILD_PATH, repo.root(), "feature", files / 2));
    ASSERT_TRUE(merge_in_progress(repo.globals())) << "the kill came before the merge recorded itself";
    // The tree as the killed run leaves it on either side of its rename of the local file.
    const std::filesystem::path old_name = repo.root() / "a.txt", new_name = repo.root() / "A.txt";
    if (respelled && std::filesystem::exists(old_name)) std::filesystem::rename(old_name, new_name);
    if (!respelled && std::filesystem::exists(new_name)) std::filesystem::rename(new_name, old_name);
    const std::string mine = "the user's own bytes, written after the kill\n";
    repo.write("a.txt", mine);

    Outcome ended;
    if (aborts) {
      DravBranchMergeAbortArgs args{};
      drav_branch_merge_abort(&repo.globals(), &args, reinterpret_cast<std::uint64_t>(&ended), &Outcome::callback);
      EXPECT_EQ(slurp(old_name), mine) << ended.error;
      continue;
    }
    DravBranchMergeStartArgs args{};
    args.branch = DravString{"feature", 7};
    const std::uint32_t rc = drav_branch_merge_start(&repo.globals(), &args, reinterpret_cast<std::uint64_t>(&ended),
                                                     &Outcome::callback);
    EXPECT_EQ(slurp(old_name), mine) << ended.error;
    ASSERT_EQ(rc, 0u) << ended.error;
    EXPECT_FALSE(ended.committed) << "a merge with a conflict was committed";
    EXPECT_TRUE(merge_in_progress(repo.globals()));
    for (int i = 0; i < files; ++i) ASSERT_EQ(slurp(repo.root() / path_of(i)), content_of(i, "feature")) << path_of(i);
  }
}

// A merge stopped after it wrote the whole tree, before its own commit, then the user's own
// bytes written at a path the merge wrote (a file only the other side changed, one both sides
// changed apart, one the other side added, one the other side wrote anew in another case of its
// name with bytes that are no text while this side made it executable): either way out commits the merge with its own bytes
// there, and leaves the user's file as it stands, listed as a local change.
TEST(MergeKill, AMergeStoppedBeforeItsCommitCommitsItsOwnBytesBesideTheUsersEdit) {
  const std::string base_c = "one\ntwo\nthree\nfour\nfive\n";
  struct Place {
    const char *path;
    const char *merged;  // what the merge wrote there
  };
  const Place places[] = {
      {"a.txt", "feature's a\n"},
      {"c.txt", "feature\ntwo\nmain\nfour\nfive\n"},
      {"new.txt", "feature's new file\n"},
      {"F.bin", "\x9a\x07\xe9 written anew\n"},
  };
  struct WayOut {
    const char *name;
    std::function<std::uint32_t(drav_globals_t &, Outcome &)> run;
  };
  const WayOut ways[] = {
      {"commit",
       [](drav_globals_t &g, Outcome &o) {
         DravRevisionCommitArgs args{};
         args.message = DravString{"the merge", 9};
         return drav_revision_commit(&g, &args, reinterpret_cast<std::uint64_t>(&o), &Outcome::callback);
       }},
      {"merge again",
       [](drav_globals_t &g, Outcome &o) {
         DravBranchMergeStartArgs args{};
         args.branch = DravString{"feature", 7};
         return drav_branch_merge_start(&g, &args, reinterpret_cast<std::uint64_t>(&o), &Outcome::callback);
       }},
  };
  for (const WayOut &way : ways) {
    for (const Place &place : places) {
      SCOPED_TRACE(std::string(way.name) + " after the user wrote " + place.path);
      SwitchRepository repo;
      repo.write("a.txt", "main's a\n");
      repo.write("c.txt", base_c);
      repo.write("f.bin", "base bytes\n");
      repo.commit_all("main");
      ASSERT_NO_FATAL_FAILURE(repo.make_branch("feature", kFeatureId));
      repo.write("a.txt", "feature's a\n");
      repo.write("c.txt", "feature\ntwo\nthree\nfour\nfive\n");
      repo.write("new.txt", "feature's new file\n");
      std::filesystem::remove(repo.root() / "f.bin");
      repo.write("F.bin", "\x9a\x07\xe9 written anew\n");
      Events respelled;
      ASSERT_EQ(repo.stage(respelled, {repo.root().string()}, true, 2), 0u) << first_error(respelled);
      const Hash32 feature_head = repo.commit_all("feature");
      SwitchEvents back;
      ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
      repo.write("c.txt", "one\ntwo\nmain\nfour\nfive\n");
      std::filesystem::permissions(repo.root() / "f.bin", std::filesystem::perms::owner_exec,
                                   std::filesystem::perm_options::add);
      const Hash32 main_head = repo.commit_all("main change");

      DravBranchMergeStartArgs staging{};
      staging.branch = DravString{"feature", 7};
      staging.no_commit = 1;
      Outcome staged;
      ASSERT_EQ(drav_branch_merge_start(&repo.globals(), &staging, reinterpret_cast<std::uint64_t>(&staged),
                                        &Outcome::callback),
                0u)
          << staged.error;
      const std::string command =
          std::string(MERGE_COMMIT_CUT_PATH) + " '" + repo.root().string() + "' " + kFeatureId + " feature";
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
      const std::string mine = "the user's own bytes, written after the cut\n";
      repo.write(place.path, mine);

      Outcome ended;
      ASSERT_EQ(way.run(repo.globals(), ended), 0u) << ended.error;
      ASSERT_TRUE(ended.committed) << "nothing was committed";
      EXPECT_EQ(hash_of(ended.committed->parent_self), main_head);
      EXPECT_EQ(hash_of(ended.committed->parent_other), feature_head);
      EXPECT_FALSE(merge_in_progress(repo.globals()));
      EXPECT_FALSE(reported_interruption(repo.globals()));
      EXPECT_EQ(slurp(repo.root() / place.path), mine);
      std::vector<std::string> reported;
      for (const std::string &line : repo.scanned_status_lines()) reported.push_back(line.substr(0, line.find(' ', 2)));
      EXPECT_EQ(reported, std::vector<std::string>{std::string("K ") + place.path});
      // Taken back from the revision, every path holds the merge's bytes.
      std::filesystem::remove(repo.root() / place.path);
      const std::string full = (repo.root() / place.path).string();
      DravString reset_path{full.data(), full.size()};
      DravFileResetArgs reset{};
      reset.paths = DravStringArray{&reset_path, 1};
      Outcome taken;
      ASSERT_EQ(drav_file_reset(&repo.globals(), &reset, reinterpret_cast<std::uint64_t>(&taken), &Outcome::callback),
                0u)
          << taken.error;
      for (const Place &each : places) EXPECT_EQ(slurp(repo.root() / each.path), each.merged) << each.path;
    }
  }
}

// A merge or a revert killed once it has written the whole tree, before its own commit, then
// the user's own bytes written at a file it wrote, then the user's commit: the operation is
// committed with its own version of that file, and the user's file stays as it is, listed as a
// local change. A kill that came only after the operation's own commit leaves it committed.
TEST(MergeKill, AKillBeforeTheOwnCommitLeavesTheUsersLaterEditOutOfTheRevision) {
  struct Case {
    const char *mode;   // the child's call: "merge" a branch or "revert" a revision
    const char *named;  // the branch or the revision
    const char *own_a;  // a.txt as the operation writes it
  };
  const Case cases[] = {
      {"merge", "feature", "feature's a\n"},
      {"revert", "@2", "a before\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    const bool merges = std::string(c.mode) == "merge";
    SwitchRepository repo;
    repo.write("a.txt", "a before\n");
    repo.write("b.txt", "b before\n");
    repo.commit_all("one");
    if (merges) {
      ASSERT_NO_FATAL_FAILURE(repo.make_branch("feature", kFeatureId));
      repo.write("a.txt", "feature's a\n");
      repo.commit_all("feature");
      SwitchEvents back;
      ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
    } else {
      repo.write("a.txt", "a reverted\n");
      repo.commit_all("two");
    }
    repo.write("b.txt", "main's b\n");
    const Hash32 head = repo.commit_all("main's b");
    ASSERT_NO_FATAL_FAILURE(
        kill_harness::run_and_kill({APPLY_KILL_CHILD_PATH, repo.root().string(), c.mode, c.named}, 1));
    if (standing(repo.globals()).revision != head) {
      EXPECT_EQ(slurp(repo.root() / "a.txt"), c.own_a);
      continue;
    }
    const std::string mine = "the user's own bytes, written after the kill\n";
    repo.write("a.txt", mine);

    DravRevisionCommitArgs args{};
    args.message = DravString{"finished", 8};
    Outcome committed;
    ASSERT_EQ(drav_revision_commit(&repo.globals(), &args, reinterpret_cast<std::uint64_t>(&committed),
                                   &Outcome::callback),
              0u)
        << committed.error;
    ASSERT_TRUE(committed.committed);
    EXPECT_EQ(hash_of(committed.committed->parent_self), head);
    EXPECT_EQ(slurp(repo.root() / "a.txt"), mine);
    std::vector<std::string> reported;
    for (const std::string &line : repo.scanned_status_lines()) reported.push_back(line.substr(0, line.find(' ', 2)));
    EXPECT_EQ(reported, std::vector<std::string>{"K a.txt"});
    // Taken back from the revision, a.txt holds the operation's bytes.
    std::filesystem::remove(repo.root() / "a.txt");
    const std::string full = (repo.root() / "a.txt").string();
    DravString reset_path{full.data(), full.size()};
    DravFileResetArgs reset{};
    reset.paths = DravStringArray{&reset_path, 1};
    Outcome taken;
    ASSERT_EQ(drav_file_reset(&repo.globals(), &reset, reinterpret_cast<std::uint64_t>(&taken), &Outcome::callback), 0u)
        << taken.error;
    EXPECT_EQ(slurp(repo.root() / "a.txt"), c.own_a);
  }
}

// A merge that replaces this side's file by the other side's new file at the same place (the
// other side moved the folder holding the file away with the move call and made the folder anew
// in another case, with a new file; this side renamed that folder in case), killed, with what a
// power cut may keep of its writes: none of them, the deletion of this side's file alone, or the
// new file alone. Merging again finishes it with the tree an uninterrupted merge makes: the
// file this side had was the merge's own to replace, not the user's.
TEST(MergeKill, MergingAgainReplacesThisSidesFileWithTheOtherSidesAtTheSamePlace) {
  constexpr int files = 400;
  const std::string a = "this side's data\n", b = "the other side's new data\n";
  struct Case {
    const char *name;
    bool deleted;   // the cut kept the deletion of this side's file
    bool written;   // the cut kept the other side's new file
  };
  const Case cases[] = {
      {"none of the merge's writes kept", false, false},
      {"the deletion of this side's file kept", true, false},
      {"the other side's new file kept", true, true},
  };
  for (const auto &[name, deleted, written] : cases) {
    SCOPED_TRACE(name);
    SwitchRepository repo;
    repo.write("docs/Docs/Data.bin", a);
    repo.write("src/x.txt", "x\n");
    for (int i = 0; i < files; ++i) repo.write(path_of(i), content_of(i, "main"));
    repo.commit_all("main");
    ASSERT_NO_FATAL_FAILURE(repo.make_branch("feature", kFeatureId));
    for (int i = 0; i < files; ++i) repo.write(path_of(i), content_of(i, "feature"));
    std::filesystem::remove(repo.root() / "docs/Docs/Data.bin");
    repo.commit_all("the file deleted");
    repo.write("docs/Docs/Data.bin", a);
    repo.commit_all("the file written anew");
    std::filesystem::rename(repo.root() / "docs", repo.root() / "src/aside");
    Events moved;
    ASSERT_EQ(repo.stage_move(moved, (repo.root() / "docs").string(), (repo.root() / "src/aside").string()), 0u)
        << first_error(moved);
    repo.commit_all("the folder moved away");
    repo.write("Docs/Docs/Data.bin", b);
    const Hash32 feature_head = repo.commit_all("a folder made anew in another case");
    SwitchEvents back;
    ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
    std::filesystem::rename(repo.root() / "docs/Docs", repo.root() / "docs/docs");
    Events respelled;
    ASSERT_EQ(repo.stage(respelled, {repo.root().string()}, true, 2), 0u) << first_error(respelled);
    const Hash32 main_head = repo.commit_all("the folder renamed in case");
    const Tree before = repo.tree();

    ASSERT_NO_FATAL_FAILURE(run_and_kill(MERGE_KILL_CHILD_PATH, repo.root(), "feature", files / 2));
    ASSERT_TRUE(merge_in_progress(repo.globals())) << "the kill came before the merge recorded itself";
    // The tree as the cut leaves it: this side's, but for the writes the case keeps.
    for (const auto &entry : std::filesystem::directory_iterator(repo.root()))
      if (entry.path().filename() != ".drav") std::filesystem::remove_all(entry.path());
    for (const auto &[path, what] : before)
      if (what == "d") std::filesystem::create_directories(repo.root() / path);
      else repo.write(path, what.substr(2));
    if (deleted) std::filesystem::remove(repo.root() / "docs/docs/Data.bin");
    if (written) repo.write("docs/docs/Data.bin", b);

    Outcome ended;
    DravBranchMergeStartArgs args{};
    args.branch = DravString{"feature", 7};
    ASSERT_EQ(drav_branch_merge_start(&repo.globals(), &args, reinterpret_cast<std::uint64_t>(&ended),
                                      &Outcome::callback),
              0u)
        << ended.error;
    ASSERT_TRUE(ended.committed) << "nothing was committed";
    EXPECT_EQ(hash_of(ended.committed->parent_self), main_head);
    EXPECT_EQ(hash_of(ended.committed->parent_other), feature_head);
    EXPECT_EQ(slurp(repo.root() / "docs/docs/Data.bin"), b);
    EXPECT_EQ(slurp(repo.root() / "src/aside/Docs/Data.bin"), a);
    EXPECT_FALSE(std::filesystem::exists(repo.root() / "docs/Docs"));
    EXPECT_FALSE(std::filesystem::exists(repo.root() / "Docs"));
    for (int i = 0; i < files; ++i) ASSERT_EQ(slurp(repo.root() / path_of(i)), content_of(i, "feature")) << path_of(i);
    EXPECT_EQ(repo.scanned_status_lines(), std::vector<std::string>{});
  }
}

// A merge stopped after it wrote the whole tree, before its own commit: status reports it so,
// and each way out it names ends it: a commit or a merge of the branch again stores the merge
// with both parents, an abort gives back the tree from before it.
TEST(MergeKill, AMergeStoppedBeforeItsCommitIsReportedAndEachWayOutEndsIt) {
  struct Case {
    const char *name;
    std::function<std::uint32_t(drav_globals_t &, Outcome &)> way_out;
    bool stores_the_merge;
  };
  const std::vector<Case> cases = {
      {"commit",
       [](drav_globals_t &g, Outcome &o) {
         DravRevisionCommitArgs args{};
         args.message = DravString{"the merge", 9};
         return drav_revision_commit(&g, &args, reinterpret_cast<std::uint64_t>(&o), &Outcome::callback);
       },
       true},
      {"merge again",
       [](drav_globals_t &g, Outcome &o) {
         DravBranchMergeStartArgs args{};
         args.branch = DravString{"feature", 7};
         return drav_branch_merge_start(&g, &args, reinterpret_cast<std::uint64_t>(&o), &Outcome::callback);
       },
       true},
      {"abort",
       [](drav_globals_t &g, Outcome &o) {
         DravBranchMergeAbortArgs args{};
         return drav_branch_merge_abort(&g, &args, reinterpret_cast<std::uint64_t>(&o), &Outcome::callback);
       },
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SwitchRepository repo;
    for (int i = 0; i < 20; ++i) repo.write(path_of(i), content_of(i, "main"));
    repo.commit_all("main");
    ASSERT_NO_FATAL_FAILURE(repo.make_branch("feature", kFeatureId));
    for (int i = 0; i < 20; ++i) repo.write(path_of(i), content_of(i, "feature"));
    const Hash32 feature_head = repo.commit_all("feature");
    SwitchEvents back;
    ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
    repo.write("main_only.txt", "main's own change\n");
    const Hash32 main_head = repo.commit_all("main change");
    const Tree before = repo.tree();

    DravBranchMergeStartArgs staging{};
    staging.branch = DravString{"feature", 7};
    staging.no_commit = 1;
    Outcome staged;
    ASSERT_EQ(drav_branch_merge_start(&repo.globals(), &staging, reinterpret_cast<std::uint64_t>(&staged),
                                      &Outcome::callback),
              0u)
        << staged.error;
    const Tree merged = repo.tree();
    const std::string command = std::string(MERGE_COMMIT_CUT_PATH) + " '" + repo.root().string() + "' " + kFeatureId + " feature";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    const std::optional<std::string> reported = reported_interruption(repo.globals());
    ASSERT_TRUE(reported) << "status reports no interruption";
    EXPECT_EQ(*reported,
              "A merge of branch feature was interrupted before its commit and the working tree holds all of it: "
              "commit (or merge feature again) to finish it, or abort the merge to undo it");

    Outcome ended;
    ASSERT_EQ(c.way_out(repo.globals(), ended), 0u) << ended.error;
    EXPECT_FALSE(reported_interruption(repo.globals()));
    EXPECT_FALSE(merge_in_progress(repo.globals()));
    if (c.stores_the_merge) {
      ASSERT_TRUE(ended.committed);
      EXPECT_EQ(hash_of(ended.committed->parent_self), main_head);
      EXPECT_EQ(hash_of(ended.committed->parent_other), feature_head);
      EXPECT_TRUE(repo.tree() == merged) << "the tree differs from the merge's";
    } else {
      EXPECT_TRUE(repo.tree() == before) << "the tree differs from the one before the merge";
      EXPECT_EQ(standing(repo.globals()).revision, main_head);
    }
  }
}

}  // namespace
