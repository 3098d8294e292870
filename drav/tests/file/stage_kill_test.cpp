// A process that stages a growing tree is killed with SIGKILL at a moment picked from its own
// progress (after a random number of stage events in a random round): the repository then
// opens, and its staged state is either the one of the last round that finished (was staged
// and flushed) or the complete one of the round that was running, never a mix. Four kills in the normal run;
// DRAV_STAGE_KILL_ROUNDS raises the number by hand.
#include "file_call_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <set>

extern char **environ;

namespace {

using namespace file_test;

constexpr int kFilesPerRound = 150;
constexpr int kRounds = 3;

int kill_count() {
  const char *text = std::getenv("DRAV_STAGE_KILL_ROUNDS");
  const int count = text ? std::atoi(text) : 0;
  return count > 0 ? count : 4;
}

// The staged files of rounds 0 to `last`.
std::set<std::string> files_through(int last) {
  std::set<std::string> out;
  for (int round = 0; round <= last; ++round)
    for (int i = 0; i < kFilesPerRound; ++i)
      out.insert("r" + std::to_string(round) + "/f" + std::to_string(i) + ".bin");
  return out;
}

std::set<std::string> staged_files(Repository &repo) {
  std::set<std::string> out;
  for (const std::string &line : repo.status_lines()) {
    // "A r0/f1.bin staged dirty"
    const std::size_t start = line.find(' ') + 1;
    const std::string path = line.substr(start, line.find(' ', start) - start);
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".bin") == 0) out.insert(path);
  }
  return out;
}

TEST(StageKill, AKilledStageLeavesTheEarlierOrTheCompleteStagedState) {
  std::random_device seed;
  const unsigned base_seed = seed();
  std::mt19937 random(base_seed);
  SCOPED_TRACE("seed " + std::to_string(base_seed));
  const int kills = kill_count();
  for (int attempt = 0; attempt < kills; ++attempt) {
    Repository repo;
    const int target_round = std::uniform_int_distribution<int>(0, kRounds - 1)(random);
    const int kill_after = std::uniform_int_distribution<int>(0, kFilesPerRound + 2)(random);
    SCOPED_TRACE("attempt " + std::to_string(attempt) + ": round " + std::to_string(target_round) + ", after " +
                 std::to_string(kill_after) + " events");

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string root = repo.root().string();
    const std::string files = std::to_string(kFilesPerRound);
    const std::string rounds = std::to_string(kRounds);
    char *argv[] = {const_cast<char *>(STAGE_KILL_CHILD_PATH), const_cast<char *>(root.c_str()),
                    const_cast<char *>(files.c_str()), const_cast<char *>(rounds.c_str()), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, STAGE_KILL_CHILD_PATH, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    // Follow the child's report until the chosen moment.
    FILE *report = ::fdopen(out[0], "r");
    ASSERT_NE(report, nullptr);
    int round = -1, last_done = -1, events = 0;
    bool killed = false;
    char line[128];
    while (!killed && std::fgets(line, sizeof line, report)) {
      int n = 0;
      if (std::sscanf(line, "begin %d", &n) == 1) {
        round = n;
        events = 0;
      } else if (std::sscanf(line, "done %d", &n) == 1) {
        last_done = n;
        if (n == target_round) killed = ::kill(child, SIGKILL) == 0;
      } else if (round == target_round && ++events >= kill_after) {
        killed = ::kill(child, SIGKILL) == 0;
      }
    }
    std::fclose(report);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(killed) << "the child ended before the chosen moment, status " << status;

    // The repository opens, and what is staged is one whole round's result.
    const std::set<std::string> staged = staged_files(repo);
    const std::set<std::string> earlier = last_done >= target_round ? files_through(target_round)
                                                                    : files_through(target_round - 1);
    const std::set<std::string> complete = files_through(target_round);
    EXPECT_TRUE(staged == earlier || staged == complete)
        << staged.size() << " files staged, expected " << earlier.size() << " or " << complete.size();

    // And it goes on working: staging again brings in the rest.
    Events again;
    ASSERT_EQ(repo.stage(again, {repo.root().string()}), 0u) << first_error(again);
    EXPECT_EQ(staged_files(repo), files_through(target_round));
  }
}

}  // namespace
