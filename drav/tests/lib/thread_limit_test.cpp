// The thread limit bounds every thread the library starts while it works: its runtime's
// workers and blocking threads (which the stores' syncs and bucket loads share), its compute
// pool, and the stores' delayed writes, which wait on the runtime's timers. A child program sets
// the limit, then creates, stages and commits a few hundred files, counting the threads in
// /proc/self/task as it goes. Each of the three pools keeps at least two threads, so a limit
// below six still allows six.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "drav_test/command_output.h"
#include "drav_test/temp_dir.h"

namespace {

struct Case {
  const char* name;
  std::uint64_t limit;      // given to drav_set_thread_limit (0: not called)
  const char* environment;  // set for the child
  int bound;
};

TEST(ThreadLimit, BoundsEveryThreadTheLibraryStartsWhileItCommits) {
  const std::vector<Case> cases = {
      {"a limit of 8", 8, "", 8},
      {"a limit of 7 from the environment over a stored 20", 20, "DRAV_MAX_THREADS=7", 7},
      {"a limit below what the three pools keep", 2, "", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drav_test::TempDir dir("drav-thread-limit");
    const std::string said = drav_test::command_output(std::string(c.environment) + " " + THREAD_LIMIT_CHILD_PATH + " " +
                                                       (dir.path() / "wc").string() + " " + std::to_string(c.limit));
    int most = -1;
    ASSERT_EQ(std::sscanf(said.c_str(), "most %d", &most), 1) << said;
    EXPECT_NE(said.find("calls succeeded"), std::string::npos) << said;
    EXPECT_GT(most, 0) << said;
    EXPECT_LE(most, c.bound) << said;
  }
}

}  // namespace
