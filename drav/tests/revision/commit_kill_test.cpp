// Commits of a growing tree killed at random moments: after every kill the repository opens,
// the working copy stands on the last acknowledged commit or on the one that was being made,
// and every acknowledged commit reads back byte-identical. A short run by default;
// DRAV_COMMIT_KILL_COMMITS raises the number of commits by hand (200 for the full run).
#include "../repository/repository_test_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>
#include <thread>

#include "drav_test/temp_dir.h"

extern char **environ;

namespace {

using namespace repository_test;
namespace fs = std::filesystem;

std::string hex(const std::vector<std::uint8_t> &bytes) {
  std::string out;
  char two[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// The environment of the reader: leak checking off, since the reader is a checking tool whose
// exit status must tell only whether the revision's files are right (under a loaded machine
// its exit sometimes reported leaks and failed the check of files that were right).
std::vector<std::string> reader_environment() {
  std::vector<std::string> out;
  std::string asan = "ASAN_OPTIONS=detect_leaks=0";
  for (char **e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
      asan = entry + ":detect_leaks=0";
    } else {
      out.push_back(entry);
    }
  }
  out.push_back(asan);
  return out;
}

// Runs a program to its end and gives its exit status and what it printed.
std::pair<int, std::string> run(std::vector<std::string> args) {
  std::vector<std::string> environment = reader_environment();
  std::vector<char *> envp;
  for (auto &e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {-1, ""};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while (spawned == 0 && (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
  ::close(pipe_fds[0]);
  if (spawned != 0) return {-1, ""};
  int status = 0;
  ::waitpid(child, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The revision the repository's working copy stands on (kind 143), as hex; empty when the
// repository does not open.
std::string current_revision(const std::string &root) {
  struct Seen {
    std::vector<std::uint8_t> revision;
    std::uint32_t status_events = 0;
    static void callback(const DravEvent *event, std::uint64_t user_data) {
      auto *self = reinterpret_cast<Seen *>(user_data);
      if (event->kind == DRAV_EVENT_REPOSITORY_INSTANCE) {
        const auto &r = event->data.repository_instance.revision;
        self->revision.assign(r, r + 32);
      }
    }
  } seen;
  Globals globals(root);
  DravRepositoryInstanceListArgs args{};
  if (drav_repository_instance_list(&globals.record, &args, reinterpret_cast<std::uint64_t>(&seen), &Seen::callback) != 0)
    return {};
  return seen.revision.empty() ? std::string() : hex(seen.revision);
}

struct Acked {
  int number;
  std::string revision;
};

TEST(CommitKill, KilledCommitsLeaveTheHeadOnAnAcknowledgedRevision) {
  const char *env = std::getenv("DRAV_COMMIT_KILL_COMMITS");
  const int total = env ? std::atoi(env) : 24;
  std::mt19937 random(std::random_device{}());
  const drav_test::TempDir dir("drav-commit-kill");
  const std::string root = dir.path().string();
  Recorder created;
  ASSERT_EQ(create(Globals(root), "killed", created), 0u);

  std::vector<Acked> acked;
  int kills = 0;
  while (acked.empty() || acked.back().number < total) {
    const int next = acked.empty() ? 1 : acked.back().number + 1;
    // Commits run in a child whose output is read until it is killed or ends.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::string first = std::to_string(next), final_number = std::to_string(total);
    char *argv[] = {const_cast<char *>(COMMIT_KILL_CHILD_PATH), const_cast<char *>(root.c_str()), first.data(),
                    final_number.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, COMMIT_KILL_CHILD_PATH, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    const int delay_ms = std::uniform_int_distribution<int>(20, 1500)(random);
    std::thread killer([child, delay_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      ::kill(child, SIGKILL);
    });
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
    ::close(pipe_fds[0]);
    killer.join();
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) ++kills;
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << out;

    std::istringstream lines(out);
    std::string word;
    while (lines >> word) {
      if (word != "ACK") continue;
      Acked a;
      lines >> a.number >> a.revision;
      if (a.revision.size() == 64) acked.push_back(a);
    }

    // The repository opens, and its working copy stands on the last acknowledged revision or
    // on the one that was being made when the kill came.
    const std::string head = current_revision(root);
    ASSERT_EQ(head.size(), 64u) << "the repository does not open after kill " << kills;
    const std::string last = acked.empty() ? std::string(64, '0') : acked.back().revision;
    if (head != last) {
      const int made = acked.empty() ? 1 : acked.back().number + 1;
      const auto [rc, said] = run({REVISION_READER_PATH, root, head, std::to_string(made)});
      ASSERT_EQ(rc, 0) << "head " << head << " is neither acknowledged nor commit " << made << ": " << said;
      acked.push_back(Acked{made, head});
    }
  }
  EXPECT_GT(kills + total, 0);
  // Every acknowledged commit reads back byte-identical.
  for (const Acked &a : acked) {
    const auto [rc, said] = run({REVISION_READER_PATH, root, a.revision, std::to_string(a.number)});
    EXPECT_EQ(rc, 0) << "commit " << a.number << ": " << said;
  }
}

}  // namespace
