#pragma once
// The failures a remote storage session reports, as the pipeline receives them.
#include "drav_base/error/kinds.h"
#include "drav_error_set/error_set.h"

namespace drav_storage {

using ProtocolError =
    drav_error_set::ErrorSet<drav_base::error::Disconnected, drav_base::error::SlowDown,
                             drav_base::error::NotAuthorized, drav_base::error::NotAuthenticated,
                             drav_base::error::Maintenance, drav_base::error::NotFound, drav_base::error::NoRemote,
                             drav_base::error::NotSupported, drav_base::error::Oversized>;

}  // namespace drav_storage
