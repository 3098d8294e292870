// List and channel sinks of comparisons.
#include "drav_revision/state/sink/change_sink.h"

namespace drav_revision::state {

using drav_base::Err;

ChangeSink OwnedChangeSink::view() {
    if (auto* list = std::get_if<std::vector<change::NodeChange>>(&value_)) return ChangeSink(*list);
    return ChangeSink(std::get<ChangeSender>(value_));
}

std::vector<change::NodeChange> OwnedChangeSink::take_changes() {
    if (auto* list = std::get_if<std::vector<change::NodeChange>>(&value_)) return std::move(*list);
    return {};
}

StateTask<void> ChangeSink::emit(change::NodeChange change) {
    if (auto* list = std::get_if<std::vector<change::NodeChange>*>(&target_)) {
        (*list)->push_back(std::move(change));
        co_return StateResult<void>{};
    }
    ChangeSender* sender = std::get<ChangeSender*>(target_);
    if (sender->is_closed()) co_return Err(StateErrors::internal("Diff receiver dropped"));
    const bool sent = co_await sender->send(ChangeMessage(std::move(change)));
    if (!sent) co_return Err(StateErrors::internal("Diff receiver dropped"));
    co_return StateResult<void>{};
}

OwnedChangeSink ChangeSink::task_sink() const {
    if (std::holds_alternative<std::vector<change::NodeChange>*>(target_)) return OwnedChangeSink::list();
    return OwnedChangeSink::channel(*std::get<ChangeSender*>(target_));
}

void ChangeSink::finalize_task_sink(OwnedChangeSink task) {
    if (auto* list = std::get_if<std::vector<change::NodeChange>*>(&target_)) {
        std::vector<change::NodeChange> changes = task.take_changes();
        (*list)->insert((*list)->end(), std::make_move_iterator(changes.begin()), std::make_move_iterator(changes.end()));
    }
    // A task's sender is dropped with `task`.
}

}  // namespace drav_revision::state
