#include "drav_storage/read/load_fragment.h"

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <xxhash.h>

#include "drav_base/log/log.h"
#include "drav_storage/compression/compress.h"
#include "drav_storage/content_hash/hash.h"
#include "drav_storage/read/decompress_and_verify.h"
#include "drav_storage/write/cancellation_token.h"
#include "drav_storage/write/in_flight.h"

namespace drav_storage::read {

namespace rt = drav_base::runtime;
namespace kinds = drav_base::error;

namespace {

constexpr std::string_view kTarget = "drav_storage::read";
constexpr int kMaxReconnections = 5;

std::atomic<std::uint64_t> g_remote_fetch_inflight{0};

// Counts one run of the remote fetch for as long as it lives, also when it is abandoned.
class RemoteFetchCount {
public:
    RemoteFetchCount() { g_remote_fetch_inflight.fetch_add(1, std::memory_order_relaxed); }
    ~RemoteFetchCount() { g_remote_fetch_inflight.fetch_sub(1, std::memory_order_relaxed); }
    RemoteFetchCount(const RemoteFetchCount&) = delete;
    RemoteFetchCount& operator=(const RemoteFetchCount&) = delete;
};

bool is_not_supported(const StorageError& error) { return error.get<kinds::NotSupported>() != nullptr; }

// Concurrent loads of one missing fragment share one remote fetch: the first runs it, the
// others wait for its outcome. A fetch whose leader is abandoned ends without an outcome,
// and its followers fetch for themselves.
struct Flight {
    CancellationToken done;
    std::optional<LoadResult> outcome;
};

using FlightKey = std::array<std::uint8_t, 64>;

FlightKey flight_key(const drav_base::Context& partition, const drav_base::Address& address) {
    FlightKey key{};
    std::memcpy(key.data(), partition.bytes.data(), 16);
    const auto bytes = address.to_bytes();
    std::memcpy(key.data() + 16, bytes.data(), bytes.size());
    return key;
}

std::mutex& flights_mutex() {
    static std::mutex* mu = new std::mutex();
    return *mu;
}

// Never destroyed: fetches may end after static destruction began.
std::map<FlightKey, std::shared_ptr<Flight>>& flights() {
    static auto* table = new std::map<FlightKey, std::shared_ptr<Flight>>();
    return *table;
}

// Leads one flight: removes it from the table and wakes the followers when dropped, with or
// without an outcome.
class FlightLead {
public:
    FlightLead(FlightKey key, std::shared_ptr<Flight> flight) : key_(key), flight_(std::move(flight)) {}
    FlightLead(const FlightLead&) = delete;
    FlightLead& operator=(const FlightLead&) = delete;
    ~FlightLead() {
        {
            std::lock_guard lock(flights_mutex());
            auto it = flights().find(key_);
            if (it != flights().end() && it->second == flight_) flights().erase(it);
        }
        flight_->done.cancel();
    }
    void finish(const LoadResult& outcome) { flight_->outcome = outcome; }

private:
    FlightKey key_;
    std::shared_ptr<Flight> flight_;
};

// Joins the flight of a fragment, or leads it when none is under way.
std::pair<std::shared_ptr<Flight>, bool> join_flight(const FlightKey& key) {
    std::lock_guard lock(flights_mutex());
    auto [it, inserted] = flights().try_emplace(key, nullptr);
    if (inserted) it->second = std::make_shared<Flight>();
    return {it->second, inserted};
}

std::string hash_text(const drav_base::Address& address) { return address.hash.to_string(); }

enum class LocalOutcome { Found, Missing, Corrupt, Failed };

struct LocalStep {
    LocalOutcome outcome = LocalOutcome::Missing;
    std::optional<LoadResult> result;  // when found (a codec this build lacks counts as found)
    // Why the local store could not tell (a damaged store file: a level marker, a bucket file,
    // a pack file): the answer when the remote cannot give the fragment either. A copy that
    // fails its check is not the object, and counts as missing.
    std::optional<StorageError> failure;
    std::string refused;  // what the check found wrong with a corrupt copy
};

rt::Task<LocalStep> local_step(std::shared_ptr<ImmutableStore> store, drav_base::Context partition,
                               drav_base::Address address, ReadOptions options) {
    LoadResult local = co_await read_raw(store, partition, address, StoreMatch::MatchFull);
    if (!local && local.error().get<kinds::AddressNotFound>() && !options.local_isolation)
        local = co_await read_raw(store, partition, address, StoreMatch::MatchHash);
    // Whatever kept the local store from answering, the remote decides.
    if (!local) {
        if (local.error().get<kinds::AddressNotFound>()) co_return LocalStep{};
        co_return LocalStep{LocalOutcome::Failed, std::nullopt, std::move(local).error(), {}};
    }
    auto [header, payload] = std::move(local).value();
    LoadResult checked = co_await decompress_and_verify(options, address, header, std::move(payload));
    if (checked || is_not_supported(checked.error())) co_return LocalStep{LocalOutcome::Found, std::move(checked), std::nullopt, {}};
    DRAV_LOG_DEBUG(kTarget, "Fragment " + hash_text(address) +
                                " failed decompression/verification: " + checked.error().message());
    co_return LocalStep{LocalOutcome::Corrupt, std::nullopt, std::nullopt, checked.error().message()};
}

}  // namespace

std::uint64_t remote_fetch_inflight() { return g_remote_fetch_inflight.load(std::memory_order_relaxed); }

rt::Task<LoadResult> read_raw(std::shared_ptr<ImmutableStore> store, drav_base::Context partition,
                              drav_base::Address address, StoreMatch match) {
    Retry retry = store_retry();
    while (true) {
        auto got = store->get(partition, address, match);
        if (got) co_return std::move(got).value();
        const StoreError& error = got.error();
        switch (error.kind()) {
            case StoreError::Kind::SlowDown:
                if (co_await retry.wait()) continue;
                co_return Err(StorageError(kinds::SlowDown{}));
            case StoreError::Kind::AddressNotFound:
            case StoreError::Kind::PayloadNotFound:
                co_return Err(StorageError(kinds::AddressNotFound(address)));
            default:
                co_return Err(StorageError::internal_with_context(drav_error_set::StringError{error.display()},
                                                                  "store get failed"));
        }
    }
}

rt::Task<LoadResult> remote_get_retry(std::shared_ptr<StorageSession> session, drav_base::Address address,
                                      bool priority) {
    RemoteFetchCount counted;
    Retry retry = store_retry();
    int reconnections = 0;
    while (true) {
        auto fetch = priority ? session->get_priority(address) : session->get(address);
        auto got = co_await std::move(fetch);
        if (got) co_return std::move(got).value();
        ProtocolError error = std::move(got).error();
        if (error.get<kinds::SlowDown>()) {
            if (co_await retry.wait()) continue;
            co_return Err(StorageError(kinds::SlowDown{}));
        }
        StorageError converted = protocol_error_to_storage(std::move(error), address);
        if (converted.get<kinds::NotConnected>() && reconnections < kMaxReconnections) {
            ++reconnections;
            session->reset();
            if (co_await retry.wait()) continue;
        }
        co_return Err(std::move(converted));
    }
}

rt::Task<LoadResult> load_fragment(std::shared_ptr<ImmutableStore> store, drav_base::Context partition,
                                   drav_base::Address address, ReadOptions options,
                                   std::shared_ptr<StorageSession> session) {
    // The all-zero hash stands for the empty object.
    if (address.hash.is_zero()) co_return LoadedFragment{Fragment{}, SharedBytes()};

    co_await wait_for_store_in_flight(partition, address);

    bool corrupt_local = false;
    std::optional<StorageError> local_failure;
    std::string refused;
    if (options.use_local) {
        LocalStep local = co_await local_step(store, partition, address, options);
        if (local.outcome == LocalOutcome::Found) co_return std::move(*local.result);
        corrupt_local = local.outcome == LocalOutcome::Corrupt;
        local_failure = std::move(local.failure);
        refused = std::move(local.refused);
    }
    // A corrupt local copy counts as missing, but the caller is told of it when no good copy
    // comes from anywhere else: "not found" alone sends the user looking for a lost object
    // when the store holds it damaged.
    const auto not_found = [&] {
        if (!corrupt_local) return StorageError(kinds::AddressNotFound(address));
        return StorageError(kinds::AddressNotFound(
            address, "the copy in the local store failed its check: " + refused + "; no other copy could be had"));
    };

    if (!options.use_remote || !session) {
        if (local_failure) co_return Err(std::move(*local_failure));
        co_return Err(not_found());
    }

    ReadOptions remote_options = options;
    if (corrupt_local) remote_options.verify = true;
    const FlightKey key = flight_key(partition, address);
    bool heal_tried = false;
    while (true) {
        // The lead is held until this loader has checked and recorded what it fetched, so a
        // loader that comes later finds the fragment in the local store.
        std::optional<FlightLead> lead;
        std::optional<LoadResult> fetched;
        while (!fetched) {
            auto [flight, leading] = join_flight(key);
            if (!leading) {
                co_await flight->done.cancelled();
                if (flight->outcome) fetched = *flight->outcome;
                continue;
            }
            lead.emplace(key, flight);
            if (options.use_local && !corrupt_local && !heal_tried) {
                // An earlier fetch may have recorded the fragment since this loader looked.
                LocalStep local = co_await local_step(store, partition, address, options);
                if (local.outcome == LocalOutcome::Found) co_return std::move(*local.result);
                if (local.outcome == LocalOutcome::Corrupt) {
                    corrupt_local = remote_options.verify = true;
                    refused = std::move(local.refused);
                }
            }
            fetched = co_await remote_get_retry(session, address, options.priority);
            lead->finish(*fetched);
        }
        if (!*fetched) {
            // A remote that lacks the fragment says less than the local store's damage does.
            if (local_failure && fetched->error().get<kinds::AddressNotFound>()) co_return Err(std::move(*local_failure));
            if (corrupt_local && fetched->error().get<kinds::AddressNotFound>())
                co_return Err(not_found());
            co_return std::move(*fetched);
        }
        auto [header, payload] = std::move(*fetched).value();
        header.flags |= FLAG_REMOTE_HELD;
        SharedBytes received = payload;
        LoadResult checked = co_await decompress_and_verify(remote_options, address, header, std::move(payload));
        if (checked) {
            const bool record = options.cache_local || corrupt_local || (checked.value().first.flags & FLAG_KEEP_LOCAL);
            // Recording is best effort: the loaded fragment is the result either way.
            if (record) (void)store->put(partition, address, header, received, corrupt_local);
            co_return checked;
        }
        if (is_not_supported(checked.error())) co_return checked;
        if (heal_tried) {
            DRAV_LOG_ERROR(kTarget, "Fragment " + hash_text(address) + " still corrupt after heal: " +
                                        checked.error().message());
            co_return checked;
        }
        lead.reset();
        DRAV_LOG_WARN(kTarget, "Fragment " + hash_text(address) + ": " + checked.error().message() +
                                   ". Attempting heal.");
        auto verify = session->verify(address, true);
        auto answer = co_await std::move(verify);
        if (answer && answer.value().healed == VerifyAnswer::Healed::Yes) {
            DRAV_LOG_DEBUG(kTarget, "Server healed fragment " + hash_text(address) + ", retrying fetch");
            heal_tried = true;
            continue;
        }
        DRAV_LOG_ERROR(kTarget, "Server did not heal fragment " + hash_text(address));
        co_return checked;
    }
}

namespace {

// Contents decoded and checked into a placement lately, each with the stored copy it came
// from. A status in a running process reads the same unchanged state objects on every call,
// and each read would decompress the whole content and hash it again. A stored copy whose
// header and bytes are exactly those of one decoded and checked before decodes to the same
// checked content, so that content is copied out instead. The stored copy is still read
// every time: damage to it shows as a difference in its bytes and takes the read the long
// way, which refuses it. A content is kept from its second decode on (the first only marks
// its address), so that a process that reads each object once, as one call a process does,
// makes no copies. One entry a slot, by the address's hash, and small contents only: a full
// table of node blocks holds about 7 MB.
class RecentPlacements {
public:
    static constexpr std::size_t kSlots = 128;
    static constexpr std::uint64_t kMaxContent = 64 * 1024;

