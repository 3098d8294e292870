// Programs that hold QUIC storage connections end cleanly, whether they return from main with
// a connection open, with puts still in flight, or after ending the connections themselves:
// each must exit with status 0 and leave no thread driving a socket behind its exit handlers.
// Each case starts its child program several times; DRAV_EXIT_TEST_RUNS sets how many (4 by
// default, more by hand).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "quic_fixture.h"

namespace {

using namespace quic_test;

int runs() {
  const char* text = std::getenv("DRAV_EXIT_TEST_RUNS");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 4;
}

// The child's exit status; -1 when it had to be killed after the deadline, -2 when a signal
// ended it.
int run_child(std::vector<std::string> args, std::chrono::seconds deadline) {
  std::string program = QUIC_EXIT_CHILD_PATH;
  std::vector<char*> argv{program.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -3;
  const auto until = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFSIGNALED(status)) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

TEST(QuicProcessExit, EndsCleanlyWithConnectionsOpenBusyOrEnded) {
  PeerFixture f;
  for (const char* mode : {"open", "busy", "ended"}) {
    SCOPED_TRACE(mode);
    for (int run = 0; run < runs(); ++run) {
      const int status = run_child({mode, f.peer->url(), f.ca.certificate().string()}, std::chrono::seconds(120));
      ASSERT_NE(status, -1) << "run " << run << " did not exit";
      ASSERT_EQ(status, 0) << "run " << run;
    }
  }
}

}  // namespace
