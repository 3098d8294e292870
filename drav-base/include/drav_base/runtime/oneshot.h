#pragma once
// A one-shot channel: one value from one sender to one receiver. The receiver wakes with the
// value, or with none when the sender is dropped without sending.

#include <coroutine>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "drav_base/runtime/task.h"

namespace drav_base::runtime {

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_done = false;  // sent or dropped
  bool receiver_gone = false;
  TaskCore* receiver = nullptr;
};

inline void wake_taken(TaskCore* core) noexcept {
  if (core) {
    core->wake();
    core->release();
  }
}
}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) = delete;
  ~OneshotSender() {
    if (auto st = std::move(st_)) finish_on(*st, nullptr);
  }

  // False when the receiver is gone; the value is dropped then.
  bool send(T value) {
    auto st = std::move(st_);
    if (!st) return false;
    return finish_on(*st, &value);
  }
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return st_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  // Delivers *value (or, with null, reports the sender gone) and wakes the receiver.
  static bool finish_on(detail::OneshotState<T>& st, T* value) {
    detail::TaskCore* wake = nullptr;
    bool delivered;
    {
      std::lock_guard lock(st.mu);
      delivered = !st.receiver_gone;
      if (delivered && value) st.value.emplace(std::move(*value));
      st.sender_done = true;
      wake = std::exchange(st.receiver, nullptr);
      if (wake) wake->add_ref();
    }
    detail::wake_taken(wake);
    return delivered;
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) = delete;
  ~OneshotReceiver() {
    if (st_) close();
  }

  // Refuses the value from now on (the sender's send returns false).
  void close() {
    std::lock_guard lock(st_->mu);
    st_->receiver_gone = true;
  }

  struct Awaiter {
    detail::OneshotState<T>* st;
    detail::TaskCore* waiting = nullptr;
    bool await_ready() {
      std::lock_guard lock(st->mu);
      return st->sender_done;
    }
    bool await_suspend(std::coroutine_handle<> at) {
      detail::TaskCore* me = detail::suspending_task(at);
      std::lock_guard lock(st->mu);
      if (st->sender_done) return false;
      st->receiver = me;
      waiting = me;
      return true;
    }
    std::optional<T> await_resume() {
      waiting = nullptr;
      std::lock_guard lock(st->mu);
      return std::exchange(st->value, std::nullopt);
    }
    ~Awaiter() {
      if (!waiting) return;
      std::lock_guard lock(st->mu);
      if (st->receiver == waiting) st->receiver = nullptr;
    }
  };
  Awaiter operator co_await() noexcept { return Awaiter{st_.get()}; }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace drav_base::runtime