    // Whether `out` now holds what the stored copy `header`, `payload` decodes to, checked
    // against the address when `verified` is asked for.
    bool copy_out(const FlightKey& key, const Fragment& header, std::span<const std::uint8_t> payload, bool verified,
                  std::span<std::uint8_t> out) {
        if (out.size() > kMaxContent) return false;
        Slot& slot = slot_of(key);
        std::shared_ptr<const Entry> entry;
        {
            std::lock_guard lock(slot.mutex);
            entry = slot.entry;
        }
        if (!entry || entry->content.empty() || entry->key != key || entry->header != header ||
            (verified && !entry->verified) || entry->content.size() != out.size() ||
            entry->payload.size() != payload.size() ||
            std::memcmp(entry->payload.data(), payload.data(), payload.size()) != 0)
            return false;
        std::memcpy(out.data(), entry->content.data(), out.size());
        return true;
    }

    void add(const FlightKey& key, const Fragment& header, std::span<const std::uint8_t> payload, bool verified,
             std::span<const std::uint8_t> content) {
        if (content.size() > kMaxContent || payload.size() > kMaxContent) return;
        auto entry = std::make_shared<Entry>();
        entry->key = key;
        entry->header = header;
        entry->verified = verified;
        entry->payload_size = payload.size();
        entry->payload_digest = XXH3_64bits(payload.data(), payload.size());
        Slot& slot = slot_of(key);
        bool again = false;
        {
            std::lock_guard lock(slot.mutex);
            const std::shared_ptr<const Entry>& marked = slot.entry;
            again = marked && marked->key == key && marked->header == header &&
                    marked->payload_size == entry->payload_size && marked->payload_digest == entry->payload_digest;
        }
        if (again) {
            entry->payload.assign(payload.begin(), payload.end());
            entry->content.assign(content.begin(), content.end());
        }
        std::lock_guard lock(slot.mutex);
        slot.entry = std::move(entry);
    }

private:
    struct Entry {
        FlightKey key{};
        Fragment header;
        bool verified = false;
        std::size_t payload_size = 0;
        std::uint64_t payload_digest = 0;
        // Empty while the address is only marked.
        std::vector<std::uint8_t> payload;
        std::vector<std::uint8_t> content;
    };
    struct Slot {
        std::mutex mutex;
        std::shared_ptr<const Entry> entry;
    };

