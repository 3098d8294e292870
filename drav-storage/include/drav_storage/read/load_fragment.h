#pragma once
// Loading one fragment: from the local immutable store when it holds a usable copy, else from
// the remote storage session; checked and decompressed as the reader's options ask. A corrupt
// local copy is replaced by a good remote one; a corrupt remote copy is healed on the server
// once and fetched again.
#include <cstdint>
#include <memory>
#include <utility>

#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_storage/errors/storage_error.h"
#include "drav_storage/immutable_store.h"
#include "drav_storage/limits/options.h"
#include "drav_storage/limits/retry.h"
#include "drav_storage/remote/storage_session.h"

namespace drav_storage::read {

// A fragment's header and its bytes (stored payload or content, as the call says).
using LoadedFragment = std::pair<Fragment, SharedBytes>;
using LoadResult = Result<LoadedFragment, StorageError>;

drav_base::runtime::Task<LoadResult> load_fragment(std::shared_ptr<ImmutableStore> store,
                                                   drav_base::Context partition, drav_base::Address address,
                                                   ReadOptions options, std::shared_ptr<StorageSession> session);

// The local record at the requested level as stored, unchecked; a missing record or one
// without its payload is `AddressNotFound`.
drav_base::runtime::Task<LoadResult> read_raw(std::shared_ptr<ImmutableStore> store, drav_base::Context partition,
                                              drav_base::Address address, StoreMatch match);

// One remote fetch as the remote stores the fragment, with back-off and at most five
// reconnections.
drav_base::runtime::Task<LoadResult> remote_get_retry(std::shared_ptr<StorageSession> session,
                                                      drav_base::Address address, bool priority);

// Remote fetches in progress in the process (for progress reports only).
std::uint64_t remote_fetch_inflight();

}  // namespace drav_storage::read
