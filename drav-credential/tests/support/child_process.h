/*
 * The constructor builds the argument and environment arrays, opens a pipe and starts the program;
 * wait() reads the pipe to its end, then collects the exit status. Standard input and standard
 * error stay those of the test. Since starting and waiting are separate, several children can run
 * at once.
 */
#pragma once
// Runs a program as a separate process with extra environment variables and collects its
// standard output and exit status. Tests use it wherever a behaviour spans processes: state
// that must survive a restart, or two processes contending for the same files.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace drav_credential_test {

// exit_code stays -1 when no process was started or it has already been waited for.
struct ChildResult {
  int exit_code = -1;
  std::string out;
};

class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
      const char* eq = std::strchr(*e, '=');
      if (eq) merged[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
    }
    // The caller's variables go in last and replace inherited ones, so no name appears twice.
    for (const auto& [k, v] : env) merged[k] = v;
    for (const auto& [k, v] : merged) env_text_.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    // These pointers refer into env_text_, which must not grow from here on.
    for (auto& s : env_text_) envp.push_back(s.data());
    envp.push_back(nullptr);
    argv_ = argv;
    for (auto& s : argv_) args.push_back(s.data());
    args.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_fd_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) wait();
  }

  // Output is drained before waitpid, since a child blocked on a full pipe would never exit.
  ChildResult wait() {
    ChildResult result;
    char buffer[4096];
    ssize_t n;
    while (out_fd_ >= 0 && (n = ::read(out_fd_, buffer, sizeof buffer)) > 0) result.out.append(buffer, n);
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      // A child killed by signal 9 reports 137, as in a shell.
      result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
    }
    return result;
  }

 private:
  std::vector<std::string> env_text_, argv_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
};

inline ChildResult run_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  Child child(argv, env);
  return child.wait();
}

}  // namespace drav_credential_test
