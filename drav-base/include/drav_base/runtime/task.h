#pragma once
// Tasks of the library's runtime: lazily started coroutines (Task<T>), the shared record that
// a spawned task completes (detail::Completion), and the handle that joins or aborts it.
//
// Model: a spawned task is driven by a TaskCore. Each resume of the task runs with the task's
// own context slot installed on the thread and restored afterwards, so the context follows the
// task across threads and never leaks into another task that runs later on the same thread.
// A task is cancelled by destroying its suspended coroutine frame (as dropping a future does):
// every awaiter unregisters itself from what it waited on in its destructor.
//
// Writing tasks: a coroutine lambda must take what it needs as parameters, never as captures
// (the closure object is gone before the task first runs); and awaiting a lambda's result is
// best done from a named local rather than inside the co_await operand (compiler bugs with
// temporaries in coroutine frames).

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "drav_base/runtime/context.h"

namespace drav_base::runtime {

// Thrown when joining a task that was cancelled (aborted, dropped with its join set, or
// dropped by a runtime shutdown) before it produced its output.
class TaskCancelled : public std::runtime_error {
 public:
  TaskCancelled() : std::runtime_error("task was cancelled") {}
};

template <class T = void>
class Task;

namespace detail {

class TaskCore;
class JoinSetShared;

// The thread's running task; null on threads that are not resuming a task.
TaskCore* current_task() noexcept;
// The current task, with the point it suspends at recorded: every awaiter that parks a task
// calls this from await_suspend. Stops the process when awaited outside a runtime task.
TaskCore* suspending_task(std::coroutine_handle<> at) noexcept;
// The thread's context slot pointer (a task's slot or a synchronous scope's).
ContextRef*& context_slot() noexcept;

struct Unit {};
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;

// Output of a finished piece of work: its value or its exception.
template <class T>
class ResultCell {
 public:
  template <class... A>
  void set_value(A&&... a) {
    result_.template emplace<1>(std::forward<A>(a)...);
  }
  void set_exception(std::exception_ptr e) { result_.template emplace<2>(std::move(e)); }
  bool has_output() const noexcept { return result_.index() != 0; }

  T take() {
    if (result_.index() == 2) std::rethrow_exception(std::get<2>(result_));
    if (result_.index() != 1) throw TaskCancelled();
    if constexpr (!std::is_void_v<T>) return std::move(std::get<1>(result_));
  }

 private:
  std::variant<std::monostate, Stored<T>, std::exception_ptr> result_;
};

// Reference-counted completion record shared by a piece of work (a task or a blocking job)
// and its join handles.
class Completion {
 public:
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  // Through the library's allocator, which also serves frees from other threads cheaply
  // (tasks are made on one worker and freed on another).
  static void* operator new(std::size_t size);
  static void operator delete(void* block, std::size_t size) noexcept;

