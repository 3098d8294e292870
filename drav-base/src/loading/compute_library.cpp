// The parallel-algorithms library behind the compute pool, loaded when it is first used. Its
// headers reach the library through a handful of entry points; they are defined here, each
// forwarding to the library's own, so that nothing links the library itself: a call that
// compresses or chunks no new content (a status, most small calls) never maps it, nor the
// allocator it loads for itself. Each definition must keep the declaration of the headers: one
// that drifted would leave that entry point to the library again, which the link would then
// take back (and with it the load at start-up).
#include <oneapi/tbb/concurrent_hash_map.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>
#include <oneapi/tbb/task_scheduler_observer.h>
#include <oneapi/tbb/version.h>

#include <stdexcept>
#include <string>

#include "drav_base/loading/library_symbols.h"

namespace drav_base::loading {

namespace {

namespace d1 = tbb::detail::d1;

constexpr const char* kComputeLibrary = "libtbb.so." DRAV_LOADING_TEXT(__TBB_BINARY_VERSION);

// The entry points under the names the library exports them by.
struct ComputeLibrary {
  void (*deallocate)(d1::small_object_pool&, void*, std::size_t, const d1::execution_data&) = nullptr;
  void (*initialize_arena)(d1::task_arena_base&) = nullptr;
  void (*initialize_context)(d1::task_group_context&) = nullptr;
  void (*notify_waiters)(std::uintptr_t) = nullptr;
  void* (*allocate_memory)(std::size_t) = nullptr;
  void (*execute_and_wait)(d1::task&, d1::task_group_context&, d1::wait_context&, d1::task_group_context&) = nullptr;
  void (*assertion_failure)(const char*, int, const char*, const char*) = nullptr;
  void (*deallocate_memory)(void*) = nullptr;
  int (*numa_default_concurrency)(int) = nullptr;
  void (*spawn)(d1::task&, d1::task_group_context&) = nullptr;
  void (*create_control)(d1::global_control&) = nullptr;
  void (*destroy_control)(d1::global_control&) = nullptr;
  void (*destroy_context)(d1::task_group_context&) = nullptr;
  void (*enqueue)(d1::task&, d1::task_arena_base*) = nullptr;
  void (*observe)(d1::task_scheduler_observer&, bool) = nullptr;
  void* (*allocate)(d1::small_object_pool*&, std::size_t) = nullptr;
  void (*terminate)(d1::task_arena_base&) = nullptr;
};

bool load_compute(ComputeLibrary& loaded, std::string& failure) {
  LibrarySymbols library;
  const std::string what = "the parallel-algorithms library " + std::string(kComputeLibrary);
  if (!library.open(kComputeLibrary, what.c_str(), failure)) return false;
  library.find(loaded.deallocate,
               "_ZN3tbb6detail2r110deallocateERNS0_2d117small_object_poolEPvmRKNS2_14execution_dataE");
  library.find(loaded.initialize_arena, "_ZN3tbb6detail2r110initializeERNS0_2d115task_arena_baseE");
  library.find(loaded.initialize_context, "_ZN3tbb6detail2r110initializeERNS0_2d118task_group_contextE");
  library.find(loaded.notify_waiters, "_ZN3tbb6detail2r114notify_waitersEm");
  library.find(loaded.allocate_memory, "_ZN3tbb6detail2r115allocate_memoryEm");
  library.find(loaded.execute_and_wait,
               "_ZN3tbb6detail2r116execute_and_waitERNS0_2d14taskERNS2_18task_group_contextERNS2_12wait_contextES6_");
  library.find(loaded.assertion_failure, "_ZN3tbb6detail2r117assertion_failureEPKciS3_S3_");
  library.find(loaded.deallocate_memory, "_ZN3tbb6detail2r117deallocate_memoryEPv");
  library.find(loaded.numa_default_concurrency, "_ZN3tbb6detail2r124numa_default_concurrencyEi");
  library.find(loaded.spawn, "_ZN3tbb6detail2r15spawnERNS0_2d14taskERNS2_18task_group_contextE");
  library.find(loaded.create_control, "_ZN3tbb6detail2r16createERNS0_2d114global_controlE");
  library.find(loaded.destroy_control, "_ZN3tbb6detail2r17destroyERNS0_2d114global_controlE");
  library.find(loaded.destroy_context, "_ZN3tbb6detail2r17destroyERNS0_2d118task_group_contextE");
  library.find(loaded.enqueue, "_ZN3tbb6detail2r17enqueueERNS0_2d14taskEPNS2_15task_arena_baseE");
  library.find(loaded.observe, "_ZN3tbb6detail2r17observeERNS0_2d123task_scheduler_observerEb");
  library.find(loaded.allocate, "_ZN3tbb6detail2r18allocateERPNS0_2d117small_object_poolEm");
  library.find(loaded.terminate, "_ZN3tbb6detail2r19terminateERNS0_2d115task_arena_baseE");
  return library.complete(failure);
}

LoadedOnce<ComputeLibrary> g_compute;

// Throws std::runtime_error naming the library when it cannot be loaded or lacks an entry point
// (a broken installation): the parallel job fails as an error of the call that ran it. The
// first entry point any job reaches (an arena's or a context's set-up, an allocation) may
// throw; the others run only once one of those has loaded the library.
const ComputeLibrary& compute_library() {
  std::string failure;
  const ComputeLibrary* library = g_compute.get(load_compute, failure);
  if (!library) throw std::runtime_error(failure);
  return *library;
}

}  // namespace

}  // namespace drav_base::loading

namespace tbb::detail::r1 {

using drav_base::loading::compute_library;

void deallocate(d1::small_object_pool& pool, void* p, std::size_t n, const d1::execution_data& ed) {
  compute_library().deallocate(pool, p, n, ed);
}
void initialize(d1::task_arena_base& arena) { compute_library().initialize_arena(arena); }
void initialize(d1::task_group_context& context) { compute_library().initialize_context(context); }
void notify_waiters(std::uintptr_t wait_context) { compute_library().notify_waiters(wait_context); }
void* allocate_memory(std::size_t n) { return compute_library().allocate_memory(n); }
void execute_and_wait(d1::task& t, d1::task_group_context& t_context, d1::wait_context& waiting,
                      d1::task_group_context& w_context) {
  compute_library().execute_and_wait(t, t_context, waiting, w_context);
}
void assertion_failure(const char* location, int line, const char* expression, const char* comment) {
  compute_library().assertion_failure(location, line, expression, comment);
}
void deallocate_memory(void* p) { compute_library().deallocate_memory(p); }
int numa_default_concurrency(int node) { return compute_library().numa_default_concurrency(node); }
void spawn(d1::task& t, d1::task_group_context& context) { compute_library().spawn(t, context); }
void create(d1::global_control& control) { compute_library().create_control(control); }
void destroy(d1::global_control& control) { compute_library().destroy_control(control); }
void destroy(d1::task_group_context& context) { compute_library().destroy_context(context); }
void enqueue(d1::task& t, d1::task_arena_base* arena) { compute_library().enqueue(t, arena); }
void observe(d1::task_scheduler_observer& observer, bool state) { compute_library().observe(observer, state); }
void* allocate(d1::small_object_pool*& pool, std::size_t n) { return compute_library().allocate(pool, n); }
void terminate(d1::task_arena_base& arena) { compute_library().terminate(arena); }

}  // namespace tbb::detail::r1
