// Count-based eviction: buckets above their share of the capacity lose their least recently
// accessed entries.
#include <algorithm>
#include <chrono>
#include <queue>
#include <shared_mutex>

#include "drav_storage/local/immutable_bucket.h"
#include "drav_storage/local/store_log.h"
#include "drav_storage/maintenance/store_maintenance.h"

namespace drav_storage::maintenance {

using namespace drav_storage::local;

namespace {

// With the eviction filter on, only entries whose payload is on the remote take part: an
// entry without bit 18 may hold the only copy of its content.
bool takes_part(const ImmutableStoreEntry& e, bool filter) { return !filter || (e.data.flags & flag::on_remote); }

}  // namespace

// Runs one eviction pass and returns how many entries were removed. Zero is also the answer when
// prepare_to_write refuses or the store is already stopped; of these two, just the refusal is
// recorded as not ok.
std::uint64_t StoreMaintenance::evict(std::uint64_t capacity, bool) {
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t result = 0;
    bool ok = true;
    if (auto r = store_->prepare_to_write(); !r) {
        // Nothing is removed while the marker of the last clean close could not be taken.
        store_log(LogLevel::Warn, immutable_store_log_target, "Eviction skipped: " + r.error().display());
        ok = false;
    } else if (!stopped_.load()) {
        // The permit lets one pass run at a time. stopped_ is read before it to avoid a pointless
        // wait, and again after it because a stop may arrive while this thread is blocked behind
        // another pass.
        std::lock_guard<std::mutex> permit(eviction_permit_);
        if (!stopped_.load()) result = evict_oldest(capacity);
    }
    store_->instruments().record_operation("evict", ok, std::chrono::steady_clock::now() - start);
    return result;
}

std::uint64_t StoreMaintenance::evict_oldest(std::uint64_t capacity) {
    const std::uint64_t percentage = store_->options().eviction_percentage;
    std::uint64_t evicted = 0, seen = 0, over_full = 0;
    std::uint32_t groups_over = 0;
    std::uint64_t product;
    // Saturates instead of wrapping: a wrapped product could turn a huge capacity into a tiny
    // limit and empty the buckets.
    if (__builtin_mul_overflow(capacity, percentage, &product)) product = UINT64_MAX;
    for (unsigned g = 0; g < 256; ++g) {
        ImmutableStoreGroup& group = store_->group(static_cast<std::uint8_t>(g));
        // A fan-out of 0 counts as 1, which also keeps the divisor below from being zero.
        const std::uint64_t count = std::max<std::uint64_t>(group.fan_out.load(std::memory_order_acquire), 1);
        // The divisor spreads the capacity over 256 groups and turns the percentage into a
        // fraction. Capacity 1000000 at 80 percent with 4 buckets gives 80000000 / 102400 = 781.
        // Division rounds down, so a small capacity can yield 0, and then a bucket with even one
        // entry is over.
        const std::uint64_t limit = product / (count * 25600);
        std::vector<std::size_t> buckets;
        for (std::size_t b = 0; b < count; ++b) {
            BucketSlot* slot = group.existing_slot(b);
            if (!slot) continue;
            std::shared_lock<FairSharedMutex> held(slot->lock);
            seen += slot->bucket.entries.size();
            if (slot->bucket.entries.size() > limit) buckets.push_back(b);
        }
        if (buckets.empty()) continue;
        ++groups_over;
        over_full += buckets.size();
        std::uint64_t group_evicted = 0;
        // The scan's shared lock is gone by now, so evict_oldest_bucket locks the slot again and
        // recounts.
        for (std::size_t b : buckets) group_evicted += evict_oldest_bucket(static_cast<std::uint8_t>(g), b, limit);
        // The removals reach the bucket files with the group's next delayed write.
        if (group_evicted > 0) store_->schedule_delayed_write(static_cast<std::uint8_t>(g));
        evicted += group_evicted;
    }
    if (evicted > 0) {
        store_log(LogLevel::Debug, immutable_store_log_target,
                  "Evicted " + std::to_string(evicted) + " of " + std::to_string(seen) + " fragments from " +
                      std::to_string(over_full) + " buckets across " + std::to_string(groups_over) + " groups");
    }
    return evicted;
}

std::uint64_t StoreMaintenance::evict_oldest_bucket(std::uint8_t g, std::size_t b, std::uint64_t limit) {
    ImmutableStoreGroup& group = store_->group(g);
    BucketSlot* slot = group.existing_slot(b);
    if (!slot) return 0;
    const bool filter = store_->options().eviction_filter;
    std::uint64_t cutoff;
    {
        std::shared_lock<FairSharedMutex> held(slot->lock);
        const auto& entries = slot->bucket.entries;
        const std::uint64_t m = entries.size();
        if (m <= limit) return 0;
        const std::uint64_t k = m - limit;
        std::priority_queue<std::uint64_t> heap;  // the k smallest access times among candidates
        for (const auto& e : entries) {
            if (!takes_part(e, filter)) continue;
            const std::uint64_t t = e.data.load_last_access();
            // A max-heap capped at k keeps its newest kept time on top, ready to be displaced. For
            // times 5, 9, 3, 7 and limit 2, k is 2: 3 displaces 9, 7 is ignored, and the cutoff
            // becomes 5. With fewer than k candidates the heap never fills and the cutoff covers
            // them all.
            if (heap.size() < k) {
                heap.push(t);
            } else if (t < heap.top()) {
                heap.pop();
                heap.push(t);
            }
        }
        if (heap.empty()) return 0;
        cutoff = heap.top();
    }
    std::unique_lock<FairSharedMutex> held(slot->lock);
    // The test is repeated under the exclusive lock, so an entry whose access time has moved past
    // the cutoff since the scan survives. Entries tied with the cutoff go too, so more than k can
    // be removed.
    const std::uint64_t removed = remove_entries_if(slot->bucket, [&](const ImmutableStoreEntry& e) {
        return takes_part(e, filter) && e.data.last_access <= cutoff;
    });
    if (removed > 0) group.dirty[b].store(1, std::memory_order_release);
    return removed;
}

}  // namespace drav_storage::maintenance
