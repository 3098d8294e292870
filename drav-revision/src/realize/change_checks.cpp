/*
 * Runs the checks of a change list side by side, within a limit, and turns their verdicts into one
 * sorted list or one error. `start` spawns a check and takes in finished ones while too many are
 * running; `take` sorts each outcome into kept changes, paths held by local work or the first
 * other error. `finish` waits for the rest and then decides, and since it moves the results out it
 * is to be called once, after the last `start`.
 */
#include "drav_revision/realize/change_checks.h"

#include "drav_base/runtime/observed_task.h"

namespace drav_revision::fs {

namespace rt = drav_base::runtime;
using drav_base::Err;

namespace {

rt::Task<CheckedChange> checked(std::string path, SyncTask<std::optional<NodeChange>> check,
                                std::shared_ptr<std::vector<std::string>> named) {
    SyncResult<std::optional<NodeChange>> verdict = co_await std::move(check);
    // `named` is read only after the check has ended, because the check may fill it while running.
    co_return CheckedChange{std::move(path), std::move(verdict), named ? std::move(*named) : std::vector<std::string>()};
}

}  // namespace

ChangeChecks::ChangeChecks(std::size_t expected, std::size_t running_at_most, LocalWork local_work)
    : running_at_most_(running_at_most), local_work_(local_work), kept_(std::make_shared<std::vector<NodeChange>>()) {
    kept_->reserve(expected);
}

void ChangeChecks::take(rt::JoinHandle<CheckedChange> finished) {
    try {
        // `get` rethrows what the task threw; it is turned into an error here so that the
        // remaining checks are still collected.
        take(finished.get());
    } catch (...) {
        if (!first_) first_ = SyncError::internal("Recursion task failed");
    }
}

void ChangeChecks::take(CheckedChange outcome) {
    if (!outcome.verdict) {
        if (local_work_ == LocalWork::is_named && outcome.verdict.error().get<kinds::LocalModifications>()) {
            // A check that named no entries of its own is reported by the path of its change.
            if (outcome.named.empty()) {
                held_by_local_work_.push_back(std::move(outcome.path));
            } else {
                for (std::string& path : outcome.named) held_by_local_work_.push_back(std::move(path));
            }
        } else if (!first_) {
            first_ = std::move(outcome.verdict).error();
        }
    } else if (outcome.verdict.value()) {
        // A verdict without a change is a success that leaves nothing to write, so it is dropped.
        kept_->push_back(std::move(*outcome.verdict.value()));
    }
}

rt::Task<void> ChangeChecks::start(std::string path, SyncTask<std::optional<NodeChange>> check,
                                   std::shared_ptr<std::vector<std::string>> named) {
    tasks_.spawn(rt::ObservedTask<CheckedChange>(checked(std::move(path), std::move(check), std::move(named))));
    // With a limit of 4, the fifth `start` waits until one check has finished.
    while (tasks_.size() > running_at_most_) {
        auto finished = co_await tasks_.join_next();
        if (finished) take(std::move(*finished));
    }
}

SyncTask<std::shared_ptr<const std::vector<NodeChange>>> ChangeChecks::finish() {
    while (auto finished = co_await tasks_.join_next()) take(std::move(*finished));
    // Another error outranks local work, whichever came first.
    if (first_) co_return Err(std::move(*first_));
    if (!held_by_local_work_.empty()) {
        // With a sink set, the paths go to its owner and are not reported here; the error is the
        // same either way.
        if (local_work_sink_) {
            local_work_sink_->insert(local_work_sink_->end(), held_by_local_work_.begin(), held_by_local_work_.end());
            co_return Err(SyncError(kinds::LocalModifications{}));
        }
        report_local_modifications(std::move(held_by_local_work_));
        co_return Err(SyncError(kinds::LocalModifications{}));
    }
    // Checks finish in no fixed order, so the order by path is restored here.
    change::sort_by_path(*kept_);
    co_return std::shared_ptr<const std::vector<NodeChange>>(std::move(kept_));
}

}  // namespace drav_revision::fs
