// A fault campaign against whole operations through drav.h, each call in a process of its own:
// rounds of stage, commit, switch, merge and file reset with a SIGKILL placed anywhere over the
// call's length; the same operations on a nearly full disk; every write, sync and rename of one
// stage, one commit and one switch failed in turn with EIO; and one switch killed just before
// each of its renames in turn. After each fault the repository must open, its status must be
// true, every acknowledged revision must read back bit for bit, and the working tree must be the
// old tree, the new one, or an operation in progress that running it again (or aborting the
// merge) settles: no repository may be left wedged.
//
// CI runs a few rounds of each; by hand, DRAV_CAMPAIGN_ROUNDS sets the kill rounds (300 and
// more), DRAV_CAMPAIGN_DISK_STEPS the full-disk steps and DRAV_CAMPAIGN_IO_POINTS the injection
// points per operation and kind (0 or "all": every one), DRAV_CAMPAIGN_SEED the seed a finding
// names. scripts/campaign.sh runs the full size.
#include "campaign_support.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>
#include <functional>

namespace {

using namespace campaign;

// A run's seed: DRAV_CAMPAIGN_SEED replays the one a finding names.
std::uint32_t campaign_seed() {
  const char *text = std::getenv("DRAV_CAMPAIGN_SEED");
  return text ? static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10)) : std::random_device{}();
}

enum class Op { Stage, Commit, Switch, Merge, Reset };
const char *name_of(Op op) {
  switch (op) {
    case Op::Stage: return "stage";
    case Op::Commit: return "commit";
    case Op::Switch: return "switch";
    case Op::Merge: return "merge";
    case Op::Reset: return "reset";
  }
  return "?";
}

// The outcome of a round: nothing when it held, else what failed and whether the repository
// could not be brought back.
struct Failure {
  std::string what;
  bool wedged = false;
};

#define HOLD(condition)                                            \
  do {                                                             \
    if (!(condition)) return Failure{c.last_failure(), settling};  \
  } while (0)

// After a killed stage: nothing moved, the status is true; a rerun and a commit settle it.
std::optional<Failure> stage_round(Campaign &c, bool kill) {
  bool settling = false;
  c.change_own_folder();
  const std::string head = c.head(c.branch());
  CallRun run = kill ? c.call_killed({"stage"}, c.kill_delay("stage")) : c.call({"stage"});
  c.note_length("stage", run);
  if (run.returned) HOLD(c.expect_ok(run, "stage"));
  const Standing s = c.status();
  HOLD(c.status_is_true(s, "after a killed stage"));
  HOLD(s.revision == head || c.fail("a killed stage moved the working copy to " + s.revision));
  settling = true;
  HOLD(c.stage_and_commit("staged after a kill"));
  HOLD(c.settled("after a stage round"));
  return std::nullopt;
}

// After a killed commit: the old head with the change still staged, or the new revision whole.
std::optional<Failure> commit_round(Campaign &c, bool kill) {
  bool settling = false;
  c.change_own_folder();
  HOLD(c.expect_ok(c.call({"stage"}), "stage"));
  const std::string head = c.head(c.branch());
  const Tree tree = c.disk();
  CallRun run = kill ? c.call_killed({"commit", "killed commit"}, c.kill_delay("commit")) : c.call({"commit", "commit"});
  c.note_length("commit", run);
  if (run.returned) {
    HOLD(c.expect_ok(run, "commit"));
    HOLD(c.acknowledge(run, tree));
  } else {
    const Standing s = c.status();
    if (s.ok && s.revision != head && !c.knows(s.revision)) {
      // The commit was done before the kill came: its revision must be whole.
      c.adopt(s.revision, tree);
      HOLD(c.read_back(s.revision));
    }
    HOLD(c.status_is_true(s, "after a killed commit"));
    if (s.revision == head) {
      HOLD(s.staging() || c.fail("a killed commit left the working copy on its parent without the staged change"));
      settling = true;
      CallRun again = c.call({"commit", "commit after a kill"});
      HOLD(c.expect_ok(again, "the commit after a killed one"));
      HOLD(c.acknowledge(again, tree));
    }
  }
  settling = true;
  HOLD(c.settled("after a commit round"));
  return std::nullopt;
}

// After a killed switch: one branch with its own revision, a true status, and a rerun that
// completes the tree exactly.
std::optional<Failure> after_switch(Campaign &c, const CallRun &run) {
  bool settling = false;
  const std::string from = c.branch(), to = c.other();
  if (run.returned) {
    HOLD(c.expect_ok(run, "switch"));
  } else {
    const Standing s = c.status();
    HOLD(s.ok || c.fail("status fails after a killed switch: " + s.error));
    const bool at_from = s.branch == c.branch_id(from) && s.revision == c.head(from);
    const bool at_to = s.branch == c.branch_id(to) && s.revision == c.head(to);
    HOLD(at_from || at_to || c.fail("a killed switch left " + c.named(s)));
    HOLD(c.status_is_true(s, "after a killed switch"));
    if (!c.call({"status"}).of("interrupted").empty()) {
      // The refusal says what the tree holds where the two heads differ: what it held before
      // when the kill came ahead of the switch's first write, the target's after its last.
      const Tree disk = read_disk(c.root());
      const Tree &mine = c.tree_of(c.head(from)), &theirs = c.tree_of(c.head(to));
      const std::set<std::string> moved = differing(mine, theirs);
      const auto holds = [&](const Tree &side) {
        return std::all_of(moved.begin(), moved.end(), [&](const std::string &path) {
          const auto want = side.find(path), have = disk.find(path);
          return want == side.end() ? have == disk.end() : have != disk.end() && have->second == want->second;
        });
      };
      const char *told = holds(mine) ? "before it changed any file" : holds(theirs) ? "after it wrote every file it moves" : "files of both revisions";
      const std::string said = c.call({"stage"}).errors();
      HOLD(said.find(told) != std::string::npos ||
           c.fail("a stage after a killed switch should say \"" + std::string(told) + "\" but says: " + said));
    }
    settling = true;
    HOLD(c.expect_ok(c.call({"switch", to}), "the switch after a killed one"));
  }
  settling = true;
  c.set_branch(to);
  HOLD(c.settled("after a switch round"));
  return std::nullopt;
}

