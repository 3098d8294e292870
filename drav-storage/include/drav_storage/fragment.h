#pragma once
// The 16-byte header of a stored fragment, and the check of a payload against it.

#include <cstddef>
#include <cstdint>

#include "drav_storage/result.h"
#include "drav_storage/store_error.h"

namespace drav_storage {

// The largest payload a fragment may have.
inline constexpr std::uint32_t FRAGMENT_SIZE_THRESHOLD = 262144;

struct Fragment {
    std::uint32_t flags = 0;
    std::uint32_t size_payload = 0;
    std::uint64_t size_content = 0;
    friend bool operator==(const Fragment&, const Fragment&) = default;
};
static_assert(sizeof(Fragment) == 16);

// `Oversized` above the threshold, an internal error when the length differs.
Status<StoreError> validate_fragment_payload(const Fragment& fragment, std::size_t length);

}  // namespace drav_storage
