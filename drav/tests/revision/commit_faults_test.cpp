// A commit whose store writes fail with a full disk or an I/O error: the call fails with the
// store's error, the working copy and the branch stay on the last commit with the change still
// staged, and once the disk takes writes again the same commit goes through. The calls are
// made through the interface compiled into the test, so that the store's file seam is the one
// the test replaces.
#include "../file/file_call_support.h"
#include "../../../drav-storage/tests/fault_injection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "drav_base/runtime/runtime.h"

namespace {

using namespace file_test;
using store_test::FaultyFileIo;

struct Outcome {
  std::mutex mu;
  std::vector<std::string> errors;
  std::vector<std::vector<std::uint8_t>> commits;
  std::vector<std::uint8_t> instance_revision;
  static void callback(const DravEvent *event, std::uint64_t user_data) {
    auto *self = reinterpret_cast<Outcome *>(user_data);
    std::lock_guard guard(self->mu);
    if (event->kind == DRAV_EVENT_ERROR) {
      self->errors.emplace_back(event->data.error.message.ptr, event->data.error.message.len);
    } else if (event->kind == DRAV_EVENT_COMMIT) {
      self->commits.emplace_back(event->data.commit.revision, event->data.commit.revision + 32);
    } else if (event->kind == DRAV_EVENT_REPOSITORY_INSTANCE) {
      self->instance_revision.assign(event->data.repository_instance.revision,
                                     event->data.repository_instance.revision + 32);
    }
  }
  std::uint64_t user_data() { return reinterpret_cast<std::uint64_t>(this); }
};

std::uint32_t commit(Repository &repo, Outcome &outcome, const char *message) {
  DravRevisionCommitArgs args{};
  args.message = DravString{message, std::strlen(message)};
  return drav_revision_commit(&repo.globals(), &args, outcome.user_data(), &Outcome::callback);
}

std::vector<std::uint8_t> current_revision(Repository &repo) {
  Outcome listed;
  DravRepositoryInstanceListArgs args{};
  EXPECT_EQ(drav_repository_instance_list(&repo.globals(), &args, listed.user_data(), &Outcome::callback), 0u);
  return listed.instance_revision;
}

struct Fault {
  const char *name;
  FaultyFileIo::Op op;
  const char *path_part;
  int error;
};

class CommitFaults : public ::testing::TestWithParam<Fault> {};

TEST_P(CommitFaults, FailedCommitLosesNothingAndCanBeRepeated) {
  const Fault fault = GetParam();
  Repository repo;
  repo.write("kept.txt", "the first revision");
  Events staged;
  ASSERT_EQ(repo.stage(staged, {repo.root().string()}), 0u);
  Outcome first;
  ASSERT_EQ(commit(repo, first, "base"), 0u) << (first.errors.empty() ? "" : first.errors[0]);
  ASSERT_EQ(first.commits.size(), 1u);
  const std::vector<std::uint8_t> base = first.commits[0];

  repo.write("kept.txt", "a change that does not fit on the disk");
  repo.write("new/big.bin", std::string(1 << 20, 'x') + "tail");
  ASSERT_EQ(repo.stage(staged, {repo.root().string()}), 0u);
  const auto staged_before = repo.status_lines();
  ASSERT_FALSE(staged_before.empty());

  FaultyFileIo faults;
  Outcome failed;
  {
    store_test::ScopedFaults scoped(faults);
    faults.fail(fault.op, fault.path_part, fault.error, FaultyFileIo::always);
    EXPECT_EQ(commit(repo, failed, "does not fit"), 1u);
    EXPECT_GT(faults.injected(), 0);
  }
  ASSERT_EQ(failed.errors.size(), 1u);
  // The error names what the disk answered, never a consequence of it: content whose write
  // failed is not "not found" to the read that follows.
  EXPECT_NE(failed.errors[0].find(std::strerror(fault.error)), std::string::npos) << failed.errors[0];
  EXPECT_EQ(failed.errors[0].find("not found"), std::string::npos) << failed.errors[0];
  EXPECT_TRUE(failed.commits.empty());
  // The working copy still stands on the first revision, with the same changes staged.
  EXPECT_EQ(current_revision(repo), base);
  EXPECT_EQ(repo.status_lines(), staged_before);

  Outcome again;
  ASSERT_EQ(commit(repo, again, "fits now"), 0u) << (again.errors.empty() ? "" : again.errors[0]);
  ASSERT_EQ(again.commits.size(), 1u);
  EXPECT_EQ(current_revision(repo), again.commits[0]);
  EXPECT_TRUE(repo.status_lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CommitFaults,
    ::testing::Values(Fault{"PackWriteNoSpace", FaultyFileIo::Op::Write, "/pack/", ENOSPC},
                      Fault{"PackWriteIoError", FaultyFileIo::Op::Write, "/pack/", EIO},
                      Fault{"PackSyncNoSpace", FaultyFileIo::Op::Sync, "/pack/", ENOSPC},
                      Fault{"PackSyncIoError", FaultyFileIo::Op::Sync, "/pack/", EIO},
                      // A disk that is full for every file the commit writes, and stays full.
                      Fault{"DiskFull", FaultyFileIo::Op::Write, "/.drav/", ENOSPC}),
    [](const auto &info) { return std::string(info.param.name); });

std::uint32_t create_branch(Repository &repo, Outcome &outcome, const char *name) {
  DravBranchCreateArgs args{};
  args.branch = DravString{name, std::strlen(name)};
  return drav_branch_create(&repo.globals(), &args, outcome.user_data(), &Outcome::callback);
}

std::uint32_t switch_to(Repository &repo, Outcome &outcome, const char *name) {
  DravBranchSwitchArgs args{};
  args.branch = DravString{name, std::strlen(name)};
  return drav_branch_switch(&repo.globals(), &args, outcome.user_data(), &Outcome::callback);
}

std::uint32_t merge_from(Repository &repo, Outcome &outcome, const char *name) {
  DravBranchMergeStartArgs args{};
  args.branch = DravString{name, std::strlen(name)};
  args.message = DravString{"merged", 6};
  return drav_branch_merge_start(&repo.globals(), &args, outcome.user_data(), &Outcome::callback);
}

// Stages the whole working tree and commits it; fails the test when either fails.
void stage_and_commit(Repository &repo, const char *message) {
  Events staged;
  ASSERT_EQ(repo.stage(staged, {repo.root().string()}), 0u);
  Outcome committed;
  ASSERT_EQ(commit(repo, committed, message), 0u) << (committed.errors.empty() ? "" : committed.errors[0]);
}

// main with one revision; branch t one revision ahead of it with a change of its own; the
// working copy on main again.
void two_branches(Repository &repo) {
  repo.write("kept.txt", "the first revision");
  stage_and_commit(repo, "base");
  Outcome made;
  ASSERT_EQ(create_branch(repo, made, "t"), 0u);
  repo.write("theirs.txt", "a file of t");
  stage_and_commit(repo, "on t");
  ASSERT_EQ(switch_to(repo, made, "main"), 0u);
}

// The bytes of the repository's pack files, where the payloads of its content lie.
std::uint64_t pack_bytes(const Repository &repo) {
  std::uint64_t total = 0;
  for (const auto &entry : fs::recursive_directory_iterator(repo.root() / ".drav" / "immutable" / "index")) {
    if (entry.is_regular_file() && entry.path().parent_path().filename() == "pack") total += entry.file_size();
  }
  return total;
}

// Bytes that do not compress, so that what the store keeps of them shows in its size.
std::string incompressible(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string bytes(size, '\0');
  for (auto &b : bytes) b = static_cast<char>(rng());
  return bytes;
}

// A base revision, then a large change staged on top of it.
void base_and_large_change(Repository &repo) {
  repo.write("kept.txt", "the first revision");
  stage_and_commit(repo, "base");
  repo.write("kept.txt", "a change that does not fit on the disk");
  repo.write("new/big.bin", incompressible(1 << 20, 7));
  Events staged;
  ASSERT_EQ(repo.stage(staged, {repo.root().string()}), 0u);
}

// The disk fills once the content is in the pack files, before any index entry naming it is
// written. Content nothing names is given back when the call ends: a user who makes room can
// then commit, and the store ends up as large as if the commit had gone through at once, not
// holding the failed attempt's copy beside the new one.
TEST(CommitOnAFullDisk, LeavesNoContentBehindThatNothingNames) {
  Repository straight;
  base_and_large_change(straight);
  if (HasFatalFailure()) return;
  const std::uint64_t straight_before = pack_bytes(straight);
  Outcome made;
  ASSERT_EQ(commit(straight, made, "fits"), 0u) << (made.errors.empty() ? "" : made.errors[0]);
  const std::uint64_t revision_bytes = pack_bytes(straight) - straight_before;
  ASSERT_GT(revision_bytes, std::uint64_t{1} << 20);

  Repository repo;
  base_and_large_change(repo);
  if (HasFatalFailure()) return;
  const std::uint64_t before = pack_bytes(repo);
  FaultyFileIo faults;
  Outcome failed;
  {
    store_test::ScopedFaults scoped(faults);
    faults.fail(FaultyFileIo::Op::Write, "index_", ENOSPC, FaultyFileIo::always);
    ASSERT_EQ(commit(repo, failed, "does not fit"), 1u);
  }
  ASSERT_EQ(failed.errors.size(), 1u);
  EXPECT_NE(failed.errors[0].find(std::strerror(ENOSPC)), std::string::npos) << failed.errors[0];
  EXPECT_EQ(pack_bytes(repo), before);

  Outcome again;
  ASSERT_EQ(commit(repo, again, "fits"), 0u) << (again.errors.empty() ? "" : again.errors[0]);
  // The new revision's own records hold its time, so their compressed size may differ by a
  // few bytes; a copy of the failed attempt's content would add a megabyte.
  EXPECT_LE(pack_bytes(repo), before + revision_bytes + 256);
  EXPECT_TRUE(repo.status_lines().empty());
}

// Whether a status finds a call of the kind whose writes were cut short.
bool interrupted(Repository &repo, std::uint32_t kind) {
  struct Seen {
    std::uint32_t kind;
    bool interrupted = false;
    static void callback(const DravEvent *event, std::uint64_t user_data) {
      auto *self = reinterpret_cast<Seen *>(user_data);
      if (event->kind == self->kind) self->interrupted = true;
    }
  } seen{kind};
  DravRepositoryStatusArgs args{};
  args.staged = 1;
  args.scan = 1;
  EXPECT_EQ(drav_repository_status(&repo.globals(), &args, reinterpret_cast<std::uint64_t>(&seen), &Seen::callback), 0u);
  return seen.interrupted;
}

bool merge_interrupted(Repository &repo) { return interrupted(repo, DRAV_EVENT_STATUS_MERGE_INTERRUPTED); }

std::uint32_t abort_merge(Repository &repo, Outcome &outcome) {
  DravBranchMergeAbortArgs args{};
  return drav_branch_merge_abort(&repo.globals(), &args, outcome.user_data(), &Outcome::callback);
}

// A merge whose write of a file to the working tree fails on a full disk stays in progress, its
// record on disk: its error says how to go on, and once there is room both ways work, merging
// again finishing the merge and aborting giving back this side's revision.
TEST(MergeOnAFullDisk, LeftInProgressSaysHowToGoOnAndEitherWayWorks) {
  for (bool finish : {true, false}) {
    SCOPED_TRACE(finish ? "merged again" : "aborted");
    Repository repo;
    repo.write("kept.txt", "the first revision");
    stage_and_commit(repo, "base");
    Outcome made;
    ASSERT_EQ(create_branch(repo, made, "t"), 0u);
    repo.write("big.bin", incompressible(2 << 20, 11));
    stage_and_commit(repo, "on t");
    ASSERT_EQ(switch_to(repo, made, "main"), 0u);
    repo.write("mine.txt", "a file of main");
    stage_and_commit(repo, "on main");
    if (HasFatalFailure()) return;
    const std::vector<std::uint8_t> before = current_revision(repo);

    FaultyFileIo faults;
    Outcome failed;
    {
      store_test::ScopedFaults scoped(faults);
      faults.fail(FaultyFileIo::Op::Write, "big.bin", ENOSPC, FaultyFileIo::always);
      ASSERT_EQ(merge_from(repo, failed, "t"), 1u);
      ASSERT_GT(faults.injected(), 0);
    }
    ASSERT_EQ(failed.errors.size(), 1u);
    EXPECT_NE(failed.errors[0].find(std::strerror(ENOSPC)), std::string::npos) << failed.errors[0];
    EXPECT_TRUE(merge_interrupted(repo));
    EXPECT_NE(failed.errors[0].find("merge t again to finish it"), std::string::npos) << failed.errors[0];
    EXPECT_NE(failed.errors[0].find("abort the merge to undo it"), std::string::npos) << failed.errors[0];
    EXPECT_EQ(current_revision(repo), before);

    Outcome next;
    if (finish) {
      ASSERT_EQ(merge_from(repo, next, "t"), 0u) << (next.errors.empty() ? "" : next.errors[0]);
      EXPECT_NE(current_revision(repo), before);
      EXPECT_TRUE(fs::exists(repo.root() / "big.bin"));
    } else {
      ASSERT_EQ(abort_merge(repo, next), 0u) << (next.errors.empty() ? "" : next.errors[0]);
      EXPECT_EQ(current_revision(repo), before);
      EXPECT_FALSE(fs::exists(repo.root() / "big.bin"));
    }
    EXPECT_TRUE(repo.status_lines().empty());
    EXPECT_FALSE(merge_interrupted(repo));
  }
}

std::uint32_t reset_branch(Repository &repo, Outcome &outcome, const std::vector<std::uint8_t> &revision) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t b : revision) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  DravBranchResetArgs args{};
  args.revision = DravString{hex.data(), hex.size()};
  return drav_branch_reset(&repo.globals(), &args, outcome.user_data(), &Outcome::callback);
}

