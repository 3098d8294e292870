#pragma once
// A shared, immutable byte buffer: copying or slicing it copies no bytes.

#include "drav_base/types/typed_bytes.h"

namespace drav_storage {

using SharedBytes = drav_base::Bytes;
// Buffers of payloads and content: their memory comes from the library's allocator.
using ByteBuffer = drav_base::ByteBuffer;

}  // namespace drav_storage
