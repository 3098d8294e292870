#pragma once
// The error set of the local immutable store.

#include <source_location>
#include <string>
#include <system_error>

#include "drav_storage/traced_error.h"

namespace drav_storage::local {

class LocalImmutableStoreError {
public:
    enum class Kind { NotSupported, Internal };

    // An internal error made from a message alone.
    static LocalImmutableStoreError internal(std::string message,
                                             std::source_location where = std::source_location::current()) {
        return LocalImmutableStoreError(Kind::Internal, TracedError::from_message(std::move(message), where));
    }
    // An internal error with an operating-system error inside and a context message.
    static LocalImmutableStoreError io(std::error_code code, std::string context,
                                       std::source_location where = std::source_location::current()) {
        return LocalImmutableStoreError(Kind::Internal,
                                        TracedError::with_context(InnerError::io(code), std::move(context), where));
    }
    // Wraps another internal error (its inner error and trace) with a context message.
    static LocalImmutableStoreError wrap(TracedError inner, std::string context,
                                         std::source_location where = std::source_location::current()) {
        inner.context(std::move(context), where);
        return LocalImmutableStoreError(Kind::Internal, std::move(inner));
    }
    // An inner message error with a context message ("<context>: <message>").
    static LocalImmutableStoreError message_with_context(std::string message, std::string context,
                                                        std::source_location where = std::source_location::current()) {
        return LocalImmutableStoreError(
            Kind::Internal, TracedError::with_context(InnerError::message(std::move(message)), std::move(context), where));
    }

    Kind kind() const { return kind_; }
    const TracedError& traced() const { return error_; }
    TracedError& traced() { return error_; }
    std::string display() const { return error_.display(); }

    LocalImmutableStoreError& context(std::string message, std::source_location where = std::source_location::current()) {
        error_.context(std::move(message), where);
        return *this;
    }

private:
    LocalImmutableStoreError(Kind kind, TracedError error) : kind_(kind), error_(std::move(error)) {}
    Kind kind_;
    TracedError error_;
};

}  // namespace drav_storage::local
