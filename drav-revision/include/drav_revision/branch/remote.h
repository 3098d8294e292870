#pragma once
// The server's records of branches, reached through the revision service of the repository's
// connection, and the local test of whether a branch a lookup found has since been deleted.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drav_revision/branch/records.h"
#include "drav_transport/types.h"

namespace drav_revision::branch {

struct BranchStatus {
    drav_base::Context id;
    drav_base::Hash latest;
    drav_base::Hash metadata;
    bool local = false;
    bool deleted = false;
};

// The server's record of one branch (`local` false); BranchNotFound when it has none.
BranchTask<BranchStatus> load_remote(repository::ConnectionRef connection, drav_base::Context repository_id,
                                     drav_base::Context branch);
// The server's head of the branch; every failure is BranchNotFound.
BranchTask<drav_base::Hash> load_remote_latest(repository::ConnectionRef connection,
                                               drav_base::Context repository_id, drav_base::Context branch);
BranchTask<std::vector<drav_transport::types::RemoteBranch>> list_remote(repository::ConnectionRef connection,
                                                                        drav_base::Context repository_id);
// The server's branches as list events (location 1). Without `required` a missing server or
// a failed listing sends nothing and succeeds.
BranchTask<void> list_remote_output(repository::RepositoryRef repository, bool required);
BranchTask<void> delete_remote(repository::ConnectionRef connection, drav_base::Context repository_id,
                               drav_base::Context branch);
// True when the branch's own recorded name no longer leads to it locally. `named` is the text
// a lookup was given, with the id it resolved to.
drav_base::runtime::Task<bool> check_local_deleted(repository::RepositoryRef repository, drav_base::Hash metadata,
                                                   std::optional<std::pair<std::string, drav_base::Context>> named,
                                                   drav_base::Context branch);

}  // namespace drav_revision::branch
