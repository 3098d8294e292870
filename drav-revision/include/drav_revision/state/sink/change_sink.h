#pragma once
// Where comparisons put their changes: a list the caller owns, or a bounded channel read by a
// collector while the comparison runs. A task a comparison spawns gets a sink of its own
// (`task_sink`) and hands it back when joined (`finalize_task_sink`): a list is appended, a
// channel sender is dropped (its changes were sent already).
#include <variant>
#include <vector>

#include "drav_base/runtime/channel.h"
#include "drav_revision/change/node_change.h"

namespace drav_revision::state {

using ChangeMessage = StateResult<change::NodeChange>;
using ChangeSender = drav_base::runtime::Sender<ChangeMessage>;

class ChangeSink;

class OwnedChangeSink {
public:
    static OwnedChangeSink list() { return OwnedChangeSink(std::vector<change::NodeChange>{}); }
    static OwnedChangeSink channel(ChangeSender sender) { return OwnedChangeSink(std::move(sender)); }
    // A view of this sink for the task that owns it.
    ChangeSink view();
    // The collected changes of a list sink (empty for a channel sink).
    std::vector<change::NodeChange> take_changes();

private:
    friend class ChangeSink;
    explicit OwnedChangeSink(std::vector<change::NodeChange> changes) : value_(std::move(changes)) {}
    explicit OwnedChangeSink(ChangeSender sender) : value_(std::move(sender)) {}
    std::variant<std::vector<change::NodeChange>, ChangeSender> value_;
};

class ChangeSink {
public:
    explicit ChangeSink(std::vector<change::NodeChange>& list) : target_(&list) {}
    explicit ChangeSink(ChangeSender& sender) : target_(&sender) {}

    // Appends, or waits for room and sends; "Diff receiver dropped" once the collector is gone.
    StateTask<void> emit(change::NodeChange change);
    OwnedChangeSink task_sink() const;
    void finalize_task_sink(OwnedChangeSink task);

private:
    std::variant<std::vector<change::NodeChange>*, ChangeSender*> target_;
};

}  // namespace drav_revision::state
