#pragma once
// The error set of revision state operations: the base kinds they pass on or forward, and
// their internal errors with a short context naming what failed.
#include "drav_base/error/kinds.h"
#include "drav_error_set/error_set.h"

namespace drav_revision::errors {

namespace kinds = drav_base::error;

using StateErrors =
    drav_error_set::ErrorSet<kinds::NotFound, kinds::SlowDown, kinds::Oversized, kinds::InvalidArguments,
                             kinds::NodeNotFound, kinds::LinkNotFound, kinds::InvalidNodeHierarchy>;

}  // namespace drav_revision::errors
