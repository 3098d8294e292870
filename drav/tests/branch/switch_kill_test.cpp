// A switch of 10,000 files killed at moments chosen from its own progress: afterwards the
// working copy reports one of the two branches together with that branch's revision, every
// file is whole (one branch's content or the other's), a status finds exactly the files that
// differ from the revision it stands on and tells that a switch was left unfinished, and
// switching again completes the tree exactly. A few rounds run by default;
// DRAV_SWITCH_KILL_ROUNDS asks for more.
#include "switch_support.h"
#include "../support/kill_harness.h"

#include <algorithm>
#include <random>

namespace {

using namespace switch_test;
using namespace kill_harness;

constexpr int kFiles = 10000;
constexpr const char *kFeatureId = "7a6b5c4d3e2f10011001f2e3d4c5b6a7";

// A status as a tool runs it: the records it sends, in order, and what it says of a switch
// left unfinished.
struct StatusSeen : drav_events::Collector<StatusSeen> {
  std::vector<DravRepositoryStatusSwitchEventData> unfinished;
  std::vector<std::string> unfinished_names;
  std::size_t changed = 0;

  void take(const DravEvent *event) {
    if (event->kind == DRAV_EVENT_STATUS_FILE) ++changed;
    if (event->kind != DRAV_EVENT_STATUS_SWITCH_INTERRUPTED) return;
    DravRepositoryStatusSwitchEventData copy = event->data.status_switch;
    // The name is handed out with a terminating zero byte.
    EXPECT_EQ(copy.branch_name.ptr[copy.branch_name.len], '\0');
    unfinished_names.push_back(text(copy.branch_name));
    copy.branch_name = DravString{};
    unfinished.push_back(copy);
  }
};

// What one status told of an unfinished switch.
struct Told {
  bool unfinished = false;
  Id branch{};
  std::string name;
  Hash32 target{};
  std::size_t changed = 0;
};

Told status_of(drav_globals_t &globals, bool scan, bool revision_only = false) {
  StatusSeen seen;
  DravRepositoryStatusArgs args{};
  args.scan = scan ? 1 : 0;
  args.revision_only = revision_only ? 1 : 0;
  EXPECT_EQ(drav_repository_status(&globals, &args, seen.user_data(), &StatusSeen::callback), 0u)
      << seen.first_error();
  Told told;
  told.changed = seen.changed;
  const auto revision = std::find(seen.kinds.begin(), seen.kinds.end(), DRAV_EVENT_STATUS_REVISION);
  const auto unfinished = std::find(seen.kinds.begin(), seen.kinds.end(), DRAV_EVENT_STATUS_SWITCH_INTERRUPTED);
  if (unfinished == seen.kinds.end()) return told;
  // Once, right after the revision record.
  EXPECT_EQ(seen.count(DRAV_EVENT_STATUS_SWITCH_INTERRUPTED), 1u);
  EXPECT_TRUE(revision != seen.kinds.end() && unfinished == revision + 1);
  told.unfinished = true;
  told.branch = id_of(seen.unfinished[0].branch);
  told.name = seen.unfinished_names[0];
  told.target = hash_of(seen.unfinished[0].target);
  return told;
}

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
    // The scan took away any temporary the killed switch left.
    expect_no_temporary_files(repo.root());
    std::sort(differing.begin(), differing.end());
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, differing);
    // Files of the target in a tree still on its origin are the killed switch's, and the
    // status says so.
    if (at_origin && !differing.empty()) {
      EXPECT_TRUE(status_of(repo.globals(), false).unfinished);
    }

    SwitchEvents events;
    ASSERT_EQ(repo.switch_to(events, to), 0u) << events.first_error();

    const Standing done = standing(repo.globals());
    EXPECT_EQ(done.branch, target.branch);
    EXPECT_EQ(done.revision, target.revision);
    for (int i = 0; i < kFiles; ++i) ASSERT_EQ(slurp(repo.root() / path_of(i)), content_of(i, to)) << path_of(i);
    expect_no_temporary_files(repo.root());
    EXPECT_FALSE(status_of(repo.globals(), true).unfinished);
  }
}

// A switch killed half way, then the user's own bytes written at a path it writes: running the
// switch again finishes it everywhere else and keeps the user's file, which status then lists,
// for those bytes are neither revision's and only the user can have put them there.
TEST(SwitchKill, ARerunKeepsTheUsersBytesWrittenSinceTheKill) {
  SwitchRepository repo;
  ASSERT_NO_FATAL_FAILURE(commit_main_and_feature(repo, kFiles, kFeatureId));
  ASSERT_NO_FATAL_FAILURE(run_and_kill(SWITCH_KILL_CHILD_PATH, repo.root(), "main", kFiles / 2));
  const int users = first_still_holding(repo.root(), kFiles, "feature");
  ASSERT_GE(users, 0) << "the killed switch wrote every file";
  const std::string mine = "the user's own bytes, written after the kill\n";
  repo.write(path_of(users), mine);

  SwitchEvents events;
  ASSERT_EQ(repo.switch_to(events, "main"), 0u) << events.first_error();
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(slurp(repo.root() / path_of(i)), i == users ? mine : content_of(i, "main")) << path_of(i);
  }
  std::vector<std::string> reported;
  for (const std::string &line : repo.scanned_status_lines()) reported.push_back(line.substr(0, line.find(' ', 2)));
  EXPECT_EQ(reported, std::vector<std::string>{"K " + path_of(users)});
}