// A branch reset whose write of a file to the working tree fails on a full disk moves no anchor;
// its error says that the tree may stand part way and that the same reset finishes it, which it
// does once there is room.
TEST(ResetOnAFullDisk, SaysHowToFinishAndFinishesWhenRunAgain) {
  Repository repo;
  repo.write("kept.txt", "the first revision");
  repo.write("big.bin", incompressible(2 << 20, 13));
  stage_and_commit(repo, "base");
  if (HasFatalFailure()) return;
  const std::vector<std::uint8_t> base = current_revision(repo);
  fs::remove(repo.root() / "big.bin");
  repo.write("kept.txt", "the second revision");
  stage_and_commit(repo, "second");
  if (HasFatalFailure()) return;
  const std::vector<std::uint8_t> second = current_revision(repo);

  FaultyFileIo faults;
  Outcome failed;
  {
    store_test::ScopedFaults scoped(faults);
    faults.fail(FaultyFileIo::Op::Write, "big.bin", ENOSPC, FaultyFileIo::always);
    ASSERT_EQ(reset_branch(repo, failed, base), 1u);
    ASSERT_GT(faults.injected(), 0);
  }
  ASSERT_EQ(failed.errors.size(), 1u);
  EXPECT_NE(failed.errors[0].find(std::strerror(ENOSPC)), std::string::npos) << failed.errors[0];
  EXPECT_NE(failed.errors[0].find("run the same reset again to finish it"), std::string::npos) << failed.errors[0];
  EXPECT_EQ(current_revision(repo), second);

  Outcome again;
  ASSERT_EQ(reset_branch(repo, again, base), 0u) << (again.errors.empty() ? "" : again.errors[0]);
  EXPECT_EQ(current_revision(repo), base);
  EXPECT_TRUE(fs::exists(repo.root() / "big.bin"));
}

