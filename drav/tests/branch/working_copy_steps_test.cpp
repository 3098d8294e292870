// Small step lists a user makes through drav.h, each beside the same steps in git on a tree of
// its own: refused switches followed by the calls a user tries next, names at the length
// limit, a tracked file replaced by a folder. After every step both working trees are read
// back and compared where git and the library agree; a refused step must say which path
// stopped it and leave the tree as it was; and at the end the working copy still stages and
// commits.
#include "switch_support.h"
#include "drav_test/git_peer.h"

#include <gtest/gtest.h>

namespace {

using namespace switch_test;

struct Calls : drav_events::Collector<Calls> {
  std::vector<std::string> files;  // kind 152: "A path", "D path", "K path" (files and folders)
  std::vector<std::string> diff;   // kind 162: "A path", "D path", ...
  std::vector<std::uint32_t> interrupted;  // kinds 147 and 148
  std::vector<std::string> details;  // the lines that name what stopped a refused call
  static void callback(const DravEvent *event, std::uint64_t user_data) {
    if (event->kind == DRAV_EVENT_LOG && text(event->data.log.target) == "drav::detail") {
      auto *self = reinterpret_cast<Calls *>(user_data);
      std::lock_guard guard(self->mu);
      self->details.push_back(text(event->data.log.message));
      return;
    }
    Collector<Calls>::callback(event, user_data);
  }
  void take(const DravEvent *event) {
    switch (event->kind) {
      case DRAV_EVENT_STATUS_FILE: {
        const auto &f = event->data.status_file;
        files.push_back(std::string(1, "KADMC"[f.action]) + " " + text(f.path) + (f.node_kind == 0 ? "/" : ""));
        break;
      }
      case DRAV_EVENT_REVISION_DIFF_FILE:
        diff.push_back(std::string(1, "KADMC"[event->data.revision_diff_file.action]) + " " +
                       text(event->data.revision_diff_file.path));
        break;
      case DRAV_EVENT_STATUS_SWITCH_INTERRUPTED: interrupted.push_back(event->kind); break;
      default: break;
    }
  }
};

enum class Op {
  write, remove, move, rename, chmod, commit, branch, switch_to, switch_keeping, switch_overwriting, merge, abort,
  reset, revert_last, branch_back, status, staged_status, diff_heads, files
};

// One step. `path` is a file for write, remove and reset, a branch for branch, switch and
// merge; `bytes` the content written, or for a move the new path (renamed on disk, then staged
// with the move call; git finds the rename at the commit), or for a rename the new path (renamed
// on disk only: a commit stages a change of letter case as a rename). `refused` names a step that must fail, with `names` in
// its message; a step that must work has `refused` false. `lines` are what status or a diff
// must list (kind 152 or 162, sorted), when given.
struct Step {
  Op op;
  std::string path;
  std::string bytes = {};
  bool refused = false;
  std::string names = {};
  std::optional<std::vector<std::string>> lines = {};
};

struct Case {
  const char *name;
  std::vector<Step> steps;
  // Whether git's working tree must equal ours after every step (and git refuse what we
  // refuse): false where the two differ by design.
  bool beside_git = true;
};

Step write(std::string path, std::string bytes) { return {Op::write, std::move(path), std::move(bytes)}; }
Step remove(std::string path) { return {Op::remove, std::move(path)}; }
Step move(std::string from, std::string to) { return {Op::move, std::move(from), std::move(to)}; }
Step rename(std::string from, std::string to) { return {Op::rename, std::move(from), std::move(to)}; }
Step commit() { return {Op::commit, ""}; }
// The executable bit of a file turned the other way.
Step chmod(std::string path) { return {Op::chmod, std::move(path)}; }
Step branch(std::string name) { return {Op::branch, std::move(name)}; }
Step switch_to(std::string name) { return {Op::switch_to, std::move(name)}; }
// A switch that keeps the user's work (the call's force option; git: checkout, which keeps edits
// of files the switch leaves alone but refuses where it would have to overwrite them).
Step switch_keeping(std::string name) { return {Op::switch_keeping, std::move(name)}; }
// A switch that overwrites the user's work (its reset option; git: checkout -f).
Step switch_overwriting(std::string name) { return {Op::switch_overwriting, std::move(name)}; }
Step merge(std::string name) { return {Op::merge, std::move(name)}; }
// The merge in progress given up.
Step abort() { return {Op::abort, ""}; }
Step refused(Step step, std::string names) {
  step.refused = true;
  step.names = std::move(names);
  return step;
}
Step reset(std::string path) { return {Op::reset, std::move(path)}; }
// The branch's latest revision reverted and the revert committed (git: revert HEAD).
Step revert_last() { return {Op::revert_last, ""}; }
// The branch reset to the revision before its latest, the user's work kept (git: reset --keep).
Step branch_back() { return {Op::branch_back, ""}; }
Step status(std::vector<std::string> lines) { return {Op::status, "", "", false, "", std::move(lines)}; }
// What the staged state holds against the current revision, without a look at the disk.
Step staged_status(std::vector<std::string> lines) { return {Op::staged_status, "", "", false, "", std::move(lines)}; }
// The files on disk, sorted, must be `lines`.
Step files(std::vector<std::string> lines) { return {Op::files, "", "", false, "", std::move(lines)}; }
Step diff_from(std::string revision, std::vector<std::string> lines) {
  return {Op::diff_heads, std::move(revision), "", false, "", std::move(lines)};
}

class Library : public SwitchRepository {
 public:
  // The calls of one step; the first error, or nothing when the call worked.
  std::optional<std::string> run(const Step &step, Calls &calls) {
    std::uint32_t rc = 0;
    switch (step.op) {
      case Op::commit: {
        const std::vector<std::string> everything = {root().string()};
        std::vector<DravString> list = texts(everything);
        DravFileStageArgs stage{};
        stage.paths = DravStringArray{list.data(), list.size()};
        stage.scan = 1;
        // A name whose letter case changed on disk is staged as a rename.
        stage.case_change = 2;
        rc = drav_file_stage(&globals(), &stage, calls.user_data(), &Calls::callback);
        if (rc != 0) break;
        const std::string message = "step";
        DravRevisionCommitArgs args{};
        args.message = text(message);
        rc = drav_revision_commit(&globals(), &args, calls.user_data(), &Calls::callback);
        break;
      }
      case Op::move: {
        const std::string from = at(step.path), to = at(step.bytes);
        DravFileStageMoveArgs args{};
        args.from_path = text(from);
        args.to_path = text(to);
        rc = drav_file_stage_move(&globals(), &args, calls.user_data(), &Calls::callback);
        break;
      }
      case Op::branch: {
        DravBranchCreateArgs args{};
        args.branch = text(step.path);
        rc = drav_branch_create(&globals(), &args, calls.user_data(), &Calls::callback);
        break;
      }
      case Op::switch_to:
      case Op::switch_keeping:
      case Op::switch_overwriting: {
        DravBranchSwitchArgs args{};
        args.branch = text(step.path);
        args.reset = step.op == Op::switch_overwriting;
        drav_globals_t options = globals();
        options.force = step.op == Op::switch_keeping;
        rc = drav_branch_switch(&options, &args, calls.user_data(), &Calls::callback);
        break;
      }
      case Op::merge: {
        const std::string message = "merge " + step.path;
        DravBranchMergeStartArgs args{};
        args.branch = text(step.path);
        args.message = text(message);
        rc = drav_branch_merge_start(&globals(), &args, calls.user_data(), &Calls::callback);
        break;
      }
      case Op::abort: {
        DravBranchMergeAbortArgs args{};
        rc = drav_branch_merge_abort(&globals(), &args, calls.user_data(), &Calls::callback);
        break;
      }
      case Op::reset: {
        const std::vector<std::string> paths = {step.path.empty() ? root().string() : at(step.path)};
        std::vector<DravString> list = texts(paths);
        DravFileResetArgs args{};
        args.paths = DravStringArray{list.data(), list.size()};
        rc = drav_file_reset(&globals(), &args, calls.user_data(), &Calls::callback);
        break;
      }
      case Op::revert_last: {
        const std::string latest = "@latest", message = "revert";
        DravRevisionRevertArgs args{};
        args.revision = text(latest);
        args.message = text(message);
        rc = drav_revision_revert(&globals(), &args, calls.user_data(), &Calls::callback);
        break;
      }
      case Op::branch_back: {
        const std::string before = "@latest~";
        DravBranchResetArgs args{};
        args.revision = text(before);
        rc = drav_branch_reset(&globals(), &args, calls.user_data(), &Calls::callback);
        break;
      }
      case Op::status:
      case Op::staged_status: {
        DravRepositoryStatusArgs args{};
        args.scan = step.op == Op::status;
        args.staged = step.op == Op::staged_status;
        rc = drav_repository_status(&globals(), &args, calls.user_data(), &Calls::callback);
        break;
      }
      case Op::diff_heads: {
        DravRevisionDiffArgs args{};
        args.revision_source = text(step.path);
        rc = drav_revision_diff(&globals(), &args, calls.user_data(), &Calls::callback);
        break;
      }
      default: break;
    }
    if (rc == 0 && calls.errors.empty()) return std::nullopt;
    // The error, then the lines that name the paths behind it.
    std::string failure = calls.errors.empty() ? std::string("status word ") : calls.errors.front();
    for (const std::string &line : calls.details) failure += "\n" + line;
    return failure;
  }
};

// The same step in git; whether git did it.
bool run_git(const drav_test::GitRepository &git, const Step &step) {
  switch (step.op) {
    case Op::commit: return git.commit_all("step");
    case Op::branch: return git.run({"checkout", "-q", "-b", step.path}).status == 0;
    case Op::switch_to:
    case Op::switch_keeping: return git.run({"checkout", "-q", step.path}).status == 0;
    case Op::switch_overwriting: return git.run({"checkout", "-q", "-f", step.path}).status == 0;
    case Op::merge: return git.merge(step.path);
    case Op::abort: return git.run({"merge", "--abort"}).status == 0;
    case Op::revert_last: return git.run({"revert", "--no-edit", "HEAD"}).status == 0;
    case Op::branch_back: return git.run({"reset", "-q", "--keep", "HEAD~"}).status == 0;
    case Op::reset:
      return git.run({"checkout", "-q", "HEAD", "--", step.path.empty() ? std::string(".") : step.path}).status == 0;
    default: return true;
  }
}

// The files of a working tree (folders left out: git keeps none), with their bytes.
Tree files_of(const Tree &tree) {
  Tree files;
  for (const auto &[path, what] : tree) {
    if (what != "d") files[path] = what;
  }
  return files;
}

void edit(const fs::path &root, const Step &step) {
  const fs::path path = root / step.path;
  if (step.op == Op::remove) {
    fs::remove_all(path);
    return;
  }
  if (step.op == Op::chmod) {
    const fs::perms exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    const bool on = (fs::status(path).permissions() & fs::perms::owner_exec) == fs::perms::none;
    fs::permissions(path, exec, on ? fs::perm_options::add : fs::perm_options::remove);
    return;
  }
  if (step.op == Op::move || step.op == Op::rename) {
    fs::create_directories((root / step.bytes).parent_path());
    fs::rename(path, root / step.bytes);
    return;
  }
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << step.bytes;
}

void run_case(const Case &c) {
  SCOPED_TRACE(c.name);
  Library ours;
  drav_test::TempDir git_dir("drav-steps-git");
  drav_test::GitRepository git(git_dir.path());
  std::vector<Step> steps = c.steps;
  // Whatever the case did, the working copy still takes a commit.
  steps.push_back(write("after-the-case.txt", "the user's next change\n"));
  steps.push_back(commit());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step &step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    if (step.op == Op::write || step.op == Op::remove || step.op == Op::move || step.op == Op::rename ||
        step.op == Op::chmod) {
      edit(ours.root(), step);
      edit(git.root(), step);
      if (step.op != Op::move) continue;
    }
    const Tree before = ours.tree();
    Calls calls;
    const std::optional<std::string> failed = ours.run(step, calls);
    const bool git_did = run_git(git, step);
    if (step.refused) {
      ASSERT_TRUE(failed.has_value()) << "the step was not refused";
      EXPECT_NE(failed->find(step.names), std::string::npos) << "the refusal does not name " << step.names << ": " << *failed;
      EXPECT_EQ(ours.tree(), before) << "a refused step changed the working tree";
      if (c.beside_git) {
        EXPECT_FALSE(git_did) << "git did the step";
      }
    } else {
      ASSERT_FALSE(failed.has_value()) << *failed;
      EXPECT_TRUE(calls.interrupted.empty()) << "an interruption is reported after a step that worked";
      if (c.beside_git) {
        EXPECT_TRUE(git_did) << "git refused the step";
      }
    }
    if (step.lines) {
      std::vector<std::string> seen = step.op == Op::status || step.op == Op::staged_status ? calls.files : calls.diff;
      if (step.op == Op::files) {
        seen.clear();
        for (const auto &[path, what] : files_of(ours.tree())) seen.push_back(path);
      }
      std::sort(seen.begin(), seen.end());
      EXPECT_EQ(seen, *step.lines);
    }
    if (c.beside_git) {
      EXPECT_EQ(files_of(ours.tree()), files_of(read_tree(git.root())));
    }
  }
}