// A switch killed half way, then the user's own bytes written at a path it moves: what a call
// refused for the unfinished switch says of the tree names that path as holding neither
// revision's bytes, and tells what the other paths hold: both revisions' files as the kill left
// them, or, once the user put one side's bytes back everywhere else, that side.
TEST(SwitchKill, TheUnfinishedSwitchsTextNamesThePathHoldingTheUsersBytes) {
  constexpr int files = 400;
  struct Case {
    const char *name;
    const char *rest;  // the side put back at every other path; none: as the kill left them
    const char *said;
  };
  const Case cases[] = {
      {"as killed", nullptr, "holds files of both revisions, and at "},
      {"the origin everywhere else", "feature", "holds what it held before, but at "},
      {"the target everywhere else", "main", "holds that branch's revision, but at "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SwitchRepository repo;
    ASSERT_NO_FATAL_FAILURE(commit_main_and_feature(repo, files, kFeatureId));
    ASSERT_NO_FATAL_FAILURE(run_and_kill(SWITCH_KILL_CHILD_PATH, repo.root(), "main", files / 2));
    const int users = first_still_holding(repo.root(), files, "feature");
    ASSERT_GE(users, 0) << "the killed switch wrote every file";
    // On a loaded machine the kill can land before the switch wrote its first file; the tree
    // then holds what it held before, and the text must say so.
    bool wrote_any = false;
    for (int i = 0; i < files && !wrote_any; ++i) wrote_any = slurp(repo.root() / path_of(i)) == content_of(i, "main");
    const std::string expected_said = c.rest || wrote_any ? c.said : "holds what it held before, but at ";
    if (c.rest) {
      for (int i = 0; i < files; ++i) repo.write(path_of(i), content_of(i, c.rest));
    }
    repo.write(path_of(users), "the user's own bytes, written after the kill\n");

    Events refused;
    EXPECT_NE(repo.stage(refused, {repo.root().string()}), 0u);
    const std::string said = first_error(refused);
    EXPECT_NE(said.find(expected_said + path_of(users) + " bytes of neither revision"), std::string::npos) << said;
    EXPECT_NE(said.find("switch to it again to finish, or switch back to feature to undo it"), std::string::npos) << said;
  }
}

struct Settling {
  const char *name;
  bool back;  // switch back to the origin instead of running the switch again
};

class UnfinishedSwitch : public ::testing::TestWithParam<Settling> {};

// A switch killed half way through its files: every status, in a process of its own and with
// or without a scan, names the unfinished switch (its branch, name and target revision) along
// with the revision the working copy still stands on, so that the files it wrote are not taken
// for local edits; once a switch settles the tree, no status tells it any more.
TEST_P(UnfinishedSwitch, IsToldByStatusUntilASwitchSettlesIt) {
  constexpr int files = 2000;
  SwitchRepository repo;
  for (int i = 0; i < files; ++i) repo.write(path_of(i), content_of(i, "main"));
  repo.commit_all("main");
  const Standing main = standing(repo.globals());
  ASSERT_NO_FATAL_FAILURE(repo.make_branch("feature", kFeatureId));
  for (int i = 0; i < files; ++i) repo.write(path_of(i), content_of(i, "feature"));
  repo.commit_all("feature");
  const Standing feature = standing(repo.globals());
  EXPECT_FALSE(status_of(repo.globals(), true).unfinished);

  // A path is reported as its write starts, and the writes run behind the reports: on a loaded
  // machine half the reports can come before any file is written, so the kill also waits for
  // one of the target's files on the disk.
  ASSERT_NO_FATAL_FAILURE(run_and_kill(SWITCH_KILL_CHILD_PATH, repo.root(), "main", files / 2,
                                       [&] { return first_still_holding(repo.root(), files, "main") >= 0; }));
  int mains = 0;
  for (int i = 0; i < files; ++i) mains += slurp(repo.root() / path_of(i)) == content_of(i, "main") ? 1 : 0;
  ASSERT_GT(mains, 0);
  ASSERT_LT(mains, files);

  for (const bool scan : {false, true}) {
    SCOPED_TRACE(scan ? "with a scan" : "without a scan");
    const Told told = status_of(repo.globals(), scan);
    ASSERT_TRUE(told.unfinished);
    EXPECT_EQ(told.branch, main.branch);
    EXPECT_EQ(told.name, "main");
    EXPECT_EQ(told.target, main.revision);
    if (scan) {
      EXPECT_EQ(told.changed, static_cast<std::size_t>(mains));
      expect_no_temporary_files(repo.root());
    }
  }
  EXPECT_TRUE(status_of(repo.globals(), false, true).unfinished);
  const Standing still = standing(repo.globals());
  EXPECT_EQ(still.branch, feature.branch);
  EXPECT_EQ(still.revision, feature.revision);

  const Settling settling = GetParam();
  const std::string to = settling.back ? "feature" : "main";
  SwitchEvents events;
  ASSERT_EQ(repo.switch_to(events, to), 0u) << events.first_error();
  const Standing done = standing(repo.globals());
  EXPECT_EQ(done.revision, settling.back ? feature.revision : main.revision);
  for (int i = 0; i < files; ++i) ASSERT_EQ(slurp(repo.root() / path_of(i)), content_of(i, to)) << path_of(i);
  const Told after = status_of(repo.globals(), true);
  EXPECT_FALSE(after.unfinished);
  EXPECT_EQ(after.changed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Settles, UnfinishedSwitch,
                         ::testing::Values(Settling{"RunAgain", false}, Settling{"GoBack", true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
