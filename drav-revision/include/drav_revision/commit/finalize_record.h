#pragma once
// The record of a commit's finalization: where the branch head and the working copy's anchors
// go once the revision is stored. The anchors and the head lie in several files of the mutable
// store, which a killed process may leave written in part; the record is one value, so it is
// either there whole or not at all. It is stored before the first anchor moves and cleared
// once all of them have, and an opening that finds it moves them again.
#include <cstdint>
#include <optional>

#include "drav_base/types/hash.h"
#include "drav_revision/commit/commit.h"

namespace drav_revision::commit {

struct FinalizeRecord {
    // The call whose finalization the record is: what an opening that finds it says it finishes.
    enum class Call : std::uint8_t { Commit = 0, Amend = 1, BranchReset = 2 };
    Call call = Call::Commit;
    drav_base::Hash revision;
    drav_base::Context branch;
    // The staged state left on top of the revision (dirty nodes kept), or zero for none.
    drav_base::Hash staged;
    // The branch's last synced revision, when the commit moves it.
    std::optional<drav_base::Hash> last_sync;
};

// Stores the record and makes it, with everything the immutable store holds, durable. On a
// failure the record is removed again (it may have reached the disk before its flush failed).
CommitTask<void> store_finalize_record(repository::RepositoryRef repository, const FinalizeRecord& record);

// Moves the head, the branch and current anchors, the last sync and the staged anchor as the
// record says, makes them durable and clears the record.
CommitTask<void> apply_finalize_record(repository::RepositoryRef repository, const FinalizeRecord& record);

// Removes the record, durably: a commit whose record may have reached the disk before its flush
// failed is never completed by a later call.
CommitTask<void> clear_finalize_record(repository::RepositoryRef repository);

// At the opening: a record a killed process left is applied again. A call that may not write
// applies it in its open stores only, and the next writing call for good.
CommitTask<void> finish_interrupted_finalize(repository::RepositoryRef repository);

}  // namespace drav_revision::commit
