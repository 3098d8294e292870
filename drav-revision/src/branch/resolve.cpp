#include "drav_revision/branch/resolve.h"

#include <utility>

namespace drav_revision::branch {

namespace rt = drav_base::runtime;
using drav_base::Err;

rt::Task<drav_base::Result<drav_base::Context, BranchError>> resolve(
    std::shared_ptr<repository::RepositoryContext> context, std::string specifier) {
    using Out = drav_base::Result<drav_base::Context, BranchError>;
    if (specifier.size() == 32) {
        if (auto id = drav_base::Context::from_str(specifier)) co_return Out(id.value());
    }
    auto connecting = context->remote_connection();
    auto connection = drav_error_set::forward<BranchError>(co_await std::move(connecting), "connecting to remote");
    if (!connection) co_return Out(Err(std::move(connection).error()));
    auto opening = connection.value()->revision(context->id());
    auto client = drav_error_set::forward<BranchError>(co_await std::move(opening), "opening revision client");
    if (!client) co_return Out(Err(std::move(client).error()));
    auto querying = client.value()->branch_query(std::nullopt, specifier);
    auto found = co_await std::move(querying);
    if (!found) {
        if (found.error().template get<drav_base::error::NotFound>())
            co_return Out(Err(BranchError(drav_base::error::BranchNotFound{specifier})));
        co_return Out(Err(drav_error_set::forward_error<BranchError>(
            std::move(found).error(), drav_error_set::Location::at(std::source_location::current(), "querying branch"))));
    }
    co_return Out(found.value().id);
}

}  // namespace drav_revision::branch
