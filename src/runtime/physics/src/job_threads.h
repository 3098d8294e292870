#pragma once

// The job threads a physics world steps on. Bullet runs its parallel loops through one task
// scheduler per process; ours runs them on oneTBB, in the arena of the world that is stepping,
// so each world keeps its own number of threads and two worlds never share one's limit.

#include <tbb/task_arena.h>

namespace nalvo::physics {

// Worker threads besides the stepping thread for a machine with this many hardware threads
// (0 when unknown): all but one, and at least one.
unsigned default_job_workers(unsigned hardware_threads);

class JobThreads {
 public:
  // `threads` counts the stepping thread: 1 steps on it alone.
  explicit JobThreads(unsigned threads);
  JobThreads(const JobThreads&) = delete;
  JobThreads& operator=(const JobThreads&) = delete;

  unsigned threads() const { return threads_; }

  // Runs `work` on the calling thread; Bullet's parallel loops inside it spread over this
  // world's threads and end before it returns.
  template <typename Work>
  void run(Work&& work) {
    if (threads_ <= 1) {
      work();
      return;
    }
    arena_.execute([&work] {
      const StepScope scope;
      work();
    });
  }

 private:
  // Marks the calling thread as stepping a world on job threads while it lives.
  struct StepScope {
    StepScope();
    ~StepScope();
  };

  unsigned threads_;
  tbb::task_arena arena_;
};

// Installs the process's task scheduler for Bullet, once; before any world is made.
void install_job_scheduler();

}  // namespace nalvo::physics
