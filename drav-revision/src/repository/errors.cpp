#include "drav_revision/repository/errors.h"

namespace drav_revision::repository {

RepositoryError from_store_error(const drav_storage::StoreError& error, std::string message,
                                 std::source_location where) {
    using Kind = drav_storage::StoreError::Kind;
    auto traced = [&](RepositoryError kind) {
        kind.push_trace(drav_error_set::Location::at(where, message));
        return kind;
    };
    switch (error.kind()) {
        case Kind::AddressNotFound:
            if (error.address()) return traced(RepositoryError(kinds::AddressNotFound{*error.address()}, where));
            break;
        case Kind::SlowDown: return traced(RepositoryError(kinds::SlowDown{}, where));
        case Kind::NotFound: return traced(RepositoryError(kinds::NotFound{}, where));
        case Kind::Disconnected: return traced(RepositoryError(kinds::Disconnected{}, where));
        case Kind::NotAuthorized: return traced(RepositoryError(kinds::NotAuthorized{}, where));
        case Kind::NotAuthenticated: return traced(RepositoryError(kinds::NotAuthenticated{}, where));
        case Kind::Maintenance: return traced(RepositoryError(kinds::Maintenance{}, where));
        case Kind::NoRemote: return traced(RepositoryError(kinds::NoRemote{}, where));
        default: break;
    }
    return RepositoryError::internal_with_context(drav_error_set::StringError{error.display()}, std::move(message),
                                                  where);
}

}  // namespace drav_revision::repository