// After a switch that keeps what the working tree holds (a bare one, which leaves every file as
// it is, or one that carries a staged state over), killed or not: one branch at its own head, a
// true status, and a rerun that leaves the new branch at its head with nothing reported
// interrupted, the tree `after` and a status that lists exactly where it differs.
std::optional<Failure> after_keeping_switch(Campaign &c, const CallRun &run, const std::string &operation,
                                            const Tree &after) {
  bool settling = false;
  const std::string from = c.branch(), to = c.other();
  if (run.returned) {
    HOLD(c.expect_ok(run, operation));
  } else {
    const Standing s = c.status();
    HOLD(s.ok || c.fail("status fails after a killed " + operation + ": " + s.error));
    const bool at_from = s.branch == c.branch_id(from) && s.revision == c.head(from);
    const bool at_to = s.branch == c.branch_id(to) && s.revision == c.head(to);
    HOLD(at_from || at_to || c.fail("a killed " + operation + " left " + c.named(s)));
    HOLD(c.status_is_true(s, "after a killed " + operation));
    if (operation == "switch-bare" && !c.call({"status"}).of("interrupted").empty()) {
      // A bare switch wrote no file: the refusal says the tree is as it was, and names the bare
      // switch that settles it.
      const std::string said = c.call({"stage"}).errors();
      HOLD((said.find("bare switch") != std::string::npos && said.find("holds what it held before") != std::string::npos &&
            said.find("again bare") != std::string::npos) ||
           c.fail("a stage after a killed bare switch says: " + said));
    }
    settling = true;
    HOLD(c.expect_ok(c.call({operation, to}), "the " + operation + " after a killed one"));
  }
  settling = true;
  const CallRun status = c.call({"status"});
  HOLD(status.of("interrupted").empty() || c.fail(operation + " leaves a switch reported interrupted"));
  const Standing s = c.status();
  HOLD((s.branch == c.branch_id(to) && s.revision == c.head(to)) || c.fail(operation + " left " + c.named(s)));
  HOLD(c.status_is_true(s, "after " + operation));
  HOLD(read_disk(c.root()) == after || c.fail(operation + " left the working tree other than expected"));
  c.set_branch(to);
  return std::nullopt;
}

std::optional<Failure> switch_round(Campaign &c, bool kill) {
  const std::string to = c.other();
  CallRun run = kill ? c.call_killed({"switch", to}, c.kill_delay("switch")) : c.call({"switch", to});
  c.note_length("switch", run);
  return after_switch(c, run);
}

// After a killed merge: a merge in progress that abort undoes exactly, the old head untouched,
// or the merge revision with both sides' changes.
std::optional<Failure> merge_round(Campaign &c, bool kill) {
  bool settling = false;
  const std::string from = c.other();
  const std::string head = c.head(c.branch());
  const Tree before = c.tree_of(head);
  const Tree expected = c.merged_tree(from);
  if (differing(expected, before).empty()) return commit_round(c, kill);  // nothing to merge yet
  CallRun run = kill ? c.call_killed({"merge", from}, c.kill_delay("merge")) : c.call({"merge", from});
  c.note_length("merge", run);
  if (run.returned) {
    HOLD(c.expect_ok(run, "merge"));
    HOLD(c.acknowledge(run, expected));
  } else {
    Standing s = c.status();
    HOLD(s.ok || c.fail("status fails after a killed merge: " + s.error));
    if (s.merging()) {
      settling = true;
      HOLD(c.expect_ok(c.call({"abort"}), "the abort of a killed merge"));
      HOLD(c.settled("after aborting a killed merge"));
      s = c.status();
    }
    if (s.revision != head && !c.knows(s.revision)) {
      c.adopt(s.revision, expected);
      HOLD(c.read_back(s.revision));
      HOLD(c.status_is_true(s, "after a killed merge"));
    } else {
      HOLD(s.revision == head || c.fail("a killed merge left the working copy at " + s.revision));
      HOLD(c.status_is_true(s, "after a killed merge"));
      settling = true;
      CallRun again = c.call({"merge", from});
      HOLD(c.expect_ok(again, "the merge after a killed one"));
      HOLD(c.acknowledge(again, expected));
    }
  }
  settling = true;
  HOLD(c.settled("after a merge round"));
  return std::nullopt;
}

// After a killed file reset: each path whole (the edit or the revision's bytes), a true status,
// and a rerun that restores every path.
std::optional<Failure> reset_round(Campaign &c, bool kill) {
  bool settling = false;
  const Tree &head = c.tree_of(c.head(c.branch()));
  const std::string folder = c.branch() == "main" ? "main/" : "feature/";
  std::vector<std::string> own;
  for (const auto &[path, bytes] : head) {
    if (path.rfind(folder, 0) == 0) own.push_back(path);
  }
  std::map<std::string, std::string> edits;
  for (int i = 0; i < 2 && !own.empty(); ++i) edits[own[c.rng()() % own.size()]] = c.content(1 + c.rng()() % 150000);
  std::vector<std::string> args = {"reset"};
  for (const auto &[path, bytes] : edits) {
    spill(c.root() / path, bytes);
    args.push_back((c.root() / path).string());
  }
  CallRun run = kill ? c.call_killed(args, c.kill_delay("reset")) : c.call(args);
  c.note_length("reset", run);
  if (run.returned) HOLD(c.expect_ok(run, "reset"));
  const Standing s = c.status();
  HOLD(c.status_is_true(s, "after a killed reset"));
  for (const auto &[path, bytes] : edits) {
    const std::string now = slurp(c.root() / path);
    HOLD(now == bytes || now == head.at(path) || c.fail("a killed reset left " + path + " neither edited nor restored"));
  }
  settling = true;
  HOLD(c.expect_ok(c.call(args), "the reset after a killed one"));
  HOLD(c.settled("after a reset round"));
  return std::nullopt;
}

