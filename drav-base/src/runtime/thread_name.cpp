/*
 * Sets the calling thread's name through pthreads and hands out numbered default names.
 */
#include "thread_name.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace drav_base::runtime::detail {

void set_current_thread_name(const std::string& name) noexcept {
  constexpr std::size_t kMaxName = 15;  // the kernel's limit, without the terminating NUL
  std::string cut = name.substr(0, kMaxName);
  // A longer name would be refused with ERANGE, leaving the old name in place.
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string next_runtime_thread_name() {
  static std::atomic<std::uint64_t> counter{0};
  // The prefix takes 8 of the 15 characters, so numbers up to 7 digits survive the cut.
  return "drav-rt-" + std::to_string(counter.fetch_add(1, std::memory_order_seq_cst));
}

}  // namespace drav_base::runtime::detail
