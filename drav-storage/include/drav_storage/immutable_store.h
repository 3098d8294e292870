#pragma once
// The interface of a content-addressed store of fragments, keyed by (partition, address).
// Every operation may be called from any thread at any time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "drav_base/types/hash.h"
#include "drav_storage/fragment.h"
#include "drav_storage/result.h"
#include "drav_storage/shared_bytes.h"
#include "drav_storage/store_error.h"
#include "drav_storage/store_match.h"

namespace drav_storage {

using drav_base::Address;
using drav_base::Context;

class ImmutableStore {
public:
    virtual ~ImmutableStore() = default;

    virtual bool is_local() const = 0;
    // True when every bucket could be locked for reading, each within the timeout.
    virtual bool is_available(std::chrono::nanoseconds timeout) = 0;
    virtual Result<StoreMatch, StoreError> exist(const Context& partition, const Address& address, StoreMatch match) = 0;
    virtual Result<std::vector<StoreMatch>, StoreError> exist_batch(const Context& partition,
                                                                      std::span<const Address> addresses,
                                                                      StoreMatch match) = 0;
    virtual Result<std::pair<Fragment, StoreMatch>, StoreError> query(const Context& partition, const Address& address,
                                                                       StoreMatch match) = 0;
    virtual Result<std::pair<Fragment, SharedBytes>, StoreError> get(const Context& partition, const Address& address,
                                                                      StoreMatch match) = 0;
    virtual Status<StoreError> put(const Context& partition, const Address& address, Fragment fragment,
                                   std::optional<SharedBytes> payload, bool force) = 0;
    // No bound (the empty value) for a store that takes batches of any size.
    virtual std::optional<std::size_t> max_query_batch() const = 0;
    virtual Status<StoreError> flush(bool durable) = 0;
    virtual std::optional<std::uint64_t> fragment_count() = 0;
    virtual Status<StoreError> copy(const Context& partition, const Address& address, const Context& target_partition,
                                    const Context& target_context, bool on_remote) = 0;
};

}  // namespace drav_storage
