// Programs that use the library end, whether they stop it with drav_shutdown first or just
// return from main while store flushes and remote streams of their last calls still run: the
// process exits, with status 0 (a hang, or a fault in the exit handlers, fails the case). Each
// case starts its child program several times; DRAV_EXIT_TEST_RUNS sets how many (8 by
// default, more by hand).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "../support/remote_fixture.h"

extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\nleak:libcares.so\n";
}

namespace {

namespace fs = std::filesystem;

int runs() {
  const char* text = std::getenv("DRAV_EXIT_TEST_RUNS");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 8;
}

// The child's exit status; -1 when it had to be killed after the deadline, -2 when a signal
// ended it.
int run_child(const std::vector<std::string>& args, std::chrono::seconds deadline) {
  std::vector<char*> argv;
  std::string program = EXIT_CHILD_PATH;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -3;
  const auto until = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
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

struct World {
  remote_fixture::Remote remote;
  World() { remote.sign_in("u-exit", "exit"); }
};
World& world() {
  return drav_test::kept_for_program<World>();
}

TEST(ProcessExit, EndsCleanlyWithOrWithoutShutdownWhileBackgroundWorkRuns) {
  struct Case {
    const char* mode;
    bool remote;
  };
  const Case cases[] = {{"local", false}, {"local-stop", false}, {"remote", true}, {"remote-exit", true}};
  const drav_test::TempDir dir("drav-exit");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    for (int run = 0; run < runs(); ++run) {
      const std::string folder = (dir.path() / ("copy" + std::to_string(++n))).string();
      std::vector<std::string> args = {c.mode, folder};
      if (c.remote) args.push_back(world().remote.url() + "/exit" + std::to_string(n));
      // Generous: the child's own work takes a second or two; a hang never ends.
      const int status = run_child(args, std::chrono::seconds(120));
      ASSERT_NE(status, -1) << "run " << run << " did not exit";
      ASSERT_EQ(status, 0) << "run " << run;
    }
  }
}

// What the child's switch, merge or reset leaves, settled by making the call again as the
// user would: the error it may report first aside, the call must go through and leave every file
// as the call gives it.
struct Settle {
  const char* mode;
  const char* side;        // the bytes every file holds once the call went through
  const char* main_only;  // what main's own file holds then ("" once gone)
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::uint32_t settle(const std::string& folder, const std::string& mode) {
  drav_globals_t globals{};
  globals.repository_path = DravString{folder.data(), folder.size()};
  globals.offline = 1;
  static const std::string feature = "feature", message = "merge";
  if (mode == "switch-exit") {
    DravBranchSwitchArgs args{};
    args.branch = DravString{feature.data(), feature.size()};
    return drav_branch_switch(&globals, &args, 0, nullptr);
  }
  if (mode == "merge-exit") {
    DravBranchMergeStartArgs args{};
    args.branch = DravString{feature.data(), feature.size()};
    args.message = DravString{message.data(), message.size()};
    return drav_branch_merge_start(&globals, &args, 0, nullptr);
  }
  DravString path{folder.data(), folder.size()};
  DravFileResetArgs args{};
  args.paths = DravStringArray{&path, 1};
  return drav_file_reset(&globals, &args, 0, nullptr);
}

// A program that returns from main while a switch, a merge or a file reset it started with the
// _async form is still writing the working tree: the library cuts the call short in the exit
// handlers, and the process exits with status 0 (it once read a freed semaphore there, the
// file tasks' slots outliving their owner); the call made again then finishes it.
TEST(ProcessExit, EndsCleanlyWhileACallWritesTheWorkingTreeAndTheCallMadeAgainFinishesIt) {
  const Settle cases[] = {{"switch-exit", "feature", ""}, {"merge-exit", "feature", "main\n"}, {"reset-exit", "main", "main\n"}};
  const drav_test::TempDir dir("drav-exit-writing");
  const char* asked = std::getenv("DRAV_EXIT_TEST_RUNS");
  const int count = asked ? runs() : 2;
  int n = 0;
  for (const Settle& c : cases) {
    SCOPED_TRACE(c.mode);
    for (int run = 0; run < count; ++run) {
      const std::string folder = (dir.path() / ("copy" + std::to_string(++n))).string();
      const int status = run_child({c.mode, folder}, std::chrono::seconds(300));
      ASSERT_NE(status, -1) << "run " << run << " did not exit";
      ASSERT_EQ(status, 0) << "run " << run;
      ASSERT_EQ(settle(folder, c.mode), 0u) << "run " << run;
      for (int i = 0; i < 600; ++i) {
        const fs::path file = fs::path(folder) / ("d" + std::to_string(i % 8)) / ("f" + std::to_string(i) + ".txt");
        ASSERT_EQ(read_all(file), "file " + std::to_string(i) + "\n" + c.side + "\n") << "run " << run << ": " << file;
      }
      EXPECT_EQ(read_all(fs::path(folder) / "main-only.txt"), c.main_only) << "run " << run;
    }
  }
}

}  // namespace