TEST(WorkingCopySteps, ASwitchRefusedBeforeItWritesLeavesTheCopyWorking) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const std::vector<Case> cases = {
      {"an edit of a file the switch would change",
       {write("a.txt", "a\n"), write("b.txt", "b\n"), commit(), branch("feature"), write("b.txt", "b on feature\n"),
        commit(), switch_to("main"), write("b.txt", "the user's edit\n"), refused(switch_to("feature"), "Local modifications"),
        status({"K b.txt"}), commit(), switch_to("feature")}},
      {"an untracked file where the target has one",
       {write("a.txt", "a\n"), commit(), branch("feature"), write("new.txt", "feature's file\n"), commit(),
        switch_to("main"), write("new.txt", "the user's own file\n"),
        refused(switch_to("feature"), "Local modifications"), status({"A new.txt"}), commit()}},
      {"an untracked file where the target has a folder",
       {write("a.txt", "a\n"), commit(), branch("feature"), write("d/x.txt", "x\n"), commit(), switch_to("main"),
        write("d", "the user's only copy\n"), refused(switch_to("feature"), "Local modifications"), status({"A d"}),
        remove("d"), switch_to("feature")}},
      {"an untracked file in place of a tracked folder two levels above a file the target changes",
       {write("a.txt", "a\n"), write("d/e/x.txt", "x\n"), commit(), branch("feature"), write("d/e/x.txt", "x on feature\n"),
        commit(), switch_to("main"), remove("d"), write("d", "the user's only copy\n"),
        refused(switch_to("feature"), "Local modifications"), status({"A d", "D d/", "D d/e/", "D d/e/x.txt"}),
        remove("d"), switch_to("feature")}},
      {"an untracked file in place of a tracked folder in which the target deletes a file and changes one deeper",
       {write("a.txt", "a\n"), write("d/b.txt", "b\n"), write("d/e/x.txt", "x\n"), write("d/e/f/y.txt", "y\n"), commit(),
        branch("feature"), remove("d/e/x.txt"), write("d/e/f/y.txt", "y on feature\n"), commit(), switch_to("main"),
        remove("d/e"), write("d/e", "the user's only copy\n"), refused(switch_to("feature"), "Local modifications"),
        status({"A d/e", "D d/e/", "D d/e/f/", "D d/e/f/y.txt", "D d/e/x.txt"}), remove("d/e"), switch_to("feature")}},
      {"an untracked file in place of a tracked folder whose file the target changes",
       {write("a.txt", "a\n"), write("d/x.txt", "x\n"), commit(), branch("feature"), write("d/x.txt", "x on feature\n"),
        commit(), switch_to("main"), remove("d"), write("d", "the user's only copy\n"),
        refused(switch_to("feature"), "Local modifications"), status({"A d", "D d/", "D d/x.txt"}), remove("d"),
        switch_to("feature")}},
      {"an untracked file in a tracked folder the target replaces by a file",
       {write("a.txt", "a\n"), write("d/x.txt", "x\n"), commit(), branch("feature"), remove("d"),
        write("d", "feature's file\n"), commit(), switch_to("main"), write("d/new.txt", "the user's only copy\n"),
        refused(switch_to("feature"), "at d/new.txt"), status({"A d/new.txt"}), remove("d/new.txt"),
        switch_to("feature")}},
      // The move would take the edited file along to where the target has it.
      {"an edit of a file the target moved into a folder this revision lacks",
       {write("a.txt", "a\n"), write("b.txt", "b\n"), commit(), branch("feature"), move("b.txt", "new/deep/b.txt"),
        commit(), switch_to("main"), write("b.txt", "the user's edit\n"), refused(switch_to("feature"), "Local modifications"),
        status({"K b.txt"}), commit(), switch_to("feature")}},
      {"an edit of a file the target moved into a folder this revision has",
       {write("a.txt", "a\n"), write("b.txt", "b\n"), write("d/c.txt", "c\n"), commit(), branch("feature"),
        move("b.txt", "d/b.txt"), commit(), switch_to("main"), write("b.txt", "the user's edit\n"),
        refused(switch_to("feature"), "Local modifications"), status({"K b.txt"}), commit(), switch_to("feature")}},
  };
  for (const Case &c : cases) run_case(c);
}

// A merge that would lose the user's work is refused before it writes anything, and leaves no
// merge behind: the working copy stages and commits as before.
TEST(WorkingCopySteps, AMergeRefusedBeforeItWritesLeavesTheCopyWorking) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const std::vector<Step> two_sides = {write("a.txt", "a\n"), write("b.txt", "b\n"), commit(), branch("feature"),
                                       write("b.txt", "b on feature\n"), write("d/x.txt", "x\n"), commit(),
                                       switch_to("main"), write("m.txt", "main's own\n"), commit()};
  std::vector<Case> cases = {
      {"an untracked file where the merge makes a folder",
       {write("d", "the user's only copy\n"), refused(merge("feature"), "Local modifications"), status({"A d"}),
        remove("d"), merge("feature")}},
      {"a change of mode of a file the merge changes",
       {chmod("b.txt"), refused(merge("feature"), "at b.txt"), status({"K b.txt"})}},
      // A committed file already has the name a conflict's side file takes: the refusal says why.
      {"a committed file named as the side file of a conflict",
       {write("b.txt", "main's edit\n"), write("b.txt~mine", "a file of its own\n"), commit(),
        refused(merge("feature"), "The conflict at b.txt writes its side file b.txt~mine"), status({}),
        files({"a.txt", "b.txt", "b.txt~mine", "m.txt"})},
       false},
  };
  for (Case &c : cases) c.steps.insert(c.steps.begin(), two_sides.begin(), two_sides.end());
  for (const Case &c : cases) run_case(c);
}

// A merge that moves files with the move call looks at the user's work where each one leaves,
// as git refuses to merge over an edit of a file its side renamed: the user's edit of a file the
// other side moved away must not travel into the merge's revision. A file at a name the merge
// moves it away from, with another moved in, is no work of the user's.
TEST(WorkingCopySteps, AMergeOfMovesLooksAtTheUsersWorkWhereTheyLeave) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const std::vector<Step> base = {write("a/leaf.md", "base leaf\n"), write("K/e.txt", ""), write("other.txt", "o\n"),
                                  commit(), branch("feature")};
  const std::vector<Step> mine = {switch_to("main"), write("other.txt", "o\nchanged\n"), commit()};
  const std::vector<Step> moved_away = {move("a/leaf.md", "leaf moved"), commit()};
  const std::vector<Step> moved_in = {move("a/leaf.md", "leaf moved"), move("K/e.txt", "a/leaf.md"),
                                      write("a/leaf.md", "incoming\n"), commit()};
  std::vector<Case> cases = {
      {"an edit of a file the other side moved away",
       {write("a/leaf.md", "base leaf\nthe user's edit\n"), refused(merge("feature"), "a/leaf.md"),
        status({"K a/leaf.md"})}},
      {"another file moved into the name a file left there, nothing of the user's",
       {merge("feature"), files({"a/leaf.md", "leaf moved", "other.txt"})}},
      {"another file moved into the name a file left there, an edit of the file there",
       {write("a/leaf.md", "base leaf\nthe user's edit\n"), refused(merge("feature"), "a/leaf.md"),
        status({"K a/leaf.md"})}},
  };
  const std::vector<const std::vector<Step> *> theirs = {&moved_away, &moved_in, &moved_in};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<Step> steps = base;
    steps.insert(steps.end(), theirs[i]->begin(), theirs[i]->end());
    steps.insert(steps.end(), mine.begin(), mine.end());
    cases[i].steps.insert(cases[i].steps.begin(), steps.begin(), steps.end());
  }
  for (const Case &c : cases) run_case(c);
}

