#pragma once
// The pieces of the allocator that GrowVec's own selection shares.
#include "drav_base/allocator/allocator.h"

namespace drav_base::allocator {

// The host's functions once stored (also when they came too late to be selected).
const ExternalAllocator* external_allocator();

void* allocate_with(AllocatorKind kind, std::size_t size, std::size_t alignment, bool zeroed);
void* reallocate_with(AllocatorKind kind, void* block, std::size_t old_size, std::size_t alignment,
                      std::size_t new_size);
void release_with(AllocatorKind kind, void* block);

}  // namespace drav_base::allocator
