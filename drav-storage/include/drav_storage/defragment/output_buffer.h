#pragma once
// A writable region of one shared allocation. Pieces cut from it share the allocation, so a
// piece that outlives the call that handed it out never writes into freed memory; once every
// piece is gone, the owner takes the whole allocation back as immutable bytes, uncopied.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "drav_storage/shared_bytes.h"

namespace drav_storage::defragment {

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
