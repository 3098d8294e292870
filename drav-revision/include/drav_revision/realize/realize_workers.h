#pragma once
// The two workers that write the added and modified paths of a change list: discover reads
// each target node and queues it; execute realizes the queued items one by one, each file
// written by a task of its own (at most about 10,000 pending at once).
#include "drav_base/runtime/channel.h"
#include "drav_revision/realize/realize.h"

namespace drav_revision::fs {

struct SyncWorkItem {
    NodeChange change;
    Node node;  // the node the change's `to` side names
    // A ring of moves (a move into the old place of a file that moves on later): the earlier
    // move sets what stands at its new place aside first, and the later one takes its file
    // from there, so neither rename takes the other's file or writes over it.
    bool parks_destination = false;
    bool takes_parked = false;
};

SyncTask<void> sync_discover_modify_add(std::shared_ptr<const std::vector<NodeChange>> changes, ProgressRef progress,
                                        drav_base::runtime::Sender<SyncWorkItem> sender);

SyncTask<void> sync_execute_modify_add(drav_base::runtime::Receiver<SyncWorkItem> receiver, OperationRef operation,
                                       ProgressRef progress, std::shared_ptr<State> staged, bool state_only,
                                       bool merge);

}  // namespace drav_revision::fs
