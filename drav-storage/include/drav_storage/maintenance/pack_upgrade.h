#pragma once
// Conversion of a local immutable store of the older layout, whose payloads all live in one
// store-wide "pack" directory, to pack stores per group. Runs while the store is opened.

#include "drav_storage/local/immutable_store.h"
#include "drav_storage/local/local_store_error.h"
#include "drav_storage/result.h"

namespace drav_storage::maintenance {

// Converts the store when "pack" under its root is a directory (following links); does nothing
// otherwise. The old directory is deleted only once every copied payload is named by a bucket
// file on disk: when a payload cannot be stored or a bucket file cannot be written, the old
// directory stays and the opening fails, so that the next opening converts again.
Status<local::LocalImmutableStoreError> upgrade_older_pack_directory(local::LocalImmutableStore& store);

}  // namespace drav_storage::maintenance
