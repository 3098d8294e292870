#pragma once
// One bucket of the local mutable store: its 80-byte records in insertion order, a sorted
// index over them, and the bucket file that holds both (16-byte header, index, records).

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <vector>

#include "drav_base/allocator/growvec.h"
#include "drav_base/types/hash.h"
#include "drav_storage/local/fair_shared_mutex.h"
#include "drav_storage/local/fan_out.h"
#include "drav_storage/local/mutable_store_error.h"
#include "drav_storage/result.h"

namespace drav_storage::local {

struct MutableStoreEntry {
    std::array<std::uint8_t, 16> context;
    std::array<std::uint8_t, 32> key;  // typed key: byte 2 is the kind
    std::array<std::uint8_t, 32> value;
};
static_assert(sizeof(MutableStoreEntry) == 80);

inline constexpr std::uint32_t mutable_bucket_header_size = 16;
inline constexpr std::uint32_t mutable_record_size = 84;  // index word + entry

using MutableEntries = drav_base::allocator::GrowVec<MutableStoreEntry, 8>;
using MutableIndex = drav_base::allocator::GrowVec<std::uint32_t, 32>;

// Chunked vectors move but do not assign: replaces one in place.
template <class V>
void replace_chunked(V& target, V&& source) {
    std::destroy_at(&target);
    std::construct_at(&target, std::move(source));
}

struct MutableStoreBucket {
    MutableEntries entries;
    MutableIndex index;  // entry positions in ascending (typed key, context) order
    // The first eight bytes of each key in the index's order, read as one number, so that a
    // lookup finds its record's place without reading the records on its way. Kept in memory
    // only; a lookup of a bucket where it is not in step with the index searches the records.
    std::vector<std::uint64_t> prefixes;
    std::mutex io_lock;
    std::uint32_t version = 0;
    bool loaded = false;
};

// A bucket behind its read-write lock.
struct MutableBucketSlot {
    FairSharedMutex lock;
    MutableStoreBucket bucket;
};

// The key hash with byte 2 replaced by the kind.
std::array<std::uint8_t, 32> typed_key(const drav_base::Hash& key, std::uint8_t kind);

struct MutableLookup {
    bool found = false;
    std::size_t position = 0;  // index position of the match, or where it would be inserted
};

MutableLookup lookup(const MutableStoreBucket& bucket, const std::array<std::uint8_t, 16>& context,
                     const std::array<std::uint8_t, 32>& key);

// Asks for the memory of the record `lookup` of the key will read (see MutableStore::prefetch),
// found through the list of first key bytes; a bucket whose list is not in step is left alone.
void prefetch_record(const MutableStoreBucket& bucket, const std::array<std::uint8_t, 32>& key);

// Makes the bucket's list of first key bytes anew from its index and records.
void refresh_prefixes(MutableStoreBucket& bucket);

// Appends the entry and inserts its position into the index at its key's place.
void insert_entry(MutableStoreBucket& bucket, const MutableStoreEntry& entry);

struct MutableBucketContents {
    MutableIndex index;
    MutableEntries entries;
    std::uint32_t version = 3;
};

// Reads one bucket file; a missing or header-only file is an empty bucket of version 3.
Result<MutableBucketContents, LocalMutableStoreError> deserialize_mutable_files(const std::filesystem::path& path);
// The same of the file `name` relative to `folder`.
Result<MutableBucketContents, LocalMutableStoreError> deserialize_mutable_files_in(const Folder& folder, const char* name);

// Asked before a bucket file is renamed into place: whether what its records name is durable.
using PublishGate = std::function<bool()>;
// The failure of a bucket file the gate kept from being published.
inline constexpr const char* kUnpublishedBucket = "what the mutable store bucket names was not stored";

// Writes one bucket file under `target` + ".tmp", syncs it and renames it into place, so that a
// crash leaves either the old or the new file; then syncs the directory, unless that is left to
// the caller. The rename waits for `may_publish` when one is given, and is not made when it
// answers false. On failure the dirty flag is set again and the temporary file removed.
Status<LocalMutableStoreError> serialize_mutable_files(const MutableStoreBucket& bucket, std::uint32_t version,
                                                       const std::filesystem::path& target,
                                                       DirectorySync directory_sync,
                                                       std::atomic<std::uint8_t>& dirty,
                                                       const PublishGate& may_publish = {});

}  // namespace drav_storage::local
