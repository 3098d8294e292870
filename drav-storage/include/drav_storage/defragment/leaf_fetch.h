#pragma once
// The leaf fetchers of streaming defragmentation: they take the walk's leaf references and
// load the leaves in parallel, as many at once as the process-wide fragment limiter allows,
// handing the contents on either in content order to a stream or as positioned pieces to a
// file writer. At most 128 loaded leaves wait for a slow consumer, so a pipeline's memory
// stays bounded whatever the object's size.
#include <cstdint>

#include "drav_base/runtime/channel.h"
#include "drav_base/runtime/task.h"
#include "drav_storage/defragment/fragment_walk.h"

namespace drav_storage::defragment {

inline constexpr std::size_t PIECE_CHANNEL_CAPACITY = 128;
// Loaded leaves that may wait for the consumer, per pipeline.
inline constexpr std::size_t WAITING_LEAVES_LIMIT = 128;

// One leaf's content and the position of its first byte in the object.
struct Piece {
    std::uint64_t offset = 0;
    SharedBytes content;
};

// An item of a content stream: the next chunk, or the failure that ended the stream early.
// A stream that ends without a failure item is complete.
using StreamItem = Result<SharedBytes, StorageError>;

// Sends every leaf's content on `stream`, one item per leaf, in content order.
drav_base::runtime::Task<Status<StorageError>> fetch_ordered_and_stream(
    LoadInputs inputs, drav_base::runtime::Receiver<LeafReference> leaves,
    drav_base::runtime::Sender<StreamItem> stream);

// Sends every leaf as a piece on `pieces`, in the order the loads finish.
drav_base::runtime::Task<Status<StorageError>> fetch_unordered(LoadInputs inputs,
                                                               drav_base::runtime::Receiver<LeafReference> leaves,
                                                               drav_base::runtime::Sender<Piece> pieces);

}  // namespace drav_storage::defragment
