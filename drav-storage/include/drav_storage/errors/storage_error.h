#pragma once
// The error sets of the content pipeline: `StorageError` for its operations, `FragmentError`
// for the codec and the fragment hash, `SemaphoreError` for the open-file permits, and the
// conversions of store and transport failures into `StorageError`.
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "drav_base/error/kinds.h"
#include "drav_base/types/hash.h"
#include "drav_error_set/error_set.h"
#include "drav_storage/remote/protocol_error.h"
#include "drav_storage/result.h"
#include "drav_storage/store_error.h"

namespace drav_storage {

namespace kinds = drav_base::error;

using StorageError =
    drav_error_set::ErrorSet<kinds::AddressNotFound, kinds::PayloadNotFound, kinds::NotConnected, kinds::Disconnected,
                             kinds::SlowDown, kinds::Oversized, kinds::Maintenance, kinds::NoRemote,
                             kinds::NotAuthenticated, kinds::NotAuthorized, kinds::NotFound, kinds::NotSupported>;

using FragmentError = drav_error_set::ErrorSet<kinds::NotSupported>;

using SemaphoreError = drav_error_set::ErrorSet<>;

// The transport's failure met while moving the fragment at `address`: a missing fragment
// (also "no remote") is `AddressNotFound`, disconnects and slow-downs keep their kind, and
// everything else means the remote cannot be used (`NotConnected` with the error's text).
StorageError protocol_error_to_storage(ProtocolError error, const drav_base::Address& address,
                                       std::source_location where = std::source_location::current());

// The places a store's error passed, as the trace of an error set.
inline drav_error_set::Trace carried_trace(const TracedError& error) {
    drav_error_set::Trace trace;
    for (const ErrorTraceEntry& entry : error.trace().entries()) {
        trace.push(drav_error_set::Location{
            drav_error_set::repository_relative(entry.file), entry.line, entry.column,
            entry.message ? std::make_shared<const std::string>(*entry.message) : nullptr});
    }
    return trace;
}

// A failure of a store crossing into the error set of its caller (the caller has branched on
// `kind()` and forwards what it does not handle): a kind the set lists keeps its kind, any
// other becomes the set's internal error with that kind as its source, and an internal store
// error becomes the set's internal error with the store's underlying error as its source. The
// store's trace travels on, with one more entry carrying `context`. `address` stands in where
// the store's error names none.
template <class Set>
Set forward_store_error(const StoreError& error, const drav_base::Address& address, std::string_view context,
                        std::source_location where = std::source_location::current()) {
    using drav_error_set::Internal;
    using drav_error_set::Traced;
    drav_error_set::Trace trace = carried_trace(error.traced());
    trace.push(drav_error_set::Location::at(where, std::string(context)));
    auto as = [&](auto kind) -> Set {
        using K = decltype(kind);
        if constexpr (Set::template admits<K>) {
            return Set(typename Set::Matched(Traced<K>{std::move(kind), std::move(trace)}));
        } else {
            return Set(typename Set::Matched(Traced<Internal>{Internal::from(std::move(kind)), std::move(trace)}));
        }
    };
    const std::string text = error.traced().inner().display();
    using Kind = StoreError::Kind;
    switch (error.kind()) {
        case Kind::AddressNotFound: return as(kinds::AddressNotFound(error.address().value_or(address)));
        case Kind::PayloadNotFound: return as(kinds::PayloadNotFound{address.hash});
        case Kind::SlowDown: return as(kinds::SlowDown{});
        case Kind::Oversized: return as(kinds::Oversized{text});
        case Kind::NotFound: return as(kinds::NotFound{});
        case Kind::Disconnected: return as(kinds::Disconnected{});
        case Kind::NotAuthorized: return as(kinds::NotAuthorized{});
        case Kind::NotAuthenticated: return as(kinds::NotAuthenticated{});
        case Kind::Maintenance: return as(kinds::Maintenance{});
        case Kind::NoRemote: return as(kinds::NoRemote{});
        case Kind::NotSupported: return as(kinds::NotSupported{text});
        case Kind::Internal: break;
    }
    // An error made of a context alone has no underlying text of its own: its display stands in.
    return Set(typename Set::Matched(
        Traced<Internal>{Internal::msg(text.empty() ? error.display() : text), std::move(trace)}));
}

// The same into the pipeline's set, for the store calls of the write and read paths.
inline StorageError store_error_to_storage(const StoreError& error, const drav_base::Address& address,
                                           std::string_view context,
                                           std::source_location where = std::source_location::current()) {
    return forward_store_error<StorageError>(error, address, context, where);
}

// The display form of every set: a kind's own text, or the internal error's newest context
// and its source's text.
template <class Set>
std::string display(const Set& error) {
    return error.message();
}

}  // namespace drav_storage
