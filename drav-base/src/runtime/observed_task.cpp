#include "drav_base/runtime/observed_task.h"

namespace drav_base::runtime {

namespace {
std::atomic<TaskEventHook*> g_hook{nullptr};
}

bool set_task_event_hook(std::shared_ptr<TaskEventHook> hook) noexcept {
  if (!hook) return false;
  // Kept for the rest of the process, the exit included: reporters hold only the raw pointer,
  // and tasks still report while the process exits.
  static auto* const keeper = new std::shared_ptr<TaskEventHook>();
  TaskEventHook* expected = nullptr;
  if (!g_hook.compare_exchange_strong(expected, hook.get(), std::memory_order_acq_rel)) return false;
  *keeper = std::move(hook);
  return true;
}

namespace detail {
TaskEventHook* task_event_hook() noexcept { return g_hook.load(std::memory_order_acquire); }
}  // namespace detail

}  // namespace drav_base::runtime
