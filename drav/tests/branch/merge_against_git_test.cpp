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
#include "drav_test/git_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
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

// One step of a case's work, done the same way in both trees.
struct Op {
  enum Kind {
    Write,       // a file with these bytes (folders made as needed)
    Remove,      // a file, or a folder with everything in it
    Exec,        // the executable bit set
    NoExec,      // and cleared
    Move,        // renamed on disk and staged as a move (drav_file_stage_move; git: mv)
    CaseRename,  // renamed on disk to a spelling that differs only in case
    DiskMove,    // renamed on disk only, as a user's own mv: the commit's scan stages what it finds
    Scan,        // a status scan of the library's working copy (git: nothing)
    Commit,      // everything so far committed on the branch in both, as a commit of its own
  } kind;
  std::string path, other;
};

Op write(std::string path, std::string bytes) { return {Op::Write, std::move(path), std::move(bytes)}; }
Op remove(std::string path) { return {Op::Remove, std::move(path), {}}; }
Op exec(std::string path) { return {Op::Exec, std::move(path), {}}; }
Op move(std::string from, std::string to) { return {Op::Move, std::move(from), std::move(to)}; }
Op case_rename(std::string from, std::string to) { return {Op::CaseRename, std::move(from), std::move(to)}; }
Op move_on_disk(std::string from, std::string to) { return {Op::DiskMove, std::move(from), std::move(to)}; }
Op scan() { return {Op::Scan, {}, {}}; }
Op commit_step() { return {Op::Commit, {}, {}}; }

