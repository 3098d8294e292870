/*
 * Builds store errors by pairing a kind with a traced error that records where it arose. Errors
 * can then pick up further locations and context as they are passed upwards, and the kind decides
 * how much of that trail the display text shows.
 */
#include "drav_storage/store_error.h"

#include "drav_base/error/kinds.h"

namespace drav_storage {

StoreError StoreError::address_not_found(const drav_base::Address& address, std::source_location where) {
    // The base kind's own text, which the kind keeps wherever it is forwarded.
    StoreError e(Kind::AddressNotFound,
                 TracedError::from_message(drav_base::error::AddressNotFound(address).message(), where));
    // The other factories here leave address_ unset.
    e.address_ = address;
    return e;
}

StoreError StoreError::payload_not_found(std::source_location where) {
    return StoreError(Kind::PayloadNotFound, TracedError::from_message("payload not found", where));
}

StoreError StoreError::slow_down(std::source_location where) {
    return StoreError(Kind::SlowDown, TracedError::from_message("Store overloaded, slow down", where));
}

StoreError StoreError::of_kind(Kind kind, std::string message, std::source_location where) {
    return StoreError(kind, TracedError::from_message(std::move(message), where));
}

StoreError StoreError::oversized(std::string message, std::source_location where) {
    return StoreError(Kind::Oversized, TracedError::from_message(std::move(message), where));
}

StoreError StoreError::internal(std::string message, std::source_location where) {
    return StoreError(Kind::Internal, TracedError::from_message(std::move(message), where));
}

StoreError StoreError::internal_with_context(TracedError error, std::string context, std::source_location where) {
    error.context(std::move(context), where);
    return StoreError(Kind::Internal, std::move(error));
}

// Adds a location without a message, so the display text normally stays the same, because the
// search for the latest message skips such entries. The result is of kind Internal.
StoreError StoreError::forward(TracedError error, std::source_location where) {
    ErrorTrace trace = error.trace();
    trace.push(where, std::nullopt);
    return StoreError(Kind::Internal, TracedError(error.inner(), std::move(trace)));
}

// Keeps the kind and address of the error, unlike internal_with_context, which yields Internal.
StoreError StoreError::forwarded(StoreError error, std::string context, std::source_location where) {
    error.error_.context(std::move(context), where);
    return error;
}

// With the trace message "load" over the inner text "disk full", an Internal error shows "load:
// disk full", while other kinds show just "disk full".
std::string StoreError::display() const {
    if (kind_ == Kind::Internal) return error_.display();
    return error_.inner().display();
}

}  // namespace drav_storage
