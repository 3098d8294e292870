// The workspaces, reviews and comments indexes survive a SIGKILL in the middle of an update:
// each file is always a whole earlier or later version, holding at least every round the
// writer finished. A few rounds in CI; VESK_WORKSPACE_KILL_ROUNDS asks for more.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "nalvo/workspace/project_review.h"
#include "nalvo/workspace/project_workspace.h"
#include "workspace_test_support.h"

extern char** environ;

namespace {

using namespace nalvo;
using namespace workspace_test;
namespace fs = std::filesystem;

int rounds() {
  const char* asked = std::getenv("VESK_WORKSPACE_KILL_ROUNDS");
  return asked && std::atoi(asked) > 0 ? std::atoi(asked) : 6;
}

// Starts the writer, waits until it has finished `wanted` rounds, kills it and returns the
// last round it reported.
long run_and_kill(const fs::path& project, long wanted) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string program = KILL_CHILD_PATH, folder = project.string();
  char* argv[] = {program.data(), folder.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) throw std::runtime_error("spawn failed");
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  FILE* lines = fdopen(out[0], "r");
  long last = 0;
  char buffer[64];
  while (last < wanted && std::fgets(buffer, sizeof buffer, lines)) last = std::atol(buffer);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  std::fclose(lines);
  return last;
}

TEST(WorkspaceIndexKill, IndexesSurviveSigkillDuringUpdates) {
  LocalProject project;
  ProjectWorkspace w;
  w.id = "feature";
  w.parent_id = "main";
  write_workspaces_without_main(project.root, {w});
  ASSERT_EQ(create_project_review(project.root, "feature", "Kill review", "", "", {}).id, "kill-review");
  std::mt19937 random(12345);
  long finished = 0;
  for (int round = 0; round < rounds(); ++round) {
    const long reached = run_and_kill(project.root, 1 + static_cast<long>(random() % 5));
    ASSERT_GT(reached, 0);
    // Each run starts its rounds at 1 again; ids repeat, records only accumulate.
    finished += reached;
    const std::string index = read_all(project_workspaces_index_path(project.root));
    ASSERT_TRUE(index.size() > 7 && index.compare(index.size() - 7, 7, "\n  ]\n}\n") == 0) << index;
    const auto workspaces = read_workspaces_without_main(project.root);
    EXPECT_GE(static_cast<long>(workspaces.size()), finished + 1);  // "feature" and every finished round
    const std::string reviews = read_all(project_reviews_index_path(project.root));
    ASSERT_TRUE(reviews.size() > 7 && reviews.compare(reviews.size() - 7, 7, "\n  ]\n}\n") == 0) << reviews;
    const auto review = find_project_review(project.root, "kill-review");
    ASSERT_TRUE(review);
    EXPECT_GE(static_cast<long>(review->comments.size()), finished);
    EXPECT_GE(static_cast<long>(list_project_workspace_comments(project.root, "main").size()), finished);
  }
}

}  // namespace