std::optional<Failure> run_round(Campaign &c, Op op, bool kill) {
  switch (op) {
    case Op::Stage: return stage_round(c, kill);
    case Op::Commit: return commit_round(c, kill);
    case Op::Switch: return switch_round(c, kill);
    case Op::Merge: return merge_round(c, kill);
    case Op::Reset: return reset_round(c, kill);
  }
  return std::nullopt;
}

void note(Figures &figures, const std::string &where, const Failure &failure) {
  figures.findings.push_back(where + (failure.wedged ? " [wedged] " : " ") + failure.what);
  if (failure.wedged) ++figures.wedged;
}

const Op kOps[] = {Op::Stage, Op::Commit, Op::Switch, Op::Merge, Op::Reset};

TEST(Campaign, CallsKilledAnywhereLeaveNoRepositoryWedged) {
  const int rounds = sized("DRAV_CAMPAIGN_ROUNDS", 10);
  Figures figures;
  drav_test::TempDir dir("drav-campaign");
  const std::uint32_t seed = campaign_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  int repositories = 0;
  auto fresh = [&] {
    ++repositories;
    return Campaign(dir.path() / ("wc" + std::to_string(repositories)), seed + static_cast<std::uint32_t>(repositories), figures);
  };
  Campaign c = fresh();
  ASSERT_TRUE(c.set_up()) << c.last_failure();
  // One measuring run of each operation, so that the kills are spread over what it takes here.
  for (Op op : kOps) {
    auto failure = run_round(c, op, false);
    ASSERT_FALSE(failure) << name_of(op) << ": " << failure->what;
  }
  for (int round = 0; round < rounds; ++round) {
    const Op op = kOps[round % 5];
    ++figures.rounds;
    if (auto failure = run_round(c, op, true)) {
      note(figures, "round " + std::to_string(round) + " (" + name_of(op) + ")", *failure);
      c = fresh();
      ASSERT_TRUE(c.set_up()) << c.last_failure();
      continue;
    }
    if (round % 10 == 9 && !c.check_acknowledged(false)) {
      note(figures, "round " + std::to_string(round) + " (acknowledged revisions)", Failure{c.last_failure(), false});
    }
  }
  if (!c.check_acknowledged(true)) note(figures, "end (acknowledged revisions)", Failure{c.last_failure(), false});
  figures.print("kill campaign");
  EXPECT_EQ(figures.wedged, 0);
  EXPECT_TRUE(figures.findings.empty()) << figures.findings.front();
}

