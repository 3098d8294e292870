// Lookups and payload reads of the local immutable store.
#include <shared_mutex>

#include "drav_storage/local/bucket_file_view.h"
#include "drav_storage/local/immutable_store.h"

namespace drav_storage::local {


// The first hash byte picks the group, and the second picks the bucket for the group's current
// fan-out. The loop repeats until the bucket can be searched under a shared hold with the fan-out
// unchanged. The result is a copy, so callers may use it after the hold is gone.
Result<LocalImmutableStore::Found, LocalImmutableStoreError> LocalImmutableStore::find(const Context& partition,
                                                                                      const Address& address,
                                                                                      StoreMatch depth) {
    // MatchNone is also how a miss is reported, so a search for it could not be told from one.
    if (depth == StoreMatch::MatchNone) return Err{LocalImmutableStoreError::internal("Invalid query")};
    const std::uint8_t g = address.hash.bytes[0];
    ImmutableStoreGroup& group = this->group(g);
    // This must come before the fan-out is read: until the group's markers are read it holds only
    // a provisional count, which could route the address to the wrong bucket.
    if (auto prepared = prepare_group(g); !prepared) return Err{std::move(prepared).error()};
    // A store opened for reading only, which never marks an access, searches the bucket files
    // it has not loaded where they lie.
    const bool in_place = searches_in_place();
    for (;;) {
        const std::uint64_t n = group.fan_out.load(std::memory_order_acquire);
        const std::size_t b = route_bucket(address.hash.bytes[1], n);
        BucketSlot& slot = group.slot(b);
        std::shared_lock<FairSharedMutex> held(slot.lock);
        // The slot was chosen before its lock was held. With n = 1 every address belongs to bucket
        // 0; if the count grew while this thread waited, the entry may now lie in another bucket
        // and the search would miss it.
        if (group.fan_out.load(std::memory_order_acquire) != n) continue;
        if (!slot.bucket.loaded && root_ && !slot.bucket.view) {
            // A thread cannot go from a shared to an exclusive hold on the same lock without
            // blocking on itself. Another thread may load the bucket or change the fan-out in the
            // gap, so the conditions are tested again below.
            held.unlock();
            {
                std::unique_lock<FairSharedMutex> writing(slot.lock);
                ImmutableStoreBucket& bucket = slot.bucket;
                if (group.fan_out.load(std::memory_order_acquire) == n && !bucket.loaded && !bucket.view) {
                    // A view is tried once per bucket; if it cannot be opened, the bucket is
                    // loaded in full instead.
                    if (in_place && !bucket.view_tried) view_bucket_file(bucket, g, static_cast<std::uint8_t>(b));
                    if (!bucket.view) {
                        auto r = deserialize_bucket(bucket, *root_, g, static_cast<std::uint8_t>(b), group.dirty);
                        if (!r) return Err{std::move(r).error()};
                    }
                }
            }
            continue;  // take the read hold again and look at the fan-out once more
        }
        Found result;
        result.group = g;
        // The check above lets an unloaded bucket of a store on disk through only when it has a
        // view, so the dereference below holds.
        if (!slot.bucket.loaded && root_) {
            // Unloaded with a view: nothing here is written, so the entry is only copied.
            const BucketFileView& view = *slot.bucket.view;
            BucketLookup found = view.lookup(partition, address, depth);
            result.found = found.found;
            if (found.found != StoreMatch::MatchNone) {
                const ImmutableStoreEntry entry = view.entry(found.position);
                // Only the flag is passed on, so the entry's sizes and pack location do not reach
                // the caller, though the match depth is still reported.
                if (entry.data.flags & flag::obliterated) {
                    result.data.flags = flag::obliterated;
                } else {
                    result.data = entry.data;
                }
            }
            return result;
        }
        BucketLookup found = lookup(slot.bucket, partition, address, depth);
        result.found = found.found;
        // Copied on a miss too, since that is when get needs it to explain the loss.
        result.bucket_damage = slot.bucket.damage;
        if (found.found != StoreMatch::MatchNone) {
            // The position counts within the index, which in turn names the entry: position 2 with
            // index[2] = 7 reads entries[7].
            ImmutableStoreEntry& entry = slot.bucket.entries[slot.bucket.index[found.position]];
            if (entry.data.flags & flag::obliterated) {
                result.data.flags = flag::obliterated;
            } else {
                if (options_.access_tracking) {
                    // Readers share the bucket, so the time is written as one atomic store.
                    std::atomic_ref<std::uint64_t>(entry.data.last_access).store(now_seconds(), std::memory_order_release);
                    // Set after the time, with release order, so that a thread that acquires the
                    // flag also sees the new time. While it is set, keep_for_next_opening passes
                    // the group over.
                    group.dirty[b].store(1, std::memory_order_release);
                }
                result.data = entry.data;
                result.data.last_access = std::atomic_ref<std::uint64_t>(entry.data.last_access).load(std::memory_order_acquire);
            }
        }
        return result;
    }
}

// The caller holds the slot's lock exclusively. The attempt is recorded even when opening fails,
// which also makes looked_at_names include this file.
void LocalImmutableStore::view_bucket_file(ImmutableStoreBucket& bucket, std::uint8_t g, std::uint8_t b) {
    bucket.view_tried = true;
    bucket.view = BucketFileView::open_in(index_folder_, bucket_file_name(g, b).c_str());
}

// A miss is a successful answer of MatchNone; errors are kept for an invalid depth or a group or
// bucket that cannot be read.
Result<StoreMatch, StoreError> LocalImmutableStore::exist(const Context& partition, const Address& address,
                                                          StoreMatch match) {
    auto found = find(partition, address, match);
    if (!found) {
        return Err{StoreError::internal_with_context(std::move(found).error().traced(),
                                                     "Failed to query immutable store " + address.hash.to_string() + ".")};
    }
    return found.value().found;
}

// Answers follow the order of the addresses, duplicates included. The first error discards those
// already gathered. Each address is looked up under its own hold, so the batch is no snapshot of
// one moment.
Result<std::vector<StoreMatch>, StoreError> LocalImmutableStore::exist_batch(const Context& partition,
                                                                             std::span<const Address> addresses,
                                                                             StoreMatch match) {
    std::vector<StoreMatch> answers;
    answers.reserve(addresses.size());
    for (const Address& address : addresses) {
        auto r = exist(partition, address, match);
        if (!r) return Err{std::move(r).error()};
        answers.push_back(r.value());
    }
    return answers;
}

// Describes the fragment without reading its payload. A miss is not an error here, so callers must
// check the returned match before relying on the fragment.
Result<std::pair<Fragment, StoreMatch>, StoreError> LocalImmutableStore::query(const Context& partition,
                                                                               const Address& address,
                                                                               StoreMatch match) {
    auto found = find(partition, address, match);
    if (!found) {
        return Err{StoreError::internal_with_context(std::move(found).error().traced(),
                                                     "Failed to query immutable store " + address.hash.to_string() + ".")};
    }
    const ImmutableData& data = found.value().data;
    Fragment fragment;
    fragment.flags = data.flags;
    // Pack file 0 stands for no payload stored locally; get answers such an entry with
    // payload_not_found.
    if (data.pack_file != 0) fragment.flags |= flag::local_payload;
    if (options_.remote_marking) fragment.flags |= flag::on_remote;
    fragment.size_payload = data.size_payload;
    fragment.size_content = data.size_content;
    return std::make_pair(fragment, found.value().found);
}

Result<std::pair<Fragment, SharedBytes>, StoreError> LocalImmutableStore::get(const Context& partition,
                                                                              const Address& address,
                                                                              StoreMatch match) {
    PackStore& pack_store = group(address.hash.bytes[0]).pack_store;
    for (;;) {
        // Compaction may move the payload and empty its old pack file (which then takes new
        // payloads) between the lookup and the read; a read that overlapped that is repeated
        // with the entry's new location.
        const std::uint64_t truncations = pack_store.truncations();
        auto found = find(partition, address, match);
        if (!found) {
            return Err{StoreError::internal_with_context(std::move(found).error().traced(),
                                                         "Failed to query immutable store for get " +
                                                             address.hash.to_string() + ".")};
        }
        // The depth must be exactly the one asked for; any other match counts as not found.
        if (found.value().found != match) {
            // What a bucket file reset as corrupt held is lost: the read says where and why.
            if (const auto& damage = found.value().bucket_damage) {
                return Err{StoreError::internal("Not found in the immutable store at " + root_->string() + ": " +
                                                *damage + "; the entries it held are lost")};
            }
            return Err{StoreError::address_not_found(address)};
        }
        const ImmutableData& data = found.value().data;
        Fragment header;
        header.flags = data.flags | (options_.remote_marking ? flag::on_remote : 0);
        header.size_payload = data.size_payload;
        header.size_content = data.size_content;
        if (data.pack_file == 0) return Err{StoreError::payload_not_found()};
        // Checked with the recorded size before that size is used for the read; the check after
        // the read uses the number of bytes that came back.
        if (auto r = validate_fragment_payload(header, header.size_payload); !r) return Err{std::move(r).error()};
        auto payload = load(pack_store, data);
        // Tested before the payload's own result, because an overlapped read may have failed or
        // returned another payload's bytes. If the count was 3 before the lookup and is 4 now,
        // either outcome is dropped and the lookup starts again.
        if (pack_store.truncations() != truncations) continue;
        if (!payload) {
            return Err{StoreError::internal_with_context(std::move(payload).error().traced(),
                                                         "Failed to load payload from local storage.")};
        }
        if (auto r = validate_fragment_payload(header, payload.value().size()); !r) return Err{std::move(r).error()};
        return std::make_pair(header, std::move(payload).value());
    }
}

Result<SharedBytes, LocalImmutableStoreError> LocalImmutableStore::load(PackStore& pack_store, const ImmutableData& data) {
    if (data.pack_file == 0) return Err{LocalImmutableStoreError::internal("Load failed, no data stored locally")};
    // The length read is the payload's stored size; size_content plays no part.
    auto bytes = pack_store.load(data.pack_file, data.pack_offset, data.size_payload);
    if (!bytes) return Err{LocalImmutableStoreError::wrap(std::move(bytes).error().traced(), "Read from packstore failed")};
    return std::move(bytes).value();
}

// Takes and drops a shared hold on each bucket in turn. The timeout applies to each bucket, not to
// the whole call: with 256 buckets and 10 ms, one group alone may take up to about 2.5 seconds and
// still pass.
bool LocalImmutableStore::is_available(std::chrono::nanoseconds timeout) {
    for (unsigned g = 0; g < 256; ++g) {
        ImmutableStoreGroup* group = existing_group(static_cast<std::uint8_t>(g));
        // A group not set up yet has had no bucket read or written, so none of its locks is held.
        if (!group || !group->disk.load().set_up()) continue;
        std::uint64_t n = group->fan_out.load(std::memory_order_acquire);
        for (std::uint64_t b = 0; b < n; ++b) {
            BucketSlot& slot = group->slot(b);
            if (!slot.lock.try_lock_shared_for(timeout)) return false;
            slot.lock.unlock_shared();
        }
    }
    return true;
}

// Sums the entries held in memory and loads nothing, so buckets not yet read, or only viewed in
// place, add nothing. Obliterated entries still in a bucket are counted.
std::optional<std::uint64_t> LocalImmutableStore::fragment_count() {
    std::uint64_t total = 0;
    for (unsigned g = 0; g < 256; ++g) {
        const ImmutableStoreGroup* group = existing_group(static_cast<std::uint8_t>(g));
        if (!group) continue;
        for (std::size_t b = 0; b < 256; ++b) {
            BucketSlot* slot = group->existing_slot(b);
            if (!slot) continue;
            // One bucket is held at a time, so the total may mix moments when writers are active.
            std::shared_lock<FairSharedMutex> held(slot->lock);
            total += slot->bucket.entries.size();
        }
    }
    return total;
}

}  // namespace drav_storage::local
