// The library beside git on the same random work. Each walk applies one sequence of steps to a
// working copy through drav.h and to a git repository through the `git` command: files added
// (text, binary and empty; names with spaces and UTF-8, nested folders), edited, deleted,
// moved and made executable or not; commits; resets of a file or of the whole working copy;
// branches made and switched to; merges. After each step the two are compared: the working
// trees (every file's bytes and executable bit) after a switch, a reset and a merge, the status
// of the working tree, what each commit recorded (content and mode of every file), the order of
// the history with each revision's parents, and the verdict and tree of every merge.
//
// The walks of a few fixed seeds run with the suite; more run by hand:
//   DRAV_DIFFERENTIAL_WALKS=40 DRAV_DIFFERENTIAL_STEPS=100 drav_git_differential_test
// (DRAV_DIFFERENTIAL_SEED sets the first seed). A failure names its seed and the steps that led to it.
//
// Where the library differs from git by design, the walk does not count it as a difference:
// - Folders are part of a revision: a folder emptied of its files stays in the working tree
//   and in the revision, where git keeps no folders; trees are compared on their files.
// - Moves are what the caller stages: a file moved on disk is a deletion and an addition, as
//   git's comparisons without rename detection (which the peer runs with) report it.
// - A merge decides text by the bytes: content that is valid UTF-8 is merged line by line even
//   when it holds NUL bytes, which git takes for binary and does not merge, so such a file
//   changed on both sides merges here where git stops. The walk's binary files start with bytes
//   that are never UTF-8, so that both take them for binary.
// - An empty file on the local side is not merged as text: a change on the other side to a file
//   that is empty here stops with a conflict, where git merges it.
// - A branch whose head the current branch already holds is not merged again: git has nothing to
//   do, while the library would merge it from the revision the two share once more, so the walk
//   does not ask for it.
// - A merge takes one common ancestor as its base: of the revisions both sides share, the one
//   with the highest revision number. After a criss-cross (two branches that each merged the
//   other's earlier head) there are two such ancestors, neither behind the other, and git merges
//   them into a virtual base; here the base is one of them, so a file that only one side changed
//   since the other ancestor can stop with a conflict where git merges cleanly (seed 19 of the
//   first forty meets this: an added file edited on one side stops as an add/add conflict).
//
// Faults still open: none that the walks of seeds 1-40 and 100-139 (100 steps each) meet; of
// those, only seed 19 stops, at the criss-cross merge base described above.
#include "switch_support.h"
#include "drav_test/git_peer.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>
#include <sstream>

namespace {

using namespace switch_test;

// ---- the library side ------------------------------------------------------------------------

struct Calls : drav_events::Collector<Calls> {
  std::vector<std::string> conflicts;
  std::optional<DravRevisionCommitEventData> committed;
  std::vector<DravRevisionHistoryEntryEventData> history;
  std::vector<std::pair<std::string, DravFileInfoEventData>> infos;
  std::set<std::string> changed_files;  // kind 152 of files: "A path", "D path", "K path", ...

