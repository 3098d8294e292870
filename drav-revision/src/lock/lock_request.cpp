#include "lock_request.h"

#include "drav_revision/anchor/anchors.h"
#include "drav_revision/branch/resolve.h"
#include "drav_revision/filter/filter.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/node/node.h"

namespace drav_revision::lock::file::detail {

using drav_base::Err;
using drav_error_set::forward;
using drav_error_set::forward_with;

rt::Task<drav_base::Result<Inspected, LockError>> inspect(const ContextRef& context, const std::string& branch) {
    using Out = drav_base::Result<Inspected, LockError>;
    const instance::WorkingCopy* wc = context->working_copy();
    if (!wc) co_return Out(Err(LockError(drav_base::error::InvalidArguments{"repository context has no working-tree path"})));
    auto loading = anchor::load_current_anchor(*wc);
    auto current = forward<LockError>(co_await std::move(loading), "Failed to deserialize current revision anchor");
    if (!current) co_return Out(Err(std::move(current).error()));
    Inspected out{current.value().state, current.value().branch};
    auto loading_staged = anchor::load_staged_revision(*wc);
    auto staged = co_await std::move(loading_staged);
    if (staged && staged.value()) out.state_address = *staged.value();
    if (!branch.empty()) {
        auto resolving = branch::resolve(context, branch);
        auto id = co_await std::move(resolving);
        if (!id) co_return Out(Err(LockError::internal_with_context(std::move(id).error(), "Invalid branch")));
        out.branch = id.value();
    }
    co_return Out(out);
}

rt::Task<drav_base::Result<std::shared_ptr<state::State>, LockError>> load_state(const ContextRef& context,
                                                                               const drav_base::Hash& address) {
    auto loading = state::State::deserialize(context, address);
    co_return forward<LockError>(co_await std::move(loading), "Failed to deserialize state");
}

drav_base::Result<util::path::RelativePath, LockError> relative_path(const ContextRef& context,
                                                                    const std::string& user_path) {
    using Out = drav_base::Result<util::path::RelativePath, LockError>;
    auto root = context->require_path();
    if (!root) return Out(Err(LockError(drav_base::error::InvalidArguments{root.error()})));
    return forward_with<LockError>(util::path::RelativePath::new_from_user_path(root.value(), user_path),
                                   [&] { return "Invalid path: " + user_path; });
}

bool excluded(const ContextRef& context, const util::path::RelativePath& path) {
    auto root = context->require_path();
    if (!root) return false;
    return filter::load_for_working_tree(root.value())->emit_excludes(path, true, filter::Both);
}

rt::Task<drav_base::Result<bool, state::StateErrors>> in_state(const ContextRef& context,
                                                              const std::shared_ptr<state::State>& state,
                                                              const util::path::RelativePath& path) {
    auto finding = state->find_node_link(context, std::string(path.as_str()));
    auto link = co_await std::move(finding);
    // A path the state has no node for is not in it; any other failure is the lookup's own.
    if (!link && link.error().template get<drav_base::error::NodeNotFound>())
        co_return drav_base::Result<bool, state::StateErrors>(false);
    if (!link) co_return drav_base::Result<bool, state::StateErrors>(Err(std::move(link).error()));
    co_return drav_base::Result<bool, state::StateErrors>(link.value().node != 0 && !link.value().is_invalid());
}

rt::Task<drav_base::Result<CheckedPath, LockError>> check_path(const ContextRef& context,
                                                              const std::shared_ptr<state::State>& state,
                                                              const std::string& user_path, bool keep_excluded) {
    using Out = drav_base::Result<CheckedPath, LockError>;
    auto relative = relative_path(context, user_path);
    if (!relative) co_return Out(Err(std::move(relative).error()));
    CheckedPath out{std::move(relative).value(), false, std::nullopt};
    if (!keep_excluded && excluded(context, out.relative)) {
        out.excluded = true;
        co_return Out(std::move(out));
    }
    auto finding = in_state(context, state, out.relative);
    out.found = co_await std::move(finding);
    co_return Out(std::move(out));
}

bool force_flag() { return interface::execution_context()->options().force != 0; }

std::vector<std::vector<LockResource>> batches_of(std::vector<LockResource> resources) {
    std::vector<std::vector<LockResource>> out;
    for (std::size_t i = 0; i < resources.size(); i += kBatchSize) {
        const std::size_t end = std::min(resources.size(), i + kBatchSize);
        out.emplace_back(std::make_move_iterator(resources.begin() + static_cast<long>(i)),
                         std::make_move_iterator(resources.begin() + static_cast<long>(end)));
    }
    return out;
}

}  // namespace drav_revision::lock::file::detail
