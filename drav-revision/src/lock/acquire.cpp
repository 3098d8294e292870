// Acquiring file locks: every path is checked against the working copy's state before
// anything is sent; the batches run together; a partly granted acquire gives back what it was
// granted (and only that, so locks the caller held before the call stay held).
#include <unordered_set>

#include "drav_base/log/log.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/lock/events.h"
#include "lock_request.h"

namespace drav_revision::lock::file {

namespace {
namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_error_set::forward;
using drav_error_set::forward_with;
constexpr std::string_view kTarget = "drav_revision::lock::file::acquire";
using Out = drav_base::Result<void, AcquireError>;

// Gives back the locks of the successful batches.
rt::Task<drav_base::Result<void, ReleaseError>> roll_back(ContextRef context, const std::vector<LockData>& granted,
                                                          const drav_base::Context& branch) {
    std::vector<LockResource> resources;
    for (const LockData& lock : granted) resources.push_back(assemble_resource_for_path(lock.resource.description, branch));
    DRAV_LOG_DEBUG(kTarget, "Attempting releasing partial acquired locks.");
    auto releasing = release_resources(std::move(context), std::move(resources));
    co_return co_await std::move(releasing);
}

// The refusal's text with the holders of the paths not granted, as the lock service's status
// names them ("Failed to acquire the lock: a.txt is held by u-bob"). A refusal for a lost
// connection names the server and asks nothing more of it; a status that cannot be had leaves
// the text as it is.
rt::Task<std::string> refusal(std::shared_ptr<drav_transport::Connection> connection, drav_base::Context repository,
                              std::vector<LockResource> asked, const detail::BatchOutcome<LockData>& outcome) {
    std::string text = "Failed to acquire the lock";
    if (std::string lost = detail::failure_text(text, outcome, *connection); lost != text) co_return lost;
    std::unordered_set<std::string> granted;
    for (const LockData& lock : outcome.items) granted.insert(lock.resource.description);
    std::erase_if(asked, [&](const LockResource& r) { return granted.contains(r.description); });
    detail::BatchRequest<LockData> request = [](const std::shared_ptr<drav_transport::traits::Lock>& client,
                                                std::vector<LockResource> batch) {
        return client->status(std::move(batch));
    };
    const std::string identity = connection->identity;
    auto asking = detail::run_batches<LockData>(std::move(connection), repository, std::move(asked), request,
                                                "Failed to fetch lock status");
    auto held = co_await std::move(asking);
    if (held.join_failed || held.failed > 0) co_return text;
    // Locks the caller holds itself refused nothing.
    std::erase_if(held.items, [&](const LockData& lock) { return lock.owner == identity; });
    if (held.items.empty()) co_return text;
    sort_by_path(held.items);
    for (std::size_t i = 0; i < held.items.size(); ++i)
        text += (i == 0 ? ": " : ", ") + held.items[i].resource.description + " is held by " + held.items[i].owner;
    co_return text;
}
}  // namespace

rt::Task<Out> acquire(ContextRef context, std::string branch, std::string owner, std::vector<std::string> paths) {
    auto inspecting = detail::inspect(context, branch);
    auto inspected = co_await std::move(inspecting);
    if (!inspected) co_return Out(Err(std::move(inspected).error()));
    const drav_base::Context branch_id = inspected.value().branch;
    std::optional<std::string> owner_name;
    if (!owner.empty()) owner_name = owner;
    auto loading = detail::load_state(context, inspected.value().state_address);
    auto state = co_await std::move(loading);
    if (!state) co_return Out(Err(std::move(state).error()));
    DRAV_LOG_DEBUG(kTarget, "Inspecting " + std::to_string(paths.size()) + " path(s)");
    const bool force = detail::force_flag();
    detail::ResourceList requested;
    for (const std::string& path : paths) {
        auto checking = detail::check_path(context, state.value(), path, force);
        auto checked = co_await std::move(checking);
        if (!checked) co_return Out(Err(std::move(checked).error()));
        if (checked.value().excluded) continue;
        auto found = forward_with<AcquireError>(std::move(*checked.value().found), [&] { return "Invalid path: " + path; });
        if (!found) co_return Out(Err(std::move(found).error()));
        if (!found.value()) co_return Out(Err(AcquireError::internal("Invalid path: " + path)));
        requested.add(assemble_resource_for_path(checked.value().relative.as_str(), branch_id));
    }
    if (requested.empty()) {
        DRAV_LOG_DEBUG(kTarget, "No paths to acquire lock on");
        co_return Out();
    }
    auto connecting = context->remote_connection();
    auto connection = forward<AcquireError>(co_await std::move(connecting), "Unable to acquire lock while offline");
    if (!connection) co_return Out(Err(std::move(connection).error()));
    detail::BatchRequest<LockData> request = [owner_name](const std::shared_ptr<drav_transport::traits::Lock>& client,
                                                          std::vector<LockResource> batch) {
        return client->lock(std::move(batch), owner_name);
    };
    std::vector<LockResource> asked = requested.items();  // first-seen order
    auto running = detail::run_batches<LockData>(connection.value(), context->id(), std::move(requested).take(), request,
                                                 "Failed to acquire the lock");
    auto outcome = co_await std::move(running);
    if (outcome.failed > 0)
        DRAV_LOG_ERROR(kTarget, "Failed to lock-acquire " + std::to_string(outcome.failed) + " batch(es) out of " +
                                    std::to_string(outcome.batches));
    if (outcome.join_failed) {
        // The locks the finished batches were granted are not left behind unreported.
        if (!outcome.items.empty()) {
            auto rolling = roll_back(context, outcome.items, branch_id);
            auto rolled = co_await std::move(rolling);
            if (!rolled) DRAV_LOG_ERROR(kTarget, "Failed to release partially acquired locks: " + rolled.error().message());
        }
        co_return Out(Err(AcquireError::internal("Failed executing batch task")));
    }
    if (outcome.failed > 0) {
        // Nothing stays held for a refused call: what other batches were granted goes back.
        if (outcome.failed < outcome.batches) {
            auto rolling = roll_back(context, outcome.items, branch_id);
            auto rolled = co_await std::move(rolling);
            if (!rolled)
                co_return Out(Err(drav_error_set::forward_error<AcquireError>(
                    std::move(rolled).error(),
                    drav_error_set::Location::at(std::source_location::current(), "Failed to acquire the lock"))));
        }
        auto explaining = refusal(connection.value(), context->id(), std::move(asked), outcome);
        std::string text = co_await std::move(explaining);
        co_return Out(Err(AcquireError::internal(std::move(text))));
    }
    sort_by_path(outcome.items);
    DRAV_LOG_DEBUG(kTarget, "Locked " + std::to_string(outcome.items.size()) + " path(s)");
    std::unordered_set<std::string> granted;
    for (const LockData& lock : outcome.items) {
        granted.insert(lock.resource.description);
        interface::send_event(acquired_event(lock.resource.description));
    }
    for (const LockResource& resource : asked)
        if (!granted.contains(resource.description)) interface::send_event(not_acquired_event(resource.description));
    co_return Out();
}

}  // namespace drav_revision::lock::file
