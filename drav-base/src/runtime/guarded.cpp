#include "drav_base/runtime/guarded.h"

#include <mutex>
#include <new>
#include <vector>

#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"

namespace drav_base::runtime {

namespace {

struct GuardedSet {
  std::mutex mu;
  std::vector<JoinHandle<void>> tasks;
};

// Process-wide, never freed.
GuardedSet* g_guarded = new GuardedSet();
// The child's set, built in room set aside before any fork (a child made by fork must not
// allocate: see start_over_in_child).
alignas(GuardedSet) unsigned char g_child_guarded[sizeof(GuardedSet)];

GuardedSet& guard_set() { return *g_guarded; }

}  // namespace

namespace detail {

// The parent's tasks never run in a child made by fork, and its lock may have been held.
void forget_guarded_in_child() { g_guarded = new (g_child_guarded) GuardedSet(); }

}  // namespace detail

void spawn_guarded(Task<void> task, std::source_location where) {
  // The runtime is looked up before the set's lock is taken: a shutdown holds the runtime
  // slot's lock while it flushes this set.
  std::shared_ptr<Runtime> rt = runtime();
  GuardedSet& set = guard_set();
  std::lock_guard lock(set.mu);
  std::erase_if(set.tasks, [](const JoinHandle<void>& h) { return h.is_finished(); });
  set.tasks.push_back(rt->spawn(ObservedTask<void>(std::move(task), where)));
}

Task<void> runtime_flush_guarded() {
  GuardedSet& set = guard_set();
  std::vector<JoinHandle<void>> taken;
  {
    std::lock_guard lock(set.mu);
    taken.swap(set.tasks);
  }
  for (JoinHandle<void>& h : taken) {
    try {
      co_await h;
    } catch (...) {
      // Guarded work reports its own failures; the flush only waits for it to end.
    }
  }
}

}  // namespace drav_base::runtime
