#include "job_threads.h"

#include <LinearMath/btThreads.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <mutex>

namespace nalvo::physics {
namespace {

// Set on a thread while it steps a world with job threads (JobThreads::run). A loop that starts
// anywhere else, on a world of one thread or nested in another loop, runs on its thread alone.
thread_local bool stepping_on_job_threads = false;

bool spread(int begin, int end, int grain) { return stepping_on_job_threads && end - begin > std::max(grain, 1); }

// Bullet's parallel loops on oneTBB, in the arena of the world that steps.
class TbbJobScheduler final : public btITaskScheduler {
 public:
  TbbJobScheduler() : btITaskScheduler("oneTBB") {}

  // Bullet sizes its per-thread tables by this number and indexes them by its own index of the
  // running thread, which each thread that ever runs a loop takes for good. Any of oneTBB's
  // workers may join an arena, so the tables must hold every index there can be.
  int getMaxNumThreads() const override { return BT_MAX_THREAD_COUNT; }
  int getNumThreads() const override { return BT_MAX_THREAD_COUNT; }
  void setNumThreads(int) override {}

  void parallelFor(int begin, int end, int grain, const btIParallelForBody& body) override {
    if (!spread(begin, end, grain)) {
      body.forLoop(begin, end);
      return;
    }
    tbb::parallel_for(
        tbb::blocked_range<int>(begin, end, std::max(grain, 1)),
        [&body](const tbb::blocked_range<int>& range) { body.forLoop(range.begin(), range.end()); },
        tbb::simple_partitioner());
  }

  btScalar parallelSum(int begin, int end, int grain, const btIParallelSumBody& body) override {
    if (!spread(begin, end, grain)) return body.sumLoop(begin, end);
    const btScalar sum = tbb::parallel_deterministic_reduce(
        tbb::blocked_range<int>(begin, end, std::max(grain, 1)), btScalar(0),
        [&body](const tbb::blocked_range<int>& range, btScalar partial) {
          return partial + body.sumLoop(range.begin(), range.end());
        },
        [](btScalar a, btScalar b) { return a + b; }, tbb::simple_partitioner());
    return sum;
  }
};

}  // namespace

unsigned default_job_workers(unsigned hardware_threads) { return hardware_threads > 2 ? hardware_threads - 1 : 1; }

JobThreads::StepScope::StepScope() { stepping_on_job_threads = true; }
JobThreads::StepScope::~StepScope() { stepping_on_job_threads = false; }

JobThreads::JobThreads(unsigned threads)
    : threads_(std::max(threads, 1u)), arena_(static_cast<int>(threads_), 1) {}

void install_job_scheduler() {
  static std::once_flag once;
  std::call_once(once, [] {
    static TbbJobScheduler scheduler;
    btSetTaskScheduler(&scheduler);
  });
}

}  // namespace nalvo::physics
