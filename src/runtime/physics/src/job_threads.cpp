#include "job_threads.h"

#include <LinearMath/btThreads.h>
#include <sched.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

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
    JobThreads::parallel_for(begin, end, grain, [&body](int b, int e) { body.forLoop(b, e); });
  }

  // The sums of fixed pieces of `grain` indices, added in order: the same sum whatever the
  // number of threads and whichever thread summed which piece, one thread included.
  btScalar parallelSum(int begin, int end, int grain, const btIParallelSumBody& body) override {
    grain = std::max(grain, 1);
    if (end - begin <= grain) return end > begin ? body.sumLoop(begin, end) : btScalar(0);
    std::vector<btScalar> parts(static_cast<std::size_t>((end - begin + grain - 1) / grain), btScalar(0));
    JobThreads::parallel_for(0, static_cast<int>(parts.size()), 1, [&](int first, int last) {
      for (int piece = first; piece < last; ++piece) {
        const int b = begin + piece * grain;
        parts[static_cast<std::size_t>(piece)] = body.sumLoop(b, std::min(b + grain, end));
      }
    });
    btScalar sum = 0;
    for (const btScalar part : parts) sum += part;
    return sum;
  }
};

}  // namespace

void JobThreads::for_each_piece(int begin, int end, int grain, const Loop& loop) {
  grain = std::max(grain, 1);
  if (!spread(begin, end, grain)) {
    if (end > begin) loop.run(loop.context, begin, end);
    return;
  }
  LoopOrder order;
  tbb::parallel_for(
      tbb::blocked_range<int>(begin, end, grain),
      [&loop, &order](const tbb::blocked_range<int>& range) {
        order.enter();
        loop.run(loop.context, range.begin(), range.end());
        order.leave();
      },
      tbb::simple_partitioner());
  order.finish();
}

unsigned default_job_workers(unsigned hardware_threads) { return hardware_threads > 2 ? hardware_threads - 1 : 1; }

unsigned usable_processors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::thread::hardware_concurrency();
}

JobThreads::StepScope::StepScope() : outer(stepping_on_job_threads) { stepping_on_job_threads = true; }
JobThreads::StepScope::~StepScope() { stepping_on_job_threads = outer; }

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
