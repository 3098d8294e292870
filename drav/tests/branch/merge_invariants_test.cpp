// What a user relies on through a merge of two small branches full of names in two letter cases,
// with the user's own files in the tree, through drav.h. Each case makes a base of three to six
// files named from a short list, some in a few folders, and commits it; then a branch and main
// each make one to three random steps and commit them: a file edited, deleted, renamed in case
// on disk (staged with `case_change` 2), moved on disk and with the move call (into a folder,
// maybe a new one; the call refuses a file never staged, which is then a deletion and an
// addition), replaced by a folder of its name in either case or a folder by a file, made
// executable or not, added in random case, or a folder renamed in case or deleted.
// The user then writes a file of their own, never staged, in one of the folders, and main merges
// the branch. No case is compared with git; each is held to what the user sees:
// - a call that fails sends an error event saying why;
// - no folder on disk holds two names that differ only in letter case, after the merge, after
//   its commit and after switching away and back;
// - a refused merge leaves the tree as it was, and an abort gives it back exactly;
// - the user's file keeps its bytes through the merge, the abort, taking a side (mine or
//   theirs, over one conflict or the whole working copy, after the user wrote another file in a
//   folder during the merge), the commit, and a switch away and back;
// - taking a side whose file would take the place of a folder holding the user's files refuses,
//   naming them, and once the user has moved them away the same call finishes;
// - the commit after taking a side goes through, the stage after it too, and status then lists
//   only the user's files and the folders that hold them;
// - switching to the branch and back gives the merged tree back.
// Now and then the user's work goes further, each step held to what the user relies on:
// - an uncommitted edit of a tracked file before the merge: the merge refuses, naming only the
//   user's work and changing nothing (the user then puts the file back and merges again), or
//   keeps the edit in the file, up to where the user takes a side over it;
// - an ignored file in a folder the branch deletes or spells otherwise: kept like the others;
// - a side taken over one conflict and then the merge restarted there: the conflict is back with
//   the merge's files at and beside it, or the restart refuses naming the user's files in its way;
// - after a side's refusal over the user's files, the other side taken instead: it goes;
// - a revert of the merge's commit: the tree before the merge is back with the user's files, a
//   revert in conflict aborts back to the tree it met, and a switch away and back keeps it.
// And now and then shapes that need both sides or the user's timing:
// - both sides change one name in letter case at once: the same file or folder renamed in case
//   on each side (to two spellings, or to one), maybe edited too, or a name added on each side in
//   another spelling;
// - the user's uncommitted edit of a tracked file, more often in a folder the branch spells
//   otherwise, and a switch to the branch: it refuses, naming only the user's work and changing
//   nothing, or goes keeping the edit, and the switch back goes and gives the tree back;
// - the user's edit, during a merge in conflict, of a file the merge changed cleanly, more often in
//   a folder the merge spelled otherwise: the abort refuses, naming it and changing nothing; the
//   user puts the file back as the merge left it and the abort then gives the tree back;
// - a side taken, the abort instead of the commit: it refuses, naming only the user's files in a
//   folder the side kept, and changes nothing (the user moves them and aborts again), or gives
//   back the tree before the merge with the user's files; then the merge is made again.
// - a side taken for one conflict by its path, then the user's work beside it, in its folder or a
//   folder above: a new file, staged or not; an edit, staged or not, of a file the merge wrote
//   cleanly there (now and then of one it left alone); a deletion of either, staged or not. Then
//   an abort, a restart of that conflict or the other side taken for a second one: each keeps the
//   user's work (the file holds the user's bytes; a deleted file stays away, unless the abort
//   gives back the file the tree before the merge had there, or the restart lays its conflict
//   out anew where a side's move took the conflicted file) or refuses, naming only the user's
//   work and changing nothing. A test of its own makes it in every merge in conflict, and plans
//   most of its cases around a conflict in a folder where the merge also writes cleanly.
// A failure names the case's seed, its steps and what broke.
//
// A bounded number of cases runs with the suite; more run by hand:
//   DRAV_INVARIANT_CASES=5000 DRAV_INVARIANT_SEED=100000 drav_merge_invariants_test
// (the cases' seeds are DRAV_INVARIANT_SEED and those that follow it, so that
// DRAV_INVARIANT_SEED=<a failed case's seed> DRAV_INVARIANT_CASES=1 makes that case alone again;
// DRAV_INVARIANT_PRINT=1 prints the steps of every case).
#include "merge_support.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <random>
#include <set>
#include <sstream>

