#pragma once
// The single entry through which a writer stores one fragment: check it, skip it when the
// store already holds it well enough, and otherwise lead its store or wait for the leader
// of the same (partition, address). Inline without a tracker; with one, the work runs as
// tracked background tasks and failures reach the tracker's await_all.
#include <memory>

#include "drav_storage/write/store_leader.h"

namespace drav_storage {

// Whether a query result shows the fragment as stored for this writer.
bool already_stored(const QueryResult& stored, bool keep_local, bool has_session);

drav_base::runtime::Task<Result<WriteResult, StorageError>> store_fragment(
    SharedBytes content, drav_base::Context partition, drav_base::Address address, Fragment fragment,
    MemoryPermit memory_permit, std::shared_ptr<ImmutableStore> store, std::shared_ptr<StorageSession> session,
    std::shared_ptr<WriteTracker> tracker, bool keep_local);

// Hashes `bytes` into its address under `context` and stores them as one fragment with a
// fragment memory permit held; in hash-only mode gives the address and stores nothing.
drav_base::runtime::Task<Result<WriteResult, StorageError>> hash_and_store(
    SharedBytes bytes, Fragment header, drav_base::Context partition, drav_base::Context context,
    std::shared_ptr<ImmutableStore> store, std::shared_ptr<StorageSession> session,
    std::shared_ptr<WriteTracker> tracker, bool keep_local, bool hash_only);

// The tracked wait for another leader: succeeds only when the store then holds the fragment.
drav_base::runtime::Task<Status<StorageError>> follower_future(std::shared_ptr<ImmutableStore> store,
                                                               drav_base::Context partition,
                                                               drav_base::Address address, CancellationToken token);

}  // namespace drav_storage
