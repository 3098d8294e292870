#pragma once
// State verification: the local immutable store, then the node tree of the working copy's
// staged (else current) state: every node's place in the tree, its staging marks and its
// stored name hash, then siblings whose names clash when letter case is ignored, unified by
// staging the deletion of one of each pair. A changed state is stored as the staged state
// when the call holds the write token.
#include <optional>

#include "drav_base/runtime/task.h"
#include "drav_revision/repository/context.h"
#include "drav_revision/state/state.h"
#include "drav_revision/util/path/relative_path.h"

namespace drav_revision::repository::verify {

drav_base::runtime::Task<drav_base::Result<void, RepositoryError>> verify(
    std::optional<util::path::RelativePath> path, std::shared_ptr<RepositoryContext> repository, bool heal);

}  // namespace drav_revision::repository::verify

template <>
struct drav_revision::interface::RecordFields<DravRepositoryVerifyStartEventData> {
    static constexpr std::string_view name = "DravRepositoryVerifyStartEventData";
    static constexpr auto fields = std::make_tuple(field("zero", &DravRepositoryVerifyStartEventData::zero));
};

template <>
struct drav_revision::interface::RecordFields<DravRepositoryVerifyEndEventData> {
    static constexpr std::string_view name = "DravRepositoryVerifyEndEventData";
    static constexpr auto fields = std::make_tuple();
};
