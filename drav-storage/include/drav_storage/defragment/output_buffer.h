#pragma once
// A writable region of one shared allocation. Pieces cut from it share the allocation, so a
// piece that outlives the call that handed it out never writes into freed memory; once every
// piece is gone, the owner takes the whole allocation back as immutable bytes, uncopied.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "drav_storage/shared_bytes.h"

namespace drav_storage::defragment {

// Whether a large buffer about to be filled should ask for huge pages. A huge page saves 511
// page faults of the 512 that filling 2 MiB costs; but when the system has no free block of
// that size, the kernel stops the faulting thread to compact memory first, which costs far
// more than the faults it saves. So a large buffer asks only when that many free blocks exist.
//
// The free huge pages a /proc/buddyinfo text lists, summed over every node and zone: each free
// block of `huge_order` or above counts as 2^(order - huge_order) huge pages.
std::uint64_t free_huge_pages(std::string_view buddyinfo, unsigned huge_order);

// Whether `size` bytes fit in the free huge pages of the system now (false when the system
// does not tell).
bool huge_pages_free_for(std::size_t size, std::size_t huge_page);

class OutputBuffer {
public:
    OutputBuffer() = default;
    // `size` bytes, not initialised; the process ends when they cannot be had.
    static OutputBuffer allocate(std::size_t size);
    // The same, nothing when the bytes cannot be had.
    static std::optional<OutputBuffer> try_allocate(std::size_t size);

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::span<std::uint8_t> span() const { return {data_, size_}; }

    // Cuts the last `length` bytes off this region and gives them as a region of their own.
    OutputBuffer split_back(std::size_t length);
    // A second handle on the whole allocation, holding no bytes of it.
    OutputBuffer owner_handle() const;
    // The whole allocation as immutable bytes when no other handle holds it; nothing otherwise.
    std::optional<SharedBytes> reclaim(std::size_t length) &&;

private:
    OutputBuffer(std::shared_ptr<std::uint8_t> owner, std::uint8_t* data, std::size_t size)
        : owner_(std::move(owner)), data_(data), size_(size) {}
    std::shared_ptr<std::uint8_t> owner_;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace drav_storage::defragment
