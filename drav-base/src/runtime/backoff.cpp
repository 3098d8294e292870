#include "drav_base/runtime/backoff.h"

#include <atomic>
#include <mutex>
#include <new>
#include <unordered_map>

#include "drav_base/runtime/context.h"

namespace drav_base::runtime {

namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<const void*, std::size_t> waits;  // the call's context -> its back-off waits
  std::atomic<void (*)()> listener{nullptr};
};

// Never freed: a task dropped at process exit may still end its wait.
Registry* g_registry = new Registry();
// The child's registry, built in room set aside before any fork (a child made by fork must not
// allocate: see start_over_in_child).
alignas(Registry) unsigned char g_child_registry[sizeof(Registry)];

Registry& registry() { return *g_registry; }

void tell(Registry& r) {
  if (auto* listener = r.listener.load(std::memory_order_acquire)) listener();
}

}  // namespace

namespace detail {

// The parent's calls have no threads in a child made by fork, and its lock may have been held.
void forget_backoff_in_child() { g_registry = new (g_child_registry) Registry(); }

}  // namespace detail

BackoffWait::BackoffWait() noexcept {
  auto context = try_drav_context();
  if (!context) return;
  call_ = context->raw();
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    try {
      ++r.waits[call_];
    } catch (...) {
      call_ = nullptr;  // out of memory: the wait goes unrecorded and the shutdown waits for it
      return;
    }
  }
  tell(r);
}

BackoffWait::~BackoffWait() {
  if (!call_) return;
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    auto at = r.waits.find(call_);
    if (at != r.waits.end() && --at->second == 0) r.waits.erase(at);
  }
  tell(r);
}

std::size_t calls_in_backoff() noexcept {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.waits.size();
}

void on_backoff_change(void (*listener)()) noexcept { registry().listener.store(listener, std::memory_order_release); }

}  // namespace drav_base::runtime