namespace {

using namespace merge_test;

const std::vector<std::string> kNames = {"a", "b.txt", "c.md", "d", "e", "inner", "x.h"};
const std::vector<std::string> kFolders = {"d", "e", "src", "k", "docs"};

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string parent_of(const std::string &relative) {
  const auto slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

std::string name_of(const std::string &relative) {
  const auto slash = relative.rfind('/');
  return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

// Whether `tree` holds the folder of `path` under another spelling than `path` gives it.
bool folder_spelled_otherwise(const Tree &tree, const std::string &path) {
  const std::string folder = parent_of(path);
  return !folder.empty() && std::any_of(tree.begin(), tree.end(), [&](const auto &entry) {
    const std::string there = parent_of(entry.first);
    return there != folder && lower(there) == lower(folder);
  });
}

std::string joined(const std::string &folder, const std::string &name) {
  return folder.empty() ? name : folder + "/" + name;
}

// The files of a working tree (folders left out), each with its executable bit and bytes.
Tree files_of(const fs::path &root) {
  Tree files;
  for (const auto &[path, what] : read_tree(root))
    if (what != "d") files[path] = what;
  return files;
}

std::vector<std::string> paths_of(const Tree &files) {
  std::vector<std::string> paths;
  for (const auto &entry : files) paths.push_back(entry.first);
  return paths;
}

// The folders that directly hold a file, sorted.
std::vector<std::string> folders_of(const Tree &files) {
  std::set<std::string> folders;
  for (const auto &entry : files)
    if (entry.first.find('/') != std::string::npos) folders.insert(parent_of(entry.first));
  return {folders.begin(), folders.end()};
}

// A file looked up whatever the letter case of its path.
const std::string *folded_find(const Tree &files, const std::string &relative) {
  for (const auto &[path, what] : files)
    if (lower(path) == lower(relative)) return &what;
  return nullptr;
}

std::vector<std::string> sorted_entries(const fs::path &folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != ".drav") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The entry of a folder that is `name` in some letter case, or "".
std::string spelled(const fs::path &folder, const std::string &name) {
  for (const std::string &entry : sorted_entries(folder))
    if (lower(entry) == lower(name)) return entry;
  return "";
}

// Whether an entry stands at `relative`, each part of it in any letter case.
bool folded_exists(const fs::path &root, const std::string &relative) {
  fs::path at = root;
  std::stringstream parts(relative);
  for (std::string part; std::getline(parts, part, '/');) {
    if (!fs::is_directory(at)) return false;
    const std::string entry = spelled(at, part);
    if (entry.empty()) return false;
    at /= entry;
  }
  return true;
}

// Every pair of names in one folder that differ only in letter case.
std::vector<std::string> two_spellings(const fs::path &root) {
  std::vector<std::string> found;
  std::vector<fs::path> folders = {root};
  while (!folders.empty()) {
    const fs::path folder = folders.back();
    folders.pop_back();
    std::map<std::string, std::string> seen;
    for (const std::string &name : sorted_entries(folder)) {
      const fs::path path = folder / name;
      if (auto [it, fresh] = seen.emplace(lower(name), name); !fresh)
        found.push_back((folder / it->second).lexically_relative(root).generic_string() + " / " + name);
      if (fs::is_directory(fs::symlink_status(path))) folders.push_back(path);
    }
  }
  return found;
}

std::string listed(const std::vector<std::string> &items) {
  std::string out;
  for (const std::string &item : items) out += (out.empty() ? "" : ", ") + item;
  return "[" + out + "]";
}

// The paths where two trees differ.
std::vector<std::string> differing(const Tree &a, const Tree &b) {
  std::set<std::string> paths;
  for (const auto &[path, what] : a)
    if (auto it = b.find(path); it == b.end() || it->second != what) paths.insert(path);
  for (const auto &[path, what] : b)
    if (!a.count(path)) paths.insert(path);
  return {paths.begin(), paths.end()};
}

// What status lists: each path, and whether it is a conflict still to settle.
struct StatusSeen : drav_events::Collector<StatusSeen> {
  std::vector<std::pair<std::string, bool>> entries;
  void take(const DravEvent *event) {
    if (event->kind != DRAV_EVENT_STATUS_FILE) return;
    const auto &f = event->data.status_file;
    entries.emplace_back(text(f.path), f.is_conflict && f.is_conflict_unresolved);
  }
};

// The paths a status of the staged state lists as staged.
struct StagedSeen : drav_events::Collector<StagedSeen> {
  std::set<std::string> staged;
  void take(const DravEvent *event) {
    if (event->kind != DRAV_EVENT_STATUS_FILE || !event->data.status_file.is_staged) return;
    staged.insert(text(event->data.status_file.path));
  }
};

// The merge's events with the details a refusal gives beside its error (log events of level
// Error), where it names the paths it refused for.
struct MergeSeen : MergeEvents {
  std::vector<std::string> details;
  static void callback(const DravEvent *event, std::uint64_t user_data) {
    if (event->kind == DRAV_EVENT_LOG) {
      if (event->data.log.level != 5) return;
      auto *self = reinterpret_cast<MergeSeen *>(user_data);
      std::lock_guard guard(self->mu);
      const DravString &message = event->data.log.message;
      self->details.push_back(message.len == 0 ? std::string() : std::string(message.ptr, message.len));
      return;
    }
    MergeEvents::callback(event, user_data);
  }
  // The paths a "Local modifications at" detail names.
  std::vector<std::string> named() const {
    static const std::string kAt = "Local modifications at ";
    std::vector<std::string> out;
    for (const std::string &detail : details) {
      if (detail.rfind(kAt, 0) != 0) continue;
      std::string list = detail.substr(kAt.size());
      if (const auto colon = list.find(" paths: "); colon != std::string::npos) list = list.substr(colon + 8);
      for (std::size_t from = 0; from <= list.size();) {
        const std::size_t comma = std::min(list.find(", ", from), list.size());
        const std::string path = list.substr(from, comma - from);
        from = comma + 2;
        if (path.rfind("and ", 0) != 0) out.push_back(path);
      }
    }
    return out;
  }
};

// One case: its working copy, its random choices and what it saw.
class Case {
 public:
  // `more_work`: the user's edit of a tracked file, an ignored file, a restart of a conflict and
  // a revert of the merge, each now and then, drawn from a stream of their own so that a case
  // without them makes the same steps as one made without them. `more_shapes`: a name changed in
  // case on both sides, a switch with the user's edit and an abort over an edit made during the
  // merge, each now and then, drawn from a third stream for the same reason.
  // `beside`: how often, in percent, a merge in conflict gets a side taken for one conflict with
  // the user's work put beside it (drawn from a fourth stream, for the same reason).
  explicit Case(unsigned seed, bool more_work = true, bool more_shapes = true, unsigned beside = 0)
      : seed_(seed),
        random_(seed),
        work_(seed ^ 0x5bd1e995u),
        shapes_(seed ^ 0x27d4eb2fu),
        beside_(seed ^ 0x165667b1u),
        folder_calls_(seed ^ 0x2f6b3a9du),
        more_work_(more_work),
        more_shapes_(more_shapes),
        beside_percent_(beside) {}

  void run() {
    make_base();
    stage_and_commit("base");
    if (more_shapes_ && shape(35)) plan_both_sides();
    if (more_shapes_ && beside_percent_ >= 100 && beside(60)) plan_a_conflict_beside_clean_work();
    repo_.make_branch("t", "7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a");
    both_sides_step("T");
    beside_step("T");
    side_steps("T");
    stage_and_commit("theirs");
    theirs_ = files_of(root());
    {
      SwitchEvents events;
      checked("switch main", repo_.switch_to(events, "main"), events.errors);
    }
    both_sides_step("M");
    beside_step("M");
    side_steps("M");
    stage_and_commit("mine");
    if (chance(70)) {
      const Tree files = files_of(root());
      const std::string folder = files.empty() ? "" : parent_of(pick(paths_of(files)));
      users_own(joined(folder, "users " + std::to_string(seed_) + ".txt"), "the user's own\n");
    }
    if (more_work_) {
      if (work(35)) users_edit();
      if (work(30)) users_ignored();
    }
    if (more_shapes_ && shape(20)) switch_with_an_edit();
    merge();
  }

  bool failed() const { return !problems_.empty(); }
  std::string outcome() const { return (refused_for_the_edit_ ? "refused for the user's edit, then " : "") + outcome_; }
  // What the user's work beside a side taken was and how the last call met it, "" without it.
  const std::string &beside_outcome() const { return beside_outcome_; }
  std::string report() const {
    std::ostringstream out;
    out << "case seed " << seed_ << " (DRAV_INVARIANT_SEED=" << seed_ << " DRAV_INVARIANT_CASES=1"
        << (beside_percent_ >= 100 ? " --gtest_filter='*RandomWorkBesideASideTaken*'" : "") << ")\n";
    for (const std::string &line : log_) out << "  " << line << "\n";
    if (!problems_.empty()) {
      out << "what broke:\n";
      for (const std::string &problem : problems_) out << "  " << problem << "\n";
      out << "the working tree at the end:\n";
      for (const auto &[path, what] : read_tree(root()))
        out << "  " << path << (what == "d" ? "/" : what[0] == 'x' ? " (executable)" : "") << "\n";
    }
    return out.str();
  }

 private:
  const fs::path &root() const { return repo_.root(); }
  unsigned below(unsigned n) { return static_cast<unsigned>(random_() % n); }
  bool chance(unsigned percent) { return below(100) < percent; }
  template <class T>
  const T &pick(const std::vector<T> &from) { return from[below(static_cast<unsigned>(from.size()))]; }
  void problem(const std::string &what) { problems_.push_back(what); }
  bool work(unsigned percent) { return random_below(work_, 100) < percent; }
  bool shape(unsigned percent) { return random_below(shapes_, 100) < percent; }
  template <class T>
  const T &shape_pick(const std::vector<T> &from) {
    return from[random_below(shapes_, static_cast<unsigned>(from.size()))];
  }
  static unsigned random_below(std::mt19937 &stream, unsigned n) { return static_cast<unsigned>(stream() % n); }
  bool beside(unsigned percent) { return random_below(beside_, 100) < percent; }
  template <class T>
  const T &beside_pick(const std::vector<T> &from) {
    return from[random_below(beside_, static_cast<unsigned>(from.size()))];
  }
  template <class T>
  const T &work_pick(const std::vector<T> &from) { return from[random_below(work_, static_cast<unsigned>(from.size()))]; }
  // One of the folders, or the top of the tree as `tops` more choices among them.
  std::string some_folder(unsigned tops) {
    const unsigned k = below(static_cast<unsigned>(kFolders.size()) + tops);
    return k < kFolders.size() ? kFolders[k] : "";
  }

  // The name in another letter case, where it has letters.
  std::string vary(const std::string &name) { return vary_from(random_, name); }
  static std::string vary_from(std::mt19937 &stream, const std::string &name) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::string v = name;
      for (char &c : v) {
        c = random_below(stream, 100) < 50 ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                                           : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      if (v != name) return v;
    }
    std::string upper = name;
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
  }

  // A call that fails must say why.
  void checked(const std::string &what, std::uint32_t rc, const std::vector<std::string> &errors) {
    if (rc != 0 && errors.empty()) problem(what + ": status " + std::to_string(rc) + " without an error event");
  }
  static std::string said(std::uint32_t rc, const std::vector<std::string> &errors) {
    return rc == 0 ? "ok" : "refused (" + (errors.empty() ? std::string("no error event") : errors.front()) + ")";
  }

  void write(const std::string &relative, const std::string &content) {
    const fs::path path = root() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  std::uint32_t stage_and_commit(const std::string &message) {
    Events staged;
    checked("stage", repo_.stage(staged, {root().string()}, true, 2), staged.errors);
    MergeEvents committed;
    const std::uint32_t rc = repo_.commit(committed, message);
    checked("commit " + message, rc, committed.errors);
    log_.push_back("commit " + message + ": " + said(rc, committed.errors));
    return rc;
  }

  void make_base() {
    std::vector<std::string> base;
    const unsigned tries = 3 + below(4);
    for (unsigned i = 0; i < tries; ++i) {
      const std::string folder = some_folder(2);
      const std::string relative = joined(folder, pick(kNames));
      if (folded_exists(root(), relative)) continue;
      const bool nests = std::any_of(base.begin(), base.end(), [&](const std::string &b) {
        return lower(relative).rfind(lower(b) + "/", 0) == 0 || lower(b).rfind(lower(relative) + "/", 0) == 0;
      });
      if (nests) continue;
      base.push_back(relative);
      write(relative, "base " + relative + "\n1\n2\n3\n");
    }
    std::sort(base.begin(), base.end());
    log_.push_back("base: " + listed(base));
  }

  void side_steps(const std::string &side) {
    static const char *const kSteps[] = {"edit", "edit", "rm", "case", "casedir", "move",
                                         "fold", "unfold", "chmod", "add", "rmdir"};
    const unsigned count = 1 + below(3);
    for (unsigned i = 0; i < count; ++i) {
      const Tree files = files_of(root());
      const std::vector<std::string> paths = paths_of(files);
      const std::vector<std::string> folders = folders_of(files);
      const std::string step = kSteps[below(std::size(kSteps))];
      try {
        side_step(side, step, i, paths, folders);
      } catch (const fs::filesystem_error &e) {
        log_.push_back(side + " " + step + " skipped: " + e.what());
      }
    }
  }

  void side_step(const std::string &side, const std::string &step, unsigned i, const std::vector<std::string> &paths,
                 const std::vector<std::string> &folders) {
    const std::string who = side + " ";
    if (step == "edit" && !paths.empty()) {
      const std::string f = pick(paths);
      std::ofstream(root() / f, std::ios::binary | std::ios::app) << side << " line " << i << "\n";
      log_.push_back(who + "edit " + f);
    } else if (step == "rm" && !paths.empty()) {
      const std::string f = pick(paths);
      fs::remove(root() / f);
      log_.push_back(who + "rm " + f);
    } else if (step == "case" && !paths.empty()) {
      const std::string f = pick(paths);
      const std::string to = vary(name_of(f));
      fs::rename(root() / f, root() / parent_of(f) / to);
      log_.push_back(who + "case " + f + " -> " + to);
    } else if (step == "casedir" && !folders.empty()) {
      const std::string d = pick(folders);
      const std::string to = vary(name_of(d));
      fs::rename(root() / d, root() / parent_of(d) / to);
      log_.push_back(who + "casedir " + d + " -> " + to);
    } else if (step == "move" && !paths.empty()) {
      const std::string f = pick(paths);
      std::string folder = some_folder(1);
      const std::string name = name_of(f) + (chance(50) ? "" : "2");
      if (folded_exists(root(), joined(folder, name)) || lower(joined(folder, name)) == lower(f)) return;
      // Into the folder as the tree spells it, where it has one.
      if (!folder.empty() && folded_exists(root(), folder)) {
        folder = spelled(root(), folder);
        if (!fs::is_directory(root() / folder)) return;
      }
      const std::string to = joined(folder, name);
      // The call stages a move the user made on disk.
      fs::create_directories((root() / to).parent_path());
      fs::rename(root() / f, root() / to);
      Events moved;
      const std::uint32_t rc = repo_.stage_move(moved, repo_.at(f), repo_.at(to));
      checked("move " + f + " -> " + to, rc, moved.errors);
      log_.push_back(who + "move " + f + " -> " + to + (rc == 0 ? "" : " " + said(rc, moved.errors)));
      if (rc == 0) moves_.emplace(lower(f), lower(to));
    } else if (step == "fold" && !paths.empty()) {
      const std::string f = pick(paths);
      const std::string to = joined(parent_of(f), chance(50) ? name_of(f) : vary(name_of(f)));
      const std::string data = read_text(root() / f);
      fs::remove(root() / f);
      write(to + "/inner.txt", data + "folded\n");
      log_.push_back(who + "fold " + f + " -> " + to + "/inner.txt");
    } else if (step == "unfold" && !folders.empty()) {
      const std::string d = pick(folders);
      const std::string to = joined(parent_of(d), chance(50) ? name_of(d) : vary(name_of(d)));
      fs::remove_all(root() / d);
      write(to, side + " unfolded\n");
      log_.push_back(who + "unfold " + d + " -> file " + to);
    } else if (step == "rmdir" && !folders.empty()) {
      const std::string d = pick(folders);
      fs::remove_all(root() / d);
      log_.push_back(who + "rmdir " + d);
    } else if (step == "chmod" && !paths.empty()) {
      const std::string f = pick(paths);
      const fs::perms exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
      fs::permissions(root() / f, fs::status(root() / f).permissions() ^ exec, fs::perm_options::replace);
      log_.push_back(who + "chmod " + f);
    } else if (step == "add") {
      std::string folder = some_folder(2);
      if (!folder.empty()) {
        const std::string there = spelled(root(), folder);
        if (!there.empty() && !fs::is_directory(root() / there)) return;
        folder = !there.empty() ? there : chance(50) ? folder : vary(folder);
      }
      const std::string &name = pick(kNames);
      const std::string relative = joined(folder, chance(50) ? name : vary(name));
      if (folded_exists(root(), relative)) return;
      write(relative, side + " added " + relative + "\n");
      log_.push_back(who + "add " + relative);
    }
  }

  // A file of the user's, never staged; its bytes are what the user expects to keep.
  void users_own(const std::string &relative, const std::string &content) {
    write(relative, content);
    users_[relative] = files_of(root()).at(relative);
    ever_users_.insert(lower(relative));
    log_.push_back("the user writes " + relative);
  }

  // The user's uncommitted edit of a tracked file, more often of one the branch changed: a line
  // of their own appended, which changes the size so that no timestamp can hide it.
  void users_edit() {
    std::vector<std::string> tracked, changed;
    for (const auto &[path, what] : files_of(root())) {
      if (users_.count(path) || edits_.count(path)) continue;
      tracked.push_back(path);
      if (const std::string *there = folded_find(theirs_, path); !there || *there != what) changed.push_back(path);
    }
    if (tracked.empty()) return;
    const std::string &path = !changed.empty() && work(60) ? work_pick(changed) : work_pick(tracked);
    const std::string line = "the user's edit " + std::to_string(seed_) + "\n";
    edited_from_[path] = read_text(root() / path);
    std::ofstream(root() / path, std::ios::binary | std::ios::app) << line;
    edits_[path] = line;
    log_.push_back("the user edits " + path + " (uncommitted)");
  }

  // An ignored file of the user's, more often in a folder the branch deletes or spells otherwise.
  void users_ignored() {
    const std::vector<std::string> folders = folders_of(files_of(root()));
    if (folders.empty()) return;
    std::set<std::string> theirs_folders;
    for (const std::string &folder : folders_of(theirs_)) theirs_folders.insert(folder);
    std::vector<std::string> gone;
    for (const std::string &folder : folders)
      if (!theirs_folders.count(folder)) gone.push_back(folder);
    const std::string &folder = !gone.empty() && work(80) ? work_pick(gone) : work_pick(folders);
    if (!fs::exists(root() / ".dravignore")) users_own(".dravignore", "*.o\n.dravignore\n");
    users_own(joined(folder, "users " + std::to_string(seed_) + ".o"), "the user's ignored\n");
  }

  // Whether the user's edit is still in the file, wherever its letter case went; edits of paths
  // in `settled` (where the user took a side) are the user's to lose.
  void users_edits_kept(const std::string &after, const std::vector<std::string> &settled = {}) {
    const Tree files = files_of(root());
    for (const auto &[path, line] : edits_) {
      const bool taken = std::any_of(settled.begin(), settled.end(), [&](const std::string &s) {
        const std::string a = lower(s), b = lower(path);
        return a == b || b.rfind(a + "/", 0) == 0 || a.rfind(b + "/", 0) == 0;
      });
      if (taken) continue;
      const std::string *now = folded_find(files, path);
      if (!now) problem("the user's edited file " + path + " is gone after " + after);
      else if (now->find(line) == std::string::npos) problem("the user's edit of " + path + " lost by " + after);
    }
  }

  void users_files_kept(const std::string &after) {
    const Tree files = files_of(root());
    for (const auto &[path, what] : users_) {
      const std::string *now = folded_find(files, path);
      if (!now) problem("the user's file " + path + " is gone after " + after);
      else if (*now != what) problem("the user's file " + path + " changed by " + after);
    }
  }

  void one_spelling(const std::string &after) {
    if (const auto two = two_spellings(root()); !two.empty())
      problem("names in two letter cases in one folder after " + after + ": " + listed(two));
  }

  std::vector<std::string> unsettled() {
    StatusSeen seen;
    DravRepositoryStatusArgs args{};
    args.staged = 1;
    args.scan = 1;
    checked("status", drav_repository_status(&repo_.globals(), &args, seen.user_data(), &StatusSeen::callback),
            seen.errors);
    std::vector<std::string> out;
    for (const auto &[path, open] : seen.entries)
      if (open) out.push_back(path);
    return out;
  }

  // One name changed on both sides at once, planned on the base and made as each side's first
  // step: a file or a folder renamed in case on each side (to two spellings, now and then to the
  // same one), the file maybe edited on a side too, or a name added on each side in its own
  // spelling (now and then with the same bytes).
  struct BothSides {
    std::string kind;  // "case", "casedir" or "add"
    std::string at;    // the base's path renamed, or the folder added in ("" the top)
    std::string theirs, mine;  // each side's spelling of the last name
    bool theirs_edit = false, mine_edit = false, same_bytes = false;
  };

  void plan_both_sides() {
    const Tree files = files_of(root());
    const std::vector<std::string> paths = paths_of(files), folders = folders_of(files);
    BothSides plan;
    const unsigned kind = random_below(shapes_, 3);
    std::string name;
    if (kind == 1 && !folders.empty()) {
      plan.kind = "casedir";
      plan.at = shape_pick(folders);
      name = name_of(plan.at);
    } else if (kind == 2) {
      plan.kind = "add";
      std::vector<std::string> into = folders;
      into.push_back("");
      plan.at = shape_pick(into);
      name = shape_pick(kNames);
      if (folded_exists(root(), joined(plan.at, name))) return;
      plan.same_bytes = shape(30);
    } else if (!paths.empty()) {
      plan.kind = "case";
      plan.at = shape_pick(paths);
      name = name_of(plan.at);
      plan.theirs_edit = shape(40);
      plan.mine_edit = shape(25);
    } else {
      return;
    }
    plan.theirs = plan.kind == "add" && shape(50) ? name : vary_from(shapes_, name);
    plan.mine = vary_from(shapes_, name);
    if (plan.mine == plan.theirs && (plan.kind == "add" || !shape(25))) {
      for (int attempt = 0; attempt < 5 && plan.mine == plan.theirs; ++attempt) plan.mine = vary_from(shapes_, name);
      if (plan.mine == plan.theirs && plan.kind == "add") plan.mine = name;
    }
    if (plan.kind == "add" && plan.mine == plan.theirs) return;
    both_ = plan;
  }

  void both_sides_step(const std::string &side) {
    if (!both_) return;
    const bool theirs = side == "T";
    const BothSides &plan = *both_;
    const std::string &to = theirs ? plan.theirs : plan.mine;
    const std::string who = side + " (both sides) ";
    try {
      if (plan.kind == "add") {
        const std::string relative = joined(plan.at, to);
        write(relative, plan.same_bytes ? "added on both sides\n" : side + " added " + relative + " on its side\n");
        log_.push_back(who + "add " + relative);
        return;
      }
      const std::string renamed = joined(parent_of(plan.at), to);
      if (renamed != plan.at) fs::rename(root() / plan.at, root() / renamed);
      log_.push_back(who + plan.kind + " " + plan.at + " -> " + to);
      if (theirs ? plan.theirs_edit : plan.mine_edit) {
        // Lines of two lengths, so that no timestamp can hide one side's edit behind the other's.
        std::ofstream(root() / renamed, std::ios::binary | std::ios::app)
            << (theirs ? "T edit\n" : "M edits it on its side too\n");
        log_.push_back(who + "edit " + renamed);
      }
    } catch (const fs::filesystem_error &e) {
      log_.push_back(who + "step skipped: " + e.what());
    }
  }

  // A conflict planned in a folder where the merge also writes cleanly, made as each side's first
  // steps after those of both sides: the branch edits a file of the folder and writes beside it
  // (a file added, a file moved in from another folder with the move call, or another file of the
  // folder edited); main edits the same file otherwise, deletes it or makes it a folder.
  struct ConflictBeside {
    std::string at;     // the file both sides change
    std::string clean;  // "add", "move" or "edit"
    std::string other;  // the file moved in or edited, or the name added
    std::string mine;   // "edit", "rm" or "fold"
  };

  void plan_a_conflict_beside_clean_work() {
    const std::vector<std::string> paths = paths_of(files_of(root()));
    std::vector<std::string> in_folders;
    for (const std::string &path : paths)
      if (!parent_of(path).empty()) in_folders.push_back(path);
    if (in_folders.empty()) return;
    ConflictBeside plan;
    plan.at = beside_pick(in_folders);
    const std::string folder = parent_of(plan.at);
    std::vector<std::string> there, elsewhere;
    for (const std::string &path : paths)
      if (path != plan.at) (parent_of(path) == folder ? there : elsewhere).push_back(path);
    const unsigned clean = random_below(beside_, 3);
    if (clean == 2 && !there.empty()) {
      plan.clean = "edit";
      plan.other = beside_pick(there);
    } else if (clean == 1 && !elsewhere.empty()) {
      plan.clean = "move";
      plan.other = beside_pick(elsewhere);
    } else {
      plan.clean = "add";
      plan.other = joined(folder, "added " + std::to_string(seed_) + ".txt");
    }
    static const char *const kMine[] = {"edit", "rm", "fold"};
    plan.mine = kMine[random_below(beside_, 3)];
    conflict_beside_ = plan;
  }

  void beside_step(const std::string &side) {
    if (!conflict_beside_) return;
    const ConflictBeside &plan = *conflict_beside_;
    const std::string who = side + " (beside) ";
    try {
      if (!fs::is_regular_file(root() / plan.at)) return log_.push_back(who + "step skipped: " + plan.at + " is no file");
      if (side == "T") {
        std::ofstream(root() / plan.at, std::ios::binary | std::ios::app) << "T edits it beside\n";
        log_.push_back(who + "edit " + plan.at);
        // The branch's earlier steps may have taken the other file away or spelled it otherwise.
        if (plan.clean == "add" ? folded_exists(root(), plan.other) : !fs::is_regular_file(root() / plan.other))
          return log_.push_back(who + plan.clean + " " + plan.other + " skipped");
        if (plan.clean == "add") {
          write(plan.other, "T added beside\n");
          log_.push_back(who + "add " + plan.other);
        } else if (plan.clean == "edit") {
          std::ofstream(root() / plan.other, std::ios::binary | std::ios::app) << "T edits it too\n";
          log_.push_back(who + "edit " + plan.other);
        } else {
          const std::string to = joined(parent_of(plan.at), name_of(plan.other) + "2");
          if (folded_exists(root(), to)) return;
          fs::rename(root() / plan.other, root() / to);
          Events moved;
          const std::uint32_t rc = repo_.stage_move(moved, repo_.at(plan.other), repo_.at(to));
          checked("move " + plan.other + " -> " + to, rc, moved.errors);
          log_.push_back(who + "move " + plan.other + " -> " + to + (rc == 0 ? "" : " " + said(rc, moved.errors)));
          if (rc == 0) moves_.emplace(lower(plan.other), lower(to));
        }
      } else if (plan.mine == "edit") {
        std::ofstream(root() / plan.at, std::ios::binary | std::ios::app) << "M edits it on its side\n";
        log_.push_back(who + "edit " + plan.at);
      } else if (plan.mine == "rm") {
        fs::remove(root() / plan.at);
        log_.push_back(who + "rm " + plan.at);
      } else {
        const std::string data = read_text(root() / plan.at);
        fs::remove(root() / plan.at);
        write(plan.at + "/inner.txt", data + "folded\n");
        log_.push_back(who + "fold " + plan.at + " -> " + plan.at + "/inner.txt");
      }
    } catch (const fs::filesystem_error &e) {
      log_.push_back(who + "step skipped: " + e.what());
    }
  }

  // Whether a path a call names is the user's: one of the user's files or edited files, or a
  // folder holding one.
  bool users_work(const std::string &named) const {
    auto holds = [&](const std::string &of) { return lower(of) == lower(named) || lower(of).rfind(lower(named) + "/", 0) == 0; };
    return std::any_of(users_.begin(), users_.end(), [&](const auto &u) { return holds(u.first); }) ||
           std::any_of(edits_.begin(), edits_.end(), [&](const auto &e) { return holds(e.first); });
  }

  // A refusal for the user's work names it, and only it (`also`: the user's further edits).
  void names_only_users_work(const std::string &what, const MergeSeen &seen, const std::vector<std::string> &also = {}) {
    const std::vector<std::string> named = seen.named();
    if (named.empty()) problem(what + " refused for local modifications without naming them");
    for (const std::string &path : named) {
      const bool further = std::any_of(also.begin(), also.end(), [&](const std::string &a) { return lower(a) == lower(path); });
      if (!further && !users_work(path)) problem(what + " named " + path + ", which the user never changed");
    }
    for (const std::string &path : also)
      if (std::none_of(named.begin(), named.end(), [&](const std::string &n) { return lower(n) == lower(path); }))
        problem(what + " did not name " + path);
  }

  std::uint32_t switch_to(MergeSeen &events, const std::string &branch) {
    DravBranchSwitchArgs args{};
    args.branch = text(branch);
    return drav_branch_switch(&repo_.globals(), &args, events.user_data(), &MergeSeen::callback);
  }

  // The user's uncommitted edit of a tracked file, more often of one in a folder the branch spells
  // otherwise, and a switch to the branch with it: the switch refuses, naming only the user's work
  // and changing nothing, or goes keeping the edit in the file; then the switch back goes and
  // gives the tree back. The edit stays for the merge.
  void switch_with_an_edit() {
    std::vector<std::string> tracked, respelled;
    for (const auto &entry : files_of(root())) {
      const std::string &path = entry.first;
      if (users_.count(path) || edits_.count(path)) continue;
      tracked.push_back(path);
      if (folder_spelled_otherwise(theirs_, path)) respelled.push_back(path);
    }
    if (tracked.empty()) return;
    const std::string path = !respelled.empty() && shape(75) ? shape_pick(respelled) : shape_pick(tracked);
    const std::string line = "the user's edit before switching " + std::to_string(seed_) + "\n";
    edited_from_[path] = read_text(root() / path);
    std::ofstream(root() / path, std::ios::binary | std::ios::app) << line;
    edits_[path] = line;
    log_.push_back("the user edits " + path + " (uncommitted)");
    const Tree standing = files_of(root());
    MergeSeen away;
    const std::uint32_t away_rc = switch_to(away, "t");
    checked("switch t with the user's edit", away_rc, away.errors);
    log_.push_back("switch to t with the user's edit: " + said(away_rc, away.errors));
    one_spelling("the switch to t with the user's edit");
    users_files_kept("the switch to t with the user's edit");
    users_edits_kept("the switch to t");
    if (away_rc != 0) {
      if (const auto changed = differing(standing, files_of(root())); !changed.empty())
        problem("the refused switch changed the tree at " + listed(changed));
      if (away.first_error() != "Local modifications prevent synchronization")
        problem("the switch with the user's edit refused for another cause: " + said(away_rc, away.errors));
      else
        names_only_users_work("the switch with the user's edit", away);
      return;
    }
    MergeSeen back;
    const std::uint32_t back_rc = switch_to(back, "main");
    checked("switch main with the user's edit", back_rc, back.errors);
    log_.push_back("switch back to main with the user's edit: " + said(back_rc, back.errors));
    one_spelling("switching back with the user's edit");
    users_files_kept("switching back with the user's edit");
    users_edits_kept("switching back to main");
    if (back_rc != 0) problem("switching back to main with the user's edit failed: " + said(back_rc, back.errors));
    else if (const auto changed = differing(standing, files_of(root())); !changed.empty())
      problem("switching to t and back with the user's edit changed the tree at " + listed(changed));
  }

  // During a merge in conflict, the user edits a file the merge changed cleanly, more often one in
  // a folder the merge spelled otherwise: the abort refuses, naming only the user's work and
  // changing nothing, and the merge stays; the user puts the file back as the merge left it, and
  // the abort then goes. Gives whether the merge was aborted here.
  bool abort_over_an_edit(const Tree &before, const std::vector<std::string> &conflicts) {
    auto near_a_conflict = [&](const std::string &path) {
      return std::any_of(conflicts.begin(), conflicts.end(), [&](const std::string &c) {
        const std::string a = lower(c), b = lower(path);
        return a == b || b.rfind(a + "/", 0) == 0 || b.rfind(a + "~", 0) == 0;
      });
    };
    std::vector<std::string> changed, respelled;
    for (const auto &[path, what] : files_of(root())) {
      // The user's own files, wherever the merge spelled their folders, are no file it changed.
      if (ever_users_.count(lower(path)) || edits_.count(path) || name_of(path).find('~') != std::string::npos) continue;
      if (near_a_conflict(path)) continue;
      if (const auto it = before.find(path); it != before.end() && it->second == what) continue;
      changed.push_back(path);
      if (folder_spelled_otherwise(before, path)) respelled.push_back(path);
    }
    if (changed.empty()) return false;
    const std::string path = !respelled.empty() && shape(75) ? shape_pick(respelled) : shape_pick(changed);
    const std::string merged = read_text(root() / path);
    // A file the merge only respelled the folder of, its bytes and mode this side's: the abort
    // spells the folder back and writes nothing of the file, so the edit stays, as an edit of a
    // file the merge left alone does.
    const std::string *was = folded_find(before, path);
    const bool only_respelled = was && *was == files_of(root())[path];
    const std::string line = "the user's edit during the merge " + std::to_string(seed_) + "\n";
    std::ofstream(root() / path, std::ios::binary | std::ios::app) << line;
    log_.push_back("the user edits " + path + ", which the merge changed cleanly");
    const Tree standing = files_of(root());
    MergeSeen refused;
    DravBranchMergeAbortArgs args{};
    const std::uint32_t rc = drav_branch_merge_abort(&repo_.globals(), &args, refused.user_data(), &MergeSeen::callback);
    checked("abort over the user's edit", rc, refused.errors);
    log_.push_back("abort: " + said(rc, refused.errors));
    users_files_kept("the abort over the user's edit");
    if (rc == 0) {
      const Tree after = files_of(root());
      const std::string *now = folded_find(after, path);
      if (only_respelled && now && now->find(line) != std::string::npos) {
        log_.push_back("  (the merge only respelled its folder: the edit stays)");
        edits_[path] = line;
        return true;
      }
      problem("the abort went over the user's edit of " + path + " made during the merge" +
              (!now || now->find(line) == std::string::npos ? ", and the edit is lost" : ""));
      return true;
    }
    if (const auto moved = differing(standing, files_of(root())); !moved.empty())
      problem("the refused abort changed the tree at " + listed(moved));
    if (refused.first_error() != "Local modifications prevent synchronization")
      problem("the abort over the user's edit refused for another cause: " + said(rc, refused.errors));
    else
      names_only_users_work("the abort over the user's edit", refused, {path});
    std::ofstream(root() / path, std::ios::binary | std::ios::trunc) << merged;
    log_.push_back("the user puts " + path + " back as the merge left it");
    return false;
  }

  void merge() {
    const Tree before = files_of(root());
    MergeSeen merged;
    const std::string branch = "t", message = "merge t";
    DravBranchMergeStartArgs args{};
    args.branch = text(branch);
    args.message = text(message);
    const std::uint32_t rc = drav_branch_merge_start(&repo_.globals(), &args, merged.user_data(), &MergeSeen::callback);
    checked("merge", rc, merged.errors);
    const bool conflict = !merged.conflicts.empty();
    log_.push_back("merge t: " + said(rc, merged.errors) + (conflict ? ", conflicts at " + listed(merged.conflicts) : ""));
    one_spelling("the merge");
    users_files_kept("the merge");
    users_edits_kept("the merge");
    if (rc != 0) {
      if (const auto changed = differing(before, files_of(root())); !changed.empty())
        problem("the refused merge changed the tree at " + listed(changed));
      outcome_ = "refused";
      // Refused for the user's work, it names it, and only it.
      if (merged.first_error() == "Local modifications prevent synchronization") {
        outcome_ = "refused for the user's work";
        const std::vector<std::string> named = merged.named();
        if (named.empty()) problem("the merge refused for local modifications without naming them");
        for (const std::string &path : named) {
          auto holds = [&](const std::string &of) { return lower(of) == lower(path) || lower(of).rfind(lower(path) + "/", 0) == 0; };
          const bool users = std::any_of(users_.begin(), users_.end(), [&](const auto &u) { return holds(u.first); }) ||
                             std::any_of(edits_.begin(), edits_.end(), [&](const auto &e) { return holds(e.first); });
          if (!users) problem("the refused merge named " + path + ", which the user never changed");
        }
        // The user puts the edited files back as they were committed and merges again.
        if (!edits_.empty()) {
          for (const auto &[path, bytes] : edited_from_) {
            std::ofstream(root() / path, std::ios::binary | std::ios::trunc) << bytes;
            log_.push_back("the user puts " + path + " back as committed");
          }
          edits_.clear();
          edited_from_.clear();
          refused_for_the_edit_ = true;
          return merge();
        }
      }
      return;
    }
    outcome_ = conflict ? "conflict" : "clean";
    if (merged.committed) merge_revision_ = hash_of(merged.committed->revision);
    if (conflict) abort_and_settle(before, merged.conflicts);
    after_the_merge(before);
  }

  // Takes a side over the paths (none: the whole working copy). A side whose file would take
  // the place of a folder holding the user's files refuses, naming them: the user moves them
  // away and takes the side again, which finishes it.
  std::string take(bool mine, const std::vector<std::string> &paths) {
    const std::string side = mine ? "mine" : "theirs";
    MergeEvents taken;
    const std::uint32_t taken_rc = mine ? repo_.resolve_mine(taken, paths) : repo_.resolve_theirs(taken, paths);
    std::string what = "taking " + side + " over " + (paths.empty() ? "the whole working copy" : listed(paths));
    checked(what, taken_rc, taken.errors);
    log_.push_back(what + ": " + said(taken_rc, taken.errors));
    static const std::string kNamed = "holds files of yours that neither side has (";
    std::string error = taken.errors.empty() ? std::string() : taken.errors.front();
    const std::size_t at = error.find(kNamed);
    if (taken_rc == 0 || at == std::string::npos) return what;
    users_files_kept(what + ", refused");
    // Now and then the user, told so, takes the other side instead, which keeps the folder: the
    // refusal left nothing in its way.
    if (more_work_ && work(30)) {
      MergeEvents other;
      const std::uint32_t other_rc = mine ? repo_.resolve_theirs(other, paths) : repo_.resolve_mine(other, paths);
      const std::string instead = "taking " + std::string(mine ? "theirs" : "mine") + " instead";
      checked(instead, other_rc, other.errors);
      log_.push_back(instead + ": " + said(other_rc, other.errors));
      users_files_kept(instead);
      // Over the whole copy the other side may meet the user's files in another folder, where
      // its file would take the place of the folder: refused so, it names them, and the user
      // moves those away and takes that side again.
      if (other_rc == 0 || !paths.empty() || other.first_error().find(kNamed) == std::string::npos) {
        if (other_rc != 0) problem(instead + " after the refusal failed: " + said(other_rc, other.errors));
        return what + ", then " + instead;
      }
      mine = !mine;
      error = other.first_error();
      what = "taking " + std::string(mine ? "mine" : "theirs") + " over the whole working copy";
    }
    // A side over the whole copy names the files of one folder at a time: the user moves those
    // named each time and takes the side again, until it goes.
    std::string refusal = error;
    for (int round = 0; round < 4; ++round) {
      std::string named = refusal.substr(refusal.find(kNamed) + kNamed.size());
      named = named.substr(0, named.find("): "));
      bool moved_all = true;
      for (std::size_t from = 0; from <= named.size();) {
        const std::size_t comma = std::min(named.find(", ", from), named.size());
        const std::string path = named.substr(from, comma - from);
        from = comma + 2;
        // The merge may have given a folder holding the file another letter case.
        const auto found = std::find_if(users_.begin(), users_.end(),
                                        [&](const auto &entry) { return lower(entry.first) == lower(path); });
        if (found == users_.end()) {
          problem(what + " named " + path + ", which is no file of the user's");
          moved_all = false;
          continue;
        }
        const std::string moved = "moved " + fs::path(path).filename().string();
        fs::rename(root() / fs::u8path(path), root() / fs::u8path(moved));
        users_[moved] = found->second;
        ever_users_.insert(lower(moved));
        users_.erase(found);
        log_.push_back("the user moves " + path + " to " + moved);
      }
      MergeEvents again;
      const std::uint32_t again_rc = mine ? repo_.resolve_mine(again, paths) : repo_.resolve_theirs(again, paths);
      checked(what + " again", again_rc, again.errors);
      log_.push_back(what + " again: " + said(again_rc, again.errors));
      if (again_rc == 0) break;
      refusal = again.first_error();
      if (!moved_all || refusal.find(kNamed) == std::string::npos || round == 3) {
        problem(what + " again, once the user's files were moved away, failed: " + said(again_rc, again.errors));
        break;
      }
    }
    return what;
  }

  void abort_and_settle(const Tree &before, const std::vector<std::string> &conflicts) {
    if (more_shapes_ && shape(30) && abort_over_an_edit(before, conflicts)) return;
    MergeEvents aborted;
    const std::uint32_t rc = repo_.abort(aborted);
    checked("abort", rc, aborted.errors);
    log_.push_back("abort: " + said(rc, aborted.errors));
    if (rc != 0) problem("the abort refused: " + said(rc, aborted.errors));
    else if (const auto changed = differing(before, files_of(root())); !changed.empty())
      problem("the abort did not give the tree back at " + listed(changed));
    merge_again_and_settle(before);
  }

  // The merge made again after the abort, stopping at its conflicts, and settled: a side taken
  // over one of them or the whole copy, then the commit.
  void merge_again_and_settle(const Tree &before) {
    MergeEvents again;
    const std::uint32_t rc2 = repo_.merge_start(again, "t");
    checked("merge again", rc2, again.errors);
    log_.push_back("merge t again: " + said(rc2, again.errors) +
                   (again.conflicts.empty() ? "" : ", conflicts at " + listed(again.conflicts)));
    users_edits_kept("the merge again");
    if (rc2 != 0 || again.conflicts.empty()) return;
    std::string made_during;
    if (chance(60)) {
      const std::vector<std::string> folders = folders_of(files_of(root()));
      if (!folders.empty()) {
        const std::string relative = joined(pick(folders), "during " + std::to_string(seed_) + ".txt");
        if (!folded_exists(root(), relative)) {
          users_own(relative, "made during the merge\n");
          made_during = relative;
        }
      }
    }
    // Now and then the user stages during the merge: the file just made, or the whole tree. The
    // stage settles no conflict, and every way of settling them goes on as it would without it.
    if (more_shapes_ && shape(30)) {
      const bool whole = made_during.empty() || shape(50);
      Events staged;
      const std::uint32_t stage_rc =
          repo_.stage(staged, {whole ? root().string() : (root() / made_during).string()}, whole, 2);
      checked("stage during the merge", stage_rc, staged.errors);
      log_.push_back("the user stages " + (whole ? std::string("the whole tree") : made_during) + " during the merge: " +
                     said(stage_rc, staged.errors));
      if (stage_rc != 0) problem("the stage during the merge failed: " + said(stage_rc, staged.errors));
      users_files_kept("the stage during the merge");
      note_staged_by_the_user("the stage during the merge");
    }
    if (more_shapes_ && !beside_done_ && beside(beside_percent_) && work_beside_a_side(before, again.conflicts))
      return merge_again_and_settle(before);
    if (more_work_ && work(40)) restart_one();
    // The user's edits where a side is taken are the user's to give up.
    settled_ = again.conflicts;
    const bool mine = chance(50);
    const std::string side = mine ? "mine" : "theirs";
    const std::vector<std::string> open = unsettled();
    std::vector<std::string> scope;
    if (!chance(50) && !open.empty()) scope.push_back(pick(open));
    const std::string what = take(mine, scope);
    users_files_kept(what);
    users_edits_kept(what, settled_);
    if (!scope.empty()) {
      const std::string whole = take(mine, {});
      users_files_kept(whole);
      users_edits_kept(whole, settled_);
    }
    // Now and then the user, a side taken, gives the merge up instead, and merges again.
    if (more_shapes_ && !aborted_after_a_side_ && shape(15) && abort_after_a_side(before)) {
      staged_by_the_user_.clear();  // the abort gave back the staged state before the merge
      return merge_again_and_settle(before);
    }
    MergeEvents committed;
    const std::uint32_t commit_rc = repo_.commit(committed, "merged");
    checked("commit of the merge", commit_rc, committed.errors);
    log_.push_back("commit of the merge: " + said(commit_rc, committed.errors));
    if (commit_rc != 0) problem("the commit after taking " + side + " failed: " + said(commit_rc, committed.errors));
    else if (committed.committed) {
      merge_revision_ = hash_of(committed.committed->revision);
      // The user's files and edits staged during the merge are the merge's now, no longer the
      // user's own: a revert of the merge takes them back with it.
      for (const std::string &path : staged_by_the_user_) {
        users_.erase(path);
        if (edits_.erase(path) != 0) merged_edits_.insert(path);
      }
    }
    staged_by_the_user_.clear();
  }

  // The user, a side taken, gives the merge up: the abort refuses, naming only the user's files
  // (in a folder the side kept where this side has a file), and changes nothing, or goes and
  // gives the tree before the merge back, with the user's files where they stand now. Refused,
  // the user moves the files named away and aborts again. Gives whether the merge was aborted.
  bool abort_after_a_side(const Tree &before) {
    aborted_after_a_side_ = true;
    for (int round = 0; round < 3; ++round) {
      const Tree standing = files_of(root());
      MergeSeen aborted;
      DravBranchMergeAbortArgs args{};
      const std::uint32_t rc =
          drav_branch_merge_abort(&repo_.globals(), &args, aborted.user_data(), &MergeSeen::callback);
      checked("abort after taking a side", rc, aborted.errors);
      log_.push_back("abort after taking a side: " + said(rc, aborted.errors));
      one_spelling("the abort after taking a side");
      users_files_kept("the abort after taking a side");
      if (rc == 0) {
        // The user's edits where the user took a side went with that side.
        Tree expected = folded(without_users(before)), now = folded(files_of(root()));
        for (const std::string &path : settled_) {
          for (const auto &edit : edits_) {
            const std::string a = lower(path), b = lower(edit.first);
            if (a == b || b.rfind(a + "/", 0) == 0) expected.erase(b), now.erase(b);
          }
        }
        for (const std::string &path : given_up_) expected.erase(path), now.erase(path);
        for (const auto &[path, what] : users_) expected[lower(path)] = what;
        if (const auto changed = differing(expected, now); !changed.empty())
          problem("the abort after taking a side did not give back the tree before the merge at " + listed(changed));
        // An edit the user gave up with the side taken over it is gone for the merge made again.
        std::erase_if(edits_, [&](const auto &edit) {
          const bool gone = std::any_of(settled_.begin(), settled_.end(), [&](const std::string &path) {
            const std::string a = lower(path), b = lower(edit.first);
            return a == b || b.rfind(a + "/", 0) == 0 || a.rfind(b + "/", 0) == 0;
          });
          if (gone) given_up_.insert(lower(edit.first));
          return gone;
        });
        return true;
      }
      if (const auto changed = differing(standing, files_of(root())); !changed.empty())
        problem("the refused abort after taking a side changed the tree at " + listed(changed));
      if (aborted.first_error() != "Local modifications prevent synchronization") {
        problem("the abort after taking a side refused: " + said(rc, aborted.errors));
        return false;
      }
      const std::vector<std::string> named = aborted.named();
      if (named.empty()) problem("the abort after taking a side refused for local modifications without naming them");
      // Each named file of the user's, or those in a named folder that holds them (one the
      // merge made where this side has a file), the user moves away.
      // Each as recorded, and where it stands: the merge may have spelled its folders otherwise.
      std::vector<std::pair<std::string, std::string>> moving;
      for (const std::string &path : named) {
        const std::size_t before_count = moving.size();
        for (const auto &entry : users_)
          if (lower(entry.first) == lower(path) || lower(entry.first).rfind(lower(path) + "/", 0) == 0)
            moving.emplace_back(entry.first, path + entry.first.substr(path.size()));
        if (moving.size() == before_count) {
          problem("the abort after taking a side named " + path + ", which holds no file of the user's");
          return false;
        }
      }
      for (const auto &[recorded, file] : moving) {
        if (!users_.count(recorded)) continue;
        const std::string moved = "moved " + fs::path(file).filename().string();
        fs::rename(root() / fs::u8path(file), root() / fs::u8path(moved));
        users_[moved] = users_.at(recorded);
        ever_users_.insert(lower(moved));
        users_.erase(recorded);
        log_.push_back("the user moves " + file + " to " + moved);
      }
    }
    problem("the abort after taking a side still refused once the user's files were moved away");
    return false;
  }

  // The folder as the disk spells it, each part in whatever letter case stands there, or nothing
  // where no folder of it stands.
  std::optional<std::string> folder_on_disk(const std::string &relative) const {
    fs::path at = root();
    std::string out;
    std::stringstream parts(relative);
    for (std::string part; std::getline(parts, part, '/');) {
      const std::string entry = spelled(at, part);
      if (entry.empty() || !fs::is_directory(fs::symlink_status(at / entry))) return std::nullopt;
      at /= entry;
      out = joined(out, entry);
    }
    return out;
  }

  // The path a tree holds `relative` at, whatever its letter case.
  static std::optional<std::string> folded_key(const Tree &files, const std::string &relative) {
    for (const auto &entry : files)
      if (lower(entry.first) == lower(relative)) return entry.first;
    return std::nullopt;
  }

  // Writes a file as a tree holds it: its bytes and its executable bit.
  void put(const std::string &relative, const std::string &what) {
    write(relative, what.substr(2));
    const fs::perms exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    fs::permissions(root() / relative, exec, what[0] == 'x' ? fs::perm_options::add : fs::perm_options::remove);
  }

  // The user's work beside a conflict a side was taken for.
  struct WorkBeside {
    std::string kind;  // "new file", "edit" or "deletion"
    std::string path;  // as the disk spelled it
    bool staged = false;
    bool merge_wrote = false;  // of an edit or a deletion: the merge wrote the file (else it left it alone)
    std::string left;          // what the user left in the file, as a tree holds it; "" for a deletion
    std::string merged;        // the file as the merge left it; "" for a new file
  };

  // A side taken for one conflict by its path, then the user's work beside it, in its folder or a
  // folder above: a new file, staged or not; an edit, staged or not, of a file the merge wrote
  // cleanly there (now and then of one it left alone); or a deletion of one it wrote or left
  // alone, staged or not. Taking the side marks the folders above the conflict with the merge's
  // marks, and a call that read those marks as the conflict's would take the user's work there
  // for part of the conflict. Then an abort, a restart of that conflict, or the other side taken
  // for a second conflict: each keeps the user's work (the file holds the user's bytes, and a file
  // the user deleted stays away unless the abort gives back the file the tree before the merge
  // had there), or refuses naming only the user's work and changes nothing; an abort that goes
  // gives back the tree before the merge otherwise. Afterwards the user puts an edited or deleted
  // file back as the merge left it (as the tree before the merge had it, once aborted) and a new
  // file stays the user's. Gives whether the merge was aborted.
  bool work_beside_a_side(const Tree &before, const std::vector<std::string> &conflicts) {
    beside_done_ = true;
    const std::vector<std::string> open = unsettled();
    if (open.empty()) return false;
    auto near_a_conflict = [&](const std::string &path) {
      return std::any_of(conflicts.begin(), conflicts.end(), [&](const std::string &c) {
        const std::string a = lower(c), b = lower(path);
        return a == b || b.rfind(a + "/", 0) == 0 || a.rfind(b + "/", 0) == 0 || b.rfind(a + "~", 0) == 0;
      });
    };
    // The files the merge wrote cleanly, the user's own left out.
    auto merge_writes = [&](const Tree &files) {
      std::vector<std::string> out;
      for (const auto &[path, what] : files) {
        if (ever_users_.count(lower(path)) || edits_.count(path) || name_of(path).find('~') != std::string::npos ||
            near_a_conflict(path))
          continue;
        // A file the merge only respelled the folder of is one it left alone.
        if (const std::string *was = folded_find(before, path); !was || *was != what) out.push_back(path);
      }
      return out;
    };
    const Tree stopped = files_of(root());
    // More often a conflict in a folder where the merge wrote cleanly beside it, else one in a folder.
    std::vector<std::string> in_folders, beside_writes;
    const std::vector<std::string> written_at_stop = merge_writes(stopped);
    for (const std::string &path : open) {
      if (parent_of(path).empty()) continue;
      in_folders.push_back(path);
      if (std::any_of(written_at_stop.begin(), written_at_stop.end(),
                      [&](const std::string &w) { return lower(parent_of(w)) == lower(parent_of(path)); }))
        beside_writes.push_back(path);
    }
    const std::string first = !beside_writes.empty() && beside(80) ? beside_pick(beside_writes)
                              : !in_folders.empty() && beside(75)  ? beside_pick(in_folders)
                                                                   : beside_pick(open);
    const bool mine = beside(50);
    const std::string took = take(mine, {first});
    users_files_kept(took);
    users_edits_kept(took, {first});
    // The user's edits where the side was taken went with it, the user's to give up: no later
    // call keeps them.
    std::erase_if(edits_, [&](const auto &edit) {
      const std::string a = lower(first), b = lower(edit.first);
      const bool gone = a == b || b.rfind(a + "/", 0) == 0 || a.rfind(b + "/", 0) == 0;
      if (gone) given_up_.insert(b);
      return gone;
    });
    if (const auto still = unsettled(); std::find(still.begin(), still.end(), first) != still.end()) {
      log_.push_back("  (" + first + " is still in conflict: no work beside it)");
      return false;
    }
    const Tree taken = files_of(root());
    // What taking the side wrote is the side's, not the merge's clean work.
    const std::vector<std::string> by_the_side = differing(stopped, taken);

    // The conflict's folder, or now and then one above it, as the disk spells it; where taking the
    // side took the folder away, the nearest one above that stands.
    std::vector<std::string> above;
    for (std::string folder = parent_of(first);; folder = parent_of(folder)) {
      above.push_back(folder);
      if (folder.empty()) break;
    }
    std::string folder = above.size() > 1 && beside(25)
                             ? beside_pick(std::vector<std::string>(above.begin() + 1, above.end()))
                             : above.front();
    std::optional<std::string> there = folder_on_disk(folder);
    while (!there) there = folder_on_disk(folder = parent_of(folder));
    folder = *there;
    const bool its_own = lower(folder) == lower(parent_of(first));

    std::vector<std::string> written, alone;
    for (const std::string &path : merge_writes(taken))
      if (parent_of(path) == folder && std::find(by_the_side.begin(), by_the_side.end(), path) == by_the_side.end())
        written.push_back(path);
    for (const auto &[path, what] : taken) {
      if (parent_of(path) != folder || ever_users_.count(lower(path)) || edits_.count(path) ||
          name_of(path).find('~') != std::string::npos || near_a_conflict(path) ||
          std::find(by_the_side.begin(), by_the_side.end(), path) != by_the_side.end())
        continue;
      if (const std::string *was = folded_find(before, path); was && *was == what) alone.push_back(path);
    }
    WorkBeside work;
    // A new file, staged or not; an edit, staged or not; a deletion; more often of the merge's
    // clean writes where it made some there.
    const unsigned kind = !written.empty() && beside(40) ? 2 + random_below(beside_, 3) : random_below(beside_, 5);
    work.staged = kind == 1 || kind == 3 || (kind == 4 && beside(40));
    if (kind >= 2 && (!written.empty() || !alone.empty())) {
      work.kind = kind == 4 ? "deletion" : "edit";
      work.merge_wrote = !written.empty() && (alone.empty() || beside(kind == 4 ? 65 : 85));
      work.path = beside_pick(work.merge_wrote ? written : alone);
      work.merged = taken.at(work.path);
    } else {
      work.kind = "new file";
      work.path = joined(folder, "beside " + std::to_string(seed_) + ".txt");
      if (folded_exists(root(), work.path)) return false;
    }
    const std::string where = std::string(its_own ? "in the conflict's folder" : "in a folder above the conflict") +
                              (written.empty() ? "" : " beside the merge's clean writes");
    const std::string of = work.kind == "new file" ? "" : work.merge_wrote ? " of a file the merge wrote" : " of a file the merge left alone";
    if (work.kind == "new file") {
      users_own(work.path, "the user's beside the conflict " + std::to_string(seed_) + "\n");
      work.left = users_.at(work.path);
    } else if (work.kind == "edit") {
      std::ofstream(root() / work.path, std::ios::binary | std::ios::app)
          << "the user's edit beside the conflict " << seed_ << "\n";
      work.left = files_of(root()).at(work.path);
      log_.push_back("the user edits " + work.path + ", which the merge " + (work.merge_wrote ? "wrote cleanly" : "left alone"));
    } else {
      fs::remove(root() / work.path);
      log_.push_back("the user deletes " + work.path + ", which the merge " + (work.merge_wrote ? "wrote cleanly" : "left alone"));
    }
    if (work.staged) {
      Events staged;
      const std::uint32_t stage_rc = repo_.stage(staged, {repo_.at(work.path)}, false, 2);
      checked("stage of " + work.path, stage_rc, staged.errors);
      log_.push_back("the user stages " + work.path + ": " + said(stage_rc, staged.errors));
      if (stage_rc != 0) problem("the stage of " + work.path + " during the merge failed: " + said(stage_rc, staged.errors));
      if (work.kind == "new file") staged_by_the_user_.insert(work.path);
    }

    // Now and then the user resolves the conflict's folder first, the work beside it standing. A
    // folder holding a conflict a side was taken for is no conflict of its own: the resolve
    // writes nothing but the removal of settled conflicts' side files, and stages none of the
    // user's unstaged work there, which status still lists as the user's change.
    if (const std::string holder = parent_of(first);
        !holder.empty() && std::find(open.begin(), open.end(), holder) == open.end() &&
        random_below(folder_calls_, 4) == 0) {
      // Whether status lists the user's work as a change of theirs, not yet staged.
      const auto listed_as_users = [&] {
        Events seen;
        DravRepositoryStatusArgs args{};
        args.scan = 1;
        checked("status", drav_repository_status(&repo_.globals(), &args, seen.user_data(), &Events::callback),
                seen.errors);
        return std::any_of(seen.status_files.begin(), seen.status_files.end(), [&](const std::string &line) {
          return line.compare(2, work.path.size(), work.path) == 0 && line.size() > 2 + work.path.size() &&
                 line[2 + work.path.size()] == ' ' && line.find(" dirty") != std::string::npos;
        });
      };
      const bool users_before = !work.staged && listed_as_users();
      const Tree unresolved = files_of(root());
      MergeEvents resolved;
      const std::uint32_t resolve_rc = repo_.resolve(resolved, {holder});
      checked("resolve of " + holder, resolve_rc, resolved.errors);
      log_.push_back("the user resolves the folder " + holder + ": " + said(resolve_rc, resolved.errors));
      if (resolve_rc != 0) problem("the resolve of the folder " + holder + " failed: " + said(resolve_rc, resolved.errors));
      note_staged_by_the_user("the resolve of the folder " + holder);
      // It takes away the side files of the conflicts it settles and the old places of the
      // moves their conflicts held back, and nothing else.
      const Tree after_resolve = files_of(root());
      std::vector<std::string> changed = differing(unresolved, after_resolve);
      const std::string inside = lower(holder) + "/";
      std::erase_if(changed, [&](const std::string &path) {
        if (after_resolve.count(path)) return false;
        return name_of(path).find('~') != std::string::npos ||
               std::any_of(open.begin(), open.end(), [&](const std::string &conflict) {
                 return conflict != first && lower(conflict).rfind(inside, 0) == 0 &&
                        the_conflicts_other_place(conflict, path);
               });
      });
      if (!changed.empty()) problem("the resolve of the folder " + holder + " changed the tree at " + listed(changed));
      if (users_before && !listed_as_users())
        problem("after the resolve of the folder " + holder + " status no longer lists the user's " + work.kind + " at " +
                work.path);
    }

    // The last call: an abort, a restart of the conflict, or the other side for a second one.
    std::vector<std::string> seconds;
    for (const std::string &path : unsettled())
      if (path != first) seconds.push_back(path);
    // The abort half the time: it is the call that gives back most.
    const unsigned ending = beside(50) ? 0 : seconds.empty() ? 1 : 1 + random_below(beside_, 2);
    const Tree standing = files_of(root());
    std::uint32_t rc = 0;
    std::string what;
    std::vector<std::string> errors, named;
    static const std::string kNamed = "holds files of yours that neither side has (";
    if (ending == 0 || ending == 1) {
      MergeSeen seen;
      if (ending == 0) {
        DravBranchMergeAbortArgs args{};
        rc = drav_branch_merge_abort(&repo_.globals(), &args, seen.user_data(), &MergeSeen::callback);
        what = "the abort";
      } else {
        rc = restart(seen, first);
        what = "the restart of " + first;
      }
      errors = seen.errors;
      named = seen.named();
    } else {
      const std::string second = beside_pick(seconds);
      MergeEvents seen;
      rc = mine ? repo_.resolve_theirs(seen, {second}) : repo_.resolve_mine(seen, {second});
      what = "taking " + std::string(mine ? "theirs" : "mine") + " over " + second;
      errors = seen.errors;
      if (const std::string error = seen.first_error(); error.find(kNamed) != std::string::npos) {
        std::string list = error.substr(error.find(kNamed) + kNamed.size());
        list = list.substr(0, list.find("): "));
        for (std::size_t from = 0; from <= list.size();) {
          const std::size_t comma = std::min(list.find(", ", from), list.size());
          named.push_back(list.substr(from, comma - from));
          from = comma + 2;
        }
      }
    }
    checked(what, rc, errors);
    log_.push_back(what + ": " + said(rc, errors));
    beside_outcome_ = (work.staged ? "staged " : "") + work.kind + of + " " + where + ", " +
                      (ending == 0 ? "abort" : ending == 1 ? "restart" : "other side for a second conflict") + ": " +
                      (rc == 0 ? "went" : "refused");
    one_spelling(what + " beside the user's work");
    users_files_kept(what);
    users_edits_kept(what, {first});
    const Tree now = files_of(root());
    const std::optional<std::string> at = folded_key(now, work.path);
    if (rc != 0) {
      if (const auto changed = differing(standing, now); !changed.empty())
        problem("the refused " + what + " changed the tree at " + listed(changed));
      const std::string error = errors.empty() ? std::string() : errors.front();
      if (error != "Local modifications prevent synchronization" && error.find(kNamed) == std::string::npos) {
        problem(what + " beside the user's work refused for another cause: " + said(rc, errors));
      } else {
        if (named.empty()) problem(what + " refused for the user's work without naming it");
        for (const std::string &path : named) {
          const std::string a = lower(path), b = lower(work.path);
          if (!users_work(path) && a != b && b.rfind(a + "/", 0) != 0)
            problem(what + " named " + path + ", which the user never changed");
        }
      }
    } else if (ending == 1 && the_conflicts_other_place(first, work.path)) {
      // A side moved the conflicted file there: the file is that side's place of the conflict,
      // and the restart lays the conflict out anew at both its places, as it does over the
      // user's edit of the conflicted file itself.
      log_.push_back("  (" + work.path + " is the other place of the conflict at " + first + ", laid out anew)");
    } else if (work.kind == "edit") {
      if (!at) problem(what + " deleted " + work.path + ", which the user edited");
      else if (now.at(*at) != work.left) problem(what + " wrote over the user's edit of " + work.path);
    } else if (work.kind == "deletion" && at) {
      const std::string *was = folded_find(before, work.path);
      if (ending != 0 || !was || now.at(*at) != *was) problem(what + " wrote back " + work.path + ", which the user deleted");
    }
    if (rc == 0 && ending == 1) {
      if (const auto back = unsettled(); std::find(back.begin(), back.end(), first) == back.end())
        problem("the restart of " + first + " did not bring its conflict back");
    }
    auto given_up = [&](const std::string &edited) {
      const std::string a = lower(first), b = lower(edited);
      return a == b || b.rfind(a + "/", 0) == 0 || a.rfind(b + "/", 0) == 0;
    };
    if (rc == 0 && ending == 0) {
      // The tree before the merge, with the user's files and the user's work beside the conflict.
      Tree expected = folded(without_users(before)), got = folded(now);
      for (const auto &edit : edits_)
        if (given_up(edit.first)) expected.erase(lower(edit.first)), got.erase(lower(edit.first));
      for (const std::string &path : given_up_) expected.erase(path), got.erase(path);
      for (const auto &[path, kept] : users_) expected[lower(path)] = kept;
      if (work.kind != "new file") expected.erase(lower(work.path)), got.erase(lower(work.path));
      if (const auto changed = differing(expected, got); !changed.empty())
        problem("the abort beside the user's work did not give back the tree before the merge at " + listed(changed));
      // The user puts the file back as the tree before the merge had it, and merges again.
      if (work.kind != "new file") {
        if (at) fs::remove(root() / *at);
        if (const auto was = folded_key(before, work.path)) put(*was, before.at(*was));
        log_.push_back("the user puts " + work.path + " back as it was before the merge");
      }
      std::erase_if(edits_, [&](const auto &edit) {
        if (given_up(edit.first)) given_up_.insert(lower(edit.first));
        return given_up(edit.first);
      });
      staged_by_the_user_.clear();
      return true;
    }
    if (work.kind != "new file") {
      if (at) fs::remove(root() / *at);
      put(work.path, work.merged);
      log_.push_back("the user puts " + work.path + " back as the merge left it");
      // Staged again as the merge's: a plain stage would make the merge's bytes the user's own
      // staged change, which an abort keeps as the user's work.
      if (work.staged) {
        Events staged;
        const std::uint32_t stage_rc = repo_.stage_merge(staged, {repo_.at(work.path)});
        checked("stage of " + work.path + " put back as the merge's", stage_rc, staged.errors);
        log_.push_back("the user stages it again as the merge's: " + said(stage_rc, staged.errors));
      }
    }
    return false;
  }

  // The user takes a side over one conflict and then restarts it: the conflict is back, with
  // the merge's files at and beside it as they were, and the user's files are kept. A restart
  // whose reset to this side would take away a folder holding the user's files refuses, naming
  // them, and changes nothing; the user then lets the restart be, or moves the files away and
  // restarts again.
  void restart_one() {
    const std::vector<std::string> open = unsettled();
    if (open.empty()) return;
    const std::string path = work_pick(open);
    const Tree merged = without_users(files_of(root()));
    users_files_kept(take(work(50), {path}));
    // What taking the side changed elsewhere (the old place of a move it completed) is another
    // path's, which the restart leaves as the user has it.
    const std::vector<std::string> taken_elsewhere = differing(merged, without_users(files_of(root())));
    std::uint32_t rc = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
      const Tree standing = files_of(root());
      MergeSeen restarted;
      rc = restart(restarted, path);
      checked("restart of " + path, rc, restarted.errors);
      log_.push_back("restart of " + path + ": " + said(rc, restarted.errors));
      if (rc == 0 || restarted.first_error() != "Local modifications prevent synchronization") {
        if (rc != 0) return problem("the restart of " + path + " failed: " + said(rc, restarted.errors));
        break;
      }
      if (const auto changed = differing(standing, files_of(root())); !changed.empty())
        problem("the refused restart changed the tree at " + listed(changed));
      const std::vector<std::string> named = restarted.named();
      if (named.empty()) problem("the restart refused for local modifications without naming them");
      std::vector<std::pair<std::string, std::string>> moving;
      for (const std::string &file : named) {
        const auto found = std::find_if(users_.begin(), users_.end(),
                                        [&](const auto &entry) { return lower(entry.first) == lower(file); });
        if (found == users_.end()) problem("the refused restart named " + file + ", which is no file of the user's");
        else moving.emplace_back(file, found->first);
      }
      if (attempt == 1 || moving.size() != named.size() || work(50)) return log_.push_back("the user lets the restart be");
      for (const auto &[file, recorded] : moving) {
        const std::string moved = "moved " + fs::path(file).filename().string();
        fs::rename(root() / fs::u8path(file), root() / fs::u8path(moved));
        users_[moved] = users_.at(recorded);
        ever_users_.insert(lower(moved));
        users_.erase(recorded);
        log_.push_back("the user moves " + file + " to " + moved);
      }
    }
    one_spelling("the restart of " + path);
    users_files_kept("the restart of " + path);
    users_edits_kept("the restart of " + path, {path});
    const std::vector<std::string> now_open = unsettled();
    if (std::find(now_open.begin(), now_open.end(), path) == now_open.end())
      problem("the restart of " + path + " did not bring its conflict back");
    // A folder's path restarts the folder alone: below it stays what taking the side left.
    std::vector<std::string> changed;
    for (const std::string &at : differing(merged, without_users(files_of(root()))))
      if (lower(at).rfind(lower(path) + "/", 0) != 0 &&
          (lower(at) == lower(path) || lower(at).rfind(lower(path) + "~", 0) == 0 ||
           std::find(taken_elsewhere.begin(), taken_elsewhere.end(), at) == taken_elsewhere.end()))
        changed.push_back(at);
    if (!changed.empty()) problem("the restart of " + path + " did not give the merge's files back at " + listed(changed));
  }

  // What of the user's a stage (or a resolve settling a path as the tree holds it) took goes into
  // the merge's commit: a revert of the merge takes it back with the rest.
  void note_staged_by_the_user(const std::string &after) {
    StagedSeen seen;
    DravRepositoryStatusArgs args{};
    args.staged = 1;
    checked("status after " + after,
            drav_repository_status(&repo_.globals(), &args, seen.user_data(), &StagedSeen::callback), seen.errors);
    // Where the merge spelled their folders, in any letter case.
    std::set<std::string> staged_lower;
    for (const std::string &path : seen.staged) staged_lower.insert(lower(path));
    for (const auto &entry : users_)
      if (staged_lower.count(lower(entry.first))) staged_by_the_user_.insert(entry.first);
    for (const auto &entry : edits_)
      if (staged_lower.count(lower(entry.first))) staged_by_the_user_.insert(entry.first);
  }

  // Whether the sides' staged moves join `path` to the conflicted path: one side's move from or
  // to it, or the two sides' moves of one file, each to one of them.
  bool the_conflicts_other_place(const std::string &conflict, const std::string &path) const {
    std::set<std::string> places{lower(conflict)};
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto &[from, to] : moves_)
        if (places.count(from) != places.count(to)) {
          places.insert(from);
          places.insert(to);
          grew = true;
        }
    }
    return places.count(lower(path)) != 0;
  }

