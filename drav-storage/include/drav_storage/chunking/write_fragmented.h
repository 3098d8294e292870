#pragma once
// Stores a content longer than one fragment: cut into chunks (content-defined, or of one
// fixed size when the options ask), every chunk stored as a leaf, tied together by fragment
// lists. The object's address is that of its top list.
#include <memory>

#include "drav_base/runtime/task.h"
#include "drav_storage/limits/options.h"
#include "drav_storage/write/content_view.h"
#include "drav_storage/write/store_leader.h"

namespace drav_storage {

drav_base::runtime::Task<Result<WriteResult, StorageError>> write_fragmented(
    WriteOptions options, std::shared_ptr<ImmutableStore> store, SharedBytes content, drav_base::Context partition,
    drav_base::Context context, std::shared_ptr<StorageSession> session, std::shared_ptr<WriteTracker> tracker,
    bool hash_only);

// The same over any content; content that is not a shared buffer is always copied chunk by
// chunk.
drav_base::runtime::Task<Result<WriteResult, StorageError>> write_fragmented_view(
    WriteOptions options, std::shared_ptr<ImmutableStore> store, ContentView content, drav_base::Context partition,
    drav_base::Context context, std::shared_ptr<StorageSession> session, std::shared_ptr<WriteTracker> tracker,
    bool hash_only);

}  // namespace drav_storage