  void take(const DravEvent *event) {
    switch (event->kind) {
      case DRAV_EVENT_BRANCH_MERGE_CONFLICT: conflicts.push_back(text(event->data.merge_path.path)); break;
      case DRAV_EVENT_COMMIT:
        if (!committed) committed = event->data.commit;
        break;
      case DRAV_EVENT_REVISION_HISTORY_ENTRY: history.push_back(event->data.history_entry); break;
      case DRAV_EVENT_FILE_INFO: {
        DravFileInfoEventData copy = event->data.file_info;
        std::string path = text(copy.path);
        copy.path = DravString{};
        infos.emplace_back(std::move(path), copy);
        break;
      }
      case DRAV_EVENT_STATUS_FILE: {
        const auto &f = event->data.status_file;
        if (f.node_kind == 1) changed_files.insert(std::string(1, "KADMC"[f.action]) + " " + text(f.path));
        break;
      }
      default: break;
    }
  }
  bool failed(std::uint32_t rc) const { return rc != 0 || !errors.empty(); }
};

class LibrarySide : public SwitchRepository {
 public:
  std::uint32_t stage_all(Calls &calls) {
    const std::vector<std::string> paths = {root().string()};
    std::vector<DravString> list = texts(paths);
    DravFileStageArgs args{};
    args.paths = DravStringArray{list.data(), list.size()};
    args.scan = 1;
    return drav_file_stage(&globals(), &args, calls.user_data(), &Calls::callback);
  }
  std::uint32_t commit(Calls &calls, const std::string &message) {
    DravRevisionCommitArgs args{};
    args.message = text(message);
    return drav_revision_commit(&globals(), &args, calls.user_data(), &Calls::callback);
  }
  std::uint32_t scan(Calls &calls) {
    DravRepositoryStatusArgs args{};
    args.scan = 1;
    return drav_repository_status(&globals(), &args, calls.user_data(), &Calls::callback);
  }
  std::uint32_t reset(Calls &calls, const std::string &relative) {
    const std::vector<std::string> paths = {relative.empty() ? root().string() : at(relative)};
    std::vector<DravString> list = texts(paths);
    DravFileResetArgs args{};
    args.paths = DravStringArray{list.data(), list.size()};
    return drav_file_reset(&globals(), &args, calls.user_data(), &Calls::callback);
  }
  std::uint32_t create_branch(Calls &calls, const std::string &name, const std::string &id_hex) {
    DravBranchCreateArgs args{};
    args.branch = text(name);
    args.id = text(id_hex);
    return drav_branch_create(&globals(), &args, calls.user_data(), &Calls::callback);
  }
  std::uint32_t switch_branch(Calls &calls, const std::string &name) {
    DravBranchSwitchArgs args{};
    args.branch = text(name);
    return drav_branch_switch(&globals(), &args, calls.user_data(), &Calls::callback);
  }
  std::uint32_t merge(Calls &calls, const std::string &branch) {
    const std::string message = "merge " + branch;
    DravBranchMergeStartArgs args{};
    args.branch = text(branch);
    args.message = text(message);
    return drav_branch_merge_start(&globals(), &args, calls.user_data(), &Calls::callback);
  }
  std::uint32_t abort_merge(Calls &calls) {
    DravBranchMergeAbortArgs args{};
    return drav_branch_merge_abort(&globals(), &args, calls.user_data(), &Calls::callback);
  }
  std::uint32_t history(Calls &calls) {
    DravRevisionHistoryArgs args{};
    args.length = 100000;
    return drav_revision_history(&globals(), &args, calls.user_data(), &Calls::callback);
  }
  std::uint32_t info(Calls &calls, const std::vector<std::string> &relative) {
    std::vector<std::string> absolute;
    for (const std::string &path : relative) absolute.push_back(at(path));
    std::vector<DravString> list = texts(absolute);
    DravFileInfoArgs args{};
    args.paths = DravStringArray{list.data(), list.size()};
    return drav_file_info(&globals(), &args, calls.user_data(), &Calls::callback);
  }
};

// ---- what is compared ------------------------------------------------------------------------

// A working tree's files: "x:" or "f:" and the bytes, by path; folders left out.
Tree files_of(const fs::path &root) {
  Tree tree = read_tree(root);
  std::erase_if(tree, [](const auto &entry) { return entry.second == "d"; });
  return tree;
}

std::string describe_difference(const Tree &ours, const Tree &theirs) {
  std::ostringstream out;
  for (const auto &[path, value] : ours) {
    const auto found = theirs.find(path);
    if (found == theirs.end()) out << "  only here: " << path << "\n";
    else if (found->second != value) out << "  differs: " << path << " (" << value.substr(0, 2) << " here, " << found->second.substr(0, 2) << " in git)\n";
  }
  for (const auto &[path, value] : theirs)
    if (!ours.count(path)) out << "  only in git: " << path << "\n";
  return out.str();
}

// The entries of git's output with -z, each ended by a NUL.
std::vector<std::string> nul_entries(const std::string &out) {
  std::vector<std::string> entries;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = out.find('\0', at);
    entries.push_back(out.substr(at, end - at));
    at = end == std::string::npos ? out.size() : end + 1;
  }
  return entries;
}

// Git's view of the working tree's changes, in the library's letters: "A path" (untracked or
// added), "D path", "K path" (modified, also a mode change).
std::set<std::string> git_status(const drav_test::GitRepository &git) {
  std::set<std::string> lines;
  const std::string out = git.run({"status", "--porcelain=v1", "-z", "--untracked-files=all", "--no-renames"}).out;
  for (const std::string &entry : nul_entries(out)) {
    if (entry.size() < 4) continue;
    const std::string code = entry.substr(0, 2);
    const std::string path = entry.substr(3);
    char letter = 'K';
    if (code == "??" || code[0] == 'A') letter = 'A';
    else if (code[0] == 'D' || code[1] == 'D') letter = 'D';
    lines.insert(std::string(1, letter) + " " + path);
  }
  return lines;
}

