#pragma once
// A fault campaign against whole operations of the library, driven the way a tool built on
// drav.h drives it: every call in a process of its own (the campaign child), the working tree
// written by the test as a user would write it, and a model of what each branch and each
// acknowledged revision must hold. After each fault the repository is asked where it stands and
// what changed, what it said is compared with the tree on disk and the model, and what the
// fault interrupted is settled by running the call again (or aborting the merge it left); a
// repository that cannot be brought back that way is wedged.
#include "child_run.h"
#include "drav_test/run_and_kill.h"
#include "drav_test/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace campaign {

// The files of a tree: relative path to bytes.
using Tree = std::map<std::string, std::string>;

// The working tree's files, the repository's folder left out; `leftovers` gets every temporary
// or conflict side file, which no settled tree may hold.
inline Tree read_disk(const fs::path &root, std::vector<std::string> *leftovers = nullptr) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = it->path().lexically_relative(root).generic_string();
    if (relative == ".drav") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    const bool side = relative.find(".~dravtemp") != std::string::npos || relative.ends_with("~mine") ||
                      relative.ends_with("~theirs") || relative.ends_with("~base");
    if (side) {
      if (leftovers) leftovers->push_back(relative);
      continue;
    }
    tree[relative] = slurp(it->path());
  }
  return tree;
}

// The paths at which two trees differ.
inline std::set<std::string> differing(const Tree &a, const Tree &b) {
  std::set<std::string> out;
  for (const auto &[path, bytes] : a) {
    auto other = b.find(path);
    if (other == b.end() || other->second != bytes) out.insert(path);
  }
  for (const auto &[path, bytes] : b) {
    if (!a.count(path)) out.insert(path);
  }
  return out;
}

inline std::string describe(const std::set<std::string> &paths) {
  std::string out;
  for (const std::string &p : paths) out += (out.empty() ? "" : ", ") + p;
  return out.empty() ? "(none)" : out;
}

// Where the working copy stands, as the status call reports it.
struct Standing {
  bool ok = false;
  std::string error;
  std::string branch, revision, staged, merged;
  std::set<std::string> changed;  // every changed file, staged or not
  bool staging() const { return !staged.empty() && staged != std::string(64, '0'); }
  // A merge in progress is a staged state with a merged revision (a merge revision that was
  // committed names its merged parent too, with nothing staged).
  bool merging() const { return staging() && !merged.empty() && merged != std::string(64, '0'); }
};

// The figures of a campaign, printed at its end.
struct Figures {
  int rounds = 0, kills = 0, cut_short = 0, faults = 0, acknowledged = 0, read_back = 0, wedged = 0, failed_cleanly = 0;
  std::vector<std::string> findings;
  void print(const std::string &name) const {
    std::printf("%s: %d rounds, %d kills (%d before the call returned), %d other faults (%d failed cleanly), "
                "%d acknowledged revisions, %d revision read-backs, %d wedged\n",
                name.c_str(), rounds, kills, cut_short, faults, failed_cleanly, acknowledged, read_back, wedged);
    for (const std::string &f : findings) std::printf("  finding: %s\n", f.c_str());
    std::fflush(stdout);
  }
};

// A size given by hand through an environment variable, else the short run CI makes.
inline int sized(const char *variable, int short_run) {
  const char *text = std::getenv(variable);
  const int asked = text ? std::atoi(text) : 0;
  return asked > 0 ? asked : short_run;
}

// A repository of three folders on two branches: "shared/" is never changed, "main/" is
// changed only on main and "feature/" only on feature, so a merge of one into the other never
// conflicts and its tree is known: the merging side's own folder from it, the other folder from
// the other side.
class Campaign {
 public:
  static constexpr const char *kFeatureId = "5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e";

  Campaign(fs::path root, std::uint32_t seed, Figures &figures) : root_(std::move(root)), rng_(seed), figures_(&figures) {}

  const fs::path &root() const { return root_; }
  std::mt19937 &rng() { return rng_; }
  const std::string &branch() const { return branch_; }
  std::string other() const { return branch_ == "main" ? "feature" : "main"; }
  const Tree &tree_of(const std::string &revision) const { return trees_.at(revision); }
  const std::string &head(const std::string &branch) const { return heads_.at(branch); }

  // Runs one call to its end.
  CallRun call(const std::vector<std::string> &args) {
    drav_test::KillPoint point;
    point.after_lines = static_cast<std::size_t>(-1);
    point.may_end = true;
    return finish(drav_test::run_and_kill(argv(args), point));
  }