struct FillingCall {
  const char *name;
  void (*prepare)(Repository &);
  std::uint32_t (*run)(Repository &, Outcome &);
  // For a call whose record is durable before it writes the working tree: the status event
  // that reports it cut short, and what its error then says to do.
  std::uint32_t interrupted_kind = 0;
  const char *settle = nullptr;
  // What the error of a failed call says to do next, done; none: the same call again.
  std::uint32_t (*as_told)(Repository &, Outcome &, const std::string &error) = nullptr;
  // An abort leaves the working copy on the revision it stood on, whichever way it goes.
  bool moves_current = true;
};

// A merge of t applied and staged, not committed.
void merge_staged(Repository &repo) {
  two_branches(repo);
  repo.write("mine.txt", "a file of main");
  stage_and_commit(repo, "on main");
  DravBranchMergeStartArgs args{};
  args.branch = DravString{"t", 1};
  args.no_commit = 1;
  Outcome merged;
  ASSERT_EQ(drav_branch_merge_start(&repo.globals(), &args, merged.user_data(), &Outcome::callback), 0u)
      << (merged.errors.empty() ? "" : merged.errors[0]);
}

// A revert of the last revision applied and staged, not committed.
void revert_staged(Repository &repo) {
  repo.write("kept.txt", "the first revision");
  stage_and_commit(repo, "base");
  repo.write("added.txt", "a file the revert takes away");
  stage_and_commit(repo, "to revert");
  const std::vector<std::uint8_t> last = current_revision(repo);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t b : last) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  DravRevisionRevertArgs args{};
  args.revision = DravString{hex.data(), hex.size()};
  args.no_commit = 1;
  Outcome reverted;
  ASSERT_EQ(drav_revision_revert(&repo.globals(), &args, reverted.user_data(), &Outcome::callback), 0u)
      << (reverted.errors.empty() ? "" : reverted.errors[0]);
}

