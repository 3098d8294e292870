#pragma once
// A bucket file's bytes as they lie on disk, searched in place instead of being decoded into
// entries: a call that only reads looks up a few entries in each bucket it touches, and
// loading a whole bucket cost three reads, two cleared buffers and a copy of every entry for
// each of them. The view takes one read into a buffer that is not cleared first, and a lookup
// copies out the one entry it finds.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "drav_base/types/hash.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/local/immutable_bucket.h"
#include "drav_storage/local/immutable_entry.h"
#include "drav_storage/store_match.h"

namespace drav_storage::local {

class BucketFileView {
public:
    // The view of a bucket file of the current layouts (versions 4 and 5) whose header, size and
    // sorted index agree. Nothing for a file that is missing, holds no entry, has another
    // version or fails a check: the caller then loads the bucket, and the load reports or
    // repairs what is wrong as it always did.
    static std::shared_ptr<const BucketFileView> open(const std::filesystem::path& path);
    // The same for the file `name` relative to `folder`.
    static std::shared_ptr<const BucketFileView> open_in(const Folder& folder, const char* name);

    // The halving search of the sorted index, as `lookup` does it in a loaded bucket.
    BucketLookup lookup(const drav_base::Context& partition, const drav_base::Address& address,
                        StoreMatch depth) const;
    // The entry at a position of the sorted index.
    ImmutableStoreEntry entry(std::size_t position) const;

    // The buffer is kept for the views of later calls (see bucket_file_view.cpp).
    ~BucketFileView();
    BucketFileView(const BucketFileView&) = delete;
    BucketFileView& operator=(const BucketFileView&) = delete;

private:
    static std::shared_ptr<const BucketFileView> from_file(File& file);
    BucketFileView(std::unique_ptr<std::uint8_t[]> bytes, std::uint64_t capacity, std::uint32_t count)
        : bytes_(std::move(bytes)), capacity_(capacity), count_(count) {}
    const std::uint8_t* record(std::size_t position) const;

    std::unique_ptr<std::uint8_t[]> bytes_;
    std::uint64_t capacity_;  // bytes the buffer holds, the file's and any beyond them
    std::uint32_t count_;
};

}  // namespace drav_storage::local
