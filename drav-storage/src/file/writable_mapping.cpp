/*
 * Maps a file for shared writing, so that bytes stored in memory reach the file, and makes pages
 * present ahead of large writes.
 */
#include "drav_storage/file/writable_mapping.h"

#include <sys/mman.h>

#include <unistd.h>

#include <cerrno>

namespace drav_storage {

Result<std::shared_ptr<WritableMapping>, std::error_code> WritableMapping::map(int fd, std::uint64_t length) {
    // mmap refuses a length of zero, so an empty file gets an object with a null address, which
    // the destructor leaves alone.
    if (length == 0) return std::shared_ptr<WritableMapping>(new WritableMapping(nullptr, 0));
    if (length > static_cast<std::uint64_t>(SIZE_MAX)) return Err(std::make_error_code(std::errc::value_too_large));
    void* base = mmap(nullptr, static_cast<std::size_t>(length), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return Err(std::error_code(errno, std::system_category()));
    return std::shared_ptr<WritableMapping>(new WritableMapping(static_cast<std::uint8_t*>(base), length));
}

void prepare_write(std::uint8_t* data, std::uint64_t length) {
#ifdef MADV_POPULATE_WRITE
    if (!data || length == 0) return;
    static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // madvise needs a page-aligned start: with 4096-byte pages, data at 0x5010 gives 0x5000. The
    // end may lie inside a page, as the kernel rounds the length up.
    const auto from = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
    const auto to = reinterpret_cast<std::uintptr_t>(data + length);
    // A system without it faults the pages in as the writes touch them.
    (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)length;
#endif
}

WritableMapping::~WritableMapping() {
    if (data_) munmap(data_, static_cast<std::size_t>(size_));
}

}  // namespace drav_storage
