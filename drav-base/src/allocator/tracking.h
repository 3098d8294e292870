#pragma once
// Allocation tracking: every allocation and release, with a short call stack, goes to a
// dump thread that appends 96-byte records to "allocations.dmp" in the current directory:
// time since the first event (µs), block address, size (all ones for a release), the
// number of stack slots (8), then 8 return addresses, innermost first, zero-padded.
#include <cstdint>

namespace drav_base::allocator::tracking {

inline constexpr std::uint64_t kReleased = ~std::uint64_t{0};

// Records one event; `skip` frames above the recorder belong to the allocator itself.
// Does nothing on a thread that is already inside the recorder (and on the dump thread),
// which keeps the recorder's own allocations out of the dump.
void record(const void* block, std::uint64_t size, int skip);

}  // namespace drav_base::allocator::tracking
