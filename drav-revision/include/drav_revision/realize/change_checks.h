#pragma once
// Checking every change of a list against the working directory, one task a change with a
// bound on how many run at once: each check keeps its change (maybe altered), drops it, or
// fails; the first failure wins and no new check starts after it.
#include <memory>
#include <optional>
#include <vector>

#include "drav_base/runtime/join_set.h"
#include "drav_revision/realize/realize.h"

namespace drav_revision::fs {

using CheckedChange = SyncResult<std::optional<NodeChange>>;

class ChangeChecks {
public:
    ChangeChecks(std::size_t expected, std::size_t running_at_most);

    // Whether a check has failed: the caller starts no more.
    bool failed() const { return first_.has_value(); }
    // Keeps a change decided without a check of its own.
    void keep(NodeChange change) { kept_->push_back(std::move(change)); }
    // Starts a check, waiting for one to end first while the bound is reached.
    drav_base::runtime::Task<void> start(SyncTask<std::optional<NodeChange>> check);
    // Waits for every check: the changes kept, in path order, or the first failure.
    SyncTask<std::shared_ptr<const std::vector<NodeChange>>> finish();

private:
    void take(drav_base::runtime::JoinHandle<CheckedChange> finished);

    std::size_t running_at_most_;
    std::shared_ptr<std::vector<NodeChange>> kept_;
    std::optional<SyncError> first_;
    drav_base::runtime::JoinSet<CheckedChange> tasks_;
};

}  // namespace drav_revision::fs
