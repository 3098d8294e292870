#include "drav_storage/defragment/output_buffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <charconv>

#include "drav_base/allocator/allocator.h"

namespace drav_storage::defragment {

namespace {
constexpr std::size_t kAlignment = 64;
// From this size a buffer is a mapping of its own, given back to the system when released,
// unless the host handed in its own allocator: then every buffer comes from the host.
constexpr std::size_t kMappedFrom = std::size_t{2} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}  // namespace

std::uint64_t free_huge_pages(std::string_view buddyinfo, unsigned huge_order) {
    std::uint64_t pages = 0;
    while (!buddyinfo.empty()) {
        const std::size_t end = buddyinfo.find('\n');
        std::string_view line = buddyinfo.substr(0, end);
        buddyinfo.remove_prefix(end == std::string_view::npos ? buddyinfo.size() : end + 1);
        // "Node 0, zone   Normal   147153 114549 ...": the counts follow the zone's name.
        const std::size_t zone = line.find("zone");
        if (zone == std::string_view::npos) continue;
        line.remove_prefix(zone + 4);
        const std::size_t name_start = line.find_first_not_of(' ');
        if (name_start == std::string_view::npos) continue;
        const std::size_t name_end = line.find(' ', name_start);
        if (name_end == std::string_view::npos) continue;
        line.remove_prefix(name_end);
        for (unsigned order = 0;; ++order) {
            const std::size_t start = line.find_first_not_of(' ');
            if (start == std::string_view::npos) break;
            line.remove_prefix(start);
            std::uint64_t count = 0;
            const auto [next, error] = std::from_chars(line.data(), line.data() + line.size(), count);
            if (error != std::errc()) break;
            line.remove_prefix(static_cast<std::size_t>(next - line.data()));
            if (order >= huge_order && order - huge_order < 32) pages += count << (order - huge_order);
        }
    }
    return pages;
}

bool huge_pages_free_for(std::size_t size, std::size_t huge_page) {
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0 || huge_page <= static_cast<std::size_t>(page)) return false;
    unsigned order = 0;
    while ((static_cast<std::size_t>(page) << order) < huge_page) ++order;
    const int fd = open("/proc/buddyinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[8192];
    std::size_t length = 0;
    while (length < sizeof text) {
        const ssize_t got = ::read(fd, text + length, sizeof text - length);
        if (got <= 0) break;
        length += static_cast<std::size_t>(got);
    }
    close(fd);
    const std::uint64_t needed = (size + huge_page - 1) / huge_page;
    return free_huge_pages(std::string_view(text, length), order) >= needed;
}

OutputBuffer OutputBuffer::allocate(std::size_t size) {
    std::optional<OutputBuffer> buffer = try_allocate(size);
    if (!buffer) drav_base::allocator::allocation_failed(size == 0 ? 1 : size, "object read buffer");
    return std::move(*buffer);
}

std::optional<OutputBuffer> OutputBuffer::try_allocate(std::size_t size) {
    namespace alloc = drav_base::allocator;
    if (size >= kMappedFrom && alloc::selected_allocator() != alloc::AllocatorKind::External) {
        // Mapped on a huge-page boundary and, while the system has the free blocks for it,
        // marked for huge pages: filling a large object then takes a fault per 2 MiB instead
        // of one per 4 KiB page (the faults, not the copies, were most of a read into fresh
        // memory), and giving it back is as cheap. The slack before and after the aligned
        // start is unmapped at once.
        void* region = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region == MAP_FAILED) return std::nullopt;
        const auto start = reinterpret_cast<std::uintptr_t>(region);
        const std::uintptr_t aligned = (start + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1};
        if (aligned > start) munmap(region, aligned - start);
        if (const std::size_t tail = start + kHugePage - aligned; tail > 0)
            munmap(reinterpret_cast<void*>(aligned + size), tail);
        auto* block = reinterpret_cast<std::uint8_t*>(aligned);
#ifdef MADV_HUGEPAGE
        if (huge_pages_free_for(size, kHugePage)) (void)madvise(block, size, MADV_HUGEPAGE);
#endif
        std::shared_ptr<std::uint8_t> owner(block, [size](std::uint8_t* p) { munmap(p, size); });
        return OutputBuffer(std::move(owner), block, size);
    }
    const std::size_t bytes = size == 0 ? 1 : size;
    auto* block = static_cast<std::uint8_t*>(drav_base::allocator::allocate(bytes, kAlignment));
    if (!block) return std::nullopt;
    std::shared_ptr<std::uint8_t> owner(block, [bytes](std::uint8_t* p) {
        drav_base::allocator::release(p, bytes, kAlignment);
    });
    return OutputBuffer(std::move(owner), block, size);
}

OutputBuffer OutputBuffer::split_back(std::size_t length) {
    if (length > size_) length = size_;
    size_ -= length;
    return OutputBuffer(owner_, data_ + size_, length);
}

OutputBuffer OutputBuffer::owner_handle() const { return OutputBuffer(owner_, data_, 0); }

std::optional<SharedBytes> OutputBuffer::reclaim(std::size_t length) && {
    if (!owner_ || owner_.use_count() != 1) return std::nullopt;
    std::uint8_t* base = owner_.get();
    return SharedBytes(std::shared_ptr<const void>(std::move(owner_), base), {base, length});
}

}  // namespace drav_storage::defragment
