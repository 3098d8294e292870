#pragma once
// The single leader that stores one fragment for every writer of the process: reuse a
// verified local copy or compress, upload to the remote session, record in the local store.
#include <memory>
#include <optional>
#include <utility>

#include "drav_base/runtime/task.h"
#include "drav_storage/errors/storage_error.h"
#include "drav_storage/immutable_store.h"
#include "drav_storage/limits/concurrency.h"
#include "drav_storage/remote/storage_session.h"
#include "drav_storage/store_match.h"
#include "drav_storage/write/in_flight.h"
#include "drav_storage/write/write_tracker.h"

namespace drav_storage {

using QueryResult = std::pair<Fragment, StoreMatch>;
using MemoryPermit = std::optional<concurrency::Permit>;

// Clears bit 18 and every undefined bit.
inline constexpr std::uint32_t REMOTE_CLEAR_MASK = 0x3B03FF;

// The store's query at MatchFull; a failure reads as no match.
QueryResult query_match_full(ImmutableStore& store, const drav_base::Context& partition,
                             const drav_base::Address& address);

drav_base::runtime::Task<Result<WriteResult, StorageError>> leader_body(
    std::shared_ptr<ImmutableStore> store, std::shared_ptr<StorageSession> session, drav_base::Context partition,
    drav_base::Address address, Fragment fragment, SharedBytes content, QueryResult existing, bool keep_local,
    MemoryPermit memory_permit, std::optional<StoreInFlightGuard> guard);

// Puts the fragment into the remote session, backing off while it asks to slow down.
drav_base::runtime::Task<Status<StorageError>> remote_put_retry(std::shared_ptr<StorageSession> session,
                                                                drav_base::Address address, Fragment fragment,
                                                                SharedBytes payload);

// Records the fragment in the local store.
drav_base::runtime::Task<Status<StorageError>> write_raw(std::shared_ptr<ImmutableStore> store,
                                                         drav_base::Context partition, drav_base::Address address,
                                                         Fragment fragment, std::optional<SharedBytes> payload);

}  // namespace drav_storage
