/*
 * Reads a stored object, either gathered into one buffer or sent as a stream of items. Both entry
 * points load the fragment at the address and branch on FLAG_FRAGMENTED: a plain payload is
 * answered straight from that load, while a fragment list goes on to the defragment code. The
 * gathering path awaits all its work and reports failures in its result. The streaming path hands
 * a list to a background task and returns, so later failures reach the reader through the stream
 * itself.
 */
#include "drav_storage/read/read_object.h"

#include <algorithm>

#include "drav_base/log/log.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"
#include "drav_storage/defragment/list_bounds.h"
#include "drav_storage/defragment/pipeline.h"
#include "drav_storage/defragment/read_defragment.h"

namespace drav_storage::read {

namespace rt = drav_base::runtime;
namespace kinds = drav_base::error;

namespace {

constexpr std::string_view kTarget = "drav_storage::read";

// Streams a fragment list in the background. A failure is logged and sent as the stream's
// last item, so that the reader can tell a cut-short object from a complete one.
rt::Task<void> stream_fragment_list(std::shared_ptr<ImmutableStore> store, drav_base::Context partition,
                                    drav_base::Address address, LoadedFragment list, ReadOptions options,
                                    std::shared_ptr<StorageSession> session, rt::Sender<StreamItem> stream) {
    // Copied before stream is moved into the sink, because the failure item needs a sender once
    // the pipeline has taken its own.
    rt::Sender<StreamItem> last_item = stream;
    auto pipeline = defragment::defragment_pipeline(std::move(store), partition, address, std::move(list), options,
                                                    defragment::StreamSink{std::move(stream)}, std::move(session));
    Status<StorageError> streamed = co_await std::move(pipeline);
    if (streamed) co_return;
    StorageError failure = std::move(streamed).error();
    // The message has to be read here, since the next statement moves failure into the stream
    // item. The outcome of that send is ignored, so this log line may be the only trace left.
    DRAV_LOG_WARN(kTarget, "error while defragmenting during read_stream: " + failure.message());
    auto send = last_item.send(StreamItem(Err(std::move(failure))));
    (void)co_await send;
}

}  // namespace

// The range is half-open and counts content bytes; without one the whole object is read. max_size
// is compared with the full content size, not with the range, so asking for 10 bytes of a
// 5000-byte object with a max_size of 1000 still fails as Oversized.
rt::Task<Result<SharedBytes, StorageError>> read(std::shared_ptr<ImmutableStore> store, drav_base::Context partition,
                                                 drav_base::Address address, ReadOptions options,
                                                 std::shared_ptr<StorageSession> session,
                                                 std::optional<ByteRange> range) {
    // Overrides the caller's choice, because the offsets below are measured against size_content
    // and would cut a compressed payload in the wrong places.
    options.decompressed = true;
    LoadResult loaded = co_await load_fragment(store, partition, address, options, session);
    if (!loaded) co_return Err(std::move(loaded).error());
    LoadedFragment first = std::move(loaded).value();
    const std::uint64_t size = first.first.size_content;
    if (options.max_size && size > *options.max_size) {
        co_return Err(StorageError(kinds::Oversized{"fragment size_content " + std::to_string(size) +
                                                    " exceeds caller-supplied max " +
                                                    std::to_string(*options.max_size)}));
    }
    std::uint64_t start = 0;
    std::uint64_t end = size;
    if (range) {
        // Clamping turns an overlong range into a shorter read, not an error. With size 100, a
        // range of 40 to 250 becomes 40 to 100, and 120 to 130 becomes 100 to 100, which is empty.
        start = std::min(range->first, size);
        end = std::min(range->second, size);
    }
    // Covers empty objects, ranges past the end and reversed ranges. It also guarantees that end -
    // start below is positive and cannot wrap.
    if (end <= start) co_return SharedBytes();

    if (!(first.first.flags & FLAG_FRAGMENTED)) {
        const SharedBytes& content = first.second;
        // size comes from the header and the buffer may be shorter, so the slice is checked
        // against the real bytes. If the header says 100 and the buffer holds 80, a read up to 50
        // succeeds and one up to 100 fails.
        if (content.size() < end) {
            co_return Err(StorageError::internal("unexpected size: buffer " + std::to_string(content.size()) +
                                                 " vs range end " + std::to_string(end)));
        }
        co_return content.slice(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    }

    // The claimed size decides the allocation below, and nothing the list's hash covers says it.
    Status<StorageError> bounded =
        co_await defragment::check_claimed_size(store, partition, address, first, options, session);
    if (!bounded) co_return Err(std::move(bounded).error());
    const std::uint64_t length = end - start;
    // A length that does not fit in size_t is never cast, as that would allocate a truncated size.
    // It takes the same Oversized path as a failed allocation.
    std::optional<defragment::OutputBuffer> allocated =
        length > SIZE_MAX ? std::nullopt : defragment::OutputBuffer::try_allocate(static_cast<std::size_t>(length));
    if (!allocated) {
        co_return Err(StorageError(kinds::Oversized{"no memory for an object of " + std::to_string(length) +
                                                    " bytes"}));
    }
    defragment::OutputBuffer region = std::move(*allocated);
    // Taken before region is moved into the defragmenter; this handle is the way back to the
    // finished bytes.
    defragment::OutputBuffer whole = region.owner_handle();
    Status<StorageError> filled =
        co_await defragment::read_defragment(std::move(store), partition, address, std::move(first), start, end,
                                             std::move(region), options, 0, std::move(session));
    // Leaving here without reclaiming means that a partly filled buffer is never handed out.
    if (!filled) co_return Err(std::move(filled).error());
    std::optional<SharedBytes> bytes = std::move(whole).reclaim(static_cast<std::size_t>(length));
    if (!bytes) co_return Err(StorageError::internal("failed to reclaim buffer after defragmenting"));
    co_return std::move(*bytes);
}

// Success means different things by case: for a plain payload the item was sent, for a list only
// that the background work was started. A reader of a list must therefore check the last item for
// an error.
rt::Task<Status<StorageError>> read_stream(std::shared_ptr<ImmutableStore> store, drav_base::Context partition,
                                           drav_base::Address address, ReadOptions options,
                                           std::shared_ptr<StorageSession> session, rt::Sender<StreamItem> stream) {
    options.decompressed = true;
    LoadResult loaded = co_await load_fragment(store, partition, address, options, session);
    if (!loaded) co_return Err(std::move(loaded).error());
    LoadedFragment first = std::move(loaded).value();
    if (!(first.first.flags & FLAG_FRAGMENTED)) {
        auto send = stream.send(StreamItem(std::move(first.second)));
        const bool sent = co_await send;
        if (!sent) co_return Err(StorageError::internal("stream send failed"));
        co_return Status<StorageError>{};
    }
    // The task takes its arguments by value, so it holds its own store, list, session and sender
    // and does not depend on this coroutine's frame, which ends right after the spawn.
    auto background = rt::spawn(rt::ObservedTask<void>(stream_fragment_list(
        std::move(store), partition, address, std::move(first), options, std::move(session), std::move(stream))));
    co_return Status<StorageError>{};
}

}  // namespace drav_storage::read
