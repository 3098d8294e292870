#include "parker.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/post.hpp>

namespace drav_base::runtime::detail {

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

void futex_wait(std::atomic<std::uint32_t>* word, std::uint32_t expected) noexcept {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake_one(std::atomic<std::uint32_t>* word) noexcept {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

// True when the worker may sleep (the state now says how); false when a wake was waiting
// and has been taken.
bool Parker::consume_or_enter(std::uint32_t parked_state) noexcept {
  std::uint32_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (s == kNotified) {
      if (state_.compare_exchange_weak(s, kEmpty, std::memory_order_acquire)) return false;
      continue;
    }
    if (state_.compare_exchange_weak(s, parked_state, std::memory_order_acq_rel)) return true;
  }
}

void Parker::park() noexcept {
  if (!consume_or_enter(kParked)) return;
  for (;;) {
    futex_wait(&state_, kParked);
    std::uint32_t s = kNotified;
    if (state_.compare_exchange_strong(s, kEmpty, std::memory_order_acquire)) return;
    // Woken without a notification (a signal or a stale futex wake): sleep again.
  }
}

void Parker::park_on_io(asio::io_context& io) noexcept {
  if (!consume_or_enter(kParkedOnIo)) return;
  io.run_one();
  // Handlers that completed together with the one run_one took are ready too: run them now
  // rather than leave them for the next time a worker looks at the I/O context.
  io.poll();
  // Leaves the sleep, taking a wake that came meanwhile (its no-op may still be queued: the
  // next sleep on the I/O context then returns early, which is harmless).
  state_.exchange(kEmpty, std::memory_order_acq_rel);
}

void Parker::unpark(asio::io_context& io) noexcept {
  std::uint32_t previous = state_.exchange(kNotified, std::memory_order_acq_rel);
  if (previous == kParked) {
    futex_wake_one(&state_);
  } else if (previous == kParkedOnIo) {
    asio::post(io, [] {});
  }
}

}  // namespace drav_base::runtime::detail
