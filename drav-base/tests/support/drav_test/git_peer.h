#pragma once
// The `git` command as the peer the library's results are compared with: one run of it, and a
// git repository beside a working copy. Every run gets an argument vector (no shell) and an
// environment of its own, so neither the user's nor the system's git settings take part.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace drav_test {

struct GitRun {
  int status = -1;  // the exit status; -1 when git could not be started or was killed
  std::string out;  // standard output
};

// Runs `git` with `args` (the program's name not among them): its exit status and what it wrote
// to its standard output; what it writes to its standard error is dropped.
inline GitRun run_git(const std::vector<std::string> &args) {
  GitRun result;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char *> argv = {const_cast<char *>("git")};
  for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text = {"GIT_CONFIG_NOSYSTEM=1",
                                       "GIT_CONFIG_GLOBAL=/dev/null",
                                       "GIT_AUTHOR_NAME=peer",
                                       "GIT_AUTHOR_EMAIL=peer@localhost",
                                       "GIT_COMMITTER_NAME=peer",
                                       "GIT_COMMITTER_EMAIL=peer@localhost",
                                       "GIT_TERMINAL_PROMPT=0",
                                       "LC_ALL=C"};
  if (const char *path = ::getenv("PATH")) env_text.push_back(std::string("PATH=") + path);
  if (const char *home = ::getenv("HOME")) env_text.push_back(std::string("HOME=") + home);
  std::vector<char *> envp;
  for (std::string &entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return result;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A git repository beside a working copy.
class GitRepository {
 public:
  // A new repository at `root` (made when missing) whose first branch is "main".
  explicit GitRepository(std::filesystem::path root) : root_(std::move(root)) {
    std::filesystem::create_directories(root_);
    run({"init", "-q", "-b", "main"});
  }
  const std::filesystem::path &root() const { return root_; }

  GitRun run(const std::vector<std::string> &args) const {
    std::vector<std::string> full = {"-C", root_.string(), "-c", "core.fileMode=true", "-c", "merge.renames=false",
                                     "-c", "diff.renames=false", "-c", "core.autocrlf=false", "-c",
                                     "commit.gpgSign=false"};
    full.insert(full.end(), args.begin(), args.end());
    return run_git(full);
  }
  // Stages every change of the tree and commits it; whether git made the commit.
  bool commit_all(const std::string &message) const {
    if (run({"add", "-A"}).status != 0) return false;
    return run({"commit", "-q", "--allow-empty", "-m", message}).status == 0;
  }
  // Merges `branch` into the current branch as a merge commit, without rename detection (the
  // recursive strategy keeps to that for exact renames too); whether it merged without conflict.
  bool merge(const std::string &branch) const {
    return run({"merge", "-q", "--no-ff", "--no-edit", "-s", "recursive", "-X", "no-renames", branch}).status == 0;
  }
  // The commit a name stands for, as 40 hex digits; empty when there is none.
  std::string revision(const std::string &name) const {
    std::string out = run({"rev-parse", "--verify", "-q", name + "^{commit}"}).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  // Whether `git` can be started here at all.
  static bool available() { return run_git({"--version"}).status == 0; }

 private:
  std::filesystem::path root_;
};

}  // namespace drav_test
