#include "drav_revision/realize/change_checks.h"

#include "drav_base/runtime/observed_task.h"

namespace drav_revision::fs {

namespace rt = drav_base::runtime;
using drav_base::Err;

ChangeChecks::ChangeChecks(std::size_t expected, std::size_t running_at_most)
    : running_at_most_(running_at_most), kept_(std::make_shared<std::vector<NodeChange>>()) {
    kept_->reserve(expected);
}

void ChangeChecks::take(rt::JoinHandle<CheckedChange> finished) {
    std::optional<CheckedChange> outcome;
    try {
        outcome.emplace(finished.get());
    } catch (...) {
    }
    if (!outcome) {
        if (!first_) first_ = SyncError::internal("Recursion task failed");
    } else if (!*outcome) {
        if (!first_) first_ = std::move(*outcome).error();
    } else if (outcome->value()) {
        kept_->push_back(std::move(*outcome->value()));
    }
}

rt::Task<void> ChangeChecks::start(SyncTask<std::optional<NodeChange>> check) {
    tasks_.spawn(rt::ObservedTask<CheckedChange>(std::move(check)));
    while (tasks_.size() > running_at_most_) {
        auto finished = co_await tasks_.join_next();
        if (finished) take(std::move(*finished));
    }
}

SyncTask<std::shared_ptr<const std::vector<NodeChange>>> ChangeChecks::finish() {
    while (auto finished = co_await tasks_.join_next()) take(std::move(*finished));
    if (first_) co_return Err(std::move(*first_));
    change::sort_by_path(*kept_);
    co_return std::shared_ptr<const std::vector<NodeChange>>(std::move(kept_));
}

}  // namespace drav_revision::fs
