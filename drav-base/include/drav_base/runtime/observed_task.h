#pragma once
// Observed tasks: a transparent wrapper that reports a task's creation, completion and
// premature destruction to a process-wide hook, naming the task by the code that created it.
// The library installs no hook; an embedding program (or a test) may, once.

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <source_location>
#include <utility>

#include "drav_base/runtime/task.h"

namespace drav_base::runtime {

enum class TaskEventKind : std::uint32_t {
  created = 0,
  completed = 1,
  dropped = 2,  // destroyed before its output was produced (cancelled, abandoned)
};

struct TaskLocation {
  const char* file;
  std::uint32_t line;
};

class TaskEventHook {
 public:
  virtual ~TaskEventHook() = default;
  // Called from whichever thread creates, finishes or destroys the task, concurrently.
  virtual void on_task_event(TaskEventKind kind, const TaskLocation& location) noexcept = 0;
};

// Installs the process's hook; false when one was installed before. The hook lives for the
// rest of the process.
bool set_task_event_hook(std::shared_ptr<TaskEventHook> hook) noexcept;

namespace detail {
// One acquire read of the hook cell; null when none is installed.
TaskEventHook* task_event_hook() noexcept;
}  // namespace detail

template <class T>
class [[nodiscard]] ObservedTask {
 public:
  explicit ObservedTask(Task<T> task, std::source_location where = std::source_location::current())
      : location_{where.file_name(), static_cast<std::uint32_t>(where.line())}, task_(std::move(task)) {
    report(TaskEventKind::created);
  }
  ObservedTask(ObservedTask&& o) noexcept
      : location_(o.location_), task_(std::move(o.task_)), done_(o.done_), moved_from_(false) {
    o.moved_from_ = true;
  }
  ObservedTask& operator=(ObservedTask&&) = delete;
  ~ObservedTask() {
    if (!moved_from_ && !done_) report(TaskEventKind::dropped);
  }

  const TaskLocation& location() const noexcept { return location_; }

  struct Awaiter {
    ObservedTask* self;
    typename Task<T>::Awaiter inner;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> at) noexcept {
      return inner.await_suspend(at);
    }
    T await_resume() {
      if constexpr (std::is_void_v<T>) {
        inner.await_resume();
        self->done_ = true;
        self->report(TaskEventKind::completed);
      } else {
        T out = inner.await_resume();
        self->done_ = true;
        self->report(TaskEventKind::completed);
        return out;
      }
    }
  };
  Awaiter operator co_await() && noexcept { return Awaiter{this, std::move(task_).operator co_await()}; }

 private:
  void report(TaskEventKind kind) const noexcept {
    if (TaskEventHook* hook = detail::task_event_hook()) hook->on_task_event(kind, location_);
  }

  TaskLocation location_;
  Task<T> task_;
  bool done_ = false;
  bool moved_from_ = false;
};

}  // namespace drav_base::runtime