// A folder against a file the other side put at its path is one conflict of the whole path, the
// folder kept in the working tree while the merge is in progress; but the other side took the
// folder's files away, and settling the conflict its way takes them off the disk. The user's
// uncommitted edit of such a file refuses the merge, naming it, as git refuses over a file it
// deletes: before, the merge went ahead and settling the conflict either way lost the edit.
// The other way round, an edit of the file this side put in the folder's place refuses it too.
TEST(WorkingCopySteps, AMergeRefusesOverTheUsersEditInAFolderTheOtherSideMadeAFile) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Shape {
    const char *name;
    std::string folder;                      // the base's folder, holding x and y
    std::vector<Step> theirs, mine, user;    // each side's work, committed, then the user's
    std::string names;                       // what the refusal names
    std::vector<std::string> listed;         // what status lists after it
    bool beside_git = true;
  };
  const std::string file = "the other side's file\n", edit = "the user's edit\n";
  const std::vector<Shape> shapes = {
      {"the other side made the folder a file, this side edited another file in it",
       "notes", {remove("notes"), write("notes", file)}, {write("notes/y", "y\nmine\n")},
       {write("notes/x", "x\n" + edit)}, "at notes/x", {"K notes/x"}},
      {"the other side made the folder a file, this side added a file to it",
       "notes", {remove("notes"), write("notes", file)}, {write("notes/z", "z\n")},
       {write("notes/x", "x\n" + edit)}, "at notes/x", {"K notes/x"}},
      {"a folder inside another made a file there",
       "a/notes", {remove("a/notes"), write("a/notes", file)}, {write("a/notes/y", "y\nmine\n")},
       {write("a/notes/x", "x\n" + edit)}, "at a/notes/x", {"K a/notes/x"}},
      {"the other side's file spelled in another case than the folder",
       "notes", {remove("notes"), write("Notes", file)}, {write("notes/y", "y\nmine\n")},
       {write("notes/x", "x\n" + edit)}, "at notes/x", {"K notes/x"}},
      // Git sees the folder respelled as other files and merges; here the name is one node, and
      // the other side's file takes the respelled folder's files away.
      {"the folder renamed in case on this side",
       "notes", {remove("notes"), write("notes", file)}, {rename("notes", "Notes"), write("Notes/y", "y\nmine\n")},
       {write("Notes/x", "x\n" + edit)}, "at Notes/x", {"K Notes/x"}, false},
      {"this side made the folder a file, the other side edited a file in it",
       "notes", {write("notes/y", "y\ntheirs\n")}, {remove("notes"), write("notes", "mine's file\n")},
       {write("notes", "mine's file\n" + edit)}, "at notes", {"K notes"}},
  };
  for (const Shape &shape : shapes) {
    std::vector<Step> steps = {write(shape.folder + "/x", "x\n"), write(shape.folder + "/y", "y\n"), write("g", "g\n"),
                               commit(), branch("feature")};
    steps.insert(steps.end(), shape.theirs.begin(), shape.theirs.end());
    steps.push_back(commit());
    steps.push_back(switch_to("main"));
    steps.insert(steps.end(), shape.mine.begin(), shape.mine.end());
    steps.push_back(commit());
    steps.insert(steps.end(), shape.user.begin(), shape.user.end());
    steps.push_back(refused(merge("feature"), shape.names));
    steps.push_back(status(shape.listed));
    run_case({shape.name, steps, shape.beside_git});
  }
}

// A folder of the user's holding no file, named as the other branch names one of its folders or
// files in another letter case: it holds none of the user's work, so the switch or merge goes
// ahead and the folder takes the spelling written (git writes beside it and keeps the empty one).
TEST(WorkingCopySteps, AnEmptyFolderInAnotherCaseTakesTheSpellingWritten) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  // main: a.txt; feature: n/new.txt and the file k added. The empty folder is made by writing a
  // file in it and taking the file away.
  const std::vector<Step> two_branches = {write("a.txt", "a\n"), commit(), branch("feature"), write("n/new.txt", "new\n"),
                                          write("k", "k\n"), commit(), switch_to("main")};
  std::vector<Case> cases = {
      {"a switch writing a folder, after a scan saw the empty one",
       {write("N/x.txt", "x\n"), remove("N/x.txt"), status({"A N/"}), switch_to("feature"), staged_status({}), status({}),
        files({"a.txt", "k", "n/new.txt"}), switch_to("main")}},
      {"a switch writing a folder, an empty folder inside the empty one",
       {write("N/lib/x.txt", "x\n"), remove("N/lib/x.txt"), switch_to("feature"), status({"A n/lib/"}),
        files({"a.txt", "k", "n/new.txt"})}},
      {"a switch writing a file where the empty folder is",
       {write("K/lib/x.txt", "x\n"), remove("K/lib"), status({"A K/"}), switch_to("feature"), staged_status({}),
        status({}), files({"a.txt", "k", "n/new.txt"})}},
      // The scan's mark on the empty folder, carried over the merge, asks for a look at what is
      // there now under the new spelling (never for its deletion).
      {"a clean merge writing a folder, after a scan saw the empty one",
       {write("m.txt", "main's own\n"), commit(), write("N/x.txt", "x\n"), remove("N/x.txt"), status({"A N/"}),
        merge("feature"), staged_status({"K n/new.txt"}), status({}), files({"a.txt", "k", "m.txt", "n/new.txt"})}},
      // A move into the folder takes the user's file along from its earlier place: the user's
      // change of its mode refuses the switch, as it does without the empty folder.
      {"a switch moving into the folder a file whose mode the user changed",
       {switch_to("feature"), move("a.txt", "n/a.txt"), commit(), switch_to("main"), chmod("a.txt"), write("N/x.txt", "x\n"),
        remove("N/x.txt"), refused(switch_to("feature"), "at a.txt")}},
      // Where the spelling written stands already, both spellings stay the user's: refused, as
      // for any entry in another case (git writes into the one it spells).
      {"an empty folder beside the user's folder of the spelling written",
       {write("n/mine.txt", "the user's\n"), write("N/x.txt", "x\n"), remove("N/x.txt"), refused(switch_to("feature"), "at N"),
        remove("N"), switch_to("feature")},
       false},
  };
  for (Case &c : cases) c.steps.insert(c.steps.begin(), two_branches.begin(), two_branches.end());
  for (const Case &c : cases) run_case(c);
}

// Two folders of one directory whose names differ only in letter case are one folder here: a
// commit (which stages a change of case as a rename) merges them on disk into the greater
// spelling when nothing of one would come under a name the other holds, and refuses otherwise,
// naming the two, with both left as they were.
TEST(WorkingCopySteps, FoldersInTwoSpellingsAreMergedUnlessANameCollides) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const std::vector<Step> base = {write("src/Lib/run.sh", "run\n"), write("g", "g\n"), commit()};
  std::vector<Case> cases = {
      // The last file of the old folder deleted leaves it empty on disk, where git keeps nothing.
      {"a new folder in another case beside the old one emptied",
       {remove("src/Lib/run.sh"), write("src/lib/e.txt", "e\n"), commit(), status({}),
        files({"g", "src/lib/e.txt"}), diff_from("main@1", {"A src/lib/e.txt", "D src/Lib/run.sh", "M src/lib"})}},
      {"a new folder in another case beside the old one, each holding files of other names",
       {write("src/lib/e.txt", "e\n"), write("src/lib/sub/f.txt", "f\n"), commit(), status({}),
        files({"g", "src/lib/e.txt", "src/lib/run.sh", "src/lib/sub/f.txt"})},
       false},
      {"a folder of one name inside both",
       {write("src/Lib/sub/a.txt", "a\n"), commit(), write("src/lib/sub/b.txt", "b\n"), commit(), status({}),
        files({"g", "src/lib/run.sh", "src/lib/sub/a.txt", "src/lib/sub/b.txt"})},
       false},
      {"a file of one name in both",
       {write("src/lib/run.sh", "another\n"), refused(commit(), "\"src/Lib/run.sh\" and \"src/lib/run.sh\""),
        remove("src/lib"), files({"g", "src/Lib/run.sh"})},
       false},
      {"a file in each whose names differ only in case",
       {write("src/lib/RUN.sh", "another\n"), refused(commit(), "\"src/Lib/run.sh\" and \"src/lib/RUN.sh\""),
        remove("src/Lib/run.sh"), commit(), files({"g", "src/lib/RUN.sh"})},
       false},
      {"a folder in one where the other has a file of its name",
       {write("src/lib/run.sh/x.txt", "x\n"), refused(commit(), "src/lib/run.sh"), remove("src/lib")},
       false},
  };
  for (Case &c : cases) c.steps.insert(c.steps.begin(), base.begin(), base.end());
  for (const Case &c : cases) run_case(c);
}

// A file moved with the move call into a new folder and moved back leaves only that empty folder
// staged, which a commit need not record: a merge goes ahead as a switch does, and the folder
// stays on disk as the user's.
TEST(WorkingCopySteps, AMergeGoesAheadBesideAMoveTakenBack) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const std::vector<Case> cases = {
      {"a file moved into a new folder and back, then a clean merge",
       {write("a.txt", "a\n"), write("b.txt", "b\n"), commit(), branch("feature"), write("b.txt", "b on feature\n"),
        commit(), switch_to("main"), write("m.txt", "main's own\n"), commit(), move("a.txt", "new/moved.txt"),
        move("new/moved.txt", "a.txt"), merge("feature"), status({"A new/"}), files({"a.txt", "b.txt", "m.txt"})}},
  };
  for (const Case &c : cases) run_case(c);
}

// Names of 246 to 255 bytes leave no room for the temporary name's suffix.
TEST(WorkingCopySteps, NamesAtTheLengthLimitAreCheckedOutSwitchedMergedAndReset) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const std::string n246 = std::string(242, 'n') + ".bin", n255 = std::string(251, 'm') + ".txt",
                    bare = std::string(255, 'b'), deep = "d/" + std::string(250, 'e');
  const std::vector<Case> cases = {
      {"added on a branch, switched to and away",
       {write("a.txt", "a\n"), commit(), branch("feature"), write(n246, "246\n"), write(n255, "255\n"),
        write(bare, "bare\n"), write(deep, "deep\n"), commit(), switch_to("main"), switch_to("feature"),
        write(n246, "edited\n"), commit(), switch_to("main")}},
      {"merged in",
       {write("a.txt", "a\n"), commit(), branch("feature"), write(n255, "255\n"), write(deep, "deep\n"), commit(),
        switch_to("main"), write("main.txt", "main's own\n"), commit(), merge("feature"), switch_to("feature"),
        write(n255, "255 again\n"), commit(), switch_to("main"), merge("feature")}},
      {"reset",
       {write(n246, "246\n"), commit(), write(n246, "the user's edit\n"), reset(n246), status({})}},
  };
  for (const Case &c : cases) run_case(c);
}

// The user replaced a tracked file by a folder holding a new file of their own.
TEST(WorkingCopySteps, AFolderInPlaceOfATrackedFileIsTheUsersWork) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const std::vector<Step> replaced = {write("notes", "tracked\n"), write("z.txt", "z\n"), write("keep.txt", "k\n"),
                                      commit(), branch("other"), remove("notes"), remove("z.txt"), commit(),
                                      switch_to("main"), remove("notes"), write("notes/inner.txt", "the user's\n")};
  std::vector<Case> cases = {
      {"a switch to a branch that deletes the file",
       {status({"A notes/", "A notes/inner.txt", "D notes"}), refused(switch_to("other"), "Local modifications"),
        status({"A notes/", "A notes/inner.txt", "D notes"})}},
      // git gives the file back and throws the folder's file away.
      {"a reset of the file", {refused(reset("notes"), "Unable to reset notes"), refused(reset(""), "Unable to reset notes")},
       false},
      {"an empty folder in its place makes way",
       {remove("notes/inner.txt"), switch_to("other"), switch_to("main"), remove("notes"), write("notes/x", "x\n"),
        remove("notes/x"), reset("notes")},
       false},
  };
  for (Case &c : cases) c.steps.insert(c.steps.begin(), replaced.begin(), replaced.end());
  // The other way round: the target has a file where the user's folder holds a file of theirs.
  cases.push_back({"a switch to a branch where a file replaces a folder holding the user's file",
                   {write("box/a.txt", "a\n"), commit(), branch("other"), remove("box"), write("box", "a file\n"),
                    commit(), switch_to("main"), write("box/mine.txt", "the user's\n"),
                    refused(switch_to("other"), "Local modifications"), remove("box/mine.txt"), switch_to("other")}});
  // A folder committed where a file was: the deletion of what it held is listed.
  cases.push_back({"a committed folder replaced by a file",
                   {write("f/inner.txt", "inner\n"), write("keep.txt", "k\n"), commit(), remove("f"),
                    write("f", "a file now\n"), commit(), diff_from("main@1", {"A f", "D f", "D f/inner.txt"})}});
  for (const Case &c : cases) run_case(c);
}

