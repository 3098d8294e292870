#pragma once
// A set of spawned tasks that owns them: join_next() yields them as they finish, and
// dropping the set cancels every task still in it (a scope's work does not outlive it).

#include <coroutine>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "drav_base/runtime/runtime.h"
#include "drav_base/runtime/task.h"

namespace drav_base::runtime {

namespace detail {

// Finished members waiting to be joined, and the one task waiting for them.
class JoinSetShared {
 public:
  ~JoinSetShared();
  void push_ready(Completion* c) noexcept;
  Completion* pop_ready() noexcept;  // a reference, or null
  bool wait(TaskCore* waiter) noexcept;  // false when a member is ready already
  void cancel_wait(TaskCore* waiter) noexcept;
  void close() noexcept;  // drops ready members and ignores later ones

 private:
  std::mutex mu_;
  std::deque<Completion*> ready_;
  TaskCore* waiter_ = nullptr;
  bool closed_ = false;
};

}  // namespace detail

template <class T>
class JoinSet {
 public:
  JoinSet() : shared_(std::make_shared<detail::JoinSetShared>()) {}
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;
  ~JoinSet() {
    abort_all();
    shared_->close();
  }

  // Spawns on the current runtime (the caller's context is inherited).
  template <class A>
  void spawn(A&& awaitable) {
    add(runtime()->spawn(std::forward<A>(awaitable)));
  }
  template <class A>
  void spawn_with_context(std::optional<ContextRef> context, A&& awaitable) {
    add(runtime()->spawn_with_context(std::move(context), std::forward<A>(awaitable)));
  }
  void add(JoinHandle<T> handle) {
    detail::Completion* c = handle.completion();
    members_.emplace(c, std::move(handle));
    c->attach_to_set(shared_);
  }

  std::size_t size() const noexcept { return members_.size(); }
  bool empty() const noexcept { return members_.empty(); }
  void abort_all() noexcept {
    for (auto& [c, h] : members_) h.abort();
  }

  // The next finished member as a finished handle (get() gives its output, rethrows its
  // failure or throws TaskCancelled), or none when the set is empty.
  struct NextAwaiter {
    JoinSet* set;
    detail::TaskCore* waiting = nullptr;
    bool await_ready() const noexcept { return set->members_.empty(); }
    bool await_suspend(std::coroutine_handle<> at) noexcept {
      detail::TaskCore* me = detail::suspending_task(at);
      if (!set->shared_->wait(me)) return false;
      waiting = me;
      return true;
    }
    std::optional<JoinHandle<T>> await_resume() {
      waiting = nullptr;
      if (set->members_.empty()) return std::nullopt;
      detail::Completion* c = set->shared_->pop_ready();
      auto it = set->members_.find(c);
      c->release();
      JoinHandle<T> h = std::move(it->second);
      set->members_.erase(it);
      return std::optional<JoinHandle<T>>(std::move(h));
    }
    ~NextAwaiter() {
      if (waiting) set->shared_->cancel_wait(waiting);
    }
  };
  NextAwaiter join_next() noexcept { return NextAwaiter{this}; }

 private:
  std::shared_ptr<detail::JoinSetShared> shared_;
  std::unordered_map<detail::Completion*, JoinHandle<T>> members_;
};

}  // namespace drav_base::runtime