  void add_ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  // As add_ref, for a record no other thread can see yet (a task being spawned): a plain
  // store rather than a locked instruction.
  void add_ref_unshared() noexcept {
    refs_.store(refs_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  bool is_complete() const noexcept { return state_.load(std::memory_order_acquire) == kDone; }

  // Registers the task to wake at completion; false when already complete.
  bool add_joiner(TaskCore* joiner);
  void remove_joiner(TaskCore* joiner) noexcept;
  void attach_to_set(std::shared_ptr<JoinSetShared> set);
  // Requests cancellation; work that cannot be interrupted ignores it.
  virtual void abort() noexcept {}

 protected:
  Completion() = default;
  virtual ~Completion() = default;
  // Publishes the outcome, then wakes the joiner and tells the join set.
  void finish() noexcept;

 private:
  // The joiner word: kPending, kDone, kWaking (the finisher is taking the joiner), or the
  // waiting joiner's TaskCore.
  static constexpr std::uintptr_t kPending = 0;
  static constexpr std::uintptr_t kDone = 1;
  static constexpr std::uintptr_t kWaking = 2;

  std::atomic<int> refs_{1};
  std::atomic<std::uintptr_t> state_{kPending};
  // The join set, rarely present: its own lock, looked at only when the flag says so.
  std::atomic<bool> has_set_{false};
  std::mutex set_mu_;
  std::shared_ptr<JoinSetShared> set_;
};

// Where a task goes when it must run: a runtime's workers or a thread blocked on it.
class Scheduler {
 public:
  // Runs core->run() soon; takes over one reference.
  virtual void schedule(TaskCore* core) noexcept = 0;
  // The task is about to wait for the first time (it did not finish in its first run): the
  // scheduler keeps track of it from now on, so that a shutdown finds it.
  virtual void track(TaskCore* core) noexcept = 0;
  // A tracked task completed; the scheduler drops whatever it kept for it.
  virtual void retire(TaskCore* core) noexcept = 0;

 protected:
  ~Scheduler() = default;
};

class TaskCore : public Completion {
 public:
  // Schedules the task at its recorded suspension point. Exactly one wake per suspension.
  void wake() noexcept;
  // Cancels: the frame is destroyed the next time a worker picks the task up. Defined here, so
  // that no virtual function of the class is out of line: its virtual table is then emitted
  // wherever a task is made, and code built into the remote module needs none of the library's
  // data.
  void abort() noexcept override { request_cancel(); }
  // Called by the scheduler with the reference handed over by schedule().
  void run() noexcept;
  // Cancels at once on the calling thread; only valid when no thread can run the task (a
  // stopped runtime).
  void cancel_now() noexcept;

  ContextRef context;  // the task's DRAV_CONTEXT slot
  std::coroutine_handle<> resume_point;

  // Intrusive links of the owning runtime's task list.
  TaskCore* owner_prev = nullptr;
  TaskCore* owner_next = nullptr;
  std::uint32_t owner_shard = 0;
  // Link of the runtime's shared run queue while the task waits there.
  TaskCore* queue_next = nullptr;

 protected:
  explicit TaskCore(Scheduler* scheduler) noexcept : scheduler_(scheduler) {}
  void start() noexcept;  // first schedule
  virtual bool frame_done() noexcept = 0;
  virtual void collect_output() noexcept = 0;  // moves the output out, frees the frame
  virtual void destroy_frame() noexcept = 0;

 private:
  void complete() noexcept;
  void request_cancel() noexcept;
  Scheduler* scheduler_;
  std::atomic<std::uint32_t> state_{1};  // starts scheduled
  bool tracked_ = false;  // touched only by the thread that runs or cancels the task
};

// Installs a core as the thread's running task (and its context slot) for a scope.
class RunningScope {
 public:
  explicit RunningScope(TaskCore* core) noexcept;
  ~RunningScope();
  RunningScope(const RunningScope&) = delete;
  RunningScope& operator=(const RunningScope&) = delete;

 private:
  TaskCore* previous_task_;
  ContextRef* previous_slot_;
};

// Coroutine frames come from the library's allocator, like the task records.
void* allocate_frame(std::size_t size);
void release_frame(void* frame, std::size_t size) noexcept;
void* allocate_block(std::size_t size, std::size_t alignment);
void release_block(void* block, std::size_t size, std::size_t alignment) noexcept;

// A task frame is allocated with room in front of it for the record that drives the task
// once it is spawned (SpawnedTask), so that a spawn costs one allocation, and the block goes
// back where it came from when the last join handle or queue reference goes, which is
// usually the spawning thread. The header sits right before the frame.
struct FrameHeader {
  void* frame = nullptr;  // the frame this header is in front of, checked when spawning
  std::uint32_t frame_size = 0;
  bool hosts_core = false;  // a spawned task's record lives in front: it frees the block
};

// Stops the process: a coroutine handle whose frame did not come from allocate_task_frame.
[[noreturn]] void foreign_task_frame() noexcept;

// The room in front of a Task<T> frame and the block's alignment; defined after SpawnedTask.
template <class T>
struct FrameLayout;

template <class T>
void* allocate_task_frame(std::size_t size) {
  using L = FrameLayout<T>;
  auto* block = static_cast<unsigned char*>(allocate_block(L::prefix() + size, L::alignment()));
  auto* header = new (block + L::prefix() - sizeof(FrameHeader)) FrameHeader{};
  header->frame = header + 1;
  header->frame_size = static_cast<std::uint32_t>(size);
  return header->frame;
}

template <class T>
void release_task_frame(void* frame, std::size_t size) noexcept {
  using L = FrameLayout<T>;
  auto* header = static_cast<FrameHeader*>(frame) - 1;
  if (header->hosts_core) return;  // the record frees the block when its last reference goes
  release_block(static_cast<unsigned char*>(frame) - L::prefix(), L::prefix() + size, L::alignment());
}

template <class T>
struct PromiseBase {
  std::coroutine_handle<> continuation;
  // Set by whichever of the finishing task and its awaiter comes second to it: the awaiter
  // resumes inline when the task finished before it could suspend, and the task resumes its
  // awaiter only when the awaiter did suspend. Awaiting a task that finishes at once then never
  // nests one resumption inside another, which matters where the compiler cannot make the
  // handover a tail call (sanitizer builds): a loop of such awaits would otherwise grow the
  // stack without bound.
  std::atomic<bool> rendezvous{false};
  ResultCell<T> output;

  static void* operator new(std::size_t size) { return allocate_task_frame<T>(size); }
  static void operator delete(void* frame, std::size_t size) noexcept { release_task_frame<T>(frame, size); }

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      auto& promise = h.promise();
      if (promise.rendezvous.exchange(true, std::memory_order_acq_rel)) return promise.continuation;
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { output.set_exception(std::current_exception()); }
};

}  // namespace detail

// A lazily started coroutine. Awaiting it runs it inline within the awaiting task (same task,
// same context); spawning it makes it a task of its own. Destroying an unfinished Task
// destroys its frame.
template <class T>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::PromiseBase<T> {
    Task get_return_object() noexcept {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    template <class V>
    void return_value(V&& v) {
      this->output.set_value(std::forward<V>(v));
    }
  };

  Task() = default;
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  ~Task() {
    if (h_) h_.destroy();
  }

  struct Awaiter {
    std::coroutine_handle<promise_type> h;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> awaiting) noexcept {
      h.promise().continuation = awaiting;
      h.resume();
      // True: the task is still running and will resume `awaiting` when it finishes.
      return !h.promise().rendezvous.exchange(true, std::memory_order_acq_rel);
    }
    T await_resume() { return h.promise().output.take(); }
  };
  Awaiter operator co_await() && noexcept { return Awaiter{h_}; }