// Git's merge: without rename detection, as the differential walks run it, or with it, where
// the library's staged moves and case renames are what git's detection finds.
enum class GitMerge { NoRenames, Renames };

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
// abort, back to mine exactly. The table runs in shards, each a test of its own, so that each
// stays well within a test's time on a slow machine.
constexpr std::size_t kTableShards = 4;
class TreesAndVerdictsAsGitGivesThem : public ::testing::TestWithParam<std::size_t> {};
TEST_P(TreesAndVerdictsAsGitGivesThem, InShard) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<Op> base, theirs, mine;
    std::vector<std::string> conflicts;  // empty: a clean merge
    GitMerge git_merge = GitMerge::NoRenames;
    bool git_agrees = true;  // git's verdict, tree and change list are the library's
    // Conflicts: files the working tree holds while the merge is in progress; a clean merge whose
    // tree is not git's: every file it leaves.
    Tree during = {};
    // The library's change list from mine to the merge is not git's: a folder renamed is one
    // change there, where git lists its files.
    bool own_change_list = false;
    // What the user left in the working tree after mine was committed, in both trees.
    std::vector<Op> left = {};
  };
  const std::string text = "1\n2\n3\n", here = "1\n2\nhere\n", there = "1\n2\nthere\n";
  // A text edited on both sides, in conflict at `at`: the merge with its conflict block, and
  // every version beside it.
  const auto text_conflict = [&](const std::string &at) {
    return Tree{{at, "f:1\n2\n<<<<<<< ours\nhere\n||||||| original\n3\n=======\nthere\n>>>>>>> theirs\n"},
                {at + "~base", "f:" + text},
                {at + "~mine", "f:" + here},
                {at + "~theirs", "f:" + there}};
  };
  // The steps, then sixteen new files beside them.
  const auto with_additions = [](std::vector<Op> ops) {
    for (int i = 1; i <= 16; ++i) ops.push_back(write("a" + std::to_string(i), std::to_string(i) + "\n"));
    return ops;
  };
  const std::vector<Case> cases = {
      // Theirs' rename of the folder's case is a move of the folder, which mine's file moved into
      // it goes along with; the file itself meets theirs' deletion of it as a conflict, where git
      // sees a deletion on both sides beside an unrelated addition.
      {"a folder renamed in case and emptied there, a file in it staged as moved and edited here",
       {write("k/x", text), write("g", "g\n")}, {case_rename("k", "K"), remove("K/x")},
       {move("k/x", "k/s"), write("k/s", here)}, {"K/s"}, GitMerge::NoRenames, false, {{"K/s", "f:" + here}}},
      // Theirs moved the file away and another onto its place: the comparison sees the file there
      // changed and the moved one added, so theirs' change of the path follows mine's rename of
      // it, and the moved file is theirs' own. Git stops at the two renames of one file.
      {"a file renamed in case here, staged as moved there and another moved onto its place",
       {write("f.txt", text), write("g", "g\n")},
       {write("x", "b\n"), commit_step(), move("f.txt", "f.txt moved"), move("x", "f.txt")},
       {case_rename("f.txt", "F.txt")}, {}, GitMerge::Renames, false,
       {{"F.txt", "f:b\n"}, {"f.txt moved", "f:" + text}, {"g", "f:g\n"}}},
      // One side moved the file away (on disk: a deletion and an addition) and another file into
      // its name in another case with the move call. Names are one node whatever their case, but
      // the arriving file is another file, whatever its bytes: the other side's change of the old
      // file meets it there as a conflict, which no line merge against the old bytes settles, as
      // git without rename detection sees that change against the deletion. Carried onto the
      // arriving file as a rename's, or settled by that merge, the change would be laid where the
      // other file went.
      {"a file moved away on disk there and one of the same bytes staged as moved into its name in another case, "
       "edited here",
       {write("F.txt", text), write("d/y.txt", text), write("g", "g\n")},
       {move_on_disk("F.txt", "Z.txt"), move("d/y.txt", "f.txt")}, {write("F.txt", here)}, {"f.txt"},
       GitMerge::NoRenames, true,
       {{"f.txt", "f:" + here}, {"f.txt~base", "f:" + text}, {"f.txt~mine", "f:" + here}, {"f.txt~theirs", "f:" + text}}},
      {"a file edited there, moved away on disk here and one of the same bytes staged as moved into its name in "
       "another case",
       {write("F.txt", text), write("d/y.txt", text), write("g", "g\n")}, {write("F.txt", there)},
       {move_on_disk("F.txt", "Z.txt"), move("d/y.txt", "f.txt")}, {"f.txt"}, GitMerge::NoRenames, true,
       {{"f.txt", "f:" + there}, {"f.txt~base", "f:" + text}, {"f.txt~mine", "f:" + text}, {"f.txt~theirs", "f:" + there}}},
      {"a file moved away on disk there and an executable one of the same bytes staged as moved into its name in "
       "another case, made executable here",
       {write("F.txt", text), write("d/y.txt", text), exec("d/y.txt"), write("g", "g\n")},
       {move_on_disk("F.txt", "Z.txt"), move("d/y.txt", "f.txt")}, {exec("F.txt")}, {"f.txt"}},
      {"a file moved away on disk there and one with a line more staged as moved into its name in another case, "
       "edited here",
       {write("F.txt", text), write("d/y.txt", "0\n" + text), write("g", "g\n")},
       {move_on_disk("F.txt", "Z.txt"), move("d/y.txt", "f.txt")}, {write("F.txt", here)}, {"f.txt"},
       GitMerge::NoRenames, true,
       {{"f.txt", "f:0\n" + here}, {"f.txt~base", "f:" + text}, {"f.txt~mine", "f:" + here},
        {"f.txt~theirs", "f:0\n" + text}}},
      // Theirs deleted the file and moved another into its name in another case (in the same
      // commit or the next); mine renamed the file in case, or made it executable. Theirs' file is
      // no version of mine's: the two meet as a conflict, as git sees them.
      {"a file deleted there and another staged as moved into its name in another case, renamed in case here",
       {write("readme.txt", text), write("notes/leaf.md", "l\n"), write("g", "g\n")},
       {remove("readme.txt"), move("notes/leaf.md", "Readme.txt")}, {case_rename("readme.txt", "Readme.txt")},
       {"Readme.txt"}, GitMerge::NoRenames, true,
       {{"Readme.txt~base", "f:" + text}, {"Readme.txt~mine", "f:" + text}, {"Readme.txt~theirs", "f:l\n"}}},
      {"a file deleted there and another staged as moved into its name in another case next, made executable here",
       {write("readme.txt", text), write("notes/leaf.md", "l\n"), write("g", "g\n")},
       {remove("readme.txt"), commit_step(), move("notes/leaf.md", "Readme.txt")}, {exec("readme.txt")},
       {"Readme.txt"}, GitMerge::NoRenames, true, {{"Readme.txt~base", "f:" + text}, {"Readme.txt~theirs", "f:l\n"}}},
      // Both sides moved the file to one place and made a new one of their own in its old name;
      // mine then renamed its new file in case. The two moves are one, and mine's new file stays
      // where mine has it: nothing of theirs names it.
      {"a file moved to one place on both sides, a new one in its name renamed in case here, deleted there",
       {write("src/t.txt", text), write("src/keep.txt", "k\n"), write("g", "g\n")},
       {move("src/t.txt", "m.txt"), write("src/t.txt", "theirs new\n"), commit_step(), remove("src/t.txt")},
       {move("src/t.txt", "m.txt"), write("src/t.txt", "mine new\n"), commit_step(), case_rename("src/t.txt", "src/T.txt")},
       {}},
      // Mine moved the file and made a new one in its name, renamed in case since;
      // theirs deleted the file and made a folder of the moved file's name. The deletion meets
      // mine's move where the folder stands; mine's new file in the old name is no version of the
      // deleted one, and neither the merge nor its abort touches it.
      {"a file moved here, a new one in its name renamed in case, deleted there for a folder at the move's place",
       {write("src/t.txt", text), write("src/keep.txt", "k\n"), write("g", "g\n")},
       {remove("src/t.txt"), write("M.txt/inner.txt", "i\n")},
       {move("src/t.txt", "m.txt"), write("src/t.txt", "mine new\n"), commit_step(), case_rename("src/t.txt", "src/T.txt")},
       {"m.txt"}, GitMerge::Renames, true, {{"src/T.txt", "f:mine new\n"}}},
      // Theirs moved the file into a folder made there and renamed it and the folder in case;
      // mine made the folder too and deleted the file: one folder, spelled as mine has it, where
      // the moved file meets mine's deletion, theirs' version beside its path. Git sees two
      // deletions and an unrelated addition.
      {"a file edited, staged as moved into a new folder and renamed in case with it there, deleted here with "
       "the folder made",
       {write("readme.txt", text), write("g", "g\n")},
       {write("readme.txt", there), move("readme.txt", "n d/leaf.md"), case_rename("n d/leaf.md", "n d/Leaf.md"),
        case_rename("n d", "N d")},
       {remove("readme.txt"), write("n d/s", "s\n")}, {"n d/Leaf.md"}, GitMerge::NoRenames, false,
       {{"n d/Leaf.md~theirs", "f:" + there}, {"n d/s", "f:s\n"}}},
      // One node renamed alike on both sides and edited on both: the conflicted file takes theirs'
      // change of mode against the base, as git's rename detection does too.
      {"a file renamed in case on both sides and edited, made executable there",
       {write("S", text), write("g", "g\n")}, {case_rename("S", "s"), write("s", there), exec("s")},
       {case_rename("S", "s"), write("s", here)}, {"s"}, GitMerge::Renames, true,
       {{"s", "x:1\n2\n<<<<<<< ours\nhere\n||||||| original\n3\n=======\nthere\n>>>>>>> theirs\n"}}},
      // Mine's folder made anew in another case is the base's folder respelled, one node, whose
      // rename meets theirs' deletion as a conflict; git sees deletions and an unrelated addition.
      {"a folder deleted there, deleted here and made anew in another case with a file in it",
       {write("K/t", text), write("g", "g\n")}, {remove("K")}, {remove("K"), write("k/r", "r\n")}, {"k"},
       GitMerge::NoRenames, false, {{"k/r", "f:r\n"}}},
      // Both moved the folder, each to its own place: its deletion there meets the rename here,
      // and each file moved two ways is a conflict of its own, mine's copy staying in the folder
      // mine renamed and theirs' written where theirs moved it, as git's renames of each file
      // stop.
      {"a folder renamed in case here, moved there",
       {write("src/a.txt", "a\n"), write("src/b.txt", "b\n"), write("g", "g\n")}, {move("src", "Docs/src moved")},
       {case_rename("src", "Src")}, {"Src", "Docs/src moved/a.txt", "Docs/src moved/b.txt"}, GitMerge::Renames, true,
       {{"Src/a.txt", "f:a\n"}, {"Src/b.txt", "f:b\n"}, {"Docs/src moved/a.txt", "f:a\n"}, {"Docs/src moved/b.txt", "f:b\n"}}},
      // Theirs moved the file on disk (a deletion and a file of its own), mine moved it with the
      // call to the same place, bytes the same, and made a new file in its old name, which mine
      // then renamed in case: theirs' deletion at the old name is the first half of its move, met
      // where mine's move went, and takes nothing of mine. The new file stays, as in git.
      {"a file moved on disk there, moved with the call to the same place here, a new file in its name renamed in "
       "case",
       {write("src/lib/data.bin", "data\n"), write("src/lib/r.txt", "r\n"), write("g", "g\n")},
       {move_on_disk("src/lib/data.bin", "src/k.txt")},
       {move("src/lib/data.bin", "src/k.txt"), write("src/lib/data.bin", "new\n"), commit_step(),
        case_rename("src/lib/data.bin", "src/lib/Data.bin")},
       {}},
      // Mine moved the folder away and made a new one of its name in another case: the
      // comparison of mine finds the base's folder deleted and another one added, a node of
      // mine's own, which the deletion (one node whatever its case) does not name. The merge
      // keeps it, as git does, and theirs' edit follows the move.
      {"a folder moved away here and a new one made in its name in another case, a file in it edited there",
       {write("src/image.bin", text), write("g", "g\n")}, {write("src/image.bin", there)},
       {move("src", "k/src moved"), write("Src/x", "x\n")}, {}, GitMerge::Renames},
      // Theirs moved the folder away and made a file of its name in another case, one node
      // whatever its case: the file meets mine's folder, which mine moved a file into, as a file
      // made in the name under one spelling does, theirs' file beside mine's folder; the file
      // moved two ways is a conflict of its own. Git sees two names.
      {"a folder moved away there and a file made in its name in another case, a file moved into the folder here "
       "that theirs moved elsewhere",
       {write("k/main.c", "m\n"), write("D/r.txt", text), write("D/s.txt", "s\n"), write("g", "g\n")},
       {move("k", "N d/k moved"), move("D/r.txt", "E/r.txt"), write("K", "K\n")},
       {move("D/r.txt", "k/data.bin"), write("k/util.h", "u\n")}, {"k", "E/r.txt"}, GitMerge::Renames, true,
       {{"k/data.bin", "f:" + text}, {"k/util.h", "f:u\n"}, {"k~theirs", "f:K\n"}}},
      // Theirs deleted the folder and moved a file into its name in another case: one name, so
      // the moved file replaced the folder, as under one spelling, and meets mine's work in the
      // folder as a conflict of the folder, theirs' file beside it. Before, the merge stopped at
      // mine's files alone and laid theirs' file in the folder's own folder under the other
      // spelling, where the staged state, holding both, listed the conflicts in it at random.
      {"a folder deleted there and a file moved into its name in another case, a file in it edited here",
       {write("d/a/leaf.md", text), write("d/a/util.h", "u\n"), write("s/r.txt", "r\n"), write("g", "g\n")},
       {remove("d"), move("s/r.txt", "D")}, {write("d/a/leaf.md", here)}, {"d"}, GitMerge::Renames, true,
       {{"d/a/leaf.md", "f:" + here}, {"d/a/util.h", "f:u\n"}, {"d~theirs", "f:r\n"}}},
      {"a folder deleted there and a file moved into its name in another case, a file in it edited and another "
       "renamed in case here",
       {write("d/a/leaf.md", text), write("d/a/util.h", "u\n"), write("s/r.txt", "r\n"), write("g", "g\n")},
       {remove("d"), move("s/r.txt", "D")}, {write("d/a/leaf.md", here), case_rename("d/a/util.h", "d/a/Util.h")},
       {"d"}, GitMerge::Renames, true,
       {{"d/a/leaf.md", "f:" + here}, {"d/a/Util.h", "f:u\n"}, {"d~theirs", "f:r\n"}}},
      {"folder deleted there, a file added in it here",
       {write("d/x", "x\n"), write("g", "g\n")}, {remove("d")}, {write("d/new", "new\n")}, {}},
      {"folder deleted there, a file added in a folder below it here",
       {write("d/x", "x\n"), write("d/sub/y", "y\n"), write("g", "g\n")}, {remove("d")}, {write("d/sub/new", "new\n")},
       {}},
      // The folder mine renamed in case is the one theirs deleted: mine's new file keeps it.
      {"folder deleted there, its file deleted and another added here, the folder above renamed in case",
       {write("deep/a/l", "l\n"), write("g", "g\n")}, {remove("deep/a")},
       {remove("deep/a/l"), write("deep/a/x", "x\n"), case_rename("deep", "Deep")}, {}},
      // The folder's own rename in case is mine's move of it, which meets its deletion as a
      // conflict, as theirs' rename meets mine's deletion; git sees no change of a folder.
      {"folder deleted there, its file deleted and another added here, the folder renamed in case",
       {write("deep/a/l", "l\n"), write("g", "g\n")}, {remove("deep/a")},
       {remove("deep/a/l"), write("deep/a/x", "x\n"), case_rename("deep/a", "deep/A")}, {"deep/A"},
       GitMerge::NoRenames, false, {{"deep/A/x", "f:x\n"}}},
      // Theirs deleted the folder and moved another into its name in another case, one node
      // whatever its case: mine's rename of it in case meets that folder, not the deletion, and
      // both sides' files stand in the one folder. The deletion, written by path, took mine's
      // folder out of the merged state with mine's new file, which the disk still held (and an
      // abort then refused over it). Git keeps two folders.
      {"a folder deleted there and another moved into its name in another case, the folder renamed in case and "
       "a file added in it here",
       {write("src/lib/w.txt", "w\n"), write("src/m.c", "m\n"), write("d/other/Lib/o.txt", "o\n"), write("g", "g\n")},
       {remove("src"), move("d/other", "Src")},
       {case_rename("src/lib", "src/Lib"), remove("src/Lib/w.txt"), write("src/Lib/readme.txt", "r\n")}, {},
       GitMerge::Renames, false, {{"g", "f:g\n"}, {"src/Lib/o.txt", "f:o\n"}, {"src/Lib/readme.txt", "f:r\n"}}},
      {"a folder deleted there and another moved into its name in another case, the folder renamed in case and "
       "a file added in it here, a file edited on both sides",
       {write("src/lib/w.txt", "w\n"), write("src/m.c", "m\n"), write("d/other/Lib/o.txt", "o\n"), write("g", text)},
       {remove("src"), move("d/other", "Src"), write("g", there)},
       {case_rename("src/lib", "src/Lib"), remove("src/Lib/w.txt"), write("src/Lib/readme.txt", "r\n"), write("g", here)},
       {"g"}, GitMerge::Renames, true, {{"src/Lib/o.txt", "f:o\n"}, {"src/Lib/readme.txt", "f:r\n"}}},
      // Theirs moved the only file out of a folder and deleted the folder; mine deleted the file
      // and wrote a new one in its name in another case. The new file is mine's own and keeps
      // the folder: it was taken for the moved file, went with theirs' deletion of the folder in
      // the staged state while the disk kept it, and the abort was refused over it. Git moves the
      // new file along with the folder it takes for renamed.
      {"a file moved out of its folder and the folder deleted there, a new file in its name in another case here",
       {write("u/inner.txt", text), write("g", "g\n")}, {move("u/inner.txt", "inner.txt moved"), remove("u")},
       {remove("u/inner.txt"), commit_step(), write("u/Inner.txt", "new\n")}, {"inner.txt moved"},
       GitMerge::Renames, false, {{"u/Inner.txt", "f:new\n"}, {"inner.txt moved~theirs", "f:" + text}}},
      // Mine moved the file away and made another in its name in another case; theirs edited the
      // file and made one of its own at the place mine moved it to. Theirs' edit meets mine's new
      // file in the one name: theirs' version waits beside mine's file, not under a second
      // spelling in the folder. Git follows the move and merges the edit into the added file.
      {"a file moved away here and another made in its name in another case, edited there and another made at "
       "the move's place",
       {write("d/todo list.txt", text), write("s/keep.txt", "k\n"), write("g", "g\n")},
       {write("d/todo list.txt", there), write("s/todo list.txt", "theirs own\n")},
       {move("d/todo list.txt", "s/todo list.txt"), write("d/Todo list.txt", "mine new\n")},
       {"d/Todo list.txt", "s/todo list.txt"}, GitMerge::Renames, false,
       {{"d/Todo list.txt", "f:mine new\n"}, {"d/Todo list.txt~theirs", "f:" + there}}},
      // Theirs moved a file into a folder made in the name of a file that mine renamed in case (a
      // conflict, which holds the move back and leaves mine's file in place) and made a folder in
      // the moved file's name in another case: the folder meets mine's file there, as it meets it
      // where theirs replaced the renamed file otherwise. The folder went in alone and took the
      // place of mine's file in the staged state while the disk kept the file, and the abort was
      // refused over it.
      {"a file moved there into a folder made in the name of a file renamed in case here, a folder made in its "
       "name in another case",
       {write("k/util.h", "u\n"), write("k/Todo list.txt", text), write("g", "g\n")},
       {move("k/Todo list.txt", "k/T.tmp"), move("k/T.tmp", "k/Todo list.txt/Todo list.txt"),
        move("k/util.h", "k/Todo list.txt/util.h"), write("k/Util.h/x", "x\n")},
       {case_rename("k/Todo list.txt", "k/todo list.txt"), write("k/todo list.txt", here)},
       {"k/todo list.txt", "k/util.h"}, GitMerge::Renames, true,
       {{"k/util.h/x", "f:x\n"}, {"k/util.h~mine", "f:u\n"}, {"k/todo list.txt~mine", "f:" + here}}},
      // Theirs replaced a file by a folder of its name and moved a file into it; mine deleted the
      // replaced file and edited the moved one, which follows the move with mine's bytes. The
      // replacement was written with theirs' copy of the move, so the staged state held theirs'
      // version where the disk held mine's, and the abort, after a conflict elsewhere, refused.
      {"a file replaced by a folder there and another moved into it, the first deleted and the other edited here",
       {write("src/lib/leaf.md", "l\n"), write("src/lib/util.h", "u\n"), write("g", text)},
       {remove("src/lib/leaf.md"), move("src/lib/util.h", "src/lib/leaf.md/util.h"), write("g", there)},
       {remove("src/lib/leaf.md"), write("src/lib/util.h", "u\nmine\n"), write("g", here)}, {"g"}, GitMerge::Renames,
       true, {{"src/lib/leaf.md/util.h", "f:u\nmine\n"}}},
      // The same in a folder mine renamed in case, where mine's edit met theirs' move as a
      // conflict before the replacement took both in. Git sees the folder's files as deleted here.
      {"a file replaced by a folder there and another moved into it, the first deleted and the other edited here in "
       "their folder renamed in case",
       {write("notes/Data.bin", "l\n"), write("notes/a.txt", "u\n"), write("g", text)},
       {remove("notes/Data.bin"), move("notes/a.txt", "notes/Data.bin/a.txt"), write("g", there)},
       {case_rename("notes", "Notes"), remove("Notes/Data.bin"), write("Notes/a.txt", "u\nmine\n"), write("g", here)},
       {"g"}, GitMerge::Renames, false, {{"Notes/Data.bin/a.txt", "f:u\nmine\n"}}},
      // Theirs moved the file into the folder that replaced the other; mine deleted that one and
      // moved the file into a folder of the file's own name. The two moves stay one conflict, as
      // git's rename/rename: written from the old place, theirs' move took mine's new folder
      // with mine's file in it.
      {"a file replaced by a folder there and another moved into it, the first deleted here and the other moved "
       "into a folder of its name",
       {write("docs/Data.bin", "l\n"), write("docs/x", "x\n"), write("g", text)},
       {remove("docs/Data.bin"), move("docs/x", "docs/Data.bin/x"), write("g", there)},
       {remove("docs/Data.bin"), move("docs/x", "docs/x.tmp"), move("docs/x.tmp", "docs/x/X"), write("g", here)},
       {"docs/Data.bin/x", "g"}, GitMerge::Renames, true, {{"docs/Data.bin/x", "f:x\n"}, {"docs/x/X", "f:x\n"}}},
      // Theirs' move meets mine's deletion of the file as a conflict, as anywhere else; mine put a
      // folder of the file's name in its place, which the move written again from there took
      // into the replacement with the file's bytes written onto it (the merge failed with "Is a
      // directory"; moved only, the merge was about to commit it).
      {"a file replaced by a folder there and another moved into it and edited, both deleted here and a folder "
       "made in the other's name",
       {write("src/r.txt", "r\n"), write("src/d.bin", "1\n2\n3\n4\n5\n6\n7\n8\n"), write("g", "g\n")},
       {remove("src/r.txt"), move("src/d.bin", "src/r.txt/D.bin"),
        write("src/r.txt/D.bin", "1\n2\n3\n4\n5\n6\n7\n8\n9\n")},
       {remove("src/r.txt"), remove("src/d.bin"), write("src/d.bin/w.txt", "w\n")},
       {"src/r.txt/D.bin"}, GitMerge::Renames, true,
       {{"src/r.txt/D.bin~theirs", "f:1\n2\n3\n4\n5\n6\n7\n8\n9\n"}, {"src/d.bin/w.txt", "f:w\n"}}},
      {"a file replaced by a folder there and another moved into it, both deleted here and a folder made in the "
       "other's name",
       {write("src/r.txt", "r\n"), write("src/d.bin", text), write("g", "g\n")},
       {remove("src/r.txt"), move("src/d.bin", "src/r.txt/d.bin")},
       {remove("src/r.txt"), remove("src/d.bin"), write("src/d.bin/w.txt", "w\n")},
       {"src/r.txt/d.bin"}, GitMerge::Renames, true,
       {{"src/r.txt/d.bin~theirs", "f:" + text}, {"src/d.bin/w.txt", "f:w\n"}}},
      // Theirs deleted the folder and moved another into its name in another case, with a file
      // in the name of mine's file in another case; mine's change of that file keeps the folder
      // and meets the deletion as a conflict. The new file is no version of mine's: it meets it
      // in that conflict, beside it as theirs'. Written apart, it stood on the disk beside mine's
      // file in the other spelling while the staged state held one file there, and the abort
      // left it behind.
      {"a folder deleted there and another moved into its name in another case with a file of another's name in "
       "another case, that file's mode changed here",
       {write("src/e.txt", "e\n"), write("d/t/E.txt", "new\n"), write("g", "g\n")},
       {remove("src"), move("d/t", "Src")}, {exec("src/e.txt")}, {"src/e.txt"}, GitMerge::Renames, true,
       {{"src/e.txt~theirs", "f:new\n"}}},
      {"a folder deleted there and another moved into its name in another case and a file added in it in the name "
       "of another in another case, that file's mode changed here",
       {write("src/e.txt", "e\n"), write("d/t/x", "x\n"), write("g", "g\n")},
       {remove("src"), move("d/t", "Src"), write("Src/E.txt", "new\n")}, {exec("src/e.txt")}, {"src/e.txt"},
       GitMerge::Renames, true, {{"src/e.txt~theirs", "f:new\n"}, {"src/x", "f:x\n"}}},
      // Theirs deleted the file and moved another into its name in another case, below a folder
      // it renamed in case in an earlier commit: the name is replaced, as in a folder renamed in
      // case just above it. Before, the folder's rename further up left the two apart, and the
      // moved file was written beside mine's edited one in the other spelling.
      {"a file deleted and another moved into its name in another case there, in a folder renamed in case further "
       "up, the file edited and the other moved elsewhere here",
       {write("deep/a/b/r.txt", text), write("util.h", "u\nu\nu\n"), write("g", "g\n")},
       {case_rename("deep", "Deep"), commit_step(), remove("Deep/a/b/r.txt"), move("util.h", "Deep/a/b/R.txt")},
       {write("deep/a/b/r.txt", here), move("util.h", "moved")}, {"Deep/a/b/R.txt", "moved"}, GitMerge::Renames, true,
       {{"Deep/a/b/R.txt~mine", "f:" + here}, {"Deep/a/b/R.txt~theirs", "f:u\nu\nu\n"}}},
      // Both renamed the folder in case, deleted its file and wrote a new one in its name in
      // another case: the deletions agree, and the two new files meet as files added on both
      // sides, once. Each side's new file was also taken for the base's file carried by the
      // folder's rename, a second conflict of the same path whose side files both wrote at once
      // (the merge failed with "No such file or directory", or stopped at the path twice).
      {"a folder renamed in case, its file deleted and a file made anew in its name in another case, on both sides",
       {write("k/run.sh", text), write("g", "g\n")},
       {case_rename("k", "K"), commit_step(), remove("K/run.sh"), commit_step(), write("K/Run.sh", "theirs\n")},
       {case_rename("k", "K"), commit_step(), remove("K/run.sh"), commit_step(), write("K/Run.sh", "mine\n")},
       {"K/Run.sh"}, GitMerge::NoRenames, true, {{"K/Run.sh~mine", "f:mine\n"}, {"K/Run.sh~theirs", "f:theirs\n"}}},
      {"folder deleted here, a file added in it there",
       {write("d/x", "x\n"), write("g", "g\n")}, {write("d/new", "new\n")}, {remove("d")}, {}},
      {"file deleted there, a file added beside it here",
       {write("d/x", "x\n"), write("g", "g\n")}, {remove("d/x")}, {write("d/new", "new\n")}, {}},
      {"folder deleted there, a file edited in it here",
       {write("d/x", "x\n"), write("g", "g\n")}, {remove("d")}, {write("d/x", "x edited\n")}, {"d/x"}},
      {"a file renamed in case there, another edited here",
       {write("a.txt", text), write("g", "g\n")}, {case_rename("a.txt", "A.txt")}, {write("g", "g2\n")}, {},
       GitMerge::Renames},
      {"a file in a folder renamed in case there, another edited here",
       {write("d/a.txt", text), write("g", "g\n")}, {case_rename("d/a.txt", "d/A.txt")}, {write("g", "g2\n")}, {},
       GitMerge::Renames},
      {"a file here where there is a new folder there",
       {write("g", "g\n")}, {write("p/q", "q\n")}, {write("p", "p\n")}, {"p"}, GitMerge::NoRenames, true,
       {{"p/q", "f:q\n"}, {"p~mine", "f:p\n"}, {"g", "f:g\n"}}},
      {"a folder here where there is a new file there",
       {write("g", "g\n")}, {write("p", "p\n")}, {write("p/q", "q\n")}, {"p"}, GitMerge::NoRenames, true,
       {{"p/q", "f:q\n"}, {"p~theirs", "f:p\n"}, {"g", "f:g\n"}}},
      // A file moved onto a path is as new there as one added: against a new folder there, it is
      // one conflict of the whole path.
      {"a file staged as moved here onto a path where there is a new folder there",
       {write("r", text), write("g", "g\n")}, {write("k/s", "s\n")}, {move("r", "k")}, {"k"}, GitMerge::Renames,
       true, {{"k/s", "f:s\n"}, {"k~mine", "f:" + text}, {"g", "f:g\n"}}},
      {"a file staged as moved there onto a path where there is a new folder here",
       {write("r", text), write("g", "g\n")}, {move("r", "k")}, {write("k/s", "s\n")}, {"k"}, GitMerge::Renames,
       true, {{"k/s", "f:s\n"}, {"k~theirs", "f:" + text}, {"g", "f:g\n"}}},
      {"the same file added on both sides",
       {write("g", "g\n")}, {write("f", "same\n")}, {write("f", "same\n")}, {}},
      {"the same bytes added on both sides, executable there",
       {write("g", "g\n")}, {write("f", "same\n"), exec("f")}, {write("f", "same\n")}, {"f"}},
      {"a case rename here, an edit there",
       {write("F.c", text), write("g", "g\n")}, {write("F.c", "1\n2\nthree\n")}, {case_rename("F.c", "f.c")}, {},
       GitMerge::Renames},
      {"an edit here, a case rename there",
       {write("F.c", text), write("g", "g\n")}, {case_rename("F.c", "f.c")}, {write("F.c", "1\n2\nthree\n")}, {},
       GitMerge::Renames},
      {"a case rename here, a deletion there",
       {write("F.c", text), write("g", "g\n")}, {remove("F.c")}, {case_rename("F.c", "f.c")}, {"f.c"},
       GitMerge::Renames},
      // Both moved the file, each to its own place: one conflict, both in the working tree.
      {"a case rename in a folder here, the folder moved there",
       {write("d/F.c", text), write("g", "g\n")}, {move("d", "e")}, {case_rename("d/F.c", "d/f.c")}, {"e/F.c"},
       GitMerge::Renames, true, {{"e/F.c", "f:" + text}, {"d/f.c", "f:" + text}}},
      // Theirs' place for the file lies below the file mine put where the folder stood: the
      // conflict stands at mine's place, theirs' version beside it, and status lists it there.
      {"a file renamed in case there, its folder moved here and a file put in the folder's place",
       {write("src/lib/sound data.bin", text), write("g", "g\n")},
       {case_rename("src/lib/sound data.bin", "src/lib/Sound data.bin")},
       {move("src/lib", "deep/lib2"), write("src/Lib", "p\n")}, {"deep/lib2/sound data.bin"}, GitMerge::Renames, true,
       {{"deep/lib2/sound data.bin", "f:" + text}, {"deep/lib2/sound data.bin~theirs", "f:" + text},
        {"src/Lib", "f:p\n"}}},
      {"a file renamed in case there, its folder moved here and a file of the folder's name put in its place",
       {write("src/lib/a.txt", text), write("g", "g\n")}, {case_rename("src/lib/a.txt", "src/lib/A.txt")},
       {move("src/lib", "deep/lib2"), write("src/lib", "p\n")}, {"deep/lib2/a.txt"}, GitMerge::Renames, true,
       {{"deep/lib2/a.txt", "f:" + text}, {"deep/lib2/a.txt~theirs", "f:" + text}, {"src/lib", "f:p\n"}}},
      // Theirs' place lies in a folder mine moved away with the file, where theirs adds more:
      // nothing of mine stands there, and the conflict stays at theirs' place, as any two moves
      // of one file to two places do.
      {"a file moved into a folder beside it and a file added there, their folder moved here",
       {write("src/leaf.md", text), write("src/lib/o.txt", "o\n"), write("g", "g\n")},
       {move("src/leaf.md", "src/lib/leaf.md"), write("src/new.txt", "n\n")}, {move("src", "deep/src2")},
       {"src/lib/leaf.md"}, GitMerge::Renames, true,
       {{"src/lib/leaf.md", "f:" + text}, {"src/new.txt", "f:n\n"}, {"deep/src2/leaf.md", "f:" + text}}},
      // The merge leaves an empty folder of theirs' spelling beside mine, which the abort leaves
      // too: the folder of the spelling mine tracks is the folder, and the status after the
      // abort lists nothing.
      {"a folder moved away there and one of its name in another case made there, a file moved out of it and one "
       "added to it here",
       {write("k/run.sh", "r\n"), write("Readme.txt", text)},
       {move("k", "d/K2"), write("K/e.txt", "e\n"), write("Readme.txt", there)},
       {move("k/run.sh", "x/run.sh"), write("k/readme.txt", "r2\n"), write("Readme.txt", here)},
       {"Readme.txt", "d/K2/run.sh"}, GitMerge::Renames, true, {{"k/readme.txt", "f:r2\n"}}},
      {"names that differ in case added on both sides",
       {write("g", "g\n")}, {write("data.bin", std::string("\x00\xfftheirs", 8))},
       {write("Data.bin", std::string("\x00\xfemine", 6))}, {"Data.bin"}, GitMerge::NoRenames, false,
       {{"Data.bin", std::string("f:\x00\xfemine", 8)}, {"Data.bin~theirs", std::string("f:\x00\xfftheirs", 10)},
        {"g", "f:g\n"}}},
      {"a staged move here, a name that differs from its new one only in case added there",
       {write("readme.txt", text), write("g", "g\n")}, {write("Docs/data.bin", std::string("\x00\xfftheirs", 8))},
       {move("readme.txt", "Docs/Data.bin")}, {"Docs/Data.bin"}, GitMerge::NoRenames, false,
       {{"Docs/Data.bin", "f:" + text}, {"Docs/Data.bin~theirs", std::string("f:\x00\xfftheirs", 10)}}},
      {"a staged move there, a name that differs from its new one only in case added here",
       {write("readme.txt", text), write("g", "g\n")}, {move("readme.txt", "Docs/Data.bin")},
       {write("Docs/data.bin", std::string("\x00\xfemine", 6))}, {"Docs/data.bin"}, GitMerge::NoRenames, false,
       {{"Docs/data.bin", std::string("f:\x00\xfemine", 8)}, {"Docs/data.bin~theirs", "f:" + text}}},
      {"a staged move across folders here, the executable bit there",
       {write("s/e", text), write("g", "g\n")}, {exec("s/e")}, {move("s/e", "a/d")}, {}, GitMerge::Renames},
      {"a scan, then a staged move across folders here, the executable bit there",
       {write("s/e", text), write("g", "g\n")}, {exec("s/e")}, {scan(), move("s/e", "a/d")}, {}, GitMerge::Renames},
      {"a staged move across folders there, an edit of another file here",
       {write("src/f", text), write("g", "g\n")}, {move("src/f", "k2")}, {write("g", "g2\n")}, {}, GitMerge::Renames},
      {"a staged move into a new folder there, an edit of another file here",
       {write("k", text), write("g", "g\n")}, {move("k", "n d/g")}, {write("g", "g2\n")}, {}, GitMerge::Renames},
      // The file leaves the folder as the rename spells it, so it goes after the rename and
      // leaves no copy behind in the renamed folder.
      {"a file staged as moved out of a folder there, the folder renamed in case with a file added, an edit here",
       {write("Notes/main.c", text), write("g", "g\n")},
       {move("Notes/main.c", "Docs/Notes2/main.c"), case_rename("Notes", "notes"), write("notes/inner.txt", "i\n")},
       {write("g", "g2\n")}, {}, GitMerge::Renames},
      // The file's move comes first in path order, while the folder still stands in its way.
      {"a folder moved away there and a file moved onto its place, an edit in the folder here",
       {write("deep/a/b/w.txt", text), write("src/t.txt", "t\n"), write("g", "g\n")},
       {move("deep/a", "n d/a moved"), move("src/t.txt", "deep/a")}, {write("deep/a/b/w.txt", here)}, {},
       GitMerge::Renames},
      {"an empty file made executable there, binary bytes written into it here",
       {write("f", ""), write("g", "g\n")}, {exec("f")}, {write("f", std::string("\x00\xffnow", 5))}, {}},
      {"an empty file written there, made executable here",
       {write("f", ""), write("g", "g\n")}, {write("f", "now\n")}, {exec("f")}, {}},
      // An emptied file is not text: it stays as this side left it with the other side's
      // version beside it, but the mode merges as any file's does (git: executable too).
      {"a file made executable and edited there, emptied here",
       {write("f", text), write("g", "g\n")}, {exec("f"), write("f", there)}, {write("f", "")}, {"f"},
       GitMerge::NoRenames, false, {{"f", "x:"}, {"f~base", "f:" + text}, {"f~theirs", "x:" + there}, {"g", "f:g\n"}}},
      // What one side put in place of a path the other side deleted, or only emptied, stays.
      {"a file deleted there, a folder in its place here",
       {write("f", text), write("g", "g\n")}, {remove("f")}, {remove("f"), write("f/inner", "i\n")}, {}},
      {"a folder in a file's place there, the file deleted here",
       {write("f", text), write("g", "g\n")}, {remove("f"), write("f/inner", "i\n")}, {remove("f")}, {}},
      {"a folder deleted there, a file in its place here",
       {write("k/u", text), write("g", "g\n")}, {remove("k")}, {remove("k"), write("k", "k\n")}, {}},
      {"a file in a folder's place there, the folder deleted here",
       {write("k/u", text), write("g", "g\n")}, {remove("k"), write("k", "k\n")}, {remove("k")}, {}},
      {"a folder emptied there, a file in its place here",
       {write("k/u", text), write("g", "g\n")}, {remove("k/u")}, {remove("k"), write("k", "k\n")}, {}},
      {"a file in a folder's place there, the folder emptied here",
       {write("k/u", text), write("g", "g\n")}, {remove("k"), write("k", "k\n")}, {remove("k/u")}, {}},
      {"a file in a folder's place there, one of two files deleted from it here",
       {write("k/u", text), write("k/v", "v\n"), write("g", "g\n")}, {remove("k"), write("k", "k\n")},
       {remove("k/u")}, {}},
      {"a file in a folder's place there, a file in it edited here",
       {write("k/u", text), write("k/v", "v\n"), write("g", "g\n")}, {remove("k"), write("k", "k\n")},
       {write("k/v", "v2\n")}, {"k"}, GitMerge::NoRenames, true, {{"k/v", "f:v2\n"}, {"k~theirs", "f:k\n"}}},
      {"a file edited here, replaced by a folder spelled in another case there",
       {write("p", text), write("g", "g\n")}, {remove("p"), write("P/inner", "i\n")}, {write("p", "1\n2\nthree\n")},
       {"p"}, GitMerge::NoRenames, true, {{"p/inner", "f:i\n"}, {"p~mine", "f:1\n2\nthree\n"}, {"g", "f:g\n"}}},
      {"a case rename here, the file replaced by a folder there",
       {write("p", text), write("g", "g\n")}, {remove("p"), write("p/inner", "i\n")}, {case_rename("p", "P")},
       {"P"}, GitMerge::Renames, true, {{"P/inner", "f:i\n"}, {"P~mine", "f:" + text}, {"g", "f:g\n"}}},
      {"the file replaced by a folder here, a case rename there",
       {write("p", text), write("g", "g\n")}, {case_rename("p", "P")}, {remove("p"), write("p/inner", "i\n")},
       {"p"}, GitMerge::Renames, true, {{"p/inner", "f:i\n"}, {"p~theirs", "f:" + text}, {"g", "f:g\n"}}},
      {"a file replaced by a folder spelled in another case here, edited there",
       {write("p", text), write("g", "g\n")}, {write("p", "1\n2\nthree\n")}, {remove("p"), write("P/inner", "i\n")},
       {"P"}, GitMerge::NoRenames, true, {{"P/inner", "f:i\n"}, {"P~theirs", "f:1\n2\nthree\n"}, {"g", "f:g\n"}}},
      // One node renamed in case there and replaced here by a folder without files: a conflict of
      // the whole path. (Git keeps no folders and sees two names: the old one deleted on both
      // sides, the new one added, and merges.)
      {"a file replaced by a folder later emptied here, the file edited and renamed in case there",
       {write("k/data.bin", text), write("g", "g\n")}, {write("k/data.bin", there), case_rename("k/data.bin", "k/Data.bin")},
       {remove("k/data.bin"), write("k/data.bin/inner.txt", "i\n"), remove("k/data.bin/inner.txt")}, {"k/data.bin"},
       GitMerge::NoRenames, false, {{"k/data.bin~theirs", "f:" + there}}},
      // Names are one node whatever their case: theirs' folder, renamed in case, is laid out at
      // mine's spelling of the file, and nothing of it is written under its own; the abort
      // leaves only mine's file. (Git sees two names, and merges.)
      {"a folder renamed in case there with a file in it edited, the folder replaced by a file here",
       {write("n d/Data.bin", text), write("g", "g\n")}, {case_rename("n d", "N d"), write("N d/Data.bin", there)},
       {remove("n d"), write("n d", "a file\n")}, {"n d"}, GitMerge::Renames, false,
       {{"n d/Data.bin", "f:" + there}, {"n d~mine", "f:a file\n"}}},
      // Theirs moved the file into a folder made in its name, mine renamed it in case: the file
      // moved two ways meets the folder, one node whatever its case. The folder is laid out at
      // mine's spelling with everything in it, mine's file beside it, one conflict of the whole
      // path, which the staged status lists. (Git sees two names, and keeps both.)
      {"a file moved into a folder made in its name there with another file moved in and edited, renamed in case "
       "here and the other file deleted",
       {write("w.txt", text), write("u.h", text), write("g", "g\n")},
       {move("w.txt", "tmp"), move("tmp", "w.txt/w.txt"), write("w.txt/X", "x\n"), move("u.h", "w.txt/u.h"),
        write("w.txt/u.h", there)},
       {case_rename("w.txt", "W.txt"), remove("u.h")}, {"W.txt"}, GitMerge::NoRenames, false,
       {{"W.txt/w.txt", "f:" + text}, {"W.txt/X", "f:x\n"}, {"W.txt/u.h", "f:" + there}, {"W.txt~mine", "f:" + text},
        {"g", "f:g\n"}}},
      // Theirs moved the folder down into one it made in its name, taking the name of the file
      // in it, and renamed the new folder in case; mine renamed the file in case. The moved
      // folder meets mine's file as above; the folder theirs made is mine's, one node whatever
      // its case, and keeps mine's spelling on disk and in the staged state alike.
      {"a folder moved into a folder made in its name there, taking the name of its file, the new folder renamed "
       "in case, the file renamed in case here",
       {write("d/w.txt", text), write("d/m", "m\n"), write("g", "g\n")},
       {move("d", "d aside"), move("d aside", "d/w.txt"), commit_step(), case_rename("d", "D")},
       {case_rename("d/w.txt", "d/W.txt")}, {"d/W.txt"}, GitMerge::NoRenames, false,
       {{"d/W.txt/w.txt", "f:" + text}, {"d/W.txt/m", "f:m\n"}, {"d/W.txt~mine", "f:" + text}, {"g", "f:g\n"}}},
      // Theirs moved the file and its neighbour into a folder made in the file's name spelled in
      // another case; mine renamed the file to that spelling. Theirs' folder against mine's file
      // is one conflict, the folder laid out with what theirs moved into it, mine's file beside
      // it, instead of a merge that fails making the folder where mine's file stands.
      {"a file and its neighbour moved into a folder made in its name in another case there, the file renamed to "
       "that case here",
       {write("src/w.txt", text), write("src/Data.bin", "d\n"), write("g", "g\n")},
       {move("src/w.txt", "tmp"), move("tmp", "src/W.txt/w.txt"), move("src/Data.bin", "src/W.txt/Data.bin"),
        commit_step(), case_rename("src/W.txt/w.txt", "src/W.txt/W.txt")},
       {case_rename("src/w.txt", "src/W.txt")}, {"src/W.txt"}, GitMerge::NoRenames, true,
       {{"src/W.txt/W.txt", "f:" + text}, {"src/W.txt/Data.bin", "f:d\n"}, {"src/W.txt~mine", "f:" + text},
        {"g", "f:g\n"}}},
      // The same folder moved down into one made in its file's name there, the folder renamed in
      // case here: the moved folder meets the file renamed with its folder, the folder laid out
      // with the file beside it, instead of a merge that fails making the folder.
      {"a folder moved into a folder made in its name there, taking the name of its file, the folder renamed in "
       "case here",
       {write("d/x", text), write("d/leaf.md", "l\n"), write("g", "g\n")},
       {move("d", "d aside"), move("d aside", "d/x")}, {case_rename("d", "D")}, {"D/leaf.md", "D/x"},
       GitMerge::NoRenames, false, {{"D/x/x", "f:" + text}, {"D/x/leaf.md", "f:l\n"}, {"D/x~mine", "f:" + text}}},
      // Mine moved the file away and edited it, and moved another file into its old name spelled
      // in another case; theirs edited the file where it was. Theirs' version cannot stand at the
      // old name, which mine's other file holds, one node whatever its case: it meets mine's
      // version where mine moved it, both beside it, and mine's other file stays as it is.
      {"a file edited there, moved and edited here with another file moved into its name in another case",
       {write("Docs/résumé.txt", text), write("o.txt", "o\n"), write("g", "g\n")}, {write("Docs/résumé.txt", there)},
       {move("Docs/résumé.txt", "src/data.bin"), write("src/data.bin", here), move("o.txt", "Docs/Résumé.txt")},
       {"src/data.bin"}, GitMerge::NoRenames, true,
       {{"src/data.bin", "f:<<<<<<< ours\n" + here + "||||||| original\n=======\n" + there + ">>>>>>> theirs\n"},
        {"src/data.bin~mine", "f:" + here}, {"src/data.bin~theirs", "f:" + there}, {"Docs/Résumé.txt", "f:o\n"}}},
      // Theirs moved the folder away, deleted a file in it and made a folder of the old name in
      // another case; mine renamed that file in case. The conflict keeps mine's folder where it
      // was, and theirs' new folder is that folder, one node whatever its case: its file goes
      // in, and the folder keeps mine's spelling on disk and in the staged state alike. (Git sees
      // two names, and merges.)
      {"a folder moved away there with a file in it deleted and a folder made in its name in another case, the file "
       "renamed in case here",
       {write("Docs/x", text), write("Docs/r", "r\n"), write("g", "g\n")},
       {move("Docs", "Notes/Docs2"), remove("Notes/Docs2/x"), write("docs/main.c", "m\n")},
       {case_rename("Docs/x", "Docs/X")}, {"Docs/X"}, GitMerge::NoRenames, false,
       {{"Docs/X", "f:" + text}, {"Docs/main.c", "f:m\n"}, {"Notes/Docs2/r", "f:r\n"}, {"g", "f:g\n"}}},
      // The abort puts the folder back under its own spelling, not the one theirs gave the name.
      {"a file in a folder's place there, renamed in case, a file in it edited here",
       {write("k/u", text), write("k/v", "v\n"), write("g", "g\n")},
       {remove("k"), write("k", "k\n"), case_rename("k", "K")}, {write("k/v", "v2\n")}, {"k"}, GitMerge::NoRenames,
       true, {{"k/v", "f:v2\n"}, {"k~theirs", "f:k\n"}}},
      // Names are one node whatever their case: a conflict in a folder that either side renamed
      // in case is at the path the working tree spells once the merge wrote the rename, its side
      // files beside it, and the abort takes them back and gives the folder its own spelling
      // back.
      {"a folder renamed in case there with a file in it deleted, the file edited here",
       {write("notes/readme.txt", text), write("notes/keep", "k\n"), write("g", "g\n")},
       {remove("notes/readme.txt"), case_rename("notes", "Notes")}, {write("notes/readme.txt", here)},
       {"Notes/readme.txt"}, GitMerge::Renames, true,
       {{"Notes/readme.txt", "f:" + here}, {"Notes/readme.txt~base", "f:" + text}, {"Notes/keep", "f:k\n"}}},
      {"a folder renamed in case here with a file in it deleted, the file edited there",
       {write("notes/readme.txt", text), write("notes/keep", "k\n"), write("g", "g\n")},
       {write("notes/readme.txt", there)}, {remove("notes/readme.txt"), case_rename("notes", "Notes")},
       {"Notes/readme.txt"}, GitMerge::Renames, true,
       {{"Notes/readme.txt~theirs", "f:" + there}, {"Notes/keep", "f:k\n"}}},
      {"a folder renamed in case there with a file in it edited, the file edited here",
       {write("notes/readme.txt", text), write("notes/keep", "k\n"), write("g", "g\n")},
       {write("notes/readme.txt", there), case_rename("notes", "Notes")}, {write("notes/readme.txt", here)},
       {"Notes/readme.txt"}, GitMerge::Renames, true, text_conflict("Notes/readme.txt")},
      {"a folder renamed in case here with a file in it edited, the file edited there",
       {write("notes/readme.txt", text), write("notes/keep", "k\n"), write("g", "g\n")},
       {write("notes/readme.txt", there)}, {write("notes/readme.txt", here), case_rename("notes", "Notes")},
       {"Notes/readme.txt"}, GitMerge::Renames, true, text_conflict("Notes/readme.txt")},
      {"a file and its folder renamed in case here, the file edited on both sides",
       {write("notes/readme.txt", text), write("notes/keep", "k\n"), write("g", "g\n")},
       {write("notes/readme.txt", there)},
       {write("notes/readme.txt", here), case_rename("notes/readme.txt", "notes/README.txt"), case_rename("notes", "Notes")},
       {"Notes/README.txt"}, GitMerge::Renames, true, text_conflict("Notes/README.txt")},
      {"a file and its folder renamed in case there, the file edited on both sides",
       {write("notes/readme.txt", text), write("notes/keep", "k\n"), write("g", "g\n")},
       {write("notes/readme.txt", there), case_rename("notes/readme.txt", "notes/README.txt"), case_rename("notes", "Notes")},
       {write("notes/readme.txt", here)}, {"Notes/README.txt"}, GitMerge::Renames, true, text_conflict("Notes/README.txt")},
      {"a file and its folder renamed in case there, the file deleted here",
       {write("notes/readme.txt", text), write("notes/keep", "k\n"), write("g", "g\n")},
       {case_rename("notes/readme.txt", "notes/README.txt"), case_rename("notes", "Notes")}, {remove("notes/readme.txt")},
       {"Notes/README.txt"}, GitMerge::Renames, true, {{"Notes/README.txt", "f:" + text}, {"Notes/keep", "f:k\n"}}},
      {"a file and its folder renamed in case here, the file deleted there",
       {write("notes/readme.txt", text), write("notes/keep", "k\n"), write("g", "g\n")}, {remove("notes/readme.txt")},
       {case_rename("notes/readme.txt", "notes/README.txt"), case_rename("notes", "Notes")}, {"Notes/README.txt"},
       GitMerge::Renames, true, {{"Notes/README.txt", "f:" + text}, {"Notes/keep", "f:k\n"}}},
      {"a folder renamed in case here with a file in it deleted, the file renamed in case and edited there",
       {write("notes/readme.txt", text), write("notes/keep", "k\n"), write("g", "g\n")},
       {write("notes/readme.txt", there), case_rename("notes/readme.txt", "notes/README.txt")},
       {remove("notes/readme.txt"), case_rename("notes", "Notes")}, {"Notes/README.txt"}, GitMerge::Renames, false,
       {{"Notes/README.txt~theirs", "f:" + there}, {"Notes/keep", "f:k\n"}}},
      {"a folder renamed in case on both sides, each its own way, a file in it edited on both sides",
       {write("notes/readme.txt", text), write("notes/keep", "k\n"), write("g", "g\n")},
       {case_rename("notes", "Notes"), write("Notes/readme.txt", there)},
       {case_rename("notes", "NOTES"), write("NOTES/readme.txt", here)}, {"NOTES/readme.txt"}, GitMerge::Renames, true,
       text_conflict("NOTES/readme.txt")},
      {"a folder renamed in case there with a file in it deleted, the file renamed in case here",
       {write("notes/readme.txt", text), write("notes/keep", "k\n"), write("g", "g\n")},
       {remove("notes/readme.txt"), case_rename("notes", "Notes")}, {case_rename("notes/readme.txt", "notes/README.txt")},
       {"Notes/README.txt"}, GitMerge::Renames, true, {{"Notes/README.txt", "f:" + text}, {"Notes/keep", "f:k\n"}}},
      // Git finds no rename in so small a file so changed, and takes the other side's as new.
      {"a folder renamed in case there with a file in it edited, the file deleted here",
       {write("notes/readme.txt", text), write("notes/keep", "k\n"), write("g", "g\n")},
       {write("notes/readme.txt", there), case_rename("notes", "Notes")}, {remove("notes/readme.txt")},
       {"Notes/readme.txt"}, GitMerge::Renames, false, {{"Notes/readme.txt", "f:" + there}, {"Notes/keep", "f:k\n"}}},
      // Git finds no rename in so small a file so changed; here the file is one, merged clean.
      {"a file renamed in case and edited there, made executable here, a conflict elsewhere",
       {write("notes/run.sh", text), write("g", text)},
       {write("notes/run.sh", there), case_rename("notes/run.sh", "notes/Run.sh"), write("g", there)},
       {exec("notes/run.sh"), write("g", here)}, {"g"}, GitMerge::Renames, true, text_conflict("g")},
      {"a folder renamed in case there, a folder in it deleted here, a conflict elsewhere",
       {write("notes/leaf.md/inner.txt", text), write("notes/x", "x\n"), write("g", text)},
       {case_rename("notes", "Notes"), write("g", there)}, {remove("notes/leaf.md"), write("g", here)},
       {"g", "Notes/leaf.md/inner.txt"}, GitMerge::Renames, true, text_conflict("g")},
      // Mine's edit travels with theirs' move, into the folder as the working tree spells it.
      {"a file moved there into a folder renamed in case here, the file edited here, a conflict elsewhere",
       {write("k/f", text), write("n d/util.h", "u\n"), write("g", text)},
       {move("k/f", "n d/todo list.txt"), write("g", there)},
       {write("k/f", here), case_rename("n d", "N d"), write("g", here)}, {"g"}, GitMerge::Renames, true,
       {{"N d/todo list.txt", "f:" + here}, {"N d/util.h", "f:u\n"}}},
      {"the outer folder renamed in case here with a file deeper in it deleted, the file edited there",
       {write("src/notes/readme.txt", text), write("src/notes/keep", "k\n"), write("g", "g\n")},
       {write("src/notes/readme.txt", there)}, {remove("src/notes/readme.txt"), case_rename("src", "Src")},
       {"Src/notes/readme.txt"}, GitMerge::Renames, true, {{"Src/notes/readme.txt~theirs", "f:" + there}}},
      {"a folder in another renamed in case there with a file in it edited, the file edited here",
       {write("src/notes/readme.txt", text), write("src/notes/keep", "k\n"), write("g", "g\n")},
       {write("src/notes/readme.txt", there), case_rename("src/notes", "src/Notes")},
       {write("src/notes/readme.txt", here)}, {"src/Notes/readme.txt"}, GitMerge::Renames, true,
       text_conflict("src/Notes/readme.txt")},
      // The folder theirs renamed in case is in the merge under theirs' spelling, inside the
      // outer folder mine renamed: the abort gives it mine's spelling back, with the file only
      // mine has in it, instead of leaving it beside mine's.
      {"a folder renamed in case there with a file in it edited, the outer folder renamed in case here with the "
       "file edited and one added beside it",
       {write("deep/a/b/f", text), write("g", "g\n")}, {case_rename("deep/a/b", "deep/a/B"), write("deep/a/B/f", there)},
       {case_rename("deep", "Deep"), write("Deep/a/b/f", here), write("Deep/a/b/x", "x\n")}, {"Deep/a/B/f"},
       GitMerge::Renames, false, text_conflict("Deep/a/B/f")},
      // The abort clears theirs' folder under the spelling the working tree has once its folder
      // has its own spelling back, and writes mine's file there.
      {"a folder renamed in case with a file in it replaced by a folder there, the file edited here",
       {write("n d/run.sh", text), write("n d/keep", "k\n"), write("g", "g\n")},
       {case_rename("n d", "N d"), remove("N d/run.sh"), write("N d/run.sh/inner.txt", "i\n")},
       {write("n d/run.sh", here)}, {"N d/run.sh"}, GitMerge::Renames, false,
       {{"N d/run.sh/inner.txt", "f:i\n"}, {"N d/run.sh~mine", "f:" + here}}},
      {"two folders, one in the other, renamed in case there with a file deleted, the file edited here",
       {write("src/notes/readme.txt", text), write("src/notes/keep", "k\n"), write("g", "g\n")},
       {remove("src/notes/readme.txt"), case_rename("src/notes", "src/Notes"), case_rename("src", "Src")},
       {write("src/notes/readme.txt", here)}, {"Src/Notes/readme.txt"}, GitMerge::Renames, true,
       {{"Src/Notes/readme.txt", "f:" + here}, {"Src/Notes/readme.txt~base", "f:" + text}}},
      {"two folders, one in the other, renamed in case here with a file edited, the file edited there",
       {write("src/notes/readme.txt", text), write("src/notes/keep", "k\n"), write("g", "g\n")},
       {write("src/notes/readme.txt", there)},
       {write("src/notes/readme.txt", here), case_rename("src/notes", "src/Notes"), case_rename("src", "Src")},
       {"Src/Notes/readme.txt"}, GitMerge::Renames, true, text_conflict("Src/Notes/readme.txt")},
      {"a folder renamed in case here, a file in it deleted there",
       {write("src/lib/u.h", text), write("g", "g\n")}, {remove("src/lib/u.h")}, {case_rename("src", "Src")},
       {"Src/lib/u.h"}, GitMerge::Renames, true, {}},
      // The abort gives the folder its spelling back first, and then finds the other side's
      // folder at the conflicted path under it.
      {"a folder renamed in case and a file in it replaced by a folder there, the file edited here",
       {write("Notes/data.bin", text), write("g", "g\n")},
       {case_rename("Notes", "notes"), commit_step(), remove("notes/data.bin"), write("notes/data.bin/inner.txt", "i\n")},
       {write("Notes/data.bin", here)}, {"notes/data.bin"}, GitMerge::NoRenames, true,
       {{"notes/data.bin/inner.txt", "f:i\n"}, {"notes/data.bin~mine", "f:" + here}}},
      {"a folder renamed in case here, a folder in it deleted there",
       {write("src/lib/u.h", text), write("src/x", "x\n"), write("g", "g\n")}, {remove("src/lib")},
       {case_rename("src", "Src")}, {"Src/lib/u.h"}, GitMerge::Renames, true, {{"Src/lib/u.h", "f:" + text}}},
      {"a folder renamed in case there, a file in it deleted here",
       {write("src/lib/u.h", text), write("g", "g\n")}, {case_rename("src", "Src")}, {remove("src/lib/u.h")},
       {"Src/lib/u.h"}, GitMerge::Renames, true, {{"Src/lib/u.h", "f:" + text}}},
      // Both moved the file, each to its own place: one conflict, both in the working tree.
      {"a folder renamed in case there, a file in it moved out here",
       {write("Docs/Data.bin", text), write("g", "g\n")}, {case_rename("Docs", "docs")},
       {move("Docs/Data.bin", "k/leaf.md")}, {"docs/Data.bin"}, GitMerge::Renames, true,
       {{"docs/Data.bin", "f:" + text}, {"k/leaf.md", "f:" + text}}},
      {"a folder renamed in case here, a file in it moved out there",
       {write("src/notes/readme.txt", text), write("src/notes/keep", "k\n"), write("g", "g\n")},
       {move("src/notes/readme.txt", "k/leaf.md")}, {case_rename("src/notes", "src/Notes")}, {"k/leaf.md"},
       GitMerge::Renames, true, {{"src/Notes/readme.txt", "f:" + text}, {"k/leaf.md", "f:" + text}}},
      {"a folder renamed in case with a file in it edited here, the file rewritten there",
       {write("notes/util.h", text), write("g", "g\n")},
       {remove("notes"), write("notes/util.h", std::string("\x00\xfftheirs", 8))},
       {case_rename("notes", "Notes"), write("Notes/util.h", "1\n2\nmine\n")}, {"Notes/util.h"}, GitMerge::Renames},
      // The change list names the new folder as an added file where the file was; the tree is
      // git's.
      {"a file replaced there by a folder spelled in another case, another file edited here",
       {write("Notes", text), write("g", "g\n")}, {remove("Notes"), write("notes/Todo list.txt/inner.txt", "i\n")},
       {write("g", "g2\n")}, {}, GitMerge::NoRenames, true, Tree{}, true},
      {"a folder replaced by a file here, a file in it deleted there",
       {write("p/x", text), write("g", "g\n")}, {remove("p/x"), write("g", "g2\n")}, {remove("p"), write("p", "p\n")}, {}},
      // Git stops at the folder this side's revision keeps, emptied, where theirs writes the file.
      {"a file in a folder deleted here, the folder replaced by a file there",
       {write("p/x", text), write("g", "g\n")}, {remove("p"), write("p", "p\n")}, {remove("p/x"), write("g", "g2\n")},
       {}, GitMerge::NoRenames, false},
      {"a folder renamed in case, then replaced by a file here, a file in it deleted there",
       {write("src/lib/x", text), write("g", "g\n")}, {remove("src/lib/x"), write("g", "g2\n")},
       {case_rename("src", "Src"), remove("Src/lib"), write("Src/lib", "p\n")}, {}},
      {"a folder deleted here, renamed in case with a file added to it there",
       {write("src/a", text), write("g", "g\n")}, {write("src/new", "n\n"), case_rename("src", "Src")}, {remove("src")},
       {"Src"}, GitMerge::Renames, true, {{"Src/new", "f:n\n"}}},
      {"a folder renamed in case there with a file added to it, another file edited here",
       {write("d/x", text), write("g", "g\n")}, {write("d/new", "n\n"), case_rename("d", "D")}, {write("g", "g2\n")},
       {}, GitMerge::Renames, true, Tree{}, true},
      {"a folder emptied, then renamed in case there with a file added to it, another file edited here",
       {write("d/x", text), write("g", "g\n")}, {remove("d/x"), write("d/new", "n\n"), case_rename("d", "D")},
       {write("g", "g2\n")}, {}, GitMerge::Renames, true, Tree{}, true},
      // Git sees two folders, and its guess at the folder's rename stops to ask where the new
      // file goes; here the folder is one, and the file lands in it.
      {"a folder renamed in case here, a file added to it there",
       {write("d/x", text), write("g", "g\n")}, {write("d/new", "n\n")}, {case_rename("d", "D")}, {},
       GitMerge::Renames, false},
      // Each side put a folder where the file was, one of them spelled in another case (after
      // renaming the file so): one folder here, whose file was added twice, in the spelling the
      // working tree has. (Other additions change the order in which a side's deletion and
      // addition at the file's path come.)
      {"a file renamed in case and then replaced by a folder there, replaced by a folder here",
       {write("readme.txt", text), write("g", "g\n")},
       {case_rename("readme.txt", "Readme.txt"), commit_step(), remove("Readme.txt"),
        write("Readme.txt/inner.txt", there)},
       {remove("readme.txt"), write("readme.txt/inner.txt", here)}, {"readme.txt/inner.txt"}, GitMerge::NoRenames,
       false, {{"readme.txt/inner.txt~mine", "f:" + here}, {"readme.txt/inner.txt~theirs", "f:" + there}}},
      {"a file replaced by a folder there among other additions, renamed in case and then replaced by a folder here",
       {write("readme.txt", text), write("g", "g\n")},
       with_additions({remove("readme.txt"), write("readme.txt/inner.txt", there)}),
       {case_rename("readme.txt", "Readme.txt"), commit_step(), remove("Readme.txt"),
        write("Readme.txt/inner.txt", here)},
       {"Readme.txt/inner.txt"}, GitMerge::NoRenames, false,
       {{"Readme.txt/inner.txt~mine", "f:" + here}, {"Readme.txt/inner.txt~theirs", "f:" + there}}},
      {"files added on both sides in a new folder spelled in two cases",
       {write("g", "g\n")}, {write("D/run.sh", "theirs\n")}, {write("d/run.sh", "mine\n")}, {"d/run.sh"},
       GitMerge::NoRenames, false},
      // The folder that takes the old one's name in another case is a new one: what theirs put
      // in it goes there, not under the name the working tree held before.
      {"a folder deleted there and a new one made in its name in another case, a file edited here",
       {write("src/lib/Data.bin", text), write("g", "g\n")}, {remove("src/lib"), write("src/Lib/e", "e\n")},
       {write("g", "g2\n")}, {}},
      // Nor is one made in the name of a folder that moved away: the moved folder's files are
      // at its new place only.
      {"a folder moved away there and a new one made in its name in another case, a file edited here",
       {write("src/lib/Data.bin", text), write("src/o", "o\n"), write("g", "g\n")},
       {move("src/lib", "k/lib2"), write("src/Lib/e", "e\n")}, {write("g", "g2\n")}, {}, GitMerge::Renames},
      {"a folder moved away there and a new one made in its name in another case with a file in it, another file edited here",
       {write("Src/s", text), write("Src/lib/e", "e\n"), write("g", "g\n")},
       {move("Src", "Docs/Src moved"), write("src/Data.bin", "d\n")}, {write("g", "g2\n")}, {}, GitMerge::Renames},
      {"a folder deleted here, renamed in case with a file in it made executable there",
       {write("k/data.bin/inner.txt", text), write("g", "g\n")},
       {exec("k/data.bin/inner.txt"), case_rename("k/data.bin", "k/Data.bin")}, {remove("k/data.bin")},
       {"k/Data.bin", "k/Data.bin/inner.txt"}, GitMerge::Renames},
      {"a folder deleted and another made beside it here, renamed in case with a file in it made executable there",
       {write("k/data.bin/inner.txt", text), write("g", "g\n")},
       {exec("k/data.bin/inner.txt"), case_rename("k/data.bin", "k/Data.bin")}, {remove("k"), write("k/x", "x\n")},
       {"k/Data.bin", "k/Data.bin/inner.txt"}, GitMerge::Renames},
      {"a folder deleted here, renamed in case there",
       {write("src/a", text), write("g", "g\n")}, {case_rename("src", "Src")}, {remove("src")},
       {"Src"}, GitMerge::Renames, true, {}},
      // Both sides' files stay: the moved file did not grow from what the other side added at
      // its new path, so the two are no edits of one base to merge line by line.
      // The moved file meets its deletion in the folder both sides made, one node, which the
      // working tree spells as mine does: the conflict is named there, theirs' version beside it.
      // Git follows no move of so changed a file, and merges.
      {"a file edited and staged as moved into a new folder there, deleted here with a file added in the folder "
       "spelled in another case",
       {write("s/f", text), write("g", "g\n")}, {write("s/f", there), move("s/f", "k/x")},
       {remove("s/f"), write("K/leaf.md", "l\n")}, {"K/x"}, GitMerge::NoRenames, false,
       {{"K/x~theirs", "f:" + there}, {"K/leaf.md", "f:l\n"}}},
      {"a staged move there onto a path where a new file is added here",
       {write("i", text), write("g", "g\n")}, {move("i", "x")}, {write("x", "x\n")}, {"x"}, GitMerge::Renames, true,
       {{"x~theirs", "f:" + text}, {"x~base", "f:"}, {"x~mine", "f:x\n"}}},
      {"a staged move into another folder there onto a path where a new file is added here, the file edited here",
       {write("n/i", text), write("g", "g\n")}, {move("n/i", "d/x")}, {write("n/i", "1\n2\nthree\n"), write("d/x", "x\n")},
       {"d/x"}, GitMerge::Renames, true, {{"d/x~theirs", "f:" + text}, {"d/x~mine", "f:x\n"}}},
      // The move takes the file away from its old place, into the folder made again for it.
      {"a folder deleted here, a file staged as moved into it there",
       {write("Readme.txt", text), write("n d/Data.bin", "d\n"), write("g", "g\n")}, {move("Readme.txt", "n d/run.sh")},
       {remove("n d")}, {}, GitMerge::Renames},
      {"a folder deleted and a file edited here, the file staged as moved into the folder there",
       {write("Readme.txt", text), write("n d/Data.bin", "d\n"), write("g", "g\n")}, {move("Readme.txt", "n d/run.sh")},
       {remove("n d"), write("Readme.txt", "1\n2\nthree\n")}, {}, GitMerge::Renames},
      // Theirs' folder is no version of the file mine moved: theirs' deletion of the file meets
      // the move, with enough other changes there that the folder and the deletion may come in
      // either order.
      {"a file replaced by a folder there among other additions, the file staged as moved here",
       {write("readme.txt", text), write("g", "g\n")}, with_additions({remove("readme.txt"), write("readme.txt/inner.txt", "i\n")}),
       {move("readme.txt", "deep/a/b/run.sh")}, {"deep/a/b/run.sh"}, GitMerge::Renames, true,
       {{"deep/a/b/run.sh", "f:" + text}, {"readme.txt/inner.txt", "f:i\n"}}},
      {"a file replaced by an emptied folder there among other additions, the file staged as moved here",
       {write("readme.txt", text), write("g", "g\n")},
       with_additions({remove("readme.txt"), write("readme.txt/inner.txt", "i\n"), remove("readme.txt/inner.txt")}),
       {move("readme.txt", "deep/a/b/run.sh")}, {"deep/a/b/run.sh"}, GitMerge::Renames, true,
       {{"deep/a/b/run.sh", "f:" + text}}},
      // The working tree is judged against mine, not against the revision both sides share:
      // what mine did since is no local change, and a clean tree is never refused. (The change
      // list names the folder that took a file's place beside the file's deletion.)
      {"a file replaced by a folder here, a file of that name elsewhere edited and another file replaced by a "
       "folder there",
       {write("d/f", "f\n"), write("d/h", "h\n"), write("f", "top\n")},
       {write("f", "top2\n"), remove("d/h"), write("d/h/inner", "hh\n")}, {remove("d/f"), write("d/f/inner", "i\n")},
       {}, GitMerge::NoRenames, true, {}, true},
      // The files moved two ways are conflicts of their own, each in both places; mine's edit
      // goes along with theirs' move of the file as well.
      {"a folder renamed in case with a file in a folder below it edited here, the folder moved there",
       {write("d/s/x", "x\n"), write("d/y", "y\n"), write("g", "g\n")}, {move("d", "e")},
       {case_rename("d", "D"), write("D/s/x", "x2\n")}, {"D", "e/s/x", "e/y"}, GitMerge::Renames, true,
       {{"D/s/x", "f:x2\n"}, {"D/y", "f:y\n"}, {"e/s/x", "f:x2\n"}, {"e/y", "f:y\n"}}},
      // A file moved out of a folder on one side meets the other side's removal of the folder,
      // whatever took the folder's place: the move against the deletion of what moved.
      {"a folder replaced by a file there, a file in it staged as moved out here",
       {write("src/lib/readme.txt", text), write("src/lib/main.c", "m\n"), write("g", "g\n")},
       {remove("src/lib"), write("src/lib", "p\n")}, {move("src/lib/readme.txt", "notes/x.txt")}, {"notes/x.txt"},
       GitMerge::Renames, true, {{"notes/x.txt", "f:" + text}, {"src/lib", "f:p\n"}}},
      {"a folder replaced by a file here, a file in it staged as moved out there",
       {write("src/lib/readme.txt", text), write("src/lib/main.c", "m\n"), write("g", "g\n")},
       {move("src/lib/readme.txt", "notes/x.txt")}, {remove("src/lib"), write("src/lib", "p\n")}, {"notes/x.txt"},
       GitMerge::Renames, true, {{"notes/x.txt~theirs", "f:" + text}, {"src/lib", "f:p\n"}}},
      {"a folder deleted there, a file in it staged as moved out here",
       {write("src/lib/readme.txt", text), write("src/lib/main.c", "m\n"), write("g", "g\n")}, {remove("src/lib")},
       {move("src/lib/readme.txt", "notes/x.txt")}, {"notes/x.txt"}, GitMerge::Renames, true,
       {{"notes/x.txt", "f:" + text}}},
      {"a folder deleted here, a file in it staged as moved out there",
       {write("src/lib/readme.txt", text), write("src/lib/main.c", "m\n"), write("g", "g\n")},
       {move("src/lib/readme.txt", "notes/x.txt")}, {remove("src/lib")}, {"notes/x.txt"}, GitMerge::Renames, true,
       {{"notes/x.txt~theirs", "f:" + text}}},
      {"a folder moved and a file made in its place here, a file in it deleted there",
       {write("src/r.txt", text), write("src/keep", "k\n"), write("g", "g\n")}, {remove("src/r.txt")},
       {move("src", "n d/src2"), write("src", "s\n")}, {"n d/src2/r.txt"}, GitMerge::Renames, true,
       {{"n d/src2/r.txt", "f:" + text}, {"src", "f:s\n"}}},
      {"a folder renamed in case there with a file in it edited, the file staged as moved out here",
       {write("n d/leaf.md", text), write("n d/keep", "k\n"), write("g", "g\n")},
       {case_rename("n d", "N d"), write("N d/leaf.md", there)}, {move("n d/leaf.md", "src/lib/sound data.bin")},
       {"N d/leaf.md"}, GitMerge::Renames, true,
       {{"N d/leaf.md", "f:" + there}, {"src/lib/sound data.bin", "f:" + text}}},
      // Theirs moved the file unchanged: mine's edit is at both places while the conflict lasts.
      {"a folder renamed in case here with a file in it edited, the file staged as moved out there",
       {write("n d/leaf.md", text), write("n d/keep", "k\n"), write("g", "g\n")},
       {move("n d/leaf.md", "src/lib/sound data.bin")}, {case_rename("n d", "N d"), write("N d/leaf.md", here)},
       {"src/lib/sound data.bin"}, GitMerge::Renames, true,
       {{"N d/leaf.md", "f:" + here}, {"src/lib/sound data.bin", "f:" + here}}},
      {"a folder moved and a file made in its place here, a file in it edited there",
       {write("src/r.txt", text), write("src/keep", "k\n"), write("g", "g\n")}, {write("src/r.txt", there)},
       {move("src", "n d/src2"), write("src", "s\n")}, {}, GitMerge::Renames},
      // Both moved the file, each to its own place, and made a folder of their own in its name:
      // the two moves are one conflict, the two folders merge entry by entry.
      {"a file moved away on both sides to different places, a folder made in its name on both",
       {write("d", text), write("g", "g\n")}, {move("d", "Docs"), write("d/run.sh", "r\n")},
       {move("d", "src/s.bin"), write("d/readme.txt", "m\n")}, {"Docs"}, GitMerge::Renames, true,
       {{"Docs", "f:" + text}, {"src/s.bin", "f:" + text}, {"d/run.sh", "f:r\n"}, {"d/readme.txt", "f:m\n"}}},
      // A move made on disk alone is a deletion and an addition elsewhere: the other side's move
      // meets the deletion as a conflict (the moved file waits beside its place, as against any
      // deletion), and the folders made in the file's name, one on each side, merge.
      {"a file moved away on both sides, here without the move call, a folder made in its name on both",
       {write("d", text), write("g", "g\n")}, {move("d", "Docs"), write("d/run.sh", "r\n")},
       {move_on_disk("d", "src/s.bin"), write("d/readme.txt", "m\n")}, {"Docs"}, GitMerge::Renames, true,
       {{"Docs~theirs", "f:" + text}, {"src/s.bin", "f:" + text}, {"d/run.sh", "f:r\n"}, {"d/readme.txt", "f:m\n"}}},
      {"a file moved away on both sides, there without the move call, a folder made in its name on both",
       {write("d", text), write("g", "g\n")}, {move_on_disk("d", "Docs"), write("d/run.sh", "r\n")},
       {move("d", "src/s.bin"), write("d/readme.txt", "m\n")}, {"src/s.bin"}, GitMerge::Renames, true,
       {{"Docs", "f:" + text}, {"src/s.bin", "f:" + text}, {"d/run.sh", "f:r\n"}, {"d/readme.txt", "f:m\n"}}},
      {"a file moved away on both sides without the move call, a folder made in its name on both",
       {write("d", text), write("g", "g\n")}, {move_on_disk("d", "Docs"), write("d/run.sh", "r\n")},
       {move_on_disk("d", "src/s.bin"), write("d/readme.txt", "m\n")}, {}},
      // The folder made in the file's name there and the file gone here both take the base's
      // file away, and each side's moved copy is an addition of its own, where git's rename
      // detection takes a copy for the file moved (one way or two) and stops.
      {"a file moved away on both sides without the move call, a folder made in its name there, the file edited here",
       {write("d", text), write("g", "g\n")}, {move_on_disk("d", "Docs"), write("d/run.sh", "r\n")},
       {move_on_disk("d", "src/s.bin"), write("src/s.bin", here)}, {}},
      // A move made on disk is a deletion and an addition: its file meets the other side's move
      // to the same place as the same bytes arriving there, and what the moving side left in
      // the old name (nothing, a folder, a new file) is its own, which the other side's move
      // neither meets nor takes along. Git's rename detection drops a new file in the old name.
      {"a file moved to one place on both sides, here on disk", {write("d", text), write("g", "g\n")},
       {move("d", "s/D")}, {move_on_disk("d", "s/D")}, {}},
      {"a file moved to one place on both sides, here on disk and a folder made in its name",
       {write("d", text), write("g", "g\n")}, {move("d", "s/D")}, {move_on_disk("d", "s/D"), write("d/r.txt", "r\n")},
       {}},
      {"a file moved to one place on both sides, here on disk, there a folder made in its name",
       {write("d", text), write("g", "g\n")}, {move("d", "s/D"), write("d/r.txt", "r\n")}, {move_on_disk("d", "s/D")},
       {}, GitMerge::Renames},
      {"a file moved to one place on both sides, there on disk, here a folder made in its name",
       {write("d", text), write("g", "g\n")}, {move_on_disk("d", "s/D")}, {move("d", "s/D"), write("d/r.txt", "m\n")},
       {}, GitMerge::Renames},
      {"a file moved to one place on both sides, here on disk and a file made in its name",
       {write("d", text), write("g", "g\n")}, {move("d", "s/D")}, {move_on_disk("d", "s/D"), write("d", "m\n")}, {},
       GitMerge::Renames, false, {{"d", "f:m\n"}, {"g", "f:g\n"}, {"s/D", "f:" + text}}},
      {"a file moved to one place on both sides, there on disk and a file made in its name",
       {write("d", text), write("g", "g\n")}, {move_on_disk("d", "s/D"), write("d", "r\n")}, {move("d", "s/D")}, {},
       GitMerge::Renames, false, {{"d", "f:r\n"}, {"g", "f:g\n"}, {"s/D", "f:" + text}}},
      // The new file in the old name and the other side's folder there are two nodes of two
      // kinds at one path: a conflict, the folder at the path and the file beside it, where git
      // follows the file to its new place and drops the new file.
      {"a file moved to one place on both sides, there on disk and a file made in its name, here a folder made in "
       "its name",
       {write("d", text), write("g", "g\n")}, {move_on_disk("d", "s/D"), write("d", "r\n")},
       {move("d", "s/D"), write("d/r.txt", "m\n")}, {"d"}, GitMerge::Renames, false,
       {{"d~theirs", "f:r\n"}, {"d/r.txt", "f:m\n"}, {"s/D", "f:" + text}}},
      {"a file moved to one place on both sides, here on disk and a file made in its name, there a folder made in "
       "its name",
       {write("d", text), write("g", "g\n")}, {move("d", "s/D"), write("d/r.txt", "r\n")},
       {move_on_disk("d", "s/D"), write("d", "m\n")}, {"d"}, GitMerge::Renames, false,
       {{"d~mine", "f:m\n"}, {"d/r.txt", "f:r\n"}, {"s/D", "f:" + text}}},
      {"a file moved away and a folder made in its name there, the file deleted here",
       {write("d", text), write("g", "g\n")}, {move("d", "Docs"), write("d/run.sh", "r\n")}, {remove("d")},
       {"Docs"}, GitMerge::Renames, true, {{"Docs~theirs", "f:" + text}, {"d/run.sh", "f:r\n"}}},
      {"a file deleted there, moved away and a folder made in its name here",
       {write("d", text), write("g", "g\n")}, {remove("d")}, {move("d", "src/s.bin"), write("d/readme.txt", "m\n")},
       {"src/s.bin"}, GitMerge::Renames, true, {{"src/s.bin", "f:" + text}, {"d/readme.txt", "f:m\n"}}},
      // A file made on disk in the old name of a file moved away on disk is, by identity, that
      // file edited: the edit follows the other side's move, and the other side's folder made in
      // the name is new here. (The change list names the new folder in the file's place.)
      {"a file moved away on both sides, there with the move call and a folder made in its name, here on disk and a "
       "file made in its name",
       {write("d", text), write("g", "g\n")}, {move("d", "Docs"), write("d/run.sh", "r\n")},
       {move_on_disk("d", "src/s.bin"), write("d", "m\n")}, {}, GitMerge::Renames, true, Tree{}, true},
      {"a file moved away on both sides, there on disk and a file made in its name, here with the move call and a "
       "folder made in its name",
       {write("d", text), write("g", "g\n")}, {move_on_disk("d", "Docs"), write("d", "r\n")},
       {move("d", "src/s.bin"), write("d/readme.txt", "m\n")}, {}, GitMerge::Renames},
      // Theirs' version stands where theirs moved it, and theirs' folder at the old name: mine's
      // edited file, which stood there, waits beside the folder.
      {"a file moved away and edited there with a folder made in its name, the file edited here",
       {write("d", text), write("g", "g\n")}, {move("d", "P"), write("P", there), write("d/run.sh", "r\n")},
       {write("d", here)}, {"P", "d"}, GitMerge::Renames, true,
       {{"P", "f:" + there}, {"d/run.sh", "f:r\n"}, {"d~mine", "f:" + here}}},
      {"a file moved away and edited there with a folder made in its name, moved on disk and a file made in its "
       "name here",
       {write("d", text), write("g", "g\n")}, {move("d", "P"), write("P", there), write("d/run.sh", "r\n")},
       {move_on_disk("d", "s"), write("d", "m\n")}, {"P", "d"}, GitMerge::Renames, true,
       {{"P", "f:" + there}, {"d/run.sh", "f:r\n"}, {"d~mine", "f:m\n"}, {"s", "f:" + text}}},
      // A move made on disk to where the other side moved the file with the move call is that
      // same move: the deletion at the old path is its first half, and the two sides agree.
      {"a file moved to one place on both sides, here without the move call",
       {write("d", text), write("g", "g\n")}, {move("d", "P")}, {move_on_disk("d", "P")}, {}, GitMerge::Renames},
      {"a file moved to one place on both sides, there without the move call",
       {write("d", text), write("g", "g\n")}, {move_on_disk("d", "P")}, {move("d", "P")}, {}, GitMerge::Renames},
      // Theirs' folder is in the way of mine's file also with nothing in it (git keeps no folders
      // and sees the file edited here against its rename there).
      {"a file moved away and edited there with an emptied folder left in its name, moved on disk and a file made in "
       "its name here",
       {write("d", text), write("g", "g\n")},
       {move("d", "P"), write("P", there), write("d/x", "x\n"), commit_step(), remove("d/x")},
       {move_on_disk("d", "s"), write("d", "m\n")}, {"P", "d"}, GitMerge::Renames, true,
       {{"P", "f:" + there}, {"d~mine", "f:m\n"}, {"s", "f:" + text}}},
      // Mine's file made on disk in the old name is the file edited there, by identity, and mine's
      // file where both moved it is new: theirs' move meets that new file (both versions beside
      // it), and theirs' folder in the old name meets mine's edited file, laid beside the folder.
      // Git stops at the moved file too (its rename against mine's addition there).
      {"a file moved away with a folder made in its name there, moved on disk to the same place, edited there "
       "and a file made in its name here",
       {write("d", text), write("g", "g\n")}, {move("d", "P"), write("d/readme.txt", "r\n")},
       {move_on_disk("d", "P"), write("P", here), write("d", "m\n")}, {"P", "d"}, GitMerge::Renames, true,
       {{"P", "f:<<<<<<< ours\n" + here + "||||||| original\n=======\n" + text + ">>>>>>> theirs\n"}, {"P~base", "f:"},
        {"P~mine", "f:" + here}, {"P~theirs", "f:" + text}, {"d/readme.txt", "f:r\n"}, {"d~mine", "f:m\n"}}},
      {"a file moved away, edited and a file made in its name there on disk, moved to the same place with a folder made "
       "in its name here",
       {write("d", text), write("g", "g\n")}, {move_on_disk("d", "P"), write("P", there), write("d", "m\n")},
       {move("d", "P"), write("d/readme.txt", "r\n")}, {"P", "d"}, GitMerge::Renames, true,
       {{"P", "f:<<<<<<< ours\n" + text + "||||||| original\n=======\n" + there + ">>>>>>> theirs\n"}, {"P~base", "f:"},
        {"P~mine", "f:" + text}, {"P~theirs", "f:" + there}, {"d/readme.txt", "f:r\n"}, {"d~theirs", "f:m\n"}}},
      // Mine's rename of the folder's case keeps the file where it was: it meets theirs' move of
      // the file as two moves of one file (mine's copy stays, theirs' is written where theirs
      // moved it), and theirs' new file in the name, spelled otherwise, meets mine's file there.
      // Git stops at the two renames and at the new file's place.
      {"a file moved to another folder with a new file in its name respelled there, its folder renamed in case here",
       {write("src/data.bin", text), write("g", "g\n")},
       {move("src/data.bin", "Docs/Data.bin"), write("src/Data.bin", "n\n")}, {case_rename("src", "Src")},
       {"Docs/Data.bin", "Src/data.bin"}, GitMerge::Renames, true,
       {{"Docs/Data.bin", "f:" + text},
        {"Src/data.bin", "f:<<<<<<< ours\n" + text + "||||||| original\n=======\nn\n>>>>>>> theirs\n"},
        {"Src/data.bin~base", "f:"}, {"Src/data.bin~mine", "f:" + text}, {"Src/data.bin~theirs", "f:n\n"}}},
      // Mine's file in the old name is, by identity, the file edited there, and its rename of case
      // respells it in place: it meets theirs' move as two moves of one file (theirs' version
      // where theirs moved it), not theirs' new folder of the same spelling, which mine's file
      // then stands in the way of (laid beside the folder).
      {"a file moved away with a folder made in its name there, moved on disk and a file made in its name here, "
       "the name renamed in case on both sides",
       {write("d/m.c", text), write("g", "g\n")},
       {move("d/m.c", "Docs/Data.bin"), write("d/m.c/Data.bin", "r\n"), commit_step(), case_rename("d/m.c", "d/M.c")},
       {move_on_disk("d/m.c", "src/Data.bin"), write("d/m.c", "m\n"), commit_step(), case_rename("d/m.c", "d/M.c")},
       {"Docs/Data.bin", "d/M.c"}, GitMerge::Renames, true,
       {{"Docs/Data.bin", "f:" + text}, {"d/M.c/Data.bin", "f:r\n"}, {"d/M.c~mine", "f:m\n"},
        {"src/Data.bin", "f:" + text}}},
      // Theirs' move made on disk meets mine's move where both put the file; theirs' file in the
      // old name is then its own new file, which its folder's move takes elsewhere, away from mine's
      // folder in that name.
      {"a file moved on disk and a file made in its name, its folder moved there, moved to the same place with "
       "a folder made in its name here",
       {write("src/lib/r.txt", text), write("g", "g\n")},
       {move_on_disk("src/lib/r.txt", "k/x"), write("src/lib/r.txt", "n\n"), commit_step(), move("src", "deep/src2")},
       {move("src/lib/r.txt", "k/x"), write("src/lib/r.txt/e.txt", "e\n")}, {}, GitMerge::Renames},
      {"a file moved to a place with a folder made in its name there, moved on disk to the same place and a file "
       "made in its name, its folder moved here",
       {write("src/lib/r.txt", text), write("g", "g\n")},
       {move("src/lib/r.txt", "k/x"), write("src/lib/r.txt/e.txt", "e\n")},
       {move_on_disk("src/lib/r.txt", "k/x"), write("src/lib/r.txt", "n\n"), commit_step(), move("src", "deep/src2")},
       {}, GitMerge::Renames},
      // A name added on both sides in two spellings, met first, leaves the rest of the changes to
      // meet as they would without it: theirs' edit of the file mine moved away still meets mine's
      // folder in the file's name, instead of being written into it.
      {"a file moved away on disk with its name kept and a file made where mine moves it there, moved with a folder "
       "made in its name here, a name added in two spellings",
       {write("k/image.bin", text), write("g", "g\n")},
       {write("k/empty here.txt", "e\n"), move_on_disk("k/image.bin", "n d/run.sh"), write("k/image.bin", "n\n"),
        write("leaf.md", "l\n")},
       {move("k/image.bin", "k/empty here.txt"), write("k/image.bin/readme.txt", "r\n"), write("Leaf.md", "L\n")},
       {"Leaf.md", "k/empty here.txt", "k/image.bin"}, GitMerge::Renames, true,
       {{"Leaf.md~mine", "f:L\n"}, {"Leaf.md~theirs", "f:l\n"}, {"k/empty here.txt~mine", "f:" + text},
        {"k/empty here.txt~theirs", "f:e\n"}, {"k/image.bin/readme.txt", "f:r\n"}, {"k/image.bin~theirs", "f:n\n"},
        {"n d/run.sh", "f:" + text}}},
      // Each side's file in the old name is the file edited there, by identity: the two edits
      // conflict line by line, and each side's moved copy stands where it put it.
      {"a file moved away on both sides, here without the move call, a file made in its name on both",
       {write("d", text), write("g", "g\n")}, {move("d", "Docs"), write("d", "r\n")},
       {move_on_disk("d", "src/s.bin"), write("d", "m\n")}, {"d"}, GitMerge::Renames, true,
       {{"Docs", "f:" + text}, {"src/s.bin", "f:" + text}, {"d~mine", "f:m\n"}, {"d~theirs", "f:r\n"}}},
      // Mine's file stands where theirs' edit needs its folder: the folder goes at the path with
      // theirs' version in it, mine's file beside it, and mine's moved version where mine put it.
      {"a folder moved and another file moved onto its place here, a file in it edited on both sides",
       {write("src/r.txt", text), write("x", "x\n"), write("g", "g\n")}, {write("src/r.txt", there)},
       {write("src/r.txt", here), move("src", "deep/a/b/src2"), move("x", "src")}, {"src"}, GitMerge::NoRenames, true,
       {{"src/r.txt", "f:" + there}, {"src~mine", "f:x\n"}, {"deep/a/b/src2/r.txt", "f:" + here}}},
      {"a folder moved and a file made in its place there, a file in it edited here",
       {write("src/r.txt", text), write("src/keep", "k\n"), write("g", "g\n")},
       {move("src", "n d/src2"), write("src", "s\n")}, {write("src/r.txt", here)}, {}, GitMerge::Renames},
      {"a folder moved and a file made in its place there, another file edited here",
       {write("src/r.txt", text), write("src/keep", "k\n"), write("g", "g\n")},
       {move("src", "n d/src2"), write("src", "s\n")}, {write("g", "g2\n")}, {}, GitMerge::Renames},
      {"a folder renamed in case there with a file in it edited, the file renamed in case here",
       {write("src/lib/data.bin/inner.txt", text), write("g", "g\n")},
       {write("src/lib/data.bin/inner.txt", there), case_rename("src", "Src")},
       {case_rename("src/lib/data.bin/inner.txt", "src/lib/data.bin/Inner.txt")}, {}, GitMerge::Renames, false,
       {{"Src/lib/data.bin/Inner.txt", "f:" + there}, {"g", "f:g\n"}}},
      // The folder moves away before anything is written at its old name, where the file that
      // moved with it stood. (The change list names the new folder in the file's place.)
      {"a folder moved there and a file added below the name of a file it held, another file edited here",
       {write("deep/a", text), write("g", "g\n")}, {move("deep", "src/lib/deep2"), write("deep/a/b/Data.bin", "d\n")},
       {write("g", "g2\n")}, {}, GitMerge::Renames, true, Tree{}, true},
      {"a folder renamed in case here, a file in it renamed in case and edited there",
       {write("src/lib/data.bin/inner.txt", text), write("g", "g\n")},
       {write("src/lib/data.bin/inner.txt", there), case_rename("src/lib/data.bin/inner.txt", "src/lib/data.bin/Inner.txt")},
       {case_rename("src", "Src")}, {}, GitMerge::Renames, false,
       {{"Src/lib/data.bin/Inner.txt", "f:" + there}, {"g", "f:g\n"}}},
      // Mine's edit follows theirs' move out of the folder, and keeps nothing in it: the folder
      // makes way for theirs' file.
      {"a file moved out of a folder, the folder moved away and replaced by a file there, the file edited here",
       {write("deep/b/X", "x\n"), write("deep/b/t.txt", text), write("g", "g\n")},
       {move("deep/b/t.txt", "t2.txt"), move("deep/b", "k"), remove("deep"), write("deep", "p\n")},
       {write("deep/b/t.txt", here)}, {}, GitMerge::Renames},
      // The conflict keeps mine's version in the folder, so the folder stays, and theirs' file
      // goes beside it; the abort gives back mine.
      {"a file edited and moved out of a folder replaced by a file there, the file edited here",
       {write("deep/b/X", "x\n"), write("deep/b/t.txt", text), write("g", "g\n")},
       {write("deep/b/t.txt", there), move("deep/b/t.txt", "t2.txt"), remove("deep"), write("deep", "p\n")},
       {write("deep/b/t.txt", here)}, {"deep", "t2.txt"}, GitMerge::Renames, true,
       {{"deep/b/t.txt", "f:" + here}, {"deep~theirs", "f:p\n"}, {"t2.txt", "f:" + there}}},
      // Both sides moved one file, theirs onto the place of a folder it moved away: theirs' file
      // stands there while the conflict lasts, and the abort puts the folder back in its place.
      {"a folder moved away and a file moved onto its place there, the file renamed in case here",
       {write("src/a.txt", text), write("src/b.txt", "b\n"), write("Notes/e.txt", "e\n"), write("g", "g\n")},
       {move("src", "Docs/src moved"), move("Notes/e.txt", "src")}, {case_rename("Notes/e.txt", "Notes/E.txt")},
       {"src"}, GitMerge::Renames, true, {{"src", "f:e\n"}, {"Notes/E.txt", "f:e\n"}}},
      // The folder that stands where theirs moved the file is mine's own, and theirs moves it
      // away: it is no work of the user's in the file's way. Theirs' file waits beside its path,
      // as a move against a deletion lays it out.
      {"a folder moved away and a file moved onto its place there, the file deleted here",
       {write("k/e.txt", text), write("d/r.txt", "r\n"), write("g", "g\n")}, {move("d", "Docs/d2"), move("k/e.txt", "d")},
       {remove("k")}, {"d"}, GitMerge::Renames, true, {{"d~theirs", "f:" + text}, {"Docs/d2/r.txt", "f:r\n"}}},
      // Both moved one file, theirs to a place below a file of mine's: theirs' version cannot be
      // laid out there, so it waits beside mine's, and the conflict stays though the bytes agree.
      {"a file renamed in case there, staged as moved out here and its folder replaced by a file",
       {write("d/x", text), write("g", "g\n")}, {case_rename("d/x", "d/X")},
       {move("d/x", "e/x"), remove("d"), write("d", "file\n")}, {"e/x"}, GitMerge::Renames, true,
       {{"e/x~theirs", "f:" + text}, {"d", "f:file\n"}}},
      {"a file renamed in case there, its folder staged as moved here with the file renamed in case and a file in "
       "the folder's place",
       {write("d/x", text), write("g", "g\n")}, {case_rename("d/x", "d/X")},
       {move("d", "e"), write("d", "file\n"), case_rename("e/x", "e/X")}, {"e/X"}, GitMerge::Renames, true,
       {{"e/X~theirs", "f:" + text}, {"d", "f:file\n"}}},
      // The folder that the moved file replaces goes, though a conflict stands at its place.
      {"a folder changed, moved away and a file moved onto its place there, a file moved out of it and the file "
       "renamed in case here",
       {write("src/main.c", "m\n"), write("src/s.bin", text), write("Notes/e.txt", "e\n"), write("g", "g\n")},
       {remove("src/main.c"), write("src/new.txt", "n\n"), move("src", "Docs/src moved"), move("Notes/e.txt", "src"),
        write("Docs/src moved/s.bin", there)},
       {remove("src/s.bin"), write("Docs/s.bin", here), case_rename("Notes/e.txt", "Notes/E.txt")},
       {"Docs/src moved/s.bin", "src"}, GitMerge::Renames, true,
       {{"src", "f:e\n"}, {"Notes/E.txt", "f:e\n"}, {"Docs/s.bin", "f:" + here},
        {"Docs/src moved/s.bin~theirs", "f:" + there}}},
      // Theirs renamed a folder and the folder in it in case: the abort takes both spellings
      // back, outer first, and finds the conflict's folder under the inner one's spelling.
      {"a file replaced by a folder there in folders renamed in case at two depths, the file edited here",
       {write("src/lib/x.txt", text), write("src/lib/y.txt", "y\n"), write("g", "g\n")},
       {case_rename("src/lib", "src/Lib"), case_rename("src", "Src"), remove("Src/Lib/x.txt"),
        write("Src/Lib/x.txt/inner.txt", "i\n")},
       {write("src/lib/x.txt", here)}, {"Src/Lib/x.txt"}, GitMerge::NoRenames, true},
      // Folders the user left empty hold no work: the file theirs adds takes their place, as in
      // git, which keeps no folders.
      {"a file added there where the user left empty folders here",
       {write("g", "g\n")}, {write("deep/a", "a\n")}, {write("g", "g2\n")}, {}, GitMerge::NoRenames, true, {}, false,
       {write("deep/a/b/leaf.md", "l\n"), remove("deep/a/b/leaf.md")}},
      // (Git takes a folder in place of a file it tracks for a change of the file, and refuses.)
      {"a file deleted there where the user left empty folders in its place here",
       {write("f", text), write("g", "g\n")}, {remove("f")}, {write("g", "g2\n")}, {}, GitMerge::NoRenames, false,
       {{"g", "f:g2\n"}},
       false, {remove("f"), write("f/b/x", "x\n"), remove("f/b/x")}},
      // Theirs moved a file onto the name of the folder it moved away, which mine keeps, with a
      // file in it renamed in case, and mine deleted that file: mine's folder stays at the path,
      // theirs' file waits beside it.
      {"a folder moved away and a file moved onto its place there, the file deleted and one in the folder renamed "
       "in case here",
       {write("Docs/b2/run.sh", text), write("x", "x\n"), write("g", "g\n")},
       {move("Docs/b2", "Docs/B22"), move("x", "Docs/b2")},
       {case_rename("Docs/b2/run.sh", "Docs/b2/Run.sh"), remove("x")}, {"Docs/b2", "Docs/B22/run.sh"},
       GitMerge::Renames, true,
       {{"Docs/B22/run.sh", "f:" + text}, {"Docs/b2/Run.sh", "f:" + text}, {"Docs/b2~theirs", "f:x\n"}}},
      // Mine's move of the file is in the working tree already, while mine's folder stands at
      // the old place: the folder stays there, and theirs' version cannot be laid at the old
      // place, so it meets mine's at the moved file, both versions beside it (git stops there too,
      // following the move).
      {"a file edited there, moved, edited and a folder made in its name here",
       {write("d", text), write("g", "g\n")}, {write("d", there)},
       {move("d", "P"), write("P", here), write("d/run.sh", "r\n")},
       {"P"}, GitMerge::Renames, true,
       {{"P", "f:<<<<<<< ours\n" + here + "||||||| original\n=======\n" + there + ">>>>>>> theirs\n"},
        {"P~base", "f:"}, {"P~mine", "f:" + here}, {"P~theirs", "f:" + there}, {"d/run.sh", "f:r\n"}}},
      {"a file edited there, edited, committed, moved and replaced by a folder here",
       {write("readme.txt", text), write("g", "g\n")}, {write("readme.txt", there)},
       {write("readme.txt", here), commit_step(), move("readme.txt", "x"), write("readme.txt/inner.txt", "i\n")},
       {"x"}, GitMerge::Renames, true,
       {{"x", "f:<<<<<<< ours\n" + here + "||||||| original\n=======\n" + there + ">>>>>>> theirs\n"},
        {"x~base", "f:"}, {"x~mine", "f:" + here}, {"x~theirs", "f:" + there}, {"readme.txt/inner.txt", "f:i\n"}}},
      // Mine moved the file out of its folder and deleted the folder; theirs edited the file
      // where it was and put another file at mine's new place. The two files meet there, and
      // theirs' edit stays at its own place, in the folder brought back for it. Git stops at the
      // rename against the addition.
      {"a file moved out of a folder deleted here, edited there and another file put at its new place",
       {write("Docs/Data.bin", text), write("k/t", "t\n")}, {write("Docs/Data.bin", there), write("k/image.bin", "new\n")},
       {move("Docs/Data.bin", "k/image.bin"), remove("Docs")}, {"k/image.bin"}, GitMerge::Renames, true,
       {{"Docs/Data.bin", "f:" + there},
        {"k/image.bin", "f:<<<<<<< ours\n" + text + "||||||| original\n=======\nnew\n>>>>>>> theirs\n"},
        {"k/image.bin~mine", "f:" + text}, {"k/image.bin~theirs", "f:new\n"}}},
      // Mine's folder in the old name of its moved file is spelled anew by mine's rename of the
      // folder above, where theirs' edit of the file still spells the base's path: one path all
      // the same. The edit cannot follow mine's move, which meets theirs' node of the new name
      // (spelled in another case: one node here, two names in git, which merges cleanly), so it
      // waits beside mine's folder instead of being written into it.
      {"a file moved and a folder made in its name here, the folder above renamed in case, a folder made in the "
       "new name in another case there and the file edited",
       {write("k/m.txt", text), write("g", "g\n")}, {write("x/inner.txt", "i\n"), write("k/m.txt", there)},
       {move("k/m.txt", "X"), write("k/m.txt/data.bin", "d\n"), commit_step(), case_rename("k", "K")},
       {"K/m.txt", "X"}, GitMerge::Renames, false,
       {{"K/m.txt/data.bin", "f:d\n"}, {"K/m.txt~theirs", "f:" + there}, {"K/m.txt~base", "f:" + text},
        {"X/inner.txt", "f:i\n"}, {"X~mine", "f:" + text}}},
      {"a file moved and a folder made in its name here, the folder above renamed in case, a file made in the new "
       "name in another case there and the file edited",
       {write("k/m.txt", text), write("g", "g\n")}, {write("x", "o\n"), write("k/m.txt", there)},
       {move("k/m.txt", "X"), write("k/m.txt/data.bin", "d\n"), commit_step(), case_rename("k", "K")},
       {"K/m.txt", "X"}, GitMerge::Renames, false,
       {{"K/m.txt/data.bin", "f:d\n"}, {"K/m.txt~theirs", "f:" + there}, {"X~mine", "f:" + text},
        {"X~theirs", "f:o\n"}}},
      // Theirs' file of the same bytes where mine moves the file is that move, made on disk: theirs'
      // file in the old name is its own, and meets mine's folder there.
      {"a file moved and a folder made in its name here, the folder above renamed in case, a file of the same bytes "
       "made in the new name in another case there and the file edited",
       {write("k/m.txt", text), write("g", "g\n")}, {write("x", text), write("k/m.txt", there)},
       {move("k/m.txt", "X"), write("k/m.txt/data.bin", "d\n"), commit_step(), case_rename("k", "K")},
       {"K/m.txt"}, GitMerge::Renames, false,
       {{"K/m.txt/data.bin", "f:d\n"}, {"K/m.txt~theirs", "f:" + there}, {"X", "f:" + text}}},
      // Theirs put a file in the name of the folder it moved away, a file mine respelled in place by
      // a rename of its folder's case: the two moves of that file are in conflict, and mine's folder
      // stays where it was, kept by its file renamed in case against theirs' move of the folder.
      // Theirs' file then meets mine's folder, laid beside it, and mine's moved file stays where
      // mine has it (git stops at the two renames of the file too).
      {"a folder moved away and another folder's file moved into its name there, a file in the folder renamed in "
       "case and the other folder renamed in case here",
       {write("notes/main.c", "n\n"), write("src/lib/run.sh", "r\n"), write("g", "g\n")},
       {move("notes", "src/notes moved"), move("src/lib/run.sh", "notes")},
       {case_rename("notes/main.c", "notes/Main.c"), commit_step(), case_rename("src/lib", "src/Lib")},
       {"notes", "notes/Main.c"}, GitMerge::Renames, true,
       {{"notes/Main.c", "f:n\n"}, {"notes~theirs", "f:r\n"}, {"src/Lib/run.sh", "f:r\n"},
        {"src/notes moved/main.c", "f:n\n"}}},
      {"a file in a folder renamed in case, the folder moved away and another folder's file moved into its name "
       "there, the file renamed in case alike and the other folder renamed in case here",
       {write("notes/main.c", "n\n"), write("src/lib/run.sh", "r\n"), write("g", "g\n")},
       {case_rename("notes/main.c", "notes/Main.c"), commit_step(), move("notes", "src/notes moved"),
        move("src/lib/run.sh", "notes")},
       {case_rename("notes/main.c", "notes/Main.c"), commit_step(), case_rename("src/lib", "src/Lib")},
       {"notes", "notes/Main.c"}, GitMerge::Renames, true,
       {{"notes/Main.c", "f:n\n"}, {"notes~theirs", "f:r\n"}, {"src/Lib/run.sh", "f:r\n"},
        {"src/notes moved/Main.c", "f:n\n"}}},
      // Theirs moved the folder away and made a file in its name; mine moved the folder down into
      // a folder made in its own name. The file in it moved two ways is a conflict of its own, as
      // git's rename/rename is: mine's copy stays in mine's folder, kept where theirs' file meets
      // it, and theirs' is written where theirs moved it, not mine's folder carried there.
      {"a folder moved away and a file made in its name there, the folder moved into a folder made in its name "
       "here",
       {write("readme.txt/inner.txt", text), write("g", "g\n")},
       {move("readme.txt", "src/readme.txt moved"), write("readme.txt", "new\n")},
       {move("readme.txt", "readme.txt aside"), move("readme.txt aside", "readme.txt/inner.txt")},
       {"readme.txt", "src/readme.txt moved/inner.txt"}, GitMerge::Renames, true,
       {{"readme.txt/inner.txt/inner.txt", "f:" + text}, {"readme.txt~theirs", "f:new\n"},
        {"src/readme.txt moved/inner.txt", "f:" + text}}},
      // Theirs moved a file into the folder that mine replaced by a file, emptying the file's own
      // folder: the move waits with theirs' folder, laid in the tree, and the file stays where mine
      // has it, in its folder, on disk as in the staged state.
      {"a file moved out of its folder into another folder there, the other folder replaced by a file here",
       {write("Docs/readme.txt", text), write("d/image.bin", "i\n"), write("d/r.txt", "r\n"), write("g", "g\n")},
       {move("Docs/readme.txt", "d/Docs moved/readme.txt"), remove("Docs")}, {remove("d"), write("d", "file\n")},
       {"d"}, GitMerge::Renames, true,
       {{"Docs/readme.txt", "f:" + text}, {"d/Docs moved/readme.txt", "f:" + text}, {"d~mine", "f:file\n"}}},
      // The same where theirs moved the file into a folder made in the name of a file, which mine
      // renamed in case: the file in the way of theirs' folder holds the move back with the folder.
      {"a file moved out of its folder into a folder made in a file's name there, the file renamed in case here",
       {write("src/lib/x", "x\n"), write("src/lib/notes moved/leaf.md", text), write("src/lib/notes moved/r.txt", "r\n"),
        write("g", "g\n")},
       {move("src/lib/x", "src/lib/x aside"), move("src/lib/x aside", "src/lib/x/x"),
        move("src/lib/notes moved/leaf.md", "src/lib/x/notes moved/leaf.md"), remove("src/lib/notes moved")},
       {case_rename("src/lib/x", "src/lib/X")}, {"src/lib/X"}, GitMerge::Renames, true,
       {{"src/lib/notes moved/leaf.md", "f:" + text}, {"src/lib/X/notes moved/leaf.md", "f:" + text},
        {"src/lib/X/x", "f:x\n"}}},
      // Both deleted a file; mine also moved its folder away and made a folder of the name anew in
      // another case, with a new file in the deleted file's name. The deletion is mine already, and
      // mine's new file is no version of the deleted one: the merge goes ahead over it, where it
      // refused it as the deleted file edited. The folder's other files, moved two ways, conflict,
      // as git's two renames of each do.
      {"a file deleted on both sides, the folder renamed in case there, moved away here and made anew in the old "
       "spelling's other case with a file of the deleted one's name",
       {write("src/lib/empty here.txt", "e\n"), write("src/lib/Data.bin", "d\n"), write("src/run.sh", "r\n"),
        write("Docs/x", "x\n"), write("g", "g\n")},
       {case_rename("src", "Src"), remove("Src/lib/empty here.txt")},
       {remove("src/lib/empty here.txt"), move("src", "Docs/Src2"), commit_step(),
        write("Src/lib/empty here.txt", "mine\n")},
       {"Src/lib/Data.bin", "Src/run.sh", "Src"}, GitMerge::Renames, true,
       {{"Src/lib/empty here.txt", "f:mine\n"}, {"Docs/Src2/lib/Data.bin", "f:d\n"}, {"Src/lib/Data.bin", "f:d\n"},
        {"Docs/Src2/run.sh", "f:r\n"}, {"Src/run.sh", "f:r\n"}}},
      // Mine moved the file into a folder of a folder theirs renamed in case, and made a folder of
      // its old name; theirs renamed the file in case: the file meets itself renamed two ways, a
      // conflict at its old name. Mine's move is in the working tree already: the merge writes
      // the folder's new spelling, and never moves the folder mine made at the old name onto the
      // moved file (which failed the merge half way with "Is a directory"). Git, without rename
      // detection, sees deletions and additions apart.
      {"a file moved into a folder and edited here, a folder made of its name; the file and that folder renamed "
       "in case there",
       {write("util.h", text), write("notes/n.txt", "n\n"), write("g", "g\n")},
       {case_rename("util.h", "Util.h"), case_rename("notes", "Notes")},
       {move("util.h", "notes/D2/r.txt"), write("notes/D2/r.txt", here), write("util.h/data.bin", "d\n")},
       {"util.h"}, GitMerge::NoRenames, false,
       {{"Notes/D2/r.txt", "f:" + here}, {"Notes/n.txt", "f:n\n"}, {"util.h/data.bin", "f:d\n"},
        {"util.h~theirs", "f:" + text}}},
      // Theirs moved the file away; this side deleted it and made it anew with the same bytes:
      // the merge moves it, and commits the move's two ends as the working tree has them. This
      // side's file is another by its identity than the one theirs moved, so the change list
      // has a deletion and an addition where git sees a rename.
      {"a file moved there, made anew here with the same bytes",
       {write("src/main.c", text), write("g", "g\n")}, {move("src/main.c", "k/main.c")},
       {remove("src/main.c"), commit_step(), write("src/main.c", text)}, {}, GitMerge::Renames, true, {}, true},
      // Mine moved the file to where theirs put a file of its own, and made a folder of its old
      // name; theirs moved the file elsewhere and edited it. The two files at mine's place meet
      // as files added on both sides; theirs' moved file takes nothing from the old name, where
      // mine's folder stands, and is written where theirs put it (which failed the merge half
      // way with "Is a directory", the folder moved onto theirs' place).
      {"a file moved to where a new file stands there and a folder made of its name here; moved elsewhere and "
       "edited there",
       {write("d/f.txt", text), write("g", "g\n")},
       {move("d/f.txt", "x/f.txt"), write("x/f.txt", there), write("n/f.txt", "other\n")},
       {move("d/f.txt", "n/f.txt"), write("d/f.txt/inner.txt", "i\n")},
       {"n/f.txt"}, GitMerge::NoRenames, false,
       {{"d/f.txt/inner.txt", "f:i\n"},
        {"g", "f:g\n"},
        {"n/f.txt", "f:<<<<<<< ours\n1\n2\n3\n||||||| original\n=======\nother\n>>>>>>> theirs\n"},
        {"n/f.txt~base", "f:"},
        {"n/f.txt~mine", "f:" + text},
        {"n/f.txt~theirs", "f:other\n"},
        {"x/f.txt", "f:" + there}}},
      // Theirs renamed in case both folders above a file and edited it, and put a file of its own
      // where mine moved it; mine made a folder of the file's old name. The file below the two
      // renames meets mine's folder once, as a conflict of that name, and is written nowhere else
      // (a second move of it, one per rename, wrote it onto the folder and failed the merge half
      // way with "Is a directory"). Git, whose names differ in case, sees other paths.
      {"a file moved away here, a folder made of its name; both folders above it renamed in case, the file "
       "edited and a new file put where it went there",
       {write("Docs/dm/data.bin", text), write("g", "g\n")},
       {case_rename("Docs", "docs"), case_rename("docs/dm", "docs/Dm"), write("docs/Dm/data.bin", there),
        write("docs/todo.txt", "other\n")},
       {move("Docs/dm/data.bin", "Docs/todo.txt"), write("Docs/dm/data.bin/main.c", "i\n")},
       {"docs/Dm/data.bin", "docs/todo.txt"}, GitMerge::NoRenames, false,
       {{"docs/Dm/data.bin/main.c", "f:i\n"},
        {"docs/Dm/data.bin~base", "f:" + text},
        {"docs/Dm/data.bin~theirs", "f:" + there},
        {"docs/todo.txt", "f:<<<<<<< ours\n1\n2\n3\n||||||| original\n=======\nother\n>>>>>>> theirs\n"},
        {"docs/todo.txt~base", "f:"},
        {"docs/todo.txt~mine", "f:" + text},
        {"docs/todo.txt~theirs", "f:other\n"},
        {"g", "f:g\n"}}},
      // Theirs deleted the file and moved another into its name spelled in another case, which is
      // the file's name here: one name, replaced there and edited here, in conflict under theirs'
      // spelling, with nothing written beside it that the abort would leave. Git holds two
      // entries and sees a deletion against the edit.
      {"a file deleted there and another moved into its name in another case, edited here",
       {write("n d/image.bin", text), write("od/y", "moving in\n"), write("g", "g\n")},
       {remove("n d/image.bin"), commit_step(), move("od/y", "n d/Image.bin")}, {write("n d/image.bin", here)},
       {"n d/Image.bin"}, GitMerge::NoRenames, false,
       {{"n d/Image.bin~mine", "f:" + here}, {"n d/Image.bin~theirs", "f:moving in\n"}}},
      // The same after theirs renamed the folder in case: the folder is one node under either
      // spelling, so the file moved in is in the deleted one's folder still.
      {"a folder renamed in case there, a file in it deleted and another moved into its name in another case, "
       "edited here",
       {write("n d/image.bin", text), write("od/y", "moving in\n"), write("g", "g\n")},
       {case_rename("n d", "N d"), commit_step(), remove("N d/image.bin"), commit_step(),
        move("od/y", "N d/Image.bin")},
       {write("n d/image.bin", here)}, {"N d/Image.bin"}, GitMerge::NoRenames, false,
       {{"N d/Image.bin~mine", "f:" + here}, {"N d/Image.bin~theirs", "f:moving in\n"}}},
      // Theirs moved a file away on disk, then moved its folder away with the move call, and later
      // moved another file on disk to the file's old path, in a folder made anew in another case:
      // at that path the merge deletes the file and brings another, while the folder stays, as
      // mine deleted what else it held (which meets theirs' move of the folder as a conflict, as
      // in git). The file there is mine's unchanged, which its deletion checks: the merge goes
      // ahead, and the new file takes its place in the folder as mine spells it.
      {"a file moved away on disk there, its folder moved away and made anew in another case with another file "
       "moved on disk to its place; the folder's other file deleted here",
       {write("Notes/Data.bin", "aaaa\n"), write("Notes/util.h", "uuu\n"), write("x", "one\ntwo\n"),
        write("g", "g\n")},
       {move_on_disk("Notes/Data.bin", "Src/readme.txt"), commit_step(), move("Notes", "d/N1"), commit_step(),
        move("d/N1", "notes/k2/N2"), commit_step(), move_on_disk("x", "notes/Data.bin")},
       {remove("Notes/util.h")}, {"Notes/k2/N2/util.h"}, GitMerge::Renames, true,
       {{"Notes/Data.bin", "f:one\ntwo\n"}, {"Notes/k2/N2/util.h~theirs", "f:uuu\n"}, {"Src/readme.txt", "f:aaaa\n"}}},
      // Theirs moved a file out of its folder onto a name mine made a file of its own in, and
      // deleted the folder (emptied, or with another file in it). The move waits in the
      // conflict, and the folder's deletion would stage away the file still in it while it stays
      // on disk: the folder stays with the file, on disk as in the staged state, whether mine
      // edited it or not (mine's edit is in no version beside the conflict), and the other file
      // goes.
      {"a file moved out of its folder onto a name made here, the folder deleted with another file there",
       {write("k/T/inner.txt", text), write("k/T/other.txt", "o\n"), write("k/d", "d\n"), write("g", "g\n")},
       {move("k/T/inner.txt", "k/main.c"), remove("k/T")},
       {write("k/main.c", "mine\n")},
       {"k/main.c"}, GitMerge::Renames, true,
       {{"k/T/inner.txt", "f:" + text}, {"k/main.c~mine", "f:mine\n"}, {"k/main.c~theirs", "f:" + text}}},
      {"a file moved out of its folder onto a name made here, the emptied folder deleted there, the file edited "
       "here",
       {write("k/T/inner.txt", text), write("k/d", "d\n"), write("g", "g\n")},
       {move("k/T/inner.txt", "k/main.c"), remove("k/T")},
       {write("k/main.c", "mine\n"), write("k/T/inner.txt", here)},
       {"k/main.c"}, GitMerge::Renames, true,
       {{"k/T/inner.txt", "f:" + here}, {"k/main.c~mine", "f:mine\n"}, {"k/main.c~theirs", "f:" + text}}},
      // Both sides deleted the files; mine renamed their folder in case first and moved other files
      // onto their names in the new spelling. The deletions meet each other and the moved files
      // are mine's own, in whichever order the two changes of a name come (a move met theirs'
      // deletion as a conflict with nothing coming in, and failed the merge half way). Git,
      // whose names differ in case, keeps theirs' folder apart.
      {"files deleted on both sides, their folder renamed in case and other files moved onto their names here",
       {write("Docs/Image1.bin", "i1\n"), write("Docs/Image2.bin", "i2\n"), write("Docs/Image3.bin", "i3\n"),
        write("Docs/Image4.bin", "i4\n"), write("deep/u1.h", "u1\n"), write("deep/u2.h", "u2\n"),
        write("deep/u3.h", "u3\n"), write("deep/u4.h", "u4\n"), write("g", "g\n")},
       {remove("Docs/Image1.bin"), remove("Docs/Image2.bin"), remove("Docs/Image3.bin"), remove("Docs/Image4.bin"),
        write("Docs/main.c", "theirs main\n")},
       {case_rename("Docs", "docs"), commit_step(), remove("docs/Image1.bin"), remove("docs/Image2.bin"),
        remove("docs/Image3.bin"), remove("docs/Image4.bin"), commit_step(), move("deep/u1.h", "docs/image1.bin"),
        move("deep/u2.h", "docs/image2.bin"), move("deep/u3.h", "docs/image3.bin"), move("deep/u4.h", "docs/image4.bin")},
       {}, GitMerge::NoRenames, false,
       {{"docs/image1.bin", "f:u1\n"}, {"docs/image2.bin", "f:u2\n"}, {"docs/image3.bin", "f:u3\n"},
        {"docs/image4.bin", "f:u4\n"}, {"docs/main.c", "f:theirs main\n"}, {"g", "f:g\n"}}},
      // Theirs moved the file out of its folder and put a file in the folder's place; mine deleted
      // the folder and made it anew with a file of the moved one's name in another case and other
      // bytes, another file. Theirs' move meets mine's deletion of the file, laid where theirs
      // moved it, and theirs' file meets mine's folder as a conflict of its own, laid beside it,
      // where the merge wrote it onto the folder and failed half way with "Is a directory". Git,
      // with renames, stops at the same rename/delete and file/folder conflicts.
      {"a file moved out of its folder and the folder replaced by a file there; the folder deleted and made anew "
       "here with the file's name in another case",
       {write("k/Data.bin", text), write("k/leaf.md", "l\n"), write("g", "g\n")},
       {move("k/Data.bin", "Deep"), remove("k"), write("k", "theirs k\n")},
       {remove("k"), commit_step(), write("k/data.bin", here)},
       {"Deep", "k"}, GitMerge::Renames, true,
       {{"Deep~theirs", "f:" + text}, {"k/data.bin", "f:" + here}, {"k~theirs", "f:theirs k\n"}}},
      // The same the other way round: mine moved the file out and made the folder a file, theirs
      // made the folder anew with the file's name in another case and other bytes. Theirs' new
      // file is another file, not the moved one edited: mine's move meets theirs' deletion of the
      // file where mine moved it, with mine's bytes there, and theirs' new folder meets mine's
      // file at the folder's name, as git's rename/delete and file/folder conflicts are. The merge
      // read theirs' new file as the moved one edited and laid it where mine moved the file, and
      // once more in its folder, leaving mine's moved bytes nowhere in the tree.
      {"a file moved out of its folder and the folder replaced by a file here; the folder deleted and made anew "
       "there with the file's name in another case",
       {write("k/Data.bin", text), write("k/leaf.md", "l\n"), write("g", "g\n")},
       {remove("k"), commit_step(), write("k/data.bin", there)},
       {move("k/Data.bin", "Deep"), remove("k"), write("k", "mine k\n")},
       {"Deep", "k"}, GitMerge::Renames, true,
       {{"Deep", "f:" + text}, {"k/data.bin", "f:" + there}, {"k~mine", "f:mine k\n"}}},
      // The plainest of these: mine moved the file away, theirs deleted it and wrote a new file in
      // its name spelled in another case. Mine's move meets theirs' deletion where mine moved the
      // file, with mine's bytes there, and theirs' new file stays in its name, as git's
      // rename/delete is. The merge went through cleanly, wrote theirs' new bytes over mine's moved
      // file and dropped theirs' new file.
      {"a file moved here, deleted and written anew in another case there",
       {write("k/data.bin", text), write("k/leaf.md", "l\n"), write("g", "g\n")},
       {remove("k/data.bin"), commit_step(), write("k/Data.bin", there)},
       {move("k/data.bin", "deep/data.bin moved")},
       {"deep/data.bin moved"}, GitMerge::Renames, true,
       {{"deep/data.bin moved", "f:" + text}, {"k/Data.bin", "f:" + there}, {"k/leaf.md", "f:l\n"}}},
      // Both sides renamed the folder in case, deleted the file in it and then wrote a new file of
      // their own in its name spelled in another case, each in the slot the old one had: files
      // added on both sides, one conflict, as git's add/add is. The merge read each new file as
      // the base's moved by the rename as well, met the two a second time at the same path, and
      // failed half way writing both conflicts' side files through one temporary name.
      {"a folder renamed in case, its file deleted and written anew in another case on both sides",
       {write("k/run.sh", text), write("k/x", "l\n"), write("g", "g\n")},
       {case_rename("k", "K"), commit_step(), remove("K/run.sh"), commit_step(), write("K/Run.sh", there)},
       {case_rename("k", "K"), commit_step(), remove("K/run.sh"), commit_step(), write("K/Run.sh", here)},
       {"K/Run.sh"}, GitMerge::NoRenames, true,
       {{"K/Run.sh", "f:<<<<<<< ours\n1\n2\nhere\n||||||| original\n=======\n1\n2\nthere\n>>>>>>> theirs\n"},
        {"K/Run.sh~mine", "f:" + here}, {"K/Run.sh~theirs", "f:" + there}, {"K/x", "f:l\n"}}},
      // Theirs deleted the file and wrote a new one in its name spelled in another case; mine kept
      // the file and edited it. Mine still holds the name, which is one node whatever its case:
      // theirs' new file meets mine's edit there as one replacement of the name, a conflict laid
      // out at theirs' spelling, which the abort takes back whole. Read as a deletion beside an
      // unrelated addition, the abort left theirs' new file in the tree beside mine's.
      {"a file deleted and written anew in another case there, edited here",
       {write("Docs/run.sh", text), write("g", "g\n")},
       {remove("Docs/run.sh"), commit_step(), write("Docs/Run.sh", "new\n")},
       {write("Docs/run.sh", here)},
       {"Docs/Run.sh"}, GitMerge::NoRenames, true,
       {{"Docs/Run.sh", "f:<<<<<<< ours\n1\n2\nhere\n||||||| original\n1\n2\n3\n=======\nnew\n>>>>>>> theirs\n"},
        {"Docs/Run.sh~mine", "f:" + here}, {"Docs/Run.sh~theirs", "f:new\n"}}},
      // Theirs moved the file out of its folder and made the folder a file; mine moved the folder
      // away and back under its name in another case. The file moved two ways stays a conflict of
      // its own, as git's rename/rename is: mine's copy stays in mine's folder, kept where theirs'
      // file meets it, and theirs' is written where theirs moved it (the merge dropped theirs'
      // move, and the conflict of the folder was all it showed).
      {"a file moved out of its folder and the folder replaced by a file there; the folder moved away and back "
       "in another case here",
       {write("k/Data.bin", text), write("k/leaf.md", "l\n"), write("g", "g\n")},
       {move("k/Data.bin", "Deep"), remove("k"), write("k", "theirs k\n")},
       {move("k", "k2"), commit_step(), move("k2", "K")},
       {"K", "Deep"}, GitMerge::Renames, false,
       {{"Deep", "f:" + text}, {"K/Data.bin", "f:" + text}, {"K/leaf.md", "f:l\n"}, {"K~theirs", "f:theirs k\n"}}},
      // Theirs moved the file and then made it executable; mine made it executable in place: the
      // same change on both sides, which the move carries alone. Before, the two met as a conflict
      // or left a copy at the old path beside the moved file.
      {"a file staged as moved and made executable there, made executable here",
       {write("docs/s.bin", text), write("docs/keep", "k\n"), write("g", "g\n")},
       {move("docs/s.bin", "src/lib/data.bin"), commit_step(), exec("src/lib/data.bin")}, {exec("docs/s.bin")},
       {}, GitMerge::Renames},
      // Theirs moved a folder into a folder made in the name of a file in it, and put a new file
      // in the old name of the other one, spelled in another case; mine renamed the top folder
      // in case. Theirs' folder meets mine's file as one conflict of that path, laid out with
      // what theirs moved into it; theirs' new file meets mine's file of its name as another.
      // Theirs' moved file arrives with its folder and is not laid beside mine's file a second
      // time, where both conflicts would write the same side files (the merge failed half way,
      // at random, on a missing file). Git 2.39, whose names differ in case, stops at the renames
      // two ways with an internal error.
      {"a folder moved into the name of a file in it and a file made in its old name there, renamed in case here",
       {write("src/lib/Leaf.md", text), write("src/lib/main.c", "m\n"), write("g", "g\n")},
       {move("src/lib", "src/lib aside"), move("src/lib aside", "src/lib/main.c"), commit_step(),
        write("src/lib/leaf.md", "new\n")},
       {case_rename("src", "Src")}, {"Src/lib/Leaf.md", "Src/lib/main.c"}, GitMerge::NoRenames, false,
       {{"Src/lib/Leaf.md~mine", "f:" + text}, {"Src/lib/Leaf.md~theirs", "f:new\n"},
        {"Src/lib/main.c/Leaf.md", "f:" + text}, {"Src/lib/main.c/main.c", "f:m\n"}, {"Src/lib/main.c~mine", "f:m\n"}}},
      // The same folder move without theirs' new file: the moved file, left unchanged by both,
      // still meets mine's file at its path and is written out with the base it came from beside
      // the two sides, rather than an empty base file.
      {"a folder moved into the name of a file in it there, renamed in case here",
       {write("src/lib/Leaf.md", text), write("src/lib/main.c", "m\n"), write("g", "g\n")},
       {move("src/lib", "src/lib aside"), move("src/lib aside", "src/lib/main.c")},
       {case_rename("src", "Src")}, {"Src/lib/Leaf.md", "Src/lib/main.c"}, GitMerge::NoRenames, false,
       {{"Src/lib/Leaf.md~base", "f:" + text}, {"Src/lib/Leaf.md~mine", "f:" + text},
        {"Src/lib/Leaf.md~theirs", "f:" + text}, {"Src/lib/main.c/Leaf.md", "f:" + text},
        {"Src/lib/main.c/main.c", "f:m\n"}, {"Src/lib/main.c~mine", "f:m\n"}}},
      // Theirs moved one file away and another onto its name; mine renamed the first in case, which
      // meets theirs' move as a conflict and keeps the file at its name, and edited the second,
      // whose move then carries mine's version to that name. It meets the file kept there as a
      // conflict of that name too, reported and with the moved version beside it, as theirs' own
      // version would, and the edited file stays where mine has it: the merge refused, taking
      // mine's unchanged file for the user's work, and then took the kept file for the moved
      // one's base and merged theirs' move away without a word. Git, without renames, conflicts
      // at both names too.
      {"a file moved away there and another moved onto its name, the first renamed in case and the second edited "
       "here",
       {write("A", text), write("b", "b\n"), write("g", "g\n")},
       {move("A", "n/X"), commit_step(), move("b", "d/C"), move("n/X", "B")},
       {write("A", here), case_rename("b", "B")},
       {"d/C", "B"}, GitMerge::NoRenames, true,
       {{"A", "f:" + here}, {"B~mine", "f:b\n"}, {"B~theirs", "f:" + here}, {"d/C", "f:b\n"}}},
      // Theirs renamed the folder in case and edited the file in it; mine moved the folder away into
      // a new one of its name, deleted the file there, made a new one in the file's name and renamed
      // the new folder in case as theirs did. The new file stands in the name theirs edits and meets
      // the edit there, as files added on both sides do; mine's deletion of the base's file is mine's
      // own, and took the name too, refusing the merge over mine's new file as the user's work.
      {"a folder renamed in case and its file edited there, moved into a new folder of its name, the file "
       "deleted and made anew and the new folder renamed in case here",
       {write("k/leaf.md", text), write("k/b.txt", "bb\n"), write("g", "g\n")},
       {case_rename("k", "K"), commit_step(), write("K/leaf.md", there)},
       {move("k", "k aside"), move("k aside", "k/sub"), commit_step(), remove("k/sub/leaf.md"),
        write("k/leaf.md", "mine new\n"), commit_step(), case_rename("k", "K")},
       {"K", "K/leaf.md", "K/b.txt"}, GitMerge::NoRenames, true,
       {{"K/leaf.md~mine", "f:mine new\n"}, {"K/leaf.md~theirs", "f:" + there}, {"K/sub/b.txt", "f:bb\n"}}},
      // The same work the other way round: theirs' new file meets mine's edit there, which that
      // conflict keeps; theirs' deletion of the base's file is met by it, and took mine's edited
      // file for the file it deleted, refusing the merge.
      {"a folder moved into a new folder of its name, its file deleted and made anew and the new folder renamed "
       "in case there, renamed in case and the file edited here",
       {write("k/leaf.md", text), write("k/b.txt", "bb\n"), write("g", "g\n")},
       {move("k", "k aside"), move("k aside", "k/sub"), commit_step(), remove("k/sub/leaf.md"),
        write("k/leaf.md", "theirs new\n"), commit_step(), case_rename("k", "K")},
       {case_rename("k", "K"), commit_step(), write("K/leaf.md", here)},
       {"K/sub/b.txt", "K/leaf.md"}, GitMerge::NoRenames, true,
       {{"K/leaf.md~mine", "f:" + here}, {"K/leaf.md~theirs", "f:theirs new\n"}, {"K/b.txt", "f:bb\n"}}},
      // One side moved the file and made it executable, nothing more; the other edited it where
      // it was: a change of mode on one side and of content on the other, which merge into the
      // edited file, executable, at the new place. Before, the two met as a conflict that left
      // the edited file at the old path beside the moved one.
      {"a file staged as moved and made executable there, edited here",
       {write("docs/s.bin", text), write("docs/keep", "k\n"), write("g", "g\n")},
       {move("docs/s.bin", "src/lib/data.bin"), commit_step(), exec("src/lib/data.bin")}, {write("docs/s.bin", here)},
       {}, GitMerge::Renames},
      {"a file edited there, made executable and staged as moved here",
       {write("docs/s.bin", text), write("docs/keep", "k\n"), write("g", "g\n")}, {write("docs/s.bin", there)},
       {exec("docs/s.bin"), move("docs/s.bin", "src/lib/data.bin")}, {}, GitMerge::Renames},
      // Theirs moved the file onto a new name and made it executable; mine deleted it and wrote
      // a file of its own in that name, or moved another file there. The two files that meet
      // there are no versions of one: the conflicted file keeps mine's mode, as git's keeps
      // this side's. Before, it took theirs' change of mode, which was of the other file.
      {"a file staged as moved onto a name and made executable there, a new file written in that name here",
       {write("readme.txt", text), write("g", "g\n")}, {exec("readme.txt"), move("readme.txt", "k/data.bin")},
       {remove("readme.txt"), write("k/data.bin", "mine\n")}, {"k/data.bin"}, GitMerge::NoRenames, true,
       {{"k/data.bin", "f:<<<<<<< ours\nmine\n||||||| original\n=======\n1\n2\n3\n>>>>>>> theirs\n"},
        {"k/data.bin~theirs", "x:" + text}}},
      {"a file staged as moved onto a name and made executable there, another file moved into that name here",
       {write("readme.txt", text), write("other.txt", "o\n"), write("g", "g\n")},
       {exec("readme.txt"), move("readme.txt", "k/data.bin")}, {move("other.txt", "k/data.bin")}, {"k/data.bin"},
       GitMerge::Renames, true,
       {{"k/data.bin", "f:<<<<<<< ours\no\n||||||| original\n=======\n1\n2\n3\n>>>>>>> theirs\n"},
        {"k/data.bin~theirs", "x:" + text}}},
      // Theirs deleted a file, moved another into its name in another case and wrote a new file in
      // the moved one's name, also in another case; mine moved the deleted file away and renamed
      // the other in case. Theirs' move into the name replaces the deleted file there, which mine's
      // move meets; the file theirs moved away meets mine's rename where theirs' new file stands.
      // Before, the merge took mine's move for a deletion and was refused over mine's own file on a
      // clean tree.
      {"a file deleted and another moved into its name in another case there, with a new one in the moved "
       "one's name; the deleted one moved and the other renamed in case here",
       {write("Main.c", text), write("Docs/sound data.bin", "sound\n"), write("g", "g\n")},
       {remove("Docs/sound data.bin"), commit_step(), move("Main.c", "Docs/Sound data.bin"), commit_step(),
        write("main.c", "theirs new\n")},
       {move("Docs/sound data.bin", "Docs moved/Sound data.bin"), commit_step(), case_rename("Main.c", "main.c")},
       {"Docs/Sound data.bin", "main.c"}, GitMerge::NoRenames, true,
       {{"main.c~mine", "f:" + text}, {"main.c~theirs", "f:theirs new\n"}}},
      // Theirs moved a file away and another into its name in another case; mine deleted that
      // other file and renamed the first in case into the very name, and edited it. Mine's
      // deletion meets theirs' move where mine's own renamed file stands, another node than the
      // deleted one: before, the merge judged that file against the deleted one's bytes and was
      // refused as if the user had changed it, on a clean tree, and where it went ahead it took
      // mine's file away while the conflict lasted, its bytes nowhere in the working tree. The
      // file stays, with theirs' moved one beside it; the other move of the first file is a
      // conflict of its own where theirs put it.
      {"a file moved away and another moved into its name in another case there, the other deleted and the "
       "first renamed in case into that name and edited here",
       {write("readme.txt", text), write("deep/a/b/image.bin", "image bytes\n"), write("g", "g\n")},
       {move("readme.txt", "données/run.sh"), move("deep/a/b/image.bin", "Readme.txt")},
       {remove("deep/a/b/image.bin"), case_rename("readme.txt", "Readme.txt"), write("Readme.txt", here)},
       {"données/run.sh", "Readme.txt"}, GitMerge::NoRenames, true,
       {{"Readme.txt", "f:" + here}, {"Readme.txt~theirs", "f:image bytes\n"}, {"données/run.sh", "f:" + text}}},
      // Mine moved a file away on disk and another on disk into its name in another case: the
      // commit's scan finds the arrival in the name, one node whatever its case, and stages it
      // renamed in case with new bytes, the moved-away file as an addition. Theirs' change of mode
      // goes to the file in the name, where git's rename detection carries it along the move it
      // guesses to the moved-away file, and git without it stops at a deletion against a change.
      {"a file moved away on disk and another moved on disk into its name in another case here, made executable "
       "there",
       {write("mine.txt", text), write("d/data.bin", "alpha\n"), write("g", "g\n")}, {exec("mine.txt")},
       {move_on_disk("mine.txt", "Docs/sound.bin"), move_on_disk("d/data.bin", "Mine.txt")}, {}, GitMerge::Renames,
       false, {{"Docs/sound.bin", "f:" + text}, {"Mine.txt", "x:alpha\n"}, {"g", "f:g\n"}}},
      // Mine deleted a file and made its name anew in another case, in one commit or two; theirs
      // renamed the file in case to that spelling and left it as it was. One node, respelled alike
      // on both sides and changed on mine's alone: mine's file, where git sees the name added on
      // both sides (or, with rename detection, theirs' rename against mine's deletion) and stops.
      {"a file deleted and made anew in its name in another case here, renamed in case to that spelling there",
       {write("k/data.bin", text), write("g", "g\n")}, {case_rename("k/data.bin", "k/Data.bin")},
       {remove("k/data.bin"), write("k/Data.bin", "new\n")}, {}, GitMerge::NoRenames, false,
       {{"k/Data.bin", "f:new\n"}, {"g", "f:g\n"}}},
      // Made anew in a commit of its own, the file is another node than the one theirs renamed:
      // a conflict of the two at the name, as git stops there too.
      {"a file deleted here and in the next commit made anew in its name in another case, renamed in case to that "
       "spelling there",
       {write("k/data.bin", text), write("g", "g\n")}, {case_rename("k/data.bin", "k/Data.bin")},
       {remove("k/data.bin"), commit_step(), write("k/Data.bin", "new\n")}, {"k/Data.bin"}, GitMerge::NoRenames,
       false},
      // One side moved a file away and another file into its name spelled in another case, both
      // with the call; the other side changed the arriving file where it was. The change follows
      // the arriving file into the name, and the file moved away is gone from it, as git's rename
      // detection finds.
      {"a file staged as moved away and another moved into its name in another case there, the other made "
       "executable here",
       {write("docs/readme.txt", text), write("todo.txt", "t\n"), write("g", "g\n")},
       {move("todo.txt", "k.txt"), move("docs/readme.txt", "Todo.txt")}, {exec("docs/readme.txt")}, {},
       GitMerge::Renames},
      {"a file staged as moved away and another moved into its name in another case there, the other edited here",
       {write("docs/readme.txt", text), write("todo.txt", "t\n"), write("g", "g\n")},
       {move("todo.txt", "k.txt"), move("docs/readme.txt", "Todo.txt")}, {write("docs/readme.txt", here)}, {},
       GitMerge::Renames},
      {"a file edited there, staged as moved into the name of another moved away in another case here",
       {write("docs/readme.txt", text), write("todo.txt", "t\n"), write("g", "g\n")},
       {write("docs/readme.txt", there)}, {move("todo.txt", "k.txt"), move("docs/readme.txt", "Todo.txt")}, {},
       GitMerge::Renames},
      // The arriving file's folder moved away first and a new folder made in its name in another
      // case: the new folder is another node, which stays where it is, and the change follows the
      // file through both moves.
      {"a folder staged as moved away and a new one made in its name in another case there, a file of it moved "
       "into the name of another moved away in another case, the file made executable here",
       {write("docs/sub/readme.txt", text), write("todo.txt", "t\n"), write("g", "g\n")},
       {move("docs", "lib/docs2"), write("Docs/x", "x\n"), commit_step(), move("todo.txt", "k.txt"),
        move("lib/docs2/sub/readme.txt", "Todo.txt")},
       {exec("docs/sub/readme.txt")}, {}, GitMerge::Renames},
      // Theirs moved a file into the name of one it deleted, spelled in another case, and another
      // file into the first one's name in another case; mine edited both old files and moved the
      // other file elsewhere. The first file's edit meets theirs' move away as a conflict in its
      // own name, and the file moved two ways is a conflict too: its version from theirs goes
      // beside mine's, as the name theirs moved it to is the first conflict's. Before, it was
      // written there in its second spelling, two conflicts of one node, the second of which no
      // status listed.
      {"a file staged as moved into the name of a deleted one in another case and another staged as moved into "
       "the first's name in another case there; both old files edited and the other staged as moved elsewhere here",
       {write("n/x.txt", text), write("m.c", "m\n"), write("D", "d\n"), write("g", "g\n")},
       {remove("D"), move("n/x.txt", "d"), move("m.c", "n/X.txt")},
       {move("m.c", "q/m.c"), write("n/x.txt", here), write("D", "d2\n")}, {"d", "n/x.txt", "q/m.c"},
       GitMerge::NoRenames, true,
       {{"n/x.txt", "f:" + here}, {"n/x.txt~base", "f:" + text}, {"q/m.c", "f:m\n"}, {"q/m.c~theirs", "f:m\n"}}},
  };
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
  for (std::size_t i = GetParam(); i < cases.size(); i += kTableShards) {
    SCOPED_TRACE(cases[i].name);
    run(cases[i]);
  }
}
INSTANTIATE_TEST_SUITE_P(MergeAgainstGit, TreesAndVerdictsAsGitGivesThem, ::testing::Range<std::size_t>(0, kTableShards));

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
// current, with git's tree cleaned of what the library's side files left.
void grow_after_an_earlier_merge(Both &both, const std::vector<Op> &added, const std::vector<Op> &theirs,
                                 const std::vector<Op> &mine) {
  both.apply({write("g", "g\n")});
  both.commit("root");
  ASSERT_NO_FATAL_FAILURE(both.branch_feature());
  ASSERT_NO_FATAL_FAILURE(both.switch_both("main"));
  both.apply(added);
  both.commit("added");
  ASSERT_NO_FATAL_FAILURE(both.switch_both(kFeature));
  MergeEvents earlier;
  ASSERT_EQ(both.lib.merge_start(earlier, "main"), 0u) << earlier.first_error();
  ASSERT_TRUE(earlier.committed);
  ASSERT_TRUE(both.git.merge("main"));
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
// deciding alone.
TEST(MergeAgainstGit, AMoveAndADeletionAfterAnEarlierMergeConflict) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::string folder;           // that holds the file
    std::vector<Op> theirs, mine;  // after the feature branch merged main
    std::string conflict;
    std::string kept;  // where the working tree holds the file while the conflict lasts
  };
  const std::vector<Case> cases = {
      {"the folder renamed in case here, the file deleted there", "src", {remove("src/todo list.txt")},
       {case_rename("src", "Src")}, "Src/todo list.txt", "Src/todo list.txt"},
      {"a folder above it renamed in case here, the file deleted there", "k/src", {remove("k/src/todo list.txt")},
       {case_rename("k", "K")}, "K/src/todo list.txt", "K/src/todo list.txt"},
      {"the file deleted here, the folder moved there", "Docs", {move("Docs", "Docs2")},
       {remove("Docs/todo list.txt")}, "Docs2/todo list.txt", "Docs2/todo list.txt~theirs"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Both both;
    ASSERT_NO_FATAL_FAILURE(grow_after_an_earlier_merge(
        both, {write(c.folder + "/todo list.txt", "1\n2\n3\n"), write(c.folder + "/keep", "k\n")}, c.theirs, c.mine));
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
    Trace aborted;
    ASSERT_FALSE(aborted.failed(both.abort(aborted))) << aborted.first_error();
    EXPECT_EQ(both.lib_files(), before) << describe(both.lib_files(), before);
    EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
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

    Trace aborted;
    ASSERT_FALSE(aborted.failed(both.abort(aborted))) << aborted.first_error();
    EXPECT_EQ(both.lib_files(), before) << describe(both.lib_files(), before);
    EXPECT_EQ(both.scanned_status(), std::vector<std::string>{});
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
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
// back what the merge wrote, and refuses where git's refuses, naming the path and keeping every
// byte; the tree is git's either way, the user's files included.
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
      // `b`. The merge stops at `a`, taking the moved file from `b`'s place, which git deletes
      // cleanly where `b` had the base's bytes: a file the user then writes at `b` is the user's,
      // which the abort would write the moved file over. Where git stops at `b` too, it is a
      // conflicted path, given back.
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
      {"the user's bytes over a conflicted file moved onto a place a move left",
       {write("b", "the user's\n")}, {}, false,
       {write("a", "four\n"), write("b", "five\n"), write("c", "1\n2\n3\n")},
       {exec("a"), remove("b"), write("Docs/r.txt", "five\nedited\n"), write("c", "1\ntwo\n3\n")},
       {move("b", "k/b"), move("a", "b"), write("c", "1\nTWO\n3\n")}, GitMerge::NoRenames},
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
      ASSERT_TRUE(earlier.committed);
      ASSERT_TRUE(both.git.merge(kFeature));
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
    EXPECT_EQ(git_aborted, c.named.empty());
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

// A merge stops at a conflict on `c`, and the user aborts it without touching anything: the
// abort gives mine back exactly, as git's does, also where the merge wrote into a file of mine
// the bytes of a file that theirs deleted and then made anew at the file's old place, which is
// another file by its identity but the one the merge met there.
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
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Both both;
    ASSERT_NO_FATAL_FAILURE(both.grow(c.base, c.theirs, c.mine));
    both.apply(c.before);
    (void)both.git_merge(GitMerge::NoRenames);
    Trace merged;
    const std::uint32_t merging = both.merge(merged);
    both.apply(c.after);
    Trace aborted;
    const std::uint32_t aborting = both.abort(aborted);
    (void)both.git.run({"merge", "--abort"});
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

// Merges (beside git's merge without renames when `with_git`), stopping at `conflicts`; the user
// writes into `moved`, and the merge applied again to it gives the tree the merge left (and, with
// git, git's checkout of the index's version there). The abort then gives back the tree from
// before the merge, and git's abort the same tree.
void edit_restart_and_abort(Both &both, const std::string &moved, const std::vector<std::string> &conflicts,
                            bool with_git) {
  const Tree before = both.lib_files();
  if (with_git) {
    EXPECT_FALSE(both.git_merge(GitMerge::NoRenames));
  }
  Trace merged;
  ASSERT_FALSE(merged.failed(both.merge(merged))) << merged.first_error();
  ASSERT_EQ(merged.conflicts, conflicts);
  const Tree during = both.lib_files();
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
  }
  Trace aborted;
  ASSERT_FALSE(aborted.failed(both.abort(aborted))) << aborted.first_error();
  if (with_git) {
    ASSERT_EQ(both.git.run({"merge", "--abort"}).status, 0);
  }
  EXPECT_EQ(both.lib_files(), before) << describe(both.lib_files(), before);
  if (with_git) {
    EXPECT_EQ(both.lib_files(), both.git_files());
  }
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