// The user replaced a tracked folder by a file: the file is a change of that tracked path,
// which a reset takes back, of the folder or of the whole tree, as git does; where the folder
// holds no file, the reset refuses and keeps the file.
TEST(WorkingCopySteps, AFileInPlaceOfATrackedFolderIsResetToTheFolder) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const std::vector<Step> replaced = {write("src/run.sh", "tracked\n"), write("keep.txt", "k\n"), commit(),
                                      remove("src"), write("src", "a file now\n")};
  std::vector<Case> cases = {
      {"a reset of the whole tree", {reset(""), status({})}},
      {"a reset of the folder", {reset("src"), status({})}},
      {"a reset of the whole tree, the folder's file moved elsewhere first",
       {remove("src"), write("moved.sh", "tracked\n"), write("src", "a file now\n"), reset(""),
        status({"A moved.sh"})}},
      // A folder committed without files gives the file nothing to make way for: its bytes are
      // in no revision, and git, which keeps no folders, leaves it. The reset refuses, naming it,
      // and goes through once it is moved away.
      {"a reset where the folder was committed emptied",
       {remove("src"), write("src/x", "x\n"), remove("src/x"), commit(), remove("src"), write("src", "the user's\n"),
        refused(reset(""), "Unable to reset src: it is a file"), refused(reset("src"), "Unable to reset src: it is a file"),
        remove("src"), reset(""), status({})},
       false},
  };
  for (Case &c : cases) c.steps.insert(c.steps.begin(), replaced.begin(), replaced.end());
  for (const Case &c : cases) run_case(c);
}

// A rename of letter case on one branch of what reached the other branch through a merge: the
// merge numbers the nodes it brings in an order of its own, folders too, and switching each way
// still gives each branch's spelling.
TEST(WorkingCopySteps, SwitchingOverARenameInCaseOfWhatAMergeBroughtIn) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const std::vector<Step> merged = {write("readme.txt", "r\n"), commit(), branch("docs"),
                                    write("k/main.c/inner.txt", "inner\n"), write("z.txt", "z\n"), commit(),
                                    switch_to("main"), merge("docs")};
  std::vector<Case> cases = {
      {"a file in a folder the merge brought, renamed on the merged branch",
       {switch_to("docs"), rename("k/main.c/inner.txt", "k/main.c/Inner.txt"), commit(), switch_to("main"),
        status({}), switch_to("docs"), status({}), switch_to("main")}},
      {"the folder the merge brought, renamed on the merged branch",
       {switch_to("docs"), rename("k/main.c", "k/Main.c"), commit(), switch_to("main"), status({}),
        switch_to("docs"), status({})}},
      {"a file in a folder the merge brought, renamed on the branch that merged",
       {rename("k/main.c/inner.txt", "k/main.c/INNER.txt"), commit(), switch_to("docs"), status({}),
        switch_to("main"), status({})}},
      {"a file the merge brought into a folder both had, renamed on the merged branch",
       {switch_to("docs"), rename("z.txt", "Z.txt"), commit(), switch_to("main"), status({}), switch_to("docs")}},
  };
  for (Case &c : cases) c.steps.insert(c.steps.begin(), merged.begin(), merged.end());
  for (const Case &c : cases) run_case(c);
}

// A branch that moved something away with the move call and put something new in its place:
// a switch to it moves the old entry out before it writes the new one there.
TEST(WorkingCopySteps, SwitchingToABranchThatFilledAPlaceAMoveLeft) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const std::vector<Case> cases = {
      {"a file moved into another folder, a folder made in its place",
       {write("readme.txt", "r\n"), write("données", "a file\n"), commit(), branch("docs"),
        move("données", "k/data.bin"), write("données/readme.txt", "in the folder\n"), commit(), switch_to("main"),
        switch_to("docs"), status({}), switch_to("main")}},
      {"a folder moved away, a file made in its place",
       {write("readme.txt", "r\n"), write("d/x.txt", "x\n"), commit(), branch("docs"), move("d", "e/d2"),
        write("d", "a file now\n"), commit(), switch_to("main"), switch_to("docs"), status({}), switch_to("main")}},
      {"a file moved away, another file moved into its place",
       {write("a.txt", "a\n"), write("b.txt", "b\n"), write("k/k.txt", "k\n"), commit(), branch("docs"),
        move("b.txt", "k/c.txt"), move("a.txt", "b.txt"), commit(), switch_to("main"), switch_to("docs"), status({}),
        switch_to("main")}},
  };
  for (const Case &c : cases) run_case(c);
}

// A root reset that meets a folder in place of a file among many others: the reset stops there
// and says why, also when the rest of the tree is still being walked.
TEST(WorkingCopySteps, ARootResetStoppedByOnePathSaysWhichAndWhy) {
  std::vector<Step> steps = {write("a0", "tracked\n")};
  for (int folder = 0; folder < 300; ++folder) {
    for (int file = 0; file < 4; ++file) {
      steps.push_back(write("d" + std::to_string(folder) + "/e/f" + std::to_string(file), std::to_string(file) + "\n"));
    }
  }
  steps.push_back(commit());
  steps.push_back(remove("a0"));
  steps.push_back(write("a0/inner.txt", "the user's\n"));
  steps.push_back(refused(reset(""), "Unable to reset a0"));
  run_case({"a root reset", steps, false});
}

}  // namespace

namespace {

// The user's work that a switch must keep where git keeps it, and refuse where git refuses.
TEST(WorkingCopySteps, ASwitchKeepsTheUsersUncommittedWork) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const std::string long_name = std::string(246, 'l') + ".txt";
  // main: a.txt, b.txt, c.txt, d/x.txt, d/e/y.txt, the long name; feature: b.txt changed, c.txt
  // and d deleted, n/new.txt added.
  const std::vector<Step> two_branches = {
      write("a.txt", "a\n"), write("b.txt", "b\n"), write("c.txt", "c\n"), write("d/x.txt", "x\n"),
      write("d/e/y.txt", "y\n"), write(long_name, "long\n"), commit(), branch("feature"),
      write("b.txt", "b on feature\n"), remove("c.txt"), remove("d"), write("n/new.txt", "new\n"), commit(),
      switch_to("main")};
  std::vector<Case> cases = {
      {"an edit of a file both branches hold alike",
       {write("a.txt", "the user's edit\n"), switch_to("feature"), status({"K a.txt"}), commit(), switch_to("main")}},
      {"an edit of a long name both branches hold alike",
       {write(long_name, "the user's edit\n"), switch_to("feature"), status({"K " + long_name}), commit(),
        switch_to("main")}},
      {"a file moved with the move call and moved back",
       {move("a.txt", "moved.txt"), move("moved.txt", "a.txt"), status({}), switch_to("feature"), status({}),
        switch_to("main")}},
      {"an untracked file in a folder the target deletes",
       {write("d/mine.txt", "the user's\n"), switch_to("feature"), status({"A d/", "A d/mine.txt"}), switch_to("main")}},
      {"an untracked file deep in a folder the target deletes",
       {write("d/e/f/mine.txt", "the user's\n"), switch_to("feature"),
        status({"A d/", "A d/e/", "A d/e/f/", "A d/e/f/mine.txt"}), switch_to("main")}},
      {"an untracked long name in a folder the target deletes",
       {write("d/" + long_name, "the user's\n"), switch_to("feature"), status({"A d/", "A d/" + long_name}),
        switch_to("main")}},
      {"an untracked file in a folder the target adds",
       {write("n/mine.txt", "the user's\n"), switch_to("feature"), status({"A n/mine.txt"}), switch_to("main")}},
      {"an edit of a file in a folder the target deletes",
       {write("d/e/y.txt", "the user's edit\n"), refused(switch_to("feature"), "d/e/y.txt"), status({"K d/e/y.txt"}),
        commit(), switch_to("feature"), switch_to("main")}},
      {"an edit of a file the target changes",
       {write("b.txt", "the user's edit\n"), refused(switch_to("feature"), "b.txt"), status({"K b.txt"}), commit(),
        switch_to("feature"), status({}), switch_to("main")}},
      {"a file deleted that the target changes",
       {remove("b.txt"), switch_to("feature"), status({}), switch_to("main")}},
      {"a file deleted that both branches hold alike",
       {remove("a.txt"), switch_to("feature"), status({"D a.txt"}), commit(), switch_to("main")}},
      {"an untracked file where the target adds one",
       {write("n/new.txt", "the user's\n"), refused(switch_to("feature"), "n/new.txt"), status({"A n/", "A n/new.txt"}),
        remove("n"), switch_to("feature")}},
      {"a file both hold alike replaced by a folder of the user's",
       {remove("a.txt"), write("a.txt/inner.txt", "the user's\n"), switch_to("feature"),
        status({"A a.txt/", "A a.txt/inner.txt", "D a.txt"}), switch_to("main")}},
      {"an untracked file in another letter case where the target adds one",
       {write("n/NEW.txt", "the user's\n"), refused(switch_to("feature"), "n/NEW.txt"), status({"A n/", "A n/NEW.txt"}),
        commit(), switch_to("feature")},
       false},
      {"an untracked folder in another letter case where the target adds one",
       {write("N/mine.txt", "the user's\n"), refused(switch_to("feature"), "at N"), status({"A N/", "A N/mine.txt"}),
        commit(), switch_to("feature")},
       false},
      // The user's rename of case is the file or folder under another spelling: writing the
      // stored one beside it would leave two names no revision can hold.
      {"a file renamed in case on disk that the target changes",
       {rename("b.txt", "B.txt"), refused(switch_to("feature"), "at B.txt"), status({"M B.txt"}), commit(),
        switch_to("feature"), files({"a.txt", "b.txt", long_name, "n/new.txt"}), switch_to("main")},
       false},
      {"a folder renamed in case on disk that the target changes a file of",
       {switch_to("feature"), write("d/x.txt", "x again\n"), commit(), switch_to("main"), rename("d", "D"),
        refused(switch_to("feature"), "at D"), status({"M D/"}), commit(), switch_to("feature"), switch_to("main")},
       false},
      // What the target deletes is gone already; the folder stays as the user's, until a switch
      // would write the stored spelling beside it.
      {"a folder renamed in case on disk that the target deletes",
       {rename("d", "D"), switch_to("feature"), status({"A D/", "A D/e/", "A D/e/y.txt", "A D/x.txt"}),
        refused(switch_to("main"), "at D"), remove("D"), switch_to("main")},
       false},
      {"a mode change of a file both branches hold alike",
       {chmod("a.txt"), switch_to("feature"), status({"K a.txt"}), commit(), switch_to("main")}},
      {"a mode change of a file the target changes",
       {chmod("b.txt"), refused(switch_to("feature"), "b.txt"), status({"K b.txt"}), commit(), switch_to("feature")}},
      {"a mode change of a file the target deletes",
       {chmod("c.txt"), refused(switch_to("feature"), "c.txt"), status({"K c.txt"}), commit(), switch_to("feature")}},
      {"a mode change of a file in a folder the target deletes",
       {chmod("d/x.txt"), refused(switch_to("feature"), "d/x.txt"), status({"K d/x.txt"}), commit(),
        switch_to("feature")}},
      {"a file moved with the move call into a new folder and moved back",
       {move("a.txt", "new/moved.txt"), move("new/moved.txt", "a.txt"), switch_to("feature"), status({"A new/"}), switch_to("main")}},
      {"a file the target changes replaced by a folder of the user's",
       {remove("b.txt"), write("b.txt/inner.txt", "the user's\n"), refused(switch_to("feature"), "b.txt"),
        status({"A b.txt/", "A b.txt/inner.txt", "D b.txt"}), remove("b.txt"), switch_to("feature")}},
  };
  for (Case &c : cases) c.steps.insert(c.steps.begin(), two_branches.begin(), two_branches.end());
  for (const Case &c : cases) run_case(c);
}

