#include "job_threads.h"

#include <LinearMath/btThreads.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace nalvo::physics {
namespace {

// Set on a thread while it steps a world with job threads (JobThreads::run). A loop that starts
// anywhere else, on a world of one thread or nested in another loop, runs on its thread alone.
thread_local bool stepping_on_job_threads = false;

bool spread(int begin, int end, int grain) { return stepping_on_job_threads && end - begin > std::max(grain, 1); }

// A loop's work after what its caller did before it, and its caller after all of its work, in
// atomics of this program. oneTBB orders them as well, but inside its own library, where a
// thread checker built into this program (Debian's oneTBB is not built for one) cannot see it
// and would take every hand-over of Bullet's data between the stepping thread and the job
// threads for a race. A few atomic operations a job.
class LoopOrder {
 public:
  LoopOrder() { started_.store(true, std::memory_order_release); }
  void enter() const { (void)started_.load(std::memory_order_acquire); }
  void leave() { left_.fetch_add(1, std::memory_order_acq_rel); }
  void finish() const { (void)left_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> started_{false};
  std::atomic<int> left_{0};
};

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
    LoopOrder order;
    tbb::parallel_for(
        tbb::blocked_range<int>(begin, end, std::max(grain, 1)),
        [&body, &order](const tbb::blocked_range<int>& range) {
          order.enter();
          body.forLoop(range.begin(), range.end());
          order.leave();
        },
        tbb::simple_partitioner());
    order.finish();
  }

  btScalar parallelSum(int begin, int end, int grain, const btIParallelSumBody& body) override {
    if (!spread(begin, end, grain)) return body.sumLoop(begin, end);
    LoopOrder order;
    const btScalar sum = tbb::parallel_deterministic_reduce(
        tbb::blocked_range<int>(begin, end, std::max(grain, 1)), btScalar(0),
        [&body, &order](const tbb::blocked_range<int>& range, btScalar partial) {
          order.enter();
          const btScalar part = body.sumLoop(range.begin(), range.end());
          order.leave();
          return partial + part;
        },
        [](btScalar a, btScalar b) { return a + b; }, tbb::simple_partitioner());
    order.finish();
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
