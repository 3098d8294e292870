// Writes of the local immutable store: put, the internal store step, copy and the write
// verification.
#include <mutex>

#include "drav_storage/content_hash/hash.h"
#include "drav_storage/local/immutable_store.h"
#include "drav_storage/local/store_log.h"

namespace drav_storage::local {

namespace {

// Goes to the log only; the error that verify_payload returns carries its own shorter text.
std::string verify_failure_text(const std::string& what) {
    // The captured location stands in for a stack trace: the store's own frames are fixed.
    return "Store write verify failed: " + what + "\n    at drav_storage::local::LocalImmutableStore::store";
}

}  // namespace

// On success the slot's lock is held exclusively and passes to the caller, who must release it;
// store and copy both adopt it into a unique_lock. On an error no lock is held. The second part of
// the pair is the bucket's number, which the caller needs to set the matching dirty mark.
Result<std::pair<BucketSlot*, std::size_t>, LocalImmutableStoreError> LocalImmutableStore::lock_bucket_for_write(
    std::uint8_t g, std::uint8_t h1) {
    // Writes go to a group that is set up, in a store whose bucket file version is known, so
    // that a flush finds the levels and the version as they are on disk.
    if (auto prepared = prepare_for_write(g); !prepared) return Err{std::move(prepared).error()};
    ImmutableStoreGroup& group = this->group(g);
    for (;;) {
        const std::uint64_t n = group.fan_out.load(std::memory_order_acquire);
        const std::size_t b = route_bucket(h1, n);
        BucketSlot& slot = group.slot(b);
        slot.lock.lock();
        // The fan-out may have changed while this thread waited for the lock, and then h1 may
        // route to another bucket. The lock is dropped and the route worked out again, because an
        // entry written to the old bucket would not be found by lookups that use the new fan-out.
        if (group.fan_out.load(std::memory_order_acquire) != n) {
            slot.lock.unlock();
            continue;
        }
        // A bucket is read from disk on first use, under the lock just taken, so that two writers
        // cannot both load it. Without a root there is no file to read and the bucket is used as
        // it stands.
        if (!slot.bucket.loaded && root_) {
            auto r = deserialize_bucket(slot.bucket, *root_, g, static_cast<std::uint8_t>(b), group.dirty);
            if (!r) {
                slot.lock.unlock();
                return Err{std::move(r).error()};
            }
        }
        return std::make_pair(&slot, b);
    }
}

// Reads the payload back from the pack store at the location in data, hashes it and compares the
// result with the address. It touches no index entry, so the caller decides what a failure means
// for the bucket.
Status<LocalImmutableStoreError> LocalImmutableStore::verify_payload(ImmutableStoreGroup& group, const Address& address,
                                                                     const ImmutableData& data,
                                                                     std::uint64_t size_content) {
    // The detailed reason goes to the log, while the caller gets the general message, wrapped
    // around the inner error when there is one. A plain hash mismatch has no inner error.
    auto fail = [&](const std::string& what, std::optional<TracedError> inner) -> Status<LocalImmutableStoreError> {
        store_log(LogLevel::Warn, immutable_store_log_target, verify_failure_text(what));
        if (inner) return Err{LocalImmutableStoreError::wrap(std::move(*inner), "Failed to verify written data")};
        return Err{LocalImmutableStoreError::internal("Failed to verify written data")};
    };
    auto payload = load(group.pack_store, data);
    if (!payload) return fail(payload.error().display(), payload.error().traced());
    // The content's hash: the payload as read, or what it decompresses to when it is compressed.
    Fragment header{data.flags, data.size_payload, size_content};
    auto computed = hash::hash_fragment(header, payload.value().span());
    if (!computed) return fail(computed.error().message(), TracedError::from_message(computed.error().message()));
    if (computed.value() != address.hash) {
        return fail("Hash verification failed " + address.hash.to_string() + " != " + computed.value().to_string(),
                    std::nullopt);
    }
    return {};
}

// Does its own lookup under the bucket's write lock and relies on nothing put found earlier, since
// the entry may have changed in between. The order is lookup, choice of action, payload bytes,
// verification, entry, neighbours with the same hash, dirty mark.
Status<LocalImmutableStoreError> LocalImmutableStore::store(const WriteRequest& request) {
    const Fragment& fragment = request.fragment;
    if (fragment.size_payload == 0) return Err{LocalImmutableStoreError::internal("Invalid payload")};
    if (fragment.size_payload > FRAGMENT_SIZE_THRESHOLD) {
        return Err{LocalImmutableStoreError::internal("fragment size_payload " + std::to_string(fragment.size_payload) +
                                                      " exceeds FRAGMENT_SIZE_THRESHOLD " +
                                                      std::to_string(FRAGMENT_SIZE_THRESHOLD))};
    }
    // The entry records size_payload, and a later load reads exactly that many bytes from the
    // offset. With a 900-byte buffer and a size_payload of 1000, the load would take in 100 bytes
    // of whatever follows.
    if (request.payload && request.payload->size() != fragment.size_payload) {
        return Err{LocalImmutableStoreError::internal("fragment payload length mismatch on store: buffer " +
                                                      std::to_string(request.payload->size()) + " vs size_payload " +
                                                      std::to_string(fragment.size_payload))};
    }

    // The first hash byte picks the group and the second is routed to a bucket inside it: a hash
    // starting 3a 7f goes to group 0x3a with h1 0x7f.
    const std::uint8_t g = request.address.hash.bytes[0];
    ImmutableStoreGroup& group = this->group(g);
    auto locked = lock_bucket_for_write(g, request.address.hash.bytes[1]);
    if (!locked) return Err{std::move(locked).error()};
    auto [slot, b] = locked.value();
    // Adopts the lock that lock_bucket_for_write left held, so that each early return below
    // releases it.
    std::unique_lock<FairSharedMutex> held(slot->lock, std::adopt_lock);
    ImmutableStoreBucket& bucket = slot->bucket;

    BucketLookup found = lookup(bucket, request.partition, request.address, StoreMatch::MatchFull);
    const StoreMatch k = found.found;
    // The lookup gives a place in bucket.index, and the index holds the entry's place in
    // bucket.entries; the two numbers are not interchangeable.
    ImmutableStoreEntry* existing = k != StoreMatch::MatchNone ? &bucket.entries[bucket.index[found.position]] : nullptr;
    const std::uint32_t f = fragment.flags;

    // The same hash with another content size means two different contents, for example 4096 bytes
    // stored and 5000 offered. That is refused, except over an obliterated entry, which may be
    // written again.
    if (existing && existing->data.size_content != fragment.size_content) {
        if (existing->data.flags & flag::obliterated) {
            store_log(LogLevel::Warn, immutable_store_log_target,
                      "Overwriting obliterated fragment for address: " + request.address.to_string());
        } else {
            return Err{LocalImmutableStoreError::internal(
                "Hash collision in immutable store for " + request.address.hash.to_string() + " size " +
                std::to_string(fragment.size_content) + ", previous entry has size " +
                std::to_string(existing->data.size_content))};
        }
    }

    // WritePayload appends the bytes to a pack file, Share points the new entry at bytes already
    // stored, NoPayload records an entry without a location, and Refuse ends in an error before
    // anything is written.
    enum class Action { WritePayload, Share, NoPayload, Refuse };
    Action action;
    bool replace = false;
    const bool has_payload = request.payload.has_value();
    if (k == StoreMatch::MatchFull) {
        // The XOR shows whether the entry bits differ. The payload bits stay as they are, because
        // they belong to the stored bytes, which this step does not change. The dirty mark is set
        // here since the next check may return.
        if ((existing->data.flags ^ f) & flag::entry_bits) {
            existing->data.flags = (existing->data.flags & flag::payload_bits) | (f & flag::entry_bits);
            group.dirty[b].store(1, std::memory_order_release);
        }
        // Nothing is left to do when no bytes were sent, or when the entry already has its payload
        // and no overwrite is forced.
        if (!has_payload || (!request.force && existing->data.has_local_payload())) return {};
        action = Action::WritePayload;
        // The entry for this exact address and partition exists already, so it is overwritten in
        // place; inserting would leave two entries for one key.
        replace = true;
    } else if ((k == StoreMatch::MatchPartition || k == StoreMatch::MatchHash) && request.force && has_payload) {
        // A forced write stores a fresh copy although the hash is known. It still inserts a new
        // entry, and the scan near the end moves the other entries of this hash to the new copy.
        action = Action::WritePayload;
    } else if (k == StoreMatch::MatchPartition) {
        // A match within the partition may share the stored bytes even if the caller sent none.
        // The hash-only match below needs a payload as proof of having the content, unless
        // allow_payloadless_entries is set.
        if (existing->data.has_local_payload()) action = Action::Share;
        else action = has_payload ? Action::WritePayload : Action::NoPayload;
    } else if (k == StoreMatch::MatchHash && existing->data.has_local_payload()) {
        action = has_payload || options_.allow_payloadless_entries ? Action::Share : Action::Refuse;
    } else {
        action = has_payload ? Action::WritePayload : (options_.allow_payloadless_entries ? Action::NoPayload : Action::Refuse);
    }

    if (action == Action::Refuse) {
        store_log(LogLevel::Error, immutable_store_log_target,
                  "Partial deduplication not allowed without payload proof for " + request.address.to_string());
        return Err{LocalImmutableStoreError::internal("Payload is required")};
    }

    ImmutableData d;
    d.flags = f;
    d.size_payload = fragment.size_payload;
    d.size_content = fragment.size_content;
    if (action == Action::WritePayload) {
        // The bytes are appended before an entry names them, so a failed write cannot leave a new
        // entry pointing at missing data.
        auto location = group.pack_store.store(*request.payload);
        if (!location) {
            return Err{LocalImmutableStoreError::wrap(std::move(location).error().traced(),
                                                      "Failed storing immutable data, packstore write failed")};
        }
        d.pack_file = location.value().pack_file;
        d.pack_offset = location.value().pack_offset;
    } else if (action == Action::Share) {
        // Payload bits and size must describe the bytes at the shared location, not those the
        // caller sent. If the content is stored as 1500 bytes and the request says 4096, recording
        // 4096 would make a load read past the stored payload.
        d.flags = (existing->data.flags & flag::payload_bits) | (f & flag::entry_bits);
        d.size_payload = existing->data.size_payload;
        d.pack_offset = existing->data.pack_offset;
        d.pack_file = existing->data.pack_file;
    }

    // Verified before the entry is written, so that a failed verification leaves the index as
    // it was and a retried put writes the payload again.
    if (options_.verify_write && d.pack_file != 0 && !(d.flags & flag::obliterated)) {
        if (auto r = verify_payload(group, request.address, d, d.size_content); !r) return r;
    }

    d.last_access = now_seconds();
    std::size_t q;
    // Either way q ends up as the entry's place in bucket.index, where the scan for neighbours
    // starts.
    if (replace) {
        existing->data = d;
        q = found.position;
    } else {
        insert_at(bucket, found.insertion, make_entry(request.address, request.partition, d));
        q = found.insertion;
    }

    if (d.pack_file != 0) {
        // Returns false at the first entry with another hash, which ends the scan in that
        // direction. This relies on the index keeping equal hashes next to each other. For hashes
        // A B B B C and q = 2, the scans visit 1 and 0, then 3 and 4, and only 1 and 3 can be
        // changed.
        auto repoint = [&](std::size_t position) {
            ImmutableStoreEntry& other = bucket.entries[bucket.index[position]];
            if (other.hash != request.address.hash.bytes) return false;
            if (other.data.pack_file != d.pack_file || other.data.pack_offset != d.pack_offset) {
                other.data.assign_deduplicated_payload(d);
            }
            return true;
        };
        // The test comes before the decrement, so q = 0 runs no step and the unsigned counter
        // never wraps inside the loop.
        for (std::size_t i = q; i-- > 0;) {
            if (!repoint(i)) break;
        }
        for (std::size_t i = q + 1; i < bucket.index.size(); ++i) {
            if (!repoint(i)) break;
        }
    }

    group.dirty[b].store(1, std::memory_order_release);
    // Released before scheduling, so that other users of the bucket do not wait on that call.
    held.unlock();

    // An entry marked on_remote does not bring on a flush by itself unless remote_entry_flushing
    // is set; its bucket stays marked dirty all the same.
    if (!(d.flags & flag::on_remote) || options_.remote_entry_flushing) schedule_delayed_write(g);
    return {};
}

// Looks first with find and calls store only if something has to change. Validation comes before
// both, so a fragment that fails it never reaches the index.
Status<StoreError> LocalImmutableStore::put(const Context& partition, const Address& address, Fragment fragment,
                                            std::optional<SharedBytes> payload, bool force) {
    if (fragment.flags & flag::needs_cleaning) fragment.flags &= flag::cleaning_mask;
    if (payload) {
        if (auto r = validate_fragment_payload(fragment, payload->size()); !r) return r;
    } else if (fragment.size_payload > FRAGMENT_SIZE_THRESHOLD) {
        return Err{StoreError::oversized("fragment size_payload " + std::to_string(fragment.size_payload) +
                                         " exceeds FRAGMENT_SIZE_THRESHOLD " + std::to_string(FRAGMENT_SIZE_THRESHOLD) +
                                         " on put")};
    }
    WriteRequest request{partition, address, fragment, std::move(payload), force};
    // A put of content already stored returns without writing, and the durable flush that
    // acknowledges it must still sync what earlier processes left (see sync_earlier_writes).
    if (!all_prepared_.load(std::memory_order_acquire)) written_alone_.store(true, std::memory_order_release);

    // A forced put with bytes skips the find, as its result could not prevent the write; store
    // still checks for a collision. A forced put without bytes goes on below.
    if (force && request.payload) {
        store_log(LogLevel::Debug, immutable_store_log_target, "Force overwrite fragment in local store");
        if (auto r = store(request); !r) {
            return Err{StoreError::internal_with_context(std::move(r).error().traced(),
                                                         "Failed to store in immutable store for put " +
                                                             address.hash.to_string())};
        }
        return {};
    }

    auto found = find(partition, address, StoreMatch::MatchFull);
    if (!found) {
        return Err{StoreError::internal_with_context(std::move(found).error().traced(),
                                                     "Failed to find in immutable store for put " +
                                                         address.hash.to_string() + ".")};
    }
    const StoreMatch k = found.value().found;
    const ImmutableData& e = found.value().data;
    if (k != StoreMatch::MatchNone && e.size_content != fragment.size_content) {
        if (e.flags & flag::obliterated) {
            store_log(LogLevel::Warn, immutable_store_log_target,
                      "Overwriting obliterated fragment at " + address.to_string());
        } else {
            return Err{StoreError::internal("Hash collision")};
        }
    }

    bool run_store = true;
    if (k == StoreMatch::MatchFull) {
        // A full match is written again only if it gains something: bytes for an entry that has no
        // pack file, or the on_remote mark.
        bool needs_update = (request.payload && e.pack_file == 0) ||
                            ((fragment.flags & flag::on_remote) && !(e.flags & flag::on_remote));
        // Keeps an on_remote mark the entry already has. Without this, a put that only brings the
        // missing bytes would replace the flags and lose the mark.
        if (needs_update) request.fragment.flags = fragment.flags | (e.flags & flag::on_remote);
        else run_store = force;
    }
    if (!run_store) return {};
    if (auto r = store(request); !r) {
        return Err{StoreError::internal_with_context(std::move(r).error().traced(),
                                                     "Failed to store in immutable store for put " +
                                                         address.hash.to_string() + ".")};
    }
    return {};
}

// Makes the content of one address available under another partition and context without moving
// payload bytes: the target entry names the same pack location. Both addresses have the same hash,
// hence the same bucket, so one lock covers the source and the target.
Status<StoreError> LocalImmutableStore::copy(const Context& partition, const Address& address,
                                             const Context& target_partition, const Context& target_context,
                                             bool on_remote) {
    const std::uint8_t g = address.hash.bytes[0];
    ImmutableStoreGroup& group = this->group(g);
    auto locked = lock_bucket_for_write(g, address.hash.bytes[1]);
    if (!locked) {
        return Err{StoreError::internal_with_context(
            std::move(locked).error().traced(), "Failed to deserialize storage bucket for copy " + address.hash.to_string() + ".")};
    }
    auto [slot, b] = locked.value();
    std::unique_lock<FairSharedMutex> held(slot->lock, std::adopt_lock);
    ImmutableStoreBucket& bucket = slot->bucket;

    BucketLookup source = lookup(bucket, partition, address, StoreMatch::MatchFull);
    if (source.found != StoreMatch::MatchFull) return Err{StoreError::address_not_found(address)};
    // Held by value, so that s stays the same whatever is written to the bucket below, even if
    // source and target are one entry.
    const ImmutableData s = bucket.entries[bucket.index[source.position]].data;
    const Address target_address(address.hash, target_context);
    BucketLookup target = lookup(bucket, target_partition, target_address, StoreMatch::MatchFull);

    if (target.found != StoreMatch::MatchFull) {
        ImmutableData d = s;
        // Of the source's flags only the payload bits carry over. local_payload follows from
        // whether the source has a pack file, and on_remote comes from the argument.
        d.flags = (s.flags & flag::payload_bits) | (s.pack_file != 0 ? flag::local_payload : 0) |
                  (on_remote ? flag::on_remote : 0);
        d.last_access = now_seconds();
        insert_at(bucket, target.insertion, make_entry(target_address, target_partition, d));
        group.dirty[b].store(1, std::memory_order_release);
        return {};
    }
    ImmutableData& t = bucket.entries[bucket.index[target.position]].data;
    // Changes are made on a copy and compared, so that a target already up to date does not dirty
    // the bucket. last_access is set after the comparison; set before it, the time alone would
    // count as a change.
    ImmutableData updated = t;
    updated.assign_deduplicated_payload(s);
    updated.size_content = s.size_content;
    if (on_remote) updated.flags |= flag::on_remote;
    if (updated != t) {
        updated.last_access = now_seconds();
        t = updated;
        group.dirty[b].store(1, std::memory_order_release);
    }
    return {};
}

}  // namespace drav_storage::local
