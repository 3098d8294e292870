/*
 * Folds the kinds of protocol error into four storage errors, keeping the caller's source
 * location.
 */
#include "drav_storage/errors/storage_error.h"

#include <type_traits>
#include <variant>

namespace drav_storage {

StorageError protocol_error_to_storage(ProtocolError error, const drav_base::Address& address,
                                       std::source_location where) {
    return std::visit(
        [&](const auto& traced) -> StorageError {
            using K = std::decay_t<decltype(traced.inner)>;
            // Having no remote to ask counts as not found too. The address comes from the caller
            // and is put into the error here.
            if constexpr (std::is_same_v<K, kinds::NotFound> || std::is_same_v<K, kinds::NoRemote>) {
                return StorageError(kinds::AddressNotFound(address), where);
            } else if constexpr (std::is_same_v<K, kinds::Disconnected>) {
                return StorageError(kinds::Disconnected{}, where);
            } else if constexpr (std::is_same_v<K, kinds::SlowDown>) {
                return StorageError(kinds::SlowDown{}, where);
            } else {
                // The remaining kinds all land here, where just their message text tells them
                // apart.
                return StorageError(kinds::NotConnected{error.message()}, where);
            }
        },
        error.matched());
}

}  // namespace drav_storage
