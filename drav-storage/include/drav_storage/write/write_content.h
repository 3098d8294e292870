#pragma once
// The two entry points through which the library stores content and learns its address:
// content of at most 256 KiB becomes one leaf fragment, longer content is chunked.
#include <filesystem>
#include <memory>

#include "drav_base/runtime/task.h"
#include "drav_storage/limits/options.h"
#include "drav_storage/write/content_view.h"
#include "drav_storage/write/store_leader.h"

namespace drav_storage {

drav_base::runtime::Task<Result<WriteResult, StorageError>> write_content(
    WriteOptions options, std::shared_ptr<ImmutableStore> store, SharedBytes content, drav_base::Context partition,
    drav_base::Context context, std::shared_ptr<StorageSession> session, std::shared_ptr<WriteTracker> tracker);

// An empty file gives the all-zero hash and header and stores nothing. Opening is retried
// for about ten seconds (a missing file included) before the write fails.
drav_base::runtime::Task<Result<WriteResult, StorageError>> write_from_file(
    WriteOptions options, std::shared_ptr<ImmutableStore> store, std::filesystem::path path,
    drav_base::Context partition, drav_base::Context context, std::shared_ptr<StorageSession> session,
    std::shared_ptr<WriteTracker> tracker);

}  // namespace drav_storage