  std::uint32_t restart(MergeSeen &events, const std::string &path) {
    const std::vector<std::string> absolute = {repo_.at(path)};
    std::vector<DravString> list = MergeRepository::texts(absolute);
    DravBranchMergeRestartArgs args{};
    args.paths = DravStringArray{list.data(), list.size()};
    return drav_branch_merge_restart(&repo_.globals(), &args, events.user_data(), &MergeSeen::callback);
  }

  // A tree without the user's files, wherever they stood.
  Tree without_users(const Tree &files) const {
    Tree out;
    for (const auto &entry : files)
      if (!ever_users_.count(lower(entry.first))) out.insert(entry);
    return out;
  }

  // A tree keyed by its paths in lower case, the form two trees are compared in where a folder's
  // letter case may go either way.
  static Tree folded(const Tree &files) {
    Tree out;
    for (const auto &[path, what] : files) out[lower(path)] = what;
    return out;
  }

  void after_the_merge(const Tree &before) {
    one_spelling("the merge's commit");
    Events staged;
    const std::uint32_t stage_rc = repo_.stage(staged, {root().string()}, true, 2);
    checked("stage after the merge", stage_rc, staged.errors);
    if (stage_rc != 0) problem("the stage after the merge failed: " + said(stage_rc, staged.errors));
    StatusSeen seen;
    DravRepositoryStatusArgs args{};
    args.staged = 1;
    args.scan = 1;
    checked("status after the merge",
            drav_repository_status(&repo_.globals(), &args, seen.user_data(), &StatusSeen::callback), seen.errors);
    std::vector<std::string> others;
    for (const auto &entry : seen.entries) {
      const std::string path = lower(entry.first);
      auto holds = [&](const std::string &of) { return lower(of) == path || lower(of).rfind(path + "/", 0) == 0; };
      const bool users = std::any_of(users_.begin(), users_.end(), [&](const auto &u) { return holds(u.first); }) ||
                         std::any_of(edits_.begin(), edits_.end(), [&](const auto &e) { return holds(e.first); });
      if (!users) others.push_back(entry.first);
    }
    if (!others.empty()) problem("status after the merge lists what the user never changed: " + listed(others));
    users_files_kept("the merge's commit");
    users_edits_kept("the merge's commit", settled_);
    if (!users_.empty() || !edits_.empty()) stage_and_commit("the user's work");
    switch_away_and_back("");
    if (more_work_ && merge_revision_ && work(40)) revert_the_merge(before);
  }

