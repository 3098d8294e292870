// Merges, switches, aborts and reverts of small trees through the public header, each case run
// on the same steps in git beside it: folders deleted on one side while the other adds to them,
// a file on one side where the other has a folder, moves staged across folders, names that
// differ only in letter case (staged with `case_change` 2, so that the rename is recorded),
// equal bytes with different modes, and the user's edits made while a merge is in progress.
// Where git and the library agree on the outcome, git's tree, verdict and change list stand
// beside the library's; where the library's names are one node whatever their case, or a merge
// keeps both versions of a path under the conflict side-file names, the case says what the
// library gives instead.
#include "merge_support.h"
#include "merge_table.h"
#include "drav_test/git_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

namespace {

using namespace merge_test;

constexpr const char *kFeatureId = "6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b";
constexpr const char *kFeature = "feature";

// Every event of a call in order, log lines included, with the texts this file looks at.
struct Trace : drav_events::Collector<Trace> {
  struct Line {
    std::uint32_t kind = 0;
    std::string text;
    std::string target;  // of a log line
    std::uint32_t level = 0;
  };
  std::vector<Line> lines;  // errors and log lines, in order
  std::vector<std::string> conflicts, status, diff;
  std::vector<std::string> status_conflicts;  // kind 152 paths marked in conflict
  bool merge_interrupted = false;             // status named a call on the merge cut short
  std::optional<DravRevisionCommitEventData> committed;

  static void callback(const DravEvent *event, std::uint64_t user_data) {
    auto *self = reinterpret_cast<Trace *>(user_data);
    if (event->kind == DRAV_EVENT_LOG) {
      std::lock_guard guard(self->mu);
      self->lines.push_back({event->kind, text(event->data.log.message), text(event->data.log.target),
                             event->data.log.level});
      return;
    }
    if (event->kind == DRAV_EVENT_ERROR) {
      std::lock_guard guard(self->mu);
      self->lines.push_back({event->kind, text(event->data.error.message), {}, 0});
    }
    Collector<Trace>::callback(event, user_data);
  }
  void take(const DravEvent *event) {
    switch (event->kind) {
      case DRAV_EVENT_BRANCH_MERGE_CONFLICT:
      case DRAV_EVENT_REVERT_CONFLICT: conflicts.push_back(text(event->data.merge_path.path)); break;
      case DRAV_EVENT_STATUS_MERGE_INTERRUPTED: merge_interrupted = true; break;
      case DRAV_EVENT_COMMIT:
        if (!committed) committed = event->data.commit;
        break;
      case DRAV_EVENT_STATUS_FILE: {
        const auto &f = event->data.status_file;
        std::string line = std::string(1, "MADRC"[f.action]) + " " + text(f.path);
        if (f.from_path.len) line += " from " + text(f.from_path);
        if (f.node_kind != 1) line += "/";
        status.push_back(line);
        if (f.is_conflict) status_conflicts.push_back(text(f.path));
        break;
      }
      case DRAV_EVENT_REVISION_DIFF_FILE: {
        const auto &d = event->data.revision_diff_file;
        if (!d.source_is_file && !d.target_is_file) break;
        // A folder's deletion, also as the half of its replacement by a file, is no file's.
        if (d.action == 2 && !d.source_is_file) break;
        diff.push_back(std::string(1, "MADRC"[d.action]) + " " + text(d.path));
        break;
      }
      default: break;
    }
  }
  bool failed(std::uint32_t rc) const { return rc != 0 || !errors.empty(); }
  // The log line sent just before the first error, past the call's own log line of the error's
  // text; empty when there is none.
  std::string line_before_error() const { return event_before_error().text; }
  Line event_before_error() const {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].kind != DRAV_EVENT_ERROR) continue;
      for (std::size_t j = i; j-- > 0;)
        if (lines[j].text != lines[i].text) return lines[j];
      return {};
    }
    return {};
  }
};

using merge_table::case_rename;
using merge_table::commit_step;
using merge_table::exec;
using merge_table::GitMerge;
using merge_table::move;
using merge_table::move_on_disk;
using merge_table::no_exec;
using merge_table::Op;
using merge_table::remove;
using merge_table::scan;
using merge_table::write;

// The library's working copy and a git repository given the same work.
class Both {
 public:
  Both() : git(peer_.path() / "tree") {}

  void apply(const std::vector<Op> &ops) {
    for (const Op &op : ops) apply(op);
  }
  void apply(const Op &op) {
    if (op.kind == Op::Commit) {
      commit("step");
      return;
    }
    for (const fs::path &root : {lib.root(), git.root()}) {
      const fs::path path = root / fs::u8path(op.path);
      switch (op.kind) {
        case Op::Write:
          fs::create_directories(path.parent_path());
          std::ofstream(path, std::ios::binary | std::ios::trunc) << op.other;
          break;
        case Op::Remove: fs::remove_all(path); break;
        case Op::Exec:
        case Op::NoExec:
          fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                          op.kind == Op::Exec ? fs::perm_options::add : fs::perm_options::remove);
          break;
        case Op::Move:
        case Op::CaseRename:
        case Op::DiskMove:
          fs::create_directories((root / fs::u8path(op.other)).parent_path());
          fs::rename(path, root / fs::u8path(op.other));
          break;
        case Op::Scan:
        case Op::Commit: break;
      }
    }
    if (op.kind == Op::Move) {
      Events moved;
      ASSERT_EQ(lib.stage_move(moved, lib.at(op.path), lib.at(op.other)), 0u) << first_error(moved);
    }
    if (op.kind == Op::Scan) lib.scanned_status_lines();
  }

  // Everything in the tree staged, a rename of case recorded as one, and committed: the
  // library's new revision.
  Hash32 commit(const std::string &message) {
    Events staged;
    EXPECT_EQ(lib.stage(staged, {lib.root().string()}, true, 2), 0u) << first_error(staged);
    Trace committed;
    DravRevisionCommitArgs args{};
    args.message = text(message);
    EXPECT_FALSE(committed.failed(drav_revision_commit(&lib.globals(), &args, committed.user_data(), &Trace::callback)))
        << committed.first_error();
    EXPECT_TRUE(git.commit_all(message));
    return committed.committed ? hash_of(committed.committed->revision) : Hash32{};
  }

  // Base, theirs on the feature branch and mine on main, each committed; the working copies
  // on main.
  void grow(const std::vector<Op> &base, const std::vector<Op> &theirs, const std::vector<Op> &mine) {
    apply(base);
    commit("root");
    ASSERT_NO_FATAL_FAILURE(branch_feature());
    apply(theirs);
    theirs_head = commit("theirs");
    switch_both("main");
    apply(mine);
    mine_head = commit("mine");
  }
  // The feature branch made in both at the current revision, and current.
  void branch_feature() {
    lib.make_branch(kFeature, kFeatureId);
    ASSERT_EQ(git.run({"checkout", "-q", "-b", kFeature}).status, 0);
  }
  void switch_both(const std::string &branch) {
    SwitchEvents switched;
    ASSERT_EQ(lib.switch_to(switched, branch), 0u) << switched.first_error();
    ASSERT_EQ(git.run({"checkout", "-q", branch}).status, 0);
  }

  // Whether git merged the feature branch without a conflict.
  bool git_merge(GitMerge how) const {
    if (how == GitMerge::NoRenames) return git.merge(kFeature);
    return drav_test::run_git({"-C", git.root().string(), "-c", "core.fileMode=true", "-c", "merge.renames=true",
                               "-c", "user.name=peer", "-c", "user.email=peer@localhost", "merge", "-q", "--no-ff",
                               "--no-edit", kFeature})
               .status == 0;
  }
  std::uint32_t merge(Trace &trace) {
    const std::string branch = kFeature, message = "merge";
    DravBranchMergeStartArgs args{};
    args.branch = text(branch);
    args.message = text(message);
    return drav_branch_merge_start(&lib.globals(), &args, trace.user_data(), &Trace::callback);
  }
  std::uint32_t abort(Trace &trace) {
    DravBranchMergeAbortArgs args{};
    return drav_branch_merge_abort(&lib.globals(), &args, trace.user_data(), &Trace::callback);
  }

  // The library's change list from one revision to another, files only, as git's letters.
  std::vector<std::string> lib_diff(const Hash32 &from, const Hash32 &to) {
    Trace seen;
    const std::string source = hex(from), target = hex(to);
    DravRevisionDiffArgs args{};
    args.revision_source = text(source);
    args.revision_target = text(target);
    EXPECT_FALSE(seen.failed(drav_revision_diff(&lib.globals(), &args, seen.user_data(), &Trace::callback)))
        << seen.first_error();
    std::sort(seen.diff.begin(), seen.diff.end());
    return seen.diff;
  }
  // Git's, with exact renames found: "R new path" for them.
  std::vector<std::string> git_diff(const std::string &from, const std::string &to) const {
    std::vector<std::string> out;
    std::istringstream lines(git.run({"diff", "--name-status", "-M100%", from, to}).out);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      std::vector<std::string> fields;
      std::istringstream words(line);
      for (std::string field; std::getline(words, field, '\t');) fields.push_back(field);
      out.push_back(std::string(1, fields[0][0]) + " " + fields.back());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // What status reports of the staged state, sorted.
  std::vector<std::string> staged_status() {
    Trace seen;
    staged_status_into(seen);
    std::sort(seen.status.begin(), seen.status.end());
    return seen.status;
  }
  // The paths the staged status lists in conflict, sorted.
  std::vector<std::string> staged_conflicts() {
    Trace seen;
    staged_status_into(seen);
    std::sort(seen.status_conflicts.begin(), seen.status_conflicts.end());
    return seen.status_conflicts;
  }
  // The events of a status of the staged state, into `seen`.
  void staged_status_into(Trace &seen) {
    DravRepositoryStatusArgs args{};
    args.staged = 1;
    EXPECT_FALSE(seen.failed(drav_repository_status(&lib.globals(), &args, seen.user_data(), &Trace::callback)))
        << seen.first_error();
  }
  // What status reports of the staged state after a scan of the working tree, as a user asks
  // for both, sorted.
  std::vector<std::string> status() {
    Trace seen;
    DravRepositoryStatusArgs args{};
    args.staged = 1;
    args.scan = 1;
    EXPECT_FALSE(seen.failed(drav_repository_status(&lib.globals(), &args, seen.user_data(), &Trace::callback)))
        << seen.first_error();
    std::sort(seen.status.begin(), seen.status.end());
    return seen.status;
  }
  // What a status scan of the working tree reports, sorted.
  std::vector<std::string> scanned_status() {
    Trace seen;
    DravRepositoryStatusArgs args{};
    args.scan = 1;
    EXPECT_FALSE(seen.failed(drav_repository_status(&lib.globals(), &args, seen.user_data(), &Trace::callback)))
        << seen.first_error();
    std::sort(seen.status.begin(), seen.status.end());
    return seen.status;
  }

  Tree lib_files() const { return files_of(lib.root()); }
  Tree git_files() const { return files_of(git.root()); }
  static Tree files_of(const fs::path &root) {
    Tree tree = read_tree(root);
    std::erase_if(tree, [](const auto &entry) { return entry.second == "d"; });
    return tree;
  }

 private:
  drav_test::TempDir peer_{"drav-merge-git"};

 public:
  MergeRepository lib;
  drav_test::GitRepository git;
  Hash32 theirs_head{}, mine_head{};
};

// The paths where two trees differ.
std::string describe(const Tree &ours, const Tree &theirs) {
  std::string out;
  for (const auto &[path, what] : ours) {
    const auto found = theirs.find(path);
    if (found == theirs.end()) out += "\n  only here: " + path;
    else if (found->second != what) out += "\n  differs: " + path;
  }
  for (const auto &[path, what] : theirs)
    if (!ours.count(path)) out += "\n  only there: " + path;
  return out;
}

std::string joined(const std::vector<std::string> &lines) {
  std::string out;
  for (const std::string &line : lines) out += "\n  " + line;
  return out;
}

// ---- merges beside git ----------------------------------------------------------------------

// Each case grows a base, theirs and mine and merges theirs into mine. A clean merge is
// committed with git's tree, git's change list from mine to the merge, and nothing left to
// stage; a conflict names its paths, keeps every version in the working tree and is undone by
// abort, back to mine exactly. The rows are in files of their own (merge_table.h), each file a
// test of its own, so that each stays well within a test's time on a slow machine.
class TreesAndVerdictsAsGitGivesThem : public ::testing::TestWithParam<std::size_t> {};
TEST_P(TreesAndVerdictsAsGitGivesThem, InShard) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  using Case = merge_table::TableRow;
  const auto run = [](const Case &c) {
    Both both;
    ASSERT_NO_FATAL_FAILURE(both.grow(c.base, c.theirs, c.mine));
    both.apply(c.left);
    const Tree before = both.lib_files();
    // Git keeps no folders: one the work emptied would stand in the way of its merge.
    ASSERT_EQ(both.git.run({"clean", "-fdq"}).status, 0);
    const bool git_clean = both.git_merge(c.git_merge);
    if (c.git_agrees) {
      ASSERT_EQ(!git_clean, !c.conflicts.empty()) << "git's verdict is not the case's";
    }

    Trace merged;
    ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
    if (c.conflicts.empty()) {
      EXPECT_TRUE(merged.conflicts.empty()) << joined(merged.conflicts);
      ASSERT_TRUE(merged.committed);
      const Hash32 merge_head = hash_of(merged.committed->revision);
      if (c.git_agrees) {
        EXPECT_EQ(both.lib_files(), both.git_files()) << describe(both.lib_files(), both.git_files());
        if (!c.own_change_list) {
          EXPECT_EQ(both.lib_diff(both.mine_head, merge_head), both.git_diff("HEAD^1", "HEAD"));
        }
      } else if (!c.during.empty()) {
        EXPECT_EQ(both.lib_files(), c.during) << describe(both.lib_files(), c.during);
      }
      EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
      EXPECT_EQ(both.staged_status(), std::vector<std::string>{});
      return;
    }
    EXPECT_EQ(merged.conflicts, c.conflicts);
    EXPECT_FALSE(merged.committed);
    // The working tree is what the merge staged, but at the conflicts, where the version the
    // staged state does not hold waits in the tree too: anything else a scan finds is a version
    // the merge staged and did not write, or wrote and did not stage.
    for (const std::string &line : both.scanned_status()) {
      std::string path = line.substr(2, line.find(" from ") - 2);  // past the letter, before a move's old path
      if (!path.empty() && path.back() == '/') path.pop_back();
      const bool in_conflict = std::any_of(merged.conflicts.begin(), merged.conflicts.end(), [&](const std::string &at) {
        return path == at || path.starts_with(at + "/");
      });
      EXPECT_TRUE(in_conflict) << "the disk is not what the merge staged: " << line;
    }
    // What is left to settle the staged status shows, under the names the merge gave (beside
    // the paths it merged on its own, which it lists as conflicts settled).
    const std::vector<std::string> listed = both.staged_conflicts();
    for (const std::string &path : merged.conflicts)
      EXPECT_TRUE(std::binary_search(listed.begin(), listed.end(), path)) << "status does not list " << path << joined(listed);
    const Tree during = both.lib_files();
    for (const auto &[path, what] : c.during) {
      const auto found = during.find(path);
      if (found == during.end()) ADD_FAILURE() << "missing while merging: " << path << describe(during, {});
      else EXPECT_EQ(found->second, what) << path;
    }
    Trace aborted;
    ASSERT_FALSE(aborted.failed(both.abort(aborted))) << aborted.first_error();
    EXPECT_EQ(both.lib_files(), before) << describe(both.lib_files(), before);
    EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
  };
  for (const Case &c : merge_table::kRowFiles[GetParam()]()) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}
INSTANTIATE_TEST_SUITE_P(MergeAgainstGit, TreesAndVerdictsAsGitGivesThem,
                         ::testing::Range<std::size_t>(0, std::size(merge_table::kRowFiles)));

// Theirs replaced a file by another of its name (moved it away on disk, its folder away with the
// move call, and another file on disk to its place in a folder made anew in another case), which
// a merge deletes and writes anew; the user's edit of the file, not committed, refuses the merge
// there, as git refuses, and nothing is written.
TEST(MergeAgainstGit, AMergeRefusesOverTheUsersEditOfAFileItReplaces) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  Both both;
  ASSERT_NO_FATAL_FAILURE(
      both.grow({write("Notes/Data.bin", "aaaa\n"), write("Notes/util.h", "uuu\n"), write("x", "one\ntwo\n")},
                {move_on_disk("Notes/Data.bin", "Src/readme.txt"), commit_step(), move("Notes", "d/N1"),
                 commit_step(), move("d/N1", "notes/k2/N2"), commit_step(), move_on_disk("x", "notes/Data.bin")},
                {remove("Notes/util.h")}));
  ASSERT_EQ(both.git.run({"clean", "-fdq"}).status, 0);
  both.apply(write("Notes/Data.bin", "the user's edit\n"));
  const Tree edited = both.lib_files();
  EXPECT_FALSE(both.git_merge(GitMerge::Renames));
  EXPECT_EQ(both.git_files(), edited) << describe(both.git_files(), edited);
  Trace refused;
  EXPECT_EQ(both.merge(refused), 1u);
  EXPECT_EQ(refused.first_error(), "Local modifications prevent synchronization");
  EXPECT_NE(refused.line_before_error().find("Notes/Data.bin"), std::string::npos) << refused.line_before_error();
  EXPECT_EQ(both.lib_files(), edited) << describe(both.lib_files(), edited);
}

// Theirs moved a file away and another into its name in another case; mine deleted that other
// file and renamed the first in case into the very name. The file mine holds there is judged
// against mine's own bytes: the user's edit of it, not committed, refuses the merge, as git
// refuses, and nothing is written.
TEST(MergeAgainstGit, AMergeRefusesOverTheUsersEditOfAFileRenamedInCaseIntoAMovedFilesName) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  Both both;
  ASSERT_NO_FATAL_FAILURE(
      both.grow({write("readme.txt", "1\n2\n3\n"), write("deep/a/b/image.bin", "image bytes\n"), write("g", "g\n")},
                {move("readme.txt", "données/run.sh"), move("deep/a/b/image.bin", "Readme.txt")},
                {remove("deep/a/b/image.bin"), case_rename("readme.txt", "Readme.txt")}));
  ASSERT_EQ(both.git.run({"clean", "-fdq"}).status, 0);
  both.apply(write("Readme.txt", "the user's edit\n"));
  const Tree edited = both.lib_files();
  EXPECT_FALSE(both.git_merge(GitMerge::NoRenames));
  EXPECT_EQ(both.git_files(), edited) << describe(both.git_files(), edited);
  Trace refused;
  EXPECT_EQ(both.merge(refused), 1u);
  EXPECT_EQ(refused.first_error(), "Local modifications prevent synchronization");
  EXPECT_NE(refused.line_before_error().find("Readme.txt"), std::string::npos) << refused.line_before_error();
  EXPECT_EQ(both.lib_files(), edited) << describe(both.lib_files(), edited);
}

// Theirs renamed a folder in case and left its files as they were. The user's edit of such a
// file, neither staged nor seen by a status scan, would reach the new spelling with the folder
// as though theirs held it: a merge of theirs, or a switch to it, refuses there as git refuses,
// naming the file where the user left it, and writes nothing, as it does where theirs moved the
// folder with the move call; so too where theirs also edited that file or moved it away. An edit
// a scan saw before the merge is the user's recorded work, which a merge carries through as it
// carries any, and its abort back; a switch still refuses over it.
TEST(MergeAgainstGit, AMergeOrASwitchRefusesOverTheUsersEditInAFolderTheirsRenamedInCase) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<Op> base, theirs, user;
    std::string named;            // the path the refusal names
    bool merge_carries = false;   // the merge goes ahead, the edit carried to the new spelling
    std::string carried_to = {};
    std::vector<Op> mine = {};    // beside mine's edit of m
  };
  const std::string lines = "1\n2\n3\n";
  const std::vector<Op> base = {write("Docs/a.txt", "a\n"), write("c", lines), write("m", "m\n")};
  const std::vector<Op> nested = {write("Top/Docs/a.txt", "a\n"), write("c", lines), write("m", "m\n")};
  const std::vector<Case> cases = {
      {"an edit in the folder", base, {case_rename("Docs", "docs"), write("c", "1\ntwo\n3\n")},
       {write("Docs/a.txt", "a\nthe user's\n")}, "Docs/a.txt"},
      {"an edit in a folder below it", nested, {case_rename("Top", "top"), write("c", "1\ntwo\n3\n")},
       {write("Top/Docs/a.txt", "a\nthe user's\n")}, "Top/Docs/a.txt"},
      {"a file made executable in the folder", base, {case_rename("Docs", "docs"), write("c", "1\ntwo\n3\n")},
       {exec("Docs/a.txt")}, "Docs/a.txt"},
      {"an edit beside a file theirs edited in the folder",
       {write("Docs/a.txt", "a\n"), write("Docs/b.txt", "b\n"), write("m", "m\n")},
       {case_rename("Docs", "docs"), write("docs/b.txt", "b\ntheirs\n")}, {write("Docs/a.txt", "a\nthe user's\n")},
       "Docs/a.txt"},
      {"the folder moved away with the move call", base, {move("Docs", "Other"), write("c", "1\ntwo\n3\n")},
       {write("Docs/a.txt", "a\nthe user's\n")}, "Docs/a.txt"},
      // Theirs also changed the file, under the folder's new spelling: the change is checked
      // where the disk still spells the folder the old way.
      {"an edit of a file theirs edited in the folder", base,
       {case_rename("Docs", "docs"), write("docs/a.txt", "a\ntheirs\n")}, {write("Docs/a.txt", "a\nthe user's\n")},
       "Docs/a.txt"},
      {"an edit of a file theirs moved out of the folder", base,
       {case_rename("Docs", "docs"), move("docs/a.txt", "moved.txt")}, {write("Docs/a.txt", "a\nthe user's\n")},
       "Docs/a.txt"},
      {"an edit of a file theirs edited in a folder below it", nested,
       {case_rename("Top", "top"), write("top/Docs/a.txt", "a\ntheirs\n")},
       {write("Top/Docs/a.txt", "a\nthe user's\n")}, "Top/Docs/a.txt"},
      {"an edit seen by a scan", base, {case_rename("Docs", "docs"), write("c", "1\ntwo\n3\n")},
       {write("Docs/a.txt", "a\nthe user's\n"), scan()}, "Docs/a.txt", true, "docs/a.txt",
       {write("c", "1\nTWO\n3\n")}},
  };
  for (const Case &c : cases) {
    for (const bool switching : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (switching ? ", switching" : ", merging"));
      Both both;
      std::vector<Op> mine = c.mine;
      mine.push_back(write("m", "m\nmine\n"));
      ASSERT_NO_FATAL_FAILURE(both.grow(c.base, c.theirs, mine));
      both.apply(c.user);
      const Tree edited = both.lib_files();
      const bool git_went = switching ? both.git.run({"checkout", "-q", kFeature}).status == 0
                                      : both.git_merge(GitMerge::Renames);
      EXPECT_FALSE(git_went);
      EXPECT_EQ(both.git_files(), edited) << describe(both.git_files(), edited);
      Trace seen;
      std::uint32_t rc = 0;
      if (switching) {
        DravBranchSwitchArgs args{};
        const std::string branch = kFeature;
        args.branch = text(branch);
        rc = drav_branch_switch(&both.lib.globals(), &args, seen.user_data(), &Trace::callback);
      } else {
        rc = both.merge(seen);
      }
      if (c.merge_carries && !switching) {
        EXPECT_EQ(rc, 0u) << seen.first_error();
        EXPECT_EQ(both.lib.read(c.carried_to), "a\nthe user's\n");
        // Stopped at its conflict and given up, the merge gives the folder its spelling back
        // with the edit in it.
        Trace aborted;
        EXPECT_EQ(both.abort(aborted), 0u) << aborted.first_error() << ": " << aborted.line_before_error();
        EXPECT_EQ(both.lib_files(), edited) << describe(both.lib_files(), edited);
        continue;
      }
      EXPECT_EQ(rc, 1u);
      EXPECT_EQ(seen.first_error(), "Local modifications prevent synchronization");
      EXPECT_EQ(seen.line_before_error(), "Local modifications at " + c.named);
      EXPECT_EQ(both.lib_files(), edited) << describe(both.lib_files(), edited);
      EXPECT_EQ(read_tree(both.lib.root()).count("docs"), 0u);
    }
  }
}

// Theirs renamed a file in case and edited it, and mine changed it too: the two meet in a
// conflict named by theirs' spelling, where nothing stands on disk yet. The user's edit of the
// file, not committed, is where mine's spelling holds it: the merge refuses there as git refuses,
// naming the file, and writes nothing; before, it took the user's bytes for mine's version, and
// an abort then gave back the committed file without the edit.
TEST(MergeAgainstGit, AMergeRefusesOverTheUsersEditOfAFileInConflictTheirsRenamedInCase) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<Op> theirs, mine;
    std::string edited;  // the path the user edits, and the refusal names
  };
  const std::vector<Op> base = {write("docs/e", "d\n"), write("e", "1\n2\n3\n"), write("src/x", "1\n2\n3\n")};
  const std::vector<Case> cases = {
      {"mine made it executable", {case_rename("e", "E"), write("E", "1\n2\n3\ntheirs\n")}, {exec("e")}, "e"},
      {"mine edited it", {case_rename("e", "E"), write("E", "1\n2\n3\ntheirs\n")}, {write("e", "mine\n1\n2\n3\n")},
       "e"},
      {"mine edited it into a conflict of lines", {case_rename("e", "E"), write("E", "1\ntheirs\n3\n")},
       {write("e", "1\nmine\n3\n")}, "e"},
      {"in a folder", {case_rename("src/x", "src/X"), write("src/X", "1\n2\n3\ntheirs\n")}, {exec("src/x")},
       "src/x"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Both both;
    ASSERT_NO_FATAL_FAILURE(both.grow(base, c.theirs, c.mine));
    ASSERT_EQ(both.git.run({"clean", "-fdq"}).status, 0);
    both.apply(write(c.edited, both.lib.read(c.edited) + "the user's\n"));
    const Tree edited = both.lib_files();
    // Git refuses and keeps the edit (it writes theirs' file under its new spelling all the same).
    EXPECT_FALSE(both.git_merge(GitMerge::Renames));
    EXPECT_EQ(both.git_files()[c.edited], edited.at(c.edited));
    Trace refused;
    EXPECT_EQ(both.merge(refused), 1u);
    EXPECT_EQ(refused.first_error(), "Local modifications prevent synchronization");
    EXPECT_EQ(refused.line_before_error(), "Local modifications at " + c.edited);
    EXPECT_EQ(both.lib_files(), edited) << describe(both.lib_files(), edited);
    EXPECT_EQ(both.scanned_status(), std::vector<std::string>{"M " + c.edited});
  }
}

// A dry run of a merge says what the merge would do: it refuses where the merge refuses and goes
// through, reporting the same conflicts, where the merge does, and leaves the tree as it was.
// The merge carries the edits a status scan saw before it; the user's own files in the names the
// conflicts' side files take stop it. Git refuses the first and merges the second, so the rows
// set the dry run beside the library's own merge.
TEST(MergeAgainstGit, ADryRunOfAMergeRefusesOrGoesThroughAsTheMergeDoes) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<Op> base, theirs, mine, user;
    bool goes = true;  // the merge goes through, to its conflicts
  };
  const std::string lines = "1\n2\n3\n";
  const std::vector<Op> base = {write("Docs/a.txt", "a\n"), write("c", lines)};
  const std::vector<Op> respelled = {case_rename("Docs", "docs"), write("c", "1\ntwo\n3\n")};
  const std::vector<Op> mine = {write("c", "1\nTWO\n3\n")};
  const std::vector<Case> cases = {
      {"a conflict and nothing of the user's", base, respelled, mine, {}},
      {"an edit seen by a scan in a folder theirs renamed in case", base, respelled, mine,
       {write("Docs/a.txt", "a\nthe user's\n"), scan()}},
      {"an edit no scan saw in a folder theirs renamed in case", base, respelled, mine,
       {write("Docs/a.txt", "a\nthe user's\n")}, false},
      {"a file of the user's in the name of a conflict's side file", base, respelled, mine,
       {write("c~theirs", "the user's notes\n")}, false},
      {"the user's files in the names of every side file", base, respelled, mine,
       {write("c~theirs", "notes\n"), write("c~mine", "more\n"), write("c~base", "and more\n")}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Both both;
    ASSERT_NO_FATAL_FAILURE(both.grow(c.base, c.theirs, c.mine));
    both.apply(c.user);
    const Tree before = both.lib_files();
    Trace tried;
    both.lib.globals().realize_flag = 1;
    const std::uint32_t tried_rc = both.merge(tried);
    both.lib.globals().realize_flag = 0;
    EXPECT_EQ(both.lib_files(), before) << describe(both.lib_files(), before);
    Trace merged;
    const std::uint32_t merged_rc = both.merge(merged);
    EXPECT_EQ(merged_rc, c.goes ? 0u : 1u) << merged.first_error();
    EXPECT_EQ(tried_rc, merged_rc) << tried.first_error();
    EXPECT_EQ(tried.first_error(), merged.first_error());
    EXPECT_EQ(tried.line_before_error(), merged.line_before_error());
    EXPECT_EQ(tried.conflicts, merged.conflicts);
    if (!c.goes) {
      EXPECT_EQ(both.lib_files(), before) << describe(both.lib_files(), before);
    }
  }
}

// Theirs deleted a folder and put a file in its name; the user's new files in the folder, in
// no revision, would go with it: the merge refuses, naming each of them (the folder itself is
// tracked and holds nothing else of the user's), and writes nothing. Git does not merge there
// either, and keeps them.
TEST(MergeAgainstGit, AMergePuttingAFileInAFoldersNameRefusesOverTheUsersNewFilesInItNamingThem) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<Op> users;
    std::vector<std::string> named;
  };
  const std::vector<Case> cases = {
      {"a file of the user's", {write("données/leaf.md", "the user's\n")}, {"données/leaf.md"}},
      {"files of the user's, one in a folder of their own",
       {write("données/leaf.md", "the user's\n"), write("données/k/more.txt", "more\n")},
       {"données/leaf.md", "données/k/more.txt"}},
      {"a file of the user's beside the user's edit of a file the folder held",
       {write("données/leaf.md", "the user's\n"), write("données/util.h", "the user's edit\n")},
       {"données/leaf.md", "données/util.h"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Both both;
    ASSERT_NO_FATAL_FAILURE(both.grow({write("données/util.h", "util\n"), write("g", "g\n")},
                                      {remove("données"), write("données", "a file now\n")},
                                      {write("g", "g2\n")}));
    both.apply(c.users);
    const Tree before = both.lib_files();
    Trace refused;
    EXPECT_EQ(both.merge(refused), 1u);
    EXPECT_EQ(refused.first_error(), "Local modifications prevent synchronization");
    for (const std::string &path : c.named)
      EXPECT_NE(refused.line_before_error().find(path), std::string::npos) << path << ": " << refused.line_before_error();
    EXPECT_EQ(both.lib_files(), before) << describe(both.lib_files(), before);
    EXPECT_FALSE(both.git_merge(GitMerge::NoRenames));
    const Tree git_after = both.git_files();
    for (const Op &op : c.users) {
      const auto kept = git_after.find(op.path);
      ASSERT_NE(kept, git_after.end()) << op.path;
      EXPECT_EQ(kept->second, before.at(op.path)) << op.path;
    }
  }
}

// The library's abort gives `before` back exactly, nothing left to stage.
void expect_library_abort_gives_back(Both &both, const Tree &before) {
  Trace aborted;
  ASSERT_FALSE(aborted.failed(both.abort(aborted))) << aborted.first_error() << " " << aborted.line_before_error();
  EXPECT_EQ(both.lib_files(), before) << describe(both.lib_files(), before);
  EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
}

// Aborts the merge on both sides and expects the tree from before it, git's, and a clean status.
void abort_both_back_to(Both &both, const Tree &before) {
  Trace aborted;
  ASSERT_FALSE(aborted.failed(both.abort(aborted))) << aborted.first_error();
  ASSERT_EQ(both.git.run({"merge", "--abort"}).status, 0);
  EXPECT_EQ(both.lib_files(), before) << describe(both.lib_files(), before);
  EXPECT_EQ(both.lib_files(), both.git_files()) << describe(both.lib_files(), both.git_files());
  EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
}

// The feature branch, current, makes `theirs` and main `mine`; main is then current, with git's
// tree cleaned of what the library's side files left.
void grow_both_sides(Both &both, const std::vector<Op> &theirs, const std::vector<Op> &mine) {
  both.apply(theirs);
  both.theirs_head = both.commit("theirs");
  ASSERT_NO_FATAL_FAILURE(both.switch_both("main"));
  both.apply(mine);
  both.mine_head = both.commit("mine");
  ASSERT_EQ(both.git.run({"clean", "-fdq"}).status, 0);
}

// Both repositories grown to the shape of a change met after an earlier merge: main adds
// `added`, the feature branch merges main, then makes `theirs` while main makes `mine`; main is
// current, with git's tree cleaned of what the library's side files left. Where the feature
// branch first commits `in_the_way` of its own, the earlier merge stops and the feature branch
// takes main's side of everything before committing it.
void grow_after_an_earlier_merge(Both &both, const std::vector<Op> &added, const std::vector<Op> &theirs,
                                 const std::vector<Op> &mine, const std::vector<Op> &in_the_way = {}) {
  both.apply({write("g", "g\n")});
  both.commit("root");
  ASSERT_NO_FATAL_FAILURE(both.branch_feature());
  ASSERT_NO_FATAL_FAILURE(both.switch_both("main"));
  both.apply(added);
  both.commit("added");
  ASSERT_NO_FATAL_FAILURE(both.switch_both(kFeature));
  if (!in_the_way.empty()) {
    both.apply(in_the_way);
    both.commit("in the way");
  }
  MergeEvents earlier;
  ASSERT_EQ(both.lib.merge_start(earlier, "main"), 0u) << earlier.first_error();
  if (in_the_way.empty()) {
    ASSERT_TRUE(earlier.committed);
    ASSERT_TRUE(both.git.merge("main"));
  } else {
    ASSERT_FALSE(earlier.committed);
    MergeEvents taken;
    ASSERT_EQ(both.lib.resolve_theirs(taken, {}), 0u) << taken.first_error();
    ASSERT_FALSE(both.git.merge("main"));
    ASSERT_EQ(both.git.run({"read-tree", "-u", "--reset", "main"}).status, 0);
    ASSERT_EQ(both.git.run({"clean", "-fdq"}).status, 0);
    both.commit("took main's side");
  }
  ASSERT_NO_FATAL_FAILURE(grow_both_sides(both, theirs, mine));
}

// A folder that reached the feature branch through a merge, which the feature branch then moved
// away with the call, making a new folder in its name in another case, and moved a file out of
// to the name of another file it moved away, in another case too; main changed that file where
// it was. The feature branch's states number the folder apart from main's, so its comparison
// meets the new folder as the old one respelled, an old folder that the merge renames with the
// moved file's emptied folder still in it. The change follows the file, the merge is clean as
// git's rename detection finds it, and nothing is left on disk that the merge did not stage;
// where another file waits in conflict, the abort gives back mine exactly.
TEST(MergeAgainstGit, AFileMovedOutOfAFolderMovedAwayIntoAMovedFilesNameAfterAnEarlierMerge) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const std::string readme = "docs/sub/readme.txt";
  const std::vector<Op> added = {write(readme, "r\n"), write("todo list.txt", "t\n"), write("docs/u.h", "u\n")};
  const std::vector<Op> moves = {move("docs", "lib/docs2"), write("Docs/x", "x\n"), commit_step(),
                                 move("todo list.txt", "k/util.h"), move("lib/docs2/sub/readme.txt", "Todo list.txt")};
  struct Case {
    const char *name;
    std::vector<Op> theirs, mine;
    bool conflict;  // in `g`, edited on both sides: the merge waits, and its abort gives mine back
  };
  const auto with = [](std::vector<Op> ops, const Op &op) {
    ops.push_back(op);
    return ops;
  };
  const std::vector<Case> cases = {
      {"the file made executable here", moves, {exec(readme)}, false},
      {"the file edited here", moves, {write(readme, "r\nhere\n")}, false},
      {"the file made executable here, another file in conflict", with(moves, write("g", "there\n")),
       {exec(readme), write("g", "here\n")}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Both both;
    ASSERT_NO_FATAL_FAILURE(grow_after_an_earlier_merge(both, added, c.theirs, c.mine));
    const Tree before = both.lib_files();
    ASSERT_EQ(both.git_merge(GitMerge::Renames), !c.conflict) << "git's verdict is not the case's";
    Trace merged;
    ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
    if (c.conflict) {
      EXPECT_EQ(merged.conflicts, std::vector<std::string>{"g"});
      Tree expected = both.git_files();
      expected.erase("g");
      Tree during = both.lib_files();
      for (const char *side : {"g", "g~base", "g~mine", "g~theirs"}) during.erase(side);
      EXPECT_EQ(during, expected) << describe(during, expected);
      Trace aborted;
      ASSERT_FALSE(aborted.failed(both.abort(aborted))) << aborted.first_error();
      EXPECT_EQ(both.lib_files(), before) << describe(both.lib_files(), before);
      EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
      continue;
    }
    EXPECT_TRUE(merged.conflicts.empty()) << joined(merged.conflicts);
    EXPECT_TRUE(merged.committed);
    EXPECT_EQ(both.lib_files(), both.git_files()) << describe(both.lib_files(), both.git_files());
    EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
    EXPECT_EQ(both.staged_status(), std::vector<std::string>{});
  }
}

// A file that reached the feature branch through a merge, then moved on one branch and deleted
// on the other: the move (a rename of case of a folder above it, or of its folder with the move
// call) and the deletion both came later than the merge, so they meet as a conflict, as git's
// rename against a deletion does, instead of one counting as merged already and the other
// deciding alone. So too where the earlier merge laid the folder down over a file of the feature
// branch's at its name, or main's file over a file or a folder of the feature branch's at its
// name, and the feature branch took main's side: the files it took are main's own, not files
// written anew.
TEST(MergeAgainstGit, AMoveAndADeletionAfterAnEarlierMergeConflict) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::string folder;           // that holds the file
    std::vector<Op> theirs, mine;  // after the feature branch merged main
    std::string conflict;
    std::string kept;  // where the working tree holds the file while the conflict lasts
    std::vector<Op> in_the_way = {};  // the feature branch's own, before the earlier merge
  };
  const std::vector<Case> cases = {
      {"the folder renamed in case here, the file deleted there", "src", {remove("src/todo list.txt")},
       {case_rename("src", "Src")}, "Src/todo list.txt", "Src/todo list.txt"},
      {"a folder above it renamed in case here, the file deleted there", "k/src", {remove("k/src/todo list.txt")},
       {case_rename("k", "K")}, "K/src/todo list.txt", "K/src/todo list.txt"},
      {"the file deleted here, the folder moved there", "Docs", {move("Docs", "Docs2")},
       {remove("Docs/todo list.txt")}, "Docs2/todo list.txt", "Docs2/todo list.txt~theirs"},
      {"the folder renamed in case there, taken over a file in its name there, the file deleted here", "k/held 5",
       {case_rename("k/held 5", "k/Held 5")}, {remove("k/held 5/todo list.txt")}, "k/Held 5/todo list.txt",
       "k/Held 5/todo list.txt", {write("k/held 5", "mine\n")}},
      {"the file renamed in case there, taken over a file of its name there, the file deleted here", "k",
       {case_rename("k/todo list.txt", "k/Todo list.txt")}, {remove("k/todo list.txt")}, "k/Todo list.txt",
       "k/Todo list.txt~theirs", {write("k/todo list.txt", "mine\n")}},
      {"the file moved there, taken over a file of its name there, the file deleted here", "k",
       {move("k/todo list.txt", "m/moved.txt")}, {remove("k/todo list.txt")}, "m/moved.txt", "m/moved.txt~theirs",
       {write("k/todo list.txt", "mine\n")}},
      {"the file renamed in case there, taken over a folder in its name there, the file deleted here", "k",
       {case_rename("k/todo list.txt", "k/Todo list.txt")}, {remove("k/todo list.txt")}, "k/Todo list.txt",
       "k/Todo list.txt~theirs", {write("k/todo list.txt/inner.txt", "mine\n")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Both both;
    ASSERT_NO_FATAL_FAILURE(grow_after_an_earlier_merge(
        both, {write(c.folder + "/todo list.txt", "1\n2\n3\n"), write(c.folder + "/keep", "k\n")}, c.theirs, c.mine,
        c.in_the_way));
    EXPECT_FALSE(both.git_merge(GitMerge::Renames)) << "git merged";

    Trace merged;
    ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
    EXPECT_EQ(merged.conflicts, std::vector<std::string>{c.conflict});
    EXPECT_FALSE(merged.committed);
    EXPECT_TRUE(both.lib_files().count(c.kept)) << describe(both.lib_files(), {});
  }
}

// A file main made reaches the feature branch through a merge; then the feature branch moves it
// and main removes it, or replaces it by a folder, and main merges the feature branch. The merge
// tells a change already merged from a new one by each side's history of the file: a removal
// made after the earlier merge is new, so the move against it is a conflict, as git's
// rename/delete is, what took the file's place stays, and the moved version waits beside its new
// path. While the merge is in progress the staged status lists the conflict and what the merge
// brought, nothing of what took the file's place here, which the merge left as mine has it.
// The abort gives mine back exactly.
TEST(MergeAgainstGit, AMoveAgainstARemovalAfterAnEarlierMergeConflictsAsGitsDoes) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<Op> theirs, mine;
    std::string conflict;
    Tree during;                      // files the working tree holds while the merge is in progress
    std::vector<std::string> staged;  // what the staged status lists meanwhile
  };
  const std::string text = "1\n2\n3\n", file = "n d/todo list.txt", moved = "src/lib/Data.bin";
  const std::vector<std::string> staged = {"A src/", "A src/lib/", "A " + moved};
  const std::vector<Case> cases = {
      {"moved there, replaced here by a folder spelled in another case",
       {move(file, moved)}, {remove(file), write("n d/Todo list.txt/inner.txt", "i\n")}, moved,
       {{moved + "~theirs", "f:" + text}, {"n d/Todo list.txt/inner.txt", "f:i\n"}, {"g", "f:g\n"}}, staged},
      {"moved there, replaced here by a folder",
       {move(file, moved)}, {remove(file), write(file + "/inner.txt", "i\n")}, moved,
       {{moved + "~theirs", "f:" + text}, {file + "/inner.txt", "f:i\n"}, {"g", "f:g\n"}}, staged},
      {"moved there, deleted here", {move(file, moved)}, {remove(file)}, moved,
       {{moved + "~theirs", "f:" + text}, {"g", "f:g\n"}}, staged},
  };
  const auto run = [&](const Case &c) {
    Both both;
    ASSERT_NO_FATAL_FAILURE(grow_after_an_earlier_merge(both, {write(file, text)}, c.theirs, c.mine));
    const Tree before = both.lib_files();
    ASSERT_FALSE(both.git_merge(GitMerge::Renames)) << "git's verdict is not the case's";

    Trace merged;
    ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
    EXPECT_EQ(merged.conflicts, std::vector<std::string>{c.conflict});
    EXPECT_FALSE(merged.committed);
    EXPECT_EQ(both.lib_files(), c.during) << describe(both.lib_files(), c.during);
    EXPECT_EQ(both.staged_status(), c.staged);
    expect_library_abort_gives_back(both, before);
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// Both repositories grown to the shape of a change met after main merged the feature branch
// once: from `base`, the feature branch makes `theirs_before` and main `mine_before`, main merges
// the feature branch (cleanly in the library; git's merge commit is given the library's tree),
// then the feature branch makes `theirs` and main `mine`; main is current.
void grow_after_merging_theirs(Both &both, const std::vector<Op> &base, const std::vector<Op> &theirs_before,
                               const std::vector<Op> &mine_before, const std::vector<Op> &theirs,
                               const std::vector<Op> &mine) {
  both.apply(base);
  both.commit("root");
  ASSERT_NO_FATAL_FAILURE(both.branch_feature());
  both.apply(theirs_before);
  both.commit("theirs before");
  ASSERT_NO_FATAL_FAILURE(both.switch_both("main"));
  both.apply(mine_before);
  both.commit("mine before");
  MergeEvents earlier;
  ASSERT_EQ(both.lib.merge_start(earlier, kFeature), 0u) << earlier.first_error();
  ASSERT_TRUE(earlier.committed);
  ASSERT_EQ(both.git.run({"merge", "-q", "--no-commit", "-s", "ours", kFeature}).status, 0);
  for (const auto &entry : fs::directory_iterator(both.git.root()))
    if (entry.path().filename() != ".git") fs::remove_all(entry.path());
  for (const auto &[path, what] : both.lib_files()) {
    const fs::path at = both.git.root() / fs::u8path(path);
    fs::create_directories(at.parent_path());
    std::ofstream(at, std::ios::binary | std::ios::trunc) << what.substr(2);
  }
  ASSERT_TRUE(both.git.commit_all("merged as the library merged"));
  ASSERT_NO_FATAL_FAILURE(both.switch_both(kFeature));
  ASSERT_NO_FATAL_FAILURE(grow_both_sides(both, theirs, mine));
}

// A file moved away on both sides, its name taken: the feature branch moved it on disk and wrote
// a new file in its name, main moved it with the move call and made a folder in its name; main's
// merge of the feature branch lets the new file follow main's move, as the file's identity says.
// Then the feature branch renames a folder above the name in case and main merges again. The
// rename moved the new file, where main had moved it away, and came after the first merge: two
// moves of one file to two places, a conflict, as git's rename/rename is, instead of the
// feature branch's move counting as merged already by the file's own history, which ends where
// the first merge took it.
TEST(MergeAgainstGit, AMoveBelowAFolderRenamedInCaseAfterAnEarlierMergeConflicts) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::string folder;            // that holds the file
    std::vector<Op> theirs, mine;  // after main merged the feature branch
    std::string conflict;
    std::string theirs_version;  // where the working tree holds the feature branch's new file meanwhile
  };
  const std::vector<Case> cases = {
      {"the folder renamed in case there, another file edited here", "Docs", {case_rename("Docs", "docs")},
       {write("g", "g2\n")}, "docs/image.bin", "docs/image.bin~theirs"},
      {"the folder renamed in case there, files moved into it and out of it here", "Docs",
       {case_rename("Docs", "docs")},
       {move("deep/main.c", "Docs/nnn2"), move("Docs/image.bin/util.h", "deep/todo.txt")},
       "docs/image.bin", "docs/image.bin~theirs"},
      {"a folder above renamed in case there", "k/Docs", {case_rename("k", "K")}, {write("g", "g2\n")},
       "K/Docs/image.bin", "K/Docs/image.bin~theirs"},
  };
  const std::string text = "1\n2\n3\n4\n", made = "n\nn\nn\n";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Both both;
    const std::string file = c.folder + "/image.bin";
    ASSERT_NO_FATAL_FAILURE(grow_after_merging_theirs(
        both, {write(file, text), write("deep/k", "k\n"), write("g", "g\n")},
        {move_on_disk(file, "deep/main.c"), write("deep/main.c", text + "5\n"), write(file, made)},
        {move(file, "deep/nnn"), write(file + "/util.h", "u\n")}, c.theirs, c.mine));
    const Tree before = both.lib_files();
    ASSERT_FALSE(both.git_merge(GitMerge::Renames)) << "git merged";

    Trace merged;
    ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
    EXPECT_EQ(merged.conflicts, std::vector<std::string>{c.conflict});
    EXPECT_FALSE(merged.committed);
    const Tree during = both.lib_files();
    for (const std::string &path : {std::string("deep/nnn"), c.theirs_version}) {
      const auto found = during.find(path);
      if (found == during.end()) ADD_FAILURE() << "missing while merging: " << path << describe(during, {});
      else EXPECT_EQ(found->second, "f:" + made) << path;
    }
    Trace aborted;
    ASSERT_FALSE(aborted.failed(both.abort(aborted))) << aborted.first_error();
    EXPECT_EQ(both.lib_files(), before) << describe(both.lib_files(), before);
    EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
  }
}

// The feature branch moves a file out of its folder and puts a file in the folder's place; main
// changes the file (its executable bit, or its bytes) and renames the folder in case. Main took
// the folder in through a merge, which numbered its nodes apart from the feature branch's, and
// main's own folders took the folder's numbers there. The feature branch's move takes main's
// file along, with main's change: the merge stages main's version there, so the disk is what the
// merge staged and the abort gives main back, where the merge staged the base's version and the
// abort refused over the moved file as if the user had changed it. Git's rename/rename gives the
// moved file main's change as well.
TEST(MergeAgainstGit, AFileMovedThereAndChangedHereInAFolderRenumberedByAMergeIsStagedAsWritten) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    bool executable;  // in the base
    Op change;        // here
    std::string moved;  // the moved file while the merge is in progress, as git's
  };
  // Long enough a text for git to find the rename of the edited file.
  const std::string file = "k/r.txt", moved = "n d/util.h", text = "1\n2\n3\n4\n5\n6\n7\n8\n",
                    edited = "1\n2\n3\n4\n5\n6\n7\nhere\n";
  const std::vector<Case> cases = {
      {"the bit cleared here", true, no_exec(file), "f:" + text},
      {"the bit set here", false, exec(file), "x:" + text},
      {"the bytes changed here", false, write(file, edited), "f:" + edited},
  };
  const auto run = [&](const Case &c) {
    Both both;
    std::vector<Op> theirs_before = {write("c.txt", "c\n"), commit_step(), write("k/p/u.h", "u\n"), commit_step(),
                                     write(file, text), write("k/l.md", "l\n")};
    if (c.executable) theirs_before.push_back(exec(file));
    ASSERT_NO_FATAL_FAILURE(grow_after_merging_theirs(
        both, {write("g", "g\n")}, theirs_before, {write("f/s/q/z.txt", "z\n")},
        {move(file, moved), remove("k"), write("k", "theirs k\n")}, {c.change, commit_step(), case_rename("k", "K")}));
    const Tree before = both.lib_files();
    ASSERT_FALSE(both.git_merge(GitMerge::Renames)) << "git merged";

    Trace merged;
    ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
    EXPECT_FALSE(merged.conflicts.empty());
    EXPECT_FALSE(merged.committed);
    const Tree during = both.lib_files(), in_git = both.git_files();
    ASSERT_EQ(during.count(moved), 1u) << describe(during, in_git);
    ASSERT_EQ(in_git.count(moved), 1u) << describe(during, in_git);
    EXPECT_EQ(during.at(moved), c.moved);
    EXPECT_EQ(in_git.at(moved), c.moved);
    EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
    expect_library_abort_gives_back(both, before);
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// The feature branch moves a file out of a folder and puts a file in the folder's place; main
// renames the folder in case. Names are one node whatever their case: main's folder is the
// base's, renamed, whether main took it in through a merge (which numbers main's nodes apart from
// the feature branch's, main's own folders taking the folder's numbers) or holds it from the
// base. Either way the file is moved two ways, out of the folder there and along with the
// folder's new spelling here, and the merge stops there as git's rename/rename does, both places
// in the working tree. Numbered apart, the comparison took a folder of main's own at the base
// folder's index, holding a folder at the index of one below the base folder, for the base
// folder moved away, read the rename as a folder made anew and merged the move cleanly, taking
// the file out of main's folder.
TEST(MergeAgainstGit, AFolderRenamedInCaseIsOneFolderWhereAMergeNumberedItApart) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const std::string text = "1\n2\n3\n4\n5\n6\n7\n8\n";
  const std::vector<Op> folder = {write("c.txt", "c\n"), commit_step(), write("k/p/u.h", "u\n"), commit_step(),
                                  write("k/r.txt", text), write("k/l.md", "l\n")};
  const std::vector<Op> own = {write("f/s/q/z.txt", "z\n")};
  const std::vector<Op> theirs = {move("k/r.txt", "n d/util.h"), remove("k"), write("k", "theirs k\n")};
  const std::vector<Op> mine = {case_rename("k", "K")};
  for (const bool apart : {false, true}) {
    SCOPED_TRACE(apart ? "main took the folder in through a merge" : "the folder in the base");
    Both both;
    if (apart) {
      ASSERT_NO_FATAL_FAILURE(grow_after_merging_theirs(both, {write("g", "g\n")}, folder, own, theirs, mine));
    } else {
      std::vector<Op> base = {write("g", "g\n")};
      base.insert(base.end(), folder.begin(), folder.end());
      base.insert(base.end(), own.begin(), own.end());
      ASSERT_NO_FATAL_FAILURE(both.grow(base, theirs, mine));
    }
    const Tree before = both.lib_files();
    ASSERT_FALSE(both.git_merge(GitMerge::Renames)) << "git merged";

    Trace merged;
    ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
    EXPECT_FALSE(merged.committed);
    std::vector<std::string> conflicts = merged.conflicts;
    std::sort(conflicts.begin(), conflicts.end());
    EXPECT_EQ(conflicts, (std::vector<std::string>{"K", "n d/util.h"}));
    const Tree during = both.lib_files(), in_git = both.git_files();
    for (const std::string path : {"K/r.txt", "n d/util.h"}) {
      ASSERT_EQ(in_git.count(path), 1u) << path << describe(during, in_git);
      EXPECT_EQ(in_git.at(path), "f:" + text) << path;
      ASSERT_EQ(during.count(path), 1u) << path << describe(during, in_git);
      EXPECT_EQ(during.at(path), "f:" + text) << path;
    }
    expect_library_abort_gives_back(both, before);
  }
}

// Merges theirs (git merged them already) and expects git's clean merge: a commit, git's files,
// git's change list where the library's is meant to be the same, and a clean status after.
void expect_clean_merge_as_git(Both &both, bool same_change_list) {
  Trace merged;
  ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
  EXPECT_TRUE(merged.conflicts.empty()) << joined(merged.conflicts);
  ASSERT_TRUE(merged.committed);
  EXPECT_EQ(both.lib_files(), both.git_files()) << describe(both.lib_files(), both.git_files());
  if (same_change_list) {
    EXPECT_EQ(both.lib_diff(both.mine_head, hash_of(merged.committed->revision)), both.git_diff("HEAD^1", "HEAD"));
  }
  EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
}

// A name that main gave up and made again in a commit of its own (a folder replaced by a file of
// its name, or the other way round) reaches the feature
// branch through a merge, which numbers its nodes apart from main's; the feature branch then
// renames it in case. main's old node of that name still holds a place in main's revision, where
// the feature branch keeps the name's live node: a switch to the feature branch and back, and
// then the merge, bring the rename, as git's do.
TEST(MergeAgainstGit, ACaseRenameOfANameMadeAgainReachesSwitchAndMergeAfterAnEarlierMerge) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<Op> added, theirs;
    // The library's change list from mine to the merge is not git's: a folder renamed is one
    // change there, where git lists its files.
    bool own_change_list = false;
  };
  const std::string text = "1\n2\n3\n";
  const std::vector<Case> cases = {
      {"a file in a folder's place",
       {write("deep/a/b/run.sh", "r\n"), commit_step(), remove("deep/a/b"), write("deep/a/b", text)},
       {case_rename("deep/a/b", "deep/a/B")}},
      {"a folder in a file's place",
       {write("deep/a/b", text), commit_step(), remove("deep/a/b"), write("deep/a/b/inner.txt", "i\n")},
       {case_rename("deep/a/b", "deep/a/B")}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Both both;
    ASSERT_NO_FATAL_FAILURE(grow_after_an_earlier_merge(both, c.added, c.theirs, {write("g", "g2\n")}));
    for (const char *branch : {kFeature, "main"}) {
      SCOPED_TRACE(std::string("after switching to ") + branch);
      ASSERT_NO_FATAL_FAILURE(both.switch_both(branch));
      EXPECT_EQ(both.lib_files(), both.git_files()) << describe(both.lib_files(), both.git_files());
    }
    ASSERT_TRUE(both.git_merge(GitMerge::Renames)) << "git did not merge";

    ASSERT_NO_FATAL_FAILURE(expect_clean_merge_as_git(both, !c.own_change_list));
  }
}

// A file main made met a file or a folder the feature branch made of its name in the feature
// branch's merge of main, which took main's side; the feature branch then renames the file in
// case or moves it, and main edits it. The file the feature branch took is main's own, not one
// made anew there: main's edit follows the move, as git's rename detection has it, and the
// merge is clean.
TEST(MergeAgainstGit, AnEditHereFollowsAMoveThereOfAFileTakenFromHereInAnEarlierMerge) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<Op> in_the_way, theirs;
  };
  const std::string file = "k/todo list.txt";
  const std::vector<Case> cases = {
      {"over a file of its name, renamed in case", {write(file, "mine\n")}, {case_rename(file, "k/Todo list.txt")}},
      {"over a file of its name, moved", {write(file, "mine\n")}, {move(file, "m/moved.txt")}},
      {"over a folder of its name, renamed in case", {write(file + "/inner.txt", "mine\n")},
       {case_rename(file, "k/Todo list.txt")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Both both;
    ASSERT_NO_FATAL_FAILURE(grow_after_an_earlier_merge(both, {write(file, "1\n2\n3\n"), write("k/keep", "k\n")},
                                                        c.theirs, {write(file, "1\n2\n3\nhere\n")}, c.in_the_way));
    ASSERT_TRUE(both.git_merge(GitMerge::Renames)) << "git did not merge";

    ASSERT_NO_FATAL_FAILURE(expect_clean_merge_as_git(both, true));
  }
}

// The feature branch moves a file away, deletes its folder and makes the folder anew in another
// case with a new file of the file's name in another case; main changes the file where it was.
// The new file is another file, however the two states number their nodes (apart, where the
// file reached one branch through a merge, or alike, where the merge gives the new file the slot
// the old one had in mine): main's change follows the move, as git's rename detection has it,
// and the change lists name the new file an addition and the moved one a rename.
TEST(MergeAgainstGit, ANewFileInTheNameOfAMovedOneInAnotherCaseIsAnotherFile) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  enum class Made {
    InTheBase,       // before the feature branch was made
    OnMain,          // and merged into the feature branch
    OnTheFeature,    // merged into main, and main merged back into the feature branch
  };
  struct Case {
    const char *name;
    Made made;
    std::vector<Op> mine;
  };
  const std::string text = "1\n2\n3\n";
  const std::vector<Case> cases = {
      {"made executable here", Made::InTheBase, {exec("docs/s.bin")}},
      {"made executable here, the file made on main", Made::OnMain, {exec("docs/s.bin")}},
      {"made executable here, the file made there", Made::OnTheFeature, {exec("docs/s.bin")}},
  };
  const std::vector<Op> theirs = {move("docs/s.bin", "src/lib/data.bin"), commit_step(), remove("docs"),
                                  commit_step(), write("Docs/S.bin", "new one\n"), commit_step(),
                                  exec("src/lib/data.bin")};
  const auto merge_into_current = [](Both &both, const std::string &branch) {
    MergeEvents merged;
    ASSERT_EQ(both.lib.merge_start(merged, branch), 0u) << merged.first_error();
    ASSERT_TRUE(merged.committed);
    ASSERT_TRUE(both.git.merge(branch));
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Both both;
    switch (c.made) {
      case Made::InTheBase:
        ASSERT_NO_FATAL_FAILURE(both.grow({write("docs/s.bin", text), write("g", "g\n")}, theirs, c.mine));
        break;
      case Made::OnMain:
        ASSERT_NO_FATAL_FAILURE(grow_after_an_earlier_merge(both, {write("docs/s.bin", text)}, theirs, c.mine));
        break;
      case Made::OnTheFeature:
        both.apply({write("g", "g\n")});
        both.commit("root");
        ASSERT_NO_FATAL_FAILURE(both.branch_feature());
        both.apply({write("docs/s.bin", text)});
        both.commit("made there");
        ASSERT_NO_FATAL_FAILURE(both.switch_both("main"));
        both.apply({write("a", "a\n"), write("b", "b\n"), write("c", "c\n")});
        both.commit("made here");
        ASSERT_NO_FATAL_FAILURE(merge_into_current(both, kFeature));
        ASSERT_NO_FATAL_FAILURE(both.switch_both(kFeature));
        ASSERT_NO_FATAL_FAILURE(merge_into_current(both, "main"));
        ASSERT_NO_FATAL_FAILURE(grow_both_sides(both, theirs, c.mine));
        break;
    }
    ASSERT_TRUE(both.git_merge(GitMerge::Renames)) << "git did not merge";

    ASSERT_NO_FATAL_FAILURE(expect_clean_merge_as_git(both, true));
  }
}

// A folder main made reaches the feature branch through a merge, which numbers its nodes apart
// from main's; the feature branch then renames a file in it in case, nothing else, so the folder
// keeps its content. The comparison walks such a folder and finds the rename there: it is one
// change, not a second copy of it that the merge would write over this side's own version of
// the file. main's own work on the file is kept as git's merge keeps it.
TEST(MergeAgainstGit, ACaseRenameInAFolderAnEarlierMergeNumberedApartIsOneChange) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<Op> mine;
    std::vector<std::string> conflicts;  // empty: a clean merge, git's tree
  };
  const std::string text = "1\n2\n3\n", edited = "1\n2\nhere\n";
  const std::vector<Case> cases = {
      {"the file edited here", {write("d/x.txt", edited)}, {}},
      {"the file made executable here", {exec("d/x.txt")}, {}},
      {"another file edited here", {write("g", "g2\n")}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Both both;
    // The feature branch's own files come first, so main's folder takes other places there.
    both.apply({write("g", "g\n")});
    both.commit("root");
    ASSERT_NO_FATAL_FAILURE(both.branch_feature());
    both.apply({write("f/one", "1\n"), write("f/two", "2\n"), write("f/three", "3\n")});
    both.commit("own");
    ASSERT_NO_FATAL_FAILURE(both.switch_both("main"));
    both.apply({write("d/x.txt", text), write("d/keep", "k\n")});
    both.commit("added");
    ASSERT_NO_FATAL_FAILURE(both.switch_both(kFeature));
    MergeEvents earlier;
    ASSERT_EQ(both.lib.merge_start(earlier, "main"), 0u) << earlier.first_error();
    ASSERT_TRUE(earlier.committed);
    ASSERT_TRUE(both.git.merge("main"));
    both.apply({case_rename("d/x.txt", "d/X.txt")});
    both.theirs_head = both.commit("theirs");
    ASSERT_NO_FATAL_FAILURE(both.switch_both("main"));
    both.apply(c.mine);
    both.mine_head = both.commit("mine");
    ASSERT_EQ(both.git.run({"clean", "-fdq"}).status, 0);
    const Tree before = both.lib_files();
    const bool git_clean = both.git_merge(GitMerge::Renames);

    Trace merged;
    ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
    EXPECT_EQ(merged.conflicts, c.conflicts);
    if (c.conflicts.empty()) {
      EXPECT_TRUE(git_clean) << "git's verdict is not the case's";
      ASSERT_TRUE(merged.committed);
      EXPECT_EQ(both.lib_files(), both.git_files()) << describe(both.lib_files(), both.git_files());
      EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
      continue;
    }
    EXPECT_FALSE(merged.committed);
    Trace aborted;
    ASSERT_FALSE(aborted.failed(both.abort(aborted))) << aborted.first_error();
    EXPECT_EQ(both.lib_files(), before) << describe(both.lib_files(), before);
    EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
  }
}

// A folder the feature branch made, in a folder both hold, reaches main through a merge, which
// numbers its nodes apart from the feature branch's; main's own new folder and its file of the
// same name (in another folder) took those numbers on main first. The feature branch then renames
// its file in case. The node main holds at the renamed node's number, under a parent of the same
// number and with a name of the same hash, is another file: the comparison of main's revision with
// the feature branch's finds the rename all the same, so the change list names it, as git's does,
// and a switch to the feature branch writes the new spelling, as git's checkout does.
TEST(MergeAgainstGit, ACaseRenameInAFolderMergedApartBesideANameOfTheSameNumbersIsFound) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  Both both;
  both.apply({write("p/keep", "k\n"), write("g", "g\n")});
  both.commit("root");
  ASSERT_NO_FATAL_FAILURE(both.branch_feature());
  both.apply({write("p/n/readme.txt", "r\n")});
  both.commit("theirs");
  ASSERT_NO_FATAL_FAILURE(both.switch_both("main"));
  both.apply({write("d/readme.txt", "other\n")});
  both.commit("mine");
  MergeEvents earlier;
  ASSERT_EQ(both.lib.merge_start(earlier, kFeature), 0u) << earlier.first_error();
  ASSERT_TRUE(earlier.committed);
  ASSERT_TRUE(both.git.merge(kFeature));
  const Hash32 merged = hash_of(earlier.committed->revision);
  ASSERT_NO_FATAL_FAILURE(both.switch_both(kFeature));
  both.apply({case_rename("p/n/readme.txt", "p/n/Readme.txt")});
  const Hash32 renamed = both.commit("renamed");
  ASSERT_NO_FATAL_FAILURE(both.switch_both("main"));
  EXPECT_EQ(both.lib_files(), both.git_files()) << describe(both.lib_files(), both.git_files());

  EXPECT_EQ(both.lib_diff(merged, renamed), both.git_diff("main", kFeature));
  ASSERT_NO_FATAL_FAILURE(both.switch_both(kFeature));
  EXPECT_EQ(both.lib_files(), both.git_files()) << describe(both.lib_files(), both.git_files());
  EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
}

// This side moved a folder away and made a file of the folder's name (in its spelling or
// another case) in its place; the other side deleted the folder. The move meets the deletion
// as a conflict, as git's rename/delete does, and the file made in the folder's place stays
// this side's: the merge stages no deletion of it, a status scan finds nothing of the user's
// there, and the abort gives this side's tree back.
TEST(MergeAgainstGit, AFileInPlaceOfAFolderMovedAwayOutlivesTheFoldersDeletion) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::string folder, file;  // the base's folder; the file made in its place here
  };
  const std::vector<Case> cases = {
      {"the file named as the folder was", "notes", "notes"},
      {"the file named in another case", "Notes", "notes"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Both both;
    ASSERT_NO_FATAL_FAILURE(both.grow({write(c.folder + "/r.txt", "1\n2\n3\n"), write("g", "g\n")},
                                      {remove(c.folder)},
                                      {move(c.folder, "n d/moved"), write(c.file, "file\n")}));
    const Tree before = both.lib_files();
    ASSERT_FALSE(both.git_merge(GitMerge::Renames)) << "git merged";

    Trace merged;
    ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
    EXPECT_EQ(merged.conflicts, std::vector<std::string>{"n d/moved/r.txt"});
    EXPECT_EQ(both.lib_files().count(c.file), 1u) << describe(both.lib_files(), {});
    for (const std::string &line : both.status())
      EXPECT_EQ(line.find(" " + c.file), std::string::npos) << line;
    Trace aborted;
    ASSERT_FALSE(aborted.failed(both.abort(aborted))) << aborted.first_error();
    EXPECT_EQ(both.lib_files(), before) << describe(both.lib_files(), before);
    EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
  }
}

// Theirs moved the file out of the folder and put a file in the folder's place, spelled as the
// folder was or renamed in case after; here the file was renamed in case and edited where it
// stood. The file's two ways meet as a conflict inside the folder, which so stays; theirs' file
// meets the folder as a conflict at the folder's path, spelled as here, and waits beside it. Each
// conflict the merge names is listed by status, also after a scan; the abort gives mine back,
// and the conflicts settled as the tree lays them out, each by its name or the whole tree at
// once (the folder's settlement takes the conflict inside along), commit it without side files
// left. Git stops as well.
TEST(MergeAgainstGit, AFileInPlaceOfAFolderHoldingAConflictConflictsAtTheFolder) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<Op> respelled;  // theirs' steps after the file took the folder's place
  };
  const std::vector<Case> cases = {
      {"the file named as the folder", {}},
      {"the file renamed in case after", {case_rename("k", "K")}},
  };
  const std::vector<std::string> conflicts = {"k", "k/d/X"};
  enum class Ending { Abort, EachByName, WholeTree };
  for (const Ending ending : {Ending::Abort, Ending::EachByName, Ending::WholeTree}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (ending == Ending::Abort        ? ", abort"
                                          : ending == Ending::EachByName ? ", each settled by name"
                                                                         : ", the whole tree settled"));
      Both both;
      std::vector<Op> theirs = {move("k/d/x", "y"), remove("k"), write("k", "theirs' file\n")};
      if (!c.respelled.empty()) theirs.push_back(commit_step());
      theirs.insert(theirs.end(), c.respelled.begin(), c.respelled.end());
      ASSERT_NO_FATAL_FAILURE(both.grow({write("k/d/x", "1\n2\n3\n"), write("g", "g\n")}, theirs,
                                        {case_rename("k/d/x", "k/d/X"), write("k/d/X", "1\n2\nhere\n")}));
      const Tree before = both.lib_files();
      ASSERT_FALSE(both.git_merge(GitMerge::Renames)) << "git merged";

      Trace merged;
      ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
      std::vector<std::string> reported = merged.conflicts;
      std::sort(reported.begin(), reported.end());
      EXPECT_EQ(reported, conflicts);
      const Tree during = both.lib_files();
      EXPECT_EQ(during.count("k/d/X"), 1u) << describe(during, {});
      EXPECT_EQ(during.count("k~theirs"), 1u) << describe(during, {});
      EXPECT_EQ(during.count("K"), 0u) << describe(during, {});
      EXPECT_EQ(both.staged_conflicts(), conflicts);
      // A scan keeps what it finds, and the conflicts stand all the same.
      (void)both.scanned_status();
      EXPECT_EQ(both.staged_conflicts(), conflicts);

      if (ending == Ending::Abort) {
        Trace aborted;
        ASSERT_FALSE(aborted.failed(both.abort(aborted))) << aborted.first_error();
        EXPECT_EQ(both.lib_files(), before) << describe(both.lib_files(), before);
        EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
        continue;
      }
      // As the working tree holds them.
      MergeEvents settled;
      ASSERT_EQ(both.lib.resolve(settled, ending == Ending::EachByName ? conflicts : std::vector<std::string>{}), 0u)
          << settled.first_error();
      // Named by its own name, the file inside is also named by the folder's settlement.
      const std::set<std::string> resolved(settled.resolved.begin(), settled.resolved.end());
      EXPECT_EQ(resolved, std::set<std::string>(conflicts.begin(), conflicts.end()));
      MergeEvents committed;
      ASSERT_EQ(both.lib.commit(committed, "settled"), 0u) << committed.first_error();
      ASSERT_TRUE(committed.committed);
      EXPECT_EQ(hash_of(committed.committed->parent_other), both.theirs_head);
      const Tree after = both.lib_files();
      EXPECT_EQ(after.count("k/d/X"), 1u) << describe(after, {});
      for (const std::string side : {"k~theirs", "k/d/X~base", "k/d/X~mine", "k/d/X~theirs"})
        EXPECT_EQ(after.count(side), 0u) << side << describe(after, {});
      EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
    }
  }
}

// Theirs lays a folder where mine keeps a file: the merge stops there with theirs' folder in the
// file's place and mine's file beside it. Settled as the working tree holds it (theirs' folder
// taken whole), the merge is still the user's to abort, which gives mine back exactly, as git's
// abort does after the same layout is added. Also where the file's bytes merge cleanly from both
// sides (theirs moved them away unchanged, or mine only renamed their folder in case), which
// leaves nothing in the settled path to tell the user's work from the merge's. Or it is
// committed with the side files still there, as a power cut in the resolve before their removal
// reached the disk leaves them: the commit takes them away, beside a settled folder as beside a
// settled file. And the other way round: a folder mine made in the name of a file it moved away,
// spelled in another case, against theirs' edit of the file, which waits beside the folder under
// the folder's spelling.
TEST(MergeAgainstGit, AFileAgainstAFolderSettledAsTheTreeHoldsItIsAbortedBackToMine) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<Op> base, theirs, mine;
    std::vector<std::string> conflicts;
    GitMerge git_merge = GitMerge::Renames;  // the merge of git's that stops as well
  };
  const std::vector<Case> cases = {
      {"moved into a folder of its own name there, edited here",
       {write("k/r.txt", "1\n2\n3\n"), write("k/g", "g\n")},
       {move("k/r.txt", "aside"), move("aside", "k/r.txt/r.txt"), write("k/r.txt/r.txt", "1\n2\nthere\n")},
       {write("k/r.txt", "1\n2\nhere\n")},
       {"k/r.txt"}},
      {"moved away there with another moved into a folder in its name, the folder renamed in case here",
       {write("notes/Box/main.c", "int main;\n"), write("notes/Box/r.txt", "1\n2\n3\n"), write("g", "g\n")},
       {move("notes/Box/r.txt", "U.txt"), move("notes/Box/main.c", "notes/Box/r.txt/main.c")},
       {remove("notes/Box/main.c"), case_rename("notes", "Notes"), commit_step(), write("U.txt/inner.txt", "g\n")},
       {"Notes/Box/r.txt", "U.txt"}},
      // Git, following the move, merges; without renames it stops at a modify/delete.
      {"moved away with the call here to where theirs put its bytes, a folder made in its name in another case "
       "here, edited there",
       {write("p", "1\n2\n3\n"), write("g", "g\n")}, {write("p", "1\n2\nthere\n"), write("e/y", "1\n2\n3\n")},
       {move("p", "e/y"), write("P/inner", "i\n")},
       {"P"},
       GitMerge::NoRenames},
  };
  const auto is_side_file = [](const std::string &path) {
    return path.ends_with("~mine") || path.ends_with("~theirs") || path.ends_with("~base");
  };
  for (const bool commit : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (commit ? ", committed with the side files back" : ", aborted"));
      Both both;
      ASSERT_NO_FATAL_FAILURE(both.grow(c.base, c.theirs, c.mine));
      const Tree before = both.lib_files();
      ASSERT_FALSE(both.git_merge(c.git_merge)) << "git merged";
      Trace merged;
      ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
      std::vector<std::string> reported = merged.conflicts;
      std::sort(reported.begin(), reported.end());
      EXPECT_EQ(reported, c.conflicts);
      Tree sides = both.lib_files();
      std::erase_if(sides, [&](const auto &entry) { return !is_side_file(entry.first); });
      EXPECT_FALSE(sides.empty()) << describe(both.lib_files(), {});
      MergeEvents settled;
      ASSERT_EQ(both.lib.resolve(settled, c.conflicts), 0u) << settled.first_error();
      const std::set<std::string> resolved(settled.resolved.begin(), settled.resolved.end());
      for (const std::string &path : c.conflicts) EXPECT_EQ(resolved.count(path), 1u) << path;
      if (!commit) {
        ASSERT_EQ(both.git.run({"add", "-A"}).status, 0);
        ASSERT_NO_FATAL_FAILURE(abort_both_back_to(both, before));
        continue;
      }
      Tree settled_tree = both.lib_files();
      for (const auto &[path, what] : sides) both.lib.write(path, what.substr(2));
      MergeEvents committed;
      ASSERT_EQ(both.lib.commit(committed, "settled"), 0u) << committed.first_error();
      ASSERT_TRUE(committed.committed);
      EXPECT_EQ(both.lib_files(), settled_tree) << describe(both.lib_files(), settled_tree);
      EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
    }
  }
}

// Theirs moved a file into a folder made where mine added a file of that name, and put another
// file in the moved one's name in another case (moved there, or written anew): the folder's
// conflict holds the move back, so the file stays in its name and theirs' other file meets it
// there, a conflict of its own. Each side taken whole and committed leaves one spelling of the
// name, nothing for a scan to find and a tree that stages whole; taking mine gives mine back.
TEST(MergeAgainstGit, ANameAFolderConflictKeepsMeetsWhatArrivesInItsOtherSpelling) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const std::vector<Op> base = {write("Docs", "docs file\n"), write("n d/data.bin", "B data\n"), write("g", "g\n")};
  const std::vector<Op> mine = {write("src", "ours src\n")};
  const std::vector<std::pair<const char *, Op>> arrivals = {{"moved there", move("n d/data.bin", "docs")},
                                                             {"written there", write("docs", "new docs\n")}};
  for (const auto &[arrival, op] : arrivals) {
    for (const bool theirs : {false, true}) {
      SCOPED_TRACE(std::string(arrival) + (theirs ? ", theirs taken" : ", mine taken"));
      Both both;
      ASSERT_NO_FATAL_FAILURE(both.grow(base, {move("Docs", "src/run.sh"), commit_step(), op}, mine));
      const Tree before = both.lib_files();
      Trace merged;
      ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
      std::vector<std::string> reported = merged.conflicts;
      std::sort(reported.begin(), reported.end());
      EXPECT_EQ(reported, (std::vector<std::string>{"Docs", "src"}));
      MergeEvents settled;
      ASSERT_EQ(theirs ? both.lib.resolve_theirs(settled, {}) : both.lib.resolve_mine(settled, {}), 0u)
          << settled.first_error();
      MergeEvents committed;
      ASSERT_EQ(both.lib.commit(committed, "settled"), 0u) << committed.first_error();
      const Tree after = both.lib_files();
      EXPECT_EQ(after.count("docs"), 0u) << describe(after, {});
      EXPECT_EQ(after.count(theirs ? "src/run.sh" : "src"), 1u) << describe(after, {});
      if (!theirs) {
        EXPECT_EQ(after, before) << describe(after, before);
      }
      EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
      Events staged;
      EXPECT_EQ(both.lib.stage(staged, {both.lib.root().string()}), 0u) << first_error(staged);
    }
  }
}

// Theirs moved a file into a place where the merge meets something of mine: a file mine added
// in that name, a file mine added in the name of the folder the move goes into, or a file that
// arrives in the name of another file whose own move waits in a conflict (in either spelling,
// also where mine renamed the arriving file or its folder in case, or deleted it, so that the
// arrival is in conflict with mine's work too: it meets the waiting file in its name, one
// spelling in the tree, never a second one beside it or written over it). The conflict holds the
// move back, and the file waits in its old place. Taking theirs completes the move, by name or
// the whole working copy: the old place goes, as in theirs' tree (and git's), instead of the
// commit storing the file twice. Where mine edited the file there, or the user edited it on disk
// during the merge, it stays, the user's work; where the user removed it, the removal is staged.
// Taking mine after theirs, or the abort, gives mine's tree back.
TEST(MergeAgainstGit, TakingTheirsCompletesAMoveAConflictHeldBack) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Shape {
    std::string name;
    std::vector<Op> base, theirs, mine;
    std::vector<std::string> conflicts;
    std::string source;   // the moved file's old place
    bool edited_on_disk;  // the user edits it there while the merge is in progress
    Tree theirs_taken;    // the tree once theirs is taken and committed
    bool removed_on_disk = false;  // the user removes it there while the merge is in progress
    std::string source_before = {};  // the old place as mine's tree spells it, when that differs
    std::optional<Tree> mine_taken = {};  // once mine is taken again, when not mine's tree as it was
  };
  const std::string &text = merge_table::kText;
  std::vector<Shape> shapes = {
      {"a file moved there into a name added here",
       {write("a.txt", text), write("g", "g\n")}, {move("a.txt", "b.txt")}, {write("b.txt", "own\n")},
       {"b.txt"}, "a.txt", false, {{"b.txt", "f:" + text}, {"g", "f:g\n"}}},
      {"a file moved there into a folder in the name of a file added here",
       {write("a.txt", text), write("g", "g\n")}, {move("a.txt", "src/a.txt")}, {write("src", "ours src\n")},
       {"src"}, "a.txt", false, {{"src/a.txt", "f:" + text}, {"g", "f:g\n"}}},
      {"a file moved there into a folder in the name of a file added here, another moved there into its name "
       "in another case",
       {write("Docs", "docs file\n"), write("n d/data.bin", "B data\n"), write("g", "g\n")},
       {move("Docs", "src/run.sh"), commit_step(), move("n d/data.bin", "docs")}, {write("src", "ours src\n")},
       {"Docs", "src"}, "n d/data.bin", false,
       {{"Docs", "f:B data\n"}, {"src/run.sh", "f:docs file\n"}, {"g", "f:g\n"}}},
      {"a file moved and edited there, edited here",
       {write("a.txt", text), write("g", "g\n")}, {move("a.txt", "b.txt"), write("b.txt", merge_table::kThere)},
       {write("a.txt", merge_table::kHere)}, {"b.txt"}, "a.txt", false,
       {{"a.txt", "f:" + merge_table::kHere}, {"b.txt", "f:" + merge_table::kThere}, {"g", "f:g\n"}}},
      {"a file moved there into a name added here, edited on disk during the merge",
       {write("a.txt", text), write("g", "g\n")}, {move("a.txt", "b.txt")}, {write("b.txt", "own\n")},
       {"b.txt"}, "a.txt", true, {{"a.txt", "f:the user's\n"}, {"b.txt", "f:" + text}, {"g", "f:g\n"}}},
      {"a file moved there into a name added here, removed on disk during the merge",
       {write("a.txt", text), write("g", "g\n")}, {move("a.txt", "b.txt")}, {write("b.txt", "own\n")},
       {"b.txt"}, "a.txt", false, {{"b.txt", "f:" + text}, {"g", "f:g\n"}}, true},
      // An empty file has no stored bytes to compare the old place with.
      {"an empty file moved there into a name added here",
       {write("a.txt", ""), write("g", "g\n")}, {move("a.txt", "b.txt")}, {write("b.txt", "own\n")},
       {"b.txt"}, "a.txt", false, {{"b.txt", "f:"}, {"g", "f:g\n"}}},
      {"an empty file moved and written there into the name of a folder added here",
       {write("a.txt", ""), write("g", "g\n")}, {move("a.txt", "b.txt"), write("b.txt", merge_table::kThere)},
       {write("b.txt/inner", "in\n")}, {"b.txt"}, "a.txt", false,
       {{"b.txt", "f:" + merge_table::kThere}, {"g", "f:g\n"}}},
  };
  const std::vector<std::pair<const char *, Op>> arriving_work = {{"its folder renamed in case here", case_rename("k", "K")},
                                                                  {"renamed in case here", case_rename("k/x", "k/X")},
                                                                  {"deleted here", remove("k/x")}};
  for (const char *arrival : {"D/U", "D/u"}) {
    for (const auto &[work, op] : arriving_work) {
      shapes.push_back({"a file moved there into the name of a file whose own move waits in a conflict, as " +
                            std::string(arrival) + ", " + work,
                        {write("D/u", "u\n"), write("k/x", "x\n"), write("g", "g\n")},
                        {move("D/u", "n/y"), move("k/x", arrival)},
                        {write("n/y", "mine\n"), op},
                        {"D/u", "n/y"},
                        "D/u",
                        false,
                        {{"D/u", "f:x\n"}, {"n/y", "f:u\n"}, {"g", "f:g\n"}}});
    }
  }
  // The waiting file's own conflict is its edit here against theirs' edit and move; a file theirs
  // moves into its name, which mine deleted, arrives against nothing of mine's: it meets the
  // waiting file there whatever the case of the name or of its folder, which theirs may rename.
  const struct {
    const char *arrival;
    bool folder_renamed;
  } arrivals[] = {{"d/k", false}, {"d/K", false}, {"D/K", true}, {"D/k", true}};
  for (const auto &[arrival, folder_renamed] : arrivals) {
    const std::string folder = folder_renamed ? "D" : "d";
    std::vector<Op> there;
    if (folder_renamed) {
      there.push_back(case_rename("d", "D"));
      there.push_back(commit_step());
    }
    for (Op op : {move(folder + "/k", "n/x"), write("n/x", merge_table::kThere), move("s/m", arrival)})
      there.push_back(std::move(op));
    Shape shape{"a file moved there into the name of a file whose own edited move waits in a conflict, deleted "
                "here, as " + std::string(arrival) + (folder_renamed ? ", the folder renamed in case there" : ""),
                {write("d/k", text), write("s/m", "m\n"), write("g", "g\n")},
                there,
                {write("d/k", merge_table::kHere), remove("s/m")},
                {folder + "/k", "n/x"},
                folder + "/k",
                false,
                {{folder + "/k", "f:m\n"}, {"n/x", "f:" + merge_table::kThere}, {"g", "f:g\n"}}};
    std::sort(shape.conflicts.begin(), shape.conflicts.end());
    shape.source_before = "d/k";
    if (folder_renamed) shape.mine_taken = Tree{{"D/k", "f:" + merge_table::kHere}, {"g", "f:g\n"}};
    shapes.push_back(std::move(shape));
  }
  enum class Ending { TheirsByName, TheirsWhole, TheirsThenMine, TheirsThenAbort };
  for (const Shape &shape : shapes) {
    for (const Ending ending :
         {Ending::TheirsByName, Ending::TheirsWhole, Ending::TheirsThenMine, Ending::TheirsThenAbort}) {
      SCOPED_TRACE(std::string(shape.name) + (ending == Ending::TheirsByName     ? ", theirs taken by name"
                                              : ending == Ending::TheirsWhole    ? ", theirs taken whole"
                                              : ending == Ending::TheirsThenMine ? ", theirs then mine taken"
                                                                                 : ", theirs taken, then aborted"));
      Both both;
      ASSERT_NO_FATAL_FAILURE(both.grow(shape.base, shape.theirs, shape.mine));
      Tree before = both.lib_files();
      Trace merged;
      ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
      std::vector<std::string> reported = merged.conflicts;
      std::sort(reported.begin(), reported.end());
      ASSERT_EQ(reported, shape.conflicts);
      ASSERT_EQ(both.lib_files().count(shape.source), 1u) << "the move is not held back";
      {
        // One spelling of each name, and mine's version of the waiting file kept, in its name or
        // beside it as mine's side of a conflict there.
        const Tree during = both.lib_files();
        std::map<std::string, std::string> spellings;
        for (const auto &[path, bytes] : during) {
          std::string lower = path;
          std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
          const auto [at, added] = spellings.emplace(lower, path);
          EXPECT_TRUE(added) << at->second << " beside " << path << "\n" << describe(during, before);
        }
        const auto side = during.find(shape.source + "~mine");
        const std::string &mine = before.at(shape.source_before.empty() ? shape.source : shape.source_before);
        EXPECT_TRUE(during.at(shape.source) == mine || (side != during.end() && side->second == mine))
            << describe(during, before);
      }
      if (shape.edited_on_disk) {
        both.lib.write(shape.source, "the user's\n");
        before[shape.source] = "f:the user's\n";
      }
      // Gone already, as a cut in the same call leaves it too: the removal is staged all the same.
      if (shape.removed_on_disk) fs::remove(both.lib.root() / shape.source);
      MergeEvents taken;
      const std::vector<std::string> named = ending == Ending::TheirsWhole ? std::vector<std::string>{} : shape.conflicts;
      ASSERT_EQ(both.lib.resolve_theirs(taken, named), 0u) << taken.first_error();
      Tree expected = shape.theirs_taken;
      if (ending == Ending::TheirsThenMine) {
        MergeEvents back;
        ASSERT_EQ(both.lib.resolve_mine(back, shape.conflicts), 0u) << back.first_error();
        expected = shape.mine_taken.value_or(before);
      }
      if (ending == Ending::TheirsThenAbort) {
        Trace aborted;
        ASSERT_FALSE(aborted.failed(both.abort(aborted))) << aborted.first_error();
        EXPECT_EQ(both.lib_files(), before) << describe(both.lib_files(), before);
        continue;
      }
      EXPECT_EQ(both.lib_files(), expected) << describe(both.lib_files(), expected);
      MergeEvents committed;
      ASSERT_EQ(both.lib.commit(committed, "settled"), 0u) << committed.first_error();
      EXPECT_EQ(both.lib_files(), expected) << describe(both.lib_files(), expected);
      // The user's edit stays theirs to stage.
      EXPECT_EQ(both.scanned_status(),
                shape.edited_on_disk ? std::vector<std::string>{"M " + shape.source} : std::vector<std::string>{});
    }
  }
}

// A folder one side deletes, at once or after replacing it by a file in a commit of its own,
// while the other side edits the files in it or adds one: at depths one to three, each way
// round. The edits conflict as git's modify/delete do, each conflict staged and listed, also
// after a status scan; where this side deleted the folder the path stays absent with the other
// version beside it. An addition merges clean, as in git. Each way of going on then gives git's
// tree: the abort (also after a scan), a commit refused while a conflict stands (also after a
// scan, also once the conflicted files are gone and the tree is staged), each side taken, and the
// layout resolved as it stands. The other version beside this
// side's deletion, edited by the user, refuses the abort, naming it, and keeps its bytes;
// without the edit the abort goes through. A folder holding many edited files, deleted here,
// gives the same endings: its conflicts, laid down side by side, bring the folder back once.
TEST(MergeAgainstGit, AFolderDeletedOnOneSideWhileTheOtherWorksInIt) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  enum class Work { Edit, Add };
  enum class Ending {
    Abort, ScanThenAbort, CommitRefused, ScanThenCommitRefused, TakeMine, TakeTheirs, AsLaidOut, StagedThenCommitRefused,
    EditedSideThenAbort
  };
  struct Shape {
    int depth;
    bool replaced_first;  // the deleting side made the folder a file and committed that first
    bool deleted_here;
    Work work;
    int more = 0;  // further files in the folder, worked on as the first two are
  };
  const char *const ending_names[] = {"abort",        "scan, then abort", "commit refused", "scan, then commit refused",
                                      "taking mine", "taking theirs",    "resolving the layout as it stands",
                                      "the folder gone, the tree staged, then commit refused",
                                      "a side file edited, then abort"};
  const std::string text = "1\n2\n3\n", edited = "1\n2\nedited\n";
  std::vector<Shape> shapes;
  for (const int depth : {1, 2, 3})
    for (const bool replaced_first : {false, true})
      for (const bool deleted_here : {true, false})
        for (const Work work : {Work::Edit, Work::Add}) shapes.push_back({depth, replaced_first, deleted_here, work});
  // Many conflicts under a folder this side deleted: the merge lays them down side by side, each
  // needing the folders on its way back in the staged state.
  shapes.push_back({3, false, true, Work::Edit, 24});
  shapes.push_back({3, true, true, Work::Edit, 24});
  const auto names_path = [](const std::vector<std::string> &lines, const std::string &path) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &line) {
      return line.size() > path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0 &&
             line[line.size() - path.size() - 1] == ' ';
    });
  };
  for (const Shape &shape : shapes) {
    const std::string folder = std::string("deep/a/b").substr(0, 4 + 2 * (shape.depth - 1));
    std::vector<Op> base = {write(folder + "/e", text), write(folder + "/s", "s\n"), write("g", "g\n")};
    std::vector<Op> deleting;
    if (shape.replaced_first) deleting = {remove(folder), write(folder, "now a file\n"), commit_step()};
    deleting.push_back(remove("deep"));
    std::vector<Op> working = shape.work == Work::Edit
                                  ? std::vector<Op>{write(folder + "/e", edited), write(folder + "/s", "s2\n")}
                                  : std::vector<Op>{write(folder + "/new", "n\n")};
    std::vector<std::string> conflicts;
    if (shape.work == Work::Edit) conflicts = {folder + "/e", folder + "/s"};
    for (int i = 0; i < shape.more; ++i) {
      const std::string more = folder + "/f" + std::to_string(10 + i);
      base.push_back(write(more, text));
      if (shape.work == Work::Edit) {
        working.push_back(write(more, edited));
        conflicts.push_back(more);
      }
    }
    std::sort(conflicts.begin(), conflicts.end());
    const std::string shape_name = folder + (shape.replaced_first ? " made a file, then deleted" : " deleted") +
                                   (shape.deleted_here ? " here" : " there") +
                                   (shape.work == Work::Edit ? ", its files edited" : ", a file added in it") +
                                   (shape.deleted_here ? " there" : " here") +
                                   (shape.more ? ", " + std::to_string(shape.more + 2) + " files in it" : std::string());
    // One ending of the shape; a fatal failure ends that one alone.
    const auto run = [&](const Ending ending) {
      Both both;
      ASSERT_NO_FATAL_FAILURE(
          both.grow(base, shape.deleted_here ? working : deleting, shape.deleted_here ? deleting : working));
      const Tree before = both.lib_files();
      ASSERT_EQ(both.git.run({"clean", "-fdq"}).status, 0);
      ASSERT_EQ(both.git_merge(GitMerge::NoRenames), conflicts.empty()) << "git's verdict is not the case's";
      Trace merged;
      ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
      std::vector<std::string> reported = merged.conflicts;
      std::sort(reported.begin(), reported.end());
      EXPECT_EQ(reported, conflicts);
      if (conflicts.empty()) {
        ASSERT_TRUE(merged.committed);
        EXPECT_EQ(both.lib_files(), both.git_files()) << describe(both.lib_files(), both.git_files());
        EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
        return;
      }
      EXPECT_FALSE(merged.committed);
      for (const std::string &path : conflicts) {
        // This side's deletion stands at the path, the other version beside it; an edit here
        // stands at the path, the deletion's side has nothing to put beside it.
        const Tree during = both.lib_files();
        EXPECT_EQ(during.count(path), shape.deleted_here ? 0u : 1u) << path;
        if (shape.deleted_here) {
          EXPECT_EQ(during.count(path + "~theirs"), 1u) << path;
        }
      }
      const bool scan = ending == Ending::ScanThenAbort || ending == Ending::ScanThenCommitRefused;
      const std::vector<std::string> staged = scan ? both.status() : both.staged_status();
      for (const std::string &path : conflicts) EXPECT_TRUE(names_path(staged, path)) << path << joined(staged);

      if (ending == Ending::EditedSideThenAbort) {
        // The other version, beside this side's deletion.
        const std::string side = conflicts.front() + "~theirs";
        ASSERT_TRUE(both.lib_files().count(side)) << side;
        both.lib.write(side, "the user's notes\n");
        const Tree edited = both.lib_files();
        Trace refused;
        EXPECT_EQ(both.abort(refused), 1u);
        EXPECT_EQ(refused.first_error(), "Local modifications prevent synchronization");
        EXPECT_NE(refused.line_before_error().find(side), std::string::npos) << refused.line_before_error();
        EXPECT_EQ(both.lib_files(), edited) << describe(both.lib_files(), edited);
        fs::remove(both.lib.root() / side);
      }
      if (ending == Ending::StagedThenCommitRefused) {
        // The conflicted files gone from the working tree (this side's edits with their folder;
        // this side's deletion is absent already) and the whole tree staged: a stage is no
        // settlement, the conflicts still stand.
        if (!shape.deleted_here) fs::remove_all(both.lib.root() / folder);
        Events staged_tree;
        ASSERT_EQ(both.lib.stage(staged_tree, {both.lib.root().string()}, true, 2), 0u) << first_error(staged_tree);
      }
      if (ending == Ending::Abort || ending == Ending::ScanThenAbort || ending == Ending::CommitRefused ||
          ending == Ending::ScanThenCommitRefused || ending == Ending::StagedThenCommitRefused ||
          ending == Ending::EditedSideThenAbort) {
        if (ending == Ending::CommitRefused || ending == Ending::ScanThenCommitRefused ||
            ending == Ending::StagedThenCommitRefused) {
          MergeEvents early;
          EXPECT_EQ(both.lib.commit(early, "too early"), 1u);
          EXPECT_NE(both.git.run({"commit", "-q", "-m", "too early"}).status, 0);
          const std::vector<std::string> still = both.staged_status();
          for (const std::string &path : conflicts) EXPECT_TRUE(names_path(still, path)) << path << joined(still);
        }
        ASSERT_NO_FATAL_FAILURE(abort_both_back_to(both, before));
        return;
      }
      MergeEvents settled;
      if (ending == Ending::TakeMine) {
        ASSERT_EQ(both.lib.resolve_mine(settled, conflicts), 0u) << settled.first_error();
      } else if (ending == Ending::TakeTheirs) {
        ASSERT_EQ(both.lib.resolve_theirs(settled, conflicts), 0u) << settled.first_error();
      } else {
        ASSERT_EQ(both.lib.resolve(settled, {}), 0u) << settled.first_error();
        EXPECT_EQ(settled.resolved.size(), conflicts.size());
      }
      // Git's side of the same choice, path by path: the version kept, or the deletion.
      const Tree settled_here = both.lib_files();
      for (const std::string &path : conflicts) {
        bool keeps;
        if (ending == Ending::AsLaidOut) {
          keeps = settled_here.count(path) != 0;
          if (keeps) both.git.run({"checkout", "--ours", "--", path});
        } else {
          keeps = both.git.run({"checkout", ending == Ending::TakeMine ? "--ours" : "--theirs", "--", path}).status == 0;
        }
        ASSERT_EQ(both.git.run(keeps ? std::vector<std::string>{"add", "--", path}
                                     : std::vector<std::string>{"rm", "-q", "--", path})
                      .status,
                  0)
            << path;
      }
      ASSERT_EQ(both.git.run({"commit", "-q", "-m", "settled"}).status, 0);
      MergeEvents committed;
      ASSERT_EQ(both.lib.commit(committed, "settled"), 0u) << committed.first_error();
      ASSERT_TRUE(committed.committed);
      EXPECT_EQ(hash_of(committed.committed->parent_other), both.theirs_head);
      EXPECT_EQ(both.lib_files(), both.git_files()) << describe(both.lib_files(), both.git_files());
      EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
      EXPECT_EQ(both.lib_diff(both.mine_head, hash_of(committed.committed->revision)), both.git_diff("HEAD^1", "HEAD"));
    };
    // The side file the user edits is the other version beside this side's deletion.
    const int endings = conflicts.empty() ? 1 : shape.deleted_here ? 9 : 8;
    for (int e = 0; e < endings; ++e) {
      SCOPED_TRACE(shape_name + (conflicts.empty() ? std::string() : std::string(", ") + ending_names[e]));
      run(static_cast<Ending>(e));
    }
  }
}

// Names of 246 to 255 bytes, which a revision holds and git merges: a conflict on one leaves out
// the side files whose names would pass the file system's 255 bytes ("~theirs" 7 more, "~base"
// and "~mine" 5), with a warning naming the path, and writes every other part of the conflict as
// for a short name. Git stops at the same conflict; the abort gives mine back exactly.
TEST(MergeAgainstGit, LongNamesConflictWithoutTheSideFilesThatCannotExist) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  // The warnings are log events of the call.
  DravLogConfigureArgs logging{};
  ASSERT_EQ(drav_log_configure(&logging), 0u);
  const auto named = [](std::size_t bytes) { return "d/" + std::string(bytes - 4, 'n') + ".txt"; };
  const std::string text = "1\n2\n3\n", mine = "1\nTWO\n3\n", theirs = "1\ntwo\n3\n";
  const std::string marked = "1\n<<<<<<< ours\nTWO\n||||||| original\n2\n=======\ntwo\n>>>>>>> theirs\n3\n";
  // Not UTF-8, so no text merge takes them.
  const std::string bytes_mine = "\xff\xfe\xfdmine", bytes_theirs = "\xff\xfe\xfdtheirs";
  struct Case {
    const char *name;
    std::size_t length;  // of the file's own name, in bytes
    std::function<std::vector<Op>(const std::string &)> base, theirs, mine;
    Tree during;  // what the working tree holds at and beside the name, under suffixes of it
  };
  const std::vector<Case> cases = {
      {"text edited on both sides, every side file fits", 248,
       [&](const std::string &l) { return std::vector<Op>{write(l, text), write("g", "g\n")}; },
       [&](const std::string &l) { return std::vector<Op>{write(l, theirs)}; },
       [&](const std::string &l) { return std::vector<Op>{write(l, mine)}; },
       {{"", "f:" + marked}, {"~mine", "f:" + mine}, {"~base", "f:" + text}, {"~theirs", "f:" + theirs}}},
      {"text edited on both sides, no room for ~theirs", 250,
       [&](const std::string &l) { return std::vector<Op>{write(l, text), write("g", "g\n")}; },
       [&](const std::string &l) { return std::vector<Op>{write(l, theirs)}; },
       [&](const std::string &l) { return std::vector<Op>{write(l, mine)}; },
       {{"", "f:" + marked}, {"~mine", "f:" + mine}, {"~base", "f:" + text}}},
      {"text edited on both sides, no room for any side file", 255,
       [&](const std::string &l) { return std::vector<Op>{write(l, text), write("g", "g\n")}; },
       [&](const std::string &l) { return std::vector<Op>{write(l, theirs)}; },
       [&](const std::string &l) { return std::vector<Op>{write(l, mine)}; }, {{"", "f:" + marked}}},
      {"binary edited on both sides, no room for any side file", 252,
       [&](const std::string &l) { return std::vector<Op>{write(l, "\xff\xfe\xfd" "base"), write("g", "g\n")}; },
       [&](const std::string &l) { return std::vector<Op>{write(l, bytes_theirs)}; },
       [&](const std::string &l) { return std::vector<Op>{write(l, bytes_mine)}; }, {{"", "f:" + bytes_mine}}},
      {"edited here, deleted there, no room for ~base", 253,
       [&](const std::string &l) { return std::vector<Op>{write(l, text), write("g", "g\n")}; },
       [&](const std::string &l) { return std::vector<Op>{remove(l)}; },
       [&](const std::string &l) { return std::vector<Op>{write(l, mine)}; }, {{"", "f:" + mine}}},
      {"a file here, a folder of that name there, no room for ~mine", 253,
       [&](const std::string &) { return std::vector<Op>{write("g", "g\n")}; },
       [&](const std::string &l) { return std::vector<Op>{write(l + "/q", "q\n")}; },
       [&](const std::string &l) { return std::vector<Op>{write(l, mine)}; }, {{"", "f:" + mine}}},
      {"a folder here, a file of that name there, no room for ~theirs", 250,
       [&](const std::string &) { return std::vector<Op>{write("g", "g\n")}; },
       [&](const std::string &l) { return std::vector<Op>{write(l, theirs)}; },
       [&](const std::string &l) { return std::vector<Op>{write(l + "/q", "q\n")}; }, {{"/q", "f:q\n"}}},
  };
  const auto run = [&](const Case &c) {
    const std::string path = named(c.length);
    Both both;
    ASSERT_NO_FATAL_FAILURE(both.grow(c.base(path), c.theirs(path), c.mine(path)));
    const Tree before = both.lib_files();
    EXPECT_FALSE(both.git_merge(GitMerge::NoRenames)) << "git merged it cleanly";

    Trace merged;
    ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
    EXPECT_EQ(merged.conflicts, std::vector<std::string>{path});
    EXPECT_FALSE(merged.committed);
    Tree beside;
    for (const auto &[at, what] : both.lib_files())
      if (at.starts_with(path)) beside.emplace(at.substr(path.size()), what);
    std::erase_if(beside, [](const auto &entry) { return entry.second == "d"; });
    EXPECT_EQ(beside, c.during);
    // Every side file the conflict of a file would have, and has not, is named in a warning.
    const bool short_of_sides = c.length + 7 > 255;
    const bool warned = std::any_of(merged.lines.begin(), merged.lines.end(), [&](const Trace::Line &line) {
      return line.level == DRAV_LOG_LEVEL_WARN && line.text.find(path) != std::string::npos;
    });
    EXPECT_EQ(warned, short_of_sides);

    expect_library_abort_gives_back(both, before);
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// The merge applied again to a long name merges its lines as the merge did: in memory where
// the side files it would read them from cannot all be laid beside the name, not as a file of
// bytes that keeps this side's version. The user edits the file after the merge (which stops at
// another conflict) and restarts it: the tree is again the one the merge wrote, the lines of
// both sides in it, merged cleanly or with their conflict marked.
TEST(MergeAgainstGit, ARestartOfALongNameMergesItsLinesAsTheMergeDid) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const auto named = [](std::size_t bytes) { return "d/" + std::string(bytes - 4, 'n') + ".txt"; };
  struct Case {
    const char *name;
    std::string mine;  // this side's edit of "1 2 3 4 5"; theirs edits the first line
  };
  const std::vector<Case> shapes = {
      {"edits of other lines, merged cleanly", "1\n2\n3\n4\nFIVE\n"},
      {"edits of the same line, marked", "ONE\n2\n3\n4\n5\n"},
  };
  for (const std::size_t length : {248, 250, 255}) {
    for (const Case &c : shapes) {
      SCOPED_TRACE(std::string(c.name) + ", a name of " + std::to_string(length) + " bytes");
      const std::string path = named(length);
      Both both;
      ASSERT_NO_FATAL_FAILURE(both.grow({write(path, "1\n2\n3\n4\n5\n"), write("c", "1\n2\n3\n")},
                                        {write(path, "one\n2\n3\n4\n5\n"), write("c", "1\ntwo\n3\n")},
                                        {write(path, c.mine), write("c", "1\nTWO\n3\n")}));
      const Tree before = both.lib_files();
      Trace merged;
      ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
      const Tree during = both.lib_files();
      ASSERT_NE(during.at(path), "f:" + c.mine) << "the merge took neither side's lines";
      both.apply(write(path, "edited after the merge\n"));
      MergeEvents restarted;
      EXPECT_EQ(both.lib.restart(restarted, {both.lib.at(path)}), 0u) << restarted.first_error();
      EXPECT_EQ(both.lib_files(), during) << describe(both.lib_files(), during);
      Trace aborted;
      ASSERT_FALSE(aborted.failed(both.abort(aborted))) << aborted.first_error();
      EXPECT_EQ(both.lib_files(), before) << describe(both.lib_files(), before);
    }
  }
}

// ---- what a commit records --------------------------------------------------------------------

// Staged moves and case renames are one move each: in the staged status before the commit (with
// the path it came from) and in the commit's change list, as git's exact renames are; and the
// commit switches back and forth as git checks it out.
TEST(MergeAgainstGit, StagedMovesAreOneMoveInStatusDiffAndSwitch) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<Op> base, change;
    std::vector<std::string> staged;  // the staged status of the change, sorted
  };
  const std::string text = "1\n2\n3\n";
  const std::vector<Case> cases = {
      {"within a folder", {write("d/a", text), write("g", "g\n")}, {move("d/a", "d/b")}, {"R d/b from d/a"}},
      {"out of a folder", {write("src/f", text), write("g", "g\n")}, {move("src/f", "k2")}, {"R k2 from src/f"}},
      {"into an existing folder", {write("a/b/f", text), write("k/x", "x\n")}, {move("a/b/f", "k/moved")},
       {"R k/moved from a/b/f"}},
      {"into a new folder", {write("k", text), write("g", "g\n")}, {move("k", "n d/g")},
       {"A n d/", "R n d/g from k"}},
      {"into a new folder below a folder", {write("a/b/f", text), write("g", "g\n")}, {move("a/b/f", "k/moved")},
       {"A k/", "R k/moved from a/b/f"}},
      {"after a scan", {write("src/f", text), write("g", "g\n")}, {scan(), move("src/f", "k2")}, {"R k2 from src/f"}},
      {"a case rename", {write("a.txt", text), write("g", "g\n")}, {case_rename("a.txt", "A.txt")}, {}},
      {"a case rename in a folder", {write("d/a.txt", text), write("g", "g\n")},
       {case_rename("d/a.txt", "d/A.txt")}, {}},
  };
  const auto run = [](const Case &c) {
    Both both;
    both.apply(c.base);
    const Hash32 base = both.commit("root");
    ASSERT_NO_FATAL_FAILURE(both.branch_feature());
    both.apply(c.change);
    if (!c.staged.empty()) {
      EXPECT_EQ(both.staged_status(), c.staged);
    }
    const Hash32 changed = both.commit("change");
    EXPECT_EQ(both.lib_diff(base, changed), both.git_diff("HEAD^1", "HEAD"));
    for (const char *branch : {"main", kFeature, "main"}) {
      SCOPED_TRACE(std::string("after switching to ") + branch);
      ASSERT_NO_FATAL_FAILURE(both.switch_both(branch));
      EXPECT_EQ(both.lib_files(), both.git_files()) << describe(both.lib_files(), both.git_files());
      EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
    }
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// ---- the user's work beside a merge in progress, a switch and a revert -----------------------

// A merge stops at a conflict; the user then edits a file the merge changed cleanly and one it
// added. Abort refuses, naming both, and keeps every byte; the merge can then be settled and
// committed with those edits, which git would keep as well.
TEST(MergeAgainstGit, AbortKeepsEditsMadeAfterTheMerge) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  Both both;
  ASSERT_NO_FATAL_FAILURE(both.grow({write("c", "1\n2\n3\n"), write("m", "m\n")},
                                    {write("c", "1\ntwo\n3\n"), write("m", "m2\n"), write("t", "t\n")},
                                    {write("c", "1\nTWO\n3\n")}));
  EXPECT_FALSE(both.git_merge(GitMerge::NoRenames));
  Trace merged;
  ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
  ASSERT_EQ(merged.conflicts, std::vector<std::string>{"c"});
  both.apply({write("m", "m2\nedited\n"), write("t", "t\nedited\n")});
  EXPECT_NE(both.git.run({"merge", "--abort"}).status, 0);
  const Tree edited = both.lib_files();

  Trace aborted;
  EXPECT_EQ(both.abort(aborted), 1u);
  EXPECT_EQ(aborted.first_error(), "Local modifications prevent synchronization");
  const std::string named = aborted.line_before_error();
  EXPECT_NE(named.find("m"), std::string::npos) << named;
  EXPECT_NE(named.find("t"), std::string::npos) << named;
  EXPECT_EQ(both.lib_files(), edited);
  for (const char *path : {"m", "t"}) EXPECT_EQ(both.lib_files().at(path), both.git_files().at(path)) << path;

  // The merge is still in progress, and settling it commits the edits.
  both.lib.write("c", "1\nTWO two\n3\n");
  MergeEvents resolved;
  ASSERT_EQ(both.lib.resolve(resolved, {"c"}), 0u) << resolved.first_error();
  Events staged;
  ASSERT_EQ(both.lib.stage(staged, {both.lib.root().string()}), 0u) << first_error(staged);
  MergeEvents committed;
  ASSERT_EQ(both.lib.commit(committed, "merged"), 0u) << committed.first_error();
  ASSERT_TRUE(committed.committed);
  EXPECT_EQ(hash_of(committed.committed->parent_other), both.theirs_head);
  EXPECT_EQ(both.lib.read("m"), "m2\nedited\n");
  EXPECT_EQ(both.lib.read("t"), "t\nedited\n");
  EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
}

// A merge stops at a conflict on `c`; the user then edits one file the merge changed another way
// than by bytes of its own (its mode, its bytes merged from both sides, its place), or that and
// the file the merge added, or that and the side files beside `c` (which git's tree holds as
// files of the user's). Git refuses the abort, and so does the library, naming every edited
// path in its one refusal and keeping the edits.
TEST(MergeAgainstGit, AbortRefusesOverAnEditOfWhatTheMergeChanged) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<Op> base, theirs, mine;
    std::vector<std::string> edited;  // the files the user edits after the merge
    bool by_folder = false;           // each replaced by a folder holding a file of the user's instead
  };
  const std::string lines = "1\n2\n3\n4\n5\n6\n7\n";
  const Case cases[] = {
      {"made executable there", {write("e", "e\n")}, {exec("e")}, {}, {"e"}},
      {"edited on both sides in other lines", {write("m", lines)}, {write("m", "one\n2\n3\n4\n5\n6\n7\n")},
       {write("m", "1\n2\n3\n4\n5\n6\nseven\n")}, {"m"}},
      {"moved there with the move call", {write("x", "x\n")}, {move("x", "y")}, {}, {"y"}},
      {"moved there into a new folder", {write("x", "x\n")}, {move("x", "deep/a/y")}, {}, {"deep/a/y"}},
      {"edited there, moved here with the move call", {write("x", "x\n")}, {write("x", "x\nedited there\n")},
       {move("x", "deep/y")}, {"deep/y"}},
      {"made executable there, in a folder", {write("deep/a/e", "e\n")}, {exec("deep/a/e")}, {}, {"deep/a/e"}},
      {"edited on both sides in other lines, in a folder", {write("deep/m", lines)},
       {write("deep/m", "one\n2\n3\n4\n5\n6\n7\n")}, {write("deep/m", "1\n2\n3\n4\n5\n6\nseven\n")}, {"deep/m"}},
      {"edited on both sides in other lines, and the file added there", {write("m", lines)},
       {write("m", "one\n2\n3\n4\n5\n6\n7\n")}, {write("m", "1\n2\n3\n4\n5\n6\nseven\n")}, {"m", "theirs.txt"}},
      {"edited on both sides in other lines, then replaced by a folder", {write("m", lines)},
       {write("m", "one\n2\n3\n4\n5\n6\n7\n")}, {write("m", "1\n2\n3\n4\n5\n6\nseven\n")}, {"m"}, true},
      // Side files hold the user's bytes once edited, whichever version they were made from.
      {"made executable there, and the conflict's side files", {write("e", "e\n")}, {exec("e")}, {},
       {"e", "c~base", "c~theirs"}},
      // Another file of the same name there, which the merge still merges line by line with this
      // side's: nothing in either revision names the two as one file.
      {"deleted and written anew there, edited here in other lines", {write("k/m", lines)},
       {remove("k/m"), commit_step(), write("k/m", "one\n2\n3\n4\n5\n6\n7\n")},
       {write("k/m", "1\n2\n3\n4\n5\n6\nseven\n")}, {"k/m"}},
      // This side's edit carried along theirs' move into a folder theirs renamed in case, under
      // the name of another file of this side's: the moved file's versions, not that other
      // file's, tell the merge's write there from the user's edit.
      {"moved there into a folder it renamed in case, under the name of a file it moved out, edited here",
       {write("Docs/link", "x\n"), write("k", "y\n")},
       {move("Docs/link", "m"), case_rename("Docs", "docs"), commit_step(), move("k", "docs/link")},
       {write("k", ""), exec("k")}, {"docs/link"}},
      // The file's bytes are as both revisions keep them: only its folder's spelling changed,
      // which the abort gives back with the file in it.
      {"in a folder it renamed in case", {write("Docs/a.txt", "a1\na2\n")}, {case_rename("Docs", "docs")}, {},
       {"docs/a.txt"}},
      {"in a folder below a folder it renamed in case", {write("Docs/sub/a.txt", "a1\na2\n"), write("Docs/b", "b\n")},
       {case_rename("Docs", "docs")}, {write("Docs/b", "b\nmine\n")}, {"docs/sub/a.txt"}},
      {"in a folder it renamed in case below another it renamed in case", {write("Top/Docs/a.txt", "a1\na2\n")},
       {case_rename("Top/Docs", "Top/docs"), case_rename("Top", "top")}, {}, {"top/docs/a.txt"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Both both;
    std::vector<Op> base = c.base, theirs = c.theirs, mine = c.mine;
    base.push_back(write("c", "1\n2\n3\n"));
    theirs.push_back(write("theirs.txt", "t\n"));
    mine.push_back(write("mine.txt", "m\n"));
    ASSERT_NO_FATAL_FAILURE(both.grow(base, theirs, mine));
    ASSERT_NO_FATAL_FAILURE(both.switch_both(kFeature));
    both.apply({write("c", "1\ntwo\n3\n")});
    both.theirs_head = both.commit("theirs again");
    ASSERT_NO_FATAL_FAILURE(both.switch_both("main"));
    both.apply({write("c", "1\nTWO\n3\n")});
    both.commit("mine again");
    EXPECT_FALSE(both.git_merge(GitMerge::Renames));
    Trace merged;
    ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
    ASSERT_EQ(merged.conflicts, std::vector<std::string>{"c"});
    for (const std::string &path : c.edited) {
      if (c.by_folder) both.apply({remove(path), write(path + "/inner.txt", "the user's\n")});
      else both.apply({write(path, both.lib.read(path) + "edited\n")});
    }
    EXPECT_NE(both.git.run({"merge", "--abort"}).status, 0);
    const Tree edited = both.lib_files();
    Trace aborted;
    EXPECT_EQ(both.abort(aborted), 1u);
    EXPECT_EQ(aborted.first_error(), "Local modifications prevent synchronization");
    // "Local modifications at P" or "Local modifications at N paths: P, Q".
    const std::string refusal = aborted.line_before_error();
    const std::size_t list = refusal.find(" paths: ") != std::string::npos ? refusal.find(" paths: ") + 8
                                                                            : refusal.find(" at ") + 4;
    std::vector<std::string> named;
    for (std::size_t at = list; at != std::string::npos && at <= refusal.size();) {
      const std::size_t comma = refusal.find(", ", at);
      named.push_back(refusal.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      at = comma == std::string::npos ? comma : comma + 2;
    }
    for (const std::string &path : c.edited) {
      EXPECT_TRUE(std::find(named.begin(), named.end(), path) != named.end()) << path << ": " << refusal;
      const std::string file = c.by_folder ? path + "/inner.txt" : path;
      EXPECT_EQ(both.lib_files().at(file), both.git_files().at(file)) << file;
    }
    EXPECT_EQ(both.lib_files(), edited);
  }
}

// A merge stops at a conflict on `c` while theirs deletes `d`, changes `m` and adds `nf/x`; the
// user then works in the tree, sometimes after settling `c` with resolve (git: add). The abort
// goes ahead where git's does, keeping what the user wrote where no revision holds it and giving
// back what the merge wrote, and refuses where git's refuses (or over the user's edit of a file it
// merged cleanly where git stopped), naming the path and keeping every byte; the tree is git's
// where both abort, the user's files included.
TEST(MergeAgainstGit, AbortBesideTheUsersWorkAsGitDoes) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<Op> during;           // the user's work once the merge stopped
    std::vector<std::string> named;   // the paths the refusal names; none: both abort
    bool resolve_first = false;       // `c` settled and resolved before `during`
    std::vector<Op> base = {}, theirs = {}, mine = {};  // other histories than the one above
    GitMerge how = GitMerge::Renames;  // git's merge of such a history
    // What git's merge left for a conflict over which git refuses its own abort ("not
    // uptodate"), nothing of the user's: the library aborts, and git does once it is taken away.
    std::vector<std::string> git_refuses_over = {};
    // Made on each branch before an earlier merge of the feature branch into main, which the
    // feature branch takes in too, before `theirs` and `mine`.
    std::vector<Op> earlier_theirs = {}, earlier_mine = {};
    // Paths that git's merge stops at and the library merges cleanly, following the move calls:
    // the user's bytes over one are an edit of what the merge wrote, over which the abort
    // refuses, as git's own abort refuses over a file its merge wrote cleanly and the user then
    // edited; git gives its conflicted path back instead.
    std::vector<std::string> merged_here = {};
    // Where the earlier merge stops (a file moved two ways, in git too): the paths resolved as
    // it left them before it is committed, both names of the file kept.
    std::vector<std::string> earlier_kept = {};
  };
  const std::vector<Case> cases = {
      {"an untracked file in the folder the merge added", {write("nf/u", "mine\n")}, {}},
      {"an untracked file in a folder of its own", {write("n d/new.txt", "mine\n")}, {}},
      {"an edit of a file the merge left alone", {write("u", "u\nedited\n")}, {}},
      {"an edit of the conflicted file", {write("c", "1\nmine and theirs\n3\n")}, {}},
      {"the conflicted file deleted", {remove("c")}, {}},
      {"the file the merge changed deleted", {remove("m")}, {}},
      {"the folder the merge added deleted", {remove("nf")}, {}},
      {"a file of the user's where the merge deleted one", {write("d", "my own d\n")}, {"d"}},
      {"a folder of the user's where the merge deleted a file", {write("d/in", "my own\n")}, {"d"}},
      // Theirs deleted a whole folder: the user's file at the name of one of its files stands
      // where the abort gives that file back.
      {"a file of the user's at a file of a folder the merge deleted", {write("src/lib/x", "the user's\n")}, {"src/lib/x"},
       false, {write("src/lib/x", "x\n"), write("src/lib/y", "y\n"), write("c", "1\n2\n3\n")},
       {remove("src/lib"), write("c", "1\ntwo\n3\n")}, {write("c", "1\nTWO\n3\n")}},
      {"a folder of the user's in place of the file the merge changed", {remove("m"), write("m/q", "q\n")}, {"m"}},
      {"the folder the merge added replaced by a folder of the user's", {remove("nf"), write("nf/y", "y\n")}, {}},
      {"the folder the merge added replaced by a file of the user's", {remove("nf"), write("nf", "my nf\n")}, {"nf"}},
      {"a file of the user's in the folder the merge added, whose file is edited",
       {write("nf/sub/z", "z\n"), write("nf/x", "x\nmore\n")}, {"nf/x"}},
      // What a status scan finds untracked it keeps as seen in the staged state; it stays the
      // user's.
      {"an untracked file seen by a status scan", {write("n d/new.txt", "mine\n"), scan()}, {}},
      {"an untracked file in the folder the merge added, seen by a status scan", {write("nf/u", "mine\n"), scan()}, {}},
      {"an untracked file seen by a status scan in the folder the merge put in place of a file", {write("f/u", "mine\n"), scan()},
       {"f"}, false,
       {write("f", "file\n"), write("c", "1\n2\n3\n")},
       {remove("f"), write("f/x", "x\n"), write("c", "1\ntwo\n3\n")},
       {write("c", "1\nTWO\n3\n")}},
      {"a folder in place of a file in the folder the merge put in place of a file, seen by a status scan, then the file put back",
       {remove("f/x"), write("f/x/q", "q\n"), scan(), remove("f/x"), write("f/x", "x\n")}, {}, false,
       {write("f", "file\n"), write("c", "1\n2\n3\n")},
       {remove("f"), write("f/x", "x\n"), write("c", "1\ntwo\n3\n")},
       {write("c", "1\nTWO\n3\n")}},
      {"a file of the user's where the merge deleted one, seen by a status scan, then written again",
       {write("d", "my own d\n"), scan(), remove("d"), write("d", "my own d again\n")}, {"d"}},
      {"a file of the user's where the merge deleted one, seen by a status scan", {write("d", "my own d\n"), scan()}, {"d"}},
      {"the settled conflict", {}, {}, true},
      // A status scan while a folder stands in place of a file the merge wrote marks the file
      // gone; the file put back holds what the merge wrote, or the user's bytes.
      {"a folder in place of the file the merge changed, seen by a status scan, then the file put back",
       {remove("m"), write("m/q", "q\n"), scan(), remove("m"), write("m", "m2\n")}, {}},
      {"a folder in place of the file the merge added, seen by a status scan, then the file put back",
       {remove("nf/x"), write("nf/x/q", "q\n"), scan(), remove("nf/x"), write("nf/x", "x\n")}, {}},
      {"a folder in place of the file the merge changed, seen by a status scan, then a file of the user's",
       {remove("m"), write("m/q", "q\n"), scan(), remove("m"), write("m", "my m\n")}, {"m"}},
      // The folder renamed in case here and moved there is in conflict, and so is the file in
      // it that this side edited: the file's edit goes with the abort.
      {"an edit of a conflicted file in a folder renamed here and moved there",
       {write("k/notes moved/r.txt", "settled by hand\n")}, {}, false,
       {write("notes/r.txt", "1\n2\n3\n4\n5\n6\n7\n8\n")},
       {write("notes/r.txt", "1\n2\n3\nfour there\n5\n6\n7\n8\n"), move("notes", "k/notes moved")},
       {case_rename("notes", "Notes"), write("Notes/r.txt", "1\n2\n3\nfour here\n5\n6\n7\n8\n")}},
      // The scan during the merge sees the user's folder where the merge wrote a file; the file
      // put back holds what the merge wrote, and the abort gives this side's folder back.
      {"a folder of the user's in place of the merge's file, seen by a status scan, then the file put back",
       {remove("src/lib"), write("src/lib/inner.txt", "mine\n"), scan(), remove("src/lib"), write("src/lib", "a file now\n")},
       {}, false,
       {write("src/lib/a.txt", "a\n"), write("c", "1\n2\n3\n")},
       {remove("src/lib"), write("src/lib", "a file now\n"), write("c", "1\ntwo\n3\n")},
       {write("c", "1\nTWO\n3\n")}},
      {"a folder of the user's in place of the merge's file, seen by a status scan, then a file of the user's",
       {remove("src/lib"), write("src/lib/inner.txt", "mine\n"), scan(), remove("src/lib"), write("src/lib", "my own now\n")},
       {"src/lib"}, false,
       {write("src/lib/a.txt", "a\n"), write("c", "1\n2\n3\n")},
       {remove("src/lib"), write("src/lib", "a file now\n"), write("c", "1\ntwo\n3\n")},
       {write("c", "1\nTWO\n3\n")}},
      // This side moved `b` away and `a` onto its place; theirs made `a` executable and deleted
      // `b`. Where the two had the same bytes, the merge stops at `a`, taking the moved file from
      // `b`'s place, which git deletes cleanly where `b` had the base's bytes: a file the user
      // then writes at `b` is the user's, which the abort would write the moved file over.
      // Theirs moved the folder into a new folder named as its own file; this side edited the
      // file. The merge moves the edited file below; nothing of the user's stands anywhere.
      {"nothing of the user's, where theirs moved a folder into a folder named as its own file",
       {}, {}, false,
       {write("Docs/main.c", "1\n2\n3\n"), write("c", "1\n2\n3\n")},
       {move("Docs", "Docs aside"), move("Docs aside", "Docs/main.c"), write("c", "1\ntwo\n3\n")},
       {write("Docs/main.c", "1\n2\n3\nmine\n"), write("c", "1\nTWO\n3\n")}},
      {"an edit of the file the merge moved, where theirs moved a folder into a folder named as its own file",
       {write("Docs/main.c/main.c", "the user's\n")}, {"Docs/main.c/main.c"}, false,
       {write("Docs/main.c", "1\n2\n3\n"), write("c", "1\n2\n3\n")},
       {move("Docs", "Docs aside"), move("Docs aside", "Docs/main.c"), write("c", "1\ntwo\n3\n")},
       {write("Docs/main.c", "1\n2\n3\nmine\n"), write("c", "1\nTWO\n3\n")}},
      // The same, where an earlier merge kept both names of a file moved two ways (`src/a` and
      // `x/a`, one file's identity), and this side then edited both: the file the merge moved
      // below holds this side's `src/a`, not `x/a`'s bytes, and is no edit of the user's.
      {"nothing of the user's, where theirs moved a folder into a folder named as its own file, "
       "which another file's identity shares",
       {}, {}, false,
       {write("a", "1\n2\n3\n4\n5\n"), write("c", "1\n2\n3\n")},
       {move("src", "src aside"), move("src aside", "src/a"), write("c", "1\ntwo\n3\n")},
       {write("src/a", "1\n2\n3\n4\n5\nmine\n"), write("x/a", "one\n2\n3\n4\n5\n"), write("c", "1\nTWO\n3\n")},
       GitMerge::Renames, {}, {move("a", "src/a")}, {move("a", "x/a")}, {}, {"src/a", "x/a"}},
      {"an edit of the file the merge moved, where theirs moved a folder into a folder named as its own file, "
       "which another file's identity shares",
       {write("src/a/a", "the user's\n")}, {"src/a/a"}, false,
       {write("a", "1\n2\n3\n4\n5\n"), write("c", "1\n2\n3\n")},
       {move("src", "src aside"), move("src aside", "src/a"), write("c", "1\ntwo\n3\n")},
       {write("src/a", "1\n2\n3\n4\n5\nmine\n"), write("x/a", "one\n2\n3\n4\n5\n"), write("c", "1\nTWO\n3\n")},
       GitMerge::Renames, {}, {move("a", "src/a")}, {move("a", "x/a")}, {}, {"src/a", "x/a"}},
      // This side moved a file onto a name and made a new file where it was; theirs moved an
      // empty file onto the same name in another case. The merge settles that name with this
      // side's bytes, which the abort gives back as they are.
      {"nothing of the user's, where theirs moved an empty file onto this side's moved file in another case",
       {}, {}, false,
       {write("Data.bin", ""), write("src/lib/old.txt", "1\n2\n3\n"), write("c", "1\n2\n3\n")},
       {move_on_disk("Data.bin", "src/lib/Data.bin"), write("c", "1\ntwo\n3\n")},
       {move("src/lib/old.txt", "src/lib/data.bin"), write("src/lib/old.txt", "new\n"), commit_step(),
        move("Data.bin", "image.bin"), write("c", "1\nTWO\n3\n")}},
      {"a file of the user's where the merge took away a file moved onto a place a move left",
       {write("b", "the user's\n")}, {"b"}, false,
       {write("a", "same\n"), write("b", "same\n"), write("c", "1\n2\n3\n")},
       {exec("a"), remove("b"), write("Docs/r.txt", "same\nedited\n"), write("c", "1\ntwo\n3\n")},
       {move("b", "k/b"), move("a", "b"), write("c", "1\nTWO\n3\n")}, GitMerge::NoRenames},
      {"a file of the user's where the merge took away a file renamed in case, then moved onto a place a move left",
       {write("b", "the user's\n")}, {"b"}, false,
       {write("a", "same\n"), write("b", "same\n"), write("c", "1\n2\n3\n")},
       {exec("a"), remove("b"), write("Docs/r.txt", "same\nedited\n"), write("c", "1\ntwo\n3\n")},
       {case_rename("a", "A"), commit_step(), move("b", "k/b"), move("A", "b"), write("c", "1\nTWO\n3\n")},
       GitMerge::NoRenames},
      // Where they differed, the merge follows both moves: `b` is this side's moved file with
      // theirs' mode, merged cleanly, and the conflict is `k/b`, moved here and deleted there.
      // Git sees `b` changed in place against a deletion and stops there.
      {"the user's bytes over a file moved onto a place a move left, which the merge gave theirs' mode",
       {write("b", "the user's\n")}, {"b"}, false,
       {write("a", "four\n"), write("b", "five\n"), write("c", "1\n2\n3\n")},
       {exec("a"), remove("b"), write("Docs/r.txt", "five\nedited\n"), write("c", "1\ntwo\n3\n")},
       {move("b", "k/b"), move("a", "b"), write("c", "1\nTWO\n3\n")}, GitMerge::NoRenames, {}, {}, {}, {"b"}},
      // This side moved the folder; theirs moved the file away with the move call and made
      // another at its place, which the merge writes into the moved folder: what the abort finds
      // there is the merge's, not the user's.
      {"a file made anew in a folder moved here, where the other side moved the one that was there",
       {}, {}, false,
       {write("src/x", "x\n"), write("src/a", "a\n"), write("c", "1\n2\n3\n")},
       {move("src/x", "r.txt"), commit_step(), write("src/x", "new x\n"), write("c", "1\ntwo\n3\n")},
       {move("src", "n d/src moved"), write("c", "1\nTWO\n3\n")}, GitMerge::NoRenames},
      {"a file made anew in a folder moved here, where the other side moved the one that was there, renamed in case here",
       {}, {}, false,
       {write("src/x", "x\n"), write("src/a", "a\n"), write("c", "1\n2\n3\n")},
       {move("src/x", "r.txt"), commit_step(), write("src/x", "new x\n"), write("c", "1\ntwo\n3\n")},
       {case_rename("src/x", "src/X"), commit_step(), move("src", "n d/src moved"), write("c", "1\nTWO\n3\n")},
       GitMerge::NoRenames},
      // This side keeps `src` (or `notes`) as an empty folder, which theirs adds a file to (or
      // moves one into): a file of the user's in place of the folder holds what the merge wrote
      // there no more.
      {"a file of the user's in place of this side's empty folder the merge added a file to",
       {remove("src"), write("src", "my own src\n")}, {"src"}, false,
       {write("src/k", "k\n"), write("c", "1\n2\n3\n")},
       {write("src/x", "x\n"), write("c", "1\ntwo\n3\n")},
       {remove("src/k"), write("c", "1\nTWO\n3\n")}},
      {"a file of the user's in place of this side's empty folder the other side moved a file into",
       {remove("notes"), write("notes", "my own\n")}, {"notes"}, false,
       {write("notes/k", "k\n"), write("r", "r\n"), write("c", "1\n2\n3\n")},
       {move("r", "notes/u"), write("c", "1\ntwo\n3\n")},
       {remove("notes/k"), write("c", "1\nTWO\n3\n")}},
      // Both sides added `x`, theirs empty: the merge keeps this side's file as it was, and the
      // user's edit of it outlives the abort, as git's does.
      {"an edit of a file both sides added, which the merge left as this side had it",
       {write("x", "mine x\nedited\n")}, {}, false,
       {write("c", "1\n2\n3\n")},
       {write("x", ""), write("c", "1\ntwo\n3\n")},
       {write("x", "mine x\n"), write("c", "1\nTWO\n3\n")}},
      // Theirs deleted the folder; this side moved a file into it (and another onto the moved
      // file's place): the merge deletes the folder's own file, and one the user writes there
      // is the user's.
      {"a file of the user's where the merge deleted one from a folder this side moved a file into",
       {write("notes/data.bin", "mine\n")}, {"notes/data.bin"}, false,
       {write("notes/data.bin", "d\n"), write("s/u.h", "u\n"), write("c", "1\n2\n3\n")},
       {remove("notes"), write("c", "1\ntwo\n3\n")},
       {move("s/u.h", "notes/todo.txt"), write("c", "1\nTWO\n3\n")}, GitMerge::NoRenames},
      {"a file of the user's where the merge deleted one from a folder this side moved a file into, another moved onto its place",
       {write("notes/data.bin", "mine\n")}, {"notes/data.bin"}, false,
       {write("notes/data.bin", "d\n"), write("s/u.h", "u\n"), write("n d/r.txt", "r\n"), write("c", "1\n2\n3\n")},
       {remove("notes"), write("c", "1\ntwo\n3\n")},
       {move("s/u.h", "notes/todo.txt"), move("n d/r.txt", "s/u.h"), write("c", "1\nTWO\n3\n")}, GitMerge::NoRenames},
      // Theirs moved the folder, this side renamed it in case: each file is in conflict at both
      // places. A file of the user's in place of the other side's folder holds nothing the merge
      // settled, and outlives the abort, as in git; where the merge also wrote a file of its own
      // into that folder, the user's file stands over it, and both refuse.
      {"a file of the user's in place of the folder theirs moved, which this side renamed in case",
       {remove("Docs/src moved"), write("Docs/src moved", "my own\n")}, {}, false,
       {write("src/a.txt", "a\n"), write("src/b.txt", "b\n"), write("c", "1\n2\n3\n")},
       {move("src", "Docs/src moved"), write("c", "1\ntwo\n3\n")},
       {case_rename("src", "Src"), write("c", "1\nTWO\n3\n")}},
      {"a file of the user's in place of the folder theirs moved and added a file to, which this side renamed in case",
       {remove("Docs/src moved"), write("Docs/src moved", "my own\n")}, {"Docs/src moved"}, false,
       {write("src/a.txt", "a\n"), write("src/b.txt", "b\n"), write("c", "1\n2\n3\n")},
       {move("src", "Docs/src moved"), write("Docs/src moved/new.txt", "new\n"), write("c", "1\ntwo\n3\n")},
       {case_rename("src", "Src"), write("c", "1\nTWO\n3\n")}},
      // The abort gives the file its case back: a folder of the user's in its place would go
      // along with the rename, and the file could not be written there.
      {"a folder of the user's in place of a file theirs renamed in case",
       {remove("src/lib/Sound data.bin"), write("src/lib/Sound data.bin/the user's.txt", "mine\n")},
       {"src/lib/Sound data.bin"}, false, {write("src/lib/sound data.bin", "s\n"), write("c", "1\n2\n3\n")},
       {case_rename("src/lib/sound data.bin", "src/lib/Sound data.bin"), write("c", "1\ntwo\n3\n")},
       {write("c", "1\nTWO\n3\n")}},
      // Theirs moved this side's file away and made a folder of its name: a file of the user's in
      // that folder stands where the abort gives this side's file back.
      {"an untracked file in the folder theirs made in place of this side's file",
       {write("Docs/t.txt/leaf.md/the user's new.txt", "mine\n")}, {"Docs/t.txt"}, false,
       {write("Docs/t.txt", "t\n"), write("c", "1\n2\n3\n")},
       {move("Docs/t.txt", "deep/t.txt"), write("Docs/t.txt/leaf.md/main.c", "main\n"), write("c", "1\ntwo\n3\n")},
       {write("c", "1\nTWO\n3\n")}},
      // Theirs deleted Leaf.md and then moved src/lib onto its name in another case; this side
      // edited src/lib. The merge writes this side's edit into leaf.md, the node of Leaf.md
      // respelled: untouched, it is the merge's, and the abort gives both files back. Edited, it
      // is the user's.
      {"a file theirs moved onto the name of one it deleted, in another case, that this side edited",
       {}, {}, false,
       {write("src/lib", "1\n2\n3\n"), write("Leaf.md", "L\n"), write("c", "1\n2\n3\n")},
       {remove("Leaf.md"), commit_step(), move("src/lib", "leaf.md"), write("c", "1\ntwo\n3\n")},
       {write("src/lib", "1\n2\n3\nhere\n"), write("c", "1\nTWO\n3\n")}},
      {"an edit of a file theirs moved onto the name of one it deleted, in another case, that this side edited",
       {write("leaf.md", "1\n2\n3\nhere\nedited\n")}, {"leaf.md"}, false,
       {write("src/lib", "1\n2\n3\n"), write("Leaf.md", "L\n"), write("c", "1\n2\n3\n")},
       {remove("Leaf.md"), commit_step(), move("src/lib", "leaf.md"), write("c", "1\ntwo\n3\n")},
       {write("src/lib", "1\n2\n3\nhere\n"), write("c", "1\nTWO\n3\n")}},
      // Theirs moved this side's file into a folder of its name, and another folder into it; the
      // user puts a folder in place of the file the move brought, a status scan sees it, and the
      // user puts the file back: it is the merge's again, and the abort gives this side's file
      // back over the folder. With bytes of the user's, the file refuses the abort.
      {"a folder in place of a file moved into a folder in place of this side's file, seen by a status scan, then the file put back",
       {remove("k/s/docs2/util.h"), write("k/s/docs2/util.h/q", "q\n"), scan(), remove("k/s/docs2/util.h"),
        write("k/s/docs2/util.h", "u\n")},
       {}, false,
       {write("k/s", "s\n"), write("docs/util.h", "u\n"), write("c", "1\n2\n3\n")},
       {move("k/s", "k/aside"), commit_step(), move("k/aside", "k/s/S"), move("docs", "k/s/docs2"), write("c", "1\ntwo\n3\n")},
       {write("c", "1\nTWO\n3\n")}},
      {"a folder in place of a file moved into a folder in place of this side's file, seen by a status scan, then a file of the user's",
       {remove("k/s/docs2/util.h"), write("k/s/docs2/util.h/q", "q\n"), scan(), remove("k/s/docs2/util.h"),
        write("k/s/docs2/util.h", "my own\n")},
       {"k/s"}, false,
       {write("k/s", "s\n"), write("docs/util.h", "u\n"), write("c", "1\n2\n3\n")},
       {move("k/s", "k/aside"), commit_step(), move("k/aside", "k/s/S"), move("docs", "k/s/docs2"), write("c", "1\ntwo\n3\n")},
       {write("c", "1\nTWO\n3\n")}},
      // Theirs moved the file away; this side deleted it and made it anew with the same bytes,
      // another file by its identity, which the merge meets unchanged and moves. The abort gives
      // it back, also where the user put a folder in place of the moved file, a status scan saw
      // it, and the file was put back.
      {"nothing of the user's, where theirs moved a file this side made anew with the same bytes",
       {}, {}, false,
       {write("src/main.c", "m\n"), write("c", "1\n2\n3\n")},
       {move("src/main.c", "k/main.c"), write("c", "1\ntwo\n3\n")},
       {remove("src/main.c"), commit_step(), write("src/main.c", "m\n"), write("c", "1\nTWO\n3\n")}},
      {"nothing of the user's, where theirs moved an empty file this side made anew empty", {}, {}, false,
       {write("src/main.c", ""), write("c", "1\n2\n3\n")},
       {move("src/main.c", "k/main.c"), write("c", "1\ntwo\n3\n")},
       {remove("src/main.c"), commit_step(), write("src/main.c", ""), write("c", "1\nTWO\n3\n")}},
      {"a folder in place of a file theirs moved, which this side made anew with the same bytes, seen by a status scan, "
       "then the file put back",
       {remove("k/main.c"), write("k/main.c/q", "q\n"), scan(), remove("k/main.c"), write("k/main.c", "m\n")},
       {}, false,
       {write("src/main.c", "m\n"), write("c", "1\n2\n3\n")},
       {move("src/main.c", "k/main.c"), write("c", "1\ntwo\n3\n")},
       {remove("src/main.c"), commit_step(), write("src/main.c", "m\n"), write("c", "1\nTWO\n3\n")}},
      {"a folder in place of a file theirs moved with its folder into a folder of a file's name, which this side made "
       "anew with the same bytes, seen by a status scan, then the file put back",
       {remove("src/util.h/main.c"), write("src/util.h/main.c/q", "q\n"), scan(), remove("src/util.h/main.c"),
        write("src/util.h/main.c", "m\n")},
       {}, false,
       {write("src/main.c", "m\n"), write("src/util.h", "u\n"), write("c", "1\n2\n3\n")},
       {move("src", "src aside"), move("src aside", "src/util.h"), write("c", "1\ntwo\n3\n")},
       {remove("src/main.c"), commit_step(), write("src/main.c", "m\n"), write("c", "1\nTWO\n3\n")}},
      // Theirs emptied the folder, made a folder of its own in it and renamed the one above in
      // case; this side renamed the folder in case and edited the file theirs deleted. The merge
      // writes theirs' new file under theirs' spelling of the outer folder and this side's of the
      // inner one; the abort takes it and the folder it made away under this side's spelling.
      {"nothing of the user's, where theirs emptied a folder, made a folder in it and renamed the one above in case, this side the folder",
       {}, {}, false,
       {write("deep/a/b/main.c", "1\n2\n3\n"), write("deep/a/b/e.txt", "e\n"), write("c", "1\n2\n3\n")},
       {remove("deep/a/b/main.c"), remove("deep/a/b/e.txt"), commit_step(), write("deep/a/b/Docs moved/m.txt", "m\n"),
        commit_step(), case_rename("deep/a", "deep/A"), write("c", "1\ntwo\n3\n")},
       {case_rename("deep/a/b", "deep/a/B"), write("deep/a/B/main.c", "1\n2\n3\nmine\n"), write("c", "1\nTWO\n3\n")}},
      // Theirs moved the folder into a new folder named as one of its files and edited a file in
      // it that this side deleted: the merge lays the folder in place of this side's file, with
      // the conflicted file's version of theirs beside its place as a side file. That side file
      // is the merge's, not a file of the user's in a folder where the abort gives a file back.
      // Git leaves theirs' version at the conflicted path and refuses its abort over it.
      {"nothing of the user's, where a conflict's side file waits in the folder the merge laid in place of this side's file",
       {}, {}, false,
       {write("d/e.txt", "e\n"), write("d/x", "x\n"), write("d/r/inner.txt", "1\n2\n3\n"), write("c", "1\n2\n3\n")},
       {move("d", "d aside"), move("d aside", "d/e.txt"), write("d/e.txt/r/inner.txt", "1\n2\n3\nthere\n"),
        write("c", "1\ntwo\n3\n")},
       {remove("d/r/inner.txt"), write("c", "1\nTWO\n3\n")}, GitMerge::Renames, {"d/e.txt/r/inner.txt"}},
      // Theirs moved the folder away: a file of the user's at its old place is where the abort
      // gives this side's file back, also once a status scan has seen it there.
      {"a file of the user's where theirs moved a folder away, seen by a status scan",
       {write("Docs/t/inner.txt", "mine\n"), scan()}, {"Docs/t/inner.txt"}, false,
       {write("Docs/t/inner.txt", "i\n"), write("c", "1\n2\n3\n")}, {move("Docs/t", "Docs/t2"), write("c", "1\ntwo\n3\n")},
       {write("c", "1\nTWO\n3\n")}},
      {"a file of the user's where theirs moved a folder away, seen by a status scan, then written again",
       {write("Docs/t/inner.txt", "mine\n"), scan(), remove("Docs/t/inner.txt"), write("Docs/t/inner.txt", "mine again\n")},
       {"Docs/t/inner.txt"}, false,
       {write("Docs/t/inner.txt", "i\n"), write("c", "1\n2\n3\n")}, {move("Docs/t", "Docs/t2"), write("c", "1\ntwo\n3\n")},
       {write("c", "1\nTWO\n3\n")}},
      // Both sides once moved the file away and made another of its name (one with the move
      // call, one as the user's own mv, which keeps the name's identity), and merged; then this
      // side moves the folder, the other side edits the file, and the merge writes that edit
      // into the moved file.
      {"nothing of the user's, where this side moved the folder of a file the other side edited, after both moved "
       "the file away and made another of its name",
       {}, {}, false,
       {write("données/util.h", "one\ntwo\n"), write("src/s.txt", "s\n"), write("c", "1\n2\n3\n")},
       {write("données/util.h", "new one\ntheirs\n"), write("c", "1\ntwo\n3\n")},
       {move("données", "résumé.txt"), write("c", "1\nTWO\n3\n")}, GitMerge::Renames, {},
       {move("données/util.h", "src/main.c"), write("données/util.h", "new one\n")},
       {move_on_disk("données/util.h", "src/main.c"), write("données/util.h", "new one\n")}},
      // Theirs renamed the folder in case and deleted a file in it: the user's file at that
      // file's path under this side's spelling stands beside the merge's folder on a disk that
      // tells the two apart, where the abort gives this side's file back.
      {"a file of the user's where the merge deleted one, under this side's spelling of a folder theirs renamed in case",
       {write("deep/a/b/x", "the user's\n")}, {"deep/a/b/x"}, false,
       {write("deep/a/b/x", "x\n"), write("deep/y", "y\n"), write("c", "1\n2\n3\n")},
       {case_rename("deep", "Deep"), remove("Deep/a/b/x"), write("c", "1\ntwo\n3\n")},
       {write("c", "1\nTWO\n3\n")}},
      // The file the user took away since from a folder theirs renamed in case: the abort gives
      // the folder its spelling back with this side's file in it, as git gives the file back.
      {"a file taken away from a folder theirs renamed in case",
       {remove("Deep/a/b/x")}, {}, false,
       {write("deep/a/b/x", "x\n"), write("deep/y", "y\n"), write("c", "1\n2\n3\n")},
       {case_rename("deep", "Deep"), write("c", "1\ntwo\n3\n")},
       {write("c", "1\nTWO\n3\n")}},
      // Theirs moved a file into a new folder in the name of a file this side added: the conflict
      // there holds the move back, and the merge lays theirs' folder in the file's name, this
      // side's file beside it as its "~mine". The abort takes the folder away to give the file
      // back: the user's edit of the file in it, or a file of the user's there, refuses it, as
      // git's refuses; with nothing of the user's both abort. Also where theirs moved another file
      // into the first one's old name in another case (a second conflict there).
      {"nothing of the user's in the folder the merge laid in the name of this side's file", {}, {}, false,
       {write("Docs", "docs file\n"), write("g", "g\n")}, {move("Docs", "src/run.sh")}, {write("src", "ours src\n")}},
      {"an edit of the file in the folder the merge laid in the name of this side's file",
       {write("src/run.sh", "docs file\nthe user's\n")}, {"src/run.sh"}, false,
       {write("Docs", "docs file\n"), write("g", "g\n")}, {move("Docs", "src/run.sh")}, {write("src", "ours src\n")}},
      {"a file of the user's in the folder the merge laid in the name of this side's file",
       {write("src/mine.txt", "the user's\n")}, {"src/mine.txt"}, false,
       {write("Docs", "docs file\n"), write("g", "g\n")}, {move("Docs", "src/run.sh")}, {write("src", "ours src\n")}},
      {"a file of the user's in a folder of its own in the folder the merge laid in the name of this side's file",
       {write("src/k/mine.txt", "the user's\n")}, {"src/k/mine.txt"}, false,
       {write("Docs", "docs file\n"), write("g", "g\n")}, {move("Docs", "src/run.sh")}, {write("src", "ours src\n")}},
      {"nothing of the user's in the folder the merge laid in the name of this side's file, another file moved into "
       "the moved one's name in another case",
       {}, {}, false,
       {write("Docs", "docs file\n"), write("n d/data.bin", "B data\n"), write("g", "g\n")},
       {move("Docs", "src/run.sh"), commit_step(), move("n d/data.bin", "docs")}, {write("src", "ours src\n")}},
      {"an edit of the file in the folder the merge laid in the name of this side's file, another file moved into "
       "the moved one's name in another case",
       {write("src/run.sh", "docs file\nthe user's\n")}, {"src/run.sh"}, false,
       {write("Docs", "docs file\n"), write("n d/data.bin", "B data\n"), write("g", "g\n")},
       {move("Docs", "src/run.sh"), commit_step(), move("n d/data.bin", "docs")}, {write("src", "ours src\n")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Both both;
    if (c.base.empty()) {
      ASSERT_NO_FATAL_FAILURE(both.grow({write("c", "1\n2\n3\n"), write("d", "d\n"), write("m", "m\n"), write("u", "u\n")},
                                        {write("c", "1\ntwo\n3\n"), remove("d"), write("m", "m2\n"), write("nf/x", "x\n")},
                                        {write("c", "1\nTWO\n3\n")}));
    } else if (!c.earlier_theirs.empty()) {
      both.apply(c.base);
      both.commit("root");
      ASSERT_NO_FATAL_FAILURE(both.branch_feature());
      both.apply(c.earlier_theirs);
      both.commit("earlier theirs");
      ASSERT_NO_FATAL_FAILURE(both.switch_both("main"));
      both.apply(c.earlier_mine);
      both.commit("earlier mine");
      MergeEvents earlier, taken_in;
      ASSERT_EQ(both.lib.merge_start(earlier, kFeature), 0u) << earlier.first_error();
      if (c.earlier_kept.empty()) {
        ASSERT_TRUE(earlier.committed);
        ASSERT_TRUE(both.git.merge(kFeature));
      } else {
        ASSERT_FALSE(earlier.conflicts.empty());
        EXPECT_FALSE(both.git_merge(GitMerge::Renames));
        MergeEvents kept;
        ASSERT_EQ(both.lib.resolve(kept, c.earlier_kept), 0u) << kept.first_error();
        both.commit("earlier merge");
      }
      ASSERT_NO_FATAL_FAILURE(both.switch_both(kFeature));
      ASSERT_EQ(both.lib.merge_start(taken_in, "main"), 0u) << taken_in.first_error();
      ASSERT_TRUE(both.git.merge("main"));
      both.apply(c.theirs);
      both.theirs_head = both.commit("theirs");
      ASSERT_NO_FATAL_FAILURE(both.switch_both("main"));
      both.apply(c.mine);
      both.mine_head = both.commit("mine");
      ASSERT_EQ(both.git.run({"clean", "-fdq"}).status, 0);
    } else {
      ASSERT_NO_FATAL_FAILURE(both.grow(c.base, c.theirs, c.mine));
    }
    EXPECT_FALSE(both.git_merge(c.base.empty() ? GitMerge::NoRenames : c.how));
    Trace merged;
    ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
    if (c.base.empty()) {
      ASSERT_EQ(merged.conflicts, std::vector<std::string>{"c"});
    }
    ASSERT_FALSE(merged.conflicts.empty());
    for (const std::string &path : c.merged_here)
      EXPECT_EQ(std::count(merged.conflicts.begin(), merged.conflicts.end(), path), 0) << path;
    if (c.resolve_first) {
      both.apply({write("c", "1\nsettled\n3\n")});
      MergeEvents resolved;
      ASSERT_EQ(both.lib.resolve(resolved, {"c"}), 0u) << resolved.first_error();
      ASSERT_EQ(both.git.run({"add", "c"}).status, 0);
    }
    both.apply(c.during);
    const Tree during = both.lib_files();
    both.git.run({"update-index", "-q", "--refresh"});
    bool git_aborted = both.git.run({"merge", "--abort"}).status == 0;
    if (!c.git_refuses_over.empty()) {
      EXPECT_FALSE(git_aborted);
      for (const std::string &path : c.git_refuses_over) EXPECT_TRUE(fs::remove(both.git.root() / fs::u8path(path))) << path;
      git_aborted = both.git.run({"merge", "--abort"}).status == 0;
    }
    EXPECT_EQ(git_aborted, c.named.empty() || !c.merged_here.empty());
    Trace aborted;
    const std::uint32_t rc = both.abort(aborted);
    if (c.named.empty()) {
      EXPECT_EQ(rc, 0u) << aborted.first_error() << ": " << aborted.line_before_error();
      EXPECT_EQ(both.lib_files(), both.git_files()) << describe(both.lib_files(), both.git_files());
      continue;
    }
    EXPECT_EQ(rc, 1u);
    EXPECT_EQ(aborted.first_error(), "Local modifications prevent synchronization");
    for (const std::string &path : c.named)
      EXPECT_NE(aborted.line_before_error().find(path), std::string::npos) << path << ": " << aborted.line_before_error();
    EXPECT_EQ(both.lib_files(), during) << describe(both.lib_files(), during);
  }
}

// Theirs moved this side's file into a folder where this side has a file, and another file onto
// its name in another case: the merge holds the move back and meets theirs' file at the name, and
// stops; the user then settles the conflicts with resolve (their own bytes written
// first), or takes theirs' version for the whole working copy. Nothing there is the user's own work beyond the settling,
// which the abort is for throwing away: it gives mine back, as git's abort gives back HEAD's tree.
TEST(MergeAgainstGit, AbortAfterSettlingAtANameTheOtherSideTookInAnotherSpellingGivesMineBack) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  std::string lines, numbers;
  for (int i = 1; i <= 30; ++i) lines += std::to_string(i) + "\n";
  for (int i = 100; i <= 120; ++i) numbers += std::to_string(i) + "\n";
  std::string edited = lines;
  edited.replace(edited.find("\n2\n"), 3, "\n2 ours\n");
  const std::vector<Op> base = {write("src/notes.txt", lines), write("main.c", numbers), write("deep/a/x", "inner\n"),
                                write("g", "g\n")};
  const std::vector<Op> theirs = {move("src/notes.txt", "deep/a/b/main.c"), move("main.c", "src/Notes.txt")};
  const std::vector<Op> mine = {remove("deep/a"), write("deep/a", "a file now\n"), write("src/notes.txt", edited)};
  // Or theirs moved this side's file into a folder in the name of a file of this side's, and then
  // another file onto the moved one's name in another case.
  const std::vector<Op> laid_base = {write("Docs", lines), write("n d/data.bin", numbers), write("g", "g\n")};
  const std::vector<Op> laid_theirs = {move("Docs", "src/run.sh"), commit_step(), move("n d/data.bin", "docs")};
  const std::vector<Op> laid_mine = {write("src", "ours src\n")};
  enum class Settle { Resolve, TheirsForAll };
  struct Case {
    const char *name;
    Settle settle;
    std::vector<Op> settling = {};          // the user's bytes before the resolve
    std::vector<std::string> resolved = {};  // resolved one after another
    bool laid = false;                       // the second history
  };
  const Case cases[] = {
      {"theirs taken for the whole working copy", Settle::TheirsForAll},
      {"the edited file settled by hand and resolved, then the folder", Settle::Resolve,
       {write("src/notes.txt", "settled by hand\n")}, {"src/notes.txt", "deep/a"}},
      {"the file met in another spelling settled by hand and resolved, then the laid folder", Settle::Resolve,
       {write("Docs", "settled by hand\n")}, {"Docs", "src"}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Both both;
    if (c.laid) {
      ASSERT_NO_FATAL_FAILURE(both.grow(laid_base, laid_theirs, laid_mine));
    } else {
      ASSERT_NO_FATAL_FAILURE(both.grow(base, theirs, mine));
    }
    const Tree before = both.lib_files();
    Trace merged;
    ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
    ASSERT_FALSE(merged.conflicts.empty());
    EXPECT_FALSE(both.git_merge(GitMerge::Renames));
    both.apply(c.settling);
    // Git's settling: everything added, the conflicts and the side taken alike.
    ASSERT_EQ(both.git.run({"add", "-A"}).status, 0);
    MergeEvents settled;
    if (c.settle == Settle::TheirsForAll) {
      ASSERT_EQ(both.lib.resolve_theirs(settled, {}), 0u) << settled.first_error();
    }
    for (const std::string &path : c.resolved) {
      MergeEvents resolved;
      ASSERT_EQ(both.lib.resolve(resolved, {path}), 0u) << path << ": " << resolved.first_error();
    }
    Trace aborted;
    EXPECT_EQ(both.abort(aborted), 0u) << aborted.first_error() << ": " << aborted.line_before_error();
    EXPECT_EQ(both.lib_files(), before) << describe(both.lib_files(), before);
    EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
    EXPECT_EQ(both.git.run({"merge", "--abort"}).status, 0);
    EXPECT_EQ(both.git_files(), before) << describe(both.git_files(), before);
  }
}

// Taking a side writes that side's version into files the merge had settled otherwise, and
// leaves the mark of the side on their staged nodes: the abort then gives this side's tree back,
// where nothing of the user's is at stake, as git's abort does after a checkout of that side.
// Shapes: theirs deleted a file and wrote another into its name in another case (the merge
// writes theirs' new file, taking mine writes this side's bytes under the staged spelling); a
// file merged cleanly from both sides' edits beside a conflict; a file theirs added where this
// side keeps an empty folder.
TEST(MergeAgainstGit, AbortAfterTakingASideGivesMineBack) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Shape {
    const char *name;
    std::vector<Op> base, theirs, mine;
    std::vector<std::vector<std::string>> takings;  // empty: the whole working copy
  };
  const std::vector<Shape> shapes = {
      {"a file theirs wrote anew in another case",
       {write("R.txt", "r1\n"), write("c.txt", "c1\nc2\n")},
       {remove("R.txt"), commit_step(), write("r.txt", "new theirs\n"), write("c.txt", "c1\ntheirs\n")},
       {write("c.txt", "c1\nmine\n")},
       {{}, {"r.txt"}, {"r.txt", "c.txt"}}},
      {"a file merged from both sides beside a conflict",
       {write("a.txt", "1\n2\n3\n4\n5\n6\n7\n8\n"), write("b.txt", "b\n")},
       {write("a.txt", "1\n2\n3\n4\n5\n6\n7\n8 theirs\n"), write("b.txt", "b theirs\n")},
       {write("a.txt", "1 ours\n2\n3\n4\n5\n6\n7\n8\n"), write("b.txt", "b ours\n")},
       {{}, {"a.txt"}}},
      // Both sides moved the file into a name the common ancestor lacked and wrote another at its
      // old place; this side with the move call, so its file keeps its identity in the new name
      // while theirs' new name holds a file of its own.
      {"a file moved away on both sides, its name taken",
       {write("d/m.txt", "1\n2\n3\n4\n5\n")},
       {move_on_disk("d/m.txt", "e/r.txt"), write("d/m.txt", "theirs anew\n")},
       {move("d/m.txt", "e/r.txt"), write("e/r.txt", "1\n2 mine\n3\n4\n5\n"), write("d/m.txt", "mine anew\n")},
       {{}, {"e/r.txt"}}},
      // Both sides deleted the file in `Docs`; this side keeps the folder empty, theirs made a
      // file of its name: the merge writes theirs' file in the folder's place, and taking mine
      // gives the folder back.
      {"a file theirs made in place of a folder this side keeps empty",
       {write("Docs/k", "k\n"), write("c.txt", "c1\nc2\n")},
       {remove("Docs"), commit_step(), write("Docs", "theirs\n"), write("c.txt", "c1\ntheirs\n")},
       {remove("Docs/k"), write("c.txt", "c1\nmine\n")},
       {{}, {"c.txt"}}},
  };
  for (const Shape &shape : shapes) {
    for (const bool mine_taken : {true, false}) {
      for (const std::vector<std::string> &taken : shape.takings) {
        SCOPED_TRACE(std::string(shape.name) + (mine_taken ? ", mine taken for " : ", theirs taken for ") +
                     (taken.empty() ? std::string("the whole working copy") : taken.back()));
        Both both;
        ASSERT_NO_FATAL_FAILURE(both.grow(shape.base, shape.theirs, shape.mine));
        const Tree before = both.lib_files();
        Trace merged;
        ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
        ASSERT_FALSE(merged.conflicts.empty());
        EXPECT_FALSE(both.git_merge(GitMerge::Renames));
        MergeEvents settled;
        const std::uint32_t taking = mine_taken ? both.lib.resolve_mine(settled, taken) : both.lib.resolve_theirs(settled, taken);
        ASSERT_EQ(taking, 0u) << settled.first_error();
        Trace aborted;
        EXPECT_EQ(both.abort(aborted), 0u) << aborted.first_error() << ": " << aborted.line_before_error();
        EXPECT_EQ(both.lib_files(), before) << describe(both.lib_files(), before);
        EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
        ASSERT_EQ(both.git.run({"checkout", "HEAD", "--", "."}).status, 0);
        EXPECT_EQ(both.git.run({"merge", "--abort"}).status, 0);
        EXPECT_EQ(both.git_files(), before) << describe(both.git_files(), before);
      }
    }
  }
}

// After taking a side, the user's own edit of a file the merge settled is still theirs to keep:
// the abort refuses, naming it, and writes nothing.
TEST(MergeAgainstGit, AbortAfterTakingASideStillRefusesOverTheUsersEdit) {
  struct Shape {
    const char *name;
    std::vector<Op> base, theirs, mine;
    std::string edited;        // the file the user edits (or writes) once the side is taken
    bool mine_only;            // the file stands only where mine is taken
    bool theirs_only = false;  // the file stands only where theirs is taken
  };
  const std::vector<Shape> shapes = {
      {"a file merged from both sides beside a conflict",
       {write("a.txt", "1\n2\n3\n4\n5\n6\n7\n8\n"), write("b.txt", "b\n")},
       {write("a.txt", "1\n2\n3\n4\n5\n6\n7\n8 theirs\n"), write("b.txt", "b theirs\n")},
       {write("a.txt", "1 ours\n2\n3\n4\n5\n6\n7\n8\n"), write("b.txt", "b ours\n")},
       "a.txt", false},
      {"a file moved away on both sides, its name taken",
       {write("d/m.txt", "1\n2\n3\n4\n5\n")},
       {move_on_disk("d/m.txt", "e/r.txt"), write("d/m.txt", "theirs anew\n")},
       {move("d/m.txt", "e/r.txt"), write("e/r.txt", "1\n2 mine\n3\n4\n5\n"), write("d/m.txt", "mine anew\n")},
       "e/r.txt", false},
      // Taking mine gives back the empty folder theirs made a file of; the user's new file in it
      // is no file of mine's.
      {"a file of the user's in the folder mine keeps empty, where theirs made a file",
       {write("Docs/k", "k\n"), write("c.txt", "c1\nc2\n")},
       {remove("Docs"), commit_step(), write("Docs", "theirs\n"), write("c.txt", "c1\ntheirs\n")},
       {remove("Docs/k"), write("c.txt", "c1\nmine\n")},
       "Docs/new.txt", true},
      // Theirs' folder, taken where mine has a file, goes with the abort: a file of the user's in
      // it would go along. Taking theirs writes the folder under theirs' spelling of the name.
      {"a file of the user's in theirs' folder taken where mine has a file",
       {write("docs/inner", "1\n"), write("g", "g\n")}, {remove("docs/inner"), write("docs/inner/x", "x\n")},
       {write("docs/inner", "1\nmine\n")}, "docs/inner/new.txt", false, true},
      {"a file of the user's in theirs' folder taken where mine has a file of its name in another case",
       {write("k/inner", "i\n"), write("k/b.txt", "b\n"), write("d", "d\n")}, {exec("k/inner")},
       {remove("k"), write("K", "a file\n")}, "k/new.txt", false, true},
  };
  for (const Shape &shape : shapes) {
    for (const bool mine_taken : {true, false}) {
      if ((shape.mine_only && !mine_taken) || (shape.theirs_only && mine_taken)) continue;
      SCOPED_TRACE(std::string(shape.name) + (mine_taken ? ", mine taken" : ", theirs taken"));
      Both both;
      ASSERT_NO_FATAL_FAILURE(both.grow(shape.base, shape.theirs, shape.mine));
      Trace merged;
      ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
      MergeEvents settled;
      ASSERT_EQ(mine_taken ? both.lib.resolve_mine(settled, {}) : both.lib.resolve_theirs(settled, {}), 0u)
          << settled.first_error();
      std::ofstream(both.lib.root() / shape.edited, std::ios::binary | std::ios::trunc) << "the user's own\n";
      const Tree edited = both.lib_files();
      Trace aborted;
      EXPECT_EQ(both.abort(aborted), 1u);
      EXPECT_EQ(aborted.first_error(), "Local modifications prevent synchronization");
      EXPECT_EQ(both.lib_files(), edited) << describe(both.lib_files(), edited);
    }
  }
}

// Theirs renamed a folder in case (or it and one inside it); a conflict elsewhere stops the
// merge, which writes the folder under theirs' spelling. A folder of the user's under this side's
// spelling beside it, on a disk that tells the two apart, stands where the abort gives the folder
// its case back: it is the folder's own place, which the abort joins, giving mine's files back
// there beside the user's file, as git writes this side's files into the user's folder. The
// user's folder inside the outer folder's spelling on disk, the merge's, goes along with the outer
// folder taking its case back, as a name is one node whatever its case, where git leaves it under
// the merge's spelling. Without the user's folder, or with only its folders left, the abort gives
// mine back.
TEST(MergeAgainstGit, AbortJoinsTheUsersFolderWhereAFolderTakesItsCaseBack) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Shape {
    const char *name;
    std::vector<Op> theirs;
    std::string users_file;  // written during the merge
    std::string kept;        // where the abort leaves it
    bool as_git;             // where git's abort leaves it too
  };
  const std::vector<Shape> shapes = {
      {"a folder renamed in case", {case_rename("deep", "Deep"), write("c", "1\ntwo\n3\n")}, "deep/a/new.txt",
       "deep/a/new.txt", true},
      // The user's folder stands inside the outer folder's spelling on disk, the merge's, and
      // comes into the inner folder's way only once the outer one has its case back.
      {"a folder and one inside it renamed in case, the user's folder under the inner one's spelling here",
       {case_rename("deep", "Deep"), case_rename("Deep/a", "Deep/A"), write("c", "1\ntwo\n3\n")}, "Deep/a/new.txt",
       "deep/a/new.txt", false},
  };
  enum class Left { UsersFile, EmptyFolders, Nothing };
  for (const Shape &shape : shapes) {
    SCOPED_TRACE(shape.name);
    for (const Left left : {Left::UsersFile, Left::EmptyFolders, Left::Nothing}) {
      const bool users_folder = left == Left::UsersFile;
      SCOPED_TRACE(users_folder ? "the user's folder" : left == Left::EmptyFolders ? "the user's folders, emptied" : "nothing of the user's");
      Both both;
      ASSERT_NO_FATAL_FAILURE(both.grow({write("deep/a/b/x", "x\n"), write("deep/y", "y\n"), write("c", "1\n2\n3\n")},
                                        shape.theirs, {write("c", "1\nTWO\n3\n")}));
      Tree expected = both.lib_files();
      EXPECT_FALSE(both.git_merge(GitMerge::NoRenames));
      Trace merged;
      ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
      ASSERT_EQ(merged.conflicts, std::vector<std::string>{"c"});
      if (left != Left::Nothing) both.apply({write(shape.users_file, "the user's\n")});
      // The user's file moved out of the tree again leaves only folders of that spelling.
      if (left == Left::EmptyFolders) both.apply({remove(shape.users_file)});
      Trace aborted;
      EXPECT_EQ(both.abort(aborted), 0u) << aborted.first_error() << ": " << aborted.line_before_error();
      ASSERT_EQ(both.git.run({"merge", "--abort"}).status, 0);
      if (users_folder) expected[shape.kept] = "f:the user's\n";
      EXPECT_EQ(both.lib_files(), expected) << describe(both.lib_files(), expected);
      // Nothing is left under theirs' spelling of the folders.
      for (const auto &[path, what] : read_tree(both.lib.root())) EXPECT_FALSE(path.starts_with("Deep")) << path;
      if (shape.as_git) {
        EXPECT_EQ(both.lib_files(), both.git_files()) << describe(both.lib_files(), both.git_files());
      }
    }
  }
}

// A merge stops at a conflict on `c`, and the user aborts it without touching anything: the
// abort gives mine back exactly, as git's does, also where the merge wrote into a file of mine
// the bytes of a file that theirs deleted and then made anew at the file's old place, which is
// another file by its identity but the one the merge met there; and where mine deleted a file
// and made one anew in its name while theirs edited the file and moved it away, the made-anew
// file staying at its place through the merge as git leaves it there; and where theirs deleted a
// folder of mine and moved a file mine deleted onto its name in another case, the merge leaving
// mine's folder standing under mine's spelling beside the conflict; and where theirs moved into
// a folder it renamed in case a file mine edited, under the name of a file of mine it moved out.
TEST(MergeAgainstGit, AbortOfAMergeLeftAsItWasGivesMineBack) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<Op> base, theirs, theirs_then, mine;  // theirs in two revisions
  };
  const std::string text = "1\n2\n3\n";
  const Case cases[] = {
      {"made anew there after its folder was deleted, moved here into another folder",
       {write("s/f", text), write("s/k", "k\n")}, {remove("s")}, {write("s/f", "new\n")}, {move("s/f", "n/m")}},
      {"made anew there after its folder gave way to a file, moved here into another folder",
       {write("s/f", text), write("s/k", "k\n")}, {remove("s"), write("s", "s\n")},
       {remove("s"), write("s/f", "new\n")}, {move("s/f", "n/m")}},
      {"made anew there after it was deleted, moved here into a folder of its own",
       {write("s/f", text), write("s/k", "k\n")}, {remove("s/f")}, {write("s/f", "new\n")}, {move("s/f", "n/m")}},
      {"made anew here with the bytes theirs moved away, after it was deleted here",
       {write("s/f", text), write("s/k", "k\n")}, {write("s/f", "edited\n"), move("s/f", "n/m")}, {},
       {remove("s/f"), commit_step(), write("s/f", "edited\n")}},
      {"made anew here with bytes of its own, after it was deleted here",
       {write("s/f", text), write("s/k", "k\n")}, {write("s/f", "edited\n"), move("s/f", "n/m")}, {},
       {remove("s/f"), commit_step(), write("s/f", "new\n")}},
      // Theirs' edit and its move in commits of their own.
      {"edited and moved there in two commits, made anew here with the edit's bytes after it was deleted",
       {write("s/f", text), write("s/k", "k\n")}, {write("s/f", "new\n")}, {move("s/f", "n/m")},
       {remove("s/f"), commit_step(), write("s/f", "new\n")}},
      {"deleted and written anew there, edited here in other lines", {write("s/f", "1\n2\n3\n4\n5\n")},
       {remove("s/f")}, {write("s/f", "one\n2\n3\n4\n5\n")}, {write("s/f", "1\n2\n3\n4\nfive\n")}},
      // The merge spells the conflict as theirs does and keeps mine's folder where it stands.
      {"moved there into the name of a folder it deleted, in another case, deleted here",
       {write("Readme.txt/inner.txt", "inner\n"), write("main.c", text)},
       {remove("Readme.txt"), move("main.c", "readme.txt"), write("readme.txt", "1\n2\n3\nedited\n")}, {},
       {remove("main.c")}},
      // The merge writes this side's edit of the moved file under a name where this side keeps
      // another file, in the folder's other spelling, which the abort gives back.
      {"moved there into a folder it renamed in case, under the name of a file it moved out, edited here",
       {write("Docs/link", "x\n"), write("k", "y\n")}, {move("Docs/link", "m"), case_rename("Docs", "docs")},
       {move("k", "docs/link")}, {write("k", ""), exec("k")}},
  };
  const auto run = [&](const Case &c) {
    Both both;
    std::vector<Op> base = c.base, theirs = c.theirs, mine = c.mine;
    base.push_back(write("c", text));
    theirs.push_back(write("theirs.txt", "t\n"));
    ASSERT_NO_FATAL_FAILURE(both.grow(base, theirs, mine));
    ASSERT_NO_FATAL_FAILURE(both.switch_both(kFeature));
    std::vector<Op> then = c.theirs_then;
    then.push_back(write("c", "1\ntwo\n3\n"));
    both.apply(then);
    both.theirs_head = both.commit("theirs again");
    ASSERT_NO_FATAL_FAILURE(both.switch_both("main"));
    both.apply({write("c", "1\nTWO\n3\n")});
    both.commit("mine again");
    const Tree before = both.lib_files();
    EXPECT_FALSE(both.git_merge(GitMerge::NoRenames));
    Trace merged;
    ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
    ASSERT_FALSE(merged.conflicts.empty());
    ASSERT_EQ(both.git.run({"merge", "--abort"}).status, 0);
    Trace aborted;
    ASSERT_FALSE(aborted.failed(both.abort(aborted))) << aborted.first_error() << " " << aborted.line_before_error();
    EXPECT_EQ(both.lib_files(), before) << describe(both.lib_files(), before);
    EXPECT_EQ(both.lib_files(), both.git_files()) << describe(both.lib_files(), both.git_files());
    EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// Theirs moved a file out of its folder onto the name of a file mine added, the name spelled as
// mine spells it or in another case (one node whatever its case): the two meet there as a
// conflict, and the merge leaves mine's copy of the moved file where it stood. The abort gives
// mine back as git's does, over that file, which holds mine's bytes, wherever theirs spells the
// place it went.
TEST(MergeAgainstGit, AbortAfterAFileMovedOntoMinesNameGivesMineBack) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const char *const names[] = {"k/main.c", "k/Main.c", "k/MAIN.C"};
  for (const char *name : names) {
    SCOPED_TRACE(name);
    Both both;
    ASSERT_NO_FATAL_FAILURE(both.grow({write("k/T/inner.txt", "inner\n"), write("k/d", "d\n"), write("g", "g\n")},
                                      {move("k/T/inner.txt", name), remove("k/T")}, {write("k/main.c", "mine\n")}));
    const Tree before = both.lib_files();
    ASSERT_EQ(before, both.git_files()) << describe(before, both.git_files());
    Trace merged;
    ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
    EXPECT_EQ(merged.conflicts, std::vector<std::string>{"k/main.c"});
    Trace aborted;
    ASSERT_FALSE(aborted.failed(both.abort(aborted))) << aborted.first_error() << " " << aborted.line_before_error();
    EXPECT_EQ(both.lib_files(), before) << describe(both.lib_files(), before);
    EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
  }
}

// The user writes over `path` after the merge: the abort refuses, naming it, and writes nothing.
void expect_abort_refused_over_the_users_edit(Both &both, const std::string &path) {
  std::ofstream(both.lib.root() / path, std::ios::binary | std::ios::trunc) << "the user's own\n";
  const Tree edited = both.lib_files();
  Trace aborted;
  EXPECT_EQ(both.abort(aborted), 1u);
  EXPECT_EQ(aborted.first_error(), "Local modifications prevent synchronization");
  EXPECT_NE(aborted.line_before_error().find(path), std::string::npos) << aborted.line_before_error();
  EXPECT_EQ(both.lib_files(), edited) << describe(both.lib_files(), edited);
}

// The abort gives mine's tree back exactly, nothing left to stage, as git's abort does.
void expect_abort_gives_mine_back(Both &both, const Tree &before) {
  ASSERT_NO_FATAL_FAILURE(expect_library_abort_gives_back(both, before));
  ASSERT_EQ(both.git.run({"merge", "--abort"}).status, 0);
  EXPECT_EQ(both.git_files(), before) << describe(both.git_files(), before);
}

// Theirs moved a folder into the name of a file in it (`d/b` into `d/b/x`, the file going along
// inside as `d/b/x/x`) while mine renamed that file in case, and the folder above in case too: the
// merge stops there, lays theirs' folder in the name beside mine's file, and holds back the moves
// of mine's files in the moved folder, which stay where mine has them. Mine's file there is the
// common ancestor's edited, or one made anew in its name (which the comparison holds as the
// ancestor's file changed in place, so the folder's rename carries it as it carries an edit: a
// conflict with theirs' move of it), or another file moved into its name, which no identity of
// theirs leads to (the folder's move carried the file it replaced). The abort gives mine back as
// git's does; the user's edit of that last file after the merge still refuses it, and nothing is
// written.
TEST(MergeAgainstGit, AbortAfterAFolderMovedIntoAFilesNameGivesMineBack) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Shape {
    const char *name;
    std::vector<Op> mine;
    bool in_conflict;  // the file is a conflict of its own, whose edit goes with the abort
  };
  // Mine's work on the file, then the renames in case and an edit of `c` that both sides edit.
  const auto with_renames = [](std::vector<Op> ops) {
    for (Op op : {case_rename("d", "D"), case_rename("D/b/x", "D/b/X"), write("c", "1\nTWO\n3\n")})
      ops.push_back(std::move(op));
    return ops;
  };
  const Shape shapes[] = {
      {"the file edited here", with_renames({write("d/b/parts/f", "1\n2\nmine\n")}), true},
      {"the file made anew here",
       with_renames({remove("d/b/parts/f"), commit_step(), write("d/b/parts/f", "mine anew\n")}), true},
      {"another file moved into its name here",
       with_renames({remove("d/b/parts/f"), commit_step(), move("g", "d/b/parts/f")}), false},
  };
  const auto run = [](const Shape &shape, bool edited_after) {
    Both both;
    ASSERT_NO_FATAL_FAILURE(
        both.grow({write("d/b/parts/f", "1\n2\n3\n"), write("d/b/x", "x\n"), write("g", "g\n"), write("c", "1\n2\n3\n")},
                  {move("d/b", "d/b aside"), commit_step(), move("d/b aside", "d/b/x"), write("c", "1\ntwo\n3\n")},
                  shape.mine));
    const Tree before = both.lib_files();
    ASSERT_EQ(before, both.git_files()) << describe(before, both.git_files());
    Trace merged;
    ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
    ASSERT_FALSE(merged.conflicts.empty());
    EXPECT_EQ(std::find(merged.conflicts.begin(), merged.conflicts.end(), "D/b/parts/f") != merged.conflicts.end(),
              shape.in_conflict);
    EXPECT_FALSE(both.git_merge(GitMerge::NoRenames));
    if (edited_after) expect_abort_refused_over_the_users_edit(both, "D/b/parts/f");
    else expect_abort_gives_mine_back(both, before);
  };
  for (const Shape &shape : shapes) {
    for (const bool edited_after : {false, true}) {
      if (edited_after && shape.in_conflict) continue;
      SCOPED_TRACE(std::string(shape.name) + (edited_after ? ", then edited after the merge" : ""));
      run(shape, edited_after);
    }
  }
}

// Theirs swapped the names of two files through a third, one of them going into a folder made in
// the other's old name (`n/u` aside, `n/d` into `n/u`, then the first into `n/d/u`): each move
// goes into the old place of the other, so neither rename may go first and take the other's
// file. The merge writes both where theirs has them, as git's does, and the abort gives mine
// back; the user's edit of either after the merge still refuses it, and nothing is written.
TEST(MergeAgainstGit, AMergeOfMovesIntoEachOthersOldPlacesWritesBothAndIsAborted) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const auto at = [](const Tree &tree, const std::string &path) {
    const auto found = tree.find(path);
    return found == tree.end() ? std::string("(nothing)") : found->second;
  };
  const char *const edits[] = {"", "n/u", "n/d/u"};
  for (const std::string edited : edits) {
    SCOPED_TRACE(edited.empty() ? std::string("left as the merge wrote it") : edited + " edited after the merge");
    Both both;
    ASSERT_NO_FATAL_FAILURE(both.grow(
        {write("n/d", "gamma\nalpha\n"), write("n/u", "beta\nepsilon\n"), write("c", "1\n2\n3\n")},
        {move("n/u", "t"), move("n/d", "n/u"), move("t", "n/d/u"), write("c", "1\ntwo\n3\n")},
        {write("n/m", "mine\n"), write("c", "1\nTWO\n3\n")}));
    const Tree before = both.lib_files();
    ASSERT_EQ(before, both.git_files()) << describe(before, both.git_files());
    Trace merged;
    ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
    EXPECT_EQ(merged.conflicts, std::vector<std::string>{"c"});
    EXPECT_FALSE(both.git_merge(GitMerge::NoRenames));
    const Tree lib = both.lib_files(), git = both.git_files();
    for (const char *path : {"n/u", "n/d/u", "n/m", "t"}) EXPECT_EQ(at(lib, path), at(git, path)) << path;
    if (!edited.empty()) expect_abort_refused_over_the_users_edit(both, edited);
    else expect_abort_gives_mine_back(both, before);
  }
}

// Files the user owns beside a merge: untracked ones where the merge writes a folder or its side
// files, and one the user put in place of a folder the merge wrote. Whatever the merge and its
// abort answer, these keep the user's bytes, as git keeps them; a refusal names the path.
TEST(MergeAgainstGit, TheUsersOwnFilesOutliveTheMergeAndItsAbort) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<Op> base, theirs, mine;
    std::vector<Op> before, after;  // the user's files, written before the merge and after it
    bool git_keeps = true;          // git's tree holds the same bytes there at the end
    bool refused_as_git = false;    // the merge is refused for the user's work where git's is
    // The abort goes ahead where git's does, leaving git's files and mine's folders beside the
    // user's files, or is refused, naming the user's file itself, where git's is.
    bool aborted_as_git = false;
  };
  const std::string text = "1\n2\n3\n";
  const std::vector<Case> cases = {
      {"an untracked file where theirs adds a folder",
       {write("a.txt", "a\n")}, {write("d/x.txt", "x\n")}, {write("g", "g\n")},
       {write("d", "my only copy\n")}, {}},
      {"the user's file in place of a folder the merge wrote",
       {write("c", text)}, {write("c", "1\ntwo\n3\n"), write("d/x.txt", "x\n")}, {write("c", "1\nTWO\n3\n")},
       {}, {remove("d"), write("d", "my only copy\n")}, false},
      {"the user's files named as a conflict's side files",
       {write("c", text)}, {write("c", "1\ntwo\n3\n")}, {write("c", "1\nTWO\n3\n")},
       {write("c~mine", "my backup\n"), write("c~theirs", "their backup\n")}, {}},
      {"a side-file name of a text that merges cleanly",
       {write("c", text), write("k", "1\n2\n3\n4\n5\n")},
       {write("c", "1\ntwo\n3\n"), write("k", "one\n2\n3\n4\n5\n")},
       {write("c", "1\nTWO\n3\n"), write("k", "1\n2\n3\n4\nfive\n")},
       {write("k~base", "my notes\n")}, {}},
      {"a side-file name of a path that only theirs changed",
       {write("c", text), write("m", "m\n")}, {write("c", "1\ntwo\n3\n"), write("m", "m2\n")},
       {write("c", "1\nTWO\n3\n")}, {write("m~mine", "my copy of m\n")}, {}},
      // A scan records the user's folder as seen, which must not make its files the abort's to
      // take away when it gives the file back.
      {"the user's folder where theirs moved a file away, seen by a scan",
       {write("c", text), write("readme.txt", "r\n")}, {write("c", "1\ntwo\n3\n"), move("readme.txt", "src/lib/util.h")},
       {write("c", "1\nTWO\n3\n")}, {}, {write("readme.txt/the user's.txt", "my only copy\n"), scan()}},
      {"the user's folder where theirs deleted a file, seen by a scan",
       {write("c", text), write("readme.txt", "r\n")}, {write("c", "1\ntwo\n3\n"), remove("readme.txt")},
       {write("c", "1\nTWO\n3\n")}, {}, {write("readme.txt/the user's.txt", "my only copy\n"), scan()}},
      // Theirs made a folder a file, which keeps the folder whole in conflict: settling it takes
      // the folder away or writes its files back, so the user's edit of any file the folder
      // holds refuses the merge, as git's merge refuses, while the user's new file there goes
      // along. So too in a folder mine made of a file of the base.
      {"the user's new file in a folder theirs made a file",
       {write("notes/x", "x\n"), write("notes/y", "y\n")}, {remove("notes"), write("notes", "theirs\n")},
       {write("notes/y", "y\nmine\n")}, {write("notes/new", "my only copy\n")}, {}, true, true},
      {"the user's edit of a file mine changed in a folder theirs made a file",
       {write("notes/x", "x\n"), write("notes/y", "y\n")}, {remove("notes"), write("notes", "theirs\n")},
       {write("notes/y", "y\nmine\n")}, {write("notes/y", "y\nmine\nthe user's\n")}, {}, true, true},
      {"the user's edit of a file mine added to a folder theirs made a file",
       {write("notes/x", "x\n"), write("notes/y", "y\n")}, {remove("notes"), write("notes", "theirs\n")},
       {write("notes/z", "z\n")}, {write("notes/z", "z\nthe user's\n")}, {}, true, true},
      {"the user's edit of a file theirs took away with the folder it made a file",
       {write("notes/x", "x\n"), write("notes/y", "y\n")}, {remove("notes"), write("notes", "theirs\n")},
       {write("notes/y", "y\nmine\n")}, {write("notes/x", "x\nthe user's\n")}, {}, true, true},
      {"the user's edit in a folder mine made of a file theirs edited",
       {write("notes", "n\n")}, {write("notes", "n\ntheirs\n")}, {remove("notes"), write("notes/x", "x\n")},
       {write("notes/x", "x\nthe user's\n")}, {}, true, true},
      // Theirs renamed a folder in case: on a disk that tells the spellings apart, the user's
      // file under the old spelling stands in a folder of its own beside the merge's. The abort
      // gives the folder its spelling back around the user's file, as git's does, and refuses
      // only over a file of the user's where it gives a file back.
      {"the user's file under the old spelling of a folder theirs renamed in case",
       {write("src/lib/a.txt", "a\n"), write("c", text)}, {case_rename("src/lib", "src/Lib"), write("c", "1\ntwo\n3\n")},
       {write("c", "1\nTWO\n3\n")}, {}, {write("src/lib/main.c", "my only copy\n")}, true, false, true},
      {"the user's file under the old spelling of a folder theirs renamed in case and moved its file out of",
       {write("src/lib/a.txt", "a\n"), write("c", text)},
       {case_rename("src/lib", "src/Lib"), move("src/Lib/a.txt", "b.txt"), write("c", "1\ntwo\n3\n")},
       {write("c", "1\nTWO\n3\n")}, {}, {write("src/lib/main.c", "my only copy\n")}, true, false, true},
      {"the user's file under the old spelling of a folder theirs renamed in case, both emptied of its file",
       {write("src/lib/a.txt", "a\n"), write("c", text)},
       {case_rename("src/lib", "src/Lib"), remove("src/Lib/a.txt"), write("c", "1\ntwo\n3\n")},
       {remove("src/lib/a.txt"), write("c", "1\nTWO\n3\n")}, {}, {write("src/lib/main.c", "my only copy\n")}, true,
       false, true},
      {"the user's file in a name the abort gives back, under the old spelling of a folder theirs renamed in case",
       {write("src/lib/a.txt", "a\n"), write("c", text)}, {case_rename("src/lib", "src/Lib"), write("c", "1\ntwo\n3\n")},
       {write("c", "1\nTWO\n3\n")}, {}, {write("src/lib/a.txt", "my only copy\n")}, true, false, true},
      {"the user's file in a folder the abort gives back, under the old spelling of a folder theirs renamed in case",
       {write("src/lib/d/a.txt", "a\n"), write("c", text)},
       {case_rename("src/lib", "src/Lib"), write("c", "1\ntwo\n3\n")}, {write("c", "1\nTWO\n3\n")}, {},
       {write("src/lib/d/main.c", "my only copy\n")}, true, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Both both;
    ASSERT_NO_FATAL_FAILURE(both.grow(c.base, c.theirs, c.mine));
    both.apply(c.before);
    const std::string git_head = both.git.run({"rev-parse", "HEAD"}).out;
    // Mine's tree, folders too, with the user's files to come: what an abort gives back.
    Tree mine = read_tree(both.lib.root());
    for (const Op &op : c.after) {
      mine[op.path] = "f:" + op.other;
      for (fs::path folder = fs::u8path(op.path).parent_path(); !folder.empty(); folder = folder.parent_path())
        mine[folder.generic_string()] = "d";
    }
    (void)both.git_merge(GitMerge::NoRenames);
    // Git refused when it made no merge and left none in progress.
    const bool git_refused = both.git.run({"rev-parse", "HEAD"}).out == git_head &&
                             both.git.run({"rev-parse", "-q", "--verify", "MERGE_HEAD"}).status != 0;
    Trace merged;
    const std::uint32_t merging = both.merge(merged);
    if (c.refused_as_git) {
      EXPECT_EQ(merged.first_error() == "Local modifications prevent synchronization", git_refused)
          << "merge: " << merging << " " << merged.first_error();
    }
    both.apply(c.after);
    Trace aborted;
    const std::uint32_t aborting = both.abort(aborted);
    const bool git_aborted = both.git.run({"merge", "--abort"}).status == 0;
    if (c.aborted_as_git) {
      EXPECT_EQ(aborting == 0, git_aborted) << aborted.first_error() << ": " << aborted.line_before_error();
      if (aborting == 0 && git_aborted) {
        EXPECT_EQ(both.lib_files(), both.git_files()) << describe(both.lib_files(), both.git_files());
        EXPECT_EQ(read_tree(both.lib.root()), mine) << describe(read_tree(both.lib.root()), mine);
      } else if (aborting != 0 && !git_aborted) {
        for (const Op &op : c.after)
          EXPECT_TRUE(aborted.line_before_error().ends_with(" " + op.path)) << aborted.line_before_error();
      }
    }
    for (const Trace *refused : {&merged, &aborted}) {
      if (refused->first_error() != "Local modifications prevent synchronization") continue;
      const std::string named = refused->line_before_error();
      // The path itself, or the folder of the user's that holds it.
      const auto names = [&](const Op &op) {
        if (op.kind != Op::Write) return false;
        if (named.find(op.path) != std::string::npos) return true;
        for (std::size_t slash = op.path.find('/'); slash != std::string::npos; slash = op.path.find('/', slash + 1))
          if (named.ends_with(" " + op.path.substr(0, slash))) return true;
        return false;
      };
      EXPECT_TRUE(std::any_of(c.before.begin(), c.before.end(), names) || std::any_of(c.after.begin(), c.after.end(), names))
          << named;
    }
    const Tree files = both.lib_files();
    for (const std::vector<Op> *ops : {&c.before, &c.after}) {
      for (const Op &op : *ops) {
        if (op.kind != Op::Write) continue;
        SCOPED_TRACE(op.path);
        EXPECT_EQ(both.lib.read(op.path), op.other) << "merge: " << merging << " " << merged.first_error()
                                                    << "; abort: " << aborting << " " << aborted.first_error();
        if (c.git_keeps) {
          const Tree git = both.git_files();
          EXPECT_TRUE(files.count(op.path) && git.count(op.path) && files.at(op.path) == git.at(op.path));
        }
      }
    }
  }
}

// Theirs edits a file and moves it away with the move call; mine deletes it and, in a later
// commit, makes a new file in that name with the bytes theirs gave the moved one. That file is
// mine's own (the moved one had other bytes where it left): the move takes theirs' file to its
// new place and leaves mine's where it stands, in the working tree as in the merge's staged
// state, as git keeps both. The merge, stopped at a conflict elsewhere, is aborted back to mine,
// or settled and committed with nothing left that differs from the revision.
TEST(MergeAgainstGit, AFileMadeAnewWhereTheirsMovedOneAwayStaysWhereItStands) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    bool settle;  // settled and committed, else aborted
  };
  const std::string edited = "read me\nedited there\n";
  const std::vector<Case> cases = {{"aborted", false}, {"settled and committed", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Both both;
    ASSERT_NO_FATAL_FAILURE(both.grow({write("readme", "read me\n"), write("c", "1\n2\n3\n"), write("docs/x", "x\n")},
                                      {write("readme", edited), move("readme", "docs/readme"), write("c", "1\ntwo\n3\n")},
                                      {remove("readme"), commit_step(), write("readme", edited), write("c", "1\nTWO\n3\n")}));
    const Tree before = both.lib_files();
    EXPECT_FALSE(both.git_merge(GitMerge::Renames)) << "git merged";
    Trace merged;
    ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
    ASSERT_EQ(merged.conflicts, std::vector<std::string>{"c"});
    const Tree during = both.lib_files(), git = both.git_files();
    for (const char *path : {"readme", "docs/readme"}) {
      SCOPED_TRACE(path);
      ASSERT_TRUE(during.count(path)) << describe(during, git);
      EXPECT_TRUE(git.count(path) && git.at(path) == during.at(path)) << describe(during, git);
    }
    EXPECT_EQ(during.at("readme"), "f:" + edited);
    if (!c.settle) {
      ASSERT_NO_FATAL_FAILURE(abort_both_back_to(both, before));
      continue;
    }
    for (const fs::path &root : {both.lib.root(), both.git.root()}) std::ofstream(root / "c", std::ios::trunc) << "settled\n";
    MergeEvents settled;
    ASSERT_EQ(both.lib.resolve(settled, {"c"}), 0u) << settled.first_error();
    MergeEvents committed;
    ASSERT_EQ(both.lib.commit(committed, "settled"), 0u) << committed.first_error();
    ASSERT_TRUE(committed.committed);
    EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
    // Git settled as the tree stands, its rename detection's stop at the moved file among it.
    ASSERT_EQ(both.git.run({"add", "-A"}).status, 0);
    ASSERT_EQ(both.git.run({"commit", "-q", "-m", "settled"}).status, 0);
    EXPECT_EQ(both.lib_files(), both.git_files()) << describe(both.lib_files(), both.git_files());
  }
}

// A merge that conflicts elsewhere is abandoned: what theirs moved with the move call goes back
// to where mine has it.
TEST(MergeAgainstGit, AbortPutsBackWhatTheirsMoved) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<Op> move;
    std::vector<Op> mine = {};  // what mine did to the file meanwhile
    std::vector<Op> base = {};  // more of the common tree
  };
  const std::vector<Case> cases = {
      {"within the root", {move("readme", "moved.txt")}},
      {"across folders", {move("readme", "docs/moved.txt")}},
      // Merged from both sides: the file holds theirs' bytes under theirs' name with mine's mode,
      // while its staged node keeps mine's version under theirs' name.
      {"renamed in case and edited there, made executable here",
       {case_rename("readme", "Readme"), write("Readme", "read me\nand more\n")},
       {exec("readme")}},
      {"a folder moved there, a file in it edited and one added here", {move("d", "d2")},
       {write("d/f", "f\nedited here\n"), write("d/new", "new here\n")}, {write("d/f", "f\n")}},
      // The file the merge wrote is found in theirs where theirs has it, not at mine's place.
      {"edited there, moved here with the move call", {write("readme", "read me\nedited there\n")},
       {move("readme", "docs/readme")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Both both;
    std::vector<Op> theirs = c.move, mine = c.mine, base = c.base;
    theirs.push_back(write("c", "1\ntwo\n3\n"));
    mine.push_back(write("c", "1\nTWO\n3\n"));
    base.push_back(write("readme", "read me\n"));
    base.push_back(write("c", "1\n2\n3\n"));
    ASSERT_NO_FATAL_FAILURE(both.grow(base, theirs, mine));
    const Tree before = both.lib_files();
    EXPECT_FALSE(both.git_merge(GitMerge::NoRenames));
    Trace merged;
    ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
    ASSERT_EQ(merged.conflicts, std::vector<std::string>{"c"});
    ASSERT_NO_FATAL_FAILURE(abort_both_back_to(both, before));
  }
}

// After a criss-cross, the merge's base is the later of the two shared revisions, one from before
// mine renamed a file in case; theirs, which merged that rename, moved the file away and edited
// it. The merge settles the move as theirs and takes the file away from where mine spells it, as
// git's merge does, and the abort of the merge (stopped at another file) gives mine back.
TEST(MergeAgainstGit, AMoveOfAFileRenamedInCaseHereAfterACrissCrossLeavesNothingAtItsOldPlace) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  Both both;
  both.apply({write("d/mine.txt", "1\n2\n3\n"), write("c", "1\n2\n3\n"), write("d/keep", "k\n")});
  both.commit("root");
  ASSERT_NO_FATAL_FAILURE(both.branch_feature());
  ASSERT_NO_FATAL_FAILURE(both.switch_both("main"));
  both.apply(case_rename("d/mine.txt", "d/Mine.txt"));
  both.commit("renamed");
  ASSERT_NO_FATAL_FAILURE(both.switch_both(kFeature));
  // Two revisions here, so that this side's is the later shared one.
  both.apply(write("f", "f\n"));
  both.commit("feature");
  both.apply(write("f", "f\nf\n"));
  both.commit("feature again");
  // A second branch at the feature's revision, for main to merge while the feature merges main.
  both.lib.make_branch("other", "6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c");
  ASSERT_EQ(both.git.run({"checkout", "-q", "-b", "other"}).status, 0);
  ASSERT_NO_FATAL_FAILURE(both.switch_both(kFeature));
  MergeEvents theirs_merged;
  ASSERT_EQ(both.lib.merge_start(theirs_merged, "main"), 0u) << theirs_merged.first_error();
  ASSERT_TRUE(theirs_merged.committed);
  ASSERT_TRUE(both.git.merge("main"));
  ASSERT_NO_FATAL_FAILURE(both.switch_both("main"));
  MergeEvents mine_merged;
  ASSERT_EQ(both.lib.merge_start(mine_merged, "other"), 0u) << mine_merged.first_error();
  ASSERT_TRUE(mine_merged.committed);
  ASSERT_TRUE(both.git.merge("other"));
  ASSERT_NO_FATAL_FAILURE(both.switch_both(kFeature));
  both.apply({move("d/Mine.txt", "Docs/mine.txt"), write("Docs/mine.txt", "1\n2\n3\nedited there\n"),
              write("c", "1\ntwo\n3\n")});
  both.theirs_head = both.commit("theirs");
  ASSERT_NO_FATAL_FAILURE(both.switch_both("main"));
  both.apply(write("c", "1\nTWO\n3\n"));
  both.mine_head = both.commit("mine");
  ASSERT_EQ(both.git.run({"clean", "-fdq"}).status, 0);

  const Tree before = both.lib_files();
  EXPECT_FALSE(both.git_merge(GitMerge::Renames)) << "git merged";
  Trace merged;
  ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
  ASSERT_EQ(merged.conflicts, std::vector<std::string>{"c"});
  Tree during = both.lib_files(), git = both.git_files();
  for (const char *side : {"c", "c~base", "c~mine", "c~theirs"}) during.erase(side);
  git.erase("c");
  EXPECT_EQ(during, git) << describe(during, git);
  ASSERT_NO_FATAL_FAILURE(abort_both_back_to(both, before));
}

// Merges (beside git's merge `how` when `with_git`), stopping at `conflicts`, with the files at
// `as_git` while the merge lasts as git has them; the user writes into `moved`, and the merge
// applied again to it gives the tree the merge left (and, with git, git's checkout of the index's
// version there). The abort then gives back the tree from before the merge, and git's abort the
// same tree.
void edit_restart_and_abort(Both &both, const std::string &moved, const std::vector<std::string> &conflicts,
                            bool with_git, GitMerge how = GitMerge::NoRenames,
                            const std::vector<std::string> &as_git = {}) {
  const Tree before = both.lib_files();
  if (with_git) {
    EXPECT_FALSE(both.git_merge(how));
  }
  Trace merged;
  ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
  ASSERT_EQ(merged.conflicts, conflicts);
  const Tree during = both.lib_files();
  for (const std::string &path : as_git) {
    SCOPED_TRACE(path);
    ASSERT_EQ(during.count(path), 1u) << describe(during, {});
    EXPECT_EQ(during.at(path), both.git_files().at(path));
  }
  both.apply(write(moved, "edited after the merge\n"));
  MergeEvents restarted;
  EXPECT_EQ(both.lib.restart(restarted, {both.lib.at(moved)}), 0u) << restarted.first_error();
  if (with_git) {
    ASSERT_EQ(both.git.run({"checkout", "-q", "--", moved}).status, 0);
  }
  EXPECT_EQ(both.lib_files(), during) << describe(both.lib_files(), during);
  if (with_git) {
    Tree lib = both.lib_files(), git = both.git_files();
    EXPECT_EQ(lib[moved], git[moved]);
    ASSERT_NO_FATAL_FAILURE(abort_both_back_to(both, before));
    return;
  }
  Trace aborted;
  ASSERT_FALSE(aborted.failed(both.abort(aborted))) << aborted.first_error();
  EXPECT_EQ(both.lib_files(), before) << describe(both.lib_files(), before);
  EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
}

// A merge that conflicts elsewhere, where theirs moved a file with the move call and may have put
// a node of its own in its old name: the user edits the moved file, and the merge applied again
// to it writes theirs' version back at its new place (git: checkout of the index's version),
// leaving what the merge laid at the old name as it is. The abort then gives mine back.
TEST(MergeAgainstGit, ARestartWritesAMovedFileBackWhereTheMergeLeftIt) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<Op> theirs;
    std::string bytes = "d\n";  // the file's bytes before theirs moved it
  };
  const std::vector<Case> cases = {
      {"edited, a folder made in its name", {move("d", "P"), write("P", "d\nthere\n"), write("d/readme.txt", "r\n")}},
      {"a folder made in its name", {move("d", "P"), write("d/readme.txt", "r\n")}},
      {"edited, a file made in its name", {move("d", "P"), write("P", "d\nthere\n"), write("d", "new d\n")}},
      {"edited, nothing made in its name", {move("d", "P"), write("P", "d\nthere\n")}},
      // An empty file holds no content to tell its versions apart: the restart writes it all the
      // same, over the user's bytes.
      {"empty, a folder made in its name", {move("d", "P"), write("d/readme.txt", "r\n")}, ""},
      {"empty, nothing made in its name", {move("d", "P")}, ""},
      {"empty, moved into a new folder, a folder made in its name after a commit",
       {move("d", "n d/P"), commit_step(), write("d/readme.txt", "r\n")}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Both both;
    std::vector<Op> theirs = c.theirs;
    theirs.push_back(write("c", "1\ntwo\n3\n"));
    ASSERT_NO_FATAL_FAILURE(
        both.grow({write("d", c.bytes), write("c", "1\n2\n3\n")}, theirs, {write("c", "1\nTWO\n3\n")}));
    const std::string moved = c.theirs.front().other;  // the moved file's new place
    ASSERT_NO_FATAL_FAILURE(edit_restart_and_abort(both, moved, {"c"}, true));
  }
}

// A merge that conflicts elsewhere, where theirs edited a file whose name this side renamed in
// case (a folder's on the way, or its own): the merge writes theirs' version where this side
// spells the file. The user edits it there, and the merge applied again to that path writes
// theirs' version back (git, with rename detection, which pairs the two spellings: checkout of
// the index's version). The abort then gives mine back.
TEST(MergeAgainstGit, ARestartWritesBackAFileThisSideRenamedInCase) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::string file;         // where the base and theirs spell it
    std::vector<Op> mine;     // the rename of case
    std::string here;         // where this side spells it
  };
  const std::vector<Case> cases = {
      {"its folder", "k/mine 27.txt", {case_rename("k", "K")}, "K/mine 27.txt"},
      {"a folder two above it", "k/n/f.txt", {case_rename("k", "K")}, "K/n/f.txt"},
      {"the folder it is in, below another", "k/n/f.txt", {case_rename("k/n", "k/N")}, "k/N/f.txt"},
      {"its own name", "k/f.txt", {case_rename("k/f.txt", "k/F.txt")}, "k/F.txt"},
      {"its folder and its own name", "k/f.txt", {case_rename("k/f.txt", "k/F.txt"), case_rename("k", "K")},
       "K/F.txt"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Both both;
    std::vector<Op> mine = c.mine;
    mine.push_back(write("c", "1\nTWO\n3\n"));
    ASSERT_NO_FATAL_FAILURE(both.grow({write(c.file, "one\ntwo\n"), write("c", "1\n2\n3\n")},
                                      {write(c.file, "one\ntwo\nthree\n"), write("c", "1\ntwo\n3\n")}, mine));
    const Tree before = both.lib_files();
    EXPECT_FALSE(both.git_merge(GitMerge::Renames));
    Trace merged;
    ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
    ASSERT_EQ(merged.conflicts, std::vector<std::string>{"c"});
    const Tree during = both.lib_files();
    ASSERT_EQ(during.at(c.here), both.git_files().at(c.here));
    both.apply(write(c.here, "edited after the merge\n"));
    MergeEvents restarted;
    EXPECT_EQ(both.lib.restart(restarted, {both.lib.at(c.here)}), 0u) << restarted.first_error();
    ASSERT_EQ(both.git.run({"checkout", "-q", "--", c.here}).status, 0);
    EXPECT_EQ(both.lib_files(), during) << describe(both.lib_files(), during);
    EXPECT_EQ(both.lib_files().at(c.here), both.git_files().at(c.here));
    ASSERT_NO_FATAL_FAILURE(abort_both_back_to(both, before));
  }
}

// One side wrote a file anew in another case of its name (the old spelling deleted, or moved
// by the call, the new one given new bytes) and the other side only made it executable: only
// one side changed the bytes, so the merge is those bytes under the new spelling, executable,
// whatever the bytes are; text, bytes that are no UTF-8, an empty file. Git, whose names are
// two files, stops at a modify/delete of the old spelling; the library's one name merges. The
// merge stops only at "c", edited on both sides; the user edits the file, and the merge applied
// again to its path writes the same merge back. The abort gives mine back.
TEST(MergeAgainstGit, AFileWrittenAnewInAnotherCaseAgainstAModeChangeTakesTheNewBytes) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Bytes {
    const char *name;
    std::string bytes;
  };
  const std::vector<Bytes> written = {
      {"text", "new text\n"},
      {"bytes that are no UTF-8", "\xc3\x28"},
      {"binary bytes without a zero", std::string("ab\x9a\x07\xe9", 5)},
      {"an empty file", ""},
  };
  struct Respelling {
    const char *name;
    std::function<std::vector<Op>(const std::string &)> ops;
  };
  const std::vector<Respelling> respellings = {
      {"deleted and written anew", [](const std::string &b) { return std::vector<Op>{remove("f.txt"), write("F.txt", b)}; }},
      {"moved by the call, then written", [](const std::string &b) { return std::vector<Op>{move("f.txt", "F.txt"), write("F.txt", b)}; }},
  };
  for (const Bytes &w : written) {
    for (const Respelling &r : respellings) {
      for (const bool theirs_respells : {true, false}) {
        SCOPED_TRACE(std::string(w.name) + ", " + r.name + (theirs_respells ? ", by theirs" : ", by mine"));
        Both both;
        std::vector<Op> respell = r.ops(w.bytes), chmod = {exec("f.txt")};
        respell.push_back(write("c", "1\ntwo\n3\n"));
        chmod.push_back(write("c", "1\nTWO\n3\n"));
        if (!theirs_respells) std::swap(respell, chmod);
        ASSERT_NO_FATAL_FAILURE(both.grow({write("f.txt", "base text\n"), write("c", "1\n2\n3\n")}, respell, chmod));
        const Tree before = both.lib_files();
        EXPECT_FALSE(both.git_merge(GitMerge::NoRenames));
        Trace merged;
        ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
        EXPECT_EQ(merged.conflicts, std::vector<std::string>{"c"});
        const Tree during = both.lib_files();
        Tree expected = during;
        for (const char *side : {"F.txt~base", "F.txt~theirs", "F.txt~mine", "f.txt"}) expected.erase(side);
        expected["F.txt"] = "x:" + w.bytes;
        EXPECT_EQ(during, expected) << describe(during, expected);
        both.apply(write("F.txt", "edited after the merge\n"));
        MergeEvents restarted;
        EXPECT_EQ(both.lib.restart(restarted, {both.lib.at("F.txt")}), 0u) << restarted.first_error();
        EXPECT_EQ(both.lib_files(), during) << describe(both.lib_files(), during);
        EXPECT_EQ(restarted.conflicts, std::vector<std::string>{}) << "the file merged again in conflict";
        ASSERT_EQ(both.git.run({"checkout", "-q", "--", "F.txt"}).status, 0);
        ASSERT_NO_FATAL_FAILURE(abort_both_back_to(both, before));
      }
    }
  }
}

// A merge that conflicts elsewhere, where theirs deleted a file and moved another into its name
// in another case, and this side changed the file's mode: theirs' file is another file, which
// meets that change as a conflict there too, and the merge writes it under theirs' spelling. The
// user edits it there, and the merge applied again to that path writes it back, instead of
// failing to rename the name this side spelled, which the tree no longer holds. The abort then
// gives mine back.
TEST(MergeAgainstGit, ARestartWritesBackAFileMovedIntoADeletedFilesNameInAnotherCase) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  Both both;
  ASSERT_NO_FATAL_FAILURE(
      both.grow({write("Docs/main.c", "one\ntwo\n"), write("src/Data.bin", "data\n"), write("c", "1\n2\n3\n")},
                {remove("Docs/main.c"), write("c", "1\ntwo\n3\n"), commit_step(), move("src/Data.bin", "Docs/Main.c")},
                {exec("Docs/main.c"), write("c", "1\nTWO\n3\n")}));
  const Tree before = both.lib_files();
  EXPECT_FALSE(both.git_merge(GitMerge::NoRenames));
  Trace merged;
  ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
  ASSERT_EQ(merged.conflicts, (std::vector<std::string>{"Docs/Main.c", "c"}));
  const Tree during = both.lib_files();
  ASSERT_EQ(during.count("Docs/Main.c"), 1u) << describe(during, {});
  both.apply(write("Docs/Main.c", "edited after the merge\n"));
  MergeEvents restarted;
  EXPECT_EQ(both.lib.restart(restarted, {both.lib.at("Docs/Main.c")}), 0u) << restarted.first_error();
  EXPECT_EQ(both.lib_files(), during) << describe(both.lib_files(), during);
  ASSERT_EQ(both.git.run({"checkout", "-q", "--", "Docs/Main.c"}).status, 0);
  ASSERT_NO_FATAL_FAILURE(abort_both_back_to(both, before));
}

// Theirs renamed a file in case, by its folder's name or its own, and added a file of its own
// where this side moved the file to: the merge stops at that place (both added a file there) and
// writes theirs' spelling of the moved file, as git without rename detection does (the old name
// gone on both sides, the new one added). The user edits it there, and the merge applied again
// to that path writes the file back (git: checkout of the index's version), instead of leaving
// the edit in place as a rename of case from a name the tree no longer holds would.
TEST(MergeAgainstGit, ARestartWritesBackAFileTheirsRenamedInCaseThatThisSideMovedAway) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<Op> theirs;  // the rename of case
    std::string there;       // where theirs spells the file
    std::vector<Op> mine;    // the move away
  };
  const std::vector<Case> cases = {
      {"its folder, moved with the move call", {case_rename("k", "K")}, "K/f.txt",
       {move("k/f.txt", "deep/g.txt"), write("k/keep.txt", "keep\n")}},
      {"its folder, the folder left empty", {case_rename("k", "K")}, "K/f.txt", {move("k/f.txt", "deep/g.txt")}},
      {"its own name, moved with the move call", {case_rename("k/f.txt", "k/F.txt")}, "k/F.txt",
       {move("k/f.txt", "deep/g.txt")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Both both;
    std::vector<Op> theirs = c.theirs;
    theirs.push_back(write("deep/g.txt", "theirs' own\n"));
    ASSERT_NO_FATAL_FAILURE(both.grow({write("k/f.txt", "one\ntwo\n"), write("c", "1\n2\n3\n")}, theirs, c.mine));
    ASSERT_NO_FATAL_FAILURE(edit_restart_and_abort(both, c.there, {"deep/g.txt"}, true));
  }
}

// This side moved a file with the move call and made a folder in its old name, while theirs
// edited it where it was: the merge stops at the moved file, both versions
// beside it. The user writes into the file, and the merge applied again to it first gives the
// file this side's version back where it stands, then writes the conflict again: the tree is the
// one the merge left, and nothing at the old name is taken along. The abort then gives mine back.
TEST(MergeAgainstGit, ARestartWritesAConflictAtAFileThisSideMovedAgainWhereItStands) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<Op> mine;
  };
  const std::vector<Case> cases = {
      {"a folder made in its name", {move("d", "P"), write("P", "d\nhere\n"), write("d/run.sh", "run\n")}},
      {"a folder made in its name, the file moved into another folder",
       {move("d", "n/P"), write("n/P", "d\nhere\n"), write("d/run.sh", "run\n")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Both both;
    ASSERT_NO_FATAL_FAILURE(both.grow({write("d", "d\n"), write("g", "g\n")}, {write("d", "d\nthere\n")}, c.mine));
    const std::string moved = c.mine.front().other;
    ASSERT_NO_FATAL_FAILURE(edit_restart_and_abort(both, moved, {moved}, false));
  }
}

// This side moved a file away with the move call and another into its name in another case;
// theirs edited the other where it was and moved the first elsewhere. The merge stops at the
// first file's two moves and writes theirs' edit into the name where this side put the other
// file, as git's rename detection does. The user writes into it there, and the merge applied
// again to it writes theirs' edit back (git: checkout of the index's version), not the moved
// file's bytes nor the other's old ones. The abort then gives mine back.
TEST(MergeAgainstGit, ARestartWritesBackAnEditThatFollowedAFileIntoTheNameOfOneMovedTwoWays) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<Op> mine;
  };
  const std::vector<Case> cases = {
      {"both moves in one commit", {move("todo.txt", "k.txt"), move("docs/readme.txt", "Todo.txt")}},
      {"the moves in two commits", {move("todo.txt", "k.txt"), commit_step(), move("docs/readme.txt", "Todo.txt")}},
  };
  const std::string there = "r\nthere\n";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Both both;
    ASSERT_NO_FATAL_FAILURE(both.grow({write("docs/readme.txt", "r\n"), write("todo.txt", "t\n"), write("g", "g\n")},
                                      {write("docs/readme.txt", there), move("todo.txt", "k/todo.txt")}, c.mine));
    ASSERT_NO_FATAL_FAILURE(edit_restart_and_abort(both, "Todo.txt", {"k/todo.txt"}, true, GitMerge::Renames,
                                                   {"Todo.txt", "k.txt", "k/todo.txt"}));
  }
}

// Mine edits a file, moves its folder away and later moves the file onto the folder's old
// place; theirs edits the file where it was. The file keeps its identity through the moves, so
// the two edits meet as a conflict of a move with a change of its old path (git's rename
// detection merges them into one file). Theirs' place for its version lies below mine's file:
// the conflict is that file's, named at its path, which status lists, with theirs' version
// beside it as its side file and the two in conflict blocks in it. The abort gives mine back
// without the side files; settled, resolved and committed, the merge leaves none either.
TEST(MergeAgainstGit, AFileMovedOntoAFolderAboveItsOldPathConflictsAtTheMovedFile) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const std::string text = "1\n2\n3\n", mine = "one\n2\n3\n", theirs = "1\n2\nthere\n";
  for (const bool settle : {false, true}) {
    SCOPED_TRACE(settle ? "settled and committed" : "aborted");
    Both both;
    ASSERT_NO_FATAL_FAILURE(both.grow({write("k/u", text), write("f", "f\n"), write("g", "g\n")},
                                      {write("k/u", theirs)},
                                      {write("k/u", mine), move("k", "n/k2"), move("f", "k"), commit_step(),
                                       move("k", "z"), move("n/k2/u", "k")}));
    const Tree before = both.lib_files();
    ASSERT_TRUE(both.git_merge(GitMerge::Renames)) << "git stopped";
    Trace merged;
    ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
    EXPECT_EQ(merged.conflicts, std::vector<std::string>{"k"});
    EXPECT_FALSE(merged.committed);
    EXPECT_EQ(both.staged_conflicts(), std::vector<std::string>{"k"});
    EXPECT_EQ(both.lib_files(),
              (Tree{{"k", "f:<<<<<<< ours\n" + mine + "||||||| original\n=======\n" + theirs + ">>>>>>> theirs\n"},
                    {"k~base", "f:"}, {"k~mine", "f:" + mine}, {"k~theirs", "f:" + theirs}, {"z", "f:f\n"},
                    {"g", "f:g\n"}}))
        << describe(both.lib_files(), {});
    if (!settle) {
      Trace aborted;
      ASSERT_FALSE(aborted.failed(both.abort(aborted))) << aborted.first_error();
      EXPECT_EQ(both.lib_files(), before) << describe(both.lib_files(), before);
      EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
      continue;
    }
    both.lib.write("k", "one\n2\nthere\n");
    MergeEvents resolved;
    ASSERT_EQ(both.lib.resolve(resolved, {"k"}), 0u) << resolved.first_error();
    Events staged;
    ASSERT_EQ(both.lib.stage(staged, {both.lib.root().string()}), 0u) << first_error(staged);
    MergeEvents committed;
    ASSERT_EQ(both.lib.commit(committed, "merged"), 0u) << committed.first_error();
    ASSERT_TRUE(committed.committed);
    EXPECT_EQ(hash_of(committed.committed->parent_other), both.theirs_head);
    EXPECT_EQ(both.lib_files(), (Tree{{"k", "f:one\n2\nthere\n"}, {"z", "f:f\n"}, {"g", "f:g\n"}}))
        << describe(both.lib_files(), {});
    EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
  }
}

// Both sides moved one file, and theirs' place lies below the file mine put where the folder
// stood: the conflict stands at mine's place, which is the only place the merge result can
// hold the file. Taking either side keeps the file there, with that side's bytes, and drops
// the side files; the commit that follows stores it. Git stages mine's version at mine's place
// and theirs' at its own, and refuses `checkout --theirs` at mine's place, where the file stays
// as it was: for bytes that agree, git's tree and the library's are the same.
TEST(MergeAgainstGit, TakingASideOfTwoMovesOfOneFileKeepsTheFile) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<Op> theirs, mine;
    std::string conflict;
    bool take_theirs;
    std::string kept;        // the bytes at the conflict's place once settled
    bool git_agrees = true;  // git's tree after its own settling is the library's
  };
  const std::string text = "1\n2\n3\n", there = "1\n2\nthere\n";
  const std::vector<Case> cases = {
      {"theirs taken, a file of the folder's name in another case in its place",
       {case_rename("src/lib/a.txt", "src/lib/A.txt")}, {move("src/lib", "deep/lib2"), write("src/Lib", "p\n")},
       "deep/lib2/a.txt", true, text},
      {"theirs taken, a file of the folder's name in its place",
       {case_rename("src/lib/a.txt", "src/lib/A.txt")}, {move("src/lib", "deep/lib2"), write("src/lib", "p\n")},
       "deep/lib2/a.txt", true, text},
      {"mine taken, a file of the folder's name in its place",
       {case_rename("src/lib/a.txt", "src/lib/A.txt")}, {move("src/lib", "deep/lib2"), write("src/lib", "p\n")},
       "deep/lib2/a.txt", false, text},
      // Theirs' bytes are what taking theirs means; git keeps mine's, having no version of
      // theirs at that path.
      {"theirs taken, edited there as well",
       {case_rename("src/lib/a.txt", "src/lib/A.txt"), write("src/lib/A.txt", there)},
       {move("src/lib", "deep/lib2"), write("src/lib", "p\n")}, "deep/lib2/a.txt", true, there, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Both both;
    ASSERT_NO_FATAL_FAILURE(both.grow({write("src/lib/a.txt", text), write("g", "g\n")}, c.theirs, c.mine));
    ASSERT_EQ(both.git.run({"clean", "-fdq"}).status, 0);
    EXPECT_FALSE(both.git_merge(GitMerge::Renames)) << "git merged";
    Trace merged;
    ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
    ASSERT_EQ(merged.conflicts, std::vector<std::string>{c.conflict});
    MergeEvents settled;
    ASSERT_EQ(c.take_theirs ? both.lib.resolve_theirs(settled, {c.conflict}) : both.lib.resolve_mine(settled, {c.conflict}),
              0u)
        << settled.first_error();
    const Tree kept = both.lib_files();
    const auto found = kept.find(c.conflict);
    ASSERT_TRUE(found != kept.end()) << "the file is gone" << describe(kept, {});
    EXPECT_EQ(found->second, "f:" + c.kept);
    for (const char *suffix : {"~mine", "~theirs", "~base"}) EXPECT_EQ(kept.count(c.conflict + suffix), 0u) << suffix;
    MergeEvents committed;
    ASSERT_EQ(both.lib.commit(committed, "settled"), 0u) << committed.first_error();
    ASSERT_TRUE(committed.committed);
    EXPECT_EQ(both.lib_files(), kept) << describe(both.lib_files(), kept);
    EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
    EXPECT_EQ(both.staged_status(), std::vector<std::string>{});
    if (!c.git_agrees) continue;
    // Git's settling: the side taken at mine's place where it has one there, else the file as
    // it stands; theirs' place dropped.
    both.git.run({"checkout", c.take_theirs ? "--theirs" : "--ours", "--", c.conflict});
    ASSERT_EQ(both.git.run({"add", "--", c.conflict}).status, 0);
    const std::string unmerged = both.git.run({"diff", "--name-only", "--diff-filter=U"}).out;
    std::istringstream lines(unmerged);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line != c.conflict) {
        ASSERT_EQ(both.git.run({"rm", "-q", "--cached", "--", line}).status, 0) << line;
      }
    }
    ASSERT_EQ(both.git.run({"commit", "-q", "-m", "settled"}).status, 0);
    ASSERT_EQ(both.git.run({"clean", "-fdq"}).status, 0);
    EXPECT_EQ(both.lib_files(), both.git_files()) << describe(both.lib_files(), both.git_files());
  }
}

// Both sides moved one file: theirs renamed its folder in case and moved it out of it, mine
// renamed it in case in place. The merge stops at theirs' place and leaves mine's file where mine
// has it, in the folder under theirs' spelling. Taking theirs takes mine's file away from there,
// as theirs moved it: nothing of it is left on disk beside theirs' file, and the commit and status
// agree.
TEST(MergeAgainstGit, TakingTheirsOfAFileMovedOutOfAFolderTheyRenamedInCaseTakesMinesPlaceAway) {
  for (const std::vector<std::string> &scope : {std::vector<std::string>{}, std::vector<std::string>{"e/C.mD2"}}) {
    SCOPED_TRACE(scope.empty() ? "the whole copy" : "the conflict named");
    Both both;
    ASSERT_NO_FATAL_FAILURE(
        both.grow({write("d/c.md", "c1\nc2\n"), write("src/b.txt", "b\n")},
                  {case_rename("d/c.md", "d/C.mD"), case_rename("d", "D"), commit_step(), move("D/C.mD", "e/C.mD2")},
                  {case_rename("d/c.md", "d/c.mD")}));
    Trace merged;
    ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
    ASSERT_EQ(merged.conflicts, std::vector<std::string>{"e/C.mD2"});
    MergeEvents taken;
    ASSERT_EQ(both.lib.resolve_theirs(taken, scope), 0u) << taken.first_error();
    const Tree theirs = {{"e/C.mD2", "f:c1\nc2\n"}, {"src/b.txt", "f:b\n"}};
    EXPECT_EQ(both.lib_files(), theirs) << describe(both.lib_files(), theirs);
    MergeEvents committed;
    ASSERT_EQ(both.lib.commit(committed, "theirs"), 0u) << committed.first_error();
    std::vector<std::string> listed = both.scanned_status();
    std::erase_if(listed, [](const std::string &line) { return line.back() == '/'; });
    EXPECT_EQ(listed, std::vector<std::string>{}) << joined(both.scanned_status());
  }
}

// Taking a side over a folder (or the whole copy) takes its conflicts and the files the merge
// wrote cleanly in it one after the other, in the order the staged state holds them. A clean
// file taken after a conflict passes through the folders above it again: they stay settled,
// and the merge commits as git's does after the same checkout of that side. A file theirs
// deleted beside a folder it made in the file's name in another case (in that commit or a later
// one) are two entries, each
// taken as that side has it, over the folder, the whole copy or the deleted file named: the
// deletion never takes the folder for its own, and mine's file taken back leaves no folder of
// theirs emptied beside it in the other spelling, which no stage could take.
TEST(MergeAgainstGit, TakingASideOverAFolderSettlesItWhateverOrderItsFilesComeIn) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<Op> theirs;  // after theirs' edits of the clean files
    Op mine;
    std::vector<std::string> named;  // paths a further taking names beside the folder and the whole copy
  };
  // Files the merge writes cleanly beside the conflict, in the folder and below it: some of them
  // come after the conflict in the staged state whatever its order.
  const std::vector<std::string> clean = {"main.c", "x", "run.sh", "util.h", "leaf.md", "readme.txt", "z/x.txt"};
  const std::vector<Case> cases = {
      {"edited on both sides", {write("deep/d/m.txt", "1\ntheirs\n3\n")}, write("deep/d/m.txt", "1\nmine\n3\n"), {}},
      {"deleted there, edited here", {remove("deep/d/m.txt")}, write("deep/d/m.txt", "1\nmine\n3\n"), {}},
      {"edited on both sides, a clean file deleted there and a folder made in its name in another case",
       {write("deep/d/m.txt", "1\ntheirs\n3\n"), remove("deep/d/readme.txt"), write("deep/d/README.txt/inner.txt", "inner\n")},
       write("deep/d/m.txt", "1\nmine\n3\n"), {"deep/d/m.txt", "deep/d/readme.txt"}},
      {"edited on both sides, a clean file deleted there and a folder made later in its name in another case",
       {write("deep/d/m.txt", "1\ntheirs\n3\n"), remove("deep/d/readme.txt"), commit_step(),
        write("deep/d/README.txt/inner.txt", "inner\n")},
       write("deep/d/m.txt", "1\nmine\n3\n"), {"deep/d/m.txt", "deep/d/readme.txt"}},
  };
  for (const Case &c : cases) {
    std::vector<std::vector<std::string>> scopes = {{"deep/d"}, {}};  // empty: the whole working copy
    if (!c.named.empty()) scopes.push_back(c.named);
    for (const bool take_theirs : {false, true}) {
      for (const std::vector<std::string> &scope : scopes) {
        std::string taken = scope.empty() ? "the whole copy" : "";
        for (const std::string &path : scope) taken += (taken.empty() ? "" : ", ") + path;
        SCOPED_TRACE(std::string(c.name) + (take_theirs ? ", theirs for " : ", mine for ") + taken);
        std::vector<Op> base = {write("deep/d/m.txt", "1\n2\n3\n"), write("g", "g\n")}, theirs;
        for (const std::string &name : clean) {
          base.push_back(write("deep/d/" + name, name + "\n"));
          theirs.push_back(write("deep/d/" + name, name + " theirs\n"));
        }
        theirs.insert(theirs.end(), c.theirs.begin(), c.theirs.end());
        Both both;
        ASSERT_NO_FATAL_FAILURE(both.grow(base, theirs, {c.mine}));
        EXPECT_FALSE(both.git_merge(GitMerge::NoRenames)) << "git merged";
        Trace merged;
        ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
        ASSERT_EQ(merged.conflicts, std::vector<std::string>{"deep/d/m.txt"});
        MergeEvents settled;
        ASSERT_EQ(take_theirs ? both.lib.resolve_theirs(settled, scope) : both.lib.resolve_mine(settled, scope), 0u)
            << settled.first_error();
        MergeEvents committed;
        ASSERT_EQ(both.lib.commit(committed, "settled"), 0u) << committed.first_error();
        ASSERT_TRUE(committed.committed);
        EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
        // Taken over the folder or the whole copy, nothing of the side not taken is left beside
        // this side's entry in another spelling of its name (an emptied folder of theirs beside
        // mine's file): the next stage goes through. (The file named alone leaves theirs' folder
        // of the other spelling with its file, as git does, two entries no stage can take.)
        if (scope.size() <= 1) {
          Events restaged;
          EXPECT_EQ(both.lib.stage(restaged, {both.lib.root().string()}), 0u) << first_error(restaged);
        }
        // Git's settling: that side's version of every path in the scope, none where it holds none.
        const std::string side = take_theirs ? kFeature : "HEAD";
        const std::vector<std::string> git_scope = scope.empty() ? std::vector<std::string>{"."} : scope;
        std::vector<std::string> removal = {"rm", "-r", "-q", "-f", "--ignore-unmatch", "--"};
        removal.insert(removal.end(), git_scope.begin(), git_scope.end());
        ASSERT_EQ(both.git.run(removal).status, 0);
        for (const std::string &path : git_scope) {
          if (path != "." && both.git.run({"cat-file", "-e", side + ":" + path}).status != 0) continue;
          ASSERT_EQ(both.git.run({"checkout", side, "--", path}).status, 0);
        }
        ASSERT_EQ(both.git.run({"commit", "-q", "-m", "settled"}).status, 0);
        EXPECT_EQ(both.lib_files(), both.git_files()) << describe(both.lib_files(), both.git_files());
      }
    }
  }
}

// A folder in conflict as a whole (theirs deleted it, mine renamed it in case) holding the
// user's own files, which neither side has: taking either side over the folder or the whole
// copy takes that side's files there and leaves the user's as they are, seen by a scan or not,
// with the folders that hold them; the merge then commits, and status lists only the user's
// files, to add. (Git never removes an untracked file either.)
TEST(MergeAgainstGit, TakingASideOverAFolderInConflictKeepsTheUsersOwnFilesInIt) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<Op> users;  // made before the merge
  };
  const std::vector<Case> cases = {
      {"a file of the user's", {write("Docs/notes.txt", "the user's\n")}},
      {"a file of the user's seen by a scan", {write("Docs/notes.txt", "the user's\n"), scan()}},
      {"files of the user's, one in a folder of its own",
       {write("Docs/notes.txt", "the user's\n"), write("Docs/mine/more.txt", "more\n"), scan()}},
  };
  const std::vector<Op> base = {write("docs/a.txt", "a\n"), write("docs/inner.txt", "inner\n"), write("g", "g\n")};
  for (const Case &c : cases) {
    for (const bool take_theirs : {false, true}) {
      for (const std::vector<std::string> &scope : {std::vector<std::string>{"Docs"}, std::vector<std::string>{}}) {
        SCOPED_TRACE(std::string(c.name) + (take_theirs ? ", theirs for " : ", mine for ") +
                     (scope.empty() ? "the whole copy" : scope.front()));
        Both both;
        ASSERT_NO_FATAL_FAILURE(both.grow(base, {remove("docs")}, {case_rename("docs", "Docs")}));
        both.apply(c.users);
        Trace merged;
        ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
        ASSERT_EQ(merged.conflicts, std::vector<std::string>{"Docs"});
        MergeEvents settled;
        ASSERT_EQ(take_theirs ? both.lib.resolve_theirs(settled, scope) : both.lib.resolve_mine(settled, scope), 0u)
            << settled.first_error();
        Tree expected = {{"g", "f:g\n"}};
        if (!take_theirs) expected.insert({{"Docs/a.txt", "f:a\n"}, {"Docs/inner.txt", "f:inner\n"}});
        std::vector<std::string> to_add;
        for (const Op &op : c.users) {
          if (op.kind != Op::Write) continue;
          expected[op.path] = "f:" + op.other;
          to_add.push_back("A " + op.path);
        }
        EXPECT_EQ(both.lib_files(), expected) << describe(both.lib_files(), expected);
        MergeEvents committed;
        ASSERT_EQ(both.lib.commit(committed, "settled"), 0u) << committed.first_error();
        std::vector<std::string> listed = both.scanned_status();
        std::erase_if(listed, [](const std::string &line) { return line.back() == '/'; });
        std::sort(to_add.begin(), to_add.end());
        EXPECT_EQ(listed, to_add) << joined(both.scanned_status());
        EXPECT_EQ(both.lib_files(), expected) << describe(both.lib_files(), expected);
      }
    }
  }
}

// A folder in conflict as a whole (one side deleted it, the other renamed it in case) that holds
// a conflict of its own, a file the renaming side edited: taking a side over the folder or the
// whole copy settles both, also where the file's bytes already are the side's (or the side
// deletes a file the merge laid out as an addition, which a status scan has marked since), and
// the merge commits with the tree git's settling gives.
TEST(MergeAgainstGit, TakingASideOverAFolderInConflictSettlesTheConflictsInIt) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<Op> theirs, mine;
    std::string folder;  // the conflict at the folder, as the merge spells it
  };
  const std::vector<Case> cases = {
      {"deleted there, renamed in case and a file edited here", {remove("docs")},
       {write("docs/inner.txt", "1\n2\n3\nmine\n"), case_rename("docs", "Docs")}, "Docs"},
      {"renamed in case and a file edited there, deleted here",
       {write("docs/inner.txt", "1\n2\n3\ntheirs\n"), case_rename("docs", "Docs")}, {remove("docs")}, "Docs"},
  };
  for (const Case &c : cases) {
    for (const bool take_theirs : {false, true}) {
      for (const bool whole : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (take_theirs ? ", theirs for " : ", mine for ") +
                     (whole ? "the whole copy" : c.folder));
        Both both;
        ASSERT_NO_FATAL_FAILURE(
            both.grow({write("docs/inner.txt", "1\n2\n3\n"), write("docs/x.h", "x\n"), write("g", "g\n")}, c.theirs, c.mine));
        EXPECT_FALSE(both.git_merge(GitMerge::Renames)) << "git merged";
        Trace merged;
        ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
        ASSERT_EQ(merged.conflicts, (std::vector<std::string>{c.folder, c.folder + "/inner.txt"}));
        both.apply(scan());  // the user looks at the conflicts first
        MergeEvents settled;
        const std::vector<std::string> scope = whole ? std::vector<std::string>{} : std::vector<std::string>{c.folder};
        ASSERT_EQ(take_theirs ? both.lib.resolve_theirs(settled, scope) : both.lib.resolve_mine(settled, scope), 0u)
            << settled.first_error();
        MergeEvents committed;
        ASSERT_EQ(both.lib.commit(committed, "settled"), 0u) << committed.first_error();
        EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
        const std::string side = take_theirs ? kFeature : "HEAD";
        ASSERT_EQ(both.git.run({"rm", "-r", "-q", "-f", "--ignore-unmatch", "--", "docs", "Docs"}).status, 0);
        if (both.git.run({"cat-file", "-e", side + ":" + c.folder}).status == 0) {
          ASSERT_EQ(both.git.run({"checkout", side, "--", c.folder}).status, 0);
        }
        ASSERT_EQ(both.git.run({"commit", "-q", "-m", "settled"}).status, 0);
        EXPECT_EQ(both.lib_files(), both.git_files()) << describe(both.lib_files(), both.git_files());
      }
    }
  }
}

// The merge writes theirs' entry cleanly where this side holds the other kind (a file for a
// folder, a folder for a file) beside a conflict, and the user takes mine over the whole copy or
// over that path and the conflict, as the merge left the tree or after putting this side's entry
// back by hand (the disk then already holds this side's version there, and taking mine stages it
// all the same). The merge commits this side's tree, as git's checkout of this side gives it,
// status lists only the user's own file, and a switch away and back gives the commit back.
TEST(MergeAgainstGit, TakingMineWhereTheirsMadeTheOtherKindGivesMinesEntryBack) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<Op> base, theirs, back;  // `back`: the user's work after the merge
    std::vector<std::string> users;      // the user's own files among it
  };
  const std::vector<Op> folder_back = {remove("e"), write("e/d", "ed\n")};
  const std::vector<Case> cases = {
      {"a file of theirs in place of this side's folder", {write("e/d", "ed\n")}, {remove("e"), write("e", "theirs\n")},
       {}, {}},
      {"a file of theirs in place of this side's folder, the folder put back", {write("e/d", "ed\n")},
       {remove("e"), write("e", "theirs\n")}, folder_back, {}},
      {"a file of theirs in place of this side's folder of folders, put back",
       {write("e/f/d", "efd\n"), write("e/g", "eg\n")}, {remove("e"), write("e", "theirs\n")},
       {remove("e"), write("e/f/d", "efd\n"), write("e/g", "eg\n")}, {}},
      {"a file of theirs in place of this side's folder, put back with the user's own file in it",
       {write("e/d", "ed\n")}, {remove("e"), write("e", "theirs\n")},
       {remove("e"), write("e/d", "ed\n"), write("e/notes.txt", "the user's\n")}, {"e/notes.txt"}},
      {"a folder of theirs in place of this side's file", {write("e", "e\n")}, {remove("e"), write("e/d", "theirs\n")},
       {}, {}},
      {"a folder of theirs in place of this side's file, the file put back", {write("e", "e\n")},
       {remove("e"), write("e/d", "theirs\n")}, {remove("e"), write("e", "e\n")}, {}},
  };
  for (const Case &c : cases) {
    for (const std::vector<std::string> &scope : {std::vector<std::string>{}, std::vector<std::string>{"a", "e"}}) {
      SCOPED_TRACE(std::string(c.name) + (scope.empty() ? ", mine for the whole copy" : ", mine for a and e"));
      std::vector<Op> base = c.base, theirs = c.theirs;
      base.push_back(write("a", merge_table::kText));
      theirs.push_back(write("a", merge_table::kThere));
      Both both;
      ASSERT_NO_FATAL_FAILURE(both.grow(base, theirs, {write("a", merge_table::kHere)}));
      Tree expected = both.lib_files();
      ASSERT_EQ(expected, both.git_files()) << describe(expected, both.git_files());
      Trace merged;
      ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
      ASSERT_EQ(merged.conflicts, std::vector<std::string>{"a"});
      EXPECT_FALSE(both.git_merge(GitMerge::NoRenames)) << "git merged";
      both.apply(c.back);
      std::vector<std::string> to_add;
      for (const std::string &own : c.users) {
        expected[own] = both.lib_files().at(own);
        to_add.push_back("A " + own);
      }
      MergeEvents settled;
      ASSERT_EQ(both.lib.resolve_mine(settled, scope), 0u) << settled.first_error();
      EXPECT_EQ(both.lib_files(), expected) << describe(both.lib_files(), expected);
      MergeEvents committed;
      ASSERT_EQ(both.lib.commit(committed, "settled"), 0u) << committed.first_error();
      std::vector<std::string> listed = both.scanned_status();
      std::erase_if(listed, [](const std::string &line) { return line.back() == '/'; });
      EXPECT_EQ(listed, to_add) << joined(both.scanned_status());
      // Git's settling: this side's version of every path, the user's own file left untracked.
      ASSERT_EQ(both.git.run({"checkout", "--no-overlay", "HEAD", "--", "."}).status, 0);
      ASSERT_EQ(both.git.run({"commit", "-q", "-m", "settled"}).status, 0);
      EXPECT_EQ(both.lib_files(), both.git_files()) << describe(both.lib_files(), both.git_files());
      if (!c.users.empty()) both.commit("the user's");
      ASSERT_NO_FATAL_FAILURE(both.switch_both(kFeature));
      ASSERT_NO_FATAL_FAILURE(both.switch_both("main"));
      EXPECT_EQ(both.lib_files(), expected) << describe(both.lib_files(), expected);
      EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
    }
  }
}

// A file on one side where the other side renamed the folder of that name in case: one conflict
// of the whole path, names being one node whatever their case, the folder laid out under the
// file's spelling while it waits. Taking a side, by the name in either spelling or for the
// whole copy, takes that side's entry as its tree has it, spelling included, and leaves the name
// in one spelling on disk with nothing of the other side's beside it; the user's own file put in
// the laid folder goes along with its spelling. The merge then commits git's tree of that side
// there, stages whole, and a switch away and back gives the commit back. Taking the other side
// afterwards, or laying the conflict out again, leaves nothing of the side taken first.
TEST(MergeAgainstGit, TakingASideOfAFolderRenamedInCaseAgainstAFileTakesTheSidesSpelling) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  enum class Then { Commit, TakeTheOtherSide, Restart };
  struct Case {
    const char *name;
    std::vector<Op> theirs, mine;
    std::string conflict;            // as the merge names it
    bool take_theirs;
    std::vector<std::string> scope;  // empty: the whole copy
    std::string users;               // the user's file, written in the laid folder once the merge stopped
    Tree taken;                      // the working tree once the side is taken
    Then then;
  };
  const std::vector<Op> renamed = {case_rename("k", "K")};
  const std::vector<Op> replaced = {remove("k"), write("k", "a file\n")};
  const Tree folder = {{"K/x", "f:x\n"}, {"g", "f:g\n"}};
  const Tree file = {{"k", "f:a file\n"}, {"g", "f:g\n"}};
  const std::vector<Case> cases = {
      {"renamed there, theirs taken for the name", renamed, replaced, "k", true, {"k"}, "", folder, Then::Commit},
      {"renamed there, theirs taken for the name in its spelling", renamed, replaced, "k", true, {"K"}, "", folder,
       Then::Commit},
      {"renamed there, theirs taken for the whole copy", renamed, replaced, "k", true, {}, "", folder, Then::Commit},
      {"renamed there, the user's file in the laid folder, theirs taken", renamed, replaced, "k", true, {"k"},
       "k/notes.txt", {{"K/x", "f:x\n"}, {"K/notes.txt", "f:the user's\n"}, {"g", "f:g\n"}}, Then::Commit},
      {"renamed here, theirs taken for the name", replaced, renamed, "K", true, {"K"}, "", file, Then::Commit},
      {"renamed here, theirs taken for the whole copy", replaced, renamed, "K", true, {}, "", file, Then::Commit},
      {"renamed there, theirs taken, then mine", renamed, replaced, "k", true, {"k"}, "", folder,
       Then::TakeTheOtherSide},
      {"renamed there, theirs taken, then the conflict laid out again", renamed, replaced, "k", true, {"k"}, "",
       folder, Then::Restart},
      {"renamed here, theirs taken, then mine", replaced, renamed, "K", true, {"K"}, "", file, Then::TakeTheOtherSide},
      {"renamed here, theirs taken, then the conflict laid out again", replaced, renamed, "K", true, {"K"}, "", file,
       Then::Restart},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Both both;
    ASSERT_NO_FATAL_FAILURE(both.grow({write("k/x", "x\n"), write("g", "g\n")}, c.theirs, c.mine));
    EXPECT_FALSE(both.git_merge(GitMerge::Renames)) << "git merged";  // a rename against a deletion
    const Tree before = both.lib_files();
    Trace merged;
    ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
    ASSERT_EQ(merged.conflicts, std::vector<std::string>{c.conflict});
    const Tree laid = both.lib_files();
    if (!c.users.empty()) both.lib.write(c.users, "the user's\n");
    MergeEvents settled;
    ASSERT_EQ(c.take_theirs ? both.lib.resolve_theirs(settled, c.scope) : both.lib.resolve_mine(settled, c.scope), 0u)
        << settled.first_error();
    EXPECT_EQ(both.lib_files(), c.taken) << describe(both.lib_files(), c.taken);
    bool theirs_taken = c.take_theirs;
    Tree expected = c.taken;
    if (c.then == Then::Restart) {
      MergeEvents restarted;
      ASSERT_EQ(both.lib.restart(restarted, {c.conflict}), 0u) << restarted.first_error();
      EXPECT_EQ(both.lib_files(), laid) << describe(both.lib_files(), laid);
      Trace aborted;
      ASSERT_FALSE(aborted.failed(both.abort(aborted))) << aborted.first_error();
      EXPECT_EQ(both.lib_files(), before) << describe(both.lib_files(), before);
      continue;
    }
    if (c.then == Then::TakeTheOtherSide) {
      MergeEvents back;
      ASSERT_EQ(theirs_taken ? both.lib.resolve_mine(back, c.scope) : both.lib.resolve_theirs(back, c.scope), 0u)
          << back.first_error();
      theirs_taken = !theirs_taken;
      // Theirs holds the folder where the merge stopped at mine's file, the file the other way.
      expected = (c.conflict == "k") == theirs_taken ? folder : file;
      EXPECT_EQ(both.lib_files(), expected) << describe(both.lib_files(), expected);
    }
    MergeEvents committed;
    ASSERT_EQ(both.lib.commit(committed, "settled"), 0u) << committed.first_error();
    std::vector<std::string> listed = both.scanned_status();
    std::erase_if(listed, [](const std::string &line) { return line.back() == '/'; });
    EXPECT_EQ(listed, c.users.empty() ? std::vector<std::string>{} : std::vector<std::string>{"A K/notes.txt"});
    Events staged;  // no name is left in two spellings for the stage to refuse
    EXPECT_EQ(both.lib.stage(staged, {both.lib.root().string()}), 0u) << first_error(staged);
    if (!c.users.empty()) {
      MergeEvents kept;  // the user's file too, so that the switch below has nothing staged to refuse over
      ASSERT_EQ(both.lib.commit(kept, "the user's"), 0u) << kept.first_error();
    }
    // Git's tree of the side taken at the name, in that side's spelling.
    const std::string side = theirs_taken ? kFeature : "HEAD";
    ASSERT_EQ(both.git.run({"rm", "-r", "-q", "-f", "--ignore-unmatch", "--", "k", "K"}).status, 0);
    for (const char *spelling : {"k", "K"}) {
      if (both.git.run({"cat-file", "-e", side + ":" + spelling}).status == 0) {
        ASSERT_EQ(both.git.run({"checkout", side, "--", spelling}).status, 0);
      }
    }
    ASSERT_EQ(both.git.run({"commit", "-q", "-m", "settled"}).status, 0);
    Tree ours = both.lib_files();
    if (!c.users.empty()) ours.erase("K/notes.txt");
    EXPECT_EQ(ours, both.git_files()) << describe(ours, both.git_files());
    const Tree committed_tree = both.lib_files();
    ASSERT_NO_FATAL_FAILURE(both.switch_both(kFeature));
    ASSERT_NO_FATAL_FAILURE(both.switch_both("main"));
    EXPECT_EQ(both.lib_files(), committed_tree) << describe(both.lib_files(), committed_tree);
  }
}

// The ways a conflict is settled in the tests that try every one, and the call making one for
// the conflict at `path` (an abort is the caller's to make).
enum class Settle { Mine, Theirs, AsTheTreeHolds, WholeCopyMine, WholeCopyTheirs, Abort };
const std::vector<std::pair<Settle, const char *>> kSettlings = {
    {Settle::Mine, "mine"},
    {Settle::Theirs, "theirs"},
    {Settle::AsTheTreeHolds, "as the tree holds it"},
    {Settle::WholeCopyMine, "mine for the whole copy"},
    {Settle::WholeCopyTheirs, "theirs for the whole copy"},
};
std::uint32_t settle_conflict(MergeRepository &lib, MergeEvents &events, Settle settle, const std::string &path) {
  switch (settle) {
    case Settle::Mine: return lib.resolve_mine(events, {path});
    case Settle::Theirs: return lib.resolve_theirs(events, {path});
    case Settle::AsTheTreeHolds: return lib.resolve(events, {path});
    case Settle::WholeCopyMine: return lib.resolve_mine(events, {});
    case Settle::WholeCopyTheirs: return lib.resolve_theirs(events, {});
    case Settle::Abort: break;
  }
  return 1;
}

// A folder replaced by a file on one side, below a folder the other side renamed in case only:
// the rename carries the folder's files to the new spelling, one node each, so the replacement
// takes them away there as a deletion of the folder would, and meets them as a conflict of the
// replaced name (git, following renames, stops at the file too: renamed on one side, deleted on
// the other). The two are laid out as any file against a folder, nothing lost; each side taken
// keeps that side's entry in the new spelling and commits it, and the abort gives the tree back.
TEST(MergeAgainstGit, AFolderReplacedByAFileBelowAFolderRenamedInCaseConflictsWithTheFilesItHeld) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const std::vector<Op> renamed = {case_rename("d", "D"), write("c.txt", "c\nrenaming side\n")};
  const std::vector<Op> replaced = {remove("d/a"), write("d/a", "a file\n")};
  const Tree folder = {{"D/a/x.txt", "f:x\n"}, {"D/keep.txt", "f:keep\n"}, {"c.txt", "f:c\nrenaming side\n"}};
  const Tree file = {{"D/a", "f:a file\n"}, {"D/keep.txt", "f:keep\n"}, {"c.txt", "f:c\nrenaming side\n"}};
  for (const bool renamed_there : {true, false}) {
    for (const Settle settle : {Settle::Mine, Settle::Theirs, Settle::Abort}) {
      SCOPED_TRACE(std::string(renamed_there ? "renamed there" : "renamed here") + ", " +
                   (settle == Settle::Mine ? "mine" : settle == Settle::Theirs ? "theirs" : "abort"));
      Both both;
      ASSERT_NO_FATAL_FAILURE(both.grow({write("d/keep.txt", "keep\n"), write("d/a/x.txt", "x\n"), write("c.txt", "c\n")},
                                        renamed_there ? renamed : replaced, renamed_there ? replaced : renamed));
      EXPECT_FALSE(both.git_merge(GitMerge::Renames)) << "git merged";
      const Tree before = both.lib_files();
      Trace merged;
      ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
      EXPECT_FALSE(merged.committed);
      ASSERT_EQ(merged.conflicts, std::vector<std::string>{"D/a"});
      const Tree laid = both.lib_files();
      EXPECT_EQ(laid.count("D/a/x.txt"), 1u) << describe(laid, folder);
      EXPECT_EQ(laid.count(renamed_there ? "D/a~mine" : "D/a~theirs"), 1u) << describe(laid, file);
      if (settle == Settle::Abort) {
        expect_library_abort_gives_back(both, before);
        continue;
      }
      MergeEvents took;
      ASSERT_EQ(settle == Settle::Mine ? both.lib.resolve_mine(took, {"D/a"}) : both.lib.resolve_theirs(took, {"D/a"}),
                0u)
          << took.first_error();
      // The side that replaced the folder keeps its file; the renaming side, the folder's file.
      const Tree expected = (settle == Settle::Mine) == renamed_there ? file : folder;
      EXPECT_EQ(both.lib_files(), expected) << describe(both.lib_files(), expected);
      MergeEvents committed;
      ASSERT_EQ(both.lib.commit(committed, "settled"), 0u) << committed.first_error();
      EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
      for (const char *branch : {kFeature, "main"}) {  // git is left stopped; the library's commit is what counts
        SwitchEvents switched;
        ASSERT_EQ(both.lib.switch_to(switched, branch), 0u) << switched.first_error();
      }
      EXPECT_EQ(both.lib_files(), expected) << describe(both.lib_files(), expected);
    }
  }
}

// A conflict of a file one side edited in a folder the other deleted, settled with the side that
// has no folder (staging the folders above as deleted), then opened again: applied again with a
// restart, the merge's layout and staging are back (the folders above as the merge staged them,
// added or as this side has them, none of them in conflict); marked unsettled, the tree stays as
// the side taken left it. Either way every way of settling the path goes, the merge commits as
// git's after the same settling, and a switch away and back keeps it.
TEST(MergeAgainstGit, AConflictOpenedAgainAfterASideTookAFolderAwaySettlesEveryWay) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  enum class Reopen { Restart, Unresolve };
  struct Case {
    const char *name;
    std::vector<Op> theirs, mine;
    std::string conflict;
    bool take_theirs;  // the side taken before the conflict is opened again
  };
  const std::vector<Case> cases = {
      {"edited there, its folder deleted here", {write("k/f", "f\n1\nT\n")}, {remove("k")}, "k/f", false},
      {"edited there two folders down, the top folder deleted here", {write("a/b/f", "f\n1\nT\n")}, {remove("a")},
       "a/b/f", false},
      {"edited here, its folder deleted there", {remove("a")}, {write("a/b/f", "f\n1\nM\n")}, "a/b/f", true},
  };
  const std::vector<std::pair<Settle, const char *>> &settlings = kSettlings;
  for (const Case &c : cases) {
    for (const Reopen reopen : {Reopen::Restart, Reopen::Unresolve}) {
      for (const auto &[settle, settle_name] : settlings) {
        SCOPED_TRACE(std::string(c.name) + (reopen == Reopen::Restart ? ", restarted" : ", unresolved") +
                     ", settled with " + settle_name);
        Both both;
        ASSERT_NO_FATAL_FAILURE(
            both.grow({write("g", "g\n"), write("k/f", "f\n1\n"), write("a/b/f", "f\n1\n")}, c.theirs, c.mine));
        EXPECT_FALSE(both.git_merge(GitMerge::NoRenames)) << "git merged";
        Trace merged;
        ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
        ASSERT_EQ(merged.conflicts, std::vector<std::string>{c.conflict});
        const Tree laid_out = both.lib_files();
        const std::vector<std::string> staged = both.staged_status();
        MergeEvents taken;
        ASSERT_EQ(c.take_theirs ? both.lib.resolve_theirs(taken, {c.conflict}) : both.lib.resolve_mine(taken, {c.conflict}),
                  0u)
            << taken.first_error();
        MergeEvents reopened;
        if (reopen == Reopen::Restart) {
          ASSERT_EQ(both.lib.restart(reopened, {c.conflict}), 0u) << reopened.first_error();
          EXPECT_EQ(both.lib_files(), laid_out) << describe(both.lib_files(), laid_out);
          EXPECT_EQ(both.staged_status(), staged);
        } else {
          ASSERT_EQ(both.lib.unresolve(reopened, {c.conflict}), 0u) << reopened.first_error();
          EXPECT_EQ(reopened.unresolved, std::vector<std::string>{c.conflict});
        }
        MergeEvents settled;
        const std::uint32_t status = settle_conflict(both.lib, settled, settle, c.conflict);
        EXPECT_EQ(status, 0u) << settled.first_error();
        MergeEvents committed;
        const std::uint32_t commit_status = both.lib.commit(committed, "settled");
        EXPECT_EQ(commit_status, 0u) << committed.first_error();
        if (status != 0 || commit_status != 0) continue;  // the next way of settling all the same
        ASSERT_TRUE(committed.committed);
        EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
        // Git's settling: that side's version of the path, none where it holds none; the tree
        // after the restart holds mine's, after the unresolve the side taken's.
        const bool theirs = settle == Settle::Theirs || settle == Settle::WholeCopyTheirs ||
                            (settle == Settle::AsTheTreeHolds && reopen == Reopen::Unresolve && c.take_theirs);
        const std::string side = theirs ? kFeature : "HEAD";
        ASSERT_EQ(both.git.run({"rm", "-q", "-f", "--ignore-unmatch", "--", c.conflict}).status, 0);
        if (both.git.run({"cat-file", "-e", side + ":" + c.conflict}).status == 0) {
          ASSERT_EQ(both.git.run({"checkout", side, "--", c.conflict}).status, 0);
        }
        ASSERT_EQ(both.git.run({"commit", "-q", "-m", "settled"}).status, 0);
        const Tree committed_tree = both.lib_files();
        EXPECT_EQ(committed_tree, both.git_files()) << describe(committed_tree, both.git_files());
        ASSERT_NO_FATAL_FAILURE(both.switch_both(kFeature));
        ASSERT_NO_FATAL_FAILURE(both.switch_both("main"));
        EXPECT_EQ(both.lib_files(), committed_tree) << describe(both.lib_files(), committed_tree);
        EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
      }
    }
  }
}

// A folder on one side against a file on the other at one path, one side taken, then the
// conflict opened again by a restart: the path is as the merge laid it out again, this side's
// folder with its files in it staged as the merge staged them, and every way of settling it then
// commits the chosen side's tree as git holds it, with nothing left on disk for a stage; a switch
// to the branch and back keeps it.
TEST(MergeAgainstGit, AFolderAgainstAFileOpenedAgainAfterASideWasTakenSettlesEveryWay) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<Op> base, theirs, mine;
    std::string conflict;
    bool laid_out_theirs;  // the merge lays theirs' entry at the path, this side's beside it
    bool git_conflicts;    // git stops at the same path (else it merges the two spellings apart)
  };
  const std::vector<Op> folder = {write("k/x", "x\n"), write("g", "g\n")};
  const std::vector<Case> cases = {
      {"this side's folder edited, a file there in its place", folder, {remove("k"), write("k", "a file\n")},
       {write("k/x", "x\nmine\n")}, "k", false, true},
      {"a file made a folder here, edited there", {write("d/c.md", "c\n1\n"), write("g", "g\n")},
       {write("d/c.md", "c\n1\nT\n")}, {remove("d/c.md"), write("d/c.md/inner.txt", "c\n1\nfolded\n")}, "d/c.md",
       false, true},
      {"this side's folder renamed in case, a file there in its old spelling", folder,
       {remove("k"), write("k", "a file\n")}, {case_rename("k", "K")}, "K", false, false},
      {"this side's file in place of the folder, edited there", folder, {write("k/x", "x\ntheirs\n")},
       {remove("k"), write("k", "a file\n")}, "k", true, true},
  };
  const std::vector<std::pair<Settle, const char *>> &settlings = kSettlings;
  // What status names at the conflicted path and below it.
  const auto at_path = [](const std::vector<std::string> &lines, const std::string &path) {
    std::vector<std::string> out;
    for (const std::string &line : lines) {
      const std::string named = line.substr(2);
      if (named == path || named.rfind(path + "/", 0) == 0) out.push_back(line);
    }
    return out;
  };
  // One row: its failures end it alone, the next row runs all the same.
  const auto run = [&](const Case &c, bool took_theirs, Settle settle) {
    Both both;
    ASSERT_NO_FATAL_FAILURE(both.grow(c.base, c.theirs, c.mine));
    const std::string mine_revision = both.git.run({"rev-parse", "HEAD"}).out.substr(0, 40);
    EXPECT_EQ(both.git_merge(GitMerge::NoRenames), !c.git_conflicts) << "git merged";
    Trace merged;
    ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
    ASSERT_EQ(merged.conflicts, std::vector<std::string>{c.conflict});
    const Tree laid_out = both.lib_files();
    const std::vector<std::string> staged = at_path(both.staged_status(), c.conflict);
    const std::vector<std::string> seen = at_path(both.status(), c.conflict);
    MergeEvents taken;
    ASSERT_EQ(took_theirs ? both.lib.resolve_theirs(taken, {c.conflict}) : both.lib.resolve_mine(taken, {c.conflict}),
              0u)
        << taken.first_error();
    MergeEvents reopened;
    ASSERT_EQ(both.lib.restart(reopened, {c.conflict}), 0u) << reopened.first_error();
    EXPECT_EQ(both.lib_files(), laid_out) << describe(both.lib_files(), laid_out);
    EXPECT_EQ(at_path(both.staged_status(), c.conflict), staged);
    EXPECT_EQ(at_path(both.status(), c.conflict), seen) << joined(both.status());
    MergeEvents settled;
    const std::uint32_t status = settle_conflict(both.lib, settled, settle, c.conflict);
    EXPECT_EQ(status, 0u) << settled.first_error();
    MergeEvents committed;
    const std::uint32_t commit_status = both.lib.commit(committed, "settled");
    EXPECT_EQ(commit_status, 0u) << committed.first_error();
    if (status != 0 || commit_status != 0) return;
    ASSERT_TRUE(committed.committed);
    EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
    // Git's settling: the chosen side's version of the path, which is that side's whole tree
    // here; the tree after the restart holds the version the merge laid at the path.
    const bool theirs = settle == Settle::Theirs || settle == Settle::WholeCopyTheirs ||
                        (settle == Settle::AsTheTreeHolds && c.laid_out_theirs);
    ASSERT_EQ(both.git.run({"read-tree", "-u", "--reset", theirs ? std::string(kFeature) : mine_revision}).status, 0);
    ASSERT_EQ(both.git.run({"clean", "-fdq"}).status, 0);
    ASSERT_EQ(both.git.run({"commit", "-q", "--allow-empty", "-m", "settled"}).status, 0);
    const Tree committed_tree = both.lib_files();
    EXPECT_EQ(committed_tree, both.git_files()) << describe(committed_tree, both.git_files());
    ASSERT_NO_FATAL_FAILURE(both.switch_both(kFeature));
    ASSERT_NO_FATAL_FAILURE(both.switch_both("main"));
    EXPECT_EQ(both.lib_files(), committed_tree) << describe(both.lib_files(), committed_tree);
    EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
  };
  for (const Case &c : cases) {
    for (const bool took_theirs : {true, false}) {
      for (const auto &[settle, settle_name] : settlings) {
        SCOPED_TRACE(std::string(c.name) + (took_theirs ? ", theirs" : ", mine") + " taken, restarted, settled with " +
                     settle_name);
        run(c, took_theirs, settle);
      }
    }
  }
}

// Taking the side that holds a file where the working tree holds the other side's folder, into
// which the user put a file of their own (or kept one there from before the merge), would take
// that file away with the folder: the call refuses, naming it, and removes nothing of it. Once
// the user has moved it away, the same call settles the merge, which then commits.
TEST(MergeAgainstGit, TakingAFilesSideOverAFolderHoldingTheUsersOwnFilesRefusesNamingThem) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<Op> base, theirs, mine;
    std::string users;                // the user's file, made once the merge stopped
    bool take_theirs;
    std::vector<std::string> scope;   // empty: the whole copy
  };
  const std::vector<Case> cases = {
      {"this side's file against the other side's folder", {write("k/a", "a\n"), write("g", "g\n")},
       {remove("k"), write("k/inner.txt", "inner\n")}, {remove("k"), write("k", "a file\n")}, "k/notes.txt", false, {"k"}},
      {"the other side's file, its mode changed, against this side's folder",
       {write("d/inner", "1\n"), write("g", "g\n")}, {exec("d/inner")},
       {remove("d/inner"), write("d/inner/inner.txt", "1\n")}, "d/inner/notes.txt", true, {"d/inner"}},
      {"this side's file where the other side's folder came in cleanly beside another conflict",
       {write("k/d", "kd\n"), write("e/e", "e\n"), write("g", "g\n")},
       {remove("e"), remove("k/d"), write("k/d/inner.txt", "inner\n")}, {case_rename("e", "E")}, "k/d/notes.txt", false, {}},
      {"this side's file where the other side's folder of its name in another case came in cleanly",
       {write("k/d", "kd\n"), write("e/e", "e\n"), write("g", "g\n")},
       {remove("e"), remove("k/d"), write("k/D/inner.txt", "inner\n")}, {case_rename("e", "E")}, "k/D/notes.txt", false, {}},
      {"this side's file at the top where the other side's folder of its name in another case came in cleanly",
       {write("c.md", "c\n"), write("docs/inner", "1\n"), write("g", "g\n")},
       {remove("c.md"), write("c.mD/inner.txt", "c\n"), remove("docs"), write("docs", "a file\n")},
       {write("docs/inner", "1\nmine\n")}, "c.mD/notes.txt", false, {}},
  };
  for (const Case &c : cases) {
    // A status scan marks the user's file: the mark stays in the staged state once the file is
    // moved away, and is no file of the user's any more. Staged by the user during the merge, the
    // file is still theirs: no side has it.
    enum class Seen { Never, ByAScan, StagedByTheUser };
    for (const Seen seen_as : {Seen::Never, Seen::ByAScan, Seen::StagedByTheUser}) {
      const bool scanned = seen_as == Seen::ByAScan;
      SCOPED_TRACE(std::string(c.name) + (scanned                              ? ", the user's file seen by a scan"
                                          : seen_as == Seen::StagedByTheUser ? ", the user's file staged"
                                                                             : ""));
      Both both;
      ASSERT_NO_FATAL_FAILURE(both.grow(c.base, c.theirs, c.mine));
      Trace merged;
      ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
      ASSERT_FALSE(merged.conflicts.empty());
      both.lib.write(c.users, "the user's\n");
      if (scanned) (void)both.scanned_status();
      if (seen_as == Seen::StagedByTheUser) {
        Events staged;
        ASSERT_EQ(both.lib.stage(staged, {both.lib.at(c.users)}), 0u) << first_error(staged);
      }
      MergeEvents refused;
      const auto take = [&](MergeEvents &events) {
        return c.take_theirs ? both.lib.resolve_theirs(events, c.scope) : both.lib.resolve_mine(events, c.scope);
      };
      EXPECT_EQ(take(refused), 1u);
      EXPECT_NE(refused.first_error().find("holds files of yours that neither side has (" + c.users + ")"), std::string::npos)
          << refused.first_error();
      {
        // Refused before it wrote anything: the merge is as it was, nothing of it cut short.
        Trace seen;
        DravRepositoryStatusArgs args{};
        EXPECT_EQ(drav_repository_status(&both.lib.globals(), &args, seen.user_data(), &Trace::callback), 0u)
            << seen.first_error();
        EXPECT_FALSE(seen.merge_interrupted);
      }
      ASSERT_TRUE(both.lib.exists(c.users));
      EXPECT_EQ(both.lib.read(c.users), "the user's\n");
      if (seen_as == Seen::StagedByTheUser) continue;
      fs::rename(both.lib.root() / c.users, both.lib.root() / "notes moved.txt");
      MergeEvents settled;
      ASSERT_EQ(take(settled), 0u) << settled.first_error();
      MergeEvents committed;
      ASSERT_EQ(both.lib.commit(committed, "settled"), 0u) << committed.first_error();
      EXPECT_EQ(both.scanned_status(), std::vector<std::string>{"A notes moved.txt"});
      EXPECT_EQ(both.lib.read("notes moved.txt"), "the user's\n");
      Events restaged;  // no name is left in two spellings for the stage to refuse
      EXPECT_EQ(both.lib.stage(restaged, {both.lib.root().string()}), 0u) << first_error(restaged);
    }
  }
}

// A conflict at a folder, and the user's stage during the merge: of a file of theirs put in the
// folder laid out at the path, or of the whole tree. Where the folder laid out is the other
// side's (this side's file beside it), the stage leaves the conflict as the merge laid it out:
// staged, the folder stood beside the conflicted file under the same name, where no side taken
// nor any resolve reached the conflict again, and taking theirs took the user's file away.
// Where it is this side's folder (the other side made a file of it, or deleted it), the file
// staged in it stays the user's whichever side is taken. Every way of settling then commits, and
// the user's file is never lost: taking the side whose file would take the folder's place
// refuses, naming it, until it is moved away.
TEST(MergeAgainstGit, AStageDuringAConflictAtAFolderLeavesEveryWayOfSettlingIt) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  enum class Stage { TheUsersFile, TheTreeWithTheUsersFile, TheTreeAlone };
  // What the merge lays out at the conflict: the other side's folder (this side's file beside
  // it), this side's folder against the other side's file, or this side's folder that the other
  // side deleted.
  enum class Laid { TheirsFolder, MineFolderTheirsFile, MineFolderTheirsNone };
  struct Shape {
    const char *name;
    std::vector<Op> base, theirs, mine;
    Laid laid;
    std::string conflict;
  };
  const std::vector<Shape> shapes = {
      {"the other side's folder made anew where this side made a file", {write("k/a", "a\n"), write("g", "g\n")},
       {remove("k"), write("k/inner.txt", "inner\n")}, {remove("k"), write("k", "a file\n")}, Laid::TheirsFolder, "k"},
      {"the other side's folder edited where this side made a file", {write("k/x", "x\n"), write("g", "g\n")},
       {write("k/x", "x\ntheirs\n")}, {remove("k"), write("k", "a file\n")}, Laid::TheirsFolder, "k"},
      {"this side's folder edited where the other side made a file", {write("k/x", "x\n"), write("g", "g\n")},
       {remove("k"), write("k", "a file\n")}, {write("k/x", "x\nmine\n")}, Laid::MineFolderTheirsFile, "k"},
      {"this side's folder renamed in case and added to where the other side deleted it",
       {write("e/a", "a\n"), write("k/b.txt", "b\n"), write("k/c.md", "c\n")}, {remove("k")},
       {case_rename("k", "K"), write("K/a2", "a2\n")}, Laid::MineFolderTheirsNone, "K"},
  };
  const std::vector<std::pair<Stage, const char *>> stages = {
      {Stage::TheUsersFile, "the user's file staged"},
      {Stage::TheTreeWithTheUsersFile, "the whole tree staged with the user's file"},
      {Stage::TheTreeAlone, "the whole tree staged"},
  };
  std::vector<std::pair<Settle, const char *>> settlings = kSettlings;
  settlings.emplace_back(Settle::Abort, "an abort");
  const auto run = [&](const Shape &c, Stage stage, Settle settle) {
    const std::string users = c.conflict + "/notes.txt";
    const bool theirs_folder = c.laid == Laid::TheirsFolder;
    Both both;
    ASSERT_NO_FATAL_FAILURE(both.grow(c.base, c.theirs, c.mine));
    const std::string mine_revision = both.git.run({"rev-parse", "HEAD"}).out.substr(0, 40);
    Trace merged;
    ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
    ASSERT_EQ(merged.conflicts, std::vector<std::string>{c.conflict});
    // The tree as the merge laid it out, without the conflict's side files.
    Tree laid_out = both.lib_files();
    std::erase_if(laid_out, [](const auto &entry) { return entry.first.find('~') != std::string::npos; });
    const bool has_users = stage != Stage::TheTreeAlone;
    if (has_users) both.lib.write(users, "the user's\n");
    Events staged;
    ASSERT_EQ(both.lib.stage(staged, {stage == Stage::TheUsersFile ? both.lib.at(users) : both.lib.root().string()}), 0u)
        << first_error(staged);
    if (settle == Settle::Abort) {
      // The abort takes the other side's folder away: it refuses over the user's file in it,
      // which the stage left the user's, and goes once the file is moved away. This side's
      // folder stays, and the user's file in it.
      std::string kept = users;
      if (has_users && theirs_folder) {
        Trace refused;
        EXPECT_EQ(both.abort(refused), 1u);
        EXPECT_EQ(refused.first_error(), "Local modifications prevent synchronization");
        EXPECT_EQ(refused.line_before_error(), "Local modifications at " + users);
        ASSERT_EQ(both.lib.read(users), "the user's\n");
        kept = "notes moved.txt";
        fs::rename(both.lib.root() / users, both.lib.root() / kept);
      }
      Trace aborted;
      ASSERT_EQ(both.abort(aborted), 0u) << aborted.first_error();
      Tree expected = both.git_files();  // git never merged: this side's tree
      if (has_users) expected[kept] = "f:the user's\n";
      EXPECT_EQ(both.lib_files(), expected) << describe(both.lib_files(), expected);
      EXPECT_EQ(both.scanned_status(), has_users ? std::vector<std::string>{"A " + kept} : std::vector<std::string>{});
      return;
    }
    const bool theirs = settle == Settle::Theirs || settle == Settle::WholeCopyTheirs;
    const bool mine = settle == Settle::Mine || settle == Settle::WholeCopyMine;
    const auto take = [&](MergeEvents &events) { return settle_conflict(both.lib, events, settle, c.conflict); };
    // The side whose file takes the folder's place would take the user's file with it.
    const bool file_over_the_folder =
        theirs_folder ? mine : c.laid == Laid::MineFolderTheirsFile ? theirs : false;
    std::string kept = users;
    if (has_users && file_over_the_folder) {
      MergeEvents refused;
      EXPECT_EQ(take(refused), 1u);
      EXPECT_NE(refused.first_error().find("holds files of yours that neither side has (" + users + ")"),
                std::string::npos)
          << refused.first_error();
      ASSERT_EQ(both.lib.read(users), "the user's\n");
      kept = "notes moved.txt";
      fs::rename(both.lib.root() / users, both.lib.root() / kept);
    }
    MergeEvents settled;
    ASSERT_EQ(take(settled), 0u) << settled.first_error();
    MergeEvents committed;
    ASSERT_EQ(both.lib.commit(committed, "settled"), 0u) << committed.first_error();
    ASSERT_TRUE(committed.committed);
    if (has_users) {
      EXPECT_EQ(both.lib.read(kept), "the user's\n");
    }
    // The user's file stays theirs: committed where they staged it in this side's folder, or
    // where resolving the path took the tree as it stands; else on disk for a stage.
    const bool committed_users = has_users && kept == users && (settle == Settle::AsTheTreeHolds || !theirs_folder);
    const std::vector<std::string> untracked =
        has_users && !committed_users ? std::vector<std::string>{"A " + kept} : std::vector<std::string>{};
    EXPECT_EQ(both.scanned_status(), untracked);
    // The chosen side's tree as git holds it, or the tree as laid out where the path was
    // resolved as it stands; with the user's file where it stands.
    ASSERT_EQ(both.git.run({"read-tree", "-u", "--reset", theirs ? std::string(kFeature) : mine_revision}).status, 0);
    ASSERT_EQ(both.git.run({"clean", "-fdq"}).status, 0);
    Tree expected = settle == Settle::AsTheTreeHolds ? laid_out : both.git_files();
    if (has_users) expected[kept] = "f:the user's\n";
    EXPECT_EQ(both.lib_files(), expected) << describe(both.lib_files(), expected);
    // What the commit holds comes back through a switch away and back.
    if (!untracked.empty()) {
      fs::remove(both.lib.root() / kept);
      expected.erase(kept);
    }
    SwitchEvents away, back;
    ASSERT_EQ(both.lib.switch_to(away, kFeature), 0u) << away.first_error();
    ASSERT_EQ(both.lib.switch_to(back, "main"), 0u) << back.first_error();
    EXPECT_EQ(both.lib_files(), expected) << describe(both.lib_files(), expected);
  };
  for (const Shape &c : shapes) {
    for (const auto &[stage, stage_name] : stages) {
      for (const auto &[settle, settle_name] : settlings) {
        SCOPED_TRACE(std::string(c.name) + ", " + stage_name + ", settled with " + settle_name);
        run(c, stage, settle);
      }
    }
  }
}

// A folder renamed in letter case on one side, a file moved into it there with the move call,
// and the folder deleted on the other side: the merge stops at the folder. Taking the side that
// deleted it took the moved file away with the folder, though that side holds it at its old
// place, so the merge committed it nowhere. Taken by its path or for the whole copy, that side's
// tree comes back whole, the file at its old place with that side's bytes.
TEST(MergeAgainstGit, TakingTheSideThatDeletedAFolderGivesBackAFileMovedIntoItAtItsOldPlace) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<Op> theirs, mine;
    bool take_theirs;  // the side that deleted the folder
  };
  const std::vector<Op> base = {write("e/a", "a\n"), write("k/b.txt", "b\n"), write("k/c.md", "c\n")};
  const std::vector<Op> moved_in = {case_rename("k", "K"), commit_step(), move("e/a", "K/a2")};
  const std::vector<Case> cases = {
      {"the other side deleted the folder this side moved a file into", {remove("k")}, moved_in, true},
      {"this side deleted the folder the other side moved a file into", moved_in, {remove("k")}, false},
  };
  for (const Case &c : cases) {
    for (const bool whole_copy : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (whole_copy ? ", taken for the whole copy" : ", taken by its path"));
      Both both;
      ASSERT_NO_FATAL_FAILURE(both.grow(base, c.theirs, c.mine));
      const std::string mine_revision = both.git.run({"rev-parse", "HEAD"}).out.substr(0, 40);
      Trace merged;
      ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
      ASSERT_EQ(merged.conflicts, std::vector<std::string>{"K"});
      const std::vector<std::string> scope = whole_copy ? std::vector<std::string>{} : std::vector<std::string>{"K"};
      MergeEvents taken;
      ASSERT_EQ(c.take_theirs ? both.lib.resolve_theirs(taken, scope) : both.lib.resolve_mine(taken, scope), 0u)
          << taken.first_error();
      MergeEvents committed;
      ASSERT_EQ(both.lib.commit(committed, "settled"), 0u) << committed.first_error();
      EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
      ASSERT_EQ(both.git.run({"read-tree", "-u", "--reset", c.take_theirs ? std::string(kFeature) : mine_revision}).status, 0);
      ASSERT_EQ(both.git.run({"clean", "-fdq"}).status, 0);
      const Tree expected = both.git_files();
      EXPECT_EQ(both.lib_files(), expected) << describe(both.lib_files(), expected);
      SwitchEvents away, back;
      ASSERT_EQ(both.lib.switch_to(away, kFeature), 0u) << away.first_error();
      ASSERT_EQ(both.lib.switch_to(back, "main"), 0u) << back.first_error();
      EXPECT_EQ(both.lib_files(), expected) << describe(both.lib_files(), expected);
    }
  }
}

// One side deleted a file and moved another into its name spelled in another case, then moved
// a third into the name the second left, spelled in another case too; the other side edited the
// second and the third where they were. Names are one node whatever their case, so the merge meets
// this work as the same work under one spelling: the names replaced, this side's edits in conflict
// with the replacements. It laid the second file's conflict out beside the third under its other
// spelling, two names in one folder that differ only in case, and every stage then refused. Every
// way of settling, with the whole tree staged first or not, gives what it gives under one
// spelling, name for name with letter case ignored, in one spelling of each name.
TEST(MergeAgainstGit, MovesIntoNamesLeftInAnotherCaseMergeAsUnderOneSpelling) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const std::vector<Op> base = {write("d/todo.txt", merge_table::kText), write("Empty.txt", "e\n"),
                                write("K/data.bin", "d\n")};
  const std::vector<Op> edits = {write("d/todo.txt", merge_table::kHere), write("K/data.bin", "d\nhere\n")};
  const auto moves = [](const std::string &into_deleted, const std::string &into_left) {
    return std::vector<Op>{remove("Empty.txt"), commit_step(), move("d/todo.txt", into_deleted),
                           move("K/data.bin", into_left)};
  };
  // The tree with its names lower-cased, and every name that two paths spell apart.
  const auto folded = [](const Tree &tree, std::vector<std::string> &spelled_twice) {
    Tree out;
    for (const auto &[path, what] : tree) {
      std::string lower = path;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (!out.emplace(lower, what).second) spelled_twice.push_back(path);
    }
    return out;
  };
  std::vector<std::pair<Settle, const char *>> settlings = kSettlings;
  settlings.emplace_back(Settle::Abort, "an abort");
  // What the work gives, settled one way, with its names lower-cased.
  const auto outcome = [&](const std::vector<Op> &the_moves, bool moved_there, bool stage_first, Settle settle) {
    Both both;
    EXPECT_NO_FATAL_FAILURE(both.grow(base, moved_there ? the_moves : edits, moved_there ? edits : the_moves));
    Trace merged;
    EXPECT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
    std::vector<std::string> spelled_twice;
    Tree out = folded(both.lib_files(), spelled_twice);
    EXPECT_EQ(spelled_twice, std::vector<std::string>{}) << describe(both.lib_files(), {});
    if (stage_first) {
      Events staged;
      EXPECT_EQ(both.lib.stage(staged, {both.lib.root().string()}), 0u) << first_error(staged);
    }
    if (settle == Settle::Abort) {
      Trace aborted;
      EXPECT_EQ(both.abort(aborted), 0u) << aborted.first_error();
    } else {
      const bool whole_copy = settle == Settle::WholeCopyMine || settle == Settle::WholeCopyTheirs;
      for (const std::string &path : whole_copy ? std::vector<std::string>{""} : merged.conflicts) {
        if (settle == Settle::AsTheTreeHolds) both.lib.write(path, "settled by hand\n");
        MergeEvents settled;
        EXPECT_EQ(settle_conflict(both.lib, settled, settle, path), 0u) << path << ": " << settled.first_error();
      }
      MergeEvents committed;
      EXPECT_EQ(both.lib.commit(committed, "settled"), 0u) << committed.first_error();
      // What the commit holds comes back through a switch away and back.
      SwitchEvents away, back;
      EXPECT_EQ(both.lib.switch_to(away, kFeature), 0u) << away.first_error();
      EXPECT_EQ(both.lib.switch_to(back, "main"), 0u) << back.first_error();
    }
    EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
    spelled_twice.clear();
    out = folded(both.lib_files(), spelled_twice);
    EXPECT_EQ(spelled_twice, std::vector<std::string>{}) << describe(both.lib_files(), {});
    std::sort(merged.conflicts.begin(), merged.conflicts.end());
    for (std::string &path : merged.conflicts)
      std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::make_pair(merged.conflicts, out);
  };
  for (const bool moved_there : {true, false}) {
    for (const bool stage_first : {false, true}) {
      for (const auto &[settle, settle_name] : settlings) {
        SCOPED_TRACE(std::string(moved_there ? "moved there" : "moved here") +
                     (stage_first ? ", the whole tree staged" : "") + ", settled with " + settle_name);
        const auto one = outcome(moves("Empty.txt", "d/todo.txt"), moved_there, stage_first, settle);
        const auto two = outcome(moves("empty.txt", "d/Todo.txt"), moved_there, stage_first, settle);
        EXPECT_EQ(two.first, one.first);
        EXPECT_EQ(two.second, one.second) << describe(two.second, one.second);
      }
    }
  }
}

// The user's work beside a conflict while the merge waits there: a file the user made and staged,
// in the conflict's folder or elsewhere, or the user's edit of a file the merge moved cleanly
// into that folder. The abort, with a side taken for the conflict first or none, refuses over it
// and names it, as over any work of the user's the abort would take away, and goes once the user
// moved it away, giving back this side's tree with the user's file where they moved it. Taking
// this side, for the path or for the whole copy, marks the folders above the conflict with its
// marks too, and the abort then took everything below such a folder for part of the conflict:
// it deleted the user's file, or wrote the moved file back over the user's edit, without a word
// (git's abort drops a staged new file as well; this library keeps the user's work).
TEST(MergeAgainstGit, AnAbortAfterASideTakenRefusesOverTheUsersWorkBesideTheConflict) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  // This side moved a file into a folder, the other side deleted the folder it came from: a
  // conflict at the moved file, in a folder both sides keep.
  const std::vector<Op> base = {write("k/b.txt", "b\n"), write("src/e", "e\n"), write("docs/d", "d\n")};
  const std::vector<Op> theirs = {move("docs/d", "k/d2"), remove("src")};
  const std::vector<Op> mine = {move("src/e", "k/e2"), write("docs/d", "d\nmine\n")};
  std::vector<std::pair<Settle, const char *>> settlings = kSettlings;
  settlings.erase(std::remove_if(settlings.begin(), settlings.end(),
                                 [](const auto &settling) { return settling.first == Settle::AsTheTreeHolds; }),
                  settlings.end());
  settlings.emplace_back(Settle::Abort, "no side");  // straight to the abort
  // The user's file and whether they staged it; `k/d2` is the file the merge moved there.
  const auto run = [&](const std::string &users, bool stage, Settle settle) {
    Both both;
    ASSERT_NO_FATAL_FAILURE(both.grow(base, theirs, mine));
    Trace merged;
    ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
    ASSERT_EQ(merged.conflicts, std::vector<std::string>{"k/e2"});
    both.lib.write(users, "the user's\n");
    if (stage) {
      Events staged;
      ASSERT_EQ(both.lib.stage(staged, {both.lib.at(users)}), 0u) << first_error(staged);
    }
    if (settle != Settle::Abort) {
      MergeEvents taken;
      ASSERT_EQ(settle_conflict(both.lib, taken, settle, "k/e2"), 0u) << taken.first_error();
    }
    Trace refused;
    EXPECT_EQ(both.abort(refused), 1u);
    EXPECT_EQ(refused.first_error(), "Local modifications prevent synchronization");
    EXPECT_EQ(refused.line_before_error(), "Local modifications at " + users);
    ASSERT_EQ(both.lib.read(users), "the user's\n");
    fs::rename(both.lib.root() / users, both.lib.root() / "moved.txt");
    Trace aborted;
    ASSERT_EQ(both.abort(aborted), 0u) << aborted.first_error();
    Tree expected = both.git_files();  // git never merged: this side's tree
    expected["moved.txt"] = "f:the user's\n";
    EXPECT_EQ(both.lib_files(), expected) << describe(both.lib_files(), expected);
    EXPECT_EQ(both.scanned_status(), std::vector<std::string>{"A moved.txt"});
  };
  const std::vector<std::pair<std::string, bool>> works = {{"k/during.txt", true}, {"n.txt", true}, {"k/d2", false}};
  for (const auto &[users, stage] : works) {
    for (const auto &[settle, settle_name] : settlings) {
      // A side taken for the whole copy writes that side's version of the moved file itself.
      if (!stage && (settle == Settle::WholeCopyMine || settle == Settle::WholeCopyTheirs)) continue;
      SCOPED_TRACE(users + (stage ? " staged, " : " edited, ") + settle_name + " taken");
      run(users, stage, settle);
    }
  }
}

// A folder holding a conflict is no conflict of its own once a side is taken for the file: the
// user's work beside it in the folder (an edit of a file the merge left alone, a new file, neither
// staged; a file of theirs beside the folder named like a side file) stays the user's through
// every call on the folder that follows, and a second conflict there, settled by hand, is
// resolved with the folder. Taking the side staged the folders on the way with the file's
// conflict marks, so that resolving the folder settled it as a file against a folder, staging
// everything in it into the merge and resolving nothing; unresolving the folder reopened it as a
// conflict no commit could pass, and a side taken for the folder then wrote the revision's bytes
// over the user's edit; the commit removed the user's file beside the folder as a side file of
// its conflict. The file settled by hand instead is the reference.
TEST(MergeAgainstGit, AFolderAboveASideTakenIsNoConflictOfItsOwn) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const std::vector<Op> base = {write("k/e2", "a\n"), write("k/e3", "a3\n"), write("k/f", "x\n"), write("g", "g\n")};
  const std::vector<Op> theirs = {write("k/e2", "b\n"), write("k/e3", "b3\n")};
  const std::vector<Op> mine = {write("k/e2", "c\n"), write("k/e3", "c3\n")};
  enum class Then { ResolveTheFolder, UnresolveThenMine, UnresolveThenTheirs };
  const std::vector<std::pair<Then, const char *>> follow_ups = {
      {Then::ResolveTheFolder, "the folder resolved"},
      {Then::UnresolveThenMine, "the folder unresolved, then mine taken for it"},
      {Then::UnresolveThenTheirs, "the folder unresolved, then theirs taken for it"},
  };
  const std::vector<std::pair<Settle, const char *>> settlings = {
      {Settle::Mine, "mine"}, {Settle::Theirs, "theirs"}, {Settle::AsTheTreeHolds, "settled by hand"}};
  for (const auto &[settle, settle_name] : settlings) {
    for (const auto &[then, then_name] : follow_ups) {
      SCOPED_TRACE(std::string(settle_name) + " for k/e2, " + then_name);
      Both both;
      ASSERT_NO_FATAL_FAILURE(both.grow(base, theirs, mine));
      Trace merged;
      ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
      ASSERT_EQ(merged.conflicts, (std::vector<std::string>{"k/e2", "k/e3"}));
      both.lib.write("k/f", "the user's edit\n");
      both.lib.write("k/u", "the user's\n");
      both.lib.write("k~theirs", "the user's own notes\n");
      both.lib.write("k/e3", "e3 by hand\n");
      if (settle == Settle::AsTheTreeHolds) both.lib.write("k/e2", "settled by hand\n");
      MergeEvents taken;
      ASSERT_EQ(settle_conflict(both.lib, taken, settle, "k/e2"), 0u) << taken.first_error();
      EXPECT_EQ(both.staged_conflicts(), (std::vector<std::string>{"k/e2", "k/e3"}));
      const std::string settled = both.lib.read("k/e2");
      MergeEvents after;
      if (then == Then::ResolveTheFolder) {
        EXPECT_EQ(both.lib.resolve(after, {"k"}), 0u) << after.first_error();
      } else {
        EXPECT_EQ(both.lib.unresolve(after, {"k"}), 0u) << after.first_error();
        MergeEvents side;
        if (then == Then::UnresolveThenMine) EXPECT_EQ(both.lib.resolve_mine(side, {"k"}), 0u) << side.first_error();
        else EXPECT_EQ(both.lib.resolve_theirs(side, {"k"}), 0u) << side.first_error();
      }
      EXPECT_EQ(both.lib.read("k/f"), "the user's edit\n");
      EXPECT_EQ(both.lib.read("k/u"), "the user's\n");
      // The commit holds the merge alone; the user's work stays theirs, unstaged.
      MergeEvents committed;
      EXPECT_EQ(both.lib.commit(committed, "merged"), 0u) << committed.first_error();
      EXPECT_EQ(both.scanned_status(), (std::vector<std::string>{"A k/u", "M k/f"}));
      const std::string settled_as = then == Then::UnresolveThenMine     ? "c\n"
                                     : then == Then::UnresolveThenTheirs ? "b\n"
                                                                         : settled;
      EXPECT_EQ(both.lib.read("k/e2"), settled_as);
      EXPECT_EQ(both.lib.read("k/e3"), then == Then::UnresolveThenMine     ? "c3\n"
                                       : then == Then::UnresolveThenTheirs ? "b3\n"
                                                                           : "e3 by hand\n");
      EXPECT_EQ(both.lib.read("k~theirs"), "the user's own notes\n");
    }
  }
}

// The other side moved a file on disk into the name of a file it deleted, spelled in another case
// (its stage reads that as the deleted file respelled and changed there); this side moved the
// same file there with the move call, moved the deleted one elsewhere, and then made a new file in
// the moved file's old name spelled in another case. Both sides put the file's bytes in one name:
// the other side's deletion at the old name is the first half of its own move, and the new file
// there, which that side never knew, stays. The merge staged the new file as deleted, so that
// status showed it changed at once, the abort refused over it, and a commit of the merge lost it.
// Git stops at the other file alone, as the library does.
TEST(MergeAgainstGit, AMoveBothSidesMadeIntoOneNameLeavesTheNewFileAtItsOldNameAlone) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const std::vector<Op> base = {write("util.h", "util\n"), write("d/f.txt", "f\n")};
  const std::vector<Op> theirs = {remove("d/f.txt"), move_on_disk("util.h", "d/F.txt")};
  const std::vector<Op> mine = {move("d/f.txt", "e/f.txt"), move("util.h", "d/F.txt"), commit_step(),
                                write("Util.h", "a new file\n")};
  std::vector<std::pair<Settle, const char *>> settlings = {
      {Settle::Mine, "mine"}, {Settle::Theirs, "theirs"}, {Settle::Abort, "an abort"}};
  for (const auto &[settle, settle_name] : settlings) {
    SCOPED_TRACE(settle_name);
    Both both;
    ASSERT_NO_FATAL_FAILURE(both.grow(base, theirs, mine));
    const Tree before = both.lib_files();
    Trace merged;
    ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
    EXPECT_EQ(merged.conflicts, std::vector<std::string>{"e/f.txt"});
    EXPECT_FALSE(both.git_merge(GitMerge::Renames));  // the move of e/f.txt against its deletion
    EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
    if (settle == Settle::Abort) {
      Trace aborted;
      EXPECT_EQ(both.abort(aborted), 0u) << aborted.first_error();
      EXPECT_EQ(both.lib_files(), before) << describe(both.lib_files(), before);
    } else {
      MergeEvents taken, committed;
      EXPECT_EQ(settle_conflict(both.lib, taken, settle, "e/f.txt"), 0u) << taken.first_error();
      EXPECT_EQ(both.lib.commit(committed, "merged"), 0u) << committed.first_error();
      EXPECT_EQ(both.lib.read("Util.h"), "a new file\n");
      EXPECT_EQ(both.lib.read("d/F.txt"), "util\n");
    }
    EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
  }
}

// A conflict in a folder where the merge also wrote the other side's edit of a file cleanly (a
// conflict of both sides' edits, or of the other side's file against this side's folder); the
// user edits that file, staged or not. The abort refuses over the edit, naming it, whichever
// side was taken for the conflict or none, as git's does; taking a side had marked the folder
// above as in conflict, and the abort then took the edit for part of the conflict and wrote this
// side's file over it.
TEST(MergeAgainstGit, AnAbortAfterASideTakenRefusesOverTheUsersEditOfACleanMergeBesideTheConflict) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const std::vector<Op> base = {write("src/b.txt", "b\n"), write("src/x.h", "x\n")};
  const std::vector<Op> theirs = {write("src/b.txt", "b\ntheirs\n"), write("src/x.h", "x\ntheirs\n")};
  const std::vector<std::pair<const char *, std::vector<Op>>> mines = {
      {"both edited", {write("src/x.h", "x\nmine\n")}},
      {"this side's folder in the file's name", {remove("src/x.h"), write("src/x.h/inner.txt", "x\nfolded\n")}},
  };
  const std::vector<std::pair<Settle, const char *>> settlings = {
      {Settle::Theirs, "theirs"}, {Settle::Mine, "mine"}, {Settle::Abort, "no side"}};
  for (const auto &[mine_name, mine] : mines) {
    for (const auto &[settle, settle_name] : settlings) {
      for (const bool stage : {false, true}) {
        SCOPED_TRACE(std::string(mine_name) + ", " + settle_name + " taken, the edit" + (stage ? " staged" : ""));
        Both both;
        ASSERT_NO_FATAL_FAILURE(both.grow(base, theirs, mine));
        Trace merged;
        ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
        ASSERT_EQ(merged.conflicts, std::vector<std::string>{"src/x.h"});
        if (settle != Settle::Abort) {
          MergeEvents taken;
          ASSERT_EQ(settle_conflict(both.lib, taken, settle, "src/x.h"), 0u) << taken.first_error();
        }
        both.lib.write("src/b.txt", "b\ntheirs\nthe user's edit\n");
        if (stage) {
          Events staged;
          ASSERT_EQ(both.lib.stage(staged, {both.lib.at("src/b.txt")}), 0u) << first_error(staged);
        }
        const Tree before = both.lib_files();
        Trace refused;
        EXPECT_EQ(both.abort(refused), 1u);
        EXPECT_EQ(refused.first_error(), "Local modifications prevent synchronization");
        EXPECT_EQ(refused.line_before_error(), "Local modifications at src/b.txt");
        EXPECT_EQ(both.lib_files(), before) << describe(both.lib_files(), before);
      }
    }
  }
}

// A conflict of a file against a folder, the folder's side taken with a file of the user's in it,
// then laid out again: giving this side's file back would take the folder away, also where taking
// the side wrote it under its own spelling of the name. The restart refuses, naming the user's
// file, and writes nothing; once the file is moved away it goes, and this side taken then
// commits, a status scan of the user's file before the move or not.
TEST(MergeAgainstGit, ARestartRefusesOverTheUsersFilesInTheFolderASideTakenWrote) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<Op> base, theirs, mine;
    std::string conflict;  // as the merge names it
    std::string users;     // the user's file, made in the laid folder once the merge stopped
    std::string kept;      // where it stands once theirs is taken
  };
  const std::vector<Case> cases = {
      {"the folder in the file's spelling", {write("docs/inner", "1\n"), write("g", "g\n")},
       {remove("docs/inner"), write("docs/inner/x", "x\n")}, {write("docs/inner", "1\nmine\n")}, "docs/inner",
       "docs/inner/notes.txt", "docs/inner/notes.txt"},
      {"the folder in another spelling than the file's", {write("k/inner", "i\n"), write("k/b.txt", "b\n"), write("d", "d\n")},
       {exec("k/inner")}, {remove("k"), write("K", "a file\n")}, "K", "K/notes.txt", "k/notes.txt"},
      {"the folder renamed in case on the folder's side", {write("src/e", "e\n"), write("g", "g\n")},
       {case_rename("src", "SRC")}, {remove("src"), write("sRC", "a file\n")}, "sRC", "sRC/notes.txt", "SRC/notes.txt"},
      {"the folder made in another spelling of the file's name", {write("e/x.h", "1\n"), write("g", "g\n")},
       {remove("e/x.h"), write("e/x.H/inner.txt", "theirs\n")}, {write("e/x.h", "1\nmine\n")}, "e/x.h",
       "e/x.h/notes.txt", "e/x.H/notes.txt"},
  };
  for (const Case &c : cases) {
    // A status scan marks the user's file where it stands: the mark is no file of the user's once
    // the file is moved away.
    enum class Scan { Never, BeforeTheSideIsTaken, AfterTheRefusal };
    for (const Scan scan : {Scan::Never, Scan::BeforeTheSideIsTaken, Scan::AfterTheRefusal}) {
      SCOPED_TRACE(std::string(c.name) + (scan == Scan::Never                  ? ""
                                          : scan == Scan::BeforeTheSideIsTaken ? ", a scan before the side is taken"
                                                                               : ", a scan after the refusal"));
      Both both;
      ASSERT_NO_FATAL_FAILURE(both.grow(c.base, c.theirs, c.mine));
      Trace merged;
      ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
      ASSERT_EQ(merged.conflicts, std::vector<std::string>{c.conflict});
      both.lib.write(c.users, "the user's\n");
      if (scan == Scan::BeforeTheSideIsTaken) (void)both.scanned_status();
      MergeEvents taken;
      ASSERT_EQ(both.lib.resolve_theirs(taken, {c.conflict}), 0u) << taken.first_error();
      ASSERT_TRUE(both.lib.exists(c.kept));
      const Tree before = both.lib_files();
      {
        Trace refused;
        const std::string at = both.lib.at(c.conflict);
        const std::vector<DravString> paths = {text(at)};
        DravBranchMergeRestartArgs args{};
        args.paths = DravStringArray{paths.data(), paths.size()};
        EXPECT_EQ(drav_branch_merge_restart(&both.lib.globals(), &args, refused.user_data(), &Trace::callback), 1u);
        EXPECT_EQ(refused.first_error(), "Local modifications prevent synchronization");
        EXPECT_EQ(refused.line_before_error(), "Local modifications at " + c.kept);
      }
      EXPECT_EQ(both.lib_files(), before) << describe(both.lib_files(), before);
      if (scan == Scan::AfterTheRefusal) (void)both.scanned_status();
      fs::rename(both.lib.root() / c.kept, both.lib.root() / "notes moved.txt");
      MergeEvents restarted;
      ASSERT_EQ(both.lib.restart(restarted, {c.conflict}), 0u) << restarted.first_error();
      MergeEvents mine;
      ASSERT_EQ(both.lib.resolve_mine(mine, {c.conflict}), 0u) << mine.first_error();
      MergeEvents committed;
      ASSERT_EQ(both.lib.commit(committed, "settled"), 0u) << committed.first_error();
      EXPECT_EQ(both.scanned_status(), std::vector<std::string>{"A notes moved.txt"});
      EXPECT_EQ(both.lib.read("notes moved.txt"), "the user's\n");
    }
  }
}

// Theirs renames a folder in letter case and moves its files out, while the user keeps a file
// of their own in it (or in a folder of theirs below it), never staged. The moves empty it of
// every tracked file, so the merge makes theirs' folder anew in its name rather than renaming
// it. A name is one folder whatever its case: the folder keeps one spelling on disk, theirs,
// with the user's file in it, as a rename in case carries along what it holds. The merge goes
// through as git's, the tracked files are git's, and once committed, status lists the user's
// file alone, which a plain stage then takes.
TEST(MergeAgainstGit, AFolderTheirsRenamedInCaseAndMovedFilesOutOfKeepsTheUsersFileInOneSpelling) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<Op> base, theirs;
    std::string users, kept;  // the user's file, and where it is to be found after the merge
  };
  const std::vector<Case> cases = {
      {"its only file moved out", {write("k/a.txt", "a\n")}, {case_rename("k", "K"), move("K/a.txt", "docs/a.txt")},
       "k/users.txt", "K/users.txt"},
      {"its only file moved out and another added", {write("k/a.txt", "a\n")},
       {case_rename("k", "K"), move("K/a.txt", "docs/a.txt"), write("K/new.txt", "new\n")}, "k/users.txt",
       "K/users.txt"},
      {"the user's file in a folder of theirs below", {write("k/a.txt", "a\n")},
       {case_rename("k", "K"), move("K/a.txt", "docs/a.txt")}, "k/mine/users.txt", "K/mine/users.txt"},
  };
  // Every two names in one folder that differ in letter case only.
  const auto two_spellings = [](const Tree &tree) {
    std::map<std::string, std::set<std::string>> spellings;
    for (const auto &[path, what] : tree) {
      std::string lower = path;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      spellings[lower].insert(path);
    }
    std::vector<std::string> out;
    for (const auto &[lower, paths] : spellings)
      if (paths.size() > 1) out.insert(out.end(), paths.begin(), paths.end());
    return out;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Both both;
    std::vector<Op> base = c.base;
    base.push_back(write("g", "g\n"));
    ASSERT_NO_FATAL_FAILURE(both.grow(base, c.theirs, {write("g", "g\nmine\n")}));
    both.apply({write(c.users, "the user's\n")});
    (void)both.git_merge(GitMerge::NoRenames);
    Trace merged;
    ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
    EXPECT_TRUE(merged.conflicts.empty());
    EXPECT_EQ(two_spellings(read_tree(both.lib.root())), std::vector<std::string>{})
        << describe(read_tree(both.lib.root()), read_tree(both.git.root()));
    Tree expected = both.git_files();
    expected.erase(c.users);
    expected[c.kept] = "f:the user's\n";
    EXPECT_EQ(both.lib_files(), expected) << describe(both.lib_files(), expected);
    std::vector<std::string> listed = both.scanned_status();
    std::erase_if(listed, [](const std::string &line) { return line.back() == '/'; });
    EXPECT_EQ(listed, std::vector<std::string>{"A " + c.kept}) << joined(both.scanned_status());
    Events restaged;
    EXPECT_EQ(both.lib.stage(restaged, {both.lib.root().string()}), 0u) << first_error(restaged);
  }
}

// Theirs made a folder in place of a file (an empty one, which git does not keep, or one holding
// a file), its name spelled as the file's or in another case; a conflict elsewhere stops the
// merge. This side taken for the whole copy gives this side's file back in place of the folder,
// leaving no folder beside it under another spelling, and the stage and the commit go.
TEST(MergeAgainstGit, ThisSideTakenForTheWholeCopyGivesItsFileBackInPlaceOfTheirsFolder) {
  struct Case {
    const char *name;
    std::vector<Op> folder;  // theirs' folder in the file's place
  };
  const std::vector<Case> cases = {
      {"an empty folder spelled otherwise", {write("e/X.h/f", "f\n"), remove("e/X.h/f")}},
      {"a folder spelled otherwise holding a file", {write("e/X.h/f", "f\n")}},
      {"an empty folder spelled as the file", {write("e/x.h/f", "f\n"), remove("e/x.h/f")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Both both;
    std::vector<Op> theirs = {remove("e/x.h")};
    theirs.insert(theirs.end(), c.folder.begin(), c.folder.end());
    theirs.push_back(write("a", "a\n1\n2\nt\n"));
    ASSERT_NO_FATAL_FAILURE(both.grow({write("a", "a\n1\n2\n"), write("e/x.h", "x\n"), write("e/y", "y\n")}, theirs,
                                      {write("a", "a\n1\n2\nm\n")}));
    const Tree mine = read_tree(both.lib.root());
    Trace merged;
    ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
    ASSERT_EQ(merged.conflicts, std::vector<std::string>{"a"});
    MergeEvents taken;
    ASSERT_EQ(both.lib.resolve_mine(taken, {}), 0u) << taken.first_error();
    EXPECT_EQ(read_tree(both.lib.root()), mine) << describe(read_tree(both.lib.root()), mine);
    Events staged;
    EXPECT_EQ(both.lib.stage(staged, {both.lib.root().string()}), 0u) << first_error(staged);
    MergeEvents committed;
    ASSERT_EQ(both.lib.commit(committed, "mine"), 0u) << committed.first_error();
    EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
  }
}

// A side taken over this side's file against the other side's folder kept the folder (or wrote it
// under the other side's spelling of the name), with a file of the user's in it. The abort gives
// this side's file back: it refuses, naming the user's file, and changes nothing, as it does
// before the side is taken; once the user has moved the file away the abort gives this side's
// tree back, with the user's file where the user put it. Before, the abort took the folder away
// with the user's file.
TEST(MergeAgainstGit, AnAbortAfterASideKeptAFolderHoldingTheUsersFileRefusesNamingIt) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<Op> base, theirs, mine;
    std::string users;               // the user's file, made once the merge stopped
    std::vector<std::string> scope;  // where theirs is taken; empty: the whole copy
    std::string named;               // where the user's file stands once the side is taken
  };
  const std::vector<Case> cases = {
      {"the other side's folder at the path", {write("docs/inner", "1\n"), write("docs/x.h", "x\n")},
       {remove("docs/inner"), write("docs/inner/inner.txt", "inner\n")}, {write("docs/inner", "1\nmine\n")},
       "docs/inner/notes.txt", {"docs/inner"}, "docs/inner/notes.txt"},
      {"the other side's folder at the path, taken over the whole copy", {write("docs/inner", "1\n"), write("docs/x.h", "x\n")},
       {remove("docs/inner"), write("docs/inner/inner.txt", "inner\n")}, {write("docs/inner", "1\nmine\n")},
       "docs/inner/notes.txt", {}, "docs/inner/notes.txt"},
      {"the other side's folder under its spelling of the name", {write("k/a", "a\n"), write("k/b.txt", "b\n"), write("d", "d\n")},
       {exec("k/a")}, {remove("k"), write("K", "a file\n")}, "K/notes.txt", {"K"}, "k/notes.txt"},
  };
  for (const Case &c : cases) {
    for (const bool scanned : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (scanned ? ", the user's file seen by a scan" : ""));
      Both both;
      ASSERT_NO_FATAL_FAILURE(both.grow(c.base, c.theirs, c.mine));
      Tree expected = both.lib_files();
      Trace merged;
      ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
      ASSERT_FALSE(merged.conflicts.empty());
      both.lib.write(c.users, "the user's\n");
      if (scanned) (void)both.scanned_status();
      MergeEvents taken;
      ASSERT_EQ(both.lib.resolve_theirs(taken, c.scope), 0u) << taken.first_error();
      ASSERT_TRUE(both.lib.exists(c.named));
      const Tree standing = both.lib_files();
      Trace refused;
      EXPECT_EQ(both.abort(refused), 1u);
      EXPECT_EQ(refused.first_error(), "Local modifications prevent synchronization");
      EXPECT_EQ(refused.line_before_error(), "Local modifications at " + c.named);
      EXPECT_EQ(both.lib_files(), standing) << describe(both.lib_files(), standing);
      if (!both.lib.exists(c.named)) {
        ADD_FAILURE() << "the abort took the user's file away";
        continue;
      }
      fs::rename(both.lib.root() / c.named, both.lib.root() / "notes moved.txt");
      Trace aborted;
      EXPECT_EQ(both.abort(aborted), 0u) << aborted.first_error() << ": " << aborted.line_before_error();
      expected["notes moved.txt"] = "f:the user's\n";
      EXPECT_EQ(both.lib_files(), expected) << describe(both.lib_files(), expected);
      EXPECT_EQ(both.scanned_status(), std::vector<std::string>{"A notes moved.txt"});
    }
  }
}

// A branch renames a file in case and makes it executable; switching back gives the old name
// and mode, and the copy is clean on both branches.
TEST(MergeAgainstGit, SwitchingBackOverACaseRename) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<Op> change;
  };
  const std::vector<Case> cases = {
      {"rename and executable bit", {case_rename("a.txt", "A.txt"), exec("A.txt")}},
      {"rename alone", {case_rename("a.txt", "A.txt")}},
      {"rename in a folder and executable bit", {case_rename("d/b.txt", "d/B.txt"), exec("d/B.txt")}},
      {"rename of the folder, a file in it swapped for a folder",
       {remove("d/b.txt"), write("d/b.txt/inner.txt", "inner\n"), case_rename("d", "D")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Both both;
    both.apply({write("a.txt", "a\n"), write("d/b.txt", "b\n")});
    both.commit("root");
    ASSERT_NO_FATAL_FAILURE(both.branch_feature());
    both.apply(c.change);
    both.commit("change");
    for (const char *branch : {"main", kFeature, "main"}) {
      SCOPED_TRACE(std::string("after switching to ") + branch);
      ASSERT_NO_FATAL_FAILURE(both.switch_both(branch));
      EXPECT_EQ(read_tree(both.lib.root()), read_tree(both.git.root()));
      EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
    }
  }
}

// A file that reached one branch through a merge is a node of its own there, numbered apart
// from the other branch's; a rename of its case on the other branch still switches both ways.
TEST(MergeAgainstGit, SwitchingOverACaseRenameOfAFileMergedIn) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  Both both;
  both.apply({write("a.txt", "a\n"), write("g", "g\n")});
  both.commit("root");
  ASSERT_NO_FATAL_FAILURE(both.branch_feature());
  // Folders added after the file's: the merge numbers what it brings in an order of its own.
  for (const char *path : {"notes/main.c", "k/z", "d/y"}) {
    both.apply({write(path, std::string(path) + "\n")});
    both.commit(path);
  }
  ASSERT_NO_FATAL_FAILURE(both.switch_both("main"));
  both.apply({write("g", "g2\n")});
  both.commit("g");
  ASSERT_TRUE(both.git_merge(GitMerge::NoRenames));
  Trace merged;
  ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
  ASSERT_NO_FATAL_FAILURE(both.switch_both(kFeature));
  both.apply({case_rename("notes/main.c", "notes/Main.c")});
  both.commit("rename");
  for (const char *branch : {"main", kFeature, "main"}) {
    SCOPED_TRACE(std::string("after switching to ") + branch);
    ASSERT_NO_FATAL_FAILURE(both.switch_both(branch));
    EXPECT_EQ(read_tree(both.lib.root()), read_tree(both.git.root()));
    EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
  }
}

// A folder renamed in case on this branch, a file in it that the other branch holds with other
// bytes, and the user's edit of that file: the switch is refused naming it, as git refuses, and
// the edit stays; the copy then commits it and switches.
TEST(MergeAgainstGit, SwitchOverAFolderRenamedInCaseKeepsAnEditInIt) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::string from, to;  // the folder renamed in case here
    std::string file;      // below `from`, changed there and edited here
  };
  const Case cases[] = {
      {"a file in the folder", "deep", "Deep", "a.txt"},
      {"a file in a folder below it", "deep", "Deep", "a/b/t.txt"},
      {"a folder below another", "deep/a", "deep/A", "t.txt"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Both both;
    const std::string committed = c.from + "/" + c.file, here = c.to + "/" + c.file;
    both.apply({write(committed, "1\n"), write("g", "g\n")});
    both.commit("root");
    ASSERT_NO_FATAL_FAILURE(both.branch_feature());
    both.apply({write(committed, "2\n")});
    both.commit("there");
    ASSERT_NO_FATAL_FAILURE(both.switch_both("main"));
    both.apply({case_rename(c.from, c.to)});
    both.commit("rename");
    both.apply({write(here, "1\nthe user's edit\n")});
    EXPECT_NE(both.git.run({"checkout", "-q", kFeature}).status, 0);
    const Tree edited = both.lib_files();
    Trace refused;
    const std::string branch = kFeature;
    DravBranchSwitchArgs args{};
    args.branch = text(branch);
    EXPECT_EQ(drav_branch_switch(&both.lib.globals(), &args, refused.user_data(), &Trace::callback), 1u);
    EXPECT_EQ(refused.first_error(), "Local modifications prevent synchronization");
    EXPECT_NE(refused.line_before_error().find(here), std::string::npos) << refused.line_before_error();
    EXPECT_EQ(both.lib_files(), edited);
    EXPECT_EQ(both.lib_files(), both.git_files());
    both.commit("edit");
    ASSERT_NO_FATAL_FAILURE(both.switch_both(kFeature));
    EXPECT_EQ(both.lib_files(), both.git_files());
  }
}

// Files moved with the move call into a folder that is then renamed in case, which the other
// branch lacks: switching there and back leaves git's trees.
TEST(MergeAgainstGit, SwitchOverAFolderRenamedInCaseAfterAMoveIntoIt) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::string from, to;  // the staged move, before `deep` is renamed to `Deep`
    bool one_commit;       // the move and the rename committed together
  };
  const Case cases[] = {
      {"a folder moved in, then renamed", "src", "deep/a/src moved", false},
      {"a file moved in, then renamed", "n/leaf.md", "deep/leaf.md", false},
      {"a file moved in and renamed in one commit", "n/leaf.md", "deep/leaf.md", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Both both;
    both.apply({write("deep/x", "x\n"), write("src/lib/r.txt", "r\n"), write("n/leaf.md", "l\n"), write("g", "g\n")});
    both.commit("root");
    ASSERT_NO_FATAL_FAILURE(both.branch_feature());
    both.apply({write("g", "g2\n")});
    both.commit("there");
    ASSERT_NO_FATAL_FAILURE(both.switch_both("main"));
    both.apply({move(c.from, c.to)});
    if (!c.one_commit) both.commit("moved");
    both.apply({case_rename("deep", "Deep")});
    both.commit("renamed");
    for (const char *branch : {kFeature, "main", kFeature}) {
      SCOPED_TRACE(std::string("after switching to ") + branch);
      ASSERT_NO_FATAL_FAILURE(both.switch_both(branch));
      EXPECT_EQ(both.lib_files(), both.git_files()) << describe(both.lib_files(), both.git_files());
      EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
    }
  }
}

// One branch renames a folder in case, the other moves files into it or below it: each switch
// between the two leaves git's tree, with nothing left behind under the other spelling.
TEST(MergeAgainstGit, SwitchBetweenAFolderRenamedInCaseAndMovesIntoIt) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<Op> there, here;  // the feature branch's change, and main's
  };
  const std::vector<Case> cases = {
      {"a folder in it deleted there, a file moved into that folder here",
       {case_rename("src", "Src"), remove("Src/lib")}, {move("R", "src/lib/m")}},
      {"a file moved into it here", {case_rename("src", "Src")}, {move("R", "src/m")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Both both;
    both.apply({write("src/lib/a", "a\n"), write("src/s", "s\n"), write("R", "r\n")});
    both.commit("root");
    ASSERT_NO_FATAL_FAILURE(both.branch_feature());
    both.apply(c.there);
    both.commit("there");
    ASSERT_NO_FATAL_FAILURE(both.switch_both("main"));
    both.apply(c.here);
    both.commit("here");
    for (const char *branch : {kFeature, "main", kFeature}) {
      SCOPED_TRACE(std::string("after switching to ") + branch);
      ASSERT_NO_FATAL_FAILURE(both.switch_both(branch));
      EXPECT_EQ(both.lib_files(), both.git_files()) << describe(both.lib_files(), both.git_files());
      EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
    }
  }
}

// A revert of a commit that renamed a file in case gives the old name back, as git's does.
TEST(MergeAgainstGit, RevertOfACaseRename) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  Both both;
  both.apply({write("a.txt", "a\n"), write("g", "g\n")});
  both.commit("root");
  both.apply({case_rename("a.txt", "A.txt")});
  const Hash32 renamed = both.commit("rename");
  ASSERT_EQ(both.git.run({"revert", "--no-edit", "HEAD"}).status, 0);
  const std::string revision = hex(renamed), message = "revert";
  DravRevisionRevertArgs args{};
  args.revision = text(revision);
  args.message = text(message);
  Trace reverted;
  ASSERT_FALSE(reverted.failed(drav_revision_revert(&both.lib.globals(), &args, reverted.user_data(), &Trace::callback)))
      << reverted.first_error();
  EXPECT_TRUE(reverted.committed);
  EXPECT_EQ(both.lib_files(), both.git_files());
  EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
}

// Where the user's uncommitted work blocks a merge or a switch, the refusal keeps its text and
// the log line just before it names the file; the edit stays, and the work then stages and
// commits.
class RefusedForLocalWork : public ::testing::TestWithParam<bool> {
 protected:
  // "shared.txt" changed on the feature branch and edited by the user on main; for a merge, main
  // has a commit of its own.
  void SetUp() override {
    repo.write("shared.txt", "one\n");
    repo.write("other.txt", "other\n");
    repo.commit_all("root");
    repo.make_branch(kFeature, kFeatureId);
    repo.write("shared.txt", "one from feature\n");
    repo.commit_all("feature");
    SwitchEvents back;
    ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
    if (merging()) {
      repo.write("other.txt", "other on main\n");
      repo.commit_all("main");
    }
    repo.write("shared.txt", "one, edited by the user\n");

    const std::string branch = kFeature, message = "merge";
    if (merging()) {
      DravBranchMergeStartArgs args{};
      args.branch = text(branch);
      args.message = text(message);
      status = drav_branch_merge_start(&repo.globals(), &args, refused.user_data(), &Trace::callback);
    } else {
      DravBranchSwitchArgs args{};
      args.branch = text(branch);
      status = drav_branch_switch(&repo.globals(), &args, refused.user_data(), &Trace::callback);
    }
  }
  bool merging() const { return GetParam(); }

  MergeRepository repo;
  Trace refused;
  std::uint32_t status = 0;
};

TEST_P(RefusedForLocalWork, TheRefusalNamesThePath) {
  EXPECT_EQ(status, 1u);
  EXPECT_EQ(refused.first_error(), "Local modifications prevent synchronization");
  const Trace::Line detail = refused.event_before_error();
  EXPECT_NE(detail.text.find("shared.txt"), std::string::npos) << detail.text;
  EXPECT_EQ(detail.target, "drav::detail");
  EXPECT_EQ(detail.level, DRAV_LOG_LEVEL_ERROR);
  EXPECT_EQ(repo.read("shared.txt"), "one, edited by the user\n");
}

TEST_P(RefusedForLocalWork, TheCopyThenStagesAndCommits) {
  ASSERT_EQ(status, 1u);
  Events staged;
  ASSERT_EQ(repo.stage(staged, {repo.root().string()}), 0u) << first_error(staged);
  MergeEvents committed;
  ASSERT_EQ(repo.commit(committed, "the user's edit"), 0u) << committed.first_error();
  EXPECT_TRUE(committed.committed);
}

INSTANTIATE_TEST_SUITE_P(MergeAgainstGit, RefusedForLocalWork, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Merge" : "Switch"; });

}  // namespace
