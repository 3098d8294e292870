#pragma once
// Loading one fragment: from the local immutable store when it holds a usable copy, else from
// the remote storage session; checked and decompressed as the reader's options ask. A corrupt
// local copy is replaced by a good remote one; a corrupt remote copy is healed on the server
// once and fetched again.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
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

// Where `load_local_into` decodes an object of the given content length: the place, exactly
// that long, or an empty span when the object has no place of its own.
using Placement = std::function<std::span<std::uint8_t>(std::uint64_t size_content)>;

// Decodes a single-fragment object of the local store straight into the place `place` gives
// for its length and checks it there (when the options ask for checks), without a buffer of
// its own. True when the place holds the checked content; false when this path does not
// apply (not stored locally, a list of pieces, over `max_size`, no place for its length) or
// the local copy fails to decode or check: the caller then reads it the ordinary way, which
// fetches, repairs or reports. A place may have been written to even when the answer is false.
drav_base::runtime::Task<bool> load_local_into(std::shared_ptr<ImmutableStore> store, drav_base::Context partition,
                                               drav_base::Address address, ReadOptions options,
                                               const Placement& place);

// The same at once, on the caller's thread: for readers of many small objects one after the
// other, whose reads the local store serves without waiting. False also while a store of the
// address is in flight in the process (which `load_local_into` waits for).
bool load_local_into_now(ImmutableStore& store, const drav_base::Context& partition, const drav_base::Address& address,
                         const ReadOptions& options, const Placement& place);

// Remote fetches in progress in the process (for progress reports only).
std::uint64_t remote_fetch_inflight();

}  // namespace drav_storage::read
