#pragma once

// The job threads a physics world steps on. Bullet runs its parallel loops through one task
// scheduler per process; ours hands them to the job threads of the world that is stepping, so
// each world keeps its own number of threads and two worlds never share one's limit.
//
// A step is a row of short loops (tens of microseconds each) with serial work between them.
// Job threads that fell asleep after each loop would have to be woken for the next, and waking a
// thread costs about as much as such a loop; so while a world steps its job threads wait for
// work by spinning, and only between steps do they sleep.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace nalvo::physics {

// Worker threads besides the stepping thread for a machine with this many hardware threads
// (0 when unknown): all but one, and at least one.
unsigned default_job_workers(unsigned hardware_threads);

class JobThreads {
 public:
  // One loop's body over the indices [begin, end).
  struct Loop {
    void (*run)(const void* context, int begin, int end) = nullptr;
    const void* context = nullptr;
  };

  // `threads` counts the stepping thread: 1 steps on it alone.
  explicit JobThreads(unsigned threads);
  ~JobThreads();
  JobThreads(const JobThreads&) = delete;
  JobThreads& operator=(const JobThreads&) = delete;

  unsigned threads() const { return threads_; }

  // Runs `work` on the calling thread; the parallel loops inside it (Bullet's, and those of
  // parallel_for) spread over this world's threads and end before it returns.
  template <typename Work>
  void run(Work&& work) {
    if (threads_ <= 1) {
      work();
      return;
    }
    const StepScope scope(*this);
    work();
  }

  // Calls body(begin, end) on pieces of at most `grain` indices covering [begin, end), on the job
  // threads when called inside run() on the stepping thread, else on the calling thread alone.
  // Bodies must not depend on which thread takes which piece.
  template <typename Body>
  static void parallel_for(int begin, int end, int grain, const Body& body) {
    Loop loop{[](const void* context, int b, int e) { (*static_cast<const Body*>(context))(b, e); }, &body};
    for_each_piece(begin, end, grain, loop);
  }

  // The loop above with a type-erased body, for Bullet's scheduler.
  static void for_each_piece(int begin, int end, int grain, const Loop& loop);

 private:
  // Marks the calling thread as stepping this world while it lives; the job threads spin
  // meanwhile.
  class StepScope {
   public:
    explicit StepScope(JobThreads& jobs);
    ~StepScope();
    StepScope(const StepScope&) = delete;
    StepScope& operator=(const StepScope&) = delete;

   private:
    JobThreads& jobs_;
    JobThreads* outer_;
  };

  struct Job {
    Loop loop;
    int begin = 0, end = 0, grain = 1, pieces = 0;
    std::atomic<int> next{0};  // the next piece to take
    std::atomic<int> done{0};  // pieces finished
  };

  // Takes job threads from the process's pool for this world's life, on its first step.
  void borrow_workers();
  // A borrowed job thread's work until the world ends.
  void serve();
  void run_loop(int begin, int end, int grain, const Loop& loop);
  static void take_pieces(Job& job);

  unsigned threads_;
  bool borrowed_ = false;  // stepping thread only
  unsigned helpers_ = 0;   // job threads borrowed; stepping thread only
  std::mutex mutex_;
  std::condition_variable wake_;  // a step starts, or the world ends
  std::condition_variable left_;  // a job thread left the world
  std::uint64_t step_ = 0;        // steps started; under mutex_
  bool released_ = false;         // under mutex_
  unsigned serving_ = 0;          // job threads not yet gone; under mutex_
  std::atomic<bool> spinning_{false};
  std::atomic<Job*> published_{nullptr};
  std::atomic<int> inside_job_{0};  // job threads that may still read the published job
};

// Installs the process's task scheduler for Bullet, once; before any world is made.
void install_job_scheduler();

}  // namespace nalvo::physics
