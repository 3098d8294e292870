#include "drav_storage/local/bucket_file_view.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "drav_storage/local/file_io.h"

namespace drav_storage::local {

namespace {

// Bytes of each entry in a file of versions 4 and 5: its index word and its record.
constexpr std::uint64_t current_stride = 4 + sizeof(ImmutableStoreEntry);

// The buffers of views that were dropped, kept for the views of later calls. A short read
// call views a bucket file in each of a hundred or more groups and drops the views when its
// store closes; the allocator then handed those megabytes back to the system, and every call
// took them again page by page, each page faulted in and cleared while the file's bytes were
// read into it, which cost half as much again as the reading. Kept buffers are already in memory.
// At most `kSpareBytes` are kept, enough for a view of every group of a store whose groups
// hold one bucket file each of up to 64 KB, as the set-up ahead of a long walk views them all
// (with 8 MB a third of those were new memory on every call); a view reads its file's bytes
// into the front of a buffer and never looks past them.
class SpareBuffers {
public:
    static constexpr std::uint64_t kSpareBytes = std::uint64_t{16} << 20;
    // Buffers are made in steps of this many bytes, so that files of nearly the same size, as
    // the bucket files of one store are, fit each other's buffers.
    static constexpr std::uint64_t kStep = 8192;

    // A buffer of at least `size` bytes and its capacity: a kept one of no more than half as
    // much again, else a new one.
    std::pair<std::unique_ptr<std::uint8_t[]>, std::uint64_t> take(std::uint64_t size) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            for (auto it = spare_.begin(); it != spare_.end(); ++it) {
                if (it->second < size || it->second > size + size / 2) continue;
                auto taken = std::move(*it);
                *it = std::move(spare_.back());
                spare_.pop_back();
                held_ -= taken.second;
                return taken;
            }
        }
        const std::uint64_t capacity = (size + kStep - 1) / kStep * kStep;
        return {std::unique_ptr<std::uint8_t[]>(new std::uint8_t[capacity]), capacity};
    }

    void give(std::unique_ptr<std::uint8_t[]> bytes, std::uint64_t capacity) {
        if (!bytes) return;
        std::lock_guard<std::mutex> guard(mutex_);
        if (held_ + capacity > kSpareBytes) return;  // freed on leaving
        held_ += capacity;
        spare_.emplace_back(std::move(bytes), capacity);
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::unique_ptr<std::uint8_t[]>, std::uint64_t>> spare_;
    std::uint64_t held_ = 0;
};

// Never destroyed: a store may drop its views while the process's static objects go away.
SpareBuffers& spare_buffers() {
    static SpareBuffers* buffers = new SpareBuffers();
    return *buffers;
}

// One more than the largest bucket file read whole so far, up to `kMostHinted`: a buffer of that
// size holds the files of a store (which are of nearly one size) whole, and a read of a regular
// file that comes back with fewer bytes than asked for has met the file's end, so its count is
// the file's size without a separate look at the file's metadata. Larger files, and the first
// file a process reads, are measured first.
constexpr std::uint64_t kMostHinted = std::uint64_t{256} << 10;
std::atomic<std::uint64_t> size_hint{0};

void note_size(std::uint64_t size) {
    if (size >= kMostHinted) return;
    std::uint64_t hint = size_hint.load(std::memory_order_relaxed);
    while (hint < size + 1 && !size_hint.compare_exchange_weak(hint, size + 1, std::memory_order_relaxed)) {
    }
}

}  // namespace

BucketFileView::~BucketFileView() { spare_buffers().give(std::move(bytes_), capacity_); }

std::shared_ptr<const BucketFileView> BucketFileView::open(const std::filesystem::path& path) {
    std::error_code ec;
    File file = File::open(path, O_RDONLY, 0, ec);
    if (ec) return nullptr;
    return from_file(file);
}

std::shared_ptr<const BucketFileView> BucketFileView::open_in(const Folder& folder, const char* name) {
    std::error_code ec;
    File file = File::open_in(folder, name, O_RDONLY, 0, ec);
    if (ec) return nullptr;
    return from_file(file);
}

std::shared_ptr<const BucketFileView> BucketFileView::from_file(File& file) {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::uint64_t capacity = 0;
    std::uint64_t size = 0;
    if (const std::uint64_t hint = size_hint.load(std::memory_order_relaxed); hint != 0) {
        auto taken = spare_buffers().take(hint);
        const ssize_t n = file_io().pread(file.fd(), taken.first.get(), taken.second, 0);
        if (n < 0) {
            spare_buffers().give(std::move(taken.first), taken.second);
            return nullptr;
        }
        if (static_cast<std::uint64_t>(n) < taken.second) {
            size = static_cast<std::uint64_t>(n);
            bytes = std::move(taken.first);
            capacity = taken.second;
        } else {
            spare_buffers().give(std::move(taken.first), taken.second);  // larger than the buffer
        }
    }
    if (!bytes) {
        struct stat st;
        if (::fstat(file.fd(), &st) != 0 || st.st_size < 0) return nullptr;
        size = static_cast<std::uint64_t>(st.st_size);
    }
    note_size(size);
    if (size < bucket_header_size + current_stride) {
        spare_buffers().give(std::move(bytes), capacity);
        return nullptr;
    }
    const std::uint64_t count = (size - bucket_header_size) / current_stride;
    if (count > UINT32_MAX) return nullptr;
    // Only the header, the index and the entries are read: bytes after the last entry are
    // ignored, as a load ignores them.
    const std::uint64_t used = bucket_header_size + count * current_stride;
    if (!bytes) {
        std::tie(bytes, capacity) = spare_buffers().take(used);
        if (file.pread_exact(bytes.get(), used, 0)) {
            spare_buffers().give(std::move(bytes), capacity);
            return nullptr;
        }
    }
    std::uint32_t header[4];
    std::memcpy(header, bytes.get(), sizeof header);
    bool sound = (header[0] == 4 || header[0] == 5) && header[2] == count;
    // An index word naming no entry makes the file one a load resets; leave it to the load.
    for (std::uint64_t i = 0; sound && i < count; ++i) {
        std::uint32_t position;
        std::memcpy(&position, bytes.get() + bucket_header_size + i * 4, 4);
        sound = position < count;
    }
    if (!sound) {
        spare_buffers().give(std::move(bytes), capacity);
        return nullptr;
    }
    return std::shared_ptr<const BucketFileView>(
        new BucketFileView(std::move(bytes), capacity, static_cast<std::uint32_t>(count)));
}

const std::uint8_t* BucketFileView::record(std::size_t position) const {
    std::uint32_t entry;
    std::memcpy(&entry, bytes_.get() + bucket_header_size + position * 4, 4);
    return bytes_.get() + bucket_header_size + std::size_t{count_} * 4 + std::size_t{entry} * sizeof(ImmutableStoreEntry);
}

BucketLookup BucketFileView::lookup(const drav_base::Context& partition, const drav_base::Address& address,
                                    StoreMatch depth) const {
    return sorted_lookup(count_, [this](std::size_t i) { return record(i); }, partition, address, depth);
}

ImmutableStoreEntry BucketFileView::entry(std::size_t position) const {
    ImmutableStoreEntry entry;
    std::memcpy(static_cast<void*>(&entry), record(position), sizeof entry);
    return entry;
}

}  // namespace drav_storage::local