    // The address's hash is spread evenly already; its first bytes pick the slot.
    Slot& slot_of(const FlightKey& key) { return slots_[(key[16] | (std::size_t{key[17]} << 8)) % kSlots]; }

    std::array<Slot, kSlots> slots_;
};

// Never destroyed: loads run on tasks that can outlive static destruction.
RecentPlacements& recent_placements() {
    static auto* const recent = new RecentPlacements();
    return *recent;
}

// The decoding and check of `load_local_into` once no store of the address is in flight.
bool place_checked(ImmutableStore& store, const drav_base::Context& partition, const drav_base::Address& address,
                   const ReadOptions& options, const Placement& place) {
    auto got = store.get(partition, address, StoreMatch::MatchFull);
    if (!got && !options.local_isolation &&
        (got.error().kind() == StoreError::Kind::AddressNotFound || got.error().kind() == StoreError::Kind::PayloadNotFound))
        got = store.get(partition, address, StoreMatch::MatchHash);
    if (!got) return false;
    const auto& [header, payload] = got.value();
    if ((header.flags & FLAG_FRAGMENTED) || header.size_content == 0) return false;
    if (options.max_size && header.size_content > *options.max_size) return false;
    const std::span<std::uint8_t> out = place(header.size_content);
    if (out.empty() || out.size() != header.size_content) return false;
    const FlightKey key = flight_key(partition, address);
    if (recent_placements().copy_out(key, header, payload.span(), options.verify, out)) return true;
    if (is_compressed(header)) {
        if (!decompress_to(header, payload.span(), out)) return false;
    } else {
        if (payload.size() != out.size()) return false;
        std::memcpy(out.data(), payload.data(), out.size());
    }
    if (options.verify && hash::hash_slice(out) != address.hash) {
        DRAV_LOG_DEBUG(kTarget, "Fragment " + hash_text(address) + " failed verification when decoded in place");
        return false;
    }
    recent_placements().add(key, header, payload.span(), options.verify, out);
    return true;
}

}  // namespace

rt::Task<bool> load_local_into(std::shared_ptr<ImmutableStore> store, drav_base::Context partition,
                               drav_base::Address address, ReadOptions options, const Placement& place) {
    if (address.hash.is_zero() || !options.use_local) co_return false;
    co_await wait_for_store_in_flight(partition, address);
    co_return place_checked(*store, partition, address, options, place);
}

bool load_local_into_now(ImmutableStore& store, const drav_base::Context& partition, const drav_base::Address& address,
                         const ReadOptions& options, const Placement& place) {
    if (address.hash.is_zero() || !options.use_local) return false;
    if (store_in_flight(partition, address)) return false;
    return place_checked(store, partition, address, options, place);
}

}  // namespace drav_storage::read
