#pragma once
// The error set of every read and write through the immutable store.
#include "drav_base/error/kinds.h"
#include "drav_error_set/error_set.h"

namespace drav_revision::immutable {

namespace kinds = drav_base::error;

using ImmutableError =
    drav_error_set::ErrorSet<kinds::AddressNotFound, kinds::PayloadNotFound, kinds::Disconnected, kinds::Maintenance,
                             kinds::NoRemote, kinds::NotAuthenticated, kinds::NotAuthorized, kinds::NotConnected,
                             kinds::NotFound, kinds::NotSupported, kinds::Oversized, kinds::SlowDown>;

}  // namespace drav_revision::immutable
