#pragma once
// Publishing one new revision built locally on top of a branch's server head (a restore, a
// merge into another branch): the fragments the server lacks are uploaded while progress is
// reported once a second, then the server is asked to move the branch's head to it. The caller
// judges the server's answer.
#include <cstdint>
#include <vector>

#include "drav_revision/push/push.h"
#include "drav_transport/types.h"

namespace drav_revision::branch::push {

// The event kinds of one caller: the count of new fragments before the upload, the progress
// (fragments pushed, fragments to push) at once and every second, the count uploaded after it.
struct HeadUploadEvents {
    std::uint32_t start = 0;
    std::uint32_t progress = 0;
    std::uint32_t done = 0;
};

PushTask<drav_transport::types::BranchPushResult> upload_and_push_head(repository::RepositoryRef repository,
                                                                       repository::ConnectionRef remote,
                                                                       drav_base::Context branch,
                                                                       drav_base::Hash revision,
                                                                       std::vector<drav_base::Address> fragments,
                                                                       HeadUploadEvents events);

}  // namespace drav_revision::branch::push
