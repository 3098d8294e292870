/*
 * Flushes the immutable store beside the mutable one, whose flush gets a gate telling whether the
 * immutable entries were flushed successfully.
 */
#include "drav_storage/local/ordered_flush.h"

#include "drav_storage/local/helper_threads.h"

namespace drav_storage::local {

std::optional<StoreError> flush_in_order(LocalImmutableStore& immutable, LocalMutableStore* mutable_store, bool durable) {
    if (!mutable_store) {
        if (auto flushed = immutable.flush(durable); !flushed.ok()) return flushed.error();
        return std::nullopt;
    }
    // Durable even when the caller did not ask for it, because the gate answers for entries that
    // records may refer to.
    const Beside<Status<StoreError>> entries =
        Beside<Status<StoreError>>::start([&immutable] { return immutable.flush(true); });
    const PublishGate entries_durable = [&entries] { return entries.get().ok(); };
    auto records = mutable_store->flush(durable, entries_durable);
    // A failure of the entries is reported ahead of one from the records.
    if (const Status<StoreError>& flushed = entries.get(); !flushed.ok()) return flushed.error();
    if (!records.ok()) return records.error();
    return std::nullopt;
}

}  // namespace drav_storage::local
