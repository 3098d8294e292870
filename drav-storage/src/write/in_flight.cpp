#include "drav_storage/write/in_flight.h"

#include <array>
#include <atomic>
#include <cstring>

#include <oneapi/tbb/concurrent_hash_map.h>

namespace drav_storage {

namespace {

using Key = std::array<std::uint8_t, 64>;

struct KeyCompare {
    static std::size_t hash(const Key& key) {
        std::size_t a, b;
        std::memcpy(&a, key.data() + 16, sizeof a);  // the fragment hash is uniform
        std::memcpy(&b, key.data(), sizeof b);
        return a ^ (b * 0x9e3779b97f4a7c15ull);
    }
    static bool equal(const Key& x, const Key& y) { return x == y; }
};

using Table = tbb::concurrent_hash_map<Key, CancellationToken, KeyCompare>;

// Never destroyed: guards may be dropped by tasks that outlive static destruction.
Table& table() {
    static Table* created = new Table();
    return *created;
}

// Entries in the table. Nearly every read asks whether its key is being stored while nothing
// is, and a lookup in the shared table takes the lock of one of its few buckets: with many
// readers that lock's cache line moved between the cores on every read. An entry is counted
// before it is visible and uncounted once it is gone, so a reader that sees none has nothing to
// wait for (as it would have had if it had looked a moment earlier).
std::atomic<std::uint64_t> g_entries{0};

Key make_key(const drav_base::Context& partition, const drav_base::Address& address) {
    Key key{};
    std::memcpy(key.data(), partition.bytes.data(), 16);
    auto bytes = address.to_bytes();
    std::memcpy(key.data() + 16, bytes.data(), bytes.size());
    return key;
}

}  // namespace

StoreInFlightGuard::~StoreInFlightGuard() {
    if (!owns_) return;
    Table& t = table();
    std::optional<CancellationToken> token;
    {
        Table::accessor entry;
        if (t.find(entry, make_key(partition_, address_))) {
            token = entry->second;
            t.erase(entry);
            g_entries.fetch_sub(1, std::memory_order_release);
        }
    }
    // The entry is gone before anyone wakes, so a woken writer starts a fresh one.
    if (token) token->cancel();
}

std::variant<StoreInFlightGuard, CancellationToken> try_acquire_in_flight(const drav_base::Context& partition,
                                                                         const drav_base::Address& address) {
    Table& t = table();
    Table::accessor entry;
    g_entries.fetch_add(1, std::memory_order_acq_rel);
    if (t.insert(entry, make_key(partition, address))) {
        entry->second = CancellationToken();
        return StoreInFlightGuard(partition, address);
    }
    g_entries.fetch_sub(1, std::memory_order_release);
    return entry->second;
}

std::optional<CancellationToken> store_in_flight(const drav_base::Context& partition, const drav_base::Address& address) {
    if (g_entries.load(std::memory_order_acquire) == 0) return std::nullopt;
    Table::const_accessor entry;
    if (table().find(entry, make_key(partition, address))) return entry->second;
    return std::nullopt;
}

drav_base::runtime::Task<void> wait_for_store_in_flight(drav_base::Context partition, drav_base::Address address) {
    std::optional<CancellationToken> token = store_in_flight(partition, address);
    if (token) co_await token->cancelled();
}

}  // namespace drav_storage