  // Runs one call to its end as a user who may not write what the campaign's user made (root
  // may write anything, whatever the modes say: it runs the call as nobody).
  CallRun call_unprivileged(const std::vector<std::string> &args) {
    drav_test::KillPoint point;
    point.after_lines = static_cast<std::size_t>(-1);
    point.may_end = true;
    std::vector<std::string> command = argv(args);
    if (::geteuid() == 0) {
      command.insert(command.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    return finish(drav_test::run_and_kill(command, point));
  }

  // Runs one call and kills it `delay` after it began the call (or lets it end first).
  CallRun call_killed(const std::vector<std::string> &args, Clock::duration delay) {
    drav_test::KillPoint point;
    point.after_lines = 1;  // "begin"
    point.then = delay;
    point.may_end = true;
    CallRun run = finish(drav_test::run_and_kill(argv(args), point));
    ++figures_->kills;
    if (run.killed) ++figures_->cut_short;
    return run;
  }

  // A kill moment spread over the call's length (as measured on its runs so far) and a little
  // past its end, where the library may still be finishing what it acknowledged.
  Clock::duration kill_delay(const std::string &operation) {
    const auto &lengths = lengths_[operation];
    Clock::duration mean = std::chrono::milliseconds(50);
    if (!lengths.empty()) {
      Clock::duration sum{};
      for (auto l : lengths) sum += l;
      mean = sum / static_cast<long>(lengths.size());
    }
    std::uniform_int_distribution<long long> within(0, std::chrono::duration_cast<std::chrono::microseconds>(mean).count() * 6 / 5);
    return std::chrono::microseconds(within(rng_));
  }

  Standing status() {
    Standing s;
    CallRun run = call({"status"});
    s.ok = run.returned && run.status == 0;
    s.error = run.errors();
    for (const std::string &line : run.of("standing")) {
      std::istringstream in(line);
      in >> s.branch >> s.revision >> s.staged >> s.merged;
    }
    for (const std::string &line : run.of("path")) s.changed.insert(line.substr(2));
    return s;
  }

  // Sets up both branches: a base revision on main, one on feature, and main checked out.
  bool set_up() {
    if (!expect_ok(call({"create"}), "create")) return false;
    for (int i = 0; i < 3; ++i) {
      disk_["shared/s" + std::to_string(i) + ".bin"] = content(static_cast<std::size_t>(20000 + i * 30000));
      disk_["main/m" + std::to_string(i) + ".txt"] = content(static_cast<std::size_t>(5000 + i * 70000));
      disk_["feature/f" + std::to_string(i) + ".txt"] = content(static_cast<std::size_t>(3000 + i * 50000));
    }
    write_disk();
    branch_ = "main";
    if (!stage_and_commit("base")) return false;
    heads_["feature"] = heads_["main"];
    main_id_ = standing_branch_id();
    if (!expect_ok(call({"branch", "feature", kFeatureId}), "branch create")) return false;
    branch_ = "feature";
    change_own_folder();
    if (!stage_and_commit("feature start")) return false;
    if (!expect_ok(call({"switch", "main"}), "switch to main")) return false;
    branch_ = "main";
    disk_ = trees_.at(heads_["main"]);
    return settled("set-up");
  }

  // Changes one to three files of the current branch's own folder (sometimes adds or removes
  // one), as a user edits a tree.
  void change_own_folder() {
    const std::string folder = branch_ == "main" ? "main/" : "feature/";
    std::vector<std::string> own;
    for (const auto &[path, bytes] : disk_) {
      if (path.rfind(folder, 0) == 0) own.push_back(path);
    }
    const int count = 1 + static_cast<int>(rng_() % 3);
    for (int i = 0; i < count && !own.empty(); ++i) {
      const std::string &path = own[rng_() % own.size()];
      disk_[path] = content(1 + rng_() % 200000);
    }
    const unsigned roll = rng_() % 6;
    if (roll == 0) disk_[folder + "n" + std::to_string(rng_() % 1000000) + ".txt"] = content(1 + rng_() % 40000);
    if (roll == 1 && own.size() > 2) {
      const std::string gone = own[rng_() % own.size()];
      disk_.erase(gone);
      fs::remove(root_ / gone);
    }
    write_disk();
  }

  // Stages the tree and commits it, both run to their end; the new revision is acknowledged.
  bool stage_and_commit(const std::string &message) {
    if (!expect_ok(call({"stage"}), "stage")) return false;
    CallRun committed = call({"commit", message});
    if (!expect_ok(committed, "commit \"" + message + "\"")) return false;
    return acknowledge(committed, disk_);
  }

  // A commit that returned success acknowledged its revision: it is the branch's head now and
  // must read back as the tree it was made from.
  bool acknowledge(const CallRun &run, const Tree &tree) {
    const auto revisions = run.of("revision");
    if (revisions.empty()) return fail("a commit returned success without a revision");
    const std::string revision = revisions.back();
    trees_[revision] = tree;
    heads_[branch_] = revision;
    acknowledged_[branch_].push_back(revision);
    ++figures_->acknowledged;
    return read_back(revision);
  }

  // Takes a revision the working copy stands on after a fault as the interrupted call's
  // result: a commit that completed before the kill without being acknowledged.
  void adopt(const std::string &revision, const Tree &tree) {
    trees_[revision] = tree;
    heads_[branch_] = revision;
  }

  bool knows(const std::string &revision) const { return trees_.count(revision) != 0; }

  // Every file of the revision, read back through the library and compared byte for byte, and
  // no other: a file the revision keeps though the tree it was made from lacked it (a deletion
  // the stage missed) reads back as nothing wrong path by path, and shows only in its listing.
  bool read_back(const std::string &revision) {
    const Tree &tree = trees_.at(revision);
    drav_test::TempDir out("drav-campaign-read");
    std::vector<std::string> args = {"read", revision, out.path().string()};
    for (const auto &[path, bytes] : tree) args.push_back((root_ / path).string());
    CallRun run = call(args);
    ++figures_->read_back;
    if (!run.returned || run.status != 0) return fail("revision " + revision + " does not read back: " + run.errors());
    const auto files = run.of("file");
    const std::set<std::string> stored(files.begin(), files.end());
    for (const std::string &path : stored) {
      if (!tree.count(path)) return fail("revision " + revision + " holds " + path + ", which its tree did not");
    }
    for (const auto &[path, bytes] : tree) {
      if (!stored.count(path)) return fail("revision " + revision + " lacks " + path + ", which its tree held");
    }
    std::size_t i = 2;  // the child names each output by its argument's place after the operation
    for (const auto &[path, bytes] : tree) {
      if (slurp(out.path() / std::to_string(i)) != bytes) return fail("revision " + revision + " reads back other bytes at " + path);
      ++i;
    }
    return true;
  }

  // Every acknowledged revision read back, and each branch's history holding all of its own.
  bool check_acknowledged(bool all) {
    for (const auto &[branch, revisions] : acknowledged_) {
      CallRun history = call({"history", branch});
      if (!history.returned || history.status != 0) return fail("the history of " + branch + " fails: " + history.errors());
      const auto entries = history.of("entry");
      const std::set<std::string> listed(entries.begin(), entries.end());
      if (entries.empty() || entries.front() != heads_.at(branch)) {
        return fail("the history of " + branch + " does not start at its head " + heads_.at(branch));
      }
      for (const std::string &revision : revisions) {
        if (!listed.count(revision)) return fail("acknowledged revision " + revision + " is missing from the history of " + branch);
      }
      if (all) {
        for (const std::string &revision : revisions) {
          if (!read_back(revision)) return false;
        }
      } else if (!revisions.empty()) {
        if (!read_back(revisions[rng_() % revisions.size()])) return false;
      }
    }
    return true;
  }

  // The status the repository gives after a fault is true: it opens, it stands on a branch and
  // a revision the model knows (or `expected_new`), and the paths it lists are exactly those at
  // which the working tree differs from that revision.
  bool status_is_true(const Standing &s, const std::string &when) {
    if (!s.ok) return fail(when + ": status fails: " + s.error);
    if (!knows(s.revision)) return fail(when + ": status stands on an unknown revision " + s.revision);
    const Tree disk = read_disk(root_);
    const std::set<std::string> differ = differing(disk, trees_.at(s.revision));
    if (differ != s.changed) {
      return fail(when + ": status lists " + describe(s.changed) + " but the tree differs from " + s.revision + " at " + describe(differ));
    }
    return true;
  }

  // The working copy is settled: on the model's branch and head, nothing staged or merging,
  // the tree exactly the head's, no temporary or side file left, and status lists nothing.
  bool settled(const std::string &when) {
    Standing s = status();
    if (!s.ok) return fail(when + ": status fails: " + s.error);
    if (s.revision != heads_.at(branch_)) return fail(when + ": stands on " + s.revision + ", not the head " + heads_.at(branch_));
    if (s.branch != branch_id(branch_)) return fail(when + ": stands on branch " + s.branch + ", not " + branch_);
    if (s.staging()) {
      return fail(when + ": status reports a staged state " + s.staged + (s.merging() ? " merging " + s.merged : "") +
                  " with " + (s.changed.empty() ? "nothing" : describe(s.changed)) + " changed");
    }
    std::vector<std::string> leftovers;
    const Tree disk = read_disk(root_, &leftovers);
    if (!leftovers.empty()) return fail(when + ": left " + leftovers.front() + " in the working tree");
    const auto differ = differing(disk, trees_.at(s.revision));
    if (!differ.empty()) return fail(when + ": the tree differs from its revision at " + describe(differ));
    if (!s.changed.empty()) return fail(when + ": status lists changes on a clean tree: " + describe(s.changed));
    disk_ = disk;
    return true;
  }

  bool expect_ok(const CallRun &run, const std::string &what) {
    if (run.returned && run.status == 0) return true;
    return fail(what + " fails: " + run.errors());
  }

  bool fail(const std::string &what) {
    last_failure_ = what;
    return false;
  }
  const std::string &last_failure() const { return last_failure_; }

  Tree &disk() { return disk_; }
  void write_disk() {
    for (const auto &[path, bytes] : disk_) {
      if (slurp(root_ / path) != bytes) spill(root_ / path, bytes);
    }
  }

  std::string branch_id(const std::string &branch) const { return branch == "main" ? main_id_ : kFeatureId; }

  // A standing in the model's words, for a finding.
  std::string named(const Standing &s) const {
    auto branch = [&](const std::string &id) { return id == main_id_ ? "main" : id == kFeatureId ? "feature" : id; };
    std::string revision = s.revision;
    for (const auto &[name, head] : heads_) {
      if (head == s.revision) revision = name + "'s head " + s.revision.substr(0, 12);
    }
    return "branch " + std::string(branch(s.branch)) + " at " + revision;
  }

  // The tree a merge of `from` into the current branch gives.
  Tree merged_tree(const std::string &from) const {
    const std::string theirs = from == "main" ? "main/" : "feature/";
    Tree out;
    for (const auto &[path, bytes] : trees_.at(heads_.at(branch_))) {
      if (path.rfind(theirs, 0) != 0) out[path] = bytes;
    }
    for (const auto &[path, bytes] : trees_.at(heads_.at(from))) {
      if (path.rfind(theirs, 0) == 0) out[path] = bytes;
    }
    return out;
  }

  void set_branch(const std::string &branch) { branch_ = branch; }
  void set_head(const std::string &revision) { heads_[branch_] = revision; }
  void note_length(const std::string &operation, const CallRun &run) {
    if (run.returned) lengths_[operation].push_back(run.took);
  }

  std::string content(std::size_t size) {
    std::string out(size, '\0');
    // Text-like lines with a random part, so that files of a size still differ in content.
    const std::string stamp = std::to_string(rng_()) + " ";
    for (std::size_t i = 0; i < size; ++i) out[i] = (i % 64 == 63) ? '\n' : stamp[i % stamp.size()];
    return out;
  }

 private:
  std::vector<std::string> argv(const std::vector<std::string> &args) const {
    // DRAV_CAMPAIGN_CHILD runs the calls with another build's child (an earlier release's).
    const char *child = std::getenv("DRAV_CAMPAIGN_CHILD");
    std::vector<std::string> out = {child && *child ? child : CAMPAIGN_CHILD_PATH, root_.string()};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }

  CallRun finish(const drav_test::KilledRun &killed) {
    CallRun run;
    run.lines = killed.lines;
    std::optional<Clock::duration> began;
    for (std::size_t i = 0; i < killed.lines.size(); ++i) {
      const std::string &line = killed.lines[i];
      if (line == "begin") began = killed.arrived[i];
      if (line.rfind("done ", 0) == 0) {
        run.returned = true;
        run.status = static_cast<std::uint32_t>(std::stoul(line.substr(5)));
        if (began) run.took = killed.arrived[i] - *began;
      }
    }
    run.killed = !run.returned;
    return run;
  }

  std::string standing_branch_id() {
    Standing s = status();
    return s.branch;
  }

  fs::path root_;
  std::mt19937 rng_;
  Figures *figures_;
  std::string branch_ = "main";
  std::string main_id_;
  Tree disk_;
  std::map<std::string, Tree> trees_;
  std::map<std::string, std::string> heads_;
  std::map<std::string, std::vector<std::string>> acknowledged_;
  std::map<std::string, std::vector<Clock::duration>> lengths_;
  std::string last_failure_;
};

}  // namespace campaign
