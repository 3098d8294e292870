#pragma once
// Maintenance of a local immutable store: obliteration of fragments (and the fragments their
// lists name), count-based eviction, and compaction of pack files with size eviction. One
// `StoreMaintenance` serves one store: it holds the store's eviction and compaction permits and
// its stop flag.
//
// Content that is not yet on the remote (entry flag bit 18 clear) is the only copy there is:
// with the store's eviction filter set, neither eviction nor compaction ever drops it, and a
// pack file is emptied only once every payload that still names it has been copied out.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "drav_base/types/hash.h"
#include "drav_storage/local/immutable_store.h"
#include "drav_storage/result.h"
#include "drav_storage/store_error.h"

namespace drav_storage::maintenance {

struct ObliterateCounts {
    std::atomic<std::uint64_t> entries{0};
    std::atomic<std::uint64_t> payloads{0};
};

class StoreMaintenance {
public:
    explicit StoreMaintenance(std::shared_ptr<local::LocalImmutableStore> store);

    // Destroys the content of one fragment, keeping a marker entry; a fragment list's listed
    // fragments go first, depth first.
    Status<StoreError> obliterate(const drav_base::Context& partition, const drav_base::Address& address,
                                  ObliterateCounts& counts);

    // Removes the least recently accessed entries of buckets above their share of `capacity`;
    // answers how many were removed.
    std::uint64_t evict(std::uint64_t capacity, bool flag);

    // One step of a compaction pass: the next group when groups remain. `durable` changes
    // nothing: a pack file is emptied only after a durable flush of the entries that moved.
    Result<std::optional<std::uint64_t>, StoreError> compact(std::uint64_t max_size,
                                                             std::optional<std::uint64_t> resume_at, bool durable);
    std::optional<std::uint64_t> compact_resume_at();
    // Stops eviction and compaction for good; returns once neither runs.
    void compact_stop();

    // Checks every stored payload against its address and logs what fails; with `heal`, the
    // failing entries are removed and the store is flushed. Always succeeds: its findings are
    // the log lines.
    Status<StoreError> verify(bool heal);

    local::LocalImmutableStore& store() { return *store_; }

private:
    Status<StoreError> obliterate_impl(const drav_base::Context& partition, const drav_base::Address& address,
                                       ObliterateCounts& counts, std::vector<drav_base::Address>& chain);
    std::uint64_t evict_oldest(std::uint64_t capacity);
    std::uint64_t evict_oldest_bucket(std::uint8_t g, std::size_t b, std::uint64_t limit);
    std::uint64_t packstore_total_size();
    void compact_group_packfiles(std::uint8_t g, std::uint64_t group_target, bool filter);
    void evict_group_sized(std::uint8_t g, std::uint64_t group_target, bool filter);

    struct MovedPayload {
        std::array<std::uint8_t, 32> hash;
        local::ImmutableData data;  // the entry's data pointing at the copy
        local::PayloadRange from;
        local::PayloadRange to;
    };
    struct BucketCopies {
        std::vector<MovedPayload> moved;
        // Payloads whose bytes lie past the end of the sealed pack file: (hash, offset).
        std::set<std::pair<std::array<std::uint8_t, 32>, std::uint32_t>> gone;
        bool complete = true;  // every payload that named the pack file has a copy
    };
    // Copies the payloads of pack file p that bucket b names into the group's writable pack
    // files; no entry names a copy yet.
    BucketCopies copy_bucket_payloads(std::uint8_t g, std::size_t b, std::uint32_t p, std::uint64_t sealed_size);
    // Points the entries of bucket b at their copies; a copy no entry takes is erased.
    void adopt_copies(std::uint8_t g, std::size_t b, std::uint32_t p, const BucketCopies& copies);
    void erase_copy(local::ImmutableStoreGroup& group, const local::PayloadRange& copy);
    bool every_bucket_loaded(std::uint8_t g);
    bool group_still_names(std::uint8_t g, std::uint32_t p);

    std::shared_ptr<local::LocalImmutableStore> store_;
    std::mutex eviction_permit_;
    std::mutex compaction_permit_;
    std::atomic<bool> stopped_{false};
};

}  // namespace drav_storage::maintenance