  // Switching to the branch and back gives the tree back.
  void switch_away_and_back(const std::string &after) {
    const Tree standing = files_of(root());
    SwitchEvents away, back;
    const std::uint32_t away_rc = repo_.switch_to(away, "t");
    checked("switch t", away_rc, away.errors);
    const std::uint32_t back_rc = repo_.switch_to(back, "main");
    checked("switch main", back_rc, back.errors);
    log_.push_back("switch to t and back" + after + ": " + said(away_rc, away.errors) + ", " + said(back_rc, back.errors));
    if (away_rc == 0 && back_rc == 0) {
      if (const auto changed = differing(standing, files_of(root())); !changed.empty())
        problem("switching away and back" + after + " changed the tree at " + listed(changed));
    }
    one_spelling("switching back" + after);
    users_files_kept("switching away and back" + after);
  }

  // The merge taken back by a revert of it, against its first parent, once the user's work is
  // committed: the tree before the merge comes back, with the user's files where they are now,
  // and a switch away and back keeps it. A revert that stops in conflict (the user's committed
  // work where the merge's changes are taken back) is aborted and gives the tree back.
  void revert_the_merge(const Tree &before) {
    const Tree standing = files_of(root());
    const std::string revision = hex(*merge_revision_);
    const std::string message = "revert the merge";
    DravRevisionRevertArgs args{};
    args.revision = text(revision);
    args.message = text(message);
    MergeEvents reverted;
    const std::uint32_t rc =
        drav_revision_revert(&repo_.globals(), &args, reverted.user_data(), &MergeEvents::callback);
    checked("revert of the merge", rc, reverted.errors);
    const bool conflict = reverted.saw(DRAV_EVENT_REVERT_CONFLICT);
    log_.push_back("revert of the merge: " + said(rc, reverted.errors) + (conflict ? ", conflicts" : ""));
    one_spelling("the revert of the merge");
    users_files_kept("the revert of the merge");
    if (rc != 0) {
      problem("the revert of the merge refused: " + said(rc, reverted.errors));
      if (const auto changed = differing(standing, files_of(root())); !changed.empty())
        problem("the refused revert changed the tree at " + listed(changed));
      return;
    }
    if (conflict) {
      DravRevisionRevertAbortArgs abort_args{};
      MergeEvents aborted;
      const std::uint32_t abort_rc =
          drav_revision_revert_abort(&repo_.globals(), &abort_args, aborted.user_data(), &MergeEvents::callback);
      checked("revert abort", abort_rc, aborted.errors);
      log_.push_back("revert abort: " + said(abort_rc, aborted.errors));
      if (abort_rc != 0) return problem("the revert abort refused: " + said(abort_rc, aborted.errors));
      if (const auto changed = differing(standing, files_of(root())); !changed.empty())
        problem("the revert abort did not give the tree back at " + listed(changed));
      return;
    }
    // The user's edits where the user took a side went with that side.
    Tree expected = folded(without_users(before)), now = folded(files_of(root()));
    for (const auto &[path, line] : edits_) {
      const bool taken = std::any_of(settled_.begin(), settled_.end(), [&](const std::string &s) {
        return lower(s) == lower(path) || lower(path).rfind(lower(s) + "/", 0) == 0;
      });
      if (taken) expected.erase(lower(path)), now.erase(lower(path));
    }
    // An edit the merge's commit took: the revert gives back the file as the merge's parent has it.
    for (const std::string &path : merged_edits_) expected.erase(lower(path)), now.erase(lower(path));
    for (const std::string &path : given_up_) expected.erase(path), now.erase(path);
    for (const auto &[path, what] : users_) expected[lower(path)] = what;
    if (const auto changed = differing(expected, now); !changed.empty())
      problem("the revert of the merge did not give back the tree before the merge at " + listed(changed));
    switch_away_and_back(" after the revert");
  }

