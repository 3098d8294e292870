// The branch diff and branch reset calls through the public header on real working trees.
// Diff: two diverged branches give the source's changes (actions, directory slashes), the
// paths both changed as conflicts, conflicts a text merge settles as automerged changes when
// asked, a path limit, and the same events from both forms. Reset: the current branch's head
// and working tree move back and forth along its history; another branch's head moves while
// the working copy stays; the refusals the call makes.
#include "switch_support.h"

#include <gtest/gtest.h>

#include <condition_variable>

namespace {

using namespace switch_test;

constexpr const char *kFeatureId = "a1b2c3d4e5f60718293a4b5c6d7e8f90";

std::string file_string(const fs::path &path) {
  const auto bytes = file_bytes(path);
  return std::string(bytes.begin(), bytes.end());
}

std::string text_of(const DravString &s) { return s.len == 0 ? std::string() : std::string(s.ptr, s.len); }

// "A path", "D dir/", with " auto" when a text merge settled it.
std::string node_line(const DravBranchDiffNodeData &n) {
  EXPECT_EQ(n.path.ptr[n.path.len], '\0');
  return std::string(1, "KADMC"[n.action]) + " " + text_of(n.path) + (n.automerged ? " auto" : "");
}

// What the caller sees of a diff or a reset, in the order it arrives, and when it is done.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::vector<std::uint32_t> kinds;
  std::vector<std::uint64_t> counts;  // events 21 and 24
  std::vector<std::string> changes;
  std::vector<std::pair<std::string, std::string>> conflicts;
  std::vector<DravBranchResetData> resets;
  std::vector<std::string> reset_names;
  std::vector<std::string> errors;
  std::vector<std::int32_t> codes;

  static void callback(const DravEvent *event, std::uint64_t user_data) {
    auto *self = reinterpret_cast<Seen *>(user_data);
    std::lock_guard guard(self->mu);
    // Paths a comparison leaves out of its walk may be reported along the way.
    if (event->kind == DRAV_EVENT_LOG || event->kind == DRAV_EVENT_PATH_EXCLUDED) return;
    self->kinds.push_back(event->kind);
    switch (event->kind) {
      case DRAV_EVENT_BRANCH_DIFF_CHANGE_COUNT:
      case DRAV_EVENT_BRANCH_DIFF_CONFLICT_COUNT: self->counts.push_back(event->data.branch_count.count); break;
      case DRAV_EVENT_BRANCH_DIFF_CHANGE: self->changes.push_back(node_line(event->data.branch_diff_node)); break;
      case DRAV_EVENT_BRANCH_DIFF_CONFLICT: {
        const DravBranchDiffConflictEventData &pair = event->data.branch_diff_conflict;
        self->conflicts.emplace_back(node_line(pair.first), node_line(pair.second));
        break;
      }
      case DRAV_EVENT_BRANCH_RESET: {
        DravBranchResetData r = event->data.branch_reset;
        self->reset_names.push_back(text_of(r.branch_name));
        r.branch_name = DravString{};
        self->resets.push_back(r);
        break;
      }
      case DRAV_EVENT_ERROR:
        self->errors.push_back(text_of(event->data.error.message));
        self->codes.push_back(event->data.error.code);
        break;
      case DRAV_EVENT_END:
        self->done = true;
        self->cv.notify_all();
        break;
      default: break;
    }
  }
  std::uint64_t user_data() { return reinterpret_cast<std::uint64_t>(this); }
  std::string first_error() const { return errors.empty() ? std::string() : errors.front(); }
  std::vector<std::string> sorted_changes() const {
    auto v = changes;
    std::sort(v.begin(), v.end());
    return v;
  }
  bool wait_done() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
  }
};

class DiffResetRepository : public SwitchRepository {
 public:
  std::uint32_t diff(Seen &seen, const std::string &source, const std::string &target, const std::string &path = "",
                     std::uint8_t auto_resolve = 0, bool async = false) {
    DravBranchDiffArgs args{};
    args.source = text(source);
    args.target = text(target);
    args.path = text(path);
    args.auto_resolve = auto_resolve;
    if (!async) return drav_branch_diff(&globals(), &args, seen.user_data(), &Seen::callback);
    drav_branch_diff_async(&globals(), &args, seen.user_data(), &Seen::callback);
    EXPECT_TRUE(seen.wait_done());
    return seen.errors.empty() ? 0u : 1u;
  }
  std::uint32_t reset(Seen &seen, const std::string &revision, const std::string &branch = "") {
    DravBranchResetArgs args{};
    args.revision = text(revision);
    args.branch = text(branch);
    return drav_branch_reset(&globals(), &args, seen.user_data(), &Seen::callback);
  }
};

