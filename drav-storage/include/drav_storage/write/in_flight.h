#pragma once
// The process-wide table of fragment stores in flight, keyed by (partition, address): at most
// one leader per key stores a fragment, and other writers and readers wait for it to end.
#include <optional>
#include <variant>

#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_storage/write/cancellation_token.h"

namespace drav_storage {

// Owns one key of the table; dropping it removes the entry, then wakes every waiter.
class StoreInFlightGuard {
public:
    StoreInFlightGuard(const drav_base::Context& partition, const drav_base::Address& address)
        : partition_(partition), address_(address) {}
    StoreInFlightGuard(StoreInFlightGuard&& other) noexcept
        : partition_(other.partition_), address_(other.address_), owns_(std::exchange(other.owns_, false)) {}
    StoreInFlightGuard& operator=(StoreInFlightGuard&&) = delete;
    StoreInFlightGuard(const StoreInFlightGuard&) = delete;
    ~StoreInFlightGuard();

private:
    drav_base::Context partition_;
    drav_base::Address address_;
    bool owns_ = true;
};

// The guard when the caller now leads; else the token of the leader's entry.
std::variant<StoreInFlightGuard, CancellationToken> try_acquire_in_flight(const drav_base::Context& partition,
                                                                         const drav_base::Address& address);

// The token of the store of this key in flight now, if any, without waiting for it.
std::optional<CancellationToken> store_in_flight(const drav_base::Context& partition, const drav_base::Address& address);

// Returns once the store of this key in flight now (if any) has ended.
drav_base::runtime::Task<void> wait_for_store_in_flight(drav_base::Context partition, drav_base::Address address);

}  // namespace drav_storage