// The files of a commit: path to its mode ("100644" or "100755").
std::map<std::string, std::string> git_committed_modes(const drav_test::GitRepository &git, const std::string &revision) {
  std::map<std::string, std::string> modes;
  for (const std::string &entry : nul_entries(git.run({"ls-tree", "-r", "-z", revision}).out)) {
    const std::size_t tab = entry.find('\t');
    if (tab == std::string::npos) continue;
    modes[entry.substr(tab + 1)] = entry.substr(0, 6);
  }
  return modes;
}

// ---- the walk --------------------------------------------------------------------------------

const std::vector<std::string> kPaths = {
    "readme.txt",          "notes/todo list.txt", "src/main.c",         "src/lib/util.h",
    "données/résumé.txt",  "deep/a/b/c/leaf.md",  "tools/run.sh",       "space name.txt",
    "日本/文字.txt",       "assets/image.bin",    "assets/sound data.bin", "empty here.txt",
};
const std::vector<std::string> kWords = {"alpha", "beta", "gamma", "delta", "épsilon", "ζῆτα", "eta", "theta", "iota", "kappa"};
const std::vector<std::string> kBranches = {"side", "topic", "fix"};

class Walk {
 public:
  Walk(unsigned seed, const fs::path &peer_root) : seed_(seed), random_(seed), git_(peer_root) {}

  // Runs `steps` steps; stops at the first difference, which the test reports.
  void run(int steps) {
    write_text("readme.txt");
    if (!commit_both("root")) return;
    branches_ = {"main"};
    current_ = "main";
    // A second branch from the start, so that switches and merges come early.
    branch_step();
    for (int step = 0; step < steps && !failed(); ++step) one_step();
    if (!failed()) check_history();
  }
  bool failed() const { return !failure_.empty(); }
  std::string report() const {
    std::ostringstream out;
    out << "seed " << seed_ << ": " << failure_ << "\nsteps:\n";
    for (const std::string &line : log_) out << "  " << line << "\n";
    return out.str();
  }
  int merges() const { return merges_; }
  int commits() const { return commits_; }

 private:
  void fail(const std::string &what) {
    if (failure_.empty()) failure_ = what;
  }
  void note(const std::string &line) { log_.push_back(line); }
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
  std::string pick_word() { return kWords[pick(kWords.size())]; }

