// Obliteration of a fragment and of the fragments its list names.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "drav_storage/compression/compress.h"
#include "drav_storage/fragment/fragment_list.h"
#include "drav_storage/local/immutable_bucket.h"
#include "drav_storage/local/store_log.h"
#include "drav_storage/maintenance/store_maintenance.h"
#include "drav_storage/store_match.h"

namespace drav_storage::maintenance {

using drav_base::Address;
using drav_base::Context;
using drav_base::Hash;
using namespace drav_storage::local;

namespace {

// Lists of lists are shallow in practice; a deeper chain is damaged data.
constexpr std::size_t max_list_depth = 64;

// The hash's bucket and its number, write-locked and loaded; a bucket of a store without files
// counts as loaded.
Result<std::pair<BucketSlot*, std::size_t>, StoreError> lock_bucket(LocalImmutableStore& store, const Hash& h) {
    auto locked = store.lock_bucket_for_write(h.bytes[0], h.bytes[1]);
    if (!locked) {
        return Err{StoreError::internal_with_context(locked.error().traced(), "Failed to deserialize store data.")};
    }
    if (!store.root()) locked.value().first->bucket.loaded = true;
    return locked.value();
}

// What an entry's payload location holds, judged before any byte is erased or followed. Sizes
// and offsets come from bucket files, so a damaged entry could point over other fragments'
// payloads or far beyond the pack file: only bytes that are the content its address names
// count as its payload.
struct PayloadCheck {
    enum class State { Holds, Erased, Damaged } state = State::Damaged;
    SharedBytes content;               // the payload's content (decompressed) when it holds it
    std::optional<TracedError> problem;  // why it is damaged
};

PayloadCheck check_payload(PackStore& pack_store, const Address& address, const ImmutableData& data) {
    PayloadCheck check;
    const std::string where = "payload of " + std::to_string(data.size_payload) + " bytes at offset " +
                              std::to_string(data.pack_offset) + " of packfile " + std::to_string(data.pack_file);
    if (data.size_payload > FRAGMENT_SIZE_THRESHOLD) {
        check.problem = TracedError::from_message(where + " is larger than any fragment");
        return check;
    }
    auto payload = pack_store.load(data.pack_file, data.pack_offset, data.size_payload);
    if (!payload) {
        check.problem = payload.error().traced();
        return check;
    }
    const SharedBytes& bytes = payload.value();
    if ((data.flags & flag::compression_bits) == 0) {
        if (Hash::hash_buffer(bytes.span()) == address.hash) {
            check.state = PayloadCheck::State::Holds;
            check.content = bytes;
            return check;
        }
    } else if (auto decoded = decompress(Fragment{data.flags, data.size_payload, data.size_content}, bytes.span());
               decoded && Hash::hash_buffer(decoded.value().second) == address.hash) {
        check.state = PayloadCheck::State::Holds;
        check.content = SharedBytes::from_buffer(std::move(decoded).value().second);
        return check;
    }
    // Erased already: an obliteration whose marking never reached the bucket file (a crash in
    // between) left the entry pointing at zeros.
    if (std::all_of(bytes.data(), bytes.data() + bytes.size(), [](std::uint8_t b) { return b == 0; })) {
        check.state = PayloadCheck::State::Erased;
        return check;
    }
    check.problem = TracedError::from_message(where + " does not hold the content of " + address.to_string());
    return check;
}

}  // namespace

StoreMaintenance::StoreMaintenance(std::shared_ptr<LocalImmutableStore> store) : store_(std::move(store)) {}

Status<StoreError> StoreMaintenance::obliterate(const Context& partition, const Address& address,
                                                ObliterateCounts& counts) {
    if (auto r = store_->prepare_to_write(); !r) {
        return Err{StoreError::internal_with_context(std::move(r).error().traced(), "Failed to obliterate " + address.to_string())};
    }
    std::vector<Address> chain;
    return obliterate_impl(partition, address, counts, chain);
}

Status<StoreError> StoreMaintenance::obliterate_impl(const Context& partition, const Address& address,
                                                     ObliterateCounts& counts, std::vector<Address>& chain) {
    const auto start = std::chrono::steady_clock::now();
    const std::string text = address.to_string();
    store_log(LogLevel::Debug, immutable_store_log_target, "Obliterating address " + text);
    const std::uint8_t g = address.hash.bytes[0];
    ImmutableStoreGroup& group = store_->group(g);

    // Compaction copies no payload of the group while this runs, and leaves none behind that
    // this call would miss.
    std::unique_lock<std::mutex> relocation(group.relocation_lock);
    auto locked = lock_bucket(*store_, address.hash);
    if (!locked) return Err{std::move(locked).error()};
    BucketSlot* slot = locked.value().first;
    BucketLookup found = lookup(slot->bucket, partition, address, StoreMatch::MatchFull);
    store_log(LogLevel::Debug, immutable_store_log_target, "Lookup match for " + text + ": " + to_string(found.found));
    if (found.found != StoreMatch::MatchFull) {
        slot->lock.unlock();
        return Err{StoreError::address_not_found(address)};
    }

    ImmutableData data = slot->bucket.entries[slot->bucket.index[found.position]].data;
    if (data.flags & flag::fragment_list) {
        store_log(LogLevel::Debug, immutable_store_log_target, "Payload fragmented, obliterating subfragments");
        // Records are followed only from bytes that are this list: a damaged location could
        // cover other lists, whose records name fragments of other content.
        PayloadCheck list = check_payload(group.pack_store, address, data);
        if (list.state != PayloadCheck::State::Holds) {
            store_log(LogLevel::Warn, immutable_store_log_target,
                      "Failed to load fragment while obliterating address " + text + ": " +
                          (list.problem ? list.problem->display() : std::string("its payload is erased")));
        }
        // The listed fragments may live in this very bucket (or in a bucket a group growth
        // needs): they are obliterated with this bucket's lock released, and the entry is looked
        // up again afterwards.
        slot->lock.unlock();
        relocation.unlock();
        if (list.state == PayloadCheck::State::Holds) {
            const SharedBytes& bytes = list.content;
            const std::size_t records = bytes.size() / FRAGMENT_LIST_ENTRY_SIZE;
            chain.push_back(address);
            for (std::size_t r = 0; r < records; ++r) {
                Address child(FragmentListEntry::read_from(bytes.data() + r * FRAGMENT_LIST_ENTRY_SIZE).hash,
                              address.context);
                if (std::find(chain.begin(), chain.end(), child) != chain.end() || chain.size() >= max_list_depth) {
                    // A list that names itself (directly or further down) would never end.
                    store_log(LogLevel::Warn, immutable_store_log_target,
                              "Fragment list of " + text + " names " + child.to_string() + " again; not following it");
                    continue;
                }
                auto done = obliterate_impl(partition, child, counts, chain);
                if (!done) {
                    chain.pop_back();
                    // The listed fragment's failure keeps its kind (a missing one stays
                    // AddressNotFound) and its trace.
                    return Err{StoreError::forwarded(std::move(done).error(), "Failed to obliterate immutable " + text + ".")};
                }
            }
            chain.pop_back();
        }
        relocation.lock();
        locked = lock_bucket(*store_, address.hash);
        if (!locked) return Err{std::move(locked).error()};
        slot = locked.value().first;
        found = lookup(slot->bucket, partition, address, StoreMatch::MatchFull);
        if (found.found != StoreMatch::MatchFull) {
            slot->lock.unlock();
            return Err{StoreError::address_not_found(address)};
        }
    }

    std::unique_lock<FairSharedMutex> held(slot->lock, std::adopt_lock);
    ImmutableStoreBucket& bucket = slot->bucket;
    ImmutableStoreEntry& entry = bucket.entries[bucket.index[found.position]];
    const std::size_t b = locked.value().second;

    bool other_reference = false;
    auto is_other_reference = [&](std::size_t pos, bool& stop) {
        const ImmutableStoreEntry& e = bucket.entries[bucket.index[pos]];
        if (e.hash != entry.hash) {
            stop = true;
            return false;
        }
        if (e.data.flags == flag::obliterated) return false;
        stop = true;
        return true;
    };
    for (std::size_t pos = found.position; pos-- > 0;) {
        bool stop = false;
        if (is_other_reference(pos, stop)) other_reference = true;
        if (stop) break;
    }
    for (std::size_t pos = found.position + 1; !other_reference && pos < bucket.index.size(); ++pos) {
        bool stop = false;
        if (is_other_reference(pos, stop)) other_reference = true;
        if (stop) break;
    }

    if (entry.data.flags & flag::obliterated) {
        store_log(LogLevel::Warn, immutable_store_log_target, "Address " + text + " already obliterated");
        return {};
    }
    if (!other_reference && entry.data.pack_file != 0) {
        PayloadCheck payload = check_payload(group.pack_store, address, entry.data);
        if (payload.state == PayloadCheck::State::Damaged) {
            return Err{StoreError::internal_with_context(std::move(*payload.problem),
                                                         "Failed to obliterate payload from pack store.")};
        }
        if (payload.state == PayloadCheck::State::Holds) {
            store_log(LogLevel::Debug, immutable_store_log_target,
                      "Fragment payload has no other references, obliterating from packstore");
            counts.payloads.fetch_add(1);
            auto zeroed =
                group.pack_store.obliterate(entry.data.pack_file, entry.data.pack_offset, entry.data.size_payload);
            if (!zeroed) {
                return Err{StoreError::internal_with_context(zeroed.error().traced(),
                                                             "Failed to obliterate payload from pack store.")};
            }
        } else {
            store_log(LogLevel::Debug, immutable_store_log_target, "Fragment payload already erased in packstore");
        }
        // Bytes a compaction moved away from but could not give back yet hold the same content.
        auto stale = group.left_behind.find({entry.data.pack_file, entry.data.pack_offset});
        if (stale != group.left_behind.end()) {
            const PayloadRange old = stale->second;
            if (auto zeroed = group.pack_store.obliterate(old.pack_file, old.pack_offset, old.size_payload); !zeroed) {
                return Err{StoreError::internal_with_context(zeroed.error().traced(),
                                                             "Failed to obliterate payload from pack store.")};
            }
            group.left_behind.erase(stale);
        }
    }
    counts.entries.fetch_add(1);
    entry.data = ImmutableData{};
    entry.data.flags = flag::obliterated;
    group.dirty[b].store(1, std::memory_order_release);
    held.unlock();
    relocation.unlock();

    store_->schedule_delayed_write(g);
    store_->instruments().record_operation("obliterate", true, std::chrono::steady_clock::now() - start);
    return {};
}

}  // namespace drav_storage::maintenance