// A file or folder the user renamed in letter case on disk only is the tracked node under another
// spelling: a reset takes the rename back with the rest, rather than write the stored name beside
// it. Git, which tracks both spellings as two names, keeps the user's spelling as a new file.
TEST(WorkingCopySteps, AResetTakesBackARenameOfCaseMadeOnDisk) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const std::vector<Step> committed = {write("a.txt", "a\n"), write("d/x.txt", "x\n"), write("d/y.txt", "y\n"),
                                       commit()};
  std::vector<Case> cases = {
      {"a file, the whole tree reset", {rename("a.txt", "A.txt"), reset(""), files({"a.txt", "d/x.txt", "d/y.txt"}),
                                        status({})}, false},
      {"a file edited too, the whole tree reset",
       {rename("a.txt", "A.txt"), write("A.txt", "the user's\n"), reset(""), files({"a.txt", "d/x.txt", "d/y.txt"}),
        status({})}, false},
      {"a file, the file reset", {rename("a.txt", "A.txt"), reset("a.txt"), files({"a.txt", "d/x.txt", "d/y.txt"}),
                                   status({})}, false},
      {"a folder with a file edited, the whole tree reset",
       {rename("d", "D"), write("D/x.txt", "the user's\n"), reset(""), files({"a.txt", "d/x.txt", "d/y.txt"}),
        status({})}, false},
      {"a folder, the folder reset", {rename("d", "D"), reset("d"), files({"a.txt", "d/x.txt", "d/y.txt"}), status({})},
       false},
      // Two renames one below the other, in either order: both stored spellings come back.
      {"a folder, then a file in it, the whole tree reset",
       {rename("d", "D"), rename("D/x.txt", "D/X.txt"), reset(""), files({"a.txt", "d/x.txt", "d/y.txt"}), status({})},
       false},
      {"a file, then its folder, the whole tree reset",
       {rename("d/x.txt", "d/X.txt"), rename("d", "D"), reset(""), files({"a.txt", "d/x.txt", "d/y.txt"}), status({})},
       false},
      // Only the file is reset: it is written in the folder as the user spells it.
      {"a folder with a file edited, the file reset",
       {rename("d", "D"), write("D/x.txt", "the user's\n"), reset("d/x.txt"), files({"D/x.txt", "D/y.txt", "a.txt"}),
        status({"M D/"})}, false},
  };
  for (Case &c : cases) c.steps.insert(c.steps.begin(), committed.begin(), committed.end());
  for (const Case &c : cases) run_case(c);
}

}  // namespace

namespace {

// One branch renames a file in letter case, the other puts a folder of that name in its place:
// a switch each way deletes the one kind before it makes the other, whatever the spelling.
TEST(WorkingCopySteps, SwitchingBetweenAFileRenamedInCaseAndAFolderOfThatName) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const std::vector<Step> base = {write("a.txt", "a\n"), write("src/data.bin", "data\n"), write("src/run.sh", "run\n"),
                                  commit(), branch("folder"), remove("src/data.bin"),
                                  write("src/Data.bin/inner.txt", "inner\n"), commit(), switch_to("main"),
                                  branch("renamed"), rename("src/data.bin", "src/Data.bin"), commit()};
  std::vector<Case> cases = {
      {"from the renamed file to the folder and back",
       {switch_to("folder"), status({}), switch_to("renamed"), status({}), switch_to("folder")}},
  };
  for (Case &c : cases) c.steps.insert(c.steps.begin(), base.begin(), base.end());
  // The folder holding the file moved below a new folder of its own name: the file's name is
  // the folder's new name.
  const std::vector<Step> nested = {write("a.txt", "a\n"), write("src/Data.bin", "data\n"), write("src/run.sh", "run\n"),
                                    commit(), branch("renamed"), switch_to("main"), move("src", "moved"),
                                    move("moved", "src/Data.bin"), commit(), switch_to("renamed")};
  std::vector<Case> more = {
      {"a file renamed in case and back, then to the folder moved below its name",
       {rename("src/Data.bin", "src/data.bin"), commit(), rename("src/data.bin", "src/Data.bin"), commit(),
        switch_to("main"), status({}), switch_to("renamed"), status({}), switch_to("main")}},
      {"a file renamed in case, then to the folder moved below its old name",
       {rename("src/Data.bin", "src/data.bin"), commit(), switch_to("main"), status({}), switch_to("renamed"),
        status({}), switch_to("main")}},
      {"the file as it was, to the folder moved below its name",
       {switch_to("main"), status({}), switch_to("renamed"), status({})}},
  };
  for (Case &c : more) c.steps.insert(c.steps.begin(), nested.begin(), nested.end());
  cases.insert(cases.end(), more.begin(), more.end());
  // Here the file is in the folder of its name already: the merge's move of it is no rename
  // into that folder.
  cases.push_back({"a rename in case merged into a file moved below a folder of its name",
                   {write("readme.txt", "r\n"), write("k/x", "x\n"), commit(), branch("topic"), rename("k/x", "k/X"),
                    commit(), switch_to("main"), move("k", "k aside"), move("k aside", "k/x"), commit(),
                    rename("k", "K"), write("K/x/x", "x edited\n"), commit(), merge("topic"), files({"K/x/x", "K/x~theirs", "readme.txt"}),
                    abort(), files({"K/x/x", "readme.txt"}), status({})},
                   false});
  for (const Case &c : cases) run_case(c);
}

}  // namespace

namespace {

// A folder that reached one branch through a merge, then renamed in letter case on one of the
// two: the branches hold it as two folders of one name, and the file in it as one node, so a
// switch moves the file from the one spelling's folder into the other's, leaving no copy behind.
TEST(WorkingCopySteps, SwitchingAwayFromAFolderRenamedInCase) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const std::vector<Step> merged = {write("readme.txt", "r\n"), commit(), branch("docs"),
                                    write("deep/a/b/r.txt", "r\n"), write("z.txt", "z\n"), commit(),
                                    switch_to("main"), merge("docs")};
  std::vector<Case> cases = {
      {"the folder renamed on the merged branch, the file edited on the other",
       {write("deep/a/b/r.txt", "edited on main\n"), commit(), switch_to("docs"), rename("deep", "Deep"), commit(),
        switch_to("main"), status({}), switch_to("docs"), status({}), switch_to("main")}},
      {"the folder renamed on the merged branch, the file edited there",
       {switch_to("docs"), rename("deep", "Deep"), write("Deep/a/b/r.txt", "edited on docs\n"), commit(),
        switch_to("main"), status({}), switch_to("docs"), status({}), switch_to("main")}},
      {"the folder renamed on the branch that merged, the file edited on the other",
       {rename("deep", "Deep"), commit(), switch_to("docs"), write("deep/a/b/r.txt", "edited on docs\n"), commit(),
        switch_to("main"), status({}), switch_to("docs"), status({}), switch_to("main")}},
  };
  for (Case &c : cases) c.steps.insert(c.steps.begin(), merged.begin(), merged.end());
  for (const Case &c : cases) run_case(c);
}


// A folder renamed in letter case carries what it holds into the new spelling. Where the user
// made a folder of that spelling beside the old one, a switch or a merge puts the tracked files
// into it beside the user's, as git writes them into a folder it finds; a name the two would
// share is the user's work in the way, and the call is refused, naming it, with both folders as
// they were. A folder the user already gave the new spelling on disk is the tracked one itself.
TEST(WorkingCopySteps, AFolderRenamedInCaseTakesInTheUsersFolderOfThatSpelling) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const std::vector<Step> renamed = {write("Dir/a", "a\n"), write("Dir/sub/s", "s\n"), write("g", "g\n"),
                                     write(".dravignore", "*.log\n"), commit(), branch("feature"),
                                     rename("Dir", "dir"), commit(), switch_to("main")};
  // The tracked folder of the new spelling is also mine's after the merge: what a switch
  // checks, the merge checks and writes the same way.
  const std::vector<Step> merged = {write("g", "g2\n"), commit()};
  struct Call {
    const char *name;
    Step step;
    std::vector<Step> before;
  };
  const std::vector<Call> calls = {{"switch", switch_to("feature"), {}}, {"merge", merge("feature"), merged}};
  const std::vector<std::string> tracked = {".dravignore", "dir/a", "dir/sub/s", "g"};
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> out = tracked;
    out.insert(out.end(), extra.begin(), extra.end());
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const Call &call : calls) {
    SCOPED_TRACE(call.name);
    const Step refused_call = refused(call.step, "");
    const auto refusing = [&](std::string names) {
      Step step = refused_call;
      step.names = std::move(names);
      return step;
    };
    const std::vector<std::string> untouched = {".dravignore", "Dir/a", "Dir/sub/s", "g"};
    const auto as_before = [&](std::vector<std::string> extra) {
      std::vector<std::string> out = untouched;
      out.insert(out.end(), extra.begin(), extra.end());
      std::sort(out.begin(), out.end());
      return out;
    };
    std::vector<Case> cases = {
        {"the user's folder holding other names",
         {write("dir/b", "the user's\n"), call.step, files(with({"dir/b"})), status({"A dir/b"})}},
        {"the user's folder holding a folder of one name with the tracked one",
         {write("dir/sub/t", "the user's\n"), call.step, files(with({"dir/sub/t"})), status({"A dir/sub/t"})}},
        {"the user's folder holding an ignored file",
         {write("dir/build.log", "the user's\n"), call.step, files(with({"dir/build.log"})), status({})}},
        {"the user's folder holding a file of a tracked name",
         {write("dir/a", "the user's\n"), refusing("dir/a"), files(as_before({"dir/a"})), remove("dir"), call.step,
          files(tracked)}},
        {"the user's folder holding a file of a tracked name deep down",
         {write("dir/sub/s", "the user's\n"), write("dir/b", "the user's\n"), refusing("dir/sub/s"),
          files(as_before({"dir/b", "dir/sub/s"})), remove("dir"), call.step, files(tracked)}},
        // The tracked folder under the new spelling already: git sees the user's files in its way.
        {"the folder renamed so on disk by the user",
         {rename("Dir", "dir"), call.step, files(tracked), status({})},
         false},
    };
    for (Case &c : cases) {
      c.steps.insert(c.steps.begin(), call.before.begin(), call.before.end());
      c.steps.insert(c.steps.begin(), renamed.begin(), renamed.end());
    }
    for (const Case &c : cases) run_case(c);
  }
}


