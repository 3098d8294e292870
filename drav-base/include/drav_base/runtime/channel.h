#pragma once
// Multi-producer, single-consumer channels. An unbounded channel never makes a sender wait; a
// bounded one makes send() wait for room, in arrival order. The channel closes when the last
// sender is gone or the receiver closes it: a waiting receiver then wakes with none once the
// queue is drained, and waiting senders wake with false.

#include <coroutine>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "drav_base/runtime/semaphore.h"
#include "drav_base/runtime/wait_list.h"

namespace drav_base::runtime {

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t capacity) : room(capacity ? capacity : 1), bounded(capacity != 0) {}
  std::mutex mu;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_closed = false;
  TaskCore* receiver = nullptr;  // the parked receiver
  Semaphore room;                // free slots of a bounded channel
  bool bounded;

  // Queues a value and takes the parked receiver to wake; false when the receiver is gone.
  bool push(T&& value, TaskCore*& wake) {
    std::lock_guard lock(mu);
    if (receiver_closed) return false;
    queue.push_back(std::move(value));
    wake = std::exchange(receiver, nullptr);
    if (wake) wake->add_ref();
    return true;
  }
};

inline void wake_and_release(TaskCore* core) noexcept {
  if (core) {
    core->wake();
    core->release();
  }
}

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& o) noexcept : st_(o.st_) {
    std::lock_guard lock(st_->mu);
    ++st_->senders;
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() {
    if (!st_) return;
    detail::TaskCore* wake = nullptr;
    {
      std::lock_guard lock(st_->mu);
      if (--st_->senders == 0) {
        wake = std::exchange(st_->receiver, nullptr);
        if (wake) wake->add_ref();
      }
    }
    detail::wake_and_release(wake);
  }

  // Unbounded: queues at once. Bounded: use send() and await it. False when the receiver is
  // gone (the value is dropped).
  bool send_now(T value) {
    detail::TaskCore* wake = nullptr;
    bool ok = st_->push(std::move(value), wake);
    detail::wake_and_release(wake);
    return ok;
  }

  // Bounded: queues without waiting when there is room; false when full or closed.
  bool try_send(T value) {
    if (!st_->bounded) return send_now(std::move(value));
    auto permit = st_->room.try_acquire();
    if (!permit) return false;
    permit->forget();
    return push_holding_slot(std::move(value));
  }

  // Awaitable: waits for room (bounded channels), then queues; true when queued.
  struct Send {
    Sender* self;
    T value;
    std::optional<Semaphore::Acquire> acquire;
    bool await_ready() noexcept {
      if (!self->st_->bounded) return true;
      acquire.emplace(self->st_->room.acquire());
      return acquire->await_ready();
    }
    bool await_suspend(std::coroutine_handle<> at) noexcept { return acquire->await_suspend(at); }
    bool await_resume() {
      if (!self->st_->bounded) return self->send_now(std::move(value));
      auto permit = acquire->await_resume();
      if (!permit) return false;  // closed
      permit->forget();
      return self->push_holding_slot(std::move(value));
    }
  };
  Send send(T value) { return Send{this, std::move(value), std::nullopt}; }

  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return st_->receiver_closed;
  }

  // What the receiver has still to take, and whether it is parked waiting for a value (a value
  // sent then wakes its task; one sent while it is busy is only queued). A sender batching its
  // values can send at once to a busy receiver and gather values for a parked one.
  struct Backlog {
    std::size_t queued = 0;
    bool receiver_parked = false;
  };
  Backlog backlog() const {
    std::lock_guard lock(st_->mu);
    return Backlog{st_->queue.size(), st_->receiver != nullptr};
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) noexcept : st_(std::move(st)) {}

  bool push_holding_slot(T&& value) {
    detail::TaskCore* wake = nullptr;
    bool ok = st_->push(std::move(value), wake);
    if (!ok) st_->room.add_permits(1);
    detail::wake_and_release(wake);
    return ok;
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (st_) close();
  }

  // Stops further sends and wakes waiting senders, and a receive parked on this receiver from
  // another task; queued values can still be received.
  void close() {
    detail::TaskCore* wake = nullptr;
    {
      std::lock_guard lock(st_->mu);
      st_->receiver_closed = true;
      wake = std::exchange(st_->receiver, nullptr);
      if (wake) wake->add_ref();
    }
    st_->room.close();
    detail::wake_and_release(wake);
  }

  // Awaitable: the next value, or none once the channel is closed and drained.
  struct Recv {
    Receiver* self;
    detail::TaskCore* waiting = nullptr;
    std::optional<T> out = {};
    bool take_locked() {
      auto& st = *self->st_;
      if (!st.queue.empty()) {
        out.emplace(std::move(st.queue.front()));
        st.queue.pop_front();
        return true;
      }
      return st.senders == 0 || st.receiver_closed;
    }
    bool await_ready() {
      std::lock_guard lock(self->st_->mu);
      return take_locked();
    }
    bool await_suspend(std::coroutine_handle<> at) {
      detail::TaskCore* me = detail::suspending_task(at);
      std::lock_guard lock(self->st_->mu);
      if (take_locked()) return false;
      self->st_->receiver = me;
      waiting = me;
      return true;
    }
    std::optional<T> await_resume() {
      if (waiting) {
        waiting = nullptr;
        std::lock_guard lock(self->st_->mu);
        take_locked();
      }
      if (out && self->st_->bounded) self->st_->room.add_permits(1);
      return std::move(out);
    }
    ~Recv() {
      if (!waiting) return;
      std::lock_guard lock(self->st_->mu);
      if (self->st_->receiver == waiting) self->st_->receiver = nullptr;
    }
  };
  Recv recv() noexcept { return Recv{this}; }

  // A value when one is queued; none otherwise (also when closed).
  std::optional<T> try_recv() {
    std::optional<T> out;
    {
      std::lock_guard lock(st_->mu);
      if (st_->queue.empty()) return std::nullopt;
      out.emplace(std::move(st_->queue.front()));
      st_->queue.pop_front();
    }
    if (st_->bounded) st_->room.add_permits(1);
    return out;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) noexcept : st_(std::move(st)) {}
  std::shared_ptr<detail::ChannelState<T>> st_;
};

// capacity 0 makes an unbounded channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return make_channel<T>(0);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  return make_channel<T>(capacity == 0 ? 1 : capacity);
}

}  // namespace drav_base::runtime
