#pragma once
// What an operation wrote to a working tree made durable before the operation says it is done,
// or clears the record that says it is under way: a power cut afterwards finds the tree as the
// working copy's records name it.
#include "drav_revision/realize/realize.h"

namespace drav_revision::fs {

// One sync of the file system that holds the working tree: every file and folder written,
// renamed or removed there reaches stable storage, however many there were. (Of 10,000 files
// written, this costs a fraction of what syncing each file and each folder costs.)
SyncTask<void> make_working_tree_durable(RepositoryRef repository);

}  // namespace drav_revision::fs
