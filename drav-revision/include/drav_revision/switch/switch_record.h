#pragma once
// The record of a branch switch under way: stored, durably, before the switch writes the
// first file of the working tree, and cleared once the tree and the anchors stand on the
// target. A switch stopped part way (killed, power cut, or failed on a full disk) leaves a tree
// holding files of the two revisions it moves between; the record says so until a switch
// settles it, by running again to the same target or by going back to the other revision.
// A sync and a branch reset that write the tree keep the same record while they write, naming
// themselves in it: stopped part way, they are finished by the same call made again.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drav_base/error/result.h"
#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_revision/realize/realize.h"
#include "drav_revision/repository/context.h"

namespace drav_revision::repository {

// The call that wrote the record. A sync's or a branch reset's source and target are both on
// the working copy's branch.
enum class RecordedCall : std::uint8_t { Switch = 0, Sync = 1, BranchReset = 2 };

struct SwitchRecord {
    drav_base::Context branch;
    drav_base::Hash target;
    std::string branch_name;
    // Where the move came from: its revision and branch. Zero in a record an earlier version
    // wrote, whose moves always came from the working copy's current revision.
    drav_base::Hash source;
    drav_base::Context source_branch;
    std::string source_name;
    // A bare switch moves the records alone: the working tree keeps what it held before.
    bool bare = false;
    // Rewritten so, in memory, with the anchors the switch moves and in the same flush (the
    // tree is durable at the target by then), with the staged anchor's new value. Where the
    // current and branch anchors on disk are those it names, that flush landed and only the
    // removal of the record did not: no switch is under way. Anchors that name anything else
    // (the flush wrote part of its buckets) leave the record in force.
    bool landed = false;
    drav_base::Hash staged;
    // A sync's or a branch reset's record is out of force wherever the current anchor on disk is
    // its target: those calls move that anchor last, once the tree stands at the target.
    RecordedCall call = RecordedCall::Switch;
};

// The record of an unfinished switch of this working copy, or none.
drav_base::runtime::Task<std::optional<SwitchRecord>> load_switch_record(RepositoryRef repository);
// The same, read on the calling thread (for work already on the blocking pool).
std::optional<SwitchRecord> read_switch_record_now(const instance::WorkingCopy& wc);

// Stores the record and makes it durable.
drav_base::runtime::Task<drav_base::Result<void, RepositoryError>> store_switch_record(RepositoryRef repository,
                                                                                      SwitchRecord record);

// Writes the record into the store on the calling thread, without making it durable.
drav_base::Result<void, RepositoryError> write_switch_record_now(const instance::WorkingCopy& wc,
                                                                 const SwitchRecord& record);

// What a sync or a branch reset of `branch` from `source` to `target` hands the realization as
// its `before_writes`: it stores the call's record, durably. `recorded` is set as it starts (a
// record whose flush fails may have reached the disk all the same).
std::function<drav_base::runtime::Task<fs::SyncResult<void>>()> record_before_writes(
    RepositoryRef repository, RecordedCall call, drav_base::Context branch, std::string branch_name,
    drav_base::Hash source, drav_base::Hash target, std::shared_ptr<bool> recorded);

// What refuses a `call` to `target` while a record of another unfinished call stands (a switch,
// the other of a sync and a branch reset, or the same call to another target): the text that
// says what the tree holds and how to finish that call. None when no record stands, or when it
// is this call's to the same target, which the call made again finishes.
drav_base::runtime::Task<std::optional<std::string>> unfinished_other_than(RepositoryRef repository, RecordedCall call,
                                                                           drav_base::Hash target);

// Marks the record, when there is one, as landing with the anchors now in the store (see
// `SwitchRecord::landed`), without making it durable; the value it replaced is returned, to be
// put back if the anchors' flush fails.
drav_base::Result<drav_base::Hash, RepositoryError> mark_switch_landing_now(const instance::WorkingCopy& wc);
// Puts back the record's value `mark_switch_landing_now` returned, in memory.
drav_base::Result<void, RepositoryError> put_back_switch_record_now(const instance::WorkingCopy& wc,
                                                                    const drav_base::Hash& value);

// A writable opening removes, durably, the record of a switch that landed but whose record's
// removal did not reach the disk; a removal that fails is logged and tried again by the next
// opening (readers pass such a record over meanwhile). Runs on the calling thread.
void remove_landed_switch_record_now(const instance::WorkingCopy& wc);

// Clears the record, durably.
drav_base::runtime::Task<drav_base::Result<void, RepositoryError>> clear_switch_record(RepositoryRef repository);

// What the working tree holds at the paths an interrupted switch moves.
enum class InterruptedTreeHolds { Both, Source, Target };

// "A switch to branch {name} was interrupted ...", the text reports and refusals give. `neither`:
// the paths it moves that hold bytes of neither revision, which the text names; `holds` then
// tells what the others hold.
std::string interrupted_switch_text(const SwitchRecord& record,
                                    InterruptedTreeHolds holds = InterruptedTreeHolds::Both,
                                    const std::vector<std::string>& neither = {});

// The same text, with what the tree holds found by looking at the paths the switch moves: one
// killed before its first write left the source revision's files alone, one killed after its
// last the target's, and the text says which. Paths holding bytes of neither revision (the
// user's, put there since) are named, in path order. A record whose revisions cannot be read,
// or a look that fails, gives the text of a tree holding files of both.
drav_base::runtime::Task<std::string> interrupted_switch_report(RepositoryRef repository, SwitchRecord record);

}  // namespace drav_revision::repository