// A tmpfs of its own, unmounted at the end.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path &at, const char *size) : at_(at) {
    fs::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  std::uint64_t free_bytes() const {
    struct statvfs info {};
    ::statvfs(at_.c_str(), &info);
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  }
  // Takes all but `left` bytes of the free space with a file of its own.
  void fill(std::uint64_t left) {
    release();
    const std::uint64_t free = free_bytes();
    if (free <= left) return;
    const int fd = ::open((at_ / "ballast").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      (void)::posix_fallocate(fd, 0, static_cast<off_t>(free - left));
      ::close(fd);
    }
  }
  void release() { fs::remove(at_ / "ballast"); }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST(Campaign, AFullDiskLeavesNoRepositoryWedged) {
  if (::geteuid() != 0) GTEST_SKIP() << "a full-disk run mounts a small tmpfs, which needs root";
  drav_test::TempDir dir("drav-campaign-disk");
  SmallDisk disk(dir.path() / "disk", "64m");
  if (!disk.mounted()) GTEST_SKIP() << "a full-disk run needs a tmpfs mount, which this machine refuses";
  Figures figures;
  const std::uint32_t seed = campaign_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  Campaign c(dir.path() / "disk" / "wc", seed, figures);
  ASSERT_TRUE(c.set_up()) << c.last_failure();
  // How much room the disk has left when the calls run: none, a little, some.
  const std::uint64_t lefts[] = {0, 16 << 10, 256 << 10, 1 << 20, 3 << 20, 8 << 20};
  const int steps = std::min<int>(sized("DRAV_CAMPAIGN_DISK_STEPS", 3), 6);
  Clock::duration slowest_failed_switch{};
  for (int step = 0; step < steps; ++step) {
    const std::uint64_t left = lefts[step * 6 / steps];
    SCOPED_TRACE("left " + std::to_string(left));
    ++figures.rounds;
    // Large files that do not compress, so that staging them needs their size on the disk.
    std::mt19937 bytes(seed + step);
    for (int i = 0; i < 3; ++i) {
      std::string big(1 << 20, '\0');
      for (char &b : big) b = static_cast<char>(bytes());
      c.disk()[(c.branch() == "main" ? "main/big" : "feature/big") + std::to_string(i) + ".bin"] = big;
    }
    c.write_disk();
    const Tree tree = c.disk();
    const std::string head = c.head(c.branch());
    disk.fill(left);
    auto failure = [&]() -> std::optional<Failure> {
      bool settling = false;
      // While the disk is full a status may fail too, but only with an error; once there is room
      // again it must be true.
      auto status_while_full = [&](const std::string &when) -> std::optional<Standing> {
        Standing s = c.status();
        if (!s.ok) {
          if (s.error.empty()) c.fail(when + ": status fails without an error event");
          return std::nullopt;
        }
        return s;
      };
      auto failed_cleanly = [&](const CallRun &run) {
        ++figures.faults;
        if (run.status == 0) return true;
        ++figures.failed_cleanly;
        return run.returned && !run.errors().empty();
      };
      CallRun staged = c.call({"stage"});
      HOLD(failed_cleanly(staged) || c.fail("a stage on a full disk failed without an error event"));
      if (auto s = status_while_full("after a stage on a full disk")) {
        HOLD(c.status_is_true(*s, "after a stage on a full disk"));
        // A stage that reported success staged the tree: the commit finds it.
        HOLD(staged.status != 0 || s->staging() || c.fail("a stage on a full disk reported success and staged nothing"));
      } else if (!c.last_failure().empty()) {
        return Failure{c.last_failure(), false};
      }
      std::optional<CallRun> committed, switched;
      if (staged.status == 0) {
        committed = c.call({"commit", "on a full disk"});
        HOLD(failed_cleanly(*committed) || c.fail("a commit on a full disk failed without an error event"));
        if (committed->status == 0) HOLD(c.acknowledge(*committed, tree));
      }
      if (committed && committed->status == 0) {
        const auto began = Clock::now();
        switched = c.call({"switch", c.other()});
        HOLD(failed_cleanly(*switched) || c.fail("a switch on a full disk failed without an error event"));
        if (switched->status != 0) slowest_failed_switch = std::max(slowest_failed_switch, Clock::now() - began);
      }
      disk.release();
      Standing s = c.status();
      if (switched) {
        const std::string to = c.other();
        const bool at_from = s.branch == c.branch_id(c.branch()) && s.revision == c.head(c.branch());
        const bool at_to = s.branch == c.branch_id(to) && s.revision == c.head(to);
        HOLD(s.ok || c.fail("status fails after a switch on a full disk: " + s.error));
        HOLD(at_from || at_to || c.fail("a switch on a full disk left " + c.named(s)));
        HOLD(c.status_is_true(s, "after a switch on a full disk"));
        settling = true;
        if (switched->status != 0) HOLD(c.expect_ok(c.call({"switch", to}), "the switch once the disk has room"));
        c.set_branch(to);
      } else if (committed && committed->status != 0) {
        HOLD(s.ok || c.fail("status fails after a commit on a full disk: " + s.error));
        if (s.revision != head && !c.knows(s.revision)) {
          c.adopt(s.revision, tree);
          HOLD(c.read_back(s.revision));
        }
        HOLD(c.status_is_true(s, "after a commit on a full disk"));
        settling = true;
        if (s.revision == head) {
          CallRun again = c.call({"commit", "once the disk has room"});
          HOLD(c.expect_ok(again, "the commit once the disk has room"));
          HOLD(c.acknowledge(again, tree));
        }
      } else {
        HOLD(c.status_is_true(s, "after a stage on a full disk"));
        settling = true;
        HOLD(c.stage_and_commit("once the disk has room"));
      }
      HOLD(c.settled("after a full disk"));
      return std::nullopt;
    }();
    disk.release();
    if (failure) {
      note(figures, "step " + std::to_string(step), *failure);
      break;
    }
  }
  if (!c.check_acknowledged(true)) note(figures, "end (acknowledged revisions)", Failure{c.last_failure(), false});
  figures.print("full-disk campaign");
  std::printf("  slowest failing switch on the full disk: %.2f s\n",
              std::chrono::duration<double>(slowest_failed_switch).count());
  EXPECT_EQ(figures.wedged, 0);
  EXPECT_TRUE(figures.findings.empty()) << figures.findings.front();
}

// What the Nth write, sync or rename below the working tree meets: EIO; ENOSPC for it and every
// later one, as on a disk that has filled up; or a kill just before it is made.
enum class IoFault { error, full, kill };

// One call run with its Nth write, sync or rename below the working tree met by `fault`.
CallRun with_io_fault(Campaign &c, const std::vector<std::string> &args, const char *kind, long at, const fs::path &count,
                      IoFault fault = IoFault::error) {
  const std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  // The shim is loaded ahead of the sanitizer's runtime, which otherwise refuses to start.
  ::setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
  ::setenv("LD_PRELOAD", IO_FAULT_SHIM_PATH, 1);
  ::setenv("DRAV_IO_FAULT_UNDER", c.root().c_str(), 1);
  ::setenv("DRAV_IO_FAULT_OP", kind, 1);
  ::setenv("DRAV_IO_FAULT_AT", std::to_string(at).c_str(), 1);
  ::setenv("DRAV_IO_FAULT_COUNT", count.c_str(), 1);
  if (fault == IoFault::full) ::setenv("DRAV_IO_FAULT_FULL", "1", 1);
  if (fault == IoFault::kill) ::setenv("DRAV_IO_FAULT_KILL", "1", 1);
  CallRun run = c.call(args);
  for (const char *v : {"LD_PRELOAD", "DRAV_IO_FAULT_UNDER", "DRAV_IO_FAULT_OP", "DRAV_IO_FAULT_AT", "DRAV_IO_FAULT_COUNT",
                        "DRAV_IO_FAULT_FULL", "DRAV_IO_FAULT_KILL"})
    ::unsetenv(v);
  if (asan.empty()) {
    ::unsetenv("ASAN_OPTIONS");
  } else {
    ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
  }
  return run;
}

