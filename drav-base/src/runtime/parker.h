#pragma once
// Puts one idle worker to sleep until another thread wakes it. A wake that comes before the
// sleep is kept, so it is never lost. The worker sleeps either on a futex or, when it holds
// the runtime's I/O driver, inside the I/O context, which a posted no-op wakes.

#include <atomic>
#include <cstdint>

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include <asio/io_context.hpp>

namespace drav_base::runtime::detail {

class Parker {
 public:
  // Sleeps until unpark(); returns at once if unpark() came since the last sleep. May also
  // return without one.
  void park() noexcept;
  // As park(), but runs the I/O context meanwhile: returns after an I/O handler has run
  // (its completions may have queued work on this thread) or when unpark() posts a no-op.
  void park_on_io(asio::io_context& io) noexcept;
  // Wakes the worker, now or at its next sleep.
  void unpark(asio::io_context& io) noexcept;

 private:
  static constexpr std::uint32_t kEmpty = 0;
  static constexpr std::uint32_t kParked = 1;
  static constexpr std::uint32_t kParkedOnIo = 2;
  static constexpr std::uint32_t kNotified = 3;

  bool consume_or_enter(std::uint32_t parked_state) noexcept;

  std::atomic<std::uint32_t> state_{kEmpty};
};

}  // namespace drav_base::runtime::detail
