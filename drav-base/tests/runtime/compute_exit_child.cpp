// Builds the compute pool on a thread of its own and holds that thread in the last stretch of
// its end (after its thread-specific data is gone, before the C library frees the thread's own
// state) while the process exits. A leak checker run at exit no longer sees such a thread, so
// anything it still holds counts as lost: the exit status then says so.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "drav_base/runtime/compute_pool.h"

namespace {

pthread_key_t g_key;
std::atomic<bool> g_ending{false};

// Runs at each round of the thread's data destructors; set again, it comes back the next round,
// and the last round runs it after the destructors that run before it (kept in creation order).
void hold(void* value) {
  auto rounds = reinterpret_cast<std::uintptr_t>(value);
  if (rounds > 1) {
    pthread_setspecific(g_key, reinterpret_cast<void*>(rounds - 1));
    return;
  }
  g_ending.store(true);
  ::sleep(2);
}

}  // namespace

int main() {
  if (pthread_key_create(&g_key, hold) != 0) {
    std::perror("pthread_key_create");
    return 1;
  }
  std::thread builder([] {
    drav_base::runtime::compute_pool();
    pthread_setspecific(g_key, reinterpret_cast<void*>(std::uintptr_t{PTHREAD_DESTRUCTOR_ITERATIONS}));
  });
  builder.detach();
  while (!g_ending.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}