class CallOnAFillingDisk : public ::testing::TestWithParam<FillingCall> {};

// A disk that fills up at some write of the call and stays full: the call either fails and
// leaves the working copy on the revision it stood on, or stands and reports success. A call
// that reports failure while the next call finds its revision made would have a caller repeat
// it. A call that records itself before it writes the tree may also fail with its anchors
// written in part: the record then stands, status reports the call cut short and the error
// says how to settle it. Either way, once there is room, the same call (or the one its error
// names) goes through and leaves nothing to report. Points of the call from its first write
// below the repository to past its last are tried every DRAV_FILLING_DISK_STRIDE writes (4
// unless set; 1 tries every one).
TEST_P(CallOnAFillingDisk, ReportsFailureOnlyForACallThatDidNotLand) {
  const FillingCall call = GetParam();
  const char *stride_text = std::getenv("DRAV_FILLING_DISK_STRIDE");
  const int stride = stride_text && std::atoi(stride_text) > 0 ? std::atoi(stride_text) : 4;
  for (int before_full = 0;; before_full += stride) {
    SCOPED_TRACE("writes before the disk is full: " + std::to_string(before_full));
    Repository repo;
    call.prepare(repo);
    if (HasFatalFailure()) return;
    const std::vector<std::uint8_t> before = current_revision(repo);
    const auto lines_before = repo.status_lines();

    FaultyFileIo faults;
    Outcome run;
    std::uint32_t status = 0;
    {
      store_test::ScopedFaults scoped(faults);
      faults.fail(FaultyFileIo::Op::Write, "/.drav/", ENOSPC, FaultyFileIo::always, before_full);
      status = call.run(repo, run);
    }
    if (status != 0) {
      ASSERT_EQ(run.errors.size(), 1u);
      EXPECT_NE(run.errors[0].find(std::strerror(ENOSPC)), std::string::npos) << run.errors[0];
      const bool cut_short = call.interrupted_kind != 0 && interrupted(repo, call.interrupted_kind);
      if (cut_short) {
        EXPECT_NE(run.errors[0].find(call.settle), std::string::npos) << run.errors[0];
      } else {
        EXPECT_EQ(current_revision(repo), before) << "a " << call.name << " that failed landed: " << run.errors[0];
      }
      if (!call.moves_current) {
        EXPECT_EQ(current_revision(repo), before);
      }
      Outcome again;
      const std::uint32_t next = call.as_told ? call.as_told(repo, again, run.errors[0]) : call.run(repo, again);
      ASSERT_EQ(next, 0u) << run.errors[0] << "; then: " << (again.errors.empty() ? "" : again.errors[0]);
    }
    if (call.moves_current) {
      EXPECT_NE(current_revision(repo), before);
    } else {
      EXPECT_EQ(current_revision(repo), before);
    }
    EXPECT_TRUE(repo.status_lines().empty());
    if (call.interrupted_kind != 0) {
      EXPECT_FALSE(interrupted(repo, call.interrupted_kind));
    }
    if (faults.injected() == 0) break;  // the whole call fitted before the disk filled
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CallOnAFillingDisk,
    ::testing::Values(
        // A staged change committed.
        FillingCall{"commit",
                    [](Repository &repo) {
                      repo.write("kept.txt", "the first revision");
                      stage_and_commit(repo, "base");
                      repo.write("kept.txt", "a change");
                      repo.write("new/added.txt", "an added file");
                      Events staged;
                      ASSERT_EQ(repo.stage(staged, {repo.root().string()}), 0u);
                    },
                    [](Repository &repo, Outcome &outcome) { return commit(repo, outcome, "on a filling disk"); }},
        // A merge without conflicts, committed at once.
        FillingCall{"merge",
                    [](Repository &repo) {
                      two_branches(repo);
                      repo.write("mine.txt", "a file of main");
                      stage_and_commit(repo, "on main");
                    },
                    [](Repository &repo, Outcome &outcome) { return merge_from(repo, outcome, "t"); }, 0, nullptr,
                    // A merge staged whole whose commit failed is finished by a commit, or by
                    // merging again where status reports the merge interrupted.
                    [](Repository &repo, Outcome &outcome, const std::string &error) {
                      return error.find("commit it to finish it") != std::string::npos && !merge_interrupted(repo)
                                 ? commit(repo, outcome, "merged")
                                 : merge_from(repo, outcome, "t");
                    }},
        // A switch to a branch one revision ahead, with a file of its own to write.
        FillingCall{"switch", [](Repository &repo) { two_branches(repo); },
                    [](Repository &repo, Outcome &outcome) { return switch_to(repo, outcome, "t"); },
                    DRAV_EVENT_STATUS_SWITCH_INTERRUPTED, "switch to it again to finish"},
        // The abort of a staged merge, and of a staged revert: each gives back the tree of the
        // revision the working copy stands on.
        FillingCall{"merge_abort", merge_staged, abort_merge, DRAV_EVENT_STATUS_MERGE_INTERRUPTED,
                    "abort the merge", nullptr, false},
        FillingCall{"revert_abort", revert_staged,
                    [](Repository &repo, Outcome &outcome) {
                      DravRevisionRevertAbortArgs args{};
                      return drav_revision_revert_abort(&repo.globals(), &args, outcome.user_data(), &Outcome::callback);
                    },
                    DRAV_EVENT_STATUS_MERGE_INTERRUPTED, "abort the revert", nullptr, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A commit with nothing staged fails at once, long before the compute pool it started to build in
// the background is ready. It returns only once the build is done: its program may end as soon as
// it returns, and an exit beside the build tears down the parallel library the build is still
// setting up (the process crashed, jumping to address 0 in the build's thread).
std::atomic<bool> g_build_armed{false}, g_build_held{false}, g_build_released{false};

void hold_the_build() {
  if (!g_build_armed) return;
  g_build_held = true;
  while (!g_build_released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(CommitCallDeathTest, AFailingCommitReturnsOnlyOnceTheComputePoolItStartedIsBuilt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        drav_base::runtime::detail::set_compute_build_hook_for_testing(&hold_the_build);
        Repository repo;
        std::atomic<bool> returned{false};
        std::uint32_t status = 0;
        g_build_armed = true;
        std::thread caller([&] {
          Outcome outcome;
          status = commit(repo, outcome, "nothing staged");
          returned = true;
        });
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!g_build_held && !returned && std::chrono::steady_clock::now() < give_up)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Time for the failing call to return, if it does not wait.
        const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (!returned && std::chrono::steady_clock::now() < settle)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const bool returned_during_the_build = returned;
        g_build_released = true;
        caller.join();
        // 7: waited for the build and failed; 8: returned during it; 9: started no build.
        std::_Exit(!g_build_held ? 9 : returned_during_the_build ? 8 : status == 1 ? 7 : 10);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
