#pragma once
// The 16-byte header of a stored fragment, and the check of a payload against it.

#include <cstddef>
#include <cstdint>

#include "drav_base/types/fragment.h"
#include "drav_storage/result.h"
#include "drav_storage/store_error.h"

namespace drav_storage {

// The largest payload a fragment may have.
inline constexpr std::uint32_t FRAGMENT_SIZE_THRESHOLD = 262144;

// Flag bits of a fragment header, as the pipeline and the local store both read them.
inline constexpr std::uint32_t FLAG_FRAGMENTED = 0x1;     // the payload is a fragment list
inline constexpr std::uint32_t FLAG_LZ4 = 0x2;            // one LZ4 block
inline constexpr std::uint32_t FLAG_QUARN = 0x4;          // a codec that is not built in
inline constexpr std::uint32_t FLAG_ZSTD = 0x8;           // one zstd frame
inline constexpr std::uint32_t FLAG_COMPRESSION_BITS = 0xFE;
inline constexpr std::uint32_t FLAG_KEEP_LOCAL = 0x10000;
inline constexpr std::uint32_t FLAG_HEADER_BIT17 = 0x20000;
inline constexpr std::uint32_t FLAG_REMOTE_HELD = 0x40000;     // the remote holds the fragment
inline constexpr std::uint32_t FLAG_PAYLOAD_LOCAL = 0x100000;  // the local store holds the payload

// The header record itself is the one drav_base defines; the bits above give its flags meaning.
using Fragment = drav_base::Fragment;
static_assert(sizeof(Fragment) == 16);

// `Oversized` above the threshold, an internal error when the length differs.
Status<StoreError> validate_fragment_payload(const Fragment& fragment, std::size_t length);

}  // namespace drav_storage