  unsigned seed_;
  std::mt19937 random_;
  std::mt19937 work_;    // the draws of the user's further work
  std::mt19937 shapes_;  // the draws of the shapes of both sides and of the user's timing
  std::mt19937 beside_;  // the draws of the user's work beside a side taken for one conflict
  std::mt19937 folder_calls_;  // whether the user resolves the conflict's folder beside that work
  bool more_work_;
  bool more_shapes_;
  unsigned beside_percent_;
  bool beside_done_ = false;  // the user's work beside a side taken was made (once a case)
  std::string beside_outcome_;
  std::optional<BothSides> both_;
  std::optional<ConflictBeside> conflict_beside_;
  bool aborted_after_a_side_ = false;
  std::set<std::pair<std::string, std::string>> moves_;  // each side's staged moves, from and to, in lower case
  MergeRepository repo_;
  Tree users_;  // the user's files, as the user wrote them
  std::set<std::string> staged_by_the_user_;  // of those and the edits, the ones the user staged during the merge
  std::set<std::string> merged_edits_;        // the user's edits the merge's commit took
  std::map<std::string, std::string> edits_;  // the user's uncommitted edits: each file and the line appended
  std::map<std::string, std::string> edited_from_;  // and its bytes as committed
  std::set<std::string> ever_users_;        // every path a file of the user's stood at, in lower case
  std::set<std::string> given_up_;  // the user's edits given up with a side taken and an abort, in lower case:
                                    // the tree before the merge holds them no longer
  std::vector<std::string> settled_;        // the conflicts the user took a side over
  Tree theirs_;                             // the branch's tree
  std::optional<Hash32> merge_revision_;
  bool refused_for_the_edit_ = false;
  std::vector<std::string> log_, problems_;
  std::string outcome_;
};

