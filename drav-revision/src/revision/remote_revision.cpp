/*
 * Opens the repository's remote connection and asks it for the revision service or for a branch's
 * latest hash. Errors are dropped rather than passed on, so callers see just a value or its
 * absence.
 */
#include "remote_revision.h"

#include "drav_revision/branch/remote.h"

namespace drav_revision::revision::detail {

namespace rt = drav_base::runtime;

rt::Task<std::shared_ptr<drav_transport::traits::Revision>> revision_service(repository::RepositoryRef repository) {
    auto connecting = repository->remote_connection();
    auto connection = co_await std::move(connecting);
    // The call can succeed and still hold a null connection, so both are tested before it is used.
    if (!connection || !connection.value()) co_return nullptr;
    auto opening = connection.value()->revision(repository->id());
    auto client = co_await std::move(opening);
    if (!client) co_return nullptr;
    co_return client.value();
}

rt::Task<std::optional<drav_base::Hash>> remote_latest(repository::RepositoryRef repository, drav_base::Context branch) {
    auto connecting = repository->remote_connection();
    auto connection = co_await std::move(connecting);
    if (!connection || !connection.value()) co_return std::nullopt;
    auto loading = branch::load_remote_latest(connection.value(), repository->id(), branch);
    auto loaded = co_await std::move(loading);
    // A zero hash stands for a branch without a revision.
    if (!loaded || loaded.value().is_zero()) co_return std::nullopt;
    co_return loaded.value();
}

}  // namespace drav_revision::revision::detail
