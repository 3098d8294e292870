/*
 * Checks a fragment header against its payload, first for the size limit and then for equal
 * lengths, so a payload that passes is within the limit too.
 */
#include "drav_storage/fragment.h"

namespace drav_storage {

Status<StoreError> validate_fragment_payload(const Fragment& fragment, std::size_t length) {
    // A size equal to the threshold still passes.
    if (fragment.size_payload > FRAGMENT_SIZE_THRESHOLD) {
        return Err{StoreError::oversized("fragment size_payload " + std::to_string(fragment.size_payload) +
                                         " exceeds FRAGMENT_SIZE_THRESHOLD " + std::to_string(FRAGMENT_SIZE_THRESHOLD))};
    }
    if (fragment.size_payload != length) {
        return Err{StoreError::internal("fragment payload length mismatch: buffer " + std::to_string(length) +
                                        " vs size_payload " + std::to_string(fragment.size_payload))};
    }
    return {};
}

}  // namespace drav_storage
