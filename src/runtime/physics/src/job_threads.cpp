#include "job_threads.h"

#include <LinearMath/btThreads.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace nalvo::physics {
namespace {

// The world stepping on the calling thread, while it steps with job threads (JobThreads::run).
thread_local JobThreads* stepping_world = nullptr;
// Set while the stepping thread runs a piece of a loop: a loop nested in it runs on its thread.
thread_local bool inside_piece = false;

// Waiting for a few hundred nanoseconds, then giving the core away now and then: on a machine
// busy with other work a spinning thread must not hold up the one it waits for.
class Spin {
 public:
  void wait() {
    if (++count_ % 128 == 0) {
      std::this_thread::yield();
      return;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

 private:
  unsigned count_ = 0;
};

// Bullet sizes its per-thread tables by the scheduler's number of threads and indexes them by
// its own index of the running thread, which each thread that ever runs Bullet code takes for
// good, from a counter that never goes back. Job threads therefore live for the process and
// pass from world to world; no more of them are ever made than leave indices for the threads
// that step worlds.
constexpr std::size_t max_job_threads = BT_MAX_THREAD_COUNT - 16;

class WorkerPool {
 public:
  static WorkerPool& instance() {
    // Never destroyed: job threads wait in it until the process ends.
    static WorkerPool* pool = new WorkerPool;
    return *pool;
  }

  // Up to `count` job threads that serve `crew` until it lets them go; fewer when the process
  // has no more to give.
  std::size_t lend(std::size_t count, const std::function<void()>& serve) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::size_t lent = 0;
    for (; lent < count; ++lent) {
      Worker* worker = nullptr;
      if (!idle_.empty()) {
        worker = idle_.back();
        idle_.pop_back();
      } else if (all_.size() < max_job_threads) {
        all_.push_back(std::make_unique<Worker>());
        worker = all_.back().get();
        worker->thread = std::thread([this, worker] { work(*worker); });
      } else {
        break;
      }
      worker->serve = serve;
      worker->wake.notify_one();
    }
    return lent;
  }

 private:
  struct Worker {
    std::thread thread;
    std::function<void()> serve;  // under the pool's mutex
    std::condition_variable wake;
  };

  void work(Worker& self) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      self.wake.wait(lock, [&] { return static_cast<bool>(self.serve); });
      const std::function<void()> serve = std::move(self.serve);
      self.serve = nullptr;
      lock.unlock();
      serve();
      lock.lock();
      idle_.push_back(&self);
    }
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<Worker>> all_;
  std::vector<Worker*> idle_;
};

// Bullet's parallel loops on the job threads of the world that steps.
class JobScheduler final : public btITaskScheduler {
 public:
  JobScheduler() : btITaskScheduler("job threads") {}

  int getMaxNumThreads() const override { return BT_MAX_THREAD_COUNT; }
  int getNumThreads() const override { return BT_MAX_THREAD_COUNT; }
  void setNumThreads(int) override {}

  void parallelFor(int begin, int end, int grain, const btIParallelForBody& body) override {
    JobThreads::parallel_for(begin, end, grain, [&body](int b, int e) { body.forLoop(b, e); });
  }

  // The sum of fixed pieces added in order, whoever summed each piece.
  btScalar parallelSum(int begin, int end, int grain, const btIParallelSumBody& body) override {
    grain = std::max(grain, 1);
    if (end - begin <= grain) return body.sumLoop(begin, end);
    std::vector<btScalar> parts(static_cast<std::size_t>((end - begin + grain - 1) / grain), btScalar(0));
    JobThreads::parallel_for(begin, end, grain, [&](int b, int e) {
      for (int piece = b; piece < e; piece += grain) {
        parts[static_cast<std::size_t>((piece - begin) / grain)] = body.sumLoop(piece, std::min(piece + grain, e));
      }
    });
    btScalar sum = 0;
    for (btScalar part : parts) sum += part;
    return sum;
  }
};

}  // namespace