// The same the other way: a revert of the rename, or a reset of the branch to the revision
// before it, gives the folder its old spelling back beside a folder of the user's of that
// spelling, which it takes in, or is refused over a name the two share, as git is.
TEST(WorkingCopySteps, AFolderGivenItsOldCaseBackTakesInTheUsersFolderOfThatSpelling) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const std::vector<Step> renamed = {write("Dir/a", "a\n"), write("Dir/sub/s", "s\n"), write("g", "g\n"), commit(),
                                     rename("Dir", "dir"), commit()};
  const std::vector<std::string> tracked = {"Dir/a", "Dir/sub/s", "g"};
  for (const Step &call : {revert_last(), branch_back()}) {
    SCOPED_TRACE(call.op == Op::revert_last ? "revert" : "branch reset");
    const auto refusing = [&](std::string names) { return refused(call, std::move(names)); };
    std::vector<Case> cases = {
        {"the user's folder holding other names",
         {write("Dir/b", "the user's\n"), call, files({"Dir/a", "Dir/b", "Dir/sub/s", "g"}), status({"A Dir/b"})}},
        {"the user's folder holding a file of a tracked name",
         {write("Dir/a", "the user's\n"), refusing("Dir/a"), files({"Dir/a", "dir/a", "dir/sub/s", "g"}),
          remove("Dir"), call, files(tracked)}},
    };
    for (Case &c : cases) c.steps.insert(c.steps.begin(), renamed.begin(), renamed.end());
    for (const Case &c : cases) run_case(c);
  }
}

// The same folder renamed in case beside the user's folder of the new spelling, in a switch that
// keeps the user's work or one that overwrites it: the user's folder joins the renamed one all
// the same, and a name the two share goes to one of them. Overwriting, the revision's entry
// stays and the user's of that very name goes, as git's forced checkout does. Keeping, the user's entry takes the place of the tracked file
// as the revision has it; where that file holds edits too, or is a folder, both cannot be kept
// and the switch is refused, naming the user's entry, as git refuses.
TEST(WorkingCopySteps, AFolderRenamedInCaseSettlesTheUsersFolderInASwitchThatKeepsOrOverwritesTheUsersWork) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const std::vector<Step> renamed = {write("Dir/a", "a\n"), write("Dir/sub/s", "s\n"), write("g", "g\n"),
                                     write(".dravignore", "*.log\n"), commit(), branch("feature"),
                                     rename("Dir", "dir"), commit(), switch_to("main")};
  const std::vector<std::string> tracked = {".dravignore", "dir/a", "dir/sub/s", "g"};
  const std::vector<std::string> untouched = {".dravignore", "Dir/a", "Dir/sub/s", "g"};
  const auto with = [](std::vector<std::string> paths, std::vector<std::string> extra) {
    paths.insert(paths.end(), extra.begin(), extra.end());
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  const Step overwriting = switch_overwriting("feature"), keeping = switch_keeping("feature");
  std::vector<Case> cases = {
      {"overwriting: the user's file of a tracked name beside one of another",
       {write("dir/a", "the user's\n"), write("dir/b", "the user's\n"), overwriting, files(with(tracked, {"dir/b"})),
        status({"A dir/b"})}},
      {"overwriting: the user's file of a tracked name deep down",
       {write("dir/sub/s", "the user's\n"), write("dir/sub/t", "the user's\n"), overwriting,
        files(with(tracked, {"dir/sub/t"})), status({"A dir/sub/t"})}},
      {"overwriting: the user's folder where the tracked folder has a file",
       {write("dir/a/u", "the user's\n"), overwriting, files(tracked), status({})}},
      {"keeping: the user's file of a tracked name",
       {write("dir/a", "the user's\n"), write("dir/b", "the user's\n"), keeping, files(with(tracked, {"dir/b"})),
        status({"A dir/b", "K dir/a"})},
       false},
      {"keeping: the user's file of a tracked name deep down",
       {write("dir/sub/s", "the user's\n"), keeping, files(tracked), status({"K dir/sub/s"})},
       false},
      {"keeping: the user's file of a tracked name whose tracked file holds edits too",
       {write("Dir/a", "edited\n"), write("dir/a", "the user's\n"), refused(keeping, "dir/a"),
        files(with(untouched, {"dir/a"})), remove("dir"), write("Dir/a", "a\n"), keeping, files(tracked), status({})}},
      {"keeping: the user's file where the tracked folder has a folder",
       {write("dir/sub", "the user's\n"), refused(keeping, "dir/sub"), files(with(untouched, {"dir/sub"})),
        remove("dir"), keeping, files(tracked), status({})}},
  };
  for (Case &c : cases) c.steps.insert(c.steps.begin(), renamed.begin(), renamed.end());
  for (const Case &c : cases) run_case(c);
}

// A switch that keeps the user's work moves what the target moves, a folder renamed in case and
// a file moved with the move call, and writes the target's changes below the renamed folder,
// as a plain switch does: nothing at a move's new place is no deletion of the user's. An edit
// of a file in the renamed folder stays, under the folder's new spelling (git refuses those: to
// it the files of a renamed folder are deleted and added).
TEST(WorkingCopySteps, ASwitchThatKeepsTheUsersWorkMovesWhatTheTargetMoves) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const std::vector<Step> moved = {write("Dir/a", "a\n"), write("Dir/b", "b\n"), write("f", "f\n"), commit(),
                                   branch("feature"), rename("Dir", "dir"), write("dir/a", "a on feature\n"),
                                   move("f", "g"), write("g", "g on feature\n"), commit(), switch_to("main")};
  const std::vector<std::string> target = {"dir/a", "dir/b", "g"};
  std::vector<Case> cases = {
      {"a clean tree", {switch_keeping("feature"), files(target), status({})}},
      {"the user's edit of a file the renamed folder holds and the target leaves",
       {write("Dir/b", "the user's\n"), switch_keeping("feature"), files(target), status({"K dir/b"})},
       false},
      {"the user's edit of a file the target changes below the renamed folder",
       {write("Dir/a", "the user's\n"), switch_keeping("feature"), files(target), status({"K dir/a"})},
       false},
      // The user's file stands where the target moves one in: it stays as the user's edit of the
      // target's file, and the file still leaves its earlier place (git refuses the switch).
      {"the user's new file where the target moves a file in",
       {write("g", "the user's\n"), switch_keeping("feature"), files(target), status({"K g"})},
       false},
      {"the user's new file where the target moves a file in, and an edit at its earlier place",
       {write("g", "the user's\n"), write("f", "the user's edit\n"), switch_keeping("feature"),
        files({"dir/a", "dir/b", "f", "g"}), status({"A f", "K g"})},
       false},
  };
  for (Case &c : cases) c.steps.insert(c.steps.begin(), moved.begin(), moved.end());
  for (const Case &c : cases) run_case(c);
}

// A folder and one inside it both renamed in letter case, the user's folder of the new outer
// spelling holding one of the new inner spelling: the two pairs are one folder each to be, and
// the user's files join the tracked ones there, as git writes them beside each other. A name the
// inner two share is settled as for one folder: refused, naming it, by a switch or a merge, the
// user's file kept by a switch that keeps the user's work, the revision's by one that overwrites
// it.
TEST(WorkingCopySteps, AFolderAndOneInsideItRenamedInCaseTakeInTheUsersFoldersOfThoseSpellings) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const std::vector<Step> renamed = {write("Dir/a", "a\n"), write("Dir/Sub/s", "s\n"), write("g", "g\n"), commit(),
                                     branch("feature"), rename("Dir", "dir"), rename("dir/Sub", "dir/sub"), commit(),
                                     switch_to("main")};
  const std::vector<Step> merged = {write("g", "g2\n"), commit()};
  struct Call {
    const char *name;
    Step step;
    std::vector<Step> before;
  };
  const std::vector<Call> calls = {{"switch", switch_to("feature"), {}},
                                   {"merge", merge("feature"), merged},
                                   {"switch keeping the user's work", switch_keeping("feature"), {}}};
  const std::vector<std::string> tracked = {"dir/a", "dir/sub/s", "g"};
  const std::vector<std::string> untouched = {"Dir/Sub/s", "Dir/a", "dir/sub/s", "g"};
  std::vector<Case> cases;
  for (const Call &call : calls) {
    Step refusal = refused(call.step, "dir/sub/s");
    std::vector<Case> made = {
        {"the user's file beside the tracked one",
         {write("dir/sub/t", "the user's\n"), call.step, files({"dir/a", "dir/sub/s", "dir/sub/t", "g"}),
          status({"A dir/sub/t"})}},
        {"the user's file of the tracked one's name",
         {write("dir/sub/s", "the user's\n"), refusal, files(untouched), remove("dir"), call.step, files(tracked)}},
    };
    if (call.step.op == Op::switch_keeping) {
      // Kept, the user's file takes the place of the tracked one as the revision has it.
      made.back() = {"the user's file of the tracked one's name",
                     {write("dir/sub/s", "the user's\n"), call.step, files(tracked), status({"K dir/sub/s"})},
                     false};
    }
    for (Case &c : made) {
      c.name = call.name;
      c.steps.insert(c.steps.begin(), call.before.begin(), call.before.end());
      c.steps.insert(c.steps.begin(), renamed.begin(), renamed.end());
      cases.push_back(std::move(c));
    }
  }
  cases.push_back({"switch overwriting the user's work",
                   {write("dir/sub/s", "the user's\n"), write("dir/sub/t", "the user's\n"),
                    switch_overwriting("feature"), files({"dir/a", "dir/sub/s", "dir/sub/t", "g"}),
                    status({"A dir/sub/t"})}});
  cases.back().steps.insert(cases.back().steps.begin(), renamed.begin(), renamed.end());
  for (const Case &c : cases) run_case(c);
}

