// A reset of 10,000 files killed at moments chosen from its own progress: afterwards every
// file in the working tree is either absent or whole, and a second reset completes the tree.
// A few rounds run by default; DRAV_RESET_KILL_ROUNDS asks for more.
#include "file_call_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>

namespace {

using namespace file_test;

constexpr int kFiles = 10000;

std::string content_of(int i) {
  std::string unit = "file " + std::to_string(i) + " ";
  std::string out;
  const std::size_t size = static_cast<std::size_t>(i) * 37 % 6000 + 1;
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

std::string path_of(int i) { return "d" + std::to_string(i % 50) + "/e" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt"; }

std::string slurp(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Starts the child and kills it once it reported `stop_after` restored files (or let it end).
void run_and_kill(const fs::path &root, int stop_after) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(KILL_CHILD_PATH, KILL_CHILD_PATH, root.c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  FILE *lines = ::fdopen(out[0], "r");
  char line[64];
  int seen = 0;
  while (seen < stop_after && std::fgets(line, sizeof line, lines)) {
    if (std::strncmp(line, "file", 4) == 0) ++seen;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::fclose(lines);
}

TEST(ResetKill, KilledResetLeavesNoHalfWrittenFileAndARerunCompletesIt) {
  Repository repo;
  for (int i = 0; i < kFiles; ++i) repo.write(path_of(i), content_of(i));
  {
    const std::string command = std::string(TREE_COMMIT_PATH) + " '" + repo.root().string() + "' > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  int rounds = 2;
  if (const char *more = std::getenv("DRAV_RESET_KILL_ROUNDS")) rounds = std::max(1, std::atoi(more));
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < rounds; ++round) {
    for (const auto &entry : fs::directory_iterator(repo.root()))
      if (entry.path().filename() != ".drav") fs::remove_all(entry.path());
    const int stop_after = std::uniform_int_distribution<int>(1, kFiles - 1)(random);
    ASSERT_NO_FATAL_FAILURE(run_and_kill(repo.root(), stop_after));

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
    for (auto it = fs::recursive_directory_iterator(repo.root()); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".drav") {
        it.disable_recursion_pending();
        continue;
      }
      EXPECT_EQ(it->path().string().find(".~dravtemp"), std::string::npos) << it->path();
    }
  }
}

}  // namespace
