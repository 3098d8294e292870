// The thread budget (defaults, proportional scaling under a limit, the environment), thread
// names, and the compute pool.

#include <gtest/gtest.h>
#include <oneapi/tbb/parallel_for.h>
#include <pthread.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "drav_base/runtime/budget.h"
#include "drav_base/runtime/compute_pool.h"
#include "drav_base/runtime/runtime.h"

namespace drav_base::runtime {
namespace {

struct BudgetCase {
  std::uint64_t processors;
  std::optional<std::uint64_t> limit;
  ThreadBudget expected;
};

TEST(ThreadBudget, ScalesTheDefaultsToTheLimit) {
  const BudgetCase cases[] = {
      {1, std::nullopt, {2, 4, 2}},
      {4, std::nullopt, {4, 10, 3}},
      {10, std::nullopt, {10, 22, 9}},
      {64, std::nullopt, {64, 128, 63}},
      {10, 16, {4, 9, 3}},     // two missing threads: workers, then blocking
      {10, 40, {10, 21, 9}},   // two missing threads: compute, then workers
      {10, 41, {10, 22, 9}},   // at the default total: unchanged
      {10, 1000, {10, 22, 9}},
      {2, 7, {2, 3, 2}},       // the floor of 2 overshoots: blocking gives one back
      {10, 5, {2, 2, 2}},      // cannot go below 2 each, even over the limit
      {10, 0, {10, 22, 9}},    // a limit of 0 is no limit
      {0, std::nullopt, {2, 4, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("p=" + std::to_string(c.processors) + " limit=" + (c.limit ? std::to_string(*c.limit) : "none"));
    EXPECT_EQ(scale_thread_budget(c.processors, c.limit), c.expected);
  }
}

TEST(ThreadBudget, HugeLimitsDoNotOverflow) {
  EXPECT_EQ(scale_thread_budget(200, UINT64_MAX), (ThreadBudget{200, 128, 199}));
  ThreadBudget b = scale_thread_budget(UINT64_MAX, UINT64_MAX - 1);
  EXPECT_LE(b.workers, UINT64_MAX);
  EXPECT_GE(b.compute, 2u);
}

TEST(ThreadOverride, AcceptsOnlyPlainPositiveDecimals) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"16", 16},
      {"+3", 3},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"0", std::nullopt},
      {"+0", std::nullopt},
      {"-4", std::nullopt},
      {" 16", std::nullopt},
      {"16 ", std::nullopt},
      {"16x", std::nullopt},
      {"+", std::nullopt},
      {"++3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(std::string("text '") + text + "'");
    EXPECT_EQ(parse_thread_override(text), expected);
  }
  EXPECT_EQ(parse_thread_override(nullptr), std::nullopt);
}

// Each test runs in its own process under ctest, so the process-wide limit and the
// environment start clean; the variables are removed again for direct runs.
class EnvBudget : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* name : {"DRAV_MAX_THREADS", "DRAV_WORKER_THREADS", "DRAV_BLOCKING_THREADS", "DRAV_COMPUTE_THREADS"})
      unsetenv(name);
  }
};

TEST_F(EnvBudget, SetThreadLimitOnlyOnce) {
  EXPECT_TRUE(set_thread_limit(8));
  EXPECT_FALSE(set_thread_limit(30));
  EXPECT_EQ(stored_thread_limit(), 8u);
  EXPECT_EQ(budget_thread_counts(), scale_thread_budget(processor_count(), 8));

  // The variable wins over the stored limit; invalid texts leave the stored one in force.
  setenv("DRAV_MAX_THREADS", "16", 1);
  EXPECT_EQ(budget_thread_counts(), scale_thread_budget(processor_count(), 16));
  for (const char* bad : {"0", "-4", " 16", "16x"}) {
    setenv("DRAV_MAX_THREADS", bad, 1);
    EXPECT_EQ(budget_thread_counts(), scale_thread_budget(processor_count(), 8)) << bad;
  }
}

TEST_F(EnvBudget, ComputeThreadsVariableOverridesTheBudget) {
  EXPECT_EQ(compute_pool_thread_count(), budget_thread_counts().compute);
  setenv("DRAV_COMPUTE_THREADS", "+3", 1);
  EXPECT_EQ(compute_pool_thread_count(), 3u);
}

TEST_F(EnvBudget, SharedRuntimeTakesWorkerCountFromTheVariable) {
  setenv("DRAV_WORKER_THREADS", "+3", 1);
  EXPECT_EQ(runtime()->worker_count(), 3u);
  runtime_shutdown_timeout(std::chrono::seconds(1));
  unsetenv("DRAV_WORKER_THREADS");
  // A runtime built after a shutdown sees the current environment.
  EXPECT_EQ(runtime()->worker_count(), budget_thread_counts().workers);
  runtime_shutdown_timeout(std::chrono::seconds(1));
}

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(ThreadNames, RuntimeAndComputeThreadsAreNamed) {
  auto rt = runtime();
  std::string worker = rt->block_on(rt->spawn([]() -> Task<std::string> { co_return thread_name(); }()));
  EXPECT_EQ(worker.rfind("drav-rt-", 0), 0u) << worker;
  std::string blocking = rt->block_on(rt->spawn_blocking([] { return thread_name(); }));
  EXPECT_EQ(blocking.rfind("drav-rt-", 0), 0u) << blocking;
  std::string compute = rt->block_on(compute_pool().spawn([] { return thread_name(); }));
  EXPECT_EQ(compute.rfind("drav-compute-", 0), 0u) << compute;
  runtime_shutdown_timeout(std::chrono::seconds(1));
}

TEST(ThreadNames, LongNamesAreCutToFifteenCharacters) {
  auto rt = Runtime::create({.worker_threads = 1,
                             .max_blocking_threads = 1,
                             .thread_name = [] { return std::string("drav-a-rather-long-thread-name"); }});
  std::string name = rt->block_on(rt->spawn([]() -> Task<std::string> { co_return thread_name(); }()));
  EXPECT_EQ(name, "drav-a-rather-l");
}

}  // namespace
}  // namespace drav_base::runtime

namespace drav_base::runtime {
namespace {

TEST(ComputePool, RunsJobsAndParallelAlgorithmsOnItsOwnThreads) {
  ComputePool& pool = compute_pool();
  EXPECT_EQ(&pool, &compute_pool());
  EXPECT_EQ(pool.thread_count(), compute_pool_thread_count());
  std::atomic<long> sum{0};
  pool.arena().execute([&] {
    tbb::parallel_for(0, 1000, [&](int i) { sum += i; });
  });
  EXPECT_EQ(sum.load(), 999L * 1000 / 2);
  auto rt = Runtime::create({.worker_threads = 1, .max_blocking_threads = 1});
  auto failing = pool.spawn([]() -> int { throw std::runtime_error("bad chunk"); });
  EXPECT_THROW(rt->block_on(std::move(failing)), std::runtime_error);
  EXPECT_EQ(rt->block_on(pool.spawn([] { return 6 * 7; })), 42);
}

// The child builds the pool on a thread of its own and exits while that thread ends: a leak
// check at its exit (sanitizer builds) must find nothing the pool's set-up left on the thread.
TEST(ComputePool, AThreadThatBuiltThePoolHoldsNothingOfItsSetUpAsItEnds) {
  FILE* child = ::popen(COMPUTE_EXIT_CHILD_PATH " 2>&1", "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), child)) output.append(buffer.data(), n);
  const int status = ::pclose(child);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
}

}  // namespace
}  // namespace drav_base::runtime
