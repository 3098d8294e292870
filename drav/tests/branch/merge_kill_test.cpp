// A merge of 10,000 changed files killed while it writes the working tree, at moments chosen
// from its own progress (the first round halfway): the merge recorded itself before its first
// write, so afterwards the working copy reports a merge in progress; every file is whole;
// restart writes the paths it is given as the merge does; abort gives back the tree from
// before the merge byte for byte, after which the merge runs again, and the finished merge has
// both branches' changes and two parents. Two rounds run by default; DRAV_MERGE_KILL_ROUNDS
// asks for more.
#include "switch_support.h"

#include "drav_test/run_and_kill.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>

namespace {

using namespace switch_test;

constexpr int kFiles = 10000;
constexpr const char *kFeatureId = "3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c";

std::string content_of(int i, const std::string &branch) {
  std::string unit = branch + " file " + std::to_string(i) + " ";
  std::string out;
  const std::size_t size = static_cast<std::size_t>(i) * 37 % 6000 + 1;
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

std::string path_of(int i) {
  return "d" + std::to_string(i % 50) + "/e" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt";
}

std::string slurp(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Starts the child and kills it once it reported `stop_after` paths (or lets it end).
void run_and_kill(const fs::path &root, const std::string &branch, int stop_after) {
  drav_test::KillPoint point;
  point.after_lines = static_cast<std::size_t>(stop_after);
  point.may_end = true;
  point.pipe_bytes = 4096;  // keeps the child within a few paths of what the test has read
  drav_test::run_and_kill({MERGE_KILL_CHILD_PATH, root.string(), branch}, point);
}

struct Outcome {
  std::mutex mu;
  std::string error;
  std::optional<DravRevisionCommitEventData> committed;
  static void callback(const DravEvent *event, std::uint64_t user_data) {
    auto *self = reinterpret_cast<Outcome *>(user_data);
    std::lock_guard guard(self->mu);
    if (event->kind == DRAV_EVENT_ERROR) self->error.assign(event->data.error.message.ptr, event->data.error.message.len);
    if (event->kind == DRAV_EVENT_COMMIT) self->committed = event->data.commit;
  }
};

TEST(MergeKill, AMergeKilledWhileWritingIsInProgressAndAbortGivesBackTheTreeExactly) {
  int rounds = 2;
  if (const char *more = std::getenv("DRAV_MERGE_KILL_ROUNDS")) rounds = std::max(1, std::atoi(more));
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < rounds; ++round) {
    SwitchRepository repo;
    for (int i = 0; i < kFiles; ++i) repo.write(path_of(i), content_of(i, "main"));
    repo.commit_all("main");
    ASSERT_NO_FATAL_FAILURE(repo.make_branch("feature", kFeatureId));
    for (int i = 0; i < kFiles; ++i) repo.write(path_of(i), content_of(i, "feature"));
    const Hash32 feature_head = repo.commit_all("feature");
    SwitchEvents back;
    ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
    repo.write("main_only.txt", "main's own change\n");
    const Hash32 main_head = repo.commit_all("main change");

    const Tree before = repo.tree();
    const int stop_after = round == 0 ? kFiles / 2 : std::uniform_int_distribution<int>(1, kFiles - 1)(random);
    SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(stop_after));
    ASSERT_NO_FATAL_FAILURE(run_and_kill(repo.root(), "feature", stop_after));

    EXPECT_EQ(standing(repo.globals()).revision, main_head);
    for (int i = 0; i < kFiles; i += 7) {
      const std::string text = slurp(repo.root() / path_of(i));
      ASSERT_TRUE(text == content_of(i, "main") || text == content_of(i, "feature")) << "half-written: " << path_of(i);
    }

    DravBranchMergeStartArgs args{};
    args.branch = DravString{"feature", 7};
    Outcome refused;
    ASSERT_EQ(drav_branch_merge_start(&repo.globals(), &args, reinterpret_cast<std::uint64_t>(&refused),
                                      &Outcome::callback),
              1u);
    ASSERT_EQ(refused.error, "A merge is already in progress");

    // Restart writes the paths it is given as the merge writes them.
    std::vector<std::string> restarted;
    for (int i = 0; i < kFiles; i += 997) restarted.push_back((repo.root() / path_of(i)).string());
    std::vector<DravString> restart_paths = Repository::texts(restarted);
    DravBranchMergeRestartArgs restart_args{};
    restart_args.paths = DravStringArray{restart_paths.data(), restart_paths.size()};
    Outcome restart;
    ASSERT_EQ(drav_branch_merge_restart(&repo.globals(), &restart_args, reinterpret_cast<std::uint64_t>(&restart),
                                        &Outcome::callback),
              0u)
        << restart.error;
    for (int i = 0; i < kFiles; i += 997) ASSERT_EQ(slurp(repo.root() / path_of(i)), content_of(i, "feature")) << path_of(i);

    DravBranchMergeAbortArgs abort_args{};
    Outcome aborted;
    ASSERT_EQ(drav_branch_merge_abort(&repo.globals(), &abort_args, reinterpret_cast<std::uint64_t>(&aborted),
                                      &Outcome::callback),
              0u)
        << aborted.error;
    EXPECT_TRUE(repo.tree() == before) << "the tree differs from the one before the merge";
    EXPECT_EQ(standing(repo.globals()).revision, main_head);

    Outcome rerun;
    ASSERT_EQ(drav_branch_merge_start(&repo.globals(), &args, reinterpret_cast<std::uint64_t>(&rerun),
                                      &Outcome::callback),
              0u)
        << rerun.error;
    ASSERT_TRUE(rerun.committed);
    EXPECT_EQ(hash_of(rerun.committed->parent_self), main_head);
    EXPECT_EQ(hash_of(rerun.committed->parent_other), feature_head);
    for (int i = 0; i < kFiles; ++i) ASSERT_EQ(slurp(repo.root() / path_of(i)), content_of(i, "feature")) << path_of(i);
    EXPECT_EQ(slurp(repo.root() / "main_only.txt"), "main's own change\n");
  }
}

}  // namespace