// A copy of a working copy as it lies, timestamps and modes kept (the library compares a file's
// time with what it recorded when staging it).
void copy_as_is(const fs::path &from, const fs::path &to) {
  const std::string command = "cp -a '" + from.string() + "' '" + to.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

void restore(const fs::path &from, const fs::path &to) {
  fs::remove_all(to);
  copy_as_is(from, to);
}

// The settling after one injected fault: the call failed cleanly or succeeded, the status is
// true, and running the call again (stage: with a commit after it) completes it.
std::optional<Failure> after_io_fault(Campaign &c, Op op, const CallRun &run, const Tree &tree, Figures &figures) {
  bool settling = false;
  HOLD(run.returned || c.fail(std::string(name_of(op)) + " did not return under an I/O error (a crash or a hang)"));
  if (run.status != 0) {
    ++figures.failed_cleanly;
    HOLD(!run.errors().empty() || c.fail(std::string(name_of(op)) + " failed without an error event"));
  }
  const std::string head = c.head(c.branch());
  Standing s = c.status();
  HOLD(s.ok || c.fail("status fails after an I/O error in " + std::string(name_of(op)) + ": " + s.error));
  if (op == Op::Stage) {
    // A stage that reports failure left the staged state as it was (nothing staged here); one
    // that staged reports success.
    HOLD(run.status == 0 || !s.staging() || c.fail("a stage that failed staged its changes all the same"));
    HOLD(c.status_is_true(s, "after an I/O error in a stage"));
    settling = true;
    HOLD(c.stage_and_commit("after an I/O error"));
  } else if (op == Op::Commit) {
    if (run.status == 0) {
      HOLD(c.acknowledge(run, tree));
    } else if (s.revision != head && !c.knows(s.revision)) {
      c.adopt(s.revision, tree);
      HOLD(c.read_back(s.revision));
    } else {
      HOLD(c.status_is_true(s, "after an I/O error in a commit"));
      settling = true;
      CallRun again = c.call({"commit", "after an I/O error"});
      HOLD(c.expect_ok(again, "the commit after an I/O error"));
      HOLD(c.acknowledge(again, tree));
    }
  } else {
    const std::string to = c.other();
    const bool at_from = s.branch == c.branch_id(c.branch()) && s.revision == head;
    const bool at_to = s.branch == c.branch_id(to) && s.revision == c.head(to);
    HOLD(at_from || at_to || c.fail("an I/O error in a switch left " + c.named(s)));
    HOLD(c.status_is_true(s, "after an I/O error in a switch"));
    settling = true;
    if (run.status != 0 || !at_to) HOLD(c.expect_ok(c.call({"switch", to}), "the switch after an I/O error"));
    c.set_branch(to);
  }
  settling = true;
  HOLD(c.settled(std::string("after an I/O error in ") + name_of(op)));
  return std::nullopt;
}

TEST(Campaign, AnIoErrorAtAnyWriteSyncOrRenameLeavesNoRepositoryWedged) {
  const char *points_text = std::getenv("DRAV_CAMPAIGN_IO_POINTS");
  const bool every = points_text && (std::string(points_text) == "all" || std::string(points_text) == "0");
  const int points = every ? 0 : sized("DRAV_CAMPAIGN_IO_POINTS", 2);
  Figures figures;
  drav_test::TempDir dir("drav-campaign-io");
  const std::uint32_t seed = campaign_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  const fs::path root = dir.path() / "wc", count = dir.path() / "count";
  Campaign base(root, seed, figures);
  ASSERT_TRUE(base.set_up()) << base.last_failure();
  const fs::path set_up = dir.path() / "kept-set-up";
  copy_as_is(root, set_up);

  for (Op op : {Op::Stage, Op::Commit, Op::Switch}) {
    // The working copy as the call finds it: an edit to stage, a staged edit to commit, or a
    // clean tree to switch from; kept aside and put back before each run.
    restore(set_up, root);
    Campaign prepared = base;
    if (op != Op::Switch) prepared.change_own_folder();
    if (op == Op::Commit) {
      ASSERT_TRUE(prepared.expect_ok(prepared.call({"stage"}), "stage")) << prepared.last_failure();
    }
    const fs::path kept = dir.path() / (std::string("kept-") + name_of(op));
    copy_as_is(root, kept);
    const std::vector<std::string> args = op == Op::Stage    ? std::vector<std::string>{"stage"}
                                          : op == Op::Commit ? std::vector<std::string>{"commit", "under I/O errors"}
                                                             : std::vector<std::string>{"switch", prepared.other()};
    for (const char *kind : {"write", "sync", "rename"}) {
      restore(kept, root);
      fs::remove(count);
      Campaign counting = prepared;
      CallRun counted = with_io_fault(counting, args, kind, 0, count);
      if (!counted.returned || counted.status != 0) {
        // Without a fault it must work: what it found is the campaign's finding.
        note(figures, std::string(name_of(op)) + " without a fault", Failure{counted.errors(), false});
        continue;
      }
      const long total = fs::exists(count) ? std::atol(slurp(count).c_str()) : 0;
      std::printf("%s: %ld %s operations below the working tree\n", name_of(op), total, kind);
      std::set<long> chosen;
      if (every || points >= total) {
        for (long n = 1; n <= total; ++n) chosen.insert(n);
      } else {
        for (int i = 0; i < points; ++i) chosen.insert(1 + (total - 1) * i / std::max(1, points - 1));
      }
      for (long at : chosen) {
        restore(kept, root);
        Campaign c = prepared;
        const Tree tree = c.disk();
        ++figures.rounds;
        ++figures.faults;
        CallRun run = with_io_fault(c, args, kind, at, count);
        if (auto failure = after_io_fault(c, op, run, tree, figures)) {
          note(figures, std::string(name_of(op)) + " " + kind + " " + std::to_string(at) + "/" + std::to_string(total) +
                            " (call said " + (run.status == 0 ? "success" : run.errors()) + ")",
               *failure);
        }
      }
    }
    fs::remove_all(kept);
  }
  figures.print("I/O error campaign");
  EXPECT_EQ(figures.wedged, 0);
  EXPECT_TRUE(figures.findings.empty()) << figures.findings.front();
}

// Gives the feature branch a head of main's tree under a revision of its own, and goes back to
// main: a switch between the two moves no file, but still changes both the branch and the
// revision.
bool feature_at_mains_tree(Campaign &c) {
  if (!c.expect_ok(c.call({"switch", "feature"}), "switch to feature")) return false;
  c.set_branch("feature");
  // The switch wrote feature's files: the model's tree must be that one, or a file only feature
  // holds would stay on disk, unseen by the loop below, and go into the commit.
  if (!c.settled("on feature")) return false;
  const Tree mains = c.tree_of(c.head("main"));
  for (const auto &[path, bytes] : Tree(c.disk())) {
    if (!mains.count(path)) fs::remove(c.root() / path);
  }
  c.disk() = mains;
  c.write_disk();
  if (!c.stage_and_commit("main's tree on feature")) return false;
  if (!c.expect_ok(c.call({"switch", "main"}), "switch back to main")) return false;
  c.set_branch("main");
  return c.settled("back on main");
}

// Stages a file of its own, new on the current branch, to be carried over by the switch.
bool stage_a_new_file(Campaign &c) {
  const std::string path = (c.branch() == "main" ? "main/" : "feature/") + std::string("staged-new.txt");
  spill(c.root() / path, c.content(4000));
  return c.expect_ok(c.call({"stage"}), "stage a new file");
}

// Runs the call once on a copy of `base`'s repository to count its renames below the working
// tree, then once more per rename from that same repository, killed just before it, and hands
// each killed run to `check`; a failure it gives is noted under the kill's place.
void kill_at_each_rename(const Campaign &base, const std::vector<std::string> &args, const fs::path &dir,
                         const char *what, Figures &figures,
                         const std::function<std::optional<Failure>(Campaign &, const CallRun &)> &check) {
  const fs::path root = base.root(), count = dir / "count", kept = dir / "kept";
  copy_as_is(root, kept);
  Campaign counting = base;
  CallRun counted = with_io_fault(counting, args, "rename", 0, count);
  ASSERT_TRUE(counted.returned && counted.status == 0) << counted.errors();
  const long total = fs::exists(count) ? std::atol(slurp(count).c_str()) : 0;
  ASSERT_GT(total, 0) << what << " renames nothing below the working tree";
  for (long at = 1; at <= total; ++at) {
    restore(kept, root);
    Campaign c = base;
    ++figures.rounds;
    ++figures.kills;
    CallRun run = with_io_fault(c, args, "rename", at, count, IoFault::kill);
    if (run.killed) ++figures.cut_short;
    if (auto failure = check(c, run)) note(figures, "kill before rename " + std::to_string(at) + "/" + std::to_string(total), *failure);
  }
}

// A switch killed just before each rename below the working tree in turn: every file it moves
// and every bucket of the store it writes is published by one, so these are the moments at which
// a kill finds a different repository on disk. Each must leave the old branch at its head or the
// new one at its own (never the branch of one at the other's revision, a standing from which a
// commit would put work on the wrong line), a true status, a rerun that settles the tree, and
// every branch's head where it was.
TEST(Campaign, ASwitchKilledAtAnyRenameLeavesOneBranchAtItsHead) {
  const struct {
    const char *name;
    std::function<bool(Campaign &)> prepare;
    const char *operation;
  } cases[] = {
      {"a switch that moves files", [](Campaign &) { return true; }, "switch"},
      {"a switch to another revision of the same tree", feature_at_mains_tree, "switch"},
      {"a bare switch, which moves the records alone", [](Campaign &) { return true; }, "switch-bare"},
      {"a switch that carries a staged new file over", stage_a_new_file, "switch-reset"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    Figures figures;
    drav_test::TempDir dir("drav-campaign-kill-at");
    const std::uint32_t seed = campaign_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    Campaign base(dir.path() / "wc", seed, figures);
    ASSERT_TRUE(base.set_up()) << base.last_failure();
    ASSERT_TRUE(k.prepare(base)) << base.last_failure();
    const std::vector<std::string> args = {k.operation, base.other()};
    const std::string operation = k.operation;
    // What a switch that keeps the tree's contents leaves: every file as it was for a bare one;
    // the target's files and the staged new one for one that carries the staged state over.
    Tree kept_tree = read_disk(base.root());
    if (operation == "switch-reset") {
      Tree target = base.tree_of(base.head(base.other()));
      for (const auto &[path, bytes] : kept_tree) {
        if (!base.tree_of(base.head(base.branch())).count(path)) target[path] = bytes;
      }
      kept_tree = target;
    }
    kill_at_each_rename(base, args, dir.path(), "the switch", figures, [&](Campaign &c, const CallRun &run) -> std::optional<Failure> {
      if (auto failure = operation == "switch" ? after_switch(c, run) : after_keeping_switch(c, run, operation, kept_tree))
        return failure;
      if (!c.check_acknowledged(false)) return Failure{"(acknowledged revisions) " + c.last_failure(), false};
      return std::nullopt;
    });
    if (HasFatalFailure()) return;
    figures.print(std::string(k.name) + ", killed at each rename");
    EXPECT_EQ(figures.wedged, 0);
    EXPECT_TRUE(figures.findings.empty()) << figures.findings.front();
  }
}

// The revision a branch's history starts at.
std::string history_head(Campaign &c, const std::string &branch) {
  const auto entries = c.call({"history", branch}).of("entry");
  return entries.empty() ? std::string() : entries.front();
}

// A call that moves the branch head and the working copy's anchors together (an amend, a reset
// of the current branch), killed just before each rename below the working tree in turn. Each
// kill must leave the working copy on the head of its branch (never on a revision its branch's
// history lacks, from where the next commit is refused as if the branch had advanced
// elsewhere, and a reset run again finds the head already moved and leaves the rest); the call
// run again then ends on the head with the tree the call gives, and a commit from there works.
TEST(Campaign, AHeadMoveKilledAtAnyRenameLeavesTheWorkingCopyOnItsHead) {
  const struct {
    const char *name;
    // Prepares the working copy and gives the call's arguments and the tree it leaves.
    std::function<std::pair<std::vector<std::string>, Tree>(Campaign &)> prepare;
    // What the opening after a kill in the call's last steps says it finishes.
    const char *finishing;
  } cases[] = {
      {"an amend",
       [](Campaign &c) {
         return std::make_pair(std::vector<std::string>{"amend", "amended"}, c.tree_of(c.head(c.branch())));
       },
       "Finishing the interrupted amend to revision "},
      {"a reset of the current branch to its previous revision",
       [](Campaign &c) {
         const std::string previous = c.head(c.branch());
         c.change_own_folder();
         if (!c.stage_and_commit("to be reset away")) return std::make_pair(std::vector<std::string>{}, Tree());
         return std::make_pair(std::vector<std::string>{"reset-branch", previous}, c.tree_of(previous));
       },
       "Finishing the interrupted branch reset to revision "},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    Figures figures;
    drav_test::TempDir dir("drav-campaign-head-move");
    const std::uint32_t seed = campaign_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    Campaign base(dir.path() / "wc", seed, figures);
    ASSERT_TRUE(base.set_up()) << base.last_failure();
    const auto [args, expected] = k.prepare(base);
    ASSERT_FALSE(args.empty()) << base.last_failure();
    const std::string old_head = base.head(base.branch());
    const Tree old_tree = base.tree_of(old_head);
    int finished = 0;
    kill_at_each_rename(base, args, dir.path(), "the call", figures, [&](Campaign &c, const CallRun &) -> std::optional<Failure> {
      for (const std::string &line : c.call({"status"}).of("finishing")) {
        if (line.rfind(k.finishing, 0) != 0) return Failure{"after the kill the opening logs \"" + line + "\"", false};
        ++finished;
      }
      const Standing s = c.status();
      const std::string head = history_head(c, c.branch());
      if (!s.ok) return Failure{"status fails: " + s.error, false};
      if (s.branch != c.branch_id(c.branch()) || s.revision != head)
        return Failure{"the working copy stands on " + s.revision + " of branch " + s.branch + ", its branch's head is " + head,
                       false};
      // The files part moved: status lists exactly those that differ from where it stands.
      const auto listed_then = differing(read_disk(c.root()), s.revision == old_head ? old_tree : expected);
      if (s.changed != listed_then)
        return Failure{"after the kill status lists " + describe(s.changed) + " but the tree differs at " + describe(listed_then),
                       false};
      CallRun again = c.call(args);
      if (!again.returned || again.status != 0) return Failure{"the call run again fails: " + again.errors(), true};
      // The marks the call leaves list nothing either, as a status without a scan reads them
      // (before a scan, which would set them right).
      std::set<std::string> marked;
      for (const std::string &line : c.call({"status-marks"}).of("path")) marked.insert(line.substr(2));
      if (!marked.empty())
        return Failure{"after the call run again the marks list " + describe(marked) + " on the head's tree", true};
      const Standing after = c.status();
      const std::string head_after = history_head(c, c.branch());
      if (after.revision != head_after)
        return Failure{"after the call run again the working copy stands on " + after.revision +
                           ", its branch's head is " + head_after,
                       true};
      const auto differ = differing(read_disk(c.root()), expected);
      if (!differ.empty()) return Failure{"after the call run again the tree differs at " + describe(differ), true};
      if (!after.changed.empty())
        return Failure{"after the call run again status lists " + describe(after.changed) + " on the head's tree", true};
      c.change_own_folder();
      if (!c.expect_ok(c.call({"stage"}), "stage") || !c.expect_ok(c.call({"commit", "after"}), "commit"))
        return Failure{c.last_failure(), true};
      return std::nullopt;
    });
    if (HasFatalFailure()) return;
    figures.print(std::string(k.name) + ", killed at each rename");
    EXPECT_EQ(figures.wedged, 0);
    EXPECT_TRUE(figures.findings.empty()) << figures.findings.front();
    // Some kill falls between the record of the call's last steps and their end.
    EXPECT_GT(finished, 0);
  }
}

// The abort of a merge left for resolution, killed just before each rename below the working
// tree, then the merge taken up again (as the report of the cut abort offers): the tree ends as
// the merge gives it, its conflict side files beside the conflicts and no temporary of the abort
// left anywhere, also beside a file the merge deletes, which the abort was writing back.
TEST(Campaign, AMergeAbortKilledAtAnyRenameAndTakenUpAgainLeavesNoTemporary) {
  Figures figures;
  drav_test::TempDir dir("drav-campaign-abort-again");
  const std::uint32_t seed = campaign_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  Campaign base(dir.path() / "wc", seed, figures);
  ASSERT_TRUE(base.set_up()) << base.last_failure();
  const auto write = [&](const std::string &path, const std::string &bytes) {
    std::ofstream(base.root() / path, std::ios::binary | std::ios::trunc) << bytes;
  };
  // Both sides change shared/s0.bin; feature also deletes shared/s1.bin.
  ASSERT_TRUE(base.expect_ok(base.call({"switch", "feature"}), "switch to feature")) << base.last_failure();
  write("shared/s0.bin", "feature's s0\n");
  fs::remove(base.root() / "shared/s1.bin");
  ASSERT_TRUE(base.expect_ok(base.call({"stage"}), "stage") && base.expect_ok(base.call({"commit", "feature"}), "commit"))
      << base.last_failure();
  ASSERT_TRUE(base.expect_ok(base.call({"switch", "main"}), "switch to main")) << base.last_failure();
  write("shared/s0.bin", "main's s0\n");
  ASSERT_TRUE(base.expect_ok(base.call({"stage"}), "stage") && base.expect_ok(base.call({"commit", "main"}), "commit"))
      << base.last_failure();
  ASSERT_TRUE(base.expect_ok(base.call({"merge", "feature"}), "merge")) << base.last_failure();
  ASSERT_FALSE(fs::exists(base.root() / "shared/s1.bin"));
  std::vector<std::string> merged_sides;
  const Tree merged = read_disk(base.root(), &merged_sides);
  std::sort(merged_sides.begin(), merged_sides.end());
  kill_at_each_rename(base, {"abort"}, dir.path(), "the abort", figures, [&](Campaign &c, const CallRun &) -> std::optional<Failure> {
    CallRun again = c.call({"merge", "feature"});
    // Before the abort had begun its writes the merge is still there to resolve.
    if (again.status != 0 && again.errors().find("already in progress") != std::string::npos) return std::nullopt;
    if (!again.returned || again.status != 0) return Failure{"the merge taken up again fails: " + again.errors(), true};
    std::vector<std::string> sides;
    const Tree tree = read_disk(c.root(), &sides);
    std::sort(sides.begin(), sides.end());
    if (tree != merged) return Failure{"the merge taken up again leaves the tree differing at " + describe(differing(tree, merged)), true};
    if (sides != merged_sides) {
      std::string listed;
      for (const std::string &side : sides) listed += " " + side;
      return Failure{"the merge taken up again leaves beside the files:" + listed, true};
    }
    return std::nullopt;
  });
  if (HasFatalFailure()) return;
  figures.print("a merge abort, killed at each rename and taken up again");
  EXPECT_EQ(figures.wedged, 0);
  EXPECT_TRUE(figures.findings.empty()) << figures.findings.front();
}

// A status asks; what it writes only keeps what its scan found for the next call. On a disk
// that has filled up it still answers, whether the tree holds changes or not, and with nothing
// changed it writes nothing at all.
TEST(Campaign, AStatusOnAFullDiskAnswers) {
  Figures figures;
  drav_test::TempDir dir("drav-campaign-full");
  Campaign c(dir.path() / "wc", campaign_seed(), figures);
  ASSERT_TRUE(c.set_up()) << c.last_failure();
  const fs::path count = dir.path() / "count";
  struct Case {
    const char *name;
    bool edit;
  };
  for (const Case &k : {Case{"a clean tree", false}, Case{"a tree with edits", true}}) {
    SCOPED_TRACE(k.name);
    if (k.edit) c.change_own_folder();
    fs::remove(count);
    CallRun run = with_io_fault(c, {"status"}, "write", 1, count, IoFault::full);
    ASSERT_TRUE(run.returned);
    EXPECT_EQ(run.status, 0u) << run.errors();
    std::set<std::string> listed;
    for (const std::string &line : run.of("path")) listed.insert(line.substr(2));
    EXPECT_EQ(listed, differing(read_disk(c.root()), c.tree_of(c.head(c.branch()))));
    if (!k.edit) {
      EXPECT_EQ(fs::exists(count) ? std::atol(slurp(count).c_str()) : 0, 0) << "writes on a clean tree";
    }
  }
}

// The same on a working copy its user may read but not write (a folder shared read-only, a
// copy made by another user): the status answers from what it finds, and writes nothing.
TEST(Campaign, AStatusOnAReadOnlyWorkingCopyAnswers) {
  Figures figures;
  drav_test::TempDir dir("drav-campaign-read-only");
  Campaign c(dir.path() / "wc", campaign_seed(), figures);
  ASSERT_TRUE(c.set_up()) << c.last_failure();
  c.change_own_folder();
  const auto writable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  auto set_modes = [&](fs::perm_options how) {
    fs::permissions(c.root(), writable, how);
    for (const auto &entry : fs::recursive_directory_iterator(c.root())) {
      if (!entry.is_symlink()) fs::permissions(entry.path(), writable, how);
    }
  };
  // The user who reads the copy may reach it.
  fs::permissions(dir.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  set_modes(fs::perm_options::remove);
  const Tree before = read_disk(c.root());
  CallRun run = c.call_unprivileged({"status"});
  set_modes(fs::perm_options::add);
  ASSERT_TRUE(run.returned);
  EXPECT_EQ(run.status, 0u) << run.errors();
  std::set<std::string> listed;
  for (const std::string &line : run.of("path")) listed.insert(line.substr(2));
  EXPECT_EQ(listed, differing(before, c.tree_of(c.head(c.branch()))));
  EXPECT_TRUE(c.status().ok);
}

// Damage to the immutable store's files, as a failing disk leaves it, in every group at once: a
// call that needs what they index fails with an error that names the store, the file and what
// is wrong with it (not "Not found").
TEST(Campaign, DamageToTheImmutableStoreIsNamed) {
  Figures figures;
  drav_test::TempDir dir("drav-campaign-damage");
  Campaign c(dir.path() / "wc", campaign_seed(), figures);
  ASSERT_TRUE(c.set_up()) << c.last_failure();
  const fs::path store = c.root() / ".drav" / "immutable";
  const fs::path kept = dir.path() / "kept";
  copy_as_is(c.root(), kept);
  // Every file of the store's groups whose name passes `pick`, given to `damage`.
  auto each = [&](auto pick, auto damage) {
    for (const auto &entry : fs::recursive_directory_iterator(store / "index")) {
      if (entry.is_regular_file() && pick(entry.path())) damage(entry.path());
    }
  };
  struct Case {
    const char *name;
    std::function<void()> damage;
    std::vector<std::string> named;  // what the error names
  };
  const std::vector<Case> cases = {
      {"a bad level marker",
       [&] {
         each([](const fs::path &p) { return p.filename() == "level"; },
              [](const fs::path &p) { spill(p, std::string(16, 'X')); });
       },
       {"Failed to read level marker for group", store.string(), "/level", "invalid magic"}},
      {"a bucket file cut short",
       [&] {
         each([](const fs::path &p) { return p.filename().string().rfind("index_", 0) == 0; },
              [](const fs::path &p) { fs::resize_file(p, 20); });
       },
       {store.string(), "/index_", "cut short"}},
      {"an empty pack file",
       [&] {
         each([](const fs::path &p) { return p.parent_path().filename() == "pack"; },
              [](const fs::path &p) { fs::resize_file(p, 0); });
       },
       {"/pack/", "beyond the end of packfile", "(0 bytes)"}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    restore(kept, c.root());
    k.damage();
    CallRun run = c.call({"status"});
    ASSERT_TRUE(run.returned);
    EXPECT_NE(run.status, 0u);
    const std::string said = run.errors();
    for (const std::string &part : k.named) EXPECT_NE(said.find(part), std::string::npos) << part << " in: " << said;
  }
}

}  // namespace
