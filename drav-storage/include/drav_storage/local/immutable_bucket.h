#pragma once
// One bucket of the local immutable store: its entries, their sorted index, and the bucket file
// that holds both (a 16-byte header, the index, the raw entries).

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drav_base/types/hash.h"
#include "drav_storage/local/fair_shared_mutex.h"
#include "drav_storage/local/fan_out.h"
#include "drav_storage/local/immutable_entry.h"
#include "drav_storage/local/local_store_error.h"
#include "drav_storage/local/slot_table.h"
#include "drav_storage/result.h"
#include "drav_storage/store_match.h"

namespace drav_storage::local {

class BucketFileView;

inline constexpr std::uint32_t bucket_header_size = 16;

struct ImmutableStoreBucket {
    std::vector<ImmutableStoreEntry> entries;  // insertion order
    std::vector<std::uint32_t> index;          // entry positions in key order
    std::mutex io_lock;                        // one file operation at a time
    bool loaded = false;
    bool legacy = false;  // read from a version 1 or 2 file
    // Until the bucket is loaded, a store that only reads may search its file's bytes in place
    // instead (see BucketFileView); a load drops them, and from then on the entries in memory
    // are the truth. Set once, under the bucket's write lock.
    std::shared_ptr<const BucketFileView> view;
    bool view_tried = false;  // the file was looked at for a view, which it may not allow
    // What was wrong with its file when it was loaded (cut short, or corrupt and reset), naming
    // the file: the entries the file held are lost, and a read of one of them says so instead
    // of not found.
    std::optional<std::string> damage;
    // For each pack file, the end of the furthest payload that any file this process wrote for
    // the bucket may name (a write that failed part way counts too: its file may have been
    // renamed into place). Files of earlier processes name only bytes the pack files held when
    // this process took them up, so these ends bound what this bucket's file on disk names.
    // Only ever grows. Guarded by `io_lock`.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> written_ends;
};

// A bucket behind its read-write lock: loads and writes of entries take it for writing,
// lookups and bucket-file writes for reading.
struct BucketSlot {
    FairSharedMutex lock;
    ImmutableStoreBucket bucket;
};

struct BucketLookup {
    std::size_t position = 0;   // index position of the entry found
    std::size_t insertion = 0;  // index position that keeps the index sorted for this key
    StoreMatch found = StoreMatch::MatchNone;
};

// Halving search of the sorted index at the requested depth.
BucketLookup lookup(const ImmutableStoreBucket& bucket, const drav_base::Context& partition,
                    const drav_base::Address& address, StoreMatch depth);

// Compares the 32 bytes of two hashes as unsigned bytes, as memcmp does: hashes nearly always
// differ in their first eight bytes, which one comparison of two words settles, and a search
// compares a hash with a dozen others.
inline int compare_hash_bytes(const std::uint8_t* a, const std::uint8_t* b) {
    for (std::size_t at = 0; at < 32; at += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a + at, 8);
        std::memcpy(&y, b + at, 8);
        if (x == y) continue;
        if constexpr (std::endian::native == std::endian::little) {
            x = __builtin_bswap64(x);
            y = __builtin_bswap64(y);
        }
        return x < y ? -1 : 1;
    }
    return 0;
}

// The same search over `count` entries in key order, `record(i)` giving the raw image of the
// entry at index position i (an entry in memory or in a bucket file).
template <class Record>
BucketLookup sorted_lookup(std::size_t count, Record&& record, const drav_base::Context& partition,
                           const drav_base::Address& address, StoreMatch depth) {
    if (count == 0) return {0, 0, StoreMatch::MatchNone};
    constexpr std::size_t hash_at = offsetof(ImmutableStoreEntry, hash);
    constexpr std::size_t partition_at = offsetof(ImmutableStoreEntry, partition);
    constexpr std::size_t context_at = offsetof(ImmutableStoreEntry, context);
    const std::uint8_t* h = address.hash.bytes.data();
    const std::uint8_t* p = partition.bytes.data();
    const std::uint8_t* c = address.context.bytes.data();

    std::size_t lo = 0, hi = count;
    std::size_t remembered = 0;
    StoreMatch remembered_level = StoreMatch::MatchNone;
    while (lo < hi) {
        std::size_t mid = (lo + hi) / 2;
        const std::uint8_t* probe = record(mid);
        int cmp = compare_hash_bytes(h, probe + hash_at);
        if (cmp == 0) {
            if (depth == StoreMatch::MatchHash) return {mid, lo, StoreMatch::MatchHash};
            cmp = std::memcmp(p, probe + partition_at, 16);
            if (cmp == 0) {
                if (depth == StoreMatch::MatchPartition) return {mid, lo, StoreMatch::MatchPartition};
                if (remembered_level != StoreMatch::MatchPartition) {
                    remembered = mid;
                    remembered_level = StoreMatch::MatchPartition;
                }
                cmp = std::memcmp(c, probe + context_at, 16);
                if (cmp == 0) return {mid, lo, StoreMatch::MatchFull};
            } else if (remembered_level == StoreMatch::MatchNone) {
                remembered = mid;
                remembered_level = StoreMatch::MatchHash;
            }
        }
        if (cmp > 0) lo = mid + 1;
        else hi = mid;
    }
    if (remembered_level == StoreMatch::MatchNone) return {0, lo, StoreMatch::MatchNone};
    return {remembered, lo, remembered_level};
}

