#pragma once
// Reading a stored object by the address of its first fragment: into one buffer in memory
// (the whole object or a byte range of it), or as a stream of chunks.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "drav_base/runtime/channel.h"
#include "drav_base/runtime/task.h"
#include "drav_storage/defragment/leaf_fetch.h"
#include "drav_storage/read/load_fragment.h"

namespace drav_storage::read {

using defragment::StreamItem;

// A half-open byte range [first, second) of the object.
using ByteRange = std::pair<std::uint64_t, std::uint64_t>;

// The object, or the part of it inside `range` (cut at the object's end), as one buffer. An
// object larger than the options' `max_size` fails with `Oversized` whatever the range.
drav_base::runtime::Task<Result<SharedBytes, StorageError>> read(std::shared_ptr<ImmutableStore> store,
                                                                 drav_base::Context partition,
                                                                 drav_base::Address address, ReadOptions options,
                                                                 std::shared_ptr<StorageSession> session,
                                                                 std::optional<ByteRange> range = std::nullopt);

// Sends the object in content order on `stream`, one chunk per leaf, and returns once the first
// fragment is loaded and either the single chunk is sent or the streaming of a fragment list
// has started in the background. A background failure arrives as the stream's last item;
// the stream ends when the sender is dropped.
drav_base::runtime::Task<Status<StorageError>> read_stream(std::shared_ptr<ImmutableStore> store,
                                                           drav_base::Context partition, drav_base::Address address,
                                                           ReadOptions options,
                                                           std::shared_ptr<StorageSession> session,
                                                           drav_base::runtime::Sender<StreamItem> stream);

}  // namespace drav_storage::read
