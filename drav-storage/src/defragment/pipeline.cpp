#include "drav_storage/defragment/pipeline.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>

#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"
#include "drav_storage/defragment/reused_leaves.h"
#include "drav_storage/read/read_into_file.h"
#include "first_failure.h"

namespace drav_storage::defragment {

namespace rt = drav_base::runtime;

namespace {

struct JoinFailure {
    std::string text;
    std::string message() const { return text; }
};

// Writes a batch of pieces, each at its offset; the first failure stops the batch.
std::error_code write_batch(SharedFile& file, const std::vector<Piece>& batch) {
    for (const Piece& piece : batch) {
        if (auto error = file.file.pwrite_all(piece.content.data(), piece.content.size(), piece.offset)) return error;
    }
    return {};
}

// Positioned writes need no shared file position. Writes into one file still take the file
// system's lock on it one after another, so one blocking job at a time writes, and it takes
// every piece that arrived while the job before it ran. A failed batch waits out the sink's
// back-off and is written again from its first piece; rewriting a piece that already landed
// writes the same bytes.
rt::Task<Status<StorageError>> write_to_sink_file(rt::Receiver<Piece> pieces, std::shared_ptr<SharedFile> file) {
    Retry retry = file_write_retry();
    while (auto piece = co_await pieces.recv()) {
        auto batch = std::make_shared<std::vector<Piece>>();
        batch->push_back(std::move(*piece));
        while (batch->size() < FILE_WRITE_BATCH) {
            auto next = pieces.try_recv();
            if (!next) break;
            batch->push_back(std::move(*next));
        }
        while (true) {
            std::optional<rt::Semaphore::Permit> held = co_await file->lock.acquire();
            auto job = rt::spawn_blocking([file, batch] { return write_batch(*file, *batch); });
            std::error_code error;
            try {
                error = co_await job;
            } catch (const std::exception&) {
                error = std::make_error_code(std::errc::io_error);
            }
            if (!error) break;
            // The wait holds the file, then the whole batch is written again.
            if (write_worth_retrying(error) && co_await retry.wait()) continue;
            // The fetcher's further sends fail from here on.
            pieces.close();
            co_return Err(StorageError::internal_with_context(read::IoFailure::of(error), "write to file"));
        }
    }
    co_return Status<StorageError>{};
}

rt::Task<Status<StorageError>> write_to_sink_mmap(rt::Receiver<Piece> pieces,
                                                  std::shared_ptr<WritableMapping> mapping) {
    std::optional<StorageError> failure;
    FirstFailure copy_failure;
    rt::JoinSet<void> copies;
    auto file_copy = [&copy_failure](std::optional<rt::JoinHandle<void>>& finished) {
        try {
            finished->get();
        } catch (const std::exception& e) {
            copy_failure.record_exception(e, "mmap copy task");
        }
    };
    while (!copy_failure.failed()) {
        auto piece = co_await pieces.recv();
        if (!piece) break;
        const std::uint64_t length = piece->content.size();
        std::uint64_t end = 0;
        if (__builtin_add_overflow(piece->offset, length, &end)) {
            failure.emplace(StorageError::internal("mmap write offset + data length overflows usize"));
            break;
        }
        if (end > mapping->size()) {
            failure.emplace(StorageError::internal("mmap write out of bounds: offset " + std::to_string(piece->offset) +
                                                   " + " + std::to_string(length) + " > " +
                                                   std::to_string(mapping->size())));
            break;
        }
        if (length < MMAP_COPY_THRESHOLD) {
            if (length) std::memcpy(mapping->data() + piece->offset, piece->content.data(), length);
            continue;
        }
        while (copies.size() >= MMAP_COPIES_IN_FLIGHT) {
            auto finished = co_await copies.join_next();
            file_copy(finished);
        }
        // The copy holds the mapping: it stays mapped until the copy is done.
        copies.add(rt::spawn_blocking([mapping, piece = std::move(*piece)] {
            mapping->prepare_write(piece.offset, piece.content.size());
            std::memcpy(mapping->data() + piece.offset, piece.content.data(), piece.content.size());
        }));
    }
    // The fetcher's further sends fail from here on.
    pieces.close();
    while (auto finished = co_await copies.join_next()) file_copy(finished);
    if (failure) co_return Err(std::move(*failure));
    if (auto copy = copy_failure.take()) co_return Err(std::move(*copy));
    co_return Status<StorageError>{};
}

// The outcome of one stage; a stage the runtime reports as failed counts as "task failure".
rt::Task<std::optional<StorageError>> join_stage(rt::JoinHandle<Status<StorageError>> stage) {
    try {
        Status<StorageError> done = co_await stage;
        if (!done) co_return std::move(done).error();
    } catch (const std::exception& e) {
        co_return StorageError::internal_with_context(JoinFailure{e.what()}, "task failure");
    }
    co_return std::nullopt;
}

}  // namespace

rt::Task<Status<StorageError>> write_to_sink(rt::Receiver<Piece> pieces, DefragmentSink sink) {
    if (auto* file = std::get_if<FileSink>(&sink)) co_return co_await write_to_sink_file(std::move(pieces), file->file);
    if (auto* mapped = std::get_if<MmapSink>(&sink))
        co_return co_await write_to_sink_mmap(std::move(pieces), mapped->mapping);
    co_return Err(StorageError::internal("a stream is not written by the file writer"));
}

rt::Task<Status<StorageError>> defragment_pipeline(std::shared_ptr<ImmutableStore> store,
                                                   drav_base::Context partition, drav_base::Address address,
                                                   read::LoadedFragment top, ReadOptions options,
                                                   DefragmentSink sink, std::shared_ptr<StorageSession> session,
                                                   std::shared_ptr<ReuseSource> reuse) {
    LoadInputs inputs{options, std::move(store), partition, std::move(session)};
    auto [leaf_sender, leaf_receiver] = rt::bounded_channel<LeafReference>(LEAF_CHANNEL_CAPACITY);
    auto walker = rt::spawn(rt::ObservedTask<Status<StorageError>>(
        walk_fragment_tree(inputs, address, std::move(top), std::move(leaf_sender))));

    std::vector<rt::JoinHandle<Status<StorageError>>> stages;
    stages.push_back(std::move(walker));
    // Leaves the old file holds are copied from it; only the others reach the fetcher.
    auto* file_sink = std::get_if<FileSink>(&sink);
    if (reuse && file_sink) {
        auto [rest_sender, rest_receiver] = rt::bounded_channel<LeafReference>(LEAF_CHANNEL_CAPACITY);
        stages.push_back(rt::spawn(rt::ObservedTask<Status<StorageError>>(copy_reused_leaves(
            std::move(leaf_receiver), std::move(rest_sender), std::move(reuse), file_sink->file))));
        leaf_receiver = std::move(rest_receiver);
    }
    if (auto* stream = std::get_if<StreamSink>(&sink)) {
        stages.push_back(rt::spawn(rt::ObservedTask<Status<StorageError>>(
            fetch_ordered_and_stream(inputs, std::move(leaf_receiver), std::move(stream->stream)))));
    } else {
        auto [piece_sender, piece_receiver] = rt::bounded_channel<Piece>(PIECE_CHANNEL_CAPACITY);
        stages.push_back(rt::spawn(rt::ObservedTask<Status<StorageError>>(
            fetch_unordered(inputs, std::move(leaf_receiver), std::move(piece_sender)))));
        stages.push_back(rt::spawn(
            rt::ObservedTask<Status<StorageError>>(write_to_sink(std::move(piece_receiver), std::move(sink)))));
    }
    sink = DefragmentSink{};

    // Every stage is awaited; the result is the first failure in stage order (walker, fetcher,
    // writer), whichever happened first in time. A stage that fails closes its channels, and
    // the stage before it then fails to send: that failure only follows from the later one,
    // which is the cause reported (a full disk, not "stream send failed").
    std::vector<std::optional<StorageError>> outcomes;
    for (auto& stage : stages) outcomes.push_back(co_await join_stage(std::move(stage)));
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (!outcomes[i]) continue;
        const bool caused_later = is_receiver_gone(*outcomes[i]) &&
                                  std::any_of(outcomes.begin() + static_cast<std::ptrdiff_t>(i) + 1, outcomes.end(),
                                              [](const std::optional<StorageError>& later) { return later.has_value(); });
        if (!caused_later) co_return Err(std::move(*outcomes[i]));
    }
    co_return Status<StorageError>{};
}

}  // namespace drav_storage::defragment
