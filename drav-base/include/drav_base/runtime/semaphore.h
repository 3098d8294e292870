#pragma once
// A fair asynchronous semaphore. Requests are served strictly in arrival order: a request for
// many permits at the head of the queue holds back later small ones until it is served, so no
// request starves. Closing fails every waiting and future acquisition. Permits may be
// released on any thread.

#include <coroutine>
#include <cstddef>
#include <mutex>
#include <optional>

#include "drav_base/runtime/wait_list.h"

namespace drav_base::runtime {

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) noexcept : available_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Holds permits; gives them back when destroyed or released.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)), count_(std::exchange(o.count_, 0)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        sem_ = std::exchange(o.sem_, nullptr);
        count_ = std::exchange(o.count_, 0);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() noexcept {
      if (sem_) sem_->add_permits(count_);
      sem_ = nullptr;
      count_ = 0;
    }
    // Keeps the permits out of the semaphore for good.
    void forget() noexcept {
      sem_ = nullptr;
      count_ = 0;
    }
    std::size_t count() const noexcept { return count_; }

   private:
    friend class Semaphore;
    Permit(Semaphore* sem, std::size_t count) noexcept : sem_(sem), count_(count) {}
    Semaphore* sem_ = nullptr;
    std::size_t count_ = 0;
  };

  // Awaitable: the permits, or none once the semaphore is closed.
  class Acquire {
   public:
    Acquire(Semaphore* sem, std::size_t count) noexcept : sem_(sem) { node_.wanted = count; }
    Acquire(Acquire&& o) noexcept : sem_(o.sem_), node_{}, ready_(o.ready_), granted_(o.granted_) {
      node_.wanted = o.node_.wanted;
    }
    Acquire& operator=(Acquire&&) = delete;
    ~Acquire();
    bool await_ready() noexcept;
    bool await_suspend(std::coroutine_handle<> at) noexcept;
    std::optional<Permit> await_resume() noexcept;

   private:
    Semaphore* sem_;
    detail::Waiter node_;
    bool ready_ = false;    // decided without suspending
    bool granted_ = false;  // permits taken (else closed)
    bool consumed_ = false;
  };

  Acquire acquire(std::size_t count = 1) noexcept { return Acquire(this, count); }
  // Succeeds only when nobody is queued and enough permits are free.
  std::optional<Permit> try_acquire(std::size_t count = 1) noexcept;

  void add_permits(std::size_t count) noexcept;
  void close() noexcept;
  bool is_closed() const noexcept;
  std::size_t available_permits() const noexcept;

 private:
  // Serves queued requests in order while the head one fits; call with mu_ held.
  void serve(detail::WakeBatch& wake);

  mutable std::mutex mu_;
  std::size_t available_;
  bool closed_ = false;
  detail::WaitList waiters_;
};

}  // namespace drav_base::runtime