// ---- diff --------------------------------------------------------------------------------

// "main" and "feature" grown from one revision: feature edits, adds and removes (a whole
// folder among them); both edit "both.txt" in the same line and "merge.txt" in different
// lines; main alone edits "main_only.txt".
class BranchDiff : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("edit.txt", "one\n");
    repo.write("both.txt", "same start\n");
    repo.write("merge.txt", "first\nsecond\nthird\nfourth\nfifth\n");
    repo.write("main_only.txt", "main's own\n");
    repo.write("old/deep/gone.txt", "removed on feature\n");
    repo.write("old/top.txt", "removed too\n");
    repo.commit_all("base");

    repo.make_branch("feature", kFeatureId);
    repo.write("edit.txt", "one, edited on feature\n");
    repo.write("both.txt", "feature's line\n");
    repo.write("merge.txt", "FIRST\nsecond\nthird\nfourth\nfifth\n");
    repo.write("added/new.txt", "new on feature\n");
    fs::remove_all(repo.root() / "old");
    repo.commit_all("feature");

    SwitchEvents switched;
    ASSERT_EQ(repo.switch_to(switched, "main"), 0u) << switched.first_error();
    repo.write("both.txt", "main's line\n");
    repo.write("merge.txt", "first\nsecond\nthird\nfourth\nFIFTH\n");
    repo.write("main_only.txt", "main's own, edited\n");
    repo.commit_all("main");
  }

  DiffResetRepository repo;
};

TEST_F(BranchDiff, ListsTheSourceChangesAndTheConflicts) {
  Seen seen;
  ASSERT_EQ(repo.diff(seen, "feature", "main"), 0u) << seen.first_error();
  EXPECT_EQ(seen.sorted_changes(),
            (std::vector<std::string>{"A added/", "A added/new.txt", "D old/", "D old/deep/", "D old/deep/gone.txt",
                                      "D old/top.txt", "K edit.txt"}));
  std::sort(seen.conflicts.begin(), seen.conflicts.end());
  EXPECT_EQ(seen.conflicts, (std::vector<std::pair<std::string, std::string>>{{"K both.txt", "K both.txt"},
                                                                              {"K merge.txt", "K merge.txt"}}));
  // The counts announce exactly the records that follow, in the fixed order of the kinds.
  ASSERT_EQ(seen.counts.size(), 2u);
  EXPECT_EQ(seen.counts[0], seen.changes.size());
  EXPECT_EQ(seen.counts[1], seen.conflicts.size());
  std::vector<std::uint32_t> expected = {DRAV_EVENT_BRANCH_DIFF_BEGIN, DRAV_EVENT_BRANCH_DIFF_CHANGE_COUNT};
  expected.insert(expected.end(), seen.changes.size(), DRAV_EVENT_BRANCH_DIFF_CHANGE);
  expected.insert(expected.end(), {DRAV_EVENT_BRANCH_DIFF_CHANGES_END, DRAV_EVENT_BRANCH_DIFF_CONFLICT_COUNT});
  expected.insert(expected.end(), seen.conflicts.size(), DRAV_EVENT_BRANCH_DIFF_CONFLICT);
  expected.insert(expected.end(), {DRAV_EVENT_BRANCH_DIFF_CONFLICTS_END, DRAV_EVENT_BRANCH_DIFF_END,
                                   DRAV_EVENT_COMPLETION, DRAV_EVENT_END});
  EXPECT_EQ(seen.kinds, expected);
}

