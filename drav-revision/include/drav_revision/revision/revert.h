#pragma once
// Revert: the changes one revision R made are taken back in the working copy. The change from R
// to its first parent P is compared three ways with the current revision (base R, incoming P,
// own the current revision) and applied as a merge of the revert kind: paths only the revert
// changes are written and staged, paths changed on both sides become conflicts with their side
// files. The staged state records the revert ("reverted-from" = R). Without conflicts, and
// unless asked not to, it is committed.
//
// Abort, resolve, unresolve, restart and taking a side are the merge's own steps for a revert.
#include <string>
#include <vector>

#include "drav_base/runtime/task.h"
#include "drav_revision/interface/error_event.h"
#include "drav_revision/interface/values.h"
#include "drav_revision/repository/context.h"
#include "drav_revision/revision/errors.h"

namespace drav_revision::revision {

drav_base::runtime::Task<drav_base::Result<void, RevertError>> revert(repository::RepositoryRef repository,
                                                                      std::string specifier, std::string message,
                                                                      bool no_commit);

drav_base::runtime::Task<drav_base::Result<void, RevertError>> revert_abort(repository::RepositoryRef repository);

// The revert in progress compared again and applied anew to exactly the given paths.
drav_base::runtime::Task<drav_base::Result<void, RevertError>> revert_restart(repository::RepositoryRef repository,
                                                                              std::vector<std::string> paths);

// Settles the paths of the revert in progress with the working copy's version, or with the
// version the revert brings (R's first parent) when `theirs`.
drav_base::runtime::Task<drav_base::Result<void, RevertError>> revert_resolve_side(
    repository::RepositoryRef repository, std::vector<std::string> paths, bool theirs);

// Marks the conflicted files at or below the paths resolved (all of them for an empty list);
// a file still holding conflict markers stays in conflict. Kind 59 per file, then kind 60.
drav_base::runtime::Task<drav_base::Result<void, RevertError>> revert_resolve(repository::RepositoryRef repository,
                                                                              std::vector<std::string> paths);
// Returns resolved paths (each exactly, not below) to conflict. Kind 62 per path, then 63.
drav_base::runtime::Task<drav_base::Result<void, RevertError>> revert_unresolve(repository::RepositoryRef repository,
                                                                                std::vector<std::string> paths);

}  // namespace drav_revision::revision

template <>
struct drav_revision::interface::RecordFields<DravRevisionRevertStartEventData> {
    static constexpr std::string_view name = "DravRevisionRevertStartEventData";
    static constexpr auto fields = std::make_tuple();
};
template <>
struct drav_revision::interface::RecordFields<DravRevisionRevertEventData> {
    static constexpr std::string_view name = "DravRevisionRevertEventData";
    static constexpr auto fields = std::make_tuple();
};
template <>
struct drav_revision::interface::RecordFields<DravRevisionRevertAbortStartEventData> {
    static constexpr std::string_view name = "DravRevisionRevertAbortStartEventData";
    static constexpr auto fields = std::make_tuple();
};
template <>
struct drav_revision::interface::RecordFields<DravRevisionRevertAbortEventData> {
    static constexpr std::string_view name = "DravRevisionRevertAbortEventData";
    static constexpr auto fields = std::make_tuple();
};
template <>
struct drav_revision::interface::RecordFields<DravRevisionRevertStagedEventData> {
    static constexpr std::string_view name = "DravRevisionRevertStagedEventData";
    static constexpr auto fields = std::make_tuple();
};
template <>
struct drav_revision::interface::RecordFields<DravRevisionRevertPathEventData> {
    static constexpr std::string_view name = "DravRevisionRevertPathEventData";
    static constexpr auto fields = std::make_tuple(field("path", &DravRevisionRevertPathEventData::path));
};
