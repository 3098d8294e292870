#pragma once
// Checking every change of a list against the working directory, one task a change with a
// bound on how many run at once: each check keeps its change (maybe altered), drops it, or
// fails; the first failure wins and no new check starts after it. A list that refuses for the
// user's local work may instead go on past those refusals, so that every such path is named.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drav_base/runtime/join_set.h"
#include "drav_revision/realize/realize.h"

namespace drav_revision::fs {

struct CheckedChange {
    std::string path;
    SyncResult<std::optional<NodeChange>> verdict;
    // Where the user's work that refuses the change lies, when not (only) at `path`.
    std::vector<std::string> named = {};
};

class ChangeChecks {
public:
    enum class LocalWork { stops, is_named };

    ChangeChecks(std::size_t expected, std::size_t running_at_most, LocalWork local_work = LocalWork::stops);

    // Whether a check has failed: the caller starts no more.
    bool failed() const { return first_.has_value(); }
    // Takes the verdict on `path` reached without a check task of its own; `named` as for
    // `start`.
    void decided(std::string path, SyncResult<std::optional<NodeChange>> verdict,
                 std::vector<std::string> named = {}) {
        take(CheckedChange{std::move(path), std::move(verdict), std::move(named)});
    }
    // Starts the check of `path`, waiting for one to end first while the bound is reached. The
    // check may fill `named` with the paths of the user's work that refuse it.
    drav_base::runtime::Task<void> start(std::string path, SyncTask<std::optional<NodeChange>> check,
                                         std::shared_ptr<std::vector<std::string>> named = nullptr);
    // Waits for every check: the changes kept, in path order, or the first failure; with
    // `LocalWork::is_named`, a refusal naming every path held by local work.
    SyncTask<std::shared_ptr<const std::vector<NodeChange>>> finish();
    // The paths held by local work go to `sink` at the end, unreported, for the caller to name.
    void hand_local_work_to(std::shared_ptr<std::vector<std::string>> sink) { local_work_sink_ = std::move(sink); }

private:
    void take(drav_base::runtime::JoinHandle<CheckedChange> finished);
    void take(CheckedChange outcome);

    std::size_t running_at_most_;
    LocalWork local_work_;
    std::shared_ptr<std::vector<NodeChange>> kept_;
    std::vector<std::string> held_by_local_work_;
    std::shared_ptr<std::vector<std::string>> local_work_sink_;
    std::optional<SyncError> first_;
    drav_base::runtime::JoinSet<CheckedChange> tasks_;
};

}  // namespace drav_revision::fs
