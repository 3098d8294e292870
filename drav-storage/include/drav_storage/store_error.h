#pragma once
// The error set of the store interfaces.

#include <optional>
#include <source_location>
#include <string>

#include "drav_base/types/hash.h"
#include "drav_storage/traced_error.h"

namespace drav_storage {

class StoreError {
public:
    enum class Kind {
        AddressNotFound,
        PayloadNotFound,
        SlowDown,
        Oversized,
        NotFound,
        Disconnected,
        NotAuthorized,
        NotAuthenticated,
        Maintenance,
        NoRemote,
        NotSupported,
        Internal
    };

    static StoreError address_not_found(const drav_base::Address& address,
                                        std::source_location where = std::source_location::current());
    static StoreError payload_not_found(std::source_location where = std::source_location::current());
    // The store is overloaded: the caller waits and tries again.
    static StoreError slow_down(std::source_location where = std::source_location::current());
    // Any kind but the address-carrying one, with the kind's text.
    static StoreError of_kind(Kind kind, std::string message,
                              std::source_location where = std::source_location::current());
    static StoreError oversized(std::string message, std::source_location where = std::source_location::current());
    static StoreError internal(std::string message, std::source_location where = std::source_location::current());
    // Takes over another set's internal error (its inner error and trace) and adds a context.
    static StoreError internal_with_context(TracedError error, std::string context,
                                            std::source_location where = std::source_location::current());

    // Takes over another set's internal error unchanged, adding a trace entry without message.
    static StoreError forward(TracedError error, std::source_location where = std::source_location::current());

    // The same failure passed on by a caller of the store interface: its kind (and the address
    // it names) stays, and the call site with `context` joins its trace.
    static StoreError forwarded(StoreError error, std::string context,
                                std::source_location where = std::source_location::current());

    Kind kind() const { return kind_; }
    const std::optional<drav_base::Address>& address() const { return address_; }
    const TracedError& traced() const { return error_; }
    // A base kind shows its own text; the internal kind its newest context and its cause.
    std::string display() const;

private:
    StoreError(Kind kind, TracedError error) : kind_(kind), error_(std::move(error)) {}
    Kind kind_;
    std::optional<drav_base::Address> address_;
    TracedError error_;
};

}  // namespace drav_storage