// A switch that keeps the user's work over a folder the target moves elsewhere: the tracked
// files leave the old folder, which goes with them when nothing of the user's is left in it, as
// in a plain switch (an empty folder left behind was listed as the user's addition), and stays
// holding the user's files otherwise.
TEST(WorkingCopySteps, ASwitchThatKeepsTheUsersWorkTakesAwayTheFolderTheTargetMovedWhenNothingIsLeftInIt) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const std::vector<Step> moved = {write("D/x", "x\n"), write("D/s/y", "y\n"), write("f", "f\n"), commit(),
                                   branch("feature"), rename("D", "E"), rename("f", "g"), commit(), switch_to("main")};
  const std::vector<std::string> target = {"E/s/y", "E/x", "g"};
  std::vector<Case> cases = {
      {"a clean tree", {switch_keeping("feature"), files(target), status({})}},
      {"the user's file in the folder",
       {write("D/u", "the user's\n"), switch_keeping("feature"), files({"D/u", "E/s/y", "E/x", "g"}),
        status({"A D/", "A D/u"})}},
      {"the user's file in a folder inside it",
       {write("D/s/u", "the user's\n"), switch_keeping("feature"), files({"D/s/u", "E/s/y", "E/x", "g"}),
        status({"A D/", "A D/s/", "A D/s/u"})}},
  };
  for (Case &c : cases) c.steps.insert(c.steps.begin(), moved.begin(), moved.end());
  for (const Case &c : cases) run_case(c);
}

// A switch that keeps the user's work to a branch that deleted a folder and renamed a folder
// above it in letter case: the deleted folders, emptied of what was tracked, go under the
// spelling the disk has by then, the target's, as in a plain switch (they were looked for under
// the old spelling and left, listed as the user's additions, and the switch back was refused
// over them); one that holds a file of the user's stays.
TEST(WorkingCopySteps, ASwitchThatKeepsTheUsersWorkTakesAwayTheFoldersTheTargetDeletedInAFolderItRespelled) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const std::vector<Step> base = {write("notes/Src/m/x", "x\n"), write("notes/keep.txt", "k\n"), write("top.txt", "t\n"),
                                  commit(), branch("feature")};
  const std::vector<Step> deleted_then_renamed = {remove("notes/Src"), commit(), rename("notes", "Notes"), commit()};
  const std::vector<Step> back = {switch_keeping("main"), files({"notes/Src/m/x", "notes/keep.txt", "top.txt"}),
                                  status({})};
  const std::vector<std::string> target = {"Notes/keep.txt", "top.txt"};
  struct Shape {
    const char *name;
    std::vector<Step> feature;
    std::vector<Step> then;
    bool beside_git = true;
  };
  const std::vector<Shape> shapes = {
      {"the folder deleted, then the one above renamed", deleted_then_renamed,
       {switch_keeping("feature"), files(target), status({})}},
      {"both in one revision", {remove("notes/Src"), rename("notes", "Notes"), commit()},
       {switch_keeping("feature"), files(target), status({})}},
      {"the one above renamed, then the folder deleted",
       {rename("notes", "Notes"), commit(), remove("Notes/Src"), commit()},
       {switch_keeping("feature"), files(target), status({})}},
      {"a folder inside the deleted one holding the user's file", deleted_then_renamed,
       {write("notes/Src/m/u", "the user's\n"), switch_keeping("feature"),
        files({"Notes/Src/m/u", "Notes/keep.txt", "top.txt"}), status({"A Notes/Src/", "A Notes/Src/m/", "A Notes/Src/m/u"})},
       false},
  };
  for (const Shape &shape : shapes) {
    Case c{shape.name, base, shape.beside_git};
    c.steps.insert(c.steps.end(), shape.feature.begin(), shape.feature.end());
    c.steps.push_back(switch_to("main"));
    c.steps.insert(c.steps.end(), shape.then.begin(), shape.then.end());
    if (shape.beside_git) c.steps.insert(c.steps.end(), back.begin(), back.end());
    run_case(c);
  }
}

// A switch to a branch that moved a folder away and made a new folder in its name in another
// case (`d/p` moved to `aside`, then `d/P` written), also inside a folder it renamed in case:
// the folder left behind goes once emptied, and what the user kept in it joins the target's
// folder under the target's spelling, whichever way the switch treats the user's work. Left
// beside the target's folder, the two spellings were one name the status saw once: the empty
// one was listed as nothing and the next commit took it for the target's folder renamed, and
// the user's file in it was listed as nothing either.
TEST(WorkingCopySteps, ASwitchGivesTheFolderItLeavesTheSpellingOfTheFolderTheTargetMadeInItsName) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Shape {
    const char *name;
    std::vector<Step> feature;  // after the folder moved away
    std::string folder;         // the target's new folder
    std::vector<std::string> target;
  };
  const std::vector<Shape> shapes = {
      {"inside a folder renamed in case",
       {rename("d", "D"), commit(), write("D/P/f.txt", "theirs\n"), commit()},
       "D/P",
       {"D/P/f.txt", "D/keep.txt", "aside/f.txt", "top.txt"}},
      {"in the same folder", {write("d/P/f.txt", "theirs\n"), commit()}, "d/P",
       {"aside/f.txt", "d/P/f.txt", "d/keep.txt", "top.txt"}},
  };
  for (const Shape &shape : shapes) {
    std::vector<Step> made = {write("d/p/f.txt", "a\n"), write("d/keep.txt", "k\n"), write("top.txt", "t\n"), commit(),
                              branch("feature"), move("d/p", "aside"), commit()};
    made.insert(made.end(), shape.feature.begin(), shape.feature.end());
    made.push_back(switch_to("main"));
    std::vector<std::string> with_users = shape.target;
    with_users.push_back(shape.folder + "/u");
    std::sort(with_users.begin(), with_users.end());
    std::vector<std::string> with_mine = shape.target;
    with_mine.push_back("mine.txt");
    std::sort(with_mine.begin(), with_mine.end());
    std::vector<Case> cases = {
        // The user's work elsewhere, committed after the switch: the commit holds that alone.
        {"the user's new file elsewhere, kept",
         {write("mine.txt", "the user's\n"), switch_keeping("feature"), files(with_mine), status({"A mine.txt"}),
          commit(), diff_from("@latest~", {"A mine.txt"}), switch_keeping("main"),
          files({"d/keep.txt", "d/p/f.txt", "top.txt"}), status({})}},
    };
    const std::vector<std::pair<const char *, Step>> calls = {
        {"the user's file in the folder left, a plain switch", switch_to("feature")},
        {"the user's file in the folder left, kept", switch_keeping("feature")},
        {"the user's file in the folder left, overwriting", switch_overwriting("feature")},
    };
    // Git keeps the user's file under the old spelling, beside the target's folder.
    for (const auto &[name, call] : calls)
      cases.push_back({name, {write("d/p/u", "the user's\n"), call, files(with_users), status({"A " + shape.folder + "/u"})},
                       false});
    for (Case &c : cases) {
      const std::string name = std::string(shape.name) + ": " + c.name;
      SCOPED_TRACE(name);
      c.steps.insert(c.steps.begin(), made.begin(), made.end());
      run_case(c);
    }
  }
}

// A switch that overwrites the user's work gives back what the user changed in tracked files
// the target leaves alone, an edit or a deletion, as it overwrites those the target changes, and
// keeps the user's files no revision has, as git's forced checkout does; so too a switch to
// another branch of the same revision, which changes no file at all.
TEST(WorkingCopySteps, ASwitchThatOverwritesTheUsersWorkUndoesTheUsersChangesToFilesTheTargetLeaves) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const std::vector<Step> base = {write("a", "a\n"), write("D/b", "b\n"), write("D/c", "c\n"), write("k", "k\n"),
                                  commit(), branch("feature")};
  const std::vector<Step> changed = {write("k", "k on feature\n"), commit(), switch_to("main")};
  const std::vector<Step> same = {branch("other"), switch_to("main")};
  struct Target {
    const char *name;
    std::vector<Step> made;
    std::string branch;
    std::string k;
  };
  const std::vector<Target> targets = {{"a branch that changes another file", changed, "feature", "k on feature\n"},
                                       {"a branch of the same revision", same, "other", "k\n"}};
  struct Edit {
    const char *name;
    std::vector<Step> steps;
  };
  const std::vector<Edit> edits = {
      {"a tracked file edited", {write("a", "the user's\n")}},
      {"a tracked file deleted", {remove("D/b")}},
      {"a tracked folder deleted", {remove("D")}},
      {"a tracked file edited beside the user's own file", {write("a", "the user's\n"), write("u", "the user's\n")}},
  };
  std::vector<Case> cases;
  for (const Target &target : targets) {
    for (const Edit &edit : edits) {
      Case c{edit.name, base};
      c.steps.insert(c.steps.end(), target.made.begin(), target.made.end());
      c.steps.insert(c.steps.end(), edit.steps.begin(), edit.steps.end());
      const bool users_file = edit.steps.size() > 1;
      std::vector<std::string> tracked = {"D/b", "D/c", "a", "k"};
      if (users_file) tracked.push_back("u");
      c.steps.insert(c.steps.end(), {switch_overwriting(target.branch), files(tracked),
                                     status(users_file ? std::vector<std::string>{"A u"} : std::vector<std::string>{})});
      cases.push_back(std::move(c));
    }
  }
  for (const Case &c : cases) run_case(c);
}

// A switch that overwrites the user's work over an entry of the user's where the target writes
// one of the other kind: a folder where it adds a file, a file where it adds a folder (the file
// in its place or one of its parents). The user's entry goes and the target's is written, as
// git's forced checkout does; a plain switch refuses, naming it, and writes nothing. So too for
// the user's entry spelled in another letter case, which is the same name (git, on a disk that
// tells cases apart, keeps it beside the target's as another name).
TEST(WorkingCopySteps, ASwitchThatOverwritesTheUsersWorkTakesAwayTheUsersEntryOfAnotherKind) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const std::vector<Step> added = {write("g", "g\n"), commit(), branch("feature"), write("d/a", "a\n"),
                                   write("d/k", "k\n"), write("e/f/x", "x\n"), commit(), switch_to("main")};
  const std::vector<std::string> target = {"d/a", "d/k", "e/f/x", "g"};
  struct Shape {
    const char *name;
    std::vector<Step> users;
    std::vector<std::string> on_disk;
    std::string named;
    bool beside_git = true;
  };
  const std::vector<Shape> shapes = {
      {"the user's folder where the target adds a file", {write("d/a/u", "the user's\n")}, {"d/a/u", "g"}, "d/a"},
      {"the user's file where the target adds a folder", {write("e/f", "the user's\n")}, {"e/f", "g"}, "e/f"},
      {"the user's file where the target adds a folder's folder", {write("e", "the user's\n")}, {"e", "g"}, "e"},
      {"the user's folder in another case where the target adds a file", {write("d/A/u", "the user's\n")},
       {"d/A/u", "g"}, "d/A", false},
      {"the user's file in another case where the target adds a folder", {write("e/F", "the user's\n")},
       {"e/F", "g"}, "e/F", false},
      {"the user's file in another case where the target adds a folder's folder", {write("E", "the user's\n")},
       {"E", "g"}, "E", false},
  };
  std::vector<Case> cases;
  for (const Shape &shape : shapes) {
    Case overwriting{shape.name, shape.users};
    overwriting.steps.insert(overwriting.steps.end(), {switch_overwriting("feature"), files(target), status({})});
    Case plain{shape.name, shape.users};
    plain.steps.insert(plain.steps.end(), {refused(switch_to("feature"), shape.named), files(shape.on_disk)});
    for (Case c : {overwriting, plain}) {
      c.beside_git = shape.beside_git;
      c.steps.insert(c.steps.begin(), added.begin(), added.end());
      cases.push_back(std::move(c));
    }
  }
  for (const Case &c : cases) run_case(c);
}

