// A commit whose store writes fail with a full disk or an I/O error: the call fails with the
// store's error, the working copy and the branch stay on the last commit with the change still
// staged, and once the disk takes writes again the same commit goes through. The calls are
// made through the interface compiled into the test, so that the store's file seam is the one
// the test replaces.
#include "../file/file_call_support.h"
#include "../../../drav-storage/tests/fault_injection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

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

// A disk that fills up at some write of the commit and stays full: the commit either fails and
// leaves the working copy on the last revision with the change staged, or stands and says so.
// A commit that reports failure while the next call finds it made would have a caller repeat
// it. Points of the commit from its first write below the repository to past its last are
// tried every DRAV_FILLING_DISK_STRIDE writes (4 unless set; 1 tries every one).
TEST(CommitOnAFillingDisk, ReportsFailureOnlyForACommitThatDidNotLand) {
  const char *stride_text = std::getenv("DRAV_FILLING_DISK_STRIDE");
  const int stride = stride_text && std::atoi(stride_text) > 0 ? std::atoi(stride_text) : 4;
  for (int before_full = 0;; before_full += stride) {
    SCOPED_TRACE("writes before the disk is full: " + std::to_string(before_full));
    Repository repo;
    repo.write("kept.txt", "the first revision");
    Events staged;
    ASSERT_EQ(repo.stage(staged, {repo.root().string()}), 0u);
    Outcome first;
    ASSERT_EQ(commit(repo, first, "base"), 0u) << (first.errors.empty() ? "" : first.errors[0]);
    const std::vector<std::uint8_t> base = first.commits.at(0);
    repo.write("kept.txt", "a change");
    repo.write("new/added.txt", "an added file");
    ASSERT_EQ(repo.stage(staged, {repo.root().string()}), 0u);
    const auto staged_before = repo.status_lines();

    FaultyFileIo faults;
    Outcome run;
    std::uint32_t status = 0;
    {
      store_test::ScopedFaults scoped(faults);
      faults.fail(FaultyFileIo::Op::Write, "/.drav/", ENOSPC, FaultyFileIo::always, before_full);
      status = commit(repo, run, "on a filling disk");
    }
    if (status != 0) {
      ASSERT_EQ(run.errors.size(), 1u);
      EXPECT_NE(run.errors[0].find(std::strerror(ENOSPC)), std::string::npos) << run.errors[0];
      EXPECT_EQ(current_revision(repo), base) << "a commit that failed landed: " << run.errors[0];
      EXPECT_EQ(repo.status_lines(), staged_before);
    } else {
      ASSERT_EQ(run.commits.size(), 1u);
      EXPECT_EQ(current_revision(repo), run.commits[0]);
      EXPECT_TRUE(repo.status_lines().empty());
    }
    if (faults.injected() == 0) break;  // the whole commit fitted before the disk filled
  }
}

}  // namespace