int from_environment(const char *name, int fallback) {
  const char *value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

// The cases from DRAV_INVARIANT_SEED on, each with the user's work beside a side taken in
// `beside` percent of its merges in conflict.
void run_cases(unsigned beside, int default_cases) {
  const int cases = from_environment("DRAV_INVARIANT_CASES", default_cases);
  const unsigned first = static_cast<unsigned>(from_environment("DRAV_INVARIANT_SEED", 1));
  const bool print = from_environment("DRAV_INVARIANT_PRINT", 0) != 0;
  std::map<std::string, int> outcomes, besides;
  int failed = 0;
  for (int n = 0; n < cases; ++n) {
    Case one(first + static_cast<unsigned>(n), true, true, beside);
    one.run();
    ++outcomes[one.outcome()];
    if (!one.beside_outcome().empty()) ++besides[one.beside_outcome()];
    if (one.failed()) {
      ++failed;
      ADD_FAILURE() << one.report();
    } else if (print) {
      std::printf("%s", one.report().c_str());
    }
  }
  std::printf("%d cases from seed %u, %d broke what the user relies on:", cases, first, failed);
  for (const auto &[outcome, count] : outcomes) std::printf(" %d %s,", count, outcome.c_str());
  std::printf("\n");
  if (besides.empty()) return;
  std::printf("the user's work beside a side taken:\n");
  for (const auto &[outcome, count] : besides) std::printf("  %d %s\n", count, outcome.c_str());
}

TEST(MergeInvariants, RandomMergesOfNamesInTwoCasesKeepWhatTheUserReliesOn) { run_cases(20, 40); }

// A side taken for one conflict in every merge that stops in conflict (as far as one stands
// open once it is made again), then the user's work beside it, then the abort, a restart or the
// other side for a second conflict. A case that fails names its seed; make it again with
// DRAV_INVARIANT_SEED=<seed> DRAV_INVARIANT_CASES=1 --gtest_filter='*RandomWorkBesideASideTaken*'.
TEST(MergeInvariants, RandomWorkBesideASideTakenIsKeptOrRefusedOver) { run_cases(100, 40); }

// The cases that found faults, each made again: a folder in conflict taken with the user's file
// in it (31, and with the file written during the merge, 4 and 6), taking mine over the whole
// copy leaving a conflict unsettled (1242, and its mirror 674 and 2019), and a side's file where
// the other side's folder holds the user's file (113), each without the user's further work;
// and with it, a restart whose reset to this side's file took away the folder the other side's
// version laid there, with the file the user wrote into it (50229), a restart that wrote this
// side's folder back under this side's spelling of the folder above it, which the other side had
// renamed in case (51207); taking mine over the whole copy, refused over the user's file
// written during the merge and taken again once it was moved, after which the commit failed on
// this side's folder standing where the staged state still held the other side's file (51971);
// a restart after a side's folder was written under that side's spelling of the name, with the
// user's file gone along into it, which took that folder away with the file to give this side's
// file back (80374, 70167, and after the other side's refusal over it, 80169); and a clean merge
// that left the user's file in a folder beside the one the other side renamed in case and moved
// its file out of (1699).
TEST(MergeInvariants, TheCasesThatFoundFaultsKeepWhatTheUserReliesOn) {
  const std::pair<unsigned, bool> cases[] = {{4u, false},     {6u, false},     {31u, false},    {113u, false},
                                             {674u, false},   {1242u, false},  {2019u, false},  {50229u, true},
                                             {51207u, true},  {51971u, true},  {70167u, true},  {80169u, true},
                                             {80374u, true},  {1699u, true}};
  for (const auto &[seed, more_work] : cases) {
    Case one(seed, more_work, false);
    one.run();
    if (one.failed()) ADD_FAILURE() << one.report();
  }
}

// The cases of the user's work beside a side taken that found faults, each made again: a file the
// user made and staged in the conflict's folder, deleted by the abort after the other side's file
// was taken in place of this side's folder (137) and after a side taken for a text conflict in a
// folder the merge spelled otherwise (162), the user's edit of a file the merge added in the
// conflict's folder, deleted by the abort (21), and the user's edit of a file the merge edited in
// place in the conflict's folder, written over by the abort (20096, 10163), this side's empty
// folder left away by the abort after a status scan had seen the user's file beside it and the
// other side's file was taken in place of the folder above (10498), and mine taken for the
// whole copy, giving back this side's folder where the merge had cleanly written the other
// side's file of its name, which the abort then refused over as the user's work (502100), and a
// restart at the place the other side moved a file to that took away the other side's folder
// laid out in the file's old name for a conflict of its own (509092), and the user's file in a
// folder against the other side's file, made the merge's by a resolve of the folder above, then
// deleted by mine taken (504218) or by the abort (510016), and the user's staged deletion of a
// file the merge left alone, which a stage of the merge's left standing once the file was put
// back, so that the merge's commit lost the file the tree held (527058), and a file the merge
// wrote, deleted by the user and put back byte for byte, which a status scan then took for the
// user's new file, so that the abort refused over it (529214), and the other side's place of a
// file both sides moved, resolved by hand with the folder above, which the abort then left in the
// tree as the user's new file (551135), and a file the merge wrote, deleted by the user and put
// back with status scans between, after which mine for the whole copy left the merge's node of it
// unsettled and the abort failed part way at every retry (553038).
TEST(MergeInvariants, TheCasesBesideASideTakenThatFoundFaultsKeepTheUsersWork) {
  for (const unsigned seed : {21u, 137u, 162u, 20096u, 10163u, 10498u, 502100u, 509092u, 504218u, 510016u, 527058u,
                              529214u, 551135u, 553038u}) {
    Case one(seed, true, true, 100);
    one.run();
    if (one.failed()) ADD_FAILURE() << one.report();
  }
}

}  // namespace
