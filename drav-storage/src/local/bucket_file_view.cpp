#include "drav_storage/local/bucket_file_view.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "drav_storage/local/file_io.h"

namespace drav_storage::local {

namespace {

// Bytes of each entry in a file of versions 4 and 5: its index word and its record.
constexpr std::uint64_t current_stride = 4 + sizeof(ImmutableStoreEntry);

}  // namespace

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
    struct stat st;
    if (::fstat(file.fd(), &st) != 0 || st.st_size < 0) return nullptr;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < bucket_header_size + current_stride) return nullptr;
    const std::uint64_t count = (size - bucket_header_size) / current_stride;
    if (count > UINT32_MAX) return nullptr;
    // Only the header, the index and the entries are read: bytes after the last entry are
    // ignored, as a load ignores them.
    const std::uint64_t used = bucket_header_size + count * current_stride;
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[used]);
    if (file.pread_exact(bytes.get(), used, 0)) return nullptr;
    std::uint32_t header[4];
    std::memcpy(header, bytes.get(), sizeof header);
    if ((header[0] != 4 && header[0] != 5) || header[2] != count) return nullptr;
    // An index word naming no entry makes the file one a load resets; leave it to the load.
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint32_t position;
        std::memcpy(&position, bytes.get() + bucket_header_size + i * 4, 4);
        if (position >= count) return nullptr;
    }
    return std::shared_ptr<const BucketFileView>(new BucketFileView(std::move(bytes), static_cast<std::uint32_t>(count)));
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
