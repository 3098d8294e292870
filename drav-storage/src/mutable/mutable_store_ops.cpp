/*
 * Reads, writes and swaps hash values held in a two-level table: the first key byte picks a group,
 * and the second, together with the group's current fan-out, picks a bucket slot. Buckets are
 * filled from disk on first use, under the slot's exclusive lock. Because a split can change the
 * fan-out at any moment, lookups and writers read it, lock the slot, then read it again and start
 * over if it moved. Writers change the bucket in memory and flag it dirty; the file is written
 * later, by a delayed write or a flush. A zero hash stands for "no value" throughout.
 */
#include <shared_mutex>

#include "drav_storage/local/fan_out.h"
#include "drav_storage/local/mutable_store.h"
#include "open_stores.h"

namespace drav_storage::local {

namespace {

using drav_base::Context;
using drav_base::Hash;

}  // namespace

// Fills a bucket from its file once; later calls return at once. Both callers here hold the slot's
// lock exclusively, since the index and entries are replaced. A store without a root has no files,
// so its buckets simply count as loaded. On a read error loaded stays false, so the next access
// tries again.
Status<LocalMutableStoreError> LocalMutableStore::deserialize(MutableBucketSlot& slot, std::uint8_t g, std::size_t b) {
    MutableStoreBucket& bucket = slot.bucket;
    if (!root_ || bucket.loaded) {
        bucket.loaded = true;
        return {};
    }
    std::lock_guard<std::mutex> io(bucket.io_lock);
    // The bucket may have been loaded while this call waited for io_lock.
    if (bucket.loaded) return {};
    const MutableStoreGroup& in = group(g);
    // If either test fails, no file is opened: the bucket counts as loaded with nothing read into
    // it.
    if (!in.on_disk_at_open || !bucket_file_at_open(this, g, b, in.fan_out.load(std::memory_order_acquire))) {
        bucket.version = 3;  // as read from a missing file
        bucket.loaded = true;
        return {};
    }
    // With an open folder descriptor the file is found by name relative to it; otherwise the full
    // path is built from the root.
    auto contents = index_folder_.fd() >= 0
                        ? deserialize_mutable_files_in(index_folder_, bucket_file_name(g, static_cast<std::uint8_t>(b)).c_str())
                        : deserialize_mutable_files(format_bucket_path(*root_, g, static_cast<std::uint8_t>(b)));
    if (!contents) return Err{std::move(contents).error()};
    replace_chunked(bucket.index, std::move(contents.value().index));
    replace_chunked(bucket.entries, std::move(contents.value().entries));
    // Must follow both replacements, as the prefixes have to match the new contents.
    refresh_prefixes(bucket);
    bucket.version = contents.value().version;
    // Set last, so that a bucket counts as loaded only once its index, entries, prefixes and
    // version are all in place.
    bucket.loaded = true;
    return {};
}

// On success the slot's lock is held exclusively and passes to the caller, who must adopt it and
// release it. On error no lock is held. The returned number is the bucket's index within the
// group, which mark_dirty needs.
Result<std::pair<MutableBucketSlot*, std::size_t>, LocalMutableStoreError> LocalMutableStore::lock_for_write(
    std::uint8_t g, std::uint8_t k1) {
    // Writes go to a group that is set up, in a store whose bucket file version is known, so
    // that a flush finds the levels and the version as they are on disk.
    if (auto prepared = prepare_for_write(g); !prepared) return Err{std::move(prepared).error()};
    MutableStoreGroup& group = this->group(g);
    for (;;) {
        std::uint64_t fan_out = group.fan_out.load(std::memory_order_acquire);
        std::size_t b = route_bucket(k1, fan_out);
        MutableBucketSlot& slot = group.slot(b);
        slot.lock.lock();
        // A split between reading the fan-out and getting the lock can move the key to another
        // bucket, so a changed fan-out means routing again.
        if (group.fan_out.load(std::memory_order_acquire) != fan_out) {
            slot.lock.unlock();
            continue;
        }
        if (auto r = deserialize(slot, g, b); !r) {
            slot.lock.unlock();
            return Err{std::move(r).error()};
        }
        return std::make_pair(&slot, b);
    }
}

// Turns an absent value into an address_not_found error, where find reports it as an empty
// optional. A stored zero hash counts as absent too.
Result<Hash, StoreError> LocalMutableStore::load(const Context& context, const Hash& key, std::uint8_t kind) {
    auto found = find(context, key, kind);
    if (!found) return Err{std::move(found).error()};
    if (!found.value()) return Err{StoreError::address_not_found(drav_base::Address::zero_context_hash(key))};
    return *found.value();
}

Result<std::optional<Hash>, StoreError> LocalMutableStore::find(const Context& context, const Hash& key,
                                                                std::uint8_t kind) {
    // No hold on the store of its own: its caller holds it, and a lookup starts nothing that
    // outlives the call. A scan looks up every file's record from many threads at once, and one
    // count of holders that all of them change would cost more than the lookup itself.
    const std::uint8_t g = key.bytes[0];
    MutableStoreGroup& group = this->group(g);
    if (auto prepared = prepare_group(g); !prepared) {
        return Err{StoreError::internal_with_context(prepared.error().traced(),
                                                     "Failed to deserialize mutable store bucket for get")};
    }
    const auto tkey = typed_key(key, kind);
    for (;;) {
        std::uint64_t fan_out = group.fan_out.load(std::memory_order_acquire);
        std::size_t b = route_bucket(key.bytes[1], fan_out);
        MutableBucketSlot& slot = group.slot(b);
        slot.lock.lock_shared();
        if (group.fan_out.load(std::memory_order_acquire) != fan_out) {
            slot.lock.unlock_shared();
            continue;
        }
        // A shared lock can't be upgraded in place, so it is dropped and the exclusive one taken.
        // A split can slip into that gap, hence another fan-out check before loading. Without a
        // root there is nothing to load, and the lookup goes ahead under the shared lock.
        if (!slot.bucket.loaded && root_) {
            slot.lock.unlock_shared();
            slot.lock.lock();
            if (group.fan_out.load(std::memory_order_acquire) != fan_out) {
                slot.lock.unlock();
                continue;
            }
            auto loaded = deserialize(slot, g, b);
            slot.lock.unlock();
            if (!loaded) {
                return Err{StoreError::internal_with_context(loaded.error().traced(),
                                                             "Failed to deserialize mutable store bucket for get")};
            }
            continue;  // take the read lock again and re-check the fan-out
        }
        std::shared_lock<FairSharedMutex> held(slot.lock, std::adopt_lock);
        MutableLookup found = lookup(slot.bucket, context.bytes, tkey);
        if (found.found) {
            Hash value(slot.bucket.entries[slot.bucket.index[found.position]].value);
            // An entry overwritten with zero stays in the bucket, so a match alone doesn't mean
            // that a value exists.
            if (!value.is_zero()) return std::optional<Hash>(value);
        }
        return std::optional<Hash>();
    }
}

// Only a hint: it never prepares a group or loads a bucket, and gives up quietly instead. The
// fan-out isn't checked again after locking, because a wrong bucket costs no more than a wasted
// prefetch.
void LocalMutableStore::prefetch(const Context& context, const Hash& key, std::uint8_t kind) {
    const std::uint8_t g = key.bytes[0];
    MutableStoreGroup& group = this->group(g);
    if (!group.prepared.load(std::memory_order_acquire)) return;
    MutableBucketSlot& slot = group.slot(route_bucket(key.bytes[1], group.fan_out.load(std::memory_order_acquire)));
    // A hint waits for no writer: a bucket being written or split is left to the lookup.
    if (!slot.lock.try_lock_shared()) return;
    std::shared_lock<FairSharedMutex> held(slot.lock, std::adopt_lock);
    if (!slot.bucket.loaded) return;
    (void)context;
    prefetch_record(slot.bucket, typed_key(key, kind));
}

// Storing zero over an existing entry keeps the entry with a zero value, which find then reports
// as absent. Storing zero for an unknown key adds nothing and leaves the bucket clean.
Status<StoreError> LocalMutableStore::store(const Context& context, const Hash& key, const Hash& value,
                                            std::uint8_t kind) {
    // Keeps the store alive for the whole call. Being declared before the lock guard, it is
    // destroyed after it, so the slot is unlocked before this reference goes. The store must be
    // owned by a shared_ptr.
    auto self = shared_from_this();
    const std::uint8_t g = key.bytes[0];
    auto locked = lock_for_write(g, key.bytes[1]);
    if (!locked) {
        return Err{StoreError::internal_with_context(locked.error().traced(),
                                                     "Failed to deserialize mutable store bucket for store")};
    }
    auto [slot, b] = locked.value();
    std::unique_lock<FairSharedMutex> held(slot->lock, std::adopt_lock);
    MutableStoreBucket& bucket = slot->bucket;
    const auto tkey = typed_key(key, kind);
    MutableLookup found = lookup(bucket, context.bytes, tkey);
    if (found.found) {
        auto& entry = bucket.entries[bucket.index[found.position]];
        // An unchanged value returns before mark_dirty, which saves a needless disk write.
        if (entry.value == value.bytes) return {};
        entry.value = value.bytes;
        mark_dirty(g, b);
    } else if (!value.is_zero()) {
        insert_entry(bucket, MutableStoreEntry{context.bytes, tkey, value.bytes});
        mark_dirty(g, b);
    }
    return {};
}

// Returns the value seen before the call, so the caller knows the swap took place when the result
// equals expected. With A stored and B expected, A comes back and nothing changes. A missing entry
// counts as zero: expecting zero inserts the new value, while expecting anything else returns zero
// and inserts nothing.
Result<Hash, StoreError> LocalMutableStore::compare_and_swap(const Context& context, const Hash& key,
                                                             const Hash& expected, const Hash& new_value,
                                                             std::uint8_t kind) {
    auto self = shared_from_this();
    const std::uint8_t g = key.bytes[0];
    auto locked = lock_for_write(g, key.bytes[1]);
    if (!locked) {
        return Err{StoreError::internal_with_context(
            locked.error().traced(), "Failed to deserialize mutable store bucket for compare-and-swap")};
    }
    auto [slot, b] = locked.value();
    std::unique_lock<FairSharedMutex> held(slot->lock, std::adopt_lock);
    MutableStoreBucket& bucket = slot->bucket;
    const auto tkey = typed_key(key, kind);
    MutableLookup found = lookup(bucket, context.bytes, tkey);
    if (found.found) {
        auto& entry = bucket.entries[bucket.index[found.position]];
        Hash before(entry.value);
        if (before == expected) {
            // Storing the value already there changes nothing on disk.
            if (entry.value != new_value.bytes) {
                entry.value = new_value.bytes;
                mark_dirty(g, b);
            }
        }
        return before;
    }
    if (!expected.is_zero()) return Hash();
    insert_entry(bucket, MutableStoreEntry{context.bytes, tkey, new_value.bytes});
    mark_dirty(g, b);
    return Hash();
}

// Called with the slot's lock held, after the entry has changed. Only the call that turns the flag
// from 0 to 1 asks for a delayed write; later changes are covered by that request. Without delayed
// writes the flag just waits for a flush.
void LocalMutableStore::mark_dirty(std::uint8_t g, std::size_t b) {
    if (group(g).dirty[b].exchange(1, std::memory_order_acq_rel)) return;
    if (!delayed_writes_) return;
    // Group and bucket are packed into one number: group 0x12 and bucket 0x34 give 0x1234. The
    // weak reference keeps a pending request from prolonging the store's life.
    delayed_writes_->ask((static_cast<std::uint32_t>(g) << 8) | static_cast<std::uint32_t>(b), weak_from_this());
}

// Takes the number built by mark_dirty apart again: 0x1234 gives group 0x12 and bucket 0x34.
void LocalMutableStore::write_bucket_delayed(std::uint32_t id) {
    auto g = static_cast<std::uint8_t>(id >> 8);
    std::size_t b = id & 0xff;
    MutableStoreGroup& group = this->group(g);
    // A bucket number only names its final file once the group's level matches its bucket
    // count; until then the next flush commits the group as a whole.
    std::lock_guard<std::mutex> flushing(group.flush_lock);
    // For version 3, a fan-out of 16 with a level of 8 skips the write and leaves the bucket
    // dirty; equal numbers let it through. Other versions are written without this comparison.
    bool in_place = group.version != 3 ||
                    group.fan_out.load(std::memory_order_acquire) == group.level.load(std::memory_order_acquire);
    if (in_place && group.existing_slot(b)) {
        note_group_written(this, g);
        auto ignored = serialize(g, b, false, DirectorySync::each_write);  // a failure leaves the bucket dirty for a flush
        (void)ignored;
    }
}

}  // namespace drav_storage::local
