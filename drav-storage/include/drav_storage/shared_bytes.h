#pragma once
// A shared, immutable byte buffer: copying or slicing it copies no bytes.

#include "drav_base/types/typed_bytes.h"

namespace drav_storage {

using SharedBytes = drav_base::Bytes;

}  // namespace drav_storage
