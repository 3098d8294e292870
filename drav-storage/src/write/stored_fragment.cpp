#include "drav_storage/write/stored_fragment.h"

#include "drav_storage/content_hash/hash.h"
#include "drav_storage/write/store_fragment.h"

namespace drav_storage {

namespace rt = drav_base::runtime;

rt::Task<StoredFragmentResult> hash_and_store_fragment(SharedBytes bytes, std::uint64_t index, std::uint64_t offset,
                                                       Fragment header, drav_base::Context partition,
                                                       drav_base::Context context, std::shared_ptr<ImmutableStore> store,
                                                       std::shared_ptr<StorageSession> session,
                                                       std::shared_ptr<WriteTracker> tracker, bool keep_local,
                                                       bool hash_only) {
    drav_base::Address address(hash::hash_slice(bytes.span()), context);
    if (hash_only) co_return StoredFragment{index, offset, address};
    auto permit = co_await concurrency::acquire_fragment_memory_permit(bytes.size());
    auto stored = co_await store_fragment(std::move(bytes), partition, address, header, std::move(permit),
                                          std::move(store), std::move(session), std::move(tracker), keep_local);
    if (!stored) co_return Err(std::move(stored).error());
    co_return StoredFragment{index, offset, stored.value().first};
}

}  // namespace drav_storage
