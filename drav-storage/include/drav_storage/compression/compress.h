#pragma once
// Fragment payload encodings: raw, one LZ4 block, or one zstd frame. A payload is kept
// compressed only when that saves more than 5 % of the content.
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "drav_storage/errors/storage_error.h"
#include "drav_storage/fragment.h"
#include "drav_storage/result.h"
#include "drav_storage/shared_bytes.h"

struct ZSTD_DCtx_s;

namespace drav_storage {

// What survives decompression: the list bit, bits 8 and 9, and bits 16 to 21.
inline constexpr std::uint32_t FLAGS_KEPT_BY_DECOMPRESSION = 0x3F0301;

inline bool is_compressed(const Fragment& fragment) { return (fragment.flags & FLAG_COMPRESSION_BITS) != 0; }

// The codec a store leader compresses with.
enum CompressionMode : std::uint32_t { ModeDefault = 0, ModeNone = 1, ModeLz4 = 2, ModeQuarn = 3, ModeZstd = 4 };

// The process-wide mode; starts at 0 and nothing in the library changes it.
inline std::atomic<std::uint32_t> COMPRESSION_MODE{0};
// The mode as the store leader reads it: values outside 1..4 mean the default.
std::uint32_t compression_mode();

// The zstd level: `DRAV_COMPRESSION_LEVEL` read once on first use, 6 unless it holds a
// decimal from 1 to 22.
int compression_level();
int parse_compression_level(const char* text);

// Whether r compressed bytes pay for `size_content`: strictly below 95 % (rounded down).
inline bool compression_pays(std::uint64_t r, std::uint64_t size_content) {
    return r < size_content * 95 / 100;
}

using CompressedPayload = std::pair<Fragment, SharedBytes>;
using DecompressedPayload = std::pair<Fragment, ByteBuffer>;

std::size_t compress_bound(std::size_t size, std::uint32_t mode);

// Compresses the first `size_content` bytes of an uncompressed leaf. The payload is `output`
// when its capacity holds the bytes written, else a buffer of exactly their length; `output`
// is consumed either way.
Result<CompressedPayload, FragmentError> compress_into(const Fragment& fragment, std::span<const std::uint8_t> input,
                                                      std::uint32_t mode, ByteBuffer output);

// Decodes a compressed leaf into `out`, which must be exactly `size_content` long; nothing
// else is allocated or cleared first.
Status<FragmentError> decompress_to(const Fragment& fragment, std::span<const std::uint8_t> payload,
                                    std::span<std::uint8_t> out);
// Decodes a compressed leaf into `output` (capacity at least `size_content`).
Result<DecompressedPayload, FragmentError> decompress_into(const Fragment& fragment,
                                                          std::span<const std::uint8_t> payload,
                                                          ByteBuffer output);
Result<DecompressedPayload, FragmentError> decompress(const Fragment& fragment, std::span<const std::uint8_t> payload);

// Reusable zstd decompression contexts (null when none can be made).
ZSTD_DCtx_s* zstd_decompress_ctx();
void zstd_decompress_ctx_done(ZSTD_DCtx_s* context);

// zstd's allocator pair: blocks from the library's allocator, each with an 8-byte length prefix.
void* zstd_alloc(void* opaque, std::size_t size);
void zstd_free(void* opaque, void* block);

}  // namespace drav_storage
