/*
 * Loads mimalloc at run time and binds its functions on the first call; later calls return the
 * same result, including a null one. The library is never closed, so the pointers stay valid.
 */
#include "mimalloc_api.h"

#include <dlfcn.h>

#include <type_traits>

namespace drav_base::allocator {

const MimallocApi* mimalloc_api() {
  static const MimallocApi* api = []() -> const MimallocApi* {
    void* lib = dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    static MimallocApi loaded;
    bool complete = true;
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      complete &= fn != nullptr;
    };
    bind(loaded.malloc, "mi_malloc");
    bind(loaded.zalloc, "mi_zalloc");
    bind(loaded.malloc_aligned, "mi_malloc_aligned");
    bind(loaded.zalloc_aligned, "mi_zalloc_aligned");
    bind(loaded.realloc_aligned, "mi_realloc_aligned");
    bind(loaded.free, "mi_free");
    // All or nothing: one missing symbol makes the whole table unavailable, so users need not test
    // single functions.
    return complete ? &loaded : nullptr;
  }();
  return api;
}

}  // namespace drav_base::allocator