unsigned default_job_workers(unsigned hardware_threads) { return hardware_threads > 2 ? hardware_threads - 1 : 1; }

JobThreads::JobThreads(unsigned threads) : threads_(std::max(threads, 1u)) {}

JobThreads::~JobThreads() {
  std::unique_lock<std::mutex> lock(mutex_);
  released_ = true;
  wake_.notify_all();
  left_.wait(lock, [&] { return serving_ == 0; });
}

void JobThreads::borrow_workers() {
  borrowed_ = true;
  const std::lock_guard<std::mutex> lock(mutex_);
  helpers_ = static_cast<unsigned>(WorkerPool::instance().lend(threads_ - 1, [this] { serve(); }));
  serving_ = helpers_;
}

void JobThreads::serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  std::uint64_t served = step_;
  for (;;) {
    wake_.wait(lock, [&] { return step_ != served || released_; });
    if (step_ == served) break;
    served = step_;
    lock.unlock();
    Spin spin;
    while (spinning_.load(std::memory_order_acquire)) {
      if (published_.load(std::memory_order_relaxed) == nullptr) {
        spin.wait();
        continue;
      }
      // Counted before the job is looked at, so that the stepping thread, which clears the
      // job before it waits for the count to fall to zero, never ends a job still read here.
      inside_job_.fetch_add(1, std::memory_order_seq_cst);
      if (Job* job = published_.load(std::memory_order_seq_cst)) take_pieces(*job);
      inside_job_.fetch_sub(1, std::memory_order_seq_cst);
    }
    lock.lock();
  }
  --serving_;
  left_.notify_all();
}

JobThreads::StepScope::StepScope(JobThreads& jobs) : jobs_(jobs), outer_(stepping_world) {
  if (outer_ == &jobs_) return;  // already stepping: the outer scope runs the job threads
  if (!jobs_.borrowed_) jobs_.borrow_workers();
  stepping_world = &jobs_;
  jobs_.spinning_.store(true, std::memory_order_release);
  {
    const std::lock_guard<std::mutex> lock(jobs_.mutex_);
    ++jobs_.step_;
  }
  jobs_.wake_.notify_all();
}

JobThreads::StepScope::~StepScope() {
  if (outer_ == &jobs_) return;
  jobs_.spinning_.store(false, std::memory_order_release);
  stepping_world = outer_;
}

void JobThreads::for_each_piece(int begin, int end, int grain, const Loop& loop) {
  grain = std::max(grain, 1);
  JobThreads* jobs = stepping_world;
  if (jobs == nullptr || inside_piece || jobs->helpers_ == 0 || end - begin <= grain) {
    if (end > begin) loop.run(loop.context, begin, end);
    return;
  }
  jobs->run_loop(begin, end, grain, loop);
}

void JobThreads::run_loop(int begin, int end, int grain, const Loop& loop) {
  Job job;
  job.loop = loop;
  job.begin = begin;
  job.end = end;
  job.grain = grain;
  job.pieces = (end - begin + grain - 1) / grain;
  published_.store(&job, std::memory_order_seq_cst);
  inside_piece = true;
  take_pieces(job);
  inside_piece = false;
  Spin spin;
  while (job.done.load(std::memory_order_acquire) < job.pieces) spin.wait();
  published_.store(nullptr, std::memory_order_seq_cst);
  while (inside_job_.load(std::memory_order_seq_cst) != 0) spin.wait();
}

void JobThreads::take_pieces(Job& job) {
  for (;;) {
    const int piece = job.next.fetch_add(1, std::memory_order_relaxed);
    if (piece >= job.pieces) return;
    const int b = job.begin + piece * job.grain;
    job.loop.run(job.loop.context, b, std::min(job.end, b + job.grain));
    job.done.fetch_add(1, std::memory_order_release);
  }
}

void install_job_scheduler() {
  static std::once_flag once;
  std::call_once(once, [] {
    static JobScheduler scheduler;
    btSetTaskScheduler(&scheduler);
  });
}

}  // namespace nalvo::physics
