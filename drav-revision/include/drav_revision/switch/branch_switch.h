#pragma once
// Moving a working copy to another branch: the branch and the revision to settle on are
// chosen (the local head or the server's), a staged state stops the switch, the working
// directory is brought to the target revision, and then the branch head and the working
// copy's anchors are recorded and the layers follow. Events 77 and 78 report the decision.
#include <optional>
#include <string>

#include "drav.h"
#include "drav_base/error/result.h"
#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_revision/interface/values.h"
#include "drav_revision/repository/context.h"
#include "drav_revision/repository/errors.h"

namespace drav_revision::repository {

struct BranchSwitchOptions {
    std::string branch;                   // a branch name or its id as 32 hexadecimal digits
    std::optional<std::string> revision;  // none: the head the switch settles on
    bool local_only = false;              // never ask the server
    bool reset = false;                   // a staged state does not stop the switch
    bool bare = false;                    // record the switch, leave the files and layers alone
};

using SwitchTask = drav_base::runtime::Task<drav_base::Result<drav_base::Hash, RepositoryError>>;

// Runs inside a call's execution context with the write token; answers the head the switch
// followed.
SwitchTask branch_switch(BranchSwitchOptions options, RepositoryRef repository);

// Carries every layer of the working copy along to `branch` once the working copy stands on
// `target`.
drav_base::runtime::Task<drav_base::Result<void, RepositoryError>> layer_branch_switch(
    drav_base::Hash target, drav_base::Context branch, std::string branch_name, RepositoryRef repository, bool reset);

}  // namespace drav_revision::repository

template <>
struct drav_revision::interface::RecordFields<DravBranchSwitchData> {
    static constexpr std::string_view name = "DravBranchSwitchData";
    static constexpr auto fields = std::make_tuple(field("branch_name", &DravBranchSwitchData::branch_name));
};