  std::coroutine_handle<promise_type> handle() const noexcept { return h_; }
  explicit operator bool() const noexcept { return static_cast<bool>(h_); }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) noexcept : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

template <>
struct Task<void>::promise_type : detail::PromiseBase<void> {
  Task get_return_object() noexcept {
    return Task(std::coroutine_handle<promise_type>::from_promise(*this));
  }
  void return_void() noexcept { this->output.set_value(); }
};

// The output type of awaiting an A.
template <class A>
using await_result_t = decltype(std::declval<A>().operator co_await().await_resume());

namespace detail {

template <class T>
Task<T> drive(auto awaitable) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(awaitable);
  } else {
    co_return co_await std::move(awaitable);
  }
}

template <class>
struct IsTask : std::false_type {};
template <class T>
struct IsTask<Task<T>> : std::true_type {};

// Lets spawn and block_on take a Task<T> as it is and wrap any other awaitable in one.
template <class A>
auto as_task(A&& a) {
  using D = std::remove_cvref_t<A>;
  if constexpr (IsTask<D>::value) {
    return D(std::forward<A>(a));
  } else {
    return drive<await_result_t<D>>(D(std::forward<A>(a)));
  }
}

// A task spawned on a scheduler: owns the coroutine frame and keeps its output. It lives in
// the room in front of its frame (see FrameHeader), and outlives the frame.
template <class T>
class SpawnedTask final : public TaskCore {
 public:
  // Builds the record in front of the task's frame.
  static SpawnedTask* create(Scheduler* s, Task<T> task, ContextRef ctx) {
    if (!task) throw std::logic_error("spawning an empty task");
    void* frame = task.handle().address();
    auto* header = static_cast<FrameHeader*>(frame) - 1;
    if (header->frame != frame) foreign_task_frame();
    void* room = static_cast<unsigned char*>(frame) - FrameLayout<T>::prefix();
    auto* core = ::new (room) SpawnedTask(s, std::move(task), std::move(ctx));
    header->hosts_core = true;
    return core;
  }

  // The whole block, frame included (the frame itself is gone by now).
  static void operator delete(void* core, std::size_t) noexcept {
    using L = FrameLayout<T>;
    auto* header = reinterpret_cast<FrameHeader*>(static_cast<unsigned char*>(core) + L::prefix()) - 1;
    release_block(core, L::prefix() + header->frame_size, L::alignment());
  }

  ResultCell<T>& cell() noexcept { return cell_; }

