#include "drav_storage/errors/storage_error.h"

#include <type_traits>
#include <variant>

namespace drav_storage {

using drav_error_set::Internal;
using drav_error_set::Location;

using drav_error_set::Traced;

StorageError protocol_error_to_storage(ProtocolError error, const drav_base::Address& address,
                                       std::source_location where) {
    return std::visit(
        [&](const auto& traced) -> StorageError {
            using K = std::decay_t<decltype(traced.inner)>;
            if constexpr (std::is_same_v<K, kinds::NotFound> || std::is_same_v<K, kinds::NoRemote>) {
                return StorageError(kinds::AddressNotFound(address), where);
            } else if constexpr (std::is_same_v<K, kinds::Disconnected>) {
                return StorageError(kinds::Disconnected{}, where);
            } else if constexpr (std::is_same_v<K, kinds::SlowDown>) {
                return StorageError(kinds::SlowDown{}, where);
            } else {
                return StorageError(kinds::NotConnected{error.message()}, where);
            }
        },
        error.matched());
}

StorageError store_error_to_storage(const StoreError& error, const drav_base::Address& address,
                                    std::string_view context, std::source_location where) {
    // The store's own trace is of another shape; its text travels as the source of an
    // internal error, and an admitted kind keeps its kind.
    Location here = Location::at(where, std::string(context));
    auto kind_with_trace = [&](auto kind) {
        return StorageError(StorageError::Matched(Traced<decltype(kind)>{std::move(kind), drav_error_set::Trace(here)}));
    };
    const std::string text = error.traced().inner().display();
    switch (error.kind()) {
        case StoreError::Kind::AddressNotFound:
            return kind_with_trace(kinds::AddressNotFound(error.address().value_or(address)));
        case StoreError::Kind::PayloadNotFound:
            return kind_with_trace(kinds::PayloadNotFound{address.hash});
        case StoreError::Kind::SlowDown:
            return kind_with_trace(kinds::SlowDown{});
        case StoreError::Kind::Oversized:
            return kind_with_trace(kinds::Oversized{text});
        case StoreError::Kind::NotFound:
            return kind_with_trace(kinds::NotFound{});
        case StoreError::Kind::Disconnected:
            return kind_with_trace(kinds::Disconnected{});
        case StoreError::Kind::NotAuthorized:
            return kind_with_trace(kinds::NotAuthorized{});
        case StoreError::Kind::NotAuthenticated:
            return kind_with_trace(kinds::NotAuthenticated{});
        case StoreError::Kind::Maintenance:
            return kind_with_trace(kinds::Maintenance{});
        case StoreError::Kind::NoRemote:
            return kind_with_trace(kinds::NoRemote{});
        case StoreError::Kind::NotSupported:
            return kind_with_trace(kinds::NotSupported{text});
        case StoreError::Kind::Internal:
            break;
    }
    return kind_with_trace(Internal::msg(error.display()));
}

}  // namespace drav_storage
