#pragma once

// The job threads a physics world steps on. Bullet runs its parallel loops through one task
// scheduler per process; ours runs them on oneTBB, in the arena of the world that is stepping,
// so each world keeps its own number of threads and two worlds never share one's limit.

#include <tbb/task_arena.h>

namespace nalvo::physics {

// Worker threads besides the stepping thread for a machine with this many hardware threads
// (0 when unknown): all but one, and at least one.
unsigned default_job_workers(unsigned hardware_threads);

// The processors the calling thread may run on (its affinity mask, which a process started
// under `taskset` or in a container inherits), else the machine's hardware threads; 0 when
// neither is known. Asking oneTBB for more workers than these only gets a warning.
unsigned usable_processors();

class JobThreads {
 public:
  // `threads` counts the stepping thread: 1 steps on it alone.
  explicit JobThreads(unsigned threads);
  JobThreads(const JobThreads&) = delete;
  JobThreads& operator=(const JobThreads&) = delete;

  unsigned threads() const { return threads_; }

  // One loop's body over the indices [begin, end).
  struct Loop {
    void (*run)(const void* context, int begin, int end) = nullptr;
    const void* context = nullptr;
  };

  // Calls body(begin, end) on pieces of at most `grain` indices that cover [begin, end): on the
  // job threads when called inside run() on the stepping thread, else on the calling thread in
  // one piece. Bodies must not depend on which thread takes which piece.
  template <typename Body>
  static void parallel_for(int begin, int end, int grain, const Body& body) {
    const Loop loop{[](const void* context, int b, int e) { (*static_cast<const Body*>(context))(b, e); }, &body};
    for_each_piece(begin, end, grain, loop);
  }

  // The loop above with its body behind a function pointer, for Bullet's scheduler.
  static void for_each_piece(int begin, int end, int grain, const Loop& loop);

  // Runs `work` on the calling thread; the parallel loops inside it (Bullet's, and those of
  // parallel_for) spread over this world's threads and end before it returns.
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
  // Marks the calling thread as stepping a world on job threads while it lives; scopes nest
  // (a step inside the world's whole fixed step).
  struct StepScope {
    StepScope();
    ~StepScope();
    StepScope(const StepScope&) = delete;
    StepScope& operator=(const StepScope&) = delete;
    bool outer;
  };

  unsigned threads_;
  tbb::task_arena arena_;
};

// Installs the process's task scheduler for Bullet, once; before any world is made.
void install_job_scheduler();

}  // namespace nalvo::physics
