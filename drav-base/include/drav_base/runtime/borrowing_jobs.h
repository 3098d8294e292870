#pragma once
// Blocking jobs that borrow from the frame of the task that started them: a listing they fill
// in, a buffer they read into, a file they read from, a function they call. A task is cancelled
// by destroying its frame at once, and a job already running cannot be stopped; held here, the
// jobs keep the frame's destruction waiting until none of them runs any more, rather than leave
// them working in freed memory. Only a destruction that comes while a job runs waits (a
// cancelled task, dropped by its join set or by a runtime's stop), on the thread that destroys
// the frame: the jobs end on their own, as soon as their work is done.
//
// Jobs that take what they need with them (captured by value) need none of this.

#include <chrono>
#include <cstddef>
#include <deque>
#include <thread>
#include <utility>

#include "drav_base/runtime/task.h"

namespace drav_base::runtime {

template <class T>
class BorrowingJobs {
 public:
  BorrowingJobs() = default;
  BorrowingJobs(const BorrowingJobs&) = delete;
  BorrowingJobs& operator=(const BorrowingJobs&) = delete;
  ~BorrowingJobs() {
    for (const JoinHandle<T>& job : jobs_) {
      while (job.completion() != nullptr && !job.is_finished()) std::this_thread::sleep_for(kPoll);
    }
  }

  // Keeps the job's handle, to be awaited through the reference returned; the references stay
  // valid as more jobs are added.
  JoinHandle<T>& add(JoinHandle<T> job) { return jobs_.emplace_back(std::move(job)); }
  JoinHandle<T>& operator[](std::size_t i) noexcept { return jobs_[i]; }
  std::size_t size() const noexcept { return jobs_.size(); }

 private:
  static constexpr std::chrono::microseconds kPoll{100};
  std::deque<JoinHandle<T>> jobs_;
};

}  // namespace drav_base::runtime