  // The same file operation on both trees.
  void put(const std::string &relative, const std::string &bytes) {
    for (const fs::path &root : {library_.root(), git_.root()}) {
      const fs::path path = root / fs::u8path(relative);
      fs::create_directories(path.parent_path());
      // Written in place, so that a file keeps its executable bit as an editor keeps it.
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
  }
  std::vector<std::string> present() const {
    std::vector<std::string> out;
    for (const std::string &path : kPaths)
      if (fs::is_regular_file(git_.root() / fs::u8path(path))) out.push_back(path);
    return out;
  }
  std::string text_lines(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += pick_word() + " " + std::to_string(pick(100)) + "\n";
    return text;
  }
  void write_text(const std::string &path) {
    note("write text " + path);
    put(path, text_lines(3 + pick(8)));
  }
  void write_binary(const std::string &path) {
    note("write binary " + path);
    // NUL and bytes that are never UTF-8 near the start: binary to both sides.
    std::string bytes = std::string("\x00\xff\xfe", 3);
    const std::size_t size = 16 + pick(200);
    for (std::size_t i = 0; i < size; ++i) bytes += static_cast<char>(pick(256));
    put(path, bytes);
  }
  void edit_text(const std::string &path) {
    const auto bytes = file_bytes(git_.root() / fs::u8path(path));
    std::string text(bytes.begin(), bytes.end());
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    if (lines.empty() || text.find('\0') != std::string::npos) return write_text(path);
    const std::size_t at = pick(lines.size());
    switch (pick(3)) {
      case 0: lines[at] = pick_word() + " edited\n"; break;
      case 1: lines.insert(lines.begin() + static_cast<long>(at), pick_word() + " inserted\n"); break;
      default: lines.erase(lines.begin() + static_cast<long>(at)); break;
    }
    std::string edited;
    for (const std::string &line : lines) edited += line;
    note("edit " + path);
    put(path, edited);
  }
  void remove(const std::string &path) {
    note("delete " + path);
    for (const fs::path &root : {library_.root(), git_.root()}) fs::remove(root / fs::u8path(path));
  }
  void move(const std::string &from, const std::string &to) {
    note("move " + from + " -> " + to);
    for (const fs::path &root : {library_.root(), git_.root()}) {
      fs::create_directories((root / fs::u8path(to)).parent_path());
      fs::rename(root / fs::u8path(from), root / fs::u8path(to));
    }
  }
  void chmod(const std::string &path) {
    note("chmod " + path);
    const fs::perms all = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    const bool on = (fs::status(git_.root() / fs::u8path(path)).permissions() & fs::perms::owner_exec) == fs::perms::none;
    for (const fs::path &root : {library_.root(), git_.root()})
      fs::permissions(root / fs::u8path(path), all, on ? fs::perm_options::add : fs::perm_options::remove);
  }

  bool clean_in_git() { return git_status(git_).empty(); }

  void one_step() {
    const std::vector<std::string> files = present();
    const std::string any_path = kPaths[pick(kPaths.size())];
    const std::size_t roll = pick(100);
    if (roll < 14) return write_text(any_path);
    if (roll < 18) return write_binary(any_path);
    if (roll < 20) {
      note("write empty " + any_path);
      return put(any_path, "");
    }
    if (roll < 32) {
      if (files.empty()) return write_text(any_path);
      return edit_text(files[pick(files.size())]);
    }
    if (roll < 37 && !files.empty()) return remove(files[pick(files.size())]);
    if (roll < 41 && !files.empty()) {
      const std::string from = files[pick(files.size())];
      if (fs::exists(git_.root() / fs::u8path(any_path))) return;
      return move(from, any_path);
    }
    if (roll < 46 && !files.empty()) return chmod(files[pick(files.size())]);
    if (roll < 52) return compare_status();
    if (roll < 66) return commit_step();
    if (roll < 72) return reset_step(pick(3) == 0);
    if (roll < 76) return branch_step();
    if (roll < 84) return switch_step();
    return merge_step();
  }

  // ---- comparisons ----
  void compare_trees(const std::string &after) {
    const Tree ours = files_of(library_.root());
    const Tree theirs = files_of(git_.root());
    if (ours != theirs) fail("working trees differ after " + after + ":\n" + describe_difference(ours, theirs));
  }
  void compare_status() {
    note("status");
    Calls calls;
    if (calls.failed(library_.scan(calls))) return fail("status failed: " + calls.first_error());
    const std::set<std::string> theirs = git_status(git_);
    if (calls.changed_files != theirs) {
      std::string text = "status differs:\n";
      for (const auto &line : calls.changed_files) text += (theirs.count(line) ? "  both: " : "  only here: ") + line + "\n";
      for (const auto &line : theirs)
        if (!calls.changed_files.count(line)) text += "  only in git: " + line + "\n";
      fail(text);
    }
  }
  // What the library recorded in its current revision, file by file, against git's commit:
  // the same paths, modes, and content (the working file, equal in both trees, unmodified).
  void compare_committed() {
    const auto modes = git_committed_modes(git_, "HEAD");
    std::vector<std::string> paths;
    for (const auto &[path, mode] : modes) paths.push_back(path);
    if (paths.empty()) return;
    Calls calls;
    if (calls.failed(library_.info(calls, paths))) return fail("file info failed: " + calls.first_error());
    std::map<std::string, DravFileInfoEventData> by_path;
    for (const auto &[path, info] : calls.infos) by_path[path] = info;
    for (const auto &[path, mode] : modes) {
      const auto found = by_path.find(path);
      if (found == by_path.end() || !found->second.is_file) return fail("committed file missing here: " + path);
      if (((found->second.mode & 1) != 0) != (mode == "100755")) return fail("committed mode differs: " + path);
      if (found->second.modified || found->second.missing) return fail("committed content differs: " + path);
    }
  }

  // The library's new revision stands for git's new HEAD.
  void pair_commit(const DravRevisionCommitEventData &committed) {
    revisions_[hex(hash_of(committed.revision))] = git_.revision("HEAD");
    ++commits_;
  }

  bool commit_both(const std::string &message) {
    note("commit " + message);
    Calls staged;
    if (staged.failed(library_.stage_all(staged))) return fail("stage failed: " + staged.first_error()), false;
    Calls calls;
    if (calls.failed(library_.commit(calls, message)) || !calls.committed)
      return fail("commit failed: " + calls.first_error()), false;
    if (!git_.commit_all(message)) return fail("git commit failed"), false;
    pair_commit(*calls.committed);
    compare_committed();
    if (!failed()) compare_status();
    return !failed();
  }
  void commit_step() {
    if (clean_in_git()) return compare_status();
    commit_both("step " + std::to_string(log_.size()));
  }

  void reset_step(bool whole) {
    std::string path;
    if (!whole) {
      const auto committed = git_committed_modes(git_, "HEAD");
      if (committed.empty()) return;
      auto it = committed.begin();
      std::advance(it, static_cast<long>(pick(committed.size())));
      path = it->first;
    }
    note("reset " + (whole ? std::string("(root)") : path));
    Calls calls;
    if (calls.failed(library_.reset(calls, path))) return fail("reset failed: " + calls.first_error());
    // A commit without files leaves git nothing to check out.
    if (!(whole && git_committed_modes(git_, "HEAD").empty()) &&
        git_.run({"checkout", "-q", "HEAD", "--", whole ? std::string(".") : path}).status != 0)
      return fail("git checkout failed");
    compare_trees("reset");
  }

  // A step that needs a clean working tree first commits what is there.
  bool settle() {
    if (clean_in_git()) return true;
    return commit_both("before " + std::to_string(log_.size()));
  }

  void branch_step() {
    std::vector<std::string> missing;
    for (const std::string &name : kBranches)
      if (std::find(branches_.begin(), branches_.end(), name) == branches_.end()) missing.push_back(name);
    if (missing.empty() || !settle()) return;
    const std::string name = missing[pick(missing.size())];
    note("branch " + name);
    static const char *ids[] = {"11111111111111111111111111111111", "22222222222222222222222222222222",
                                "33333333333333333333333333333333"};
    const std::size_t index = static_cast<std::size_t>(std::find(kBranches.begin(), kBranches.end(), name) - kBranches.begin());
    Calls calls;
    if (calls.failed(library_.create_branch(calls, name, ids[index]))) return fail("branch failed: " + calls.first_error());
    if (git_.run({"checkout", "-q", "-b", name}).status != 0) return fail("git branch failed");
    branches_.push_back(name);
    current_ = name;
  }

  void switch_step() {
    if (branches_.size() < 2 || !settle()) return;
    std::string name;
    do name = branches_[pick(branches_.size())];
    while (name == current_);
    note("switch " + name);
    Calls calls;
    if (calls.failed(library_.switch_branch(calls, name))) return fail("switch failed: " + calls.first_error());
    if (git_.run({"checkout", "-q", name}).status != 0) return fail("git checkout failed");
    current_ = name;
    compare_trees("switch");
  }

  void merge_step() {
    if (branches_.size() < 2 || !settle()) return;
    std::string other;
    do other = branches_[pick(branches_.size())];
    while (other == current_);
    // Already merged: not asked (see the list at the top).
    if (git_.run({"merge-base", "--is-ancestor", other, "HEAD"}).status == 0) return;
    note("merge " + other + " into " + current_);
    ++merges_;
    const bool git_conflict = !git_.merge(other);
    Calls calls;
    if (calls.failed(library_.merge(calls, other))) return fail("merge failed: " + calls.first_error());
    const bool conflict = !calls.conflicts.empty();
    if (conflict && !git_conflict && documented_conflict(calls.conflicts, other)) {
      // Both go back to where they stood: the library by aborting, git by leaving its merge.
      note("  (conflict here only, on an empty local file)");
      return undo_merge({"reset", "-q", "--hard", "HEAD~1"}, "git reset failed", "a merge undone");
    }
    if (conflict != git_conflict) {
      std::string paths;
      for (const std::string &path : calls.conflicts) paths += " " + path;
      if (git_conflict) {
        std::string unmerged = git_.run({"diff", "--name-only", "--diff-filter=U"}).out;
        std::replace(unmerged.begin(), unmerged.end(), '\n', ' ');
        paths += " (git stopped at: " + unmerged + ")";
      }
      return fail(std::string("merge verdict differs: ") + (conflict ? "conflict here" : "clean here") + ", git " +
                  (git_conflict ? "conflict" : "clean") + ":" + paths);
    }
    if (conflict) {
      note("  (conflict in both)");
      return undo_merge({"merge", "--abort"}, "git merge --abort failed", "merge abort");
    }
    if (!calls.committed) return fail("clean merge not committed");
    pair_commit(*calls.committed);
    compare_trees("merge");
    if (!failed()) compare_committed();
    if (!failed()) compare_status();
  }

  // Both go back to where they stood before a merge: the library by aborting it, git by `undo`.
  void undo_merge(const std::vector<std::string> &undo, const std::string &undo_failed, const std::string &after) {
    Calls aborted;
    if (aborted.failed(library_.abort_merge(aborted))) return fail("merge abort failed: " + aborted.first_error());
    if (git_.run(undo).status != 0) return fail(undo_failed);
    compare_trees(after);
  }

  // Whether every path the library stopped at is a file that is empty on the local side and
  // changed on the other: the documented difference, not a fault.
  bool documented_conflict(const std::vector<std::string> &paths, const std::string &other) {
    for (const std::string &path : paths) {
      const drav_test::GitRun mine = git_.run({"cat-file", "-s", "HEAD~1:" + path});
      const drav_test::GitRun theirs = git_.run({"cat-file", "-s", other + ":" + path});
      if (mine.status != 0 || mine.out != "0\n" || theirs.status != 0) return false;
    }
    return !paths.empty();
  }

  // The history of the current branch, newest first, is git's first-parent chain, and each
  // revision's parents are those of the commit it stands for.
  void check_history() {
    Calls calls;
    if (calls.failed(library_.history(calls))) return fail("history failed: " + calls.first_error());
    const std::string out = git_.run({"rev-list", "--first-parent", "--parents", "HEAD"}).out;
    std::vector<std::vector<std::string>> chain;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::vector<std::string> ids;
      for (std::string id; words >> id;) ids.push_back(id);
      chain.push_back(ids);
    }
    const auto mapped = [&](const std::uint8_t (&bytes)[32]) -> std::string {
      const std::string key = hex(hash_of(bytes));
      if (key == std::string(64, '0')) return "";
      const auto found = revisions_.find(key);
      return found == revisions_.end() ? "?" + key : found->second;
    };
    std::vector<std::vector<std::string>> ours;
    for (const auto &entry : calls.history) {
      std::vector<std::string> ids = {mapped(entry.revision)};
      for (const std::string &parent : {mapped(entry.parent_self), mapped(entry.parent_other)})
        if (!parent.empty()) ids.push_back(parent);
      ours.push_back(ids);
    }
    // The library's first revision (the repository's creation) has no git commit.
    while (!ours.empty() && ours.back().front().rfind("?", 0) == 0) ours.pop_back();
    if (!chain.empty() && chain.back().size() == 1 && !ours.empty() && ours.back().size() == 2) ours.back().pop_back();
    if (ours != chain)
      fail("history differs: " + std::to_string(ours.size()) + " revisions here, " + std::to_string(chain.size()) +
           " commits in git's first-parent chain");
  }

