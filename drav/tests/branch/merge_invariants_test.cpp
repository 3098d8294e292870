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

// One case: its working copy, its random choices and what it saw.
class Case {
 public:
  explicit Case(unsigned seed) : seed_(seed), random_(seed) {}

  void run() {
    make_base();
    stage_and_commit("base");
    repo_.make_branch("t", "7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a");
    side_steps("T");
    stage_and_commit("theirs");
    {
      SwitchEvents events;
      checked("switch main", repo_.switch_to(events, "main"), events.errors);
    }
    side_steps("M");
    stage_and_commit("mine");
    if (chance(70)) {
      const Tree files = files_of(root());
      const std::string folder = files.empty() ? "" : parent_of(pick(paths_of(files)));
      users_own(joined(folder, "users " + std::to_string(seed_) + ".txt"), "the user's own\n");
    }
    merge();
  }

  bool failed() const { return !problems_.empty(); }
  const std::string &outcome() const { return outcome_; }
  std::string report() const {
    std::ostringstream out;
    out << "case seed " << seed_ << " (DRAV_INVARIANT_SEED=" << seed_ << " DRAV_INVARIANT_CASES=1)\n";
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
  // One of the folders, or the top of the tree as `tops` more choices among them.
  std::string some_folder(unsigned tops) {
    const unsigned k = below(static_cast<unsigned>(kFolders.size()) + tops);
    return k < kFolders.size() ? kFolders[k] : "";
  }

  // The name in another letter case, where it has letters.
  std::string vary(const std::string &name) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::string v = name;
      for (char &c : v) {
        c = chance(50) ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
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
    log_.push_back("the user writes " + relative);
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

  void merge() {
    const Tree before = files_of(root());
    MergeEvents merged;
    const std::uint32_t rc = repo_.merge_start(merged, "t");
    checked("merge", rc, merged.errors);
    const bool conflict = !merged.conflicts.empty();
    log_.push_back("merge t: " + said(rc, merged.errors) + (conflict ? ", conflicts at " + listed(merged.conflicts) : ""));
    one_spelling("the merge");
    users_files_kept("the merge");
    if (rc != 0) {
      if (const auto changed = differing(before, files_of(root())); !changed.empty())
        problem("the refused merge changed the tree at " + listed(changed));
      outcome_ = "refused";
      return;
    }
    outcome_ = conflict ? "conflict" : "clean";
    if (conflict) abort_and_settle(before);
    after_the_merge();
  }

  void abort_and_settle(const Tree &before) {
    MergeEvents aborted;
    const std::uint32_t rc = repo_.abort(aborted);
    checked("abort", rc, aborted.errors);
    log_.push_back("abort: " + said(rc, aborted.errors));
    if (rc != 0) problem("the abort refused: " + said(rc, aborted.errors));
    else if (const auto changed = differing(before, files_of(root())); !changed.empty())
      problem("the abort did not give the tree back at " + listed(changed));
    MergeEvents again;
    const std::uint32_t rc2 = repo_.merge_start(again, "t");
    checked("merge again", rc2, again.errors);
    log_.push_back("merge t again: " + said(rc2, again.errors) +
                   (again.conflicts.empty() ? "" : ", conflicts at " + listed(again.conflicts)));
    if (rc2 != 0 || again.conflicts.empty()) return;
    if (chance(60)) {
      const std::vector<std::string> folders = folders_of(files_of(root()));
      if (!folders.empty()) {
        const std::string relative = joined(pick(folders), "during " + std::to_string(seed_) + ".txt");
        if (!folded_exists(root(), relative)) users_own(relative, "made during the merge\n");
      }
    }
    const bool mine = chance(50);
    const std::string side = mine ? "mine" : "theirs";
    const std::vector<std::string> open = unsettled();
    std::vector<std::string> scope;
    if (!chance(50) && !open.empty()) scope.push_back(pick(open));
    auto take = [&](const std::vector<std::string> &paths) {
      MergeEvents taken;
      const std::uint32_t taken_rc = mine ? repo_.resolve_mine(taken, paths) : repo_.resolve_theirs(taken, paths);
      const std::string what = "taking " + side + " over " + (paths.empty() ? "the whole working copy" : listed(paths));
      checked(what, taken_rc, taken.errors);
      log_.push_back(what + ": " + said(taken_rc, taken.errors));
      // A side whose file would take the place of a folder holding the user's files refuses,
      // naming them: the user moves them away and takes the side again, which finishes it.
      static const std::string kNamed = "holds files of yours that neither side has (";
      const std::string error = taken.errors.empty() ? std::string() : taken.errors.front();
      const std::size_t at = error.find(kNamed);
      if (taken_rc == 0 || at == std::string::npos) return what;
      users_files_kept(what + ", refused");
      std::string named = error.substr(at + kNamed.size());
      named = named.substr(0, named.find("): "));
      for (std::size_t from = 0; from <= named.size();) {
        const std::size_t comma = std::min(named.find(", ", from), named.size());
        const std::string path = named.substr(from, comma - from);
        from = comma + 2;
        const auto found = users_.find(path);
        if (found == users_.end()) {
          problem(what + " named " + path + ", which is no file of the user's");
          continue;
        }
        const std::string moved = "moved " + fs::path(path).filename().string();
        fs::rename(root() / fs::u8path(path), root() / fs::u8path(moved));
        users_[moved] = found->second;
        users_.erase(found);
        log_.push_back("the user moves " + path + " to " + moved);
      }
      MergeEvents again;
      const std::uint32_t again_rc = mine ? repo_.resolve_mine(again, paths) : repo_.resolve_theirs(again, paths);
      checked(what + " again", again_rc, again.errors);
      log_.push_back(what + " again: " + said(again_rc, again.errors));
      if (again_rc != 0) problem(what + " again, once the user's files were moved away, failed: " + said(again_rc, again.errors));
      return what;
    };
    users_files_kept(take(scope));
    if (!scope.empty()) users_files_kept(take({}));
    MergeEvents committed;
    const std::uint32_t commit_rc = repo_.commit(committed, "merged");
    checked("commit of the merge", commit_rc, committed.errors);
    log_.push_back("commit of the merge: " + said(commit_rc, committed.errors));
    if (commit_rc != 0) problem("the commit after taking " + side + " failed: " + said(commit_rc, committed.errors));
  }

  void after_the_merge() {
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
      const bool users = std::any_of(users_.begin(), users_.end(), [&](const auto &u) {
        return lower(u.first) == path || lower(u.first).rfind(path + "/", 0) == 0;
      });
      if (!users) others.push_back(entry.first);
    }
    if (!others.empty()) problem("status after the merge lists what the user never changed: " + listed(others));
    users_files_kept("the merge's commit");
    if (!users_.empty()) stage_and_commit("the user's work");
    const Tree merged = files_of(root());
    SwitchEvents away, back;
    const std::uint32_t away_rc = repo_.switch_to(away, "t");
    checked("switch t", away_rc, away.errors);
    const std::uint32_t back_rc = repo_.switch_to(back, "main");
    checked("switch main", back_rc, back.errors);
    log_.push_back("switch to t and back: " + said(away_rc, away.errors) + ", " + said(back_rc, back.errors));
    if (away_rc == 0 && back_rc == 0) {
      if (const auto changed = differing(merged, files_of(root())); !changed.empty())
        problem("switching away and back changed the tree at " + listed(changed));
    }
    one_spelling("switching back");
    users_files_kept("switching away and back");
  }

  unsigned seed_;
  std::mt19937 random_;
  MergeRepository repo_;
  Tree users_;  // the user's files, as the user wrote them
  std::vector<std::string> log_, problems_;
  std::string outcome_;
};

int from_environment(const char *name, int fallback) {
  const char *value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

TEST(MergeInvariants, RandomMergesOfNamesInTwoCasesKeepWhatTheUserReliesOn) {
  const int cases = from_environment("DRAV_INVARIANT_CASES", 40);
  const unsigned first = static_cast<unsigned>(from_environment("DRAV_INVARIANT_SEED", 1));
  const bool print = from_environment("DRAV_INVARIANT_PRINT", 0) != 0;
  std::map<std::string, int> outcomes;
  int failed = 0;
  for (int n = 0; n < cases; ++n) {
    Case one(first + static_cast<unsigned>(n));
    one.run();
    ++outcomes[one.outcome()];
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
}

// The cases that found faults, each made again: a folder in conflict taken with the user's file
// in it (31, and with the file written during the merge, 4 and 6), taking mine over the whole
// copy leaving a conflict unsettled (1242, and its mirror 674 and 2019), and a side's file where
// the other side's folder holds the user's file (113).
TEST(MergeInvariants, TheCasesThatFoundFaultsKeepWhatTheUserReliesOn) {
  for (const unsigned seed : {4u, 6u, 31u, 113u, 674u, 1242u, 2019u}) {
    Case one(seed);
    one.run();
    if (one.failed()) ADD_FAILURE() << one.report();
  }
}

}  // namespace
