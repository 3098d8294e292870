// Releasing file locks, by path or (with the force flag and no path) every lock the service
// lists for the branch and owner. The owner of a forced release defaults to the call's own
// identity, so that a release never gives up other users' locks unasked; the service decides
// who may release which lock. A release some of whose batches failed reports what the others
// released and then fails, since locks of the failed batches are still held.
#include "drav_base/log/log.h"
#include "drav_revision/auth/userinfo.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/lock/events.h"
#include "lock_request.h"

namespace drav_revision::lock::file {

namespace {
namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_error_set::forward;
using drav_error_set::forward_with;
constexpr std::string_view kTarget = "drav_revision::lock::file::release";
using Out = drav_base::Result<void, ReleaseError>;

rt::Task<Out> unlock(std::shared_ptr<drav_transport::Connection> connection, drav_base::Context repository,
                     std::vector<LockResource> resources) {
    if (resources.empty()) {
        DRAV_LOG_DEBUG(kTarget, "No paths to release lock on");
        co_return Out();
    }
    DRAV_LOG_DEBUG(kTarget, "Unlocking " + std::to_string(resources.size()) + " path(s)");
    detail::BatchRequest<LockResource> request = [](const std::shared_ptr<drav_transport::traits::Lock>& client,
                                                    std::vector<LockResource> batch) {
        return client->unlock(std::move(batch));
    };
    auto running = detail::run_batches<LockResource>(connection, repository, std::move(resources), request,
                                                     "Failed to release the lock");
    auto outcome = co_await std::move(running);
    if (outcome.join_failed) co_return Out(Err(ReleaseError::internal("Failed executing batch task")));
    if (outcome.failed > 0)
        DRAV_LOG_ERROR(kTarget, "Failed to lock-release " + std::to_string(outcome.failed) + " batch(es) out of " +
                                    std::to_string(outcome.batches));
    if (outcome.failed == outcome.batches)
        co_return Out(Err(ReleaseError::internal(detail::failure_text("Failed to release the lock", outcome, *connection))));
    if (!outcome.items.empty()) {
        sort_by_path(outcome.items);
        DRAV_LOG_DEBUG(kTarget, "Unlocked " + std::to_string(outcome.items.size()) + " path(s)");
        for (const LockResource& resource : outcome.items) interface::send_event(released_event(resource.description));
    } else if (outcome.failed == 0) {
        interface::send_event(released_none_event());
    }
    if (outcome.failed > 0)
        co_return Out(Err(ReleaseError::internal(detail::failure_text("Failed to release the lock", outcome, *connection))));
    co_return Out();
}
}  // namespace

rt::Task<Out> release_resources(ContextRef context, std::vector<LockResource> resources) {
    auto connecting = context->remote_connection();
    auto connection = forward<ReleaseError>(co_await std::move(connecting), "Unable to release lock while offline");
    if (!connection) co_return Out(Err(std::move(connection).error()));
    auto unlocking = unlock(connection.value(), context->id(), std::move(resources));
    co_return co_await std::move(unlocking);
}

rt::Task<Out> release(ContextRef context, std::string branch, std::string owner, std::string owner_id,
                      std::vector<std::string> paths) {
    auto connecting = context->remote_connection();
    auto connection = forward<ReleaseError>(co_await std::move(connecting), "Unable to release lock while offline");
    if (!connection) co_return Out(Err(std::move(connection).error()));
    auto inspecting = detail::inspect(context, branch);
    auto inspected = co_await std::move(inspecting);
    if (!inspected) co_return Out(Err(std::move(inspected).error()));
    const drav_base::Context branch_id = inspected.value().branch;
    std::optional<std::string> owner_filter;
    if (!owner_id.empty()) {
        owner_filter = owner_id;
    } else if (!owner.empty()) {
        auto resolving = auth::userinfo::user_id(context, owner);
        auto id = co_await std::move(resolving);
        if (!id)
            co_return Out(Err(ReleaseError::internal_with_context(std::move(id).error(),
                                                                  "Failed to resolve user id from user name")));
        owner_filter = std::move(id).value();
    }
    detail::ResourceList set;
    const bool force = detail::force_flag();
    if (!paths.empty()) {
        auto loading = detail::load_state(context, inspected.value().state_address);
        auto state = co_await std::move(loading);
        if (!state) co_return Out(Err(std::move(state).error()));
        DRAV_LOG_DEBUG(kTarget, "Inspecting " + std::to_string(paths.size()) + " path(s)");
        for (const std::string& path : paths) {
            if (force) {
                // A forced release reaches locks of files deleted or excluded since they were locked.
                auto relative = detail::relative_path(context, path);
                if (!relative) co_return Out(Err(std::move(relative).error()));
                set.add(assemble_resource_for_path(relative.value().as_str(), branch_id));
                continue;
            }
            auto checking = detail::check_path(context, state.value(), path, false);
            auto checked = co_await std::move(checking);
            if (!checked) co_return Out(Err(std::move(checked).error()));
            if (checked.value().excluded) continue;
            const auto& found = *checked.value().found;
            if (!found || !found.value()) {
                DRAV_LOG_ERROR(kTarget, "Path not found in repository. Use --force if file was deleted while being locked.");
                co_return Out(Err(ReleaseError::internal("Invalid path: " + path)));
            }
            set.add(assemble_resource_for_path(checked.value().relative.as_str(), branch_id));
        }
    } else if (force) {
        if (!owner_filter) {
            if (connection.value()->identity.empty())
                co_return Out(Err(ReleaseError(drav_base::error::InvalidArguments{
                    "a release of every lock needs an owner, and the call has no identity"})));
            owner_filter = connection.value()->identity;
        }
        auto opening = connection.value()->lock(context->id());
        auto client = forward_with<ReleaseError>(co_await std::move(opening), [&] {
            return "Failed to connect to remote " + connection.value()->remote.as_str();
        });
        if (!client) co_return Out(Err(std::move(client).error()));
        auto querying = client.value()->query(branch_id, owner_filter, std::nullopt);
        auto held = forward<ReleaseError>(co_await std::move(querying), "Failed to query the locks");
        if (!held) co_return Out(Err(std::move(held).error()));
        for (const LockData& lock : held.value()) set.add(assemble_resource_for_path(lock.resource.description, branch_id));
    }
    auto unlocking = unlock(connection.value(), context->id(), std::move(set).take());
    co_return co_await std::move(unlocking);
}

}  // namespace drav_revision::lock::file