TEST_F(BranchDiff, TextConflictsSettleOnlyWhenAsked) {
  struct Case {
    std::uint8_t auto_resolve;
    std::size_t conflicts;
    bool merged_change;
  };
  for (const Case &c : {Case{0, 2, false}, Case{1, 1, true}, Case{2, 1, true}}) {
    SCOPED_TRACE(int(c.auto_resolve));
    Seen seen;
    ASSERT_EQ(repo.diff(seen, "feature", "main", "", c.auto_resolve), 0u) << seen.first_error();
    EXPECT_EQ(seen.conflicts.size(), c.conflicts);
    const bool merged = std::find(seen.changes.begin(), seen.changes.end(), "K merge.txt auto") != seen.changes.end();
    EXPECT_EQ(merged, c.merged_change);
    // Lines changed on both sides never merge.
    EXPECT_NE(std::find(seen.conflicts.begin(), seen.conflicts.end(), std::make_pair(std::string("K both.txt"),
                                                                                      std::string("K both.txt"))),
              seen.conflicts.end());
  }
  // The diff wrote nothing: the working tree still holds main's files.
  EXPECT_EQ(file_string(repo.root() / "merge.txt"), "first\nsecond\nthird\nfourth\nFIFTH\n");
}

TEST_F(BranchDiff, SourceTargetAndPathForms) {
  struct Case {
    std::string source, target, path;
    std::vector<std::string> changes;
    std::size_t conflicts;
  };
  const std::vector<Case> cases = {
      // An empty source is the working copy's branch (main): main's changes against feature.
      {"", "feature", "", {"K main_only.txt"}, 2},
      {"main", kFeatureId, "", {"K main_only.txt"}, 2},
      // A path limits the comparison to its subtree.
      {"feature", "main", repo.at("added"), {"A added/new.txt"}, 0},
      {"feature", "main", repo.at("both.txt"), {}, 1},
      // The same branch on both sides compares its head with itself.
      {"main", "main", "", {}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.target + " @ " + c.path);
    Seen seen;
    ASSERT_EQ(repo.diff(seen, c.source, c.target, c.path), 0u) << seen.first_error();
    EXPECT_EQ(seen.sorted_changes(), c.changes);
    EXPECT_EQ(seen.conflicts.size(), c.conflicts);
  }
}

TEST_F(BranchDiff, RefusesUnknownBranchesAndOutsidePaths) {
  struct Case {
    std::string source, target, path;
    std::string error;  // the start of the error text
  };
  const std::vector<Case> cases = {
      {"nowhere", "main", "", "branch not found"},
      {"feature", "nowhere", "", "branch not found"},
      {"feature", "main", "/definitely/not/inside", "invalid path"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.target + " @ " + c.path);
    Seen seen;
    EXPECT_EQ(repo.diff(seen, c.source, c.target, c.path), 1u);
    EXPECT_EQ(seen.first_error().rfind(c.error, 0), 0u) << seen.first_error();
    // A failed diff sends none of its own events.
    EXPECT_EQ(std::count_if(seen.kinds.begin(), seen.kinds.end(), [](std::uint32_t k) {
                return k >= DRAV_EVENT_BRANCH_DIFF_BEGIN && k <= DRAV_EVENT_BRANCH_DIFF_END;
              }), 0);
  }
}

TEST_F(BranchDiff, AsyncFormSendsTheSameEvents) {
  Seen blocking, async;
  ASSERT_EQ(repo.diff(blocking, "feature", "main", "", 1), 0u) << blocking.first_error();
  ASSERT_EQ(repo.diff(async, "feature", "main", "", 1, true), 0u) << async.first_error();
  EXPECT_EQ(async.kinds, blocking.kinds);
  EXPECT_EQ(async.changes, blocking.changes);
  EXPECT_EQ(async.conflicts, blocking.conflicts);
}

// ---- reset -------------------------------------------------------------------------------

// "main" with three revisions; "feature" grown from the second with one of its own.
class BranchReset : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("a.txt", "first\n");
    repo.write("dir/x.txt", "x\n");
    r1 = repo.commit_all("one");
    t1 = repo.tree();
    repo.write("a.txt", "second\n");
    repo.write("b.txt", "added second\n");
    r2 = repo.commit_all("two");
    t2 = repo.tree();
    main_id = standing(repo.globals()).branch;

    repo.make_branch("feature", kFeatureId);
    repo.write("f.txt", "feature\n");
    f1 = repo.commit_all("feature one");
    SwitchEvents switched;
    EXPECT_EQ(repo.switch_to(switched, "main"), 0u) << switched.first_error();
    fs::remove_all(repo.root() / "dir");
    repo.write("a.txt", "third\n");
    r3 = repo.commit_all("three");
    t3 = repo.tree();
  }

  DiffResetRepository repo;
  Hash32 r1{}, r2{}, r3{}, f1{};
  Tree t1, t2, t3;
  Id main_id{};
};

