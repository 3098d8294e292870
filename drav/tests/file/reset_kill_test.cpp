// A reset of 10,000 files killed at moments chosen from its own progress: afterwards every
// file in the working tree is either absent or whole, and a second reset completes the tree.
// A few rounds run by default; DRAV_RESET_KILL_ROUNDS asks for more.
#include "file_call_support.h"
#include "../support/kill_harness.h"

#include <cstdlib>
#include <random>

namespace {

using namespace file_test;
using kill_harness::path_of;
using kill_harness::slurp;

constexpr int kFiles = 10000;

std::string content_of(int i) { return kill_harness::content_of(i, "reset"); }

TEST(ResetKill, KilledResetLeavesNoHalfWrittenFileAndARerunCompletesIt) {
  Repository repo;
  for (int i = 0; i < kFiles; ++i) repo.write(path_of(i), content_of(i));
  {
    const std::string command = std::string(TREE_COMMIT_PATH) + " '" + repo.root().string() + "' > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  const int rounds = kill_harness::rounds("DRAV_RESET_KILL_ROUNDS", 2);
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < rounds; ++round) {
    for (const auto &entry : fs::directory_iterator(repo.root()))
      if (entry.path().filename() != ".drav") fs::remove_all(entry.path());
    const int stop_after = std::uniform_int_distribution<int>(1, kFiles - 1)(random);
    ASSERT_NO_FATAL_FAILURE(kill_harness::run_and_kill({KILL_CHILD_PATH, repo.root().string()}, stop_after));

    int present = 0;
    for (int i = 0; i < kFiles; ++i) {
      const fs::path path = repo.root() / path_of(i);
      if (!fs::exists(path)) continue;
      ++present;
      ASSERT_EQ(slurp(path), content_of(i)) << "half-written after a kill at " << stop_after << ": " << path_of(i);
    }

    DravString path{repo.root().c_str(), repo.root().string().size()};
    DravFileResetArgs args{};
    args.paths = DravStringArray{&path, 1};
    Events events;
    ASSERT_EQ(drav_file_reset(&repo.globals(), &args, events.user_data(), &Events::callback), 0u)
        << "round " << round << " after " << present << " files: " << (events.errors.empty() ? "" : events.errors[0]);
    for (int i = 0; i < kFiles; ++i) ASSERT_EQ(slurp(repo.root() / path_of(i)), content_of(i)) << path_of(i);
    kill_harness::expect_no_temporary_files(repo.root());
  }
}

}  // namespace
