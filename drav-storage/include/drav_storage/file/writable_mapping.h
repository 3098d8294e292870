#pragma once
// A shared, writable mapping of a whole file. Every writer holds a reference, so the region is
// unmapped only when the last holder lets go: a copy still running for a pipeline its caller
// stopped waiting for never lands in memory that was given back.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>

#include "drav_storage/result.h"

namespace drav_storage {

// Makes the pages of a writable region present in one call where the system can, instead of
// one fault per page on the first write (faults are dear, above all in a virtual machine).
void prepare_write(std::uint8_t* data, std::uint64_t length);

class WritableMapping {
public:
    // Maps `length` bytes of the open file from offset 0, shared and read-write. An empty
    // file gives a mapping of no bytes.
    static Result<std::shared_ptr<WritableMapping>, std::error_code> map(int fd, std::uint64_t length);
    ~WritableMapping();
    WritableMapping(const WritableMapping&) = delete;
    WritableMapping& operator=(const WritableMapping&) = delete;

    std::uint8_t* data() const { return data_; }
    std::uint64_t size() const { return size_; }
    void prepare_write(std::uint64_t offset, std::uint64_t length) const {
        if (data_) drav_storage::prepare_write(data_ + offset, length);
    }

private:
    WritableMapping(std::uint8_t* data, std::uint64_t size) : data_(data), size_(size) {}
    std::uint8_t* data_;
    std::uint64_t size_;
};

}  // namespace drav_storage
