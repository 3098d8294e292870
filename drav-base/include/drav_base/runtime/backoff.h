#pragma once
// Calls asleep in a back-off between attempts (a reconnect's waits of 1 s up to 30 s). Only
// time ends such a wait, so the shutdown's grace for calls in flight need not wait for a call
// in one: once every call still in flight sleeps in a back-off, the shutdown goes on and the
// calls end with the runtime. A call is known by its execution context; a wait made outside
// any call is not recorded.

#include <cstddef>

namespace drav_base::runtime {

// Marks the current call as asleep in a back-off for the life of the object (across the
// co_await of the sleep). A call may hold several at once, one per connection it waits for.
class BackoffWait {
 public:
  BackoffWait() noexcept;
  ~BackoffWait();
  BackoffWait(const BackoffWait&) = delete;
  BackoffWait& operator=(const BackoffWait&) = delete;

 private:
  const void* call_ = nullptr;
};

// How many calls hold at least one back-off wait now.
std::size_t calls_in_backoff() noexcept;

// Called, outside any lock of this registry, each time a call starts or stops sleeping in a
// back-off. One listener for the process; null removes it.
void on_backoff_change(void (*listener)()) noexcept;

namespace detail {
// In a child made by fork: starts with no call asleep (the parent's calls do not run there).
void forget_backoff_in_child();
}  // namespace detail

}  // namespace drav_base::runtime
