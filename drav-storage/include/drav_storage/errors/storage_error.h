#pragma once
// The error sets of the content pipeline: `StorageError` for its operations, `FragmentError`
// for the codec and the fragment hash, `SemaphoreError` for the open-file permits, and the
// conversions of store and transport failures into `StorageError`.
#include <source_location>
#include <string>
#include <string_view>

#include "drav_base/error/kinds.h"
#include "drav_base/types/hash.h"
#include "drav_error_set/error_set.h"
#include "drav_storage/remote/protocol_error.h"
#include "drav_storage/result.h"
#include "drav_storage/store_error.h"

namespace drav_storage {

namespace kinds = drav_base::error;

using StorageError =
    drav_error_set::ErrorSet<kinds::AddressNotFound, kinds::PayloadNotFound, kinds::NotConnected, kinds::Disconnected,
                             kinds::SlowDown, kinds::Oversized, kinds::Maintenance, kinds::NoRemote,
                             kinds::NotAuthenticated, kinds::NotAuthorized, kinds::NotFound, kinds::NotSupported>;

using FragmentError = drav_error_set::ErrorSet<kinds::NotSupported>;

using SemaphoreError = drav_error_set::ErrorSet<>;

// The transport's failure met while moving the fragment at `address`: a missing fragment
// (also "no remote") is `AddressNotFound`, disconnects and slow-downs keep their kind, and
// everything else means the remote cannot be used (`NotConnected` with the error's text).
StorageError protocol_error_to_storage(ProtocolError error, const drav_base::Address& address,
                                       std::source_location where = std::source_location::current());

// A failure of the local store crossing into the pipeline's set: the store's kinds that the
// pipeline also lists keep their kind, the rest become internal; `context` is added to the trace.
StorageError store_error_to_storage(const StoreError& error, const drav_base::Address& address,
                                    std::string_view context,
                                    std::source_location where = std::source_location::current());

// The display form of every set: a kind's own text, or the internal error's newest context
// and its source's text.
template <class Set>
std::string display(const Set& error) {
    return error.message();
}

}  // namespace drav_storage
