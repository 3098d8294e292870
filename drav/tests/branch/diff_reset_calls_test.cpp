// The branch diff and branch reset calls through the public header on real working trees.
// Diff: two diverged branches give the source's changes (actions, directory slashes), the
// paths both changed as conflicts, conflicts a text merge settles as automerged changes when
// asked, a path limit, and the same events from both forms. Reset: the current branch's head
// and working tree move back and forth along its history; another branch's head moves while
// the working copy stays; the refusals the call makes; the user's changes to the tree, kept
// or refused, and told by status afterwards as git tells them.
#include "switch_support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>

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

// ---- reset over the user's changes -------------------------------------------------------

// "one": a.txt, keep.txt, big.bin; "two": a.txt longer, big.bin gone, e.txt added. The reset
// goes back to "one" over a change the user made on "two".
void write_file(const fs::path &root, const std::string &relative, const std::string &bytes) {
  fs::create_directories((root / relative).parent_path());
  std::ofstream(root / relative, std::ios::binary) << bytes;
}

const std::string kBig(4096, 'x');

void grow_one(const fs::path &root) {
  write_file(root, "a.txt", "base\n");
  write_file(root, "keep.txt", "keep\n");
  write_file(root, "big.bin", kBig);
}

void grow_two(const fs::path &root) {
  fs::remove(root / "big.bin");
  write_file(root, "a.txt", "base\ntwo\n");
  write_file(root, "e.txt", "new in two\n");
}

struct LocalChange {
  std::string name;
  std::function<void(const fs::path &)> make;
  // git refuses `reset --keep` over any change to a path the reset moves; the sync here lets a
  // path pass whose bytes already are the target's, and the reset then leaves nothing to list.
  bool already_the_target = false;
};

std::string piped(const std::string &command) {
  std::string out;
  if (FILE *pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

struct GitOutcome {
  bool reset = false;
  std::vector<std::string> status;  // "M path", "D path", "A path" (git's untracked), sorted
  Tree tree;
};

GitOutcome git_reset_over(const fs::path &root, const LocalChange &change) {
  const std::string g = "git -C '" + root.string() + "' ";
  auto run = [](const std::string &command) { return std::system((command + " > /dev/null 2>&1").c_str()); };
  EXPECT_EQ(run("git init -q -b main '" + root.string() + "' && " + g + "config user.email a@b && " + g +
                "config user.name a"), 0);
  grow_one(root);
  EXPECT_EQ(run(g + "add -A && " + g + "commit -qm one"), 0);
  grow_two(root);
  EXPECT_EQ(run(g + "add -A && " + g + "commit -qm two"), 0);
  change.make(root);
  GitOutcome outcome;
  outcome.reset = run(g + "reset -q --keep HEAD~1") == 0;
  std::string listed = piped(g + "status --porcelain");
  for (std::size_t at = 0; at < listed.size();) {
    const std::size_t end = listed.find('\n', at);
    const std::string line = listed.substr(at, end - at);
    at = end == std::string::npos ? listed.size() : end + 1;
    if (line.size() < 4) continue;
    const char letter = line[0] == '?' ? 'A' : (line[1] != ' ' ? line[1] : line[0]);
    outcome.status.push_back(std::string(1, letter) + " " + line.substr(3));
  }
  std::sort(outcome.status.begin(), outcome.status.end());
  outcome.tree = read_tree(root);
  return outcome;
}

// "M path" from "K path dirty" (a modified file) and the like.
std::vector<std::string> actions_and_paths(const std::vector<std::string> &lines) {
  std::vector<std::string> out;
  for (const std::string &line : lines) {
    out.push_back(line.substr(0, line.find(' ', 2)));
    if (out.back()[0] == 'K') out.back()[0] = 'M';
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A status from the working copy's records alone, without a scan of the tree.
std::vector<std::string> recorded_status_lines(SwitchRepository &repo) {
  Events events;
  DravRepositoryStatusArgs args{};
  args.staged = 1;
  EXPECT_EQ(drav_repository_status(&repo.globals(), &args, events.user_data(), &Events::callback), 0u)
      << first_error(events);
  return events.sorted(events.status_files);
}

// The user's change survives a reset that leaves its path alone, stops one that would take it
// away, and after the reset status lists what the tree holds against the new head, both from
// what an earlier status recorded and from a new scan. A status before the reset records its
// scan against the old head; those records may not be carried over as they are. (Without a
// status first nothing is recorded, and only a scan finds the change.)
TEST(BranchResetOverLocalChanges, KeepsOrRefusesAsGitAndStatusTellsTheTree) {
  if (std::system("git --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  const std::vector<LocalChange> changes = {
      {"a file the reset changes, edited back to the target's bytes",
       [](const fs::path &r) { write_file(r, "a.txt", "base\n"); }, true},
      {"a file the reset changes, edited otherwise", [](const fs::path &r) { write_file(r, "a.txt", "other\n"); }},
      {"a file the reset changes, deleted", [](const fs::path &r) { fs::remove(r / "a.txt"); }},
      {"a file the reset leaves, edited", [](const fs::path &r) { write_file(r, "keep.txt", "edited\n"); }},
      {"a file the reset leaves, deleted", [](const fs::path &r) { fs::remove(r / "keep.txt"); }},
      {"a new file", [](const fs::path &r) { write_file(r, "n.txt", "untracked\n"); }},
      {"a file the reset removes, edited", [](const fs::path &r) { write_file(r, "e.txt", "edited\n"); }},
      {"a file the reset removes, deleted", [](const fs::path &r) { fs::remove(r / "e.txt"); }},
      {"a file the reset brings back, there with its bytes", [](const fs::path &r) { write_file(r, "big.bin", kBig); },
       true},
      {"a file the reset brings back, there with other bytes",
       [](const fs::path &r) { write_file(r, "big.bin", "small\n"); }},
  };
  for (const LocalChange &change : changes) {
    const drav_test::TempDir scratch("drav-reset-local");
    const GitOutcome git = git_reset_over(scratch.path(), change);
    for (const bool status_first : {true, false}) {
      SCOPED_TRACE(change.name + (status_first ? ", status first" : ""));

      DiffResetRepository repo;
      grow_one(repo.root());
      const Hash32 one = repo.commit_all("one");
      const Tree tree_one = repo.tree();
      grow_two(repo.root());
      const Hash32 two = repo.commit_all("two");
      change.make(repo.root());
      if (status_first) (void)repo.scanned_status_lines();
      Seen seen;
      const bool reset = repo.reset(seen, hex(one)) == 0;

      if (change.already_the_target) {
        ASSERT_FALSE(git.reset);
        EXPECT_TRUE(reset) << seen.first_error();
        EXPECT_EQ(repo.tree(), tree_one);
        EXPECT_EQ(recorded_status_lines(repo), std::vector<std::string>{});
        EXPECT_EQ(repo.scanned_status_lines(), std::vector<std::string>{});
        continue;
      }
      EXPECT_EQ(reset, git.reset) << seen.first_error();
      if (!reset) {
        EXPECT_EQ(seen.first_error(), "Local modifications prevent synchronization");
      }
      EXPECT_EQ(standing(repo.globals()).revision, git.reset ? one : two);
      EXPECT_EQ(repo.tree(), git.tree);
      if (status_first) {
        EXPECT_EQ(actions_and_paths(recorded_status_lines(repo)), git.status);
      }
      EXPECT_EQ(actions_and_paths(repo.scanned_status_lines()), git.status);
    }
  }
}

}  // namespace
