// The locks the service holds for the repository, narrowed by branch, owner and one path. It
// reads no revision state: one request, reported sorted by path.
#include "drav_base/log/log.h"
#include "drav_revision/auth/userinfo.h"
#include "drav_revision/branch/resolve.h"
#include "drav_revision/filter/filter.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/lock/events.h"
#include "drav_revision/lock/file.h"

namespace drav_revision::lock::file {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_error_set::forward;
using drav_error_set::forward_with;

namespace {
constexpr std::string_view kTarget = "drav_revision::lock::file::query";
using Out = drav_base::Result<void, QueryError>;
}  // namespace

rt::Task<Out> query(ContextRef context, std::string branch, std::string owner, std::string path) {
    auto connecting = context->remote_connection();
    auto connection =
        forward<QueryError>(co_await std::move(connecting), "Unable to check lock status while offline");
    if (!connection) co_return Out(Err(std::move(connection).error()));
    std::optional<drav_base::Context> branch_filter;
    if (!branch.empty()) {
        auto resolving = branch::resolve(context, branch);
        auto id = co_await std::move(resolving);
        if (!id) co_return Out(Err(QueryError::internal_with_context(std::move(id).error(), "Invalid branch")));
        branch_filter = id.value();
    }
    std::optional<std::string> owner_filter;
    if (!owner.empty()) {
        auto resolving = auth::userinfo::user_id(context, owner);
        auto id = co_await std::move(resolving);
        if (!id)
            co_return Out(Err(QueryError::internal_with_context(std::move(id).error(),
                                                                "Failed to resolve user id from user name")));
        owner_filter = std::move(id).value();
    }
    std::optional<std::string> path_filter;
    if (!path.empty()) {
        auto root = context->require_path();
        if (!root) co_return Out(Err(QueryError(drav_base::error::InvalidArguments{root.error()})));
        auto relative = forward_with<QueryError>(util::path::RelativePath::new_from_user_path(root.value(), path),
                                                 [&] { return "Invalid path: " + path; });
        if (!relative) co_return Out(Err(std::move(relative).error()));
        const bool force = interface::execution_context()->options().force != 0;
        if (!force && filter::load_for_working_tree(root.value())->emit_excludes(relative.value(), true, filter::Both))
            co_return Out();
        path_filter = std::string(relative.value().as_str());
    }
    auto opening = connection.value()->lock(context->id());
    auto client = forward_with<QueryError>(co_await std::move(opening), [&] {
        return "Failed to connect to remote " + connection.value()->remote.as_str();
    });
    if (!client) co_return Out(Err(std::move(client).error()));
    auto asking = client.value()->query(branch_filter, owner_filter, path_filter);
    auto locks = forward<QueryError>(co_await std::move(asking), "Failed to query lock status");
    if (!locks) co_return Out(Err(std::move(locks).error()));
    sort_by_path(locks.value());
    interface::send_event(query_count_event(locks.value().size()));
    DRAV_LOG_DEBUG(kTarget, "Received " + std::to_string(locks.value().size()) + " path(s)");
    for (const LockData& lock : locks.value()) interface::send_event(query_event(lock));
    co_return Out();
}

}  // namespace drav_revision::lock::file
