/*
 * Builds the pair of revisions a working copy stands on, the current anchor's state and the staged
 * one, and returns them as a WorkingStateAnchor or an AnchorError.
 */
#include "drav_revision/file/working_state.h"

namespace drav_revision::file {

drav_base::runtime::Task<drav_base::Result<WorkingStateAnchor, anchor::AnchorError>> working_state_anchor(
    repository::RepositoryRef repository) {
    using Out = drav_base::Result<WorkingStateAnchor, anchor::AnchorError>;
    auto* working_copy = repository->working_copy();
    if (working_copy == nullptr) {
        co_return Out(drav_base::Err(anchor::AnchorError(
            drav_base::error::InvalidArguments{"repository context has no working-tree path"})));
    }
    auto loading = anchor::load_current_anchor(*working_copy);
    auto current = co_await std::move(loading);
    if (!current) co_return Out(drav_base::Err(std::move(current).error()));
    // Both members start as the current state, and `working` changes only when a staged revision
    // loads, is present and is nonzero; otherwise the two stay equal.
    WorkingStateAnchor out{current.value().state, current.value().state};
    auto staging = anchor::load_staged_revision(*working_copy);
    auto staged = co_await std::move(staging);
    if (staged && staged.value() && !staged.value()->is_zero()) out.working = *staged.value();
    co_return Out(std::move(out));
}

}  // namespace drav_revision::file
