#pragma once
// The library's value-or-error result, as the storage code spells it.

#include "drav_base/error/result.h"

namespace drav_storage {

using drav_base::Err;
using drav_base::Result;

// The result of an operation that yields nothing on success.
template <class E>
using Status = drav_base::Result<void, E>;

}  // namespace drav_storage