  unsigned seed_;
  std::mt19937 random_;
  LibrarySide library_;
  drav_test::GitRepository git_;
  std::vector<std::string> branches_;
  std::string current_;
  std::map<std::string, std::string> revisions_;  // library revision (hex) to git commit
  std::vector<std::string> log_;
  std::string failure_;
  int merges_ = 0;
  int commits_ = 0;
};

int from_environment(const char *name, int fallback) {
  const char *value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

TEST(GitDifferential, RandomWorkAgreesWithGit) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const int walks = from_environment("DRAV_DIFFERENTIAL_WALKS", 4);
  const int steps = from_environment("DRAV_DIFFERENTIAL_STEPS", 50);
  const unsigned first = static_cast<unsigned>(from_environment("DRAV_DIFFERENTIAL_SEED", 1));
  int merges = 0, commits = 0;
  for (int n = 0; n < walks; ++n) {
    const unsigned seed = first + static_cast<unsigned>(n);
    const drav_test::TempDir peer("drav-differential-git");
    Walk walk(seed, peer.path() / "tree");
    walk.run(steps);
    EXPECT_FALSE(walk.failed()) << walk.report();
    merges += walk.merges();
    commits += walk.commits();
  }
  std::printf("%d walks of %d steps: %d commits, %d merges\n", walks, steps, commits, merges);
}

}  // namespace
