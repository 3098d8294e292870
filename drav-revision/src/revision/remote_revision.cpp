#include "remote_revision.h"

namespace drav_revision::revision::detail {

namespace rt = drav_base::runtime;

rt::Task<std::shared_ptr<drav_transport::traits::Revision>> revision_service(repository::RepositoryRef repository) {
    auto connecting = repository->remote_connection();
    auto connection = co_await std::move(connecting);
    if (!connection || !connection.value()) co_return nullptr;
    auto opening = connection.value()->revision(repository->id());
    auto client = co_await std::move(opening);
    if (!client) co_return nullptr;
    co_return client.value();
}

rt::Task<std::optional<drav_base::Hash>> remote_latest(repository::RepositoryRef repository, drav_base::Context branch) {
    auto opening = revision_service(repository);
    auto client = co_await std::move(opening);
    if (!client) co_return std::nullopt;
    auto querying = client->branch_query(branch, std::nullopt);
    auto found = co_await std::move(querying);
    if (!found || found.value().latest.is_zero()) co_return std::nullopt;
    co_return found.value().latest;
}

}  // namespace drav_revision::revision::detail
