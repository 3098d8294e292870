#pragma once
// A repository's two stores written to disk together, in the order that keeps every record of
// the mutable store behind the immutable entries it names.

#include <optional>

#include "drav_storage/store_error.h"
#include "drav_storage/local/immutable_store.h"
#include "drav_storage/local/mutable_store.h"

namespace drav_storage::local {

// Flushes the immutable store (durably whenever the mutable store is flushed too) and the
// mutable store, when one is given. The mutable store's bucket files are written and synced
// under their temporary names while the immutable store's flush runs, and each is renamed into
// place only once that flush has made its entries durable: after a crash, a record never names
// an entry the disk lacks, and the two stores' waits for the disk overlap. When the immutable
// flush fails, no bucket of the mutable store is published; both stores keep what they did not
// write marked dirty for the next flush. Answers the immutable store's failure first.
std::optional<StoreError> flush_in_order(LocalImmutableStore& immutable, LocalMutableStore* mutable_store, bool durable);

}  // namespace drav_storage::local
