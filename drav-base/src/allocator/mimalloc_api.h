#pragma once
// mimalloc, loaded with dlopen(RTLD_LOCAL): Debian's build also defines malloc and
// operator new, and linking it would let those replace the host's allocator.
#include <cstddef>

namespace drav_base::allocator {

struct MimallocApi {
  void* (*malloc)(std::size_t);
  void* (*zalloc)(std::size_t);
  void* (*malloc_aligned)(std::size_t, std::size_t);
  void* (*zalloc_aligned)(std::size_t, std::size_t);
  void* (*realloc_aligned)(void*, std::size_t, std::size_t);
  void (*free)(void*);
};

// Null when the library cannot be loaded.
const MimallocApi* mimalloc_api();

}  // namespace drav_base::allocator