// A switch that overwrites the user's work over an entry of the user's of the same kind as the
// target's, spelled in another letter case: one name, so the target's spelling stands alone. A
// file goes where the target writes its file, as one of the very same spelling is overwritten;
// a folder takes the target's spelling with what the user keeps in it, and only what the target
// writes there replaces the user's entries. Left beside the target's, the two spellings could
// never be staged. A plain switch refuses, naming the user's entry. (git, on a disk that tells
// cases apart, keeps both as two names.)
TEST(WorkingCopySteps, ASwitchThatOverwritesTheUsersWorkGivesTheUsersEntryInAnotherCaseTheTargetsSpelling) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const std::vector<Step> added = {write("g", "g\n"), write("p/y", "y\n"), commit(), branch("feature"),
                                   write("d", "d\n"), write("e/x", "x\n"), write("e/k/y", "y\n"),
                                   write("p/x", "x\n"), write("p/s/x", "x\n"), commit(), switch_to("main")};
  const std::vector<std::string> target = {"d", "e/k/y", "e/x", "g", "p/s/x", "p/x", "p/y"};
  const auto with = [&](std::vector<std::string> kept) {
    kept.insert(kept.end(), target.begin(), target.end());
    std::sort(kept.begin(), kept.end());
    return kept;
  };
  struct Shape {
    const char *name;
    std::vector<Step> users;
    std::vector<std::string> kept;    // the user's files left beside the target's
    std::vector<std::string> status;  // after the switch
    std::string named;                // by the plain switch's refusal
  };
  const std::vector<Shape> shapes = {
      {"the user's file where the target adds a file", {write("D", "the user's\n")}, {}, {}, "D"},
      {"the user's folder where the target adds a folder", {write("E/u", "the user's\n")}, {"e/u"}, {"A e/u"}, "E"},
      {"the user's folder holding a file the target adds",
       {write("E/x", "the user's\n"), write("E/u", "the user's\n")}, {"e/u"}, {"A e/u"}, "E"},
      {"the user's folder holding a file the target adds in another case", {write("E/X", "the user's\n")}, {}, {},
       "E"},
      {"the user's folders one in another where the target adds both", {write("E/K/u", "the user's\n")}, {"e/k/u"},
       {"A e/k/u"}, "E"},
      {"the user's file in a tracked folder where the target adds a file", {write("p/X", "the user's\n")}, {}, {},
       "p/X"},
      {"the user's folder in a tracked folder where the target adds a folder", {write("p/S/u", "the user's\n")},
       {"p/s/u"}, {"A p/s/u"}, "p/S"},
  };
  std::vector<Case> cases;
  for (const Shape &shape : shapes) {
    Case overwriting{shape.name, added, false};
    overwriting.steps.insert(overwriting.steps.end(), shape.users.begin(), shape.users.end());
    overwriting.steps.insert(overwriting.steps.end(),
                             {switch_overwriting("feature"), files(with(shape.kept)), status(shape.status)});
    Case plain{shape.name, added, false};
    plain.steps.insert(plain.steps.end(), shape.users.begin(), shape.users.end());
    plain.steps.push_back(refused(switch_to("feature"), "Local modifications at " + shape.named));
    cases.push_back(std::move(overwriting));
    cases.push_back(std::move(plain));
  }
  for (const Case &c : cases) run_case(c);
}

// Two folders of the user's in two spellings other than the one the target gives its folder:
// both are the user's, and both take the target's spelling, what each holds kept in it, folders
// of one name in any case joined in turn. Only where the two hold two different entries of one
// name (git, on a disk that tells cases apart, keeps all three folders) can the two not become
// one: the entry of the folder met second stays where it is, under its folder's spelling,
// since either name would lose one of the user's files; the stage warns of the two and takes
// neither until the user settles them.
TEST(WorkingCopySteps, ASwitchThatOverwritesTheUsersWorkGivesTwoFoldersOfTheUsersInOtherCasesTheTargetsSpelling) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const std::vector<Step> added = {write("g", "g\n"), commit(), branch("feature"), write("ab/x", "x\n"), commit(),
                                   switch_to("main")};
  struct Shape {
    const char *name;
    std::vector<Step> users;
    std::vector<std::string> files;   // after the switch
    std::vector<std::string> status;  // after it
    std::vector<Step> settled = {};   // what the user does about a clash before the next commit
  };
  const std::vector<Shape> shapes = {
      {"a file in each", {write("AB/u", "the user's\n"), write("Ab/v", "the user's\n")},
       {"ab/u", "ab/v", "ab/x", "g"}, {"A ab/u", "A ab/v"}},
      {"a folder in each in two spellings",
       {write("AB/S/u", "the user's\n"), write("Ab/s/v", "the user's\n"), write("Ab/w", "the user's\n")},
       {"ab/S/u", "ab/S/v", "ab/w", "ab/x", "g"}, {"A ab/S/", "A ab/S/u", "A ab/S/v", "A ab/w"}},
      {"a file the target adds in each",
       {write("AB/x", "the user's\n"), write("Ab/X", "the user's\n"), write("Ab/v", "the user's\n")},
       {"ab/v", "ab/x", "g"}, {"A ab/v"}},
      {"three spellings",
       {write("AB/u", "the user's\n"), write("Ab/v", "the user's\n"), write("aB/w", "the user's\n")},
       {"ab/u", "ab/v", "ab/w", "ab/x", "g"}, {"A ab/u", "A ab/v", "A ab/w"}},
      {"two files of one name",
       {write("AB/u", "the user's\n"), write("Ab/U", "the user's other\n"), write("Ab/v", "the user's\n")},
       {"Ab/U", "ab/u", "ab/v", "ab/x", "g"}, {"A ab/u", "A ab/v"}, {remove("Ab")}},
  };
  std::vector<Case> cases;
  for (const Shape &shape : shapes) {
    Case c{shape.name, added, false};
    c.steps.insert(c.steps.end(), shape.users.begin(), shape.users.end());
    c.steps.insert(c.steps.end(), {switch_overwriting("feature"), files(shape.files), status(shape.status)});
    c.steps.insert(c.steps.end(), shape.settled.begin(), shape.settled.end());
    cases.push_back(std::move(c));
  }
  for (const Case &c : cases) run_case(c);
}

}  // namespace

namespace {

// A switch that keeps the user's work where the user's entry and the target's cannot both stand:
// of two kinds (a folder where the target writes a file, a file where it writes a folder or
// into one, the user's edit of a file the target makes a folder or in a folder it makes a
// file), or two spellings of one name. Kept in the target's place, the user's entry left the
// target's as a deletion the user never made (or a switch that stopped half way); so the switch
// is refused, naming the entry, writes nothing, as git refuses, and makes the target's tree
// once the entry is gone. Where the user made a tracked entry one of the other kind, that is
// the user's work, kept, and status lists it as before the switch.
TEST(WorkingCopySteps, ASwitchThatKeepsTheUsersWorkRefusesWhereTheUsersEntryAndTheTargetsCannotBothStand) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  // main: g, t, F/y, P/y; feature adds d/a, d/k, e/f/x and P/z, makes t a folder and F a file.
  const std::vector<Step> two_branches = {
      write("g", "g\n"), write("t", "t\n"), write("F/y", "y\n"), write("P/y", "y\n"), commit(), branch("feature"),
      write("d/a", "a\n"), write("d/k", "k\n"), write("e/f/x", "x\n"), write("P/z", "z\n"), remove("t"),
      write("t/x", "x\n"), remove("F"), write("F", "F\n"), commit(), switch_to("main")};
  const std::vector<std::string> target = {"F", "P/y", "P/z", "d/a", "d/k", "e/f/x", "g", "t/x"};
  struct Shape {
    const char *name;
    std::vector<Step> users;
    std::string named;
    std::vector<Step> undone;
    bool beside_git = true;
  };
  const std::vector<Shape> refusing = {
      {"the user's folder where the target adds a file", {write("d/a/u", "the user's\n")}, "d/a", {remove("d")}},
      {"the user's file where the target adds a folder", {write("e/f", "the user's\n")}, "e/f", {remove("e")}},
      {"the user's file where the target adds a folder's folder", {write("e", "the user's\n")}, "e", {remove("e")}},
      {"the user's file in a folder the target makes a file", {write("F/u", "the user's\n")}, "F", {remove("F/u")}},
      {"the user's edit in a folder the target makes a file", {write("F/y", "the user's\n")}, "F/y",
       {write("F/y", "y\n")}},
      {"the user's edit of a file the target makes a folder", {write("t", "the user's\n")}, "t", {write("t", "t\n")}},
      {"the user's file in place of a folder the target adds to", {remove("P"), write("P", "the user's\n")}, "P",
       {remove("P"), write("P/y", "y\n")}},
      {"the user's folder in another case where the target adds a file",
       {write("d/A/u", "the user's\n")}, "d/A", {remove("d")}, false},
      {"the user's file in another case where the target adds a folder", {write("E", "the user's\n")}, "E",
       {remove("E")}, false},
      {"the user's file in another case where the target adds a file", {write("d/K", "the user's\n")}, "d/K",
       {remove("d")}, false},
  };
  std::vector<Case> cases;
  for (const Shape &shape : refusing) {
    Case c{shape.name, two_branches, shape.beside_git};
    c.steps.insert(c.steps.end(), shape.users.begin(), shape.users.end());
    c.steps.push_back(refused(switch_keeping("feature"), shape.named));
    c.steps.insert(c.steps.end(), shape.undone.begin(), shape.undone.end());
    c.steps.insert(c.steps.end(), {switch_keeping("feature"), files(target), status({})});
    cases.push_back(std::move(c));
  }
  cases.push_back({"a clean tree", two_branches});
  cases.back().steps.insert(cases.back().steps.end(), {switch_keeping("feature"), files(target), status({})});
  // The user's folder in place of the tracked file t, which the target makes a folder too.
  cases.push_back({"the user's folder in place of a tracked file", two_branches, false});
  cases.back().steps.insert(cases.back().steps.end(),
                            {remove("t"), write("t/u", "the user's\n"), switch_keeping("feature"),
                             files({"F", "P/y", "P/z", "d/a", "d/k", "e/f/x", "g", "t/u", "t/x"}), status({"A t/u"})});
  for (const Case &c : cases) run_case(c);
}

}  // namespace
