#pragma once
// Revert: the changes one revision R made are taken back in the working copy. The change from R
// to its first parent is carried onto the current revision: paths the current revision left
// as R had them are written and staged; paths changed on both sides are left as the working
// copy has them, with side files "~base" (R's content), "~theirs" (the parent's) and "~mine"
// (the current revision's) beside them, and marked in conflict. The staged state records the
// revert ("reverted-from" = R). Without conflicts, and unless asked not to, it is committed.
//
// Abort throws a revert in progress away and puts the working copy back on the current
// revision.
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
