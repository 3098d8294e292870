#pragma once
// Writes of content through the repository's immutable store, uploading when the options
// say so, and the put of an already-encoded fragment to the remote.
#include <cstring>
#include <memory>
#include <type_traits>

#include "drav_base/runtime/task.h"
#include "drav_revision/immutable/content_repository.h"
#include "drav_revision/immutable/immutable_error.h"
#include "drav_storage/limits/options.h"
#include "drav_storage/write/store_leader.h"
#include "drav_storage/write/write_tracker.h"

namespace drav_revision::immutable {

using drav_storage::WriteOptions;
using drav_storage::WriteResult;

// Content-defined chunking, no header bits, no copy; upload unless the repository disables it.
WriteOptions write_options_from_repository(const ContentRepository& repository);

// Stores the content under `context` in the repository's partition; with a tracker the
// fragment stores run in the background and the caller waits for the tracker.
drav_base::runtime::Task<drav_base::Result<WriteResult, ImmutableError>> write_with_tracker(
    std::shared_ptr<ContentRepository> repository, drav_storage::SharedBytes content, drav_base::Context context,
    WriteOptions options, std::shared_ptr<drav_storage::WriteTracker> tracker);

// Fixed-layout records store their bytes as they lie in memory, with no header of their own.
template <class Record>
    requires std::is_trivially_copyable_v<Record>
drav_base::runtime::Task<drav_base::Result<WriteResult, ImmutableError>> write_to_immutable(
    const Record& record, std::shared_ptr<ContentRepository> repository, drav_base::Context context,
    WriteOptions options) {
    // Copied once (at most 65,568 bytes), so that nothing the write keeps points into the record.
    auto bytes = drav_storage::SharedBytes::copy_of(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&record), sizeof(Record)));
    return write_with_tracker(std::move(repository), std::move(bytes), context, options, nullptr);
}

// Puts one encoded fragment to the remote, waiting while the server asks to slow down (50 ms
// doubling to 10 s, 60 waits). A lost connection is `Disconnected`; anything else, and
// slow-downs beyond the waits, "Failed to store fragments, remote error".
drav_base::runtime::Task<drav_base::Result<void, ImmutableError>> store_raw_remote_retry(
    std::shared_ptr<drav_storage::StorageSession> session, drav_base::Address address, drav_storage::Fragment fragment,
    drav_storage::SharedBytes payload);

}  // namespace drav_revision::immutable
