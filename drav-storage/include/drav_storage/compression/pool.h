#pragma once
// Compression and decompression on the compute pool, so that large payloads are encoded
// off the runtime's worker threads.
#include <cstdint>

#include "drav_base/runtime/task.h"
#include "drav_storage/compression/compress.h"

namespace drav_storage::pool {

// Below these sizes the work runs on the calling task. State blocks (up to 64 KiB) decode on
// the task that reads them: the hop to the pool and back costs more than decoding them, and a
// buffer filled on another thread is freed far from where it was made, so the allocator holds
// on to it instead of handing it to the next read.
inline constexpr std::uint64_t INLINE_DECOMPRESS_LIMIT = 131072;
inline constexpr std::uint64_t INLINE_COMPRESS_LIMIT = 4096;

drav_base::runtime::Task<Result<DecompressedPayload, FragmentError>> decompress_async(Fragment fragment,
                                                                                      SharedBytes payload);

// Compresses under one permit of the compression limiter (when one is configured).
drav_base::runtime::Task<Result<CompressedPayload, FragmentError>> compress_async(Fragment fragment,
                                                                                  SharedBytes content,
                                                                                  std::uint32_t mode);

}  // namespace drav_storage::pool