 private:
  SpawnedTask(Scheduler* s, Task<T> task, ContextRef ctx) noexcept : TaskCore(s), task_(std::move(task)) {
    context = std::move(ctx);
    resume_point = task_.handle();
  }

  bool frame_done() noexcept override { return task_.handle().done(); }
  void collect_output() noexcept override {
    try {
      if constexpr (std::is_void_v<T>) {
        task_.handle().promise().output.take();
        cell_.set_value();
      } else {
        cell_.set_value(task_.handle().promise().output.take());
      }
    } catch (...) {
      cell_.set_exception(std::current_exception());
    }
    task_ = Task<T>();
  }
  void destroy_frame() noexcept override { task_ = Task<T>(); }

  Task<T> task_;
  ResultCell<T> cell_;
};

template <class T>
struct FrameLayout {
  static constexpr std::size_t alignment() noexcept {
    return alignof(SpawnedTask<T>) > __STDCPP_DEFAULT_NEW_ALIGNMENT__ ? alignof(SpawnedTask<T>)
                                                                      : __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  }
  // The record, then the header, rounded so that the frame keeps the block's alignment.
  static constexpr std::size_t prefix() noexcept {
    constexpr std::size_t a = alignment();
    return (sizeof(SpawnedTask<T>) + sizeof(FrameHeader) + a - 1) / a * a;
  }
};

}  // namespace detail

// Joins, polls or aborts one spawned task or blocking job. Dropping the handle detaches the
// work: it keeps running (JoinSet is the owner that cancels on drop).
template <class T>
class [[nodiscard]] JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(detail::Completion* c, detail::ResultCell<T>* cell) noexcept : c_(c), cell_(cell) {}
  JoinHandle(JoinHandle&& o) noexcept
      : c_(std::exchange(o.c_, nullptr)), cell_(std::exchange(o.cell_, nullptr)) {}
  JoinHandle& operator=(JoinHandle&& o) noexcept {
    if (this != &o) {
      reset();
      c_ = std::exchange(o.c_, nullptr);
      cell_ = std::exchange(o.cell_, nullptr);
    }
    return *this;
  }
  ~JoinHandle() { reset(); }

  bool is_finished() const noexcept { return c_ && c_->is_complete(); }
  void abort() noexcept {
    if (c_) c_->abort();
  }
  // The output of finished work: its value, its exception, or TaskCancelled.
  T get() {
    if (!is_finished()) throw std::logic_error("joining work that has not finished");
    return cell_->take();
  }

  struct Awaiter {
    JoinHandle* h;
    detail::TaskCore* waiting = nullptr;
    bool await_ready() const noexcept { return h->c_->is_complete(); }
    bool await_suspend(std::coroutine_handle<> at) {
      detail::TaskCore* me = detail::suspending_task(at);
      if (!h->c_->add_joiner(me)) return false;
      waiting = me;
      return true;
    }
    T await_resume() {
      waiting = nullptr;
      return h->cell_->take();
    }
    ~Awaiter() {
      if (waiting) h->c_->remove_joiner(waiting);
    }
  };
  Awaiter operator co_await() & noexcept { return Awaiter{this}; }
  Awaiter operator co_await() && noexcept { return Awaiter{this}; }

  detail::Completion* completion() const noexcept { return c_; }

 private:
  void reset() noexcept {
    if (c_) c_->release();
    c_ = nullptr;
    cell_ = nullptr;
  }
  detail::Completion* c_ = nullptr;
  detail::ResultCell<T>* cell_ = nullptr;
};

namespace detail {

// Swaps the running task's context slot for the life of the object (a coroutine local).
class TaskContextSwap {
 public:
  explicit TaskContextSwap(std::optional<ContextRef> context);
  ~TaskContextSwap();
  TaskContextSwap(const TaskContextSwap&) = delete;
  TaskContextSwap& operator=(const TaskContextSwap&) = delete;

 private:
  TaskCore* core_;
  ContextRef saved_;
};

}  // namespace detail

// Runs `inner` within the current task with `context` as its DRAV_CONTEXT, restoring the
// task's previous context when it ends. Tasks spawned inside inherit `context`.
template <class T>
Task<T> with_context(std::optional<ContextRef> context, Task<T> inner) {
  detail::TaskContextSwap swap(std::move(context));
  if constexpr (std::is_void_v<T>) {
    co_await std::move(inner);
  } else {
    co_return co_await std::move(inner);
  }
}

}  // namespace drav_base::runtime