TEST_F(BranchReset, MovesTheCurrentBranchAndItsWorkingTree) {
  struct Step {
    const Hash32 *revision;
    const Tree *tree;
  };
  // Back to the first revision, forward to the last, then to the middle one.
  for (const Step &step : {Step{&r1, &t1}, Step{&r3, &t3}, Step{&r2, &t2}}) {
    SCOPED_TRACE(hex(*step.revision));
    Seen seen;
    ASSERT_EQ(repo.reset(seen, hex(*step.revision)), 0u) << seen.first_error();
    EXPECT_EQ(repo.tree(), *step.tree);
    const Standing now = standing(repo.globals());
    EXPECT_EQ(now.branch, main_id);
    EXPECT_EQ(now.revision, *step.revision);
    ASSERT_EQ(seen.resets.size(), 1u);
    EXPECT_EQ(id_of(seen.resets[0].branch), main_id);
    EXPECT_EQ(hash_of(seen.resets[0].revision), *step.revision);
    EXPECT_EQ(seen.reset_names, (std::vector<std::string>{"main"}));
  }
  // The branch's head moved with it: a commit now follows the middle revision.
  repo.write("c.txt", "after reset\n");
  EXPECT_NE(repo.commit_all("four"), Hash32{});
}

TEST_F(BranchReset, AnotherBranchMovesWithoutTouchingTheWorkingCopy) {
  Seen seen;
  // The feature branch grew from r2 on main: its branch point is accepted.
  ASSERT_EQ(repo.reset(seen, hex(r2), "feature"), 0u) << seen.first_error();
  EXPECT_EQ(repo.tree(), t3);
  EXPECT_EQ(standing(repo.globals()).revision, r3);
  EXPECT_EQ(seen.reset_names, (std::vector<std::string>{"feature"}));
  SwitchEvents switched;
  ASSERT_EQ(repo.switch_to(switched, "feature"), 0u) << switched.first_error();
  EXPECT_EQ(repo.tree(), t2);
  EXPECT_EQ(standing(repo.globals()).revision, r2);
}

TEST_F(BranchReset, TheLatestRevisionIsReportedAndNothingMoves) {
  Seen seen;
  ASSERT_EQ(repo.reset(seen, hex(r3)), 0u) << seen.first_error();
  EXPECT_EQ(seen.kinds, (std::vector<std::uint32_t>{DRAV_EVENT_BRANCH_RESET, DRAV_EVENT_COMPLETION, DRAV_EVENT_END}));
  EXPECT_EQ(repo.tree(), t3);
}

TEST_F(BranchReset, Refusals) {
  struct Case {
    std::string name;
    std::string revision, branch;
    std::string error;
    std::int32_t code;
  };
  const std::vector<Case> cases = {
      {"revision of another branch", hex(f1), "", "Given revision is not on the same branch", -1},
      {"unknown branch", hex(r1), "nowhere", "branch not found: nowhere", 101},
      {"unknown revision", std::string(64, 'e'), "", "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    EXPECT_EQ(repo.reset(seen, c.revision, c.branch), 1u);
    ASSERT_EQ(seen.errors.size(), 1u);
    if (!c.error.empty()) {
      EXPECT_EQ(seen.errors[0], c.error);
      EXPECT_EQ(seen.codes[0], c.code);
    }
    EXPECT_TRUE(seen.resets.empty());
    EXPECT_EQ(repo.tree(), t3);
    EXPECT_EQ(standing(repo.globals()).revision, r3);
  }
}

TEST_F(BranchReset, StagedChangesStopTheReset) {
  repo.write("a.txt", "staged edit\n");
  Events staged;
  ASSERT_EQ(repo.stage(staged, {repo.at("a.txt")}), 0u) << first_error(staged);
  Seen seen;
  EXPECT_EQ(repo.reset(seen, hex(r1)), 1u);
  EXPECT_EQ(seen.first_error(), "Unable to reset branch when there is a staged state");
  EXPECT_EQ(file_string(repo.root() / "a.txt"), "staged edit\n");
  EXPECT_EQ(standing(repo.globals()).revision, r3);
}

}  // namespace
