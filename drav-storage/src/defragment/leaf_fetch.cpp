#include "drav_storage/defragment/leaf_fetch.h"

#include <exception>
#include <optional>

#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"
#include "drav_storage/limits/concurrency.h"
#include "first_failure.h"

namespace drav_storage::defragment {

namespace rt = drav_base::runtime;

namespace {

using LeafResult = Result<SharedBytes, StorageError>;
using LeafHandle = rt::JoinHandle<LeafResult>;

// Loads one leaf with its limiter permits held only while it loads, and checks that it is the
// leaf its reference names.
rt::Task<LeafResult> load_leaf(LoadInputs inputs, LeafReference leaf, concurrency::Permit permits) {
    read::LoadResult loaded = co_await inputs.load(leaf.address);
    permits.release();
    if (!loaded) co_return Err(std::move(loaded).error());
    read::LoadedFragment fragment = std::move(loaded).value();
    if (fragment.first.flags & FLAG_FRAGMENTED)
        co_return Err(StorageError::internal("expected leaf fragment but peer returned an intermediate fragment list"));
    if (fragment.second.size() != leaf.size)
        co_return Err(StorageError::internal("leaf fragment content size " + std::to_string(fragment.second.size()) +
                                             " does not match expected " + std::to_string(leaf.size)));
    co_return std::move(fragment.second);
}

rt::Task<Status<StorageError>> produce_ordered(LoadInputs inputs, rt::Receiver<LeafReference> leaves,
                                               rt::Sender<LeafHandle> queue) {
    while (auto leaf = co_await leaves.recv()) {
        std::optional<concurrency::Permit> permits = co_await concurrency::acquire_fragment_memory_permit(leaf->size);
        if (!permits) co_return Err(StorageError::internal("permit"));
        LeafHandle handle = rt::spawn(rt::ObservedTask<LeafResult>(load_leaf(inputs, *leaf, std::move(*permits))));
        // Nobody takes contents any more: the load runs on and its result is dropped.
        auto send = queue.send(std::move(handle));
        const bool queued = co_await send;
        if (!queued) break;
    }
    co_return Status<StorageError>{};
}

rt::Task<void> load_and_send(LoadInputs inputs, LeafReference leaf, concurrency::Permit permits,
                             rt::Sender<Piece> pieces, std::shared_ptr<FirstFailure> failure) {
    LeafResult loaded = co_await load_leaf(std::move(inputs), leaf, std::move(permits));
    if (!loaded) {
        failure->record(std::move(loaded).error());
        co_return;
    }
    auto send = pieces.send(Piece{leaf.offset, std::move(loaded).value()});
    const bool sent = co_await send;
    if (!sent) failure->record(receiver_gone());
}

void file_finished(std::optional<rt::JoinHandle<void>>& finished, FirstFailure& failure) {
    try {
        finished->get();
    } catch (const std::exception& e) {
        failure.record_exception(e, "task failure");
    }
}

}  // namespace

rt::Task<Status<StorageError>> fetch_ordered_and_stream(LoadInputs inputs, rt::Receiver<LeafReference> leaves,
                                                        rt::Sender<StreamItem> stream) {
    auto [queue_sender, queue] = rt::bounded_channel<LeafHandle>(WAITING_LEAVES_LIMIT);
    auto producer = rt::spawn(rt::ObservedTask<Status<StorageError>>(
        produce_ordered(std::move(inputs), std::move(leaves), std::move(queue_sender))));

    std::optional<StorageError> failure;
    while (auto handle = co_await queue.recv()) {
        std::optional<LeafResult> loaded;
        try {
            loaded.emplace(co_await *handle);
        } catch (const std::exception& e) {
            if (!failure)
                failure.emplace(
                    StorageError::internal_with_context(drav_error_set::StringError{e.what()}, "load task join"));
            continue;
        }
        if (!*loaded) {
            if (!failure) failure.emplace(std::move(*loaded).error());
            continue;
        }
        // After a failure every remaining leaf is still loaded once and released.
        if (failure) continue;
        auto send = stream.send(StreamItem(std::move(*loaded).value()));
        const bool sent = co_await send;
        if (!sent) failure.emplace(receiver_gone());
    }
    try {
        Status<StorageError> produced = co_await producer;
        if (!produced && !failure) failure.emplace(std::move(produced).error());
    } catch (const std::exception& e) {
        if (!failure)
            failure.emplace(
                StorageError::internal_with_context(drav_error_set::StringError{e.what()}, "stream queue join"));
    }
    if (failure) co_return Err(std::move(*failure));
    co_return Status<StorageError>{};
}

rt::Task<Status<StorageError>> fetch_unordered(LoadInputs inputs, rt::Receiver<LeafReference> leaves,
                                               rt::Sender<Piece> pieces) {
    auto failure = std::make_shared<FirstFailure>();
    rt::JoinSet<void> tasks;
    while (!failure->failed()) {
        auto leaf = co_await leaves.recv();
        if (!leaf || failure->failed()) break;
        // A slow writer holds back the loads: at most 128 loaded leaves wait for it.
        while (tasks.size() >= WAITING_LEAVES_LIMIT) {
            auto finished = co_await tasks.join_next();
            file_finished(finished, *failure);
        }
        std::optional<concurrency::Permit> permits = co_await concurrency::acquire_fragment_memory_permit(leaf->size);
        if (!permits) co_return Err(StorageError::internal("permit"));
        tasks.spawn(
            rt::ObservedTask<void>(load_and_send(inputs, *leaf, std::move(*permits), pieces, failure)));
    }
    // The walk's further sends fail from here on.
    leaves.close();
    while (auto finished = co_await tasks.join_next()) file_finished(finished, *failure);
    if (auto first = failure->take()) co_return Err(std::move(*first));
    co_return Status<StorageError>{};
}

}  // namespace drav_storage::defragment