// Compares two entries by (hash, partition, context), each as unsigned bytes.
int compare_entry_keys(const ImmutableStoreEntry& a, const ImmutableStoreEntry& b);

// Appends an entry and inserts its position into the index at the key's place.
void insert_sorted(ImmutableStoreBucket& bucket, const ImmutableStoreEntry& entry);
// The same at an index position a lookup already found (BucketLookup::insertion).
void insert_at(ImmutableStoreBucket& bucket, std::size_t insertion, const ImmutableStoreEntry& entry);

// Removes the entries `drop` selects. The entries kept are laid out again in key order, so that
// the index names them in place; answers how many went.
template <class Drop>
std::size_t remove_entries_if(ImmutableStoreBucket& bucket, Drop&& drop) {
    std::vector<ImmutableStoreEntry> kept;
    std::vector<std::uint32_t> index;
    kept.reserve(bucket.entries.size());
    index.reserve(bucket.entries.size());
    for (std::uint32_t position : bucket.index) {
        const ImmutableStoreEntry& e = bucket.entries[position];
        if (drop(e)) continue;
        index.push_back(static_cast<std::uint32_t>(kept.size()));
        kept.push_back(e);
    }
    const std::size_t removed = bucket.entries.size() - kept.size();
    bucket.entries = std::move(kept);
    bucket.index = std::move(index);
    return removed;
}

struct BucketFileContents {
    std::vector<std::uint32_t> index;
    std::vector<ImmutableStoreEntry> entries;
    bool below_version_3 = false;
    bool below_version_4 = false;
    // Set when the file was corrupt and has been reset: its path and what was wrong with it.
    std::optional<std::string> damage;
};

// Reads a bucket file. A missing file is an empty bucket; a corrupt one is logged, removed and
// read as empty; a file of a newer release fails and is kept.
Result<BucketFileContents, LocalImmutableStoreError> deserialize_files(const std::filesystem::path& path);

// The highest pack file id that the bucket files of a group directory name, read without
// loading or repairing anything; a file that cannot be read or makes no sense counts for none.
std::uint32_t highest_pack_file_named(const std::filesystem::path& group_directory);

// Runs after a durable bucket file is complete on disk and before it replaces the old one: the
// group syncs its pack files there, so that a bucket file never names a payload that could
// still be lost. The caller's read hold keeps the entries, and so the payloads they name, fixed.
using BeforePublish = std::function<Status<LocalImmutableStoreError>()>;

// Writes the bucket under `target` + ".tmp" and renames it over `target`; a durable write also
// syncs the file and (unless left to the caller) the directory, and runs `before_publish` ahead
// of the rename. Any failure removes the temporary file and sets `dirty` again so that the next
// flush retries. The caller holds the bucket (at least) for reading.
Status<LocalImmutableStoreError> serialize_files(const ImmutableStoreBucket& bucket, std::uint32_t version,
                                                 const std::filesystem::path& target, bool durable,
                                                 std::atomic<std::uint8_t>& dirty,
                                                 const BeforePublish& before_publish = {},
                                                 DirectorySync directory_sync = DirectorySync::each_write);

// Loads the bucket from its file unless loaded; the caller holds it for writing.
Status<LocalImmutableStoreError> deserialize_bucket(ImmutableStoreBucket& bucket, const std::filesystem::path& root,
                                                    std::uint8_t group, std::uint8_t bucket_number,
                                                    std::atomic<std::uint8_t>& dirty);
// The same with the group's marks: a bucket file of a version below 4 marks its bucket (making
// the marks then), any other leaves them as they are.
Status<LocalImmutableStoreError> deserialize_bucket(ImmutableStoreBucket& bucket, const std::filesystem::path& root,
                                                    std::uint8_t group, std::uint8_t bucket_number,
                                                    BucketMarks& dirty);

// Writes the bucket to its file when dirty; a loaded bucket left without entries has its file
// removed instead. The caller holds it for reading.
Status<LocalImmutableStoreError> serialize_bucket(ImmutableStoreBucket& bucket, std::uint32_t version,
                                                  const std::filesystem::path& root, std::uint8_t group,
                                                  std::uint8_t bucket_number, bool durable,
                                                  std::atomic<std::uint8_t>& dirty,
                                                  const BeforePublish& before_publish = {},
                                                  DirectorySync directory_sync = DirectorySync::each_write);

// Writes the bucket to its ".new" name during a level change, whatever its dirty flag said. An
// empty bucket is written as a bare header when `write_empty`, skipped otherwise. Answers
// whether a file was written.
Result<bool, LocalImmutableStoreError> serialize_bucket_to_new(ImmutableStoreBucket& bucket, std::uint32_t version,
                                                               const std::filesystem::path& root, std::uint8_t group,
                                                               std::uint8_t bucket_number, bool durable,
                                                               bool write_empty, std::atomic<std::uint8_t>& dirty,
                                                               const BeforePublish& before_publish = {});

}  // namespace drav_storage::local
