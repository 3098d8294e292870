/*
 * Runs hash_and_store on one fragment and labels the outcome with the fragment's index and offset,
 * so that results finishing in another order can still be put in place.
 */
#include "drav_storage/write/stored_fragment.h"

#include "drav_storage/write/store_fragment.h"

namespace drav_storage {

namespace rt = drav_base::runtime;

rt::Task<StoredFragmentResult> hash_and_store_fragment(SharedBytes bytes, std::uint64_t index, std::uint64_t offset,
                                                       Fragment header, drav_base::Context partition,
                                                       drav_base::Context context, std::shared_ptr<ImmutableStore> store,
                                                       std::shared_ptr<StorageSession> session,
                                                       std::shared_ptr<WriteTracker> tracker, bool keep_local,
                                                       bool hash_only) {
    auto stored = co_await hash_and_store(std::move(bytes), header, partition, context, std::move(store),
                                          std::move(session), std::move(tracker), keep_local, hash_only);
    if (!stored) co_return Err(std::move(stored).error());
    // The index and offset pass through untouched. An error returned above carries neither, so the
    // caller has to know which fragment it was waiting for.
    co_return StoredFragment{index, offset, stored.value().first};
}

}  // namespace drav_storage
