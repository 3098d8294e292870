#pragma once
// An asynchronous read-write lock over a fair semaphore: a reader takes one permit, a writer
// all of them, so a queued writer holds back later readers and nobody starves. Guards are
// plain values that may be moved to, and released on, any thread.

#include <coroutine>
#include <cstddef>
#include <optional>
#include <utility>

#include "drav_base/runtime/semaphore.h"

namespace drav_base::runtime {

template <class T>
class RwLock {
 public:
  static constexpr std::size_t kMaxReaders = std::size_t{1} << 30;

  template <class... A>
  explicit RwLock(A&&... a) : value_(std::forward<A>(a)...) {}

  class ReadGuard {
   public:
    const T& operator*() const noexcept { return *value_; }
    const T* operator->() const noexcept { return value_; }
    void release() noexcept { permit_.release(); }

   private:
    friend class RwLock;
    ReadGuard(Semaphore::Permit p, const T* v) noexcept : permit_(std::move(p)), value_(v) {}
    Semaphore::Permit permit_;
    const T* value_;
  };

  class WriteGuard {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }
    void release() noexcept { permit_.release(); }

   private:
    friend class RwLock;
    WriteGuard(Semaphore::Permit p, T* v) noexcept : permit_(std::move(p)), value_(v) {}
    Semaphore::Permit permit_;
    T* value_;
  };

  template <class Guard, std::size_t N>
  struct Lock {
    RwLock* lock;
    Semaphore::Acquire acquire;
    bool await_ready() noexcept { return acquire.await_ready(); }
    bool await_suspend(std::coroutine_handle<> at) noexcept { return acquire.await_suspend(at); }
    // The lock's semaphore is never closed, so a permit always comes back.
    Guard await_resume() noexcept { return Guard(std::move(*acquire.await_resume()), &lock->value_); }
  };

  Lock<ReadGuard, 1> read() noexcept { return {this, sem_.acquire(1)}; }
  Lock<WriteGuard, kMaxReaders> write() noexcept { return {this, sem_.acquire(kMaxReaders)}; }

  std::optional<ReadGuard> try_read() noexcept {
    auto p = sem_.try_acquire(1);
    if (!p) return std::nullopt;
    return ReadGuard(std::move(*p), &value_);
  }
  std::optional<WriteGuard> try_write() noexcept {
    auto p = sem_.try_acquire(kMaxReaders);
    if (!p) return std::nullopt;
    return WriteGuard(std::move(*p), &value_);
  }

 private:
  Semaphore sem_{kMaxReaders};
  T value_;
};

}  // namespace drav_base::runtime
