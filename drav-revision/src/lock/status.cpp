// The lock status of working-copy paths: a path the state does not hold is reported (kind
// 130) and skipped; the others are asked of the service in batches, and the answer is
// reported only when every batch succeeded.
#include "drav_base/log/log.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/path_events.h"
#include "drav_revision/lock/events.h"
#include "lock_request.h"

namespace drav_revision::lock::file {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_error_set::forward;

namespace {
constexpr std::string_view kTarget = "drav_revision::lock::file::status";
using Out = drav_base::Result<void, StatusError>;
}  // namespace

rt::Task<Out> status(ContextRef context, std::string branch, std::vector<std::string> paths) {
    auto connecting = context->remote_connection();
    auto connection =
        forward<StatusError>(co_await std::move(connecting), "Unable to check lock status while offline");
    if (!connection) co_return Out(Err(std::move(connection).error()));
    auto inspecting = detail::inspect(context, branch);
    auto inspected = co_await std::move(inspecting);
    if (!inspected) co_return Out(Err(std::move(inspected).error()));
    const drav_base::Context branch_id = inspected.value().branch;
    auto loading = detail::load_state(context, inspected.value().state_address);
    auto state = co_await std::move(loading);
    if (!state) co_return Out(Err(std::move(state).error()));
    DRAV_LOG_DEBUG(kTarget, "Inspecting " + std::to_string(paths.size()) + " path(s)");
    const bool force = detail::force_flag();
    detail::ResourceList resources;
    for (const std::string& path : paths) {
        auto checking = detail::check_path(context, state.value(), path, force);
        auto checked = co_await std::move(checking);
        if (!checked) co_return Out(Err(std::move(checked).error()));
        if (checked.value().excluded) continue;
        const auto& found = *checked.value().found;
        if (!found || !found.value()) {
            interface::send_path_ignored(path);
            DRAV_LOG_DEBUG(kTarget, "Ignoring invalid path, not found in repository: " + path);
            continue;
        }
        resources.add(assemble_resource_for_path(checked.value().relative.as_str(), branch_id));
    }
    detail::BatchRequest<LockData> request = [](const std::shared_ptr<drav_transport::traits::Lock>& client,
                                                std::vector<LockResource> batch) {
        return client->status(std::move(batch));
    };
    auto running = detail::run_batches<LockData>(connection.value(), context->id(), std::move(resources).take(), request,
                                                 "Failed to fetch lock status");
    auto outcome = co_await std::move(running);
    if (outcome.join_failed) co_return Out(Err(StatusError::internal("Failed executing batch task")));
    if (outcome.failed > 0) {
        DRAV_LOG_ERROR(kTarget, "Failed to status " + std::to_string(outcome.failed) + " batch(es) out of " +
                                    std::to_string(outcome.batches));
        co_return Out(Err(StatusError::internal(detail::failure_text("Failed to fetch lock status", outcome, *connection.value()))));
    }
    sort_by_path(outcome.items);
    interface::send_event(status_count_event(outcome.items.size()));
    DRAV_LOG_DEBUG(kTarget, "Received " + std::to_string(outcome.items.size()) + " path(s)");
    for (const LockData& lock : outcome.items) interface::send_event(status_event(lock));
    co_return Out();
}

}  // namespace drav_revision::lock::file
